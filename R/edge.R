# Plot shapes per group and the edge treatments, applied around the calls of
# the compiled routines (which always run without edge correction).

edge_words <- c("none", "safe", "area", "toroidal")

match_edge <- function(v) {
  match_option(v, edge_words,
               "`edge_correction` must be one of 'none', 'safe', 'area' or 'toroidal'")
}

# The rectangle spanned by a group's records: the plot shape when no bounds
# are given. When the records lie on a line or at one point it has no area:
# every stem is then on its edge (NA under "safe" and "area").
extent_shape <- function(x, y) {
  b <- c(range(x), range(y))
  if (b[1] < b[2] && b[3] < b[4]) {
    shape <- as_plot_shape(b)
  } else {
    shape <- structure(list(rings = NULL, rect = b, bbox = b, area = 0), class = "mirel_shape")
  }
  shape$extent <- TRUE
  shape
}

# Every record of a group must lie in (or on the boundary of) its plot.
# Returns the scan of the records (distance to the boundary, inside), which
# the edge treatments reuse, or NULL when the plot is the records' extent.
# Distances are exact up to `reach` (the largest radius the treatments
# compare them with), at least `reach` beyond.
check_inside <- function(rec, shape, reach = Inf) {
  if (isTRUE(shape$extent)) return(NULL)
  tol <- shape_tolerance(shape)
  scan <- shape_scan(rec$x, rec$y, shape, reach = max(reach, 2 * tol))
  out <- !(scan$inside | scan$dist <= tol)
  if (any(out)) {
    stop_arg("%d of %d stems lie outside the plot given by `bounds`%s", sum(out), length(out),
             if (!is.null(rec$group_label)) sprintf(" (group %s)", rec$group_label) else "")
  }
  scan
}

# Toroidal edges: copies of the stems within the largest radius of a border,
# shifted by the plot's width and height, are added as neighbour-only
# records, so that an ordinary neighbour search finds the wrapped pairs.
add_edge_records <- function(rec, edge, shape, r_max) {
  if (edge != "toroidal") return(rec)
  if (is.null(shape$rect)) {
    stop_arg("`edge_correction = \"toroidal\"` needs a rectangular plot; `bounds` is a polygon")
  }
  cp <- torus_copies(rec$x, rec$y, shape$rect, r_max)
  k <- length(cp$index)
  if (k == 0) return(rec)
  rec$x <- c(rec$x, cp$x)
  rec$y <- c(rec$y, cp$y)
  if (!is.null(rec$species)) rec$species <- c(rec$species, rec$species[cp$index])
  if (!is.null(rec$ba)) rec$ba <- c(rec$ba, rec$ba[cp$index])
  rec$nb <- c(rec$nb, rec$nb[cp$index])
  rec
}

# "safe": NA for the focal stems whose disc of a column's radius is not
# wholly inside the plot (a disc touching the boundary is inside). "area":
# each value divided by the share of the stem's disc (for decay sums, of the
# kernel's weight within the radius) that lies inside the plot.
finish_edge <- function(out, rows, rec, edge, shape, radii, mu, decay, decay_radius,
                        magnitude, inverse_distance = FALSE, scan = NULL) {
  if (edge %in% c("none", "toroidal") || length(rows) == 0) return(out)
  fx <- rec$x[rec$focal_pos]
  fy <- rec$y[rec$focal_pos]
  scan <- if (!is.null(scan)) {
    list(dist = scan$dist[rec$focal_pos], inside = scan$inside[rec$focal_pos])
  } else if (shape$area > 0) {
    shape_scan(fx, fy, shape)
  }
  radial <- intersect(names(out), c("n_total", "n_con", "ba_total", "ba_con"))
  decayed <- intersect(names(out), c("decay_total", "decay_con"))
  degenerate <- shape$area == 0
  if (edge == "safe") {
    bd <- if (degenerate) rep(0, length(fx)) else scan$dist
    cut <- function(r) bd < r - radius_tolerance(r, magnitude)
    for (k in seq_along(radii)) {
      gone <- rows[cut(radii[k])]
      for (s in radial) out[[s]][gone, k] <- NA_real_
    }
    if (length(decayed)) {
      gone <- rows[cut(decay_radius)]
      for (s in decayed) out[[s]][gone, ] <- NA_real_
    }
    return(out)
  }
  # edge == "area"
  if (degenerate) {
    for (s in c(radial, decayed)) out[[s]][rows, ] <- NA_real_
    return(out)
  }
  # Counts and plain sums scale with the disc's area inside; sums weighted
  # by 1/distance with the 1/distance kernel's weight inside.
  plain <- if (inverse_distance) intersect(radial, c("n_total", "n_con")) else radial
  weighted <- setdiff(radial, plain)
  for (k in seq_along(radii)) {
    share <- disc_share_inside(fx, fy, radii[k], shape, scan)
    for (s in plain) out[[s]][rows, k] <- out[[s]][rows, k] / share
    if (length(weighted)) {
      share <- kernel_share_inside(fx, fy, radii[k], 1, "inverse", shape, scan)[, 1]
      for (s in weighted) out[[s]][rows, k] <- out[[s]][rows, k] / share
    }
  }
  if (length(decayed)) {
    share <- kernel_share_inside(fx, fy, decay_radius, mu, decay, shape, scan)
    for (s in decayed) out[[s]][rows, ] <- out[[s]][rows, , drop = FALSE] / share
  }
  out
}
