# Plot shapes: any plot outline the user gives (a rectangle, a bounding
# box, vertices, an owin, sf polygons, a circle) becomes one normalised
# "mirel_shape"; the tolerance of the on-boundary test.

# Normalises a plot shape to a "mirel_shape":
#   rings  list of two-column matrices (x, y), one per closed ring, the first
#          vertex not repeated at the end; outer rings counter-clockwise,
#          holes clockwise, so that the signed areas add up to the area;
#   edges  the boundary as oriented edges list(x0, y0, x1, y1), the plot on
#          the left of each edge: the edges of the rings, less the stretches
#          that two parts share (a seam between touching quadrats is not plot
#          edge). NULL means the edges of `rings`;
#   edge_index  NULL, or for shapes with many edges the edge index of `edges`;
#   rect   c(xmin, xmax, ymin, ymax) when the shape is an axis-aligned
#          rectangle, else NULL;
#   bbox   c(xmin, xmax, ymin, ymax);
#   area   the area (holes subtracted).
# Accepted: a numeric rectangle c(xmin, xmax, ymin, ymax) (read by name when
# named), `sf::st_bbox()` output, a 2 x 2 bounding-box matrix (rows x and y,
# columns min and max, as `sp::bbox()` gives), a two-column matrix or data
# frame of vertices (one outer ring), a spatstat `owin` (rectangle or
# polygonal, holes included), an sf POLYGON or MULTIPOLYGON (sfg, sfc or sf
# data frame; every polygon of every feature is taken, its first ring as
# outer boundary and the others as holes), or a "mirel_shape" (returned as
# it is, whatever else it carries). Several parts are their union: parts may
# touch along edges or at points, but overlapping parts, rings that cross
# themselves and holes outside their polygon are refused. That is decided
# exactly from the vertices: parts that come within a hair of each other
# without overlapping are accepted, and the hair between them stays plot
# edge, as in the output of sf::st_union() (a vertex within a rounding error
# of another part's edge counts as lying on it). Parts that overlap by no
# more than 1e-12 of the plot's size where they should meet (sides cut from
# floating-point numbers) are mended by moving the vertices concerned onto
# each other; larger overlaps are refused. Neither spatstat nor sf is
# needed: their objects are read through their list structure.
as_plot_shape <- function(bounds) {
  if (inherits(bounds, "mirel_shape")) return(bounds)
  input <- shape_input_rings(bounds)
  if (isTRUE(input$rectangle)) return(rect_shape(input$rings[[1]]))
  rings <- lapply(input$rings, clean_ring)
  check_shape_magnitude(rings)
  signed <- vapply(rings, ring_signed_area, numeric(1))
  turn <- vapply(rings, ring_orientation, numeric(1))
  for (k in seq_along(rings)) {
    flip <- switch(input$role[k],
      outer = turn[k] < 0,
      hole = turn[k] > 0,
      FALSE
    )
    if (flip) {
      rings[[k]] <- rings[[k]][rev(seq_len(nrow(rings[[k]]))), , drop = FALSE]
      signed[k] <- -signed[k]
    }
  }
  all_xy <- do.call(rbind, rings)
  bbox <- c(min(all_xy[, 1]), max(all_xy[, 1]), min(all_xy[, 2]), max(all_xy[, 2]))
  boundary <- plot_boundary(rings, bbox)
  if (!is.null(boundary$rings)) {
    rings <- boundary$rings
    signed <- vapply(rings, ring_signed_area, numeric(1))
  }
  edges <- boundary$edges
  area <- sum(signed)
  if (!(is.finite(area) && area > 0)) stop_arg("`bounds` must enclose a positive area")
  box_area <- (bbox[2] - bbox[1]) * (bbox[4] - bbox[3])
  # A boundary whose vertices all lie on the sides of its bounding box and
  # whose area fills the box is the box (collinear extra vertices allowed,
  # touching parts that tile the box included).
  on_box <- function(x, y) all(x == bbox[1] | x == bbox[2] | y == bbox[3] | y == bbox[4])
  is_rect <- on_box(edges$x0, edges$y0) && on_box(edges$x1, edges$y1) &&
    abs(area - box_area) <= 1e-12 * box_area
  shape <- list(rings = rings, rect = if (is_rect) bbox else NULL, bbox = bbox, area = area)
  if (!is_rect) {
    if (boundary$changed) shape$edges <- edges
    shape$edge_index <- boundary$edge_index
  }
  structure(shape, class = "mirel_shape")
}

# An axis-aligned rectangle given as such: no checks of the ring needed, and
# its area is the product of its sides (Inf if that overflows, which is still
# a positive area; the inside test and the distances of a rectangle need no
# squares).
rect_shape <- function(ring) {
  bbox <- c(ring[1, 1], ring[2, 1], ring[1, 2], ring[3, 2])
  structure(
    list(rings = list(ring), rect = bbox, bbox = bbox,
         area = (bbox[2] - bbox[1]) * (bbox[4] - bbox[3])),
    class = "mirel_shape"
  )
}

# The squared distances, areas and edge lengths of the polygon computations
# overflow double precision beyond about 1e154; a polygon whose coordinates
# come near that is refused (a rectangle needs no squares and is accepted).
GEOM_MAX_MAGNITUDE <- 1e150

check_shape_magnitude <- function(rings) {
  m <- max(vapply(rings, function(r) max(abs(r)), 0))
  if (m > GEOM_MAX_MAGNITUDE) {
    stop_arg(paste(
      "`bounds` has coordinates as large as %g; polygons beyond %g cannot be computed",
      "in double precision. Give the coordinates in a larger unit (km instead of m,",
      "say) or relative to a local origin"
    ), m, GEOM_MAX_MAGNITUDE)
  }
}

# The tolerance of the on-boundary test: 1e-12 times the size of the shape's
# coordinates (the larger of its extent and its largest absolute bounding-box
# coordinate), i.e. a few thousand rounding units, far below any meaningful
# distance in a plot.
shape_tolerance <- function(shape) {
  b <- shape$bbox
  bbox_tolerance(b[1], b[2], b[3], b[4])
}

# The same from bounding boxes given as vectors, one plot per element.
bbox_tolerance <- function(xmin, xmax, ymin, ymax) {
  1e-12 * pmax(abs(xmin), abs(xmax), abs(ymin), abs(ymax), xmax - xmin, ymax - ymin)
}
