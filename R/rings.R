# The rings of a plot shape: reading them from each kind of input, cleaning
# them, their orientation and their edges.

# The raw rings of a shape input and their roles: "outer" (to be made
# counter-clockwise), "hole" (to be made clockwise) or "keep" (orientation
# already meaningful, as in spatstat polygons). `rectangle = TRUE` marks a
# single axis-aligned rectangle (from c(xmin, xmax, ymin, ymax), a bounding
# box or a rectangular owin).
shape_input_rings <- function(bounds) {
  rectangle <- function(b) list(rings = list(rect_ring(b)), role = "outer", rectangle = TRUE)
  if (inherits(bounds, "owin")) return(owin_rings(bounds))
  if (inherits(bounds, "bbox")) {
    b <- unclass(bounds)
    attributes(b) <- list(names = names(b))
    return(rectangle(b))
  }
  if (inherits(bounds, "sf")) {
    return(sf_rings(unclass(bounds)[[attr(bounds, "sf_column")]]))
  }
  if (inherits(bounds, "sfc") || inherits(bounds, "sfg")) return(sf_rings(bounds))
  if (is.data.frame(bounds)) {
    if (ncol(bounds) != 2 || !all(vapply(bounds, is.numeric, logical(1)))) {
      stop_arg("`bounds` given as a data frame must have two numeric columns (x, y)")
    }
    return(list(rings = list(cbind(bounds[[1]], bounds[[2]])), role = "outer"))
  }
  if (is.matrix(bounds) && is.numeric(bounds)) {
    # A 2 x 2 matrix is a bounding box: rows x and y, columns min and max.
    if (nrow(bounds) == 2 && ncol(bounds) == 2) return(rectangle(as.vector(t(bounds))))
    if (ncol(bounds) != 2) stop_arg("`bounds` given as a matrix must have two columns (x, y)")
    return(list(rings = list(bounds), role = "outer"))
  }
  if (is.numeric(bounds) && is.null(dim(bounds)) && !is.object(bounds) && length(bounds) == 4) {
    return(rectangle(bounds))
  }
  stop_arg(paste(
    "`bounds` must be a numeric vector c(xmin, xmax, ymin, ymax), a bounding box",
    "(sf::st_bbox() or a 2 x 2 matrix), a two-column matrix or data frame of polygon",
    "vertices, a spatstat `owin` or an sf polygon"
  ))
}

# Counter-clockwise ring of a rectangle c(xmin, xmax, ymin, ymax); a named
# vector is read by its names.
rect_ring <- function(b) {
  nm <- names(b)
  if (!is.null(nm)) {
    if (!setequal(nm, bound_names) || anyDuplicated(nm)) {
      stop_arg("`bounds` names must be xmin, xmax, ymin and ymax")
    }
    b <- b[bound_names]
  }
  b <- as.double(b)
  if (!all(is.finite(b))) stop_arg("`bounds` must contain only finite values")
  if (!(b[1] < b[2] && b[3] < b[4])) {
    stop_arg("`bounds` must satisfy xmin < xmax and ymin < ymax")
  }
  cbind(b[c(1, 2, 2, 1)], b[c(3, 3, 4, 4)])
}

owin_rings <- function(w) {
  u <- unclass(w)
  switch(u$type,
    rectangle = list(rings = list(rect_ring(c(u$xrange, u$yrange))), role = "outer",
                     rectangle = TRUE),
    polygonal = list(
      rings = lapply(u$bdry, function(p) cbind(p$x, p$y)),
      role = rep("keep", length(u$bdry))
    ),
    stop_arg(paste(
      "`bounds` is a spatstat window of type '%s'; only rectangular and polygonal",
      "windows are supported (see spatstat.geom::as.polygonal())"
    ), u$type)
  )
}

# Rings of an sf geometry: sfg POLYGON (list of matrices), sfg MULTIPOLYGON
# (list of such lists) or sfc (list of sfg).
sf_rings <- function(g) {
  polygons <- list()
  add <- function(g) {
    type <- if (inherits(g, "sfg")) class(g)[2] else "not an sf geometry"
    if (type == "POLYGON") {
      polygons[[length(polygons) + 1]] <<- unclass(g)
    } else if (type == "MULTIPOLYGON") {
      polygons <<- c(polygons, unclass(g))
    } else {
      stop_arg("`bounds` must have POLYGON or MULTIPOLYGON geometry, not %s", type)
    }
  }
  if (inherits(g, "sfc")) for (one in unclass(g)) add(one) else add(g)
  polygons <- Filter(length, polygons)
  if (length(polygons) == 0) stop_arg("`bounds` must enclose a positive area")
  rings <- unlist(polygons, recursive = FALSE)
  role <- unlist(lapply(polygons, function(p) c("outer", rep("hole", length(p) - 1))))
  list(rings = lapply(rings, function(m) m[, 1:2, drop = FALSE]), role = role)
}

# A ring as a plain double matrix: finite, closing vertex and consecutive
# repeats dropped, at least three vertices.
clean_ring <- function(m) {
  m <- matrix(as.double(m), ncol = 2)
  if (!all(is.finite(m))) stop_arg("`bounds` vertices must be finite")
  n <- nrow(m)
  if (n >= 2) {
    same_as_next <- m[, 1] == m[c(2:n, 1), 1] & m[, 2] == m[c(2:n, 1), 2]
    m <- m[!same_as_next, , drop = FALSE]
  }
  if (nrow(m) < 3) stop_arg("`bounds` polygon rings must have at least 3 distinct vertices")
  m
}

# Shoelace area, positive for a counter-clockwise ring.
ring_signed_area <- function(m) {
  n <- nrow(m)
  nxt <- c(2:n, 1)
  sum(m[, 1] * m[nxt, 2] - m[nxt, 1] * m[, 2]) / 2
}

# The orientation of a ring: 1 counter-clockwise, -1 clockwise. The sign of
# the shoelace area, unless that is within its rounding error of 0 (a thin
# sliver of a ring); then the exact turn at the lowest of the leftmost
# vertices, which is a convex corner of a simple ring.
ring_orientation <- function(m) {
  n <- nrow(m)
  nxt <- c(2:n, 1)
  terms <- m[, 1] * m[nxt, 2] - m[nxt, 1] * m[, 2]
  a <- sum(terms)
  err <- 4 * n * .Machine$double.eps * sum(abs(m[, 1] * m[nxt, 2]) + abs(m[nxt, 1] * m[, 2]))
  if (abs(a) > err) return(sign(a))
  v <- order(m[, 1], m[, 2])[1]
  p <- if (v == 1) n else v - 1
  q <- if (v == n) 1 else v + 1
  turn <- orient_sign(m[p, 1], m[p, 2], m[v, 1], m[v, 2], m[q, 1], m[q, 2],
                      exact_scale(range(m)))
  if (turn != 0) turn else sign(a)
}

# The edges of a list of rings, following each ring's orientation, with the
# ring each comes from.
ring_edges <- function(rings) {
  from <- do.call(rbind, rings)
  to <- do.call(rbind, lapply(rings, function(m) m[c(2:nrow(m), 1), , drop = FALSE]))
  list(x0 = from[, 1], y0 = from[, 2], x1 = to[, 1], y1 = to[, 2],
       ring = rep.int(seq_along(rings), vapply(rings, nrow, 0L)))
}

# All edges of a shape's boundary as four vectors: (x0, y0) -> (x1, y1), the
# plot on the left.
shape_edges <- function(shape) {
  if (!is.null(shape$edges)) return(shape$edges)
  e <- ring_edges(shape$rings)
  e$ring <- NULL
  e
}
