# TEMPORARY rectangle-only stand-ins, replaced by R/geometry.R.
as_plot_shape <- function(bounds) {
  if (inherits(bounds, "mirel_shape")) return(bounds)
  b <- as_bounds(bounds)
  if (!all(is.finite(b)) || b[1] > b[2] || b[3] > b[4]) stop_arg("`bounds` must be finite, xmin <= xmax, ymin <= ymax")
  structure(list(rect = b, bbox = b, rings = NULL, area = (b[2] - b[1]) * (b[4] - b[3])), class = "mirel_shape")
}
inside_shape <- function(x, y, shape) {
  b <- shape$rect
  x >= b[1] & x <= b[2] & y >= b[3] & y <= b[4]
}
boundary_distance <- function(x, y, shape) {
  b <- shape$rect
  pmin(x - b[1], b[2] - x, y - b[3], b[4] - y)
}
