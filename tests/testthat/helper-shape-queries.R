# Point and disc queries on a plot shape given as the user gives it: inside
# or not, distance to the boundary, area of the disc inside. The package
# uses the underlying scans (shape_scan(), disc_triage(), disc_share_near())
# directly; these wrappers check them against exact values and spatstat.
# They run in mirel's namespace (the tests' environment; the benchmarks
# source this file into an environment whose parent is the namespace).

# TRUE for points inside the shape or on its boundary (within
# `shape_tolerance()` of an edge), FALSE outside, NA for a missing coordinate.
# Even-odd rule over all rings, so holes are outside.
inside_shape <- function(x, y, shape) {
  shape <- as_plot_shape(shape)
  tol <- shape_tolerance(shape)
  s <- shape_scan(x, y, shape, reach = 2 * tol)
  out <- s$inside | s$dist <= tol
  out[is.na(x) | is.na(y)] <- NA
  out
}

# Distance from each point to the nearest point of the shape's boundary (all
# rings, holes included), whether the point is inside or outside.
boundary_distance <- function(x, y, shape) {
  shape_scan(x, y, as_plot_shape(shape), parity = FALSE)$dist
}

# Exact area of the intersection of the disc of radius r around each point
# with the shape (holes subtracted); r is recycled over the points.
disc_area_inside <- function(x, y, r, shape) {
  shape <- as_plot_shape(shape)
  r <- check_geom_radius(r, length(x))
  tri <- disc_triage(x, y, r, shape)
  out <- tri$far_share * pi * r * r
  near <- tri$near
  if (length(near)) {
    out[near] <- disc_share_near(x[near], y[near], r[near], shape, tri$scan) * (pi * r[near]^2)
  }
  out
}
