# Plot geometry for the edge corrections: plot shapes of any form, which
# stems lie inside, how far they are from the plot boundary, what share of a
# neighbourhood disc (plain or weighted by a decay kernel) lies inside the
# plot, and the shifted copies that turn a rectangle into a torus.
#
# Everything is base R and vectorised over points. A shape with few edges is
# handled by a loop over its edges (O(points x edges), small constants). A
# shape with more than GEOM_INDEX_EDGES edges carries an index of its edges
# (a grid of cells and a set of horizontal strips, see `edge_index()`), and
# each point is then tested only against the edges near it, so that time and
# memory grow with points + edges. Only the stems whose disc meets the
# boundary need the disc computations; the others are settled by one
# distance pass.

# Plot shapes -----------------------------------------------------------------

# Normalises a plot shape to a "mirel_shape":
#   rings  list of two-column matrices (x, y), one per closed ring, the first
#          vertex not repeated at the end; outer rings counter-clockwise,
#          holes clockwise, so that the signed areas add up to the area;
#   edges  the boundary as oriented edges list(x0, y0, x1, y1), the plot on
#          the left of each edge: the edges of the rings, less the stretches
#          that two parts share (a seam between touching quadrats is not plot
#          edge). NULL means the edges of `rings`;
#   index  NULL, or for shapes with many edges the edge index of `edges`;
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
    shape$index <- boundary$index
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

# Several parts as one plot -------------------------------------------------------
#
# The boundary of the union of parts that only touch is the edges of all
# rings less the stretches two parts share: such a stretch is an edge of one
# part and, run the other way, of the other. Edges that lie on one line and
# overlap are first cut at each other's end points, so that shared stretches
# become identical edges of opposite directions, which cancel. What remains
# must bound a region with the plot on the left of every edge: no two edges
# cross, no edge is there twice, and every face the edges cut the plane into
# is wound around once (plot) or not at all. Overlapping parts, rings that
# cross themselves and holes outside their polygon all break one of these,
# and are refused. Each of these questions is answered exactly from the
# vertices (see `orient_sign()` and `check_faces()`), so parts that come
# within a hair of each other without overlapping are accepted.

plot_boundary <- function(rings, bbox) {
  b <- trace_boundary(rings, bbox)
  if (identical(b$fault, "overlap")) {
    closed <- close_slivers(rings, bbox, b)
    if (!is.null(closed)) b <- closed
  }
  if (!is.null(b$fault)) {
    if (b$fault == "overlap") {
      width <- sliver_overlap(rings, bbox)
      if (!is.null(width)) refuse_shape("sliver", width)
    }
    refuse_shape(b$fault)
  }
  b$index <- if (length(b$edges$x0) > GEOM_INDEX_EDGES) edge_index(b$edges, bbox)
  b
}

# The boundary of a set of rings and what is wrong with it: a list of
#   edges     the boundary edges, shared stretches cancelled;
#   changed   TRUE when edges were cut or cancelled, so the rings' own edges
#             are not the boundary (their count alone can stay the same: two
#             cuts and two cancelled halves where parts meet offset);
#   fault     NULL for a valid shape, else "self", "overlap" or "invalid"
#             (the message `refuse_shape()` gives);
#   suspects  for "overlap", the end points (x, y) of the edges found at
#             fault.
trace_boundary <- function(rings, bbox) {
  faulty <- function(what, k = integer(0), ee = e) {
    if (length(rings) == 1) what <- "self"
    list(fault = what, suspects = list(x = c(ee$x0[k], ee$x1[k]), y = c(ee$y0[k], ee$y1[k])))
  }
  e <- ring_edges(rings)
  n <- length(e$x0)
  scale <- exact_scale(bbox)
  pairs <- candidate_edge_pairs(e, bbox)
  i <- pairs$i
  j <- pairs$j
  o1 <- orient_sign(e$x0[i], e$y0[i], e$x1[i], e$y1[i], e$x0[j], e$y0[j], scale)
  o2 <- orient_sign(e$x0[i], e$y0[i], e$x1[i], e$y1[i], e$x1[j], e$y1[j], scale)
  o3 <- orient_sign(e$x0[j], e$y0[j], e$x1[j], e$y1[j], e$x0[i], e$y0[i], scale)
  o4 <- orient_sign(e$x0[j], e$y0[j], e$x1[j], e$y1[j], e$x1[i], e$y1[i], scale)
  proper <- o1 * o2 < 0 & o3 * o4 < 0
  if (any(proper)) {
    if (any(e$ring[i[proper]] == e$ring[j[proper]])) return(faulty("self"))
    return(faulty("overlap", c(i[proper], j[proper])))
  }
  # Shared stretches: edges on one line, and edges that are on one line up to
  # the rounding of the cross product (a vertex within a rounding error of
  # the other part's edge), are cut at each other's end points. A cut can put
  # a piece exactly on the line of a third edge, so this is repeated until no
  # edge is cut any more.
  orient <- function(ax, ay, bx, by, cx, cy) (bx - ax) * (cy - ay) - (by - ay) * (cx - ax)
  for (pass in 1:20) {
    if (pass > 1) {
      pairs <- candidate_edge_pairs(e, bbox)
      i <- pairs$i
      j <- pairs$j
      o1 <- orient_sign(e$x0[i], e$y0[i], e$x1[i], e$y1[i], e$x0[j], e$y0[j], scale)
      o2 <- orient_sign(e$x0[i], e$y0[i], e$x1[i], e$y1[i], e$x1[j], e$y1[j], scale)
      o3 <- orient_sign(e$x0[j], e$y0[j], e$x1[j], e$y1[j], e$x0[i], e$y0[i], scale)
      o4 <- orient_sign(e$x0[j], e$y0[j], e$x1[j], e$y1[j], e$x1[i], e$y1[i], scale)
    }
    rounded <- orient(e$x0[i], e$y0[i], e$x1[i], e$y1[i], e$x0[j], e$y0[j]) == 0 &
      orient(e$x0[i], e$y0[i], e$x1[i], e$y1[i], e$x1[j], e$y1[j]) == 0 &
      orient(e$x0[j], e$y0[j], e$x1[j], e$y1[j], e$x0[i], e$y0[i]) == 0 &
      orient(e$x0[j], e$y0[j], e$x1[j], e$y1[j], e$x1[i], e$y1[i]) == 0
    collinear <- which(rounded | (o1 == 0 & o2 == 0 & o3 == 0 & o4 == 0))
    if (!length(collinear)) break
    m <- length(e$x0)
    e <- split_collinear(e, i[collinear], j[collinear])
    if (length(e$x0) == m) break
  }
  x0 <- e$x0 + 0
  y0 <- e$y0 + 0
  x1 <- e$x1 + 0
  y1 <- e$y1 + 0
  key <- sprintf("%a %a %a %a", x0, y0, x1, y1)
  if (anyDuplicated(key)) return(faulty("overlap", which(key %in% key[duplicated(key)])))
  keep <- !(key %in% sprintf("%a %a %a %a", x1, y1, x0, y0))
  edges <- list(x0 = e$x0[keep], y0 = e$y0[keep], x1 = e$x1[keep], y1 = e$y1[keep])
  if (!any(keep)) stop_arg("`bounds` must enclose a positive area")
  faces <- check_faces(edges, bbox, scale)
  if (!is.null(faces)) return(faulty(faces$fault, seq_along(faces$x0), faces))
  list(edges = edges, changed = length(e$x0) != n || !all(keep))
}

refuse_shape <- function(what, width = NULL) {
  switch(what,
    sliver = stop_arg(paste(
      "`bounds` has parts that overlap, though only by slivers less than %g wide",
      "(neighbouring parts meet at coordinates that differ slightly). Merge them",
      "first, for instance with sf::st_union(), or round the coordinates so that",
      "the corners the parts share are equal"
    ), width),
    self = stop_arg(paste(
      "`bounds` has a ring that crosses or overlaps itself; give a simple polygon",
      "(repair it, for instance, with sf::st_make_valid())"
    )),
    overlap = stop_arg(paste(
      "`bounds` has parts that overlap; parts of a plot may touch along their edges",
      "but not overlap. Merge them first, for instance with sf::st_union()"
    )),
    stop_arg(paste(
      "`bounds` is not a valid plot: parts overlap, a ring crosses itself or a hole",
      "lies outside its polygon. Repair it first, for instance with sf::st_make_valid()",
      "or sf::st_union()"
    ))
  )
}

# Pairs of edges i < j whose bounding boxes may meet: all pairs for a few
# edges, else the pairs registered in a common cell of the edge grid.
candidate_edge_pairs <- function(e, bbox) {
  n <- length(e$x0)
  if (n <= GEOM_INDEX_EDGES) {
    ij <- which(upper.tri(matrix(FALSE, n, n)), arr.ind = TRUE)
    i <- ij[, 1]
    j <- ij[, 2]
  } else {
    g <- edge_grid(e, bbox)
    pos <- seq_along(g$edges)
    # Within each cell, every entry is paired with the entries after it.
    last <- rep.int(g$start[-1], diff(g$start))
    after <- last - pos
    i <- rep.int(g$edges, after)
    j <- g$edges[seq_runs(after, pos + 1L)]
    a <- pmin.int(i, j)
    b <- pmax.int(i, j)
    u <- !duplicated(a + n * (b - 1)) & a != b
    i <- a[u]
    j <- b[u]
  }
  xmin <- pmin.int(e$x0, e$x1)
  xmax <- pmax.int(e$x0, e$x1)
  ymin <- pmin.int(e$y0, e$y1)
  ymax <- pmax.int(e$y0, e$y1)
  meet <- xmin[i] <= xmax[j] & xmin[j] <= xmax[i] & ymin[i] <= ymax[j] & ymin[j] <= ymax[i]
  list(i = i[meet], j = j[meet])
}

# Cuts edges at the end points of the collinear edges that overlap them
# (pairs i, j), keeping the orientation and the ring of each edge.
split_collinear <- function(e, i, j) {
  at <- function(a, b) {
    dx <- e$x1[a] - e$x0[a]
    dy <- e$y1[a] - e$y0[a]
    cut <- list()
    for (end in c("0", "1")) {
      px <- e[[paste0("x", end)]][b]
      py <- e[[paste0("y", end)]][b]
      t <- ((px - e$x0[a]) * dx + (py - e$y0[a]) * dy) / (dx * dx + dy * dy)
      inner <- t > 0 & t < 1
      cut[[end]] <- data.frame(edge = a[inner], t = t[inner], x = px[inner], y = py[inner])
    }
    do.call(rbind, cut)
  }
  cuts <- rbind(at(i, j), at(j, i))
  cuts <- cuts[!duplicated(cuts[c("edge", "x", "y")]), , drop = FALSE]
  if (nrow(cuts) == 0) return(e)
  n <- length(e$x0)
  pts <- rbind(
    data.frame(edge = seq_len(n), t = 0, x = e$x0, y = e$y0),
    cuts,
    data.frame(edge = seq_len(n), t = 1, x = e$x1, y = e$y1)
  )
  pts <- pts[order(pts$edge, pts$t), , drop = FALSE]
  k <- nrow(pts)
  nxt <- c(pts$edge[-1] == pts$edge[-k], FALSE)
  from <- which(nxt)
  list(x0 = pts$x[from], y0 = pts$y[from], x1 = pts$x[from + 1], y1 = pts$y[from + 1],
       ring = e$ring[pts$edge[from]])
}

# The edge index --------------------------------------------------------------------
#
# For shapes with many edges: a grid of square cells over the bounding box,
# each cell listing the edges that pass through it (every cell a segment
# touches, with a small margin), and a set of horizontal strips, each
# listing the edges whose y-range meets it. The grid answers "which edges
# are near this point" (nearest edge by rings of cells around the point's
# cell, starting at the distance to the nearest non-empty cell), the strips
# "which edges can a horizontal ray from this point cross". Cells and strips
# are sized so that each holds a few edges on average: about 2 cells per
# edge, and strips about 4 edges high in total.
GEOM_INDEX_EDGES <- 64L

edge_index <- function(e, bbox) {
  c(edge_grid(e, bbox), list(strips = edge_strips(e, bbox)))
}

# Cell of a coordinate along one axis: origin o, size cs, k cells; values
# outside the grid go to its first or last cell.
grid_slot <- function(v, o, cs, k) {
  as.integer(floor(pmin.int(pmax.int((v - o) / cs, 0), k - 0.5)))
}

edge_grid <- function(e, bbox) {
  n <- length(e$x0)
  w <- bbox[2] - bbox[1]
  h <- bbox[4] - bbox[3]
  cs <- max(sqrt(w * h / (2 * n)), max(w, h) / (2 * n))
  nx <- max(1L, as.integer(ceiling(w / cs)))
  ny <- max(1L, as.integer(ceiling(h / cs)))
  ox <- bbox[1]
  oy <- bbox[3]
  eps <- 1e-6 * cs
  xa <- pmin.int(e$x0, e$x1)
  xb <- pmax.int(e$x0, e$x1)
  ya <- pmin.int(e$y0, e$y1)
  yb <- pmax.int(e$y0, e$y1)
  ca <- grid_slot(xa - eps, ox, cs, nx)
  cb <- grid_slot(xb + eps, ox, cs, nx)
  # Each edge, column by column: the y-range of its part in the column
  # (the whole y-range for edges less than a cell wide, where the slope is
  # steep and the part's ends not worth computing).
  k <- rep.int(seq_len(n), cb - ca + 1L)
  col <- seq_runs(cb - ca + 1L, ca)
  lo <- ya[k]
  hi <- yb[k]
  wide <- which(xb[k] - xa[k] >= cs)
  if (length(wide)) {
    kw <- k[wide]
    slope <- (e$y1[kw] - e$y0[kw]) / (e$x1[kw] - e$x0[kw])
    xl <- pmax.int(ox + col[wide] * cs - eps, xa[kw])
    xr <- pmin.int(ox + (col[wide] + 1) * cs + eps, xb[kw])
    yl <- e$y0[kw] + (xl - e$x0[kw]) * slope
    yr <- e$y0[kw] + (xr - e$x0[kw]) * slope
    lo[wide] <- pmax.int(pmin.int(yl, yr), ya[kw])
    hi[wide] <- pmin.int(pmax.int(yl, yr), yb[kw])
  }
  ra <- grid_slot(lo - eps, oy, cs, ny)
  rb <- grid_slot(hi + eps, oy, cs, ny)
  m <- rb - ra + 1L
  cell <- rep.int(col, m) + nx * seq_runs(m, ra)
  k <- rep.int(k, m)
  o <- order(cell, k)
  counts <- tabulate(cell + 1L, nx * ny)
  list(cs = cs, nx = nx, ny = ny, ox = ox, oy = oy, edges = k[o],
       start = c(0L, cumsum(counts)), depth = cell_depth(counts > 0, nx, ny))
}

# For each cell, the distance in cells (max norm) to the nearest cell that
# holds an edge: 0 for such cells, then by repeated 3 x 3 dilation.
cell_depth <- function(full, nx, ny) {
  reached <- matrix(full, nx, ny)
  depth <- matrix(ifelse(full, 0L, NA_integer_), nx, ny)
  k <- 0L
  while (anyNA(depth)) {
    k <- k + 1L
    grow <- reached
    if (nx > 1) {
      grow[-1, ] <- grow[-1, ] | reached[-nx, ]
      grow[-nx, ] <- grow[-nx, ] | reached[-1, ]
    }
    wide <- grow
    if (ny > 1) {
      wide[, -1] <- wide[, -1] | grow[, -ny]
      wide[, -ny] <- wide[, -ny] | grow[, -1]
    }
    depth[wide & !reached] <- k
    reached <- wide
  }
  as.vector(depth)
}

# Horizontal strips: each lists the edges whose y-range meets it. Their
# height is set so that the edges span about 4 strips each on average.
edge_strips <- function(e, bbox) {
  n <- length(e$x0)
  h <- bbox[4] - bbox[3]
  rise <- sum(abs(e$y1 - e$y0))
  k <- max(1L, min(2L * n, as.integer(ceiling(4 * n * h / rise))))
  sh <- h / k
  eps <- 1e-6 * sh
  sa <- grid_slot(pmin.int(e$y0, e$y1) - eps, bbox[3], sh, k)
  sb <- grid_slot(pmax.int(e$y0, e$y1) + eps, bbox[3], sh, k)
  m <- sb - sa + 1L
  strip <- seq_runs(m, sa)
  ed <- rep.int(seq_len(n), m)
  o <- order(strip, ed)
  list(sh = sh, k = k, oy = bbox[3], edges = ed[o], start = c(0L, cumsum(tabulate(strip + 1L, k))))
}

# Consecutive integers in runs: from[1], from[1] + 1, ... (len[1] of them),
# then from[2], ... (what sequence(len, from) gives in R >= 4.0), by one
# cumulative sum.
seq_runs <- function(len, from) {
  len <- as.integer(len)
  from <- rep_len(as.integer(from), length(len))
  keep <- len > 0
  len <- len[keep]
  from <- from[keep]
  n <- sum(len)
  if (n == 0) return(integer(0))
  k <- length(len)
  step <- rep.int(1L, n)
  step[cumsum(c(1L, len[-k]))] <- from - c(0L, from[-k] + len[-k] - 1L)
  cumsum(step)
}

# Runs the per-pair computation `f(j, slot)` for points that each own a list
# of candidates: point j's candidates are entries start[j] + 1 .. start[j] +
# len[j] of a concatenated vector. Points are visited slot by slot (the
# first candidate of every point, then the second, ...), longest lists
# first, so that each step is one vectorised call over the points that still
# have candidates and no pair table is ever built. `f(sel, entry)` gets the
# positions of those points and their current entries.
for_each_slot <- function(start, len, f) {
  if (!length(len) || max(len) == 0) return(invisible())
  o <- order(len, decreasing = TRUE)
  count <- rev(cumsum(rev(tabulate(len, max(len)))))
  for (s in seq_along(count)) {
    sel <- o[seq_len(count[s])]
    f(sel, start[sel] + s)
  }
  invisible()
}

# Ray parity (TRUE: an odd number of edges cross the ray towards +x) by the
# same half-open rule as the loop over all edges, testing each point against
# the edges of its strip only.
index_parity <- function(x, y, e, strips) {
  odd <- logical(length(x))
  ok <- which(!is.na(x) & !is.na(y))
  s <- grid_slot(y[ok], strips$oy, strips$sh, strips$k)
  for_each_slot(strips$start[s + 1L], diff(strips$start)[s + 1L], function(sel, entry) {
    k <- strips$edges[entry]
    p <- ok[sel]
    y0 <- e$y0[k]
    y1 <- e$y1[k]
    py <- y[p]
    cross <- (y0 > py) != (y1 > py)
    cross[cross] <- x[p][cross] < e$x0[k][cross] + (py - y0)[cross] *
      ((e$x1[k] - e$x0[k]) / (y1 - y0))[cross]
    odd[p] <<- xor(odd[p], cross)
  })
  odd
}

# Winding number of the boundary around each point: +1 for every edge
# crossing the ray towards +x upwards, -1 downwards.
winding_number <- function(x, y, e, index = NULL) {
  wind <- integer(length(x))
  count <- function(p, k) {
    y0 <- e$y0[k]
    y1 <- e$y1[k]
    cross <- (y0 > y[p]) != (y1 > y[p])
    cross[cross] <- x[p][cross] < e$x0[k][cross] + (y[p] - y0)[cross] *
      ((e$x1[k] - e$x0[k]) / (y1 - y0))[cross]
    wind[p] <<- wind[p] + ifelse(cross, ifelse(y1 > y0, 1L, -1L), 0L)
  }
  if (is.null(index)) {
    for (k in seq_along(e$x0)) count(seq_along(x), rep.int(k, length(x)))
  } else {
    st <- index$strips
    s <- grid_slot(y, st$oy, st$sh, st$k)
    for_each_slot(st$start[s + 1L], diff(st$start)[s + 1L], function(sel, entry) {
      count(sel, st$edges[entry])
    })
  }
  wind
}

# Squared distance from points (px, py) to edges k, as in the loop over all
# edges (same arithmetic, so the same bits).
edge_d2 <- function(px, py, e, k) {
  x0 <- e$x0[k]
  y0 <- e$y0[k]
  dx <- e$x1[k] - x0
  dy <- e$y1[k] - y0
  ax <- px - x0
  ay <- py - y0
  t <- pmin.int(pmax.int((ax * dx + ay * dy) / (dx * dx + dy * dy), 0), 1)
  ex <- ax - t * dx
  ey <- ay - t * dy
  ex * ex + ey * ey
}

# Offsets (columns, rows) of the cells at max-norm distance k.
ring_offsets <- function(k) {
  if (k == 0) return(list(i = 0L, j = 0L))
  s <- -k:k
  t <- (-k + 1L):(k - 1L)
  list(i = c(s, s, rep(-k, length(t)), rep(k, length(t))),
       j = c(rep(-k, length(s)), rep(k, length(s)), t, t))
}

# Distance from each point to the nearest edge, searching rings of cells
# around the point's cell outwards from the nearest non-empty cell: after
# ring k every edge not yet seen is at least k cells away. Distances below
# `reach` are exact (the same value as the loop over all edges); for points
# farther than `reach` from every edge a lower bound of at least `reach` is
# returned. NA for missing coordinates.
index_distance <- function(px, py, e, g, reach = Inf) {
  out <- rep(NA_real_, length(px))
  ok <- which(!is.na(px) & !is.na(py))
  if (!length(ok)) return(out)
  x <- px[ok]
  y <- py[ok]
  col <- grid_slot(x, g$ox, g$cs, g$nx)
  row <- grid_slot(y, g$oy, g$cs, g$ny)
  cell <- col + g$nx * row
  first <- g$depth[cell + 1L]
  res <- pmax.int(first - 1L, 0L) * g$cs
  best <- rep(Inf, length(x))
  active <- which(res < reach)
  count <- diff(g$start)
  k <- if (length(active)) min(first[active]) else 0L
  while (length(active)) {
    now <- active[first[active] <= k]
    if (length(now)) {
      cells <- unique(cell[now])
      off <- ring_offsets(k)
      m <- length(off$i)
      cc <- rep(cells %% g$nx, each = m) + off$i
      rr <- rep(cells %/% g$nx, each = m) + off$j
      owner <- rep(seq_along(cells), each = m)
      inside <- cc >= 0L & cc < g$nx & rr >= 0L & rr < g$ny
      rc <- (cc + g$nx * rr)[inside]
      owner <- owner[inside]
      n_e <- count[rc + 1L]
      cand <- g$edges[seq_runs(n_e, g$start[rc + 1L] + 1L)]
      len <- tabulate(rep.int(owner, n_e), length(cells))
      at <- match(cell[now], cells)
      start <- c(0L, cumsum(len))[at]
      for_each_slot(start, len[at], function(sel, entry) {
        p <- now[sel]
        best[p] <<- pmin.int(best[p], edge_d2(x[p], y[p], e, cand[entry]))
      })
    }
    d <- sqrt(best[active])
    done <- d <= k * g$cs
    res[active[done]] <- d[done]
    active <- active[!done]
    k <- k + 1L
    if ((k - 1L) * g$cs >= reach || k > g$nx + g$ny) {
      # Everything within (k - 1) cells has been searched.
      if (k > g$nx + g$ny) res[active] <- sqrt(best[active])
      else res[active] <- (k - 1L) * g$cs
      break
    }
  }
  out[ok] <- res
  out
}

# Inside and boundary distance ------------------------------------------------

# For every point, the distance to the boundary and the even-odd parity of
# the crossings of a ray towards +x. The parity is TRUE strictly inside;
# points on the boundary get either value (callers decide those by the
# distance). Distances below `reach` are exact; where a point is farther
# than `reach` from the boundary a value of at least `reach` is given (a
# caller that only compares distances with radii up to `reach` loses
# nothing, and a shape with many edges then spends no time on the stems deep
# inside). A point so far out that its squared distance overflows is at
# distance Inf.
# Points are taken in blocks of GEOM_BLOCK, so that the temporaries of the edge
# loop stay small and in cache instead of being fresh multi-megabyte vectors.
GEOM_BLOCK <- 16384L

shape_scan <- function(x, y, shape, parity = TRUE, reach = Inf) {
  if (!is.null(shape$circle)) return(circle_scan(x, y, shape, parity))
  if (!is.null(shape$rect)) return(rect_scan(x, y, shape, parity))
  e <- shape_edges(shape)
  if (!is.null(shape$index)) {
    s <- list(
      dist = index_distance(x, y, e, shape$index, reach),
      inside = if (parity) index_parity(x, y, e, shape$index$strips) else logical(length(x))
    )
    return(overflow_far(s, x, y))
  }
  n <- length(x)
  if (n <= GEOM_BLOCK) return(overflow_far(shape_scan_block(x, y, e, parity), x, y))
  dist <- numeric(n)
  inside <- logical(n)
  for (start in seq(1, n, by = GEOM_BLOCK)) {
    i <- start:min(n, start + GEOM_BLOCK - 1L)
    b <- shape_scan_block(x[i], y[i], e, parity)
    dist[i] <- b$dist
    inside[i] <- b$inside
  }
  overflow_far(list(dist = dist, inside = inside), x, y)
}

overflow_far <- function(s, x, y) {
  lost <- which(is.na(s$dist) & !is.na(x) & !is.na(y))
  if (length(lost)) s$dist[lost] <- Inf
  s
}

# The same for a rectangle, by arithmetic: a point inside is nearest to the
# side it is closest to. The few points outside (or with a missing
# coordinate) go through the edge scan.
rect_scan <- function(x, y, shape, parity) {
  b <- shape$rect
  inside <- x >= b[1] & x <= b[2] & y >= b[3] & y <= b[4]
  inside[is.na(inside)] <- FALSE
  dist <- pmin.int(x - b[1], b[2] - x, y - b[3], b[4] - y)
  out <- which(!inside)
  if (length(out)) {
    s <- overflow_far(shape_scan_block(x[out], y[out], shape_edges(shape), parity),
                      x[out], y[out])
    dist[out] <- s$dist
    inside[out] <- s$inside
  }
  list(dist = dist, inside = inside)
}

shape_scan_block <- function(x, y, e, parity) {
  best <- rep(Inf, length(x))
  odd <- logical(length(x))
  for (k in seq_along(e$x0)) {
    best <- pmin.int(best, edge_d2(x, y, e, k))
    y0 <- e$y0[k]
    dy <- e$y1[k] - y0
    if (parity && dy != 0) {
      # Half-open rule in y (a vertex is counted for one of its two edges).
      x0 <- e$x0[k]
      cross <- which((y0 > y) != (e$y1[k] > y))
      cross <- cross[which(x[cross] < x0 + (y[cross] - y0) * ((e$x1[k] - x0) / dy))]
      odd[cross] <- !odd[cross]
    }
  }
  list(dist = sqrt(best), inside = odd)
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

# Discs and the shape ---------------------------------------------------------
#
# The part of the disc of radius r around c that lies in the shape is the sum,
# over the oriented edges a -> b of the boundary, of the signed part of the
# disc inside the triangle (c, a, b). In coordinates along the edge's line
# (unit direction e, foot of the perpendicular from c at s = 0, c at distance
# h from the line) that part splits into circular sectors where the edge runs
# outside the disc and one triangle (c, p1, p2) over the chord [s1, s2] of the
# edge inside the disc. The direction to the point s of the line is
# atan2(s, h), so a sector's angle is a difference of two of those. Sectors
# contribute angle * K(r) and the chord triangle the integral of
# K(h cosh u) / cosh u over u in [asinh(s1 / h), asinh(s2 / h)], where K(rho)
# is the radial integral of the weight, int_0^rho w(t) t dt (rho^2 / 2 for
# plain area): the substitution s = h sinh(u) turns the polar integral over
# the triangle into a smooth integrand of u.
#
# The signed angles of all edges add up to 2 pi times the winding number of
# the boundary around c (1 inside the plot, 0 outside), so the summed sector
# angle is 2 pi (or 0) less the angles of the chords, and only the edges
# that meet the disc are needed. That is how shapes with an edge index are
# done; a point within a hair of the boundary, where the winding number is
# not reliable, gets the sum over all edges.

# For points (px, py) with radii r: the summed signed sector angle per point,
# and the chords (point index, h, s1, s2, orientation sign). `scan`, when
# given, is shape_scan() of the same points.
disc_edge_terms <- function(px, py, r, shape, scan = NULL) {
  if (max(abs(shape$bbox)) > GEOM_MAX_MAGNITUDE) {
    stop_arg(paste(
      "the plot (`bounds`, or the extent of the stems) has coordinates beyond %g, where the",
      "shares of discs inside it cannot be computed in double precision. Give the coordinates",
      "in a larger unit (km instead of m, say) or relative to a local origin"
    ), GEOM_MAX_MAGNITUDE)
  }
  e <- shape_edges(shape)
  if (is.null(shape$index)) return(disc_edge_terms_all(px, py, r, e))
  if (is.null(scan)) scan <- shape_scan(px, py, shape, reach = max(r))
  hair <- 1e-9 * max(abs(shape$bbox), shape$bbox[2] - shape$bbox[1],
                     shape$bbox[4] - shape$bbox[3])
  on <- which(scan$dist <= hair)
  near <- disc_chords_near(px, py, r, e)
  theta <- ifelse(scan$inside, 2 * pi, 0) - near$theta
  chords <- near$chords
  if (length(on)) {
    # Points on the boundary: every edge counts.
    old <- chords$i %in% on
    chords <- lapply(chords, function(v) v[!old])
    all <- disc_edge_terms_all(px[on], py[on], r[on], e)
    theta[on] <- all$theta
    all$chords$i <- on[all$chords$i]
    chords <- Map(c, chords, all$chords)
  }
  list(theta = theta, chords = chords)
}

# Points against edges (one edge, or pairwise): in coordinates along the
# edge's line, the ends of the edge sa and sb (from the foot of the
# perpendicular from the point), the signed distance hs of the point from
# the line and its absolute value h.
edge_chords <- function(px, py, x0, y0, x1, y1) {
  dx <- x1 - x0
  dy <- y1 - y0
  len <- sqrt(dx * dx + dy * dy)
  ux <- dx / len
  uy <- dy / len
  ax <- x0 - px
  ay <- y0 - py
  sa <- ax * ux + ay * uy
  sb <- sa + len
  hs <- ax * uy - ay * ux
  h <- abs(hs)
  list(sa = sa, sb = sb, hs = hs, h = h)
}

# The loop over all edges.
disc_edge_terms_all <- function(px, py, r, e) {
  theta <- numeric(length(px))
  chords <- list()
  for (k in seq_along(e$x0)) {
    g <- edge_chords(px, py, e$x0[k], e$y0[k], e$x1[k], e$y1[k])
    h <- g$h
    angle <- atan2(g$sb, h) - atan2(g$sa, h)
    hit <- which(h < r)
    if (length(hit)) {
      # sqrt(r^2 - h^2) without squares, which underflow for tiny radii.
      cc <- sqrt(r[hit] - h[hit]) * sqrt(r[hit] + h[hit])
      lo <- pmax.int(g$sa[hit], -cc)
      hi <- pmin.int(g$sb[hit], cc)
      keep <- lo < hi
      hit <- hit[keep]
      lo <- lo[keep]
      hi <- hi[keep]
      angle[hit] <- angle[hit] - (atan2(hi, h[hit]) - atan2(lo, h[hit]))
      chords[[length(chords) + 1]] <- list(
        i = hit, h = h[hit], s1 = lo, s2 = hi, sg = sign(g$hs[hit])
      )
    }
    theta <- theta + sign(g$hs) * angle
  }
  field <- function(f) as.double(unlist(lapply(chords, `[[`, f)))
  chords <- list(
    i = as.integer(field("i")), h = field("h"), s1 = field("s1"), s2 = field("s2"), sg = field("sg")
  )
  list(theta = theta, chords = chords)
}

# Pairs of points and edges closer than the point's radius, found through a
# grid of the points (cells a twelfth of max(r) wide, or wider where the
# points are sparse): every edge meets the
# points of the cells its bounding box, widened by max(r), overlaps, each
# pair once. Returns the signed chord angles summed per point and the
# chords. Pairs are made in chunks of about GEOM_PAIRS.
GEOM_PAIRS <- 2^18

disc_chords_near <- function(px, py, r, e) {
  n <- length(px)
  theta <- numeric(n)
  none <- list(i = integer(0), h = numeric(0), s1 = numeric(0), s2 = numeric(0), sg = numeric(0))
  if (n == 0) return(list(theta = theta, chords = none))
  rmax <- max(r)
  bx <- range(px)
  by <- range(py)
  span <- max(bx[2] - bx[1], by[2] - by[1])
  cs <- max(rmax / 12, span / (4 * sqrt(n)), span * 1e-9)
  if (!(cs > 0)) cs <- 1
  nx <- as.integer(floor((bx[2] - bx[1]) / cs)) + 1L
  ny <- as.integer(floor((by[2] - by[1]) / cs)) + 1L
  pcell <- grid_slot(px, bx[1], cs, nx) + nx * grid_slot(py, by[1], cs, ny)
  porder <- order(pcell)
  pcount <- tabulate(pcell + 1L, nx * ny)
  pstart <- c(0L, cumsum(pcount))
  # Cells met by each edge's bounding box widened by max(r), kept where the
  # cell holds points and its centre is within max(r) plus half a cell
  # diagonal of the edge.
  xa <- pmin.int(e$x0, e$x1) - rmax
  xb <- pmax.int(e$x0, e$x1) + rmax
  ya <- pmin.int(e$y0, e$y1) - rmax
  yb <- pmax.int(e$y0, e$y1) + rmax
  meets <- which(xa <= bx[2] & xb >= bx[1] & ya <= by[2] & yb >= by[1])
  if (!length(meets)) return(list(theta = theta, chords = none))
  ca <- grid_slot(xa[meets], bx[1], cs, nx)
  cb <- grid_slot(xb[meets], bx[1], cs, nx)
  ra <- grid_slot(ya[meets], by[1], cs, ny)
  rb <- grid_slot(yb[meets], by[1], cs, ny)
  # Per edge once: the unit direction and the length.
  dx <- e$x1 - e$x0
  dy <- e$y1 - e$y0
  len <- sqrt(dx * dx + dy * dy)
  ux <- dx / len
  uy <- dy / len
  reach <- rmax + cs * 0.7072
  out <- list()
  # Edges in blocks of about GEOM_PAIRS / 4 cells, so that memory stays
  # bounded whatever the radius and the number of edges.
  n_cells <- as.double(cb - ca + 1L) * (rb - ra + 1L)
  block <- cumsum(n_cells) %/% (GEOM_PAIRS / 4)
  for (b in unique(block)) {
    u <- which(block == b)
    k <- rep.int(meets[u], cb[u] - ca[u] + 1L)
    col <- seq_runs(cb[u] - ca[u] + 1L, ca[u])
    m <- rep.int(rb[u] - ra[u] + 1L, cb[u] - ca[u] + 1L)
    row <- seq_runs(m, rep.int(ra[u], cb[u] - ca[u] + 1L))
    k <- rep.int(k, m)
    col <- rep.int(col, m)
    cell <- col + nx * row
    full <- which(pcount[cell + 1L] > 0)
    k <- k[full]
    cell <- cell[full]
    close <- edge_d2(bx[1] + (col[full] + 0.5) * cs, by[1] + (row[full] + 0.5) * cs, e, k) <
      reach * reach
    k <- k[close]
    cell <- cell[close]
    np <- pcount[cell + 1L]
    chunk <- cumsum(as.double(np)) %/% GEOM_PAIRS
    for (ch in unique(chunk)) {
      w <- which(chunk == ch)
      i <- porder[seq_runs(np[w], pstart[cell[w] + 1L] + 1L)]
      kk <- rep.int(k[w], np[w])
      ax <- e$x0[kk] - px[i]
      ay <- e$y0[kk] - py[i]
      hs <- ax * uy[kk] - ay * ux[kk]
      h <- abs(hs)
      hit <- which(h < r[i])
      if (!length(hit)) next
      i <- i[hit]
      kk <- kk[hit]
      h <- h[hit]
      sa <- ax[hit] * ux[kk] + ay[hit] * uy[kk]
      sb <- sa + len[kk]
      ri <- r[i]
      cc <- sqrt(ri - h) * sqrt(ri + h)
      lo <- pmax.int(sa, -cc)
      hi <- pmin.int(sb, cc)
      keep <- which(lo < hi)
      out[[length(out) + 1]] <- list(
        i = i[keep], h = h[keep], s1 = lo[keep], s2 = hi[keep], sg = sign(hs[hit][keep])
      )
    }
  }
  if (!length(out)) return(list(theta = theta, chords = none))
  field <- function(f) unlist(lapply(out, `[[`, f))
  chords <- list(i = as.integer(field("i")), h = field("h"), s1 = field("s1"), s2 = field("s2"),
                 sg = as.double(field("sg")))
  angle <- chords$sg * (atan2(chords$s2, chords$h) - atan2(chords$s1, chords$h))
  list(theta = sum_by(angle, chords$i, n), chords = chords)
}

# Sums of v by point index i (1..n).
sum_by <- function(v, i, n) {
  out <- numeric(n)
  if (length(v)) {
    s <- rowsum(v, i)
    out[as.integer(rownames(s))] <- s[, 1]
  }
  out
}

# Points whose disc meets the boundary (distance < r) and, for the others,
# their share: 1 inside, 0 outside, NA for missing input. `scan` is
# returned for the near points' later use.
disc_triage <- function(x, y, r, shape, scan = NULL) {
  s <- if (is.null(scan)) shape_scan(x, y, shape, reach = max(c(r, 0), na.rm = TRUE)) else scan
  far_share <- ifelse(s$inside, 1, 0)
  far_share[is.na(x) | is.na(y) | is.na(r)] <- NA
  near <- which(s$dist < r)
  list(near = near, far_share = far_share,
       scan = list(dist = s$dist[near], inside = s$inside[near]))
}

check_geom_radius <- function(r, n) {
  if (!is.numeric(r) || length(r) == 0 || any(!is.finite(r) | r < 0, na.rm = TRUE)) {
    stop_arg("`radius` must be non-negative and finite")
  }
  rep_len(as.double(r), n)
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

# `scan`, where given, is shape_scan() of the same points, made once by a
# caller that needs it for several radii.
# Share of the disc of radius r around each point that lies in the shape:
# exactly 1 for a point inside whose boundary distance is at least r (0 for
# such a point outside).
disc_share_inside <- function(x, y, r, shape, scan = NULL) {
  shape <- as_plot_shape(shape)
  r <- check_geom_radius(r, length(x))
  tri <- disc_triage(x, y, r, shape, scan)
  out <- tri$far_share
  near <- tri$near
  if (length(near)) out[near] <- disc_share_near(x[near], y[near], r[near], shape, tri$scan)
  out
}

# The edge sum for discs that meet the boundary, as a share of the disc:
# sectors angle / (2 pi) plus the chord triangles h (s2 - s1) / 2 over
# pi r^2, with the lengths taken relative to r (so that tiny radii do not
# underflow).
disc_share_near <- function(x, y, r, shape, scan = NULL) {
  if (!is.null(shape$circle)) return(circle_share_near(x, y, r, shape))
  if (length(x) > GEOM_NEAR_BLOCK) {
    return(near_blocks(x, y, r, shape, scan, function(...) disc_share_near(...), 1)[, 1])
  }
  terms <- disc_edge_terms(x, y, r, shape, scan)
  ch <- terms$chords
  ri <- r[ch$i]
  tri <- ch$sg * (ch$h / ri) * ((ch$s2 - ch$s1) / ri)
  terms$theta / (2 * pi) + sum_by(tri, ch$i, length(x)) / (2 * pi)
}

# Stems near the boundary are taken in blocks of GEOM_NEAR_BLOCK: their
# chords (some tens per stem for a polygon with many short edges) then stay
# a few megabytes. `f(x, y, r, shape, scan)` gives a vector or a matrix of
# `ncol` columns for one block.
GEOM_NEAR_BLOCK <- 4096L

near_blocks <- function(x, y, r, shape, scan, f, ncol) {
  out <- matrix(NA_real_, length(x), ncol)
  for (start in seq(1, length(x), by = GEOM_NEAR_BLOCK)) {
    i <- start:min(length(x), start + GEOM_NEAR_BLOCK - 1L)
    s <- if (!is.null(scan)) list(dist = scan$dist[i], inside = scan$inside[i])
    out[i, ] <- f(x[i], y[i], r[i], shape, s)
  }
  out
}

# K(rho) is the radial integral of the decay weight, int_0^rho w(t) t dt,
# for w(d) = exp(-d / mu) ("exponential"), exp(-d^2 / mu^2)
# ("exponential-normal") or 1 / d ("inverse", the weight of inverse-distance
# sums, K(rho) = rho; mu is not used); an infinite mu is the flat weight 1
# (K(rho) = rho^2 / 2). The shares need K(rho) / K(r) for rho <= r, which
# is computed without the factors mu^2 and rho^2 that overflow or underflow
# for extreme mu and radii: with z = rho / mu,
# K = mu^2 g(z), g(z) = 1 - exp(-z) (1 + z) ("exponential") or
# (1 - exp(-z^2)) / 2 ("exponential-normal"). Where r / mu is small, g(z) =
# z^2 q(z) with q by its series, and the ratio is (rho / r)^2 q(z) / q(z_r);
# elsewhere g(r / mu) is at least g(1) and the plain ratio is safe.
# `kernel_ratio_parts()` gives, for radii r and one mu, which form applies
# (`small`), the two numerators as functions of (rho, r) and the
# denominators, so that quadrature nodes evaluate only the numerator.
kernel_ratio_parts <- function(r, mu, decay) {
  n <- length(r)
  if (decay == "inverse") {
    return(list(small = rep(TRUE, n), near = function(rho, r) rho / r, far = NULL, den = rep(1, n)))
  }
  if (is.infinite(mu)) {
    return(list(small = rep(TRUE, n), near = function(rho, r) (rho / r)^2, far = NULL,
                den = rep(1, n)))
  }
  if (decay == "exponential") {
    # Used where r / mu >= 1, so that g(r / mu) >= g(1) = 0.26 and one exp
    # gives g(z) to an absolute error of a few rounding units.
    g <- function(z) {
      v <- 1 - exp(-z) * (1 + z)
      v[is.nan(v)] <- 1
      v
    }
    qs <- function(z) {
      s <- z < 1e-2
      out <- numeric(length(z))
      a <- z[s]
      out[s] <- 1 / 2 + a * (-1 / 3 + a * (1 / 8 + a * (-1 / 30 + a * (1 / 144 - a / 840))))
      b <- z[!s]
      out[!s] <- (-expm1(-b) - b * exp(-b)) / (b * b)
      out
    }
  } else {
    g <- function(z) -expm1(-z * z)
    qs <- function(z) {
      w <- z * z
      s <- w < 1e-8
      out <- numeric(length(z))
      out[s] <- 1 - w[s] / 2
      out[!s] <- -expm1(-w[!s]) / w[!s]
      out
    }
  }
  zr <- r / mu
  small <- zr < 1
  den <- numeric(n)
  den[small] <- qs(zr[small])
  den[!small] <- g(zr[!small])
  list(small = small, near = function(rho, r) (rho / r)^2 * qs(rho / mu),
       far = function(rho, r) g(rho / mu), den = den)
}

# Gauss-Legendre nodes and weights on [0, 1] (Golub-Welsch).
gauss_legendre01 <- function(k) {
  i <- seq_len(k - 1)
  b <- i / sqrt(4 * i * i - 1)
  jac <- matrix(0, k, k)
  jac[cbind(i, i + 1)] <- b
  jac[cbind(i + 1, i)] <- b
  ev <- eigen(jac, symmetric = TRUE)
  o <- order(ev$values)
  list(nodes = (ev$values[o] + 1) / 2, weights = ev$vectors[1, o]^2)
}

# Quadrature of the chord triangles: panels of at most this length in u, with
# GEOM_GL_NODES Gauss-Legendre nodes each. The integrand K(h cosh u) / cosh u
# is analytic in a strip of half-width about pi / 4 around the real u axis
# whatever h, r and mu, so the error falls geometrically with the nodes per
# panel; 10 nodes on panels of length 1 leave errors below 1e-10 of the disc
# weight (checked against adaptive integration in the tests).
GEOM_GL_PANEL <- 1
GEOM_GL_NODES <- 10L
GEOM_GL_SHORT <- c(0, 0.003, 0.03, 0.1, 0.15, 0.25)

# The decay parameters and kernel of the kernel shares.
check_kernel_args <- function(mu, decay) {
  if (!is.numeric(mu) || length(mu) == 0 || anyNA(mu) || any(mu <= 0)) {
    stop_arg("`mu` must be positive numbers")
  }
  decays <- c("exponential", "exponential-normal", "inverse")
  if (!(is.character(decay) && length(decay) == 1 && decay %in% decays)) {
    stop_arg("`decay` must be \"exponential\", \"exponential-normal\" or \"inverse\"")
  }
  invisible()
}

# For each point and each mu (an n x length(mu) matrix), the share of the
# decay kernel's weight over the disc of radius r that falls inside the shape:
# int_{disc & shape} w(|p - c|) dA / int_{disc} w dA. Exactly 1 for points
# inside whose boundary distance is at least r (0 for such points outside).
kernel_share_inside <- function(x, y, r, mu, decay, shape, scan = NULL) {
  shape <- as_plot_shape(shape)
  r <- check_geom_radius(r, length(x))
  check_kernel_args(mu, decay)
  tri <- disc_triage(x, y, r, shape, scan)
  out <- matrix(tri$far_share, length(x), length(mu))
  near <- tri$near
  if (length(near) == 0) return(out)
  out[near, ] <- near_blocks(x[near], y[near], r[near], shape, tri$scan, function(x, y, r, shape,
                                                                              scan) {
    kernel_share_near(x, y, r, mu, decay, shape, scan)
  }, length(mu))
  out
}

# The kernel shares of stems whose disc meets the boundary, an n x length(mu)
# matrix.
kernel_share_near <- function(x, y, rn, mu, decay, shape, scan) {
  if (!is.null(shape$circle)) return(circle_kernel_share_near(x, y, rn, mu, decay, shape))
  out <- matrix(NA_real_, length(x), length(mu))
  terms <- disc_edge_terms(x, y, rn, shape, scan)
  ch <- terms$chords
  keep <- ch$h > 0
  if (!all(keep)) ch <- lapply(ch, `[`, keep)
  rc <- rn[ch$i]
  u1 <- asinh(ch$s1 / ch$h)
  u2 <- asinh(ch$s2 / ch$h)
  panels <- pmax(1, ceiling((u2 - u1) / GEOM_GL_PANEL))
  # Short panels need fewer nodes: for an integrand analytic in a strip of
  # half-width pi / 4, k nodes on a panel of length L err by about
  # 2 L (L / pi)^(2k), so below GEOM_GL_SHORT[k] (about 1e-13 of the disc
  # weight per chord) k nodes do; longer panels get GEOM_GL_NODES. The many
  # short chords of a polygon with many vertices are then cheap.
  step_all <- (u2 - u1) / panels
  nodes <- rep.int(GEOM_GL_NODES, length(step_all))
  for (k in rev(seq_along(GEOM_GL_SHORT))) {
    if (k < GEOM_GL_NODES) nodes[step_all <= GEOM_GL_SHORT[k]] <- k
  }
  used <- tabulate(nodes, GEOM_GL_NODES) > 0
  rules <- lapply(seq_len(GEOM_GL_NODES), function(k) if (used[k]) gauss_legendre01(k))
  # Sector angles and chord triangles are weighed by K(.) / K(r), so the
  # share is their sum over 2 pi. Chords are grouped by panels and nodes;
  # each node's position is computed once for all mu.
  parts <- lapply(mu, function(m) kernel_ratio_parts(rc, m, decay))
  tri_weight <- matrix(0, length(u1), length(mu))
  group <- panels * (GEOM_GL_NODES + 1) + nodes
  o <- order(group, method = "radix")
  ends <- if (length(o)) c(which(diff(group[o]) != 0), length(o)) else integer(0)
  for (g in seq_along(ends)) {
    sel <- o[(if (g == 1) 1L else ends[g - 1] + 1L):ends[g]]
    m <- panels[sel[1]]
    k <- nodes[sel[1]]
    gl <- rules[[k]]
    h <- ch$h[sel]
    r_sel <- rc[sel]
    step <- (u2[sel] - u1[sel]) / m
    small <- lapply(parts, function(pt) which(pt$small[sel]))
    acc <- matrix(0, length(sel), length(mu))
    for (p in seq_len(m) - 1) {
      for (q in seq_len(k)) {
        cu <- cosh(u1[sel] + (p + gl$nodes[q]) * step)
        rho <- h * cu
        w <- gl$weights[q] / cu
        for (j in seq_along(mu)) {
          pt <- parts[[j]]
          s <- small[[j]]
          if (length(s) == length(sel)) {
            val <- pt$near(rho, r_sel)
          } else {
            val <- pt$far(rho, r_sel)
            if (length(s)) val[s] <- pt$near(rho[s], r_sel[s])
          }
          acc[, j] <- acc[, j] + w * val
        }
      }
    }
    for (j in seq_along(mu)) {
      tri_weight[sel, j] <- ch$sg[sel] * acc[, j] / parts[[j]]$den[sel] * step
    }
  }
  for (j in seq_along(mu)) {
    out[, j] <- (terms$theta + sum_by(tri_weight[, j], ch$i, length(x))) / (2 * pi)
  }
  out
}

# Toroidal copies ---------------------------------------------------------------

# Copies of the stems within r of the border of the rectangle
# c(xmin, xmax, ymin, ymax), shifted by the plot's width W and/or height H to
# the opposite side (a stem near a corner gets three copies: across each side
# and across the corner). A plain neighbour search among the stems and these
# copies then finds, for every original stem, exactly its neighbours at
# toroidal distance <= r, each once, provided r < min(W, H) / 2. The band is
# a hair wider than r so that a stem exactly r from the border is copied
# despite rounding; the extra copies are harmless since the search applies
# the radius test itself. Returns list(index, x, y): the original stem of each
# copy (1-based) and the copy's coordinates. `arg` names the radius in the
# messages (`radius`, or `radii` for neighbour_summary()).
torus_copies <- function(x, y, rect, r, arg = "radius") {
  if (inherits(rect, "mirel_shape")) rect <- rect$rect
  if (!(is.numeric(rect) && length(rect) == 4 && all(is.finite(rect)) &&
    rect[1] < rect[2] && rect[3] < rect[4])) {
    stop_arg(paste(
      "`bounds` must be a rectangle c(xmin, xmax, ymin, ymax)",
      "for the toroidal edge correction"
    ))
  }
  rect <- as.double(rect)
  w <- rect[2] - rect[1]
  h <- rect[4] - rect[3]
  if (!(is.numeric(r) && length(r) == 1 && is.finite(r) && r >= 0)) {
    stop_arg("`%s` must be a single non-negative number", arg)
  }
  if (r >= min(w, h) / 2) {
    stop_arg(paste(
      "`%s` must be less than half the plot's width and height",
      "for the toroidal edge correction"
    ), arg)
  }
  band <- r * (1 + 1e-9) + 1e-12 * max(abs(rect))
  shift_x <- list(which(x - rect[1] <= band), which(rect[2] - x <= band))
  shift_y <- list(which(y - rect[3] <= band), which(rect[4] - y <= band))
  dxs <- c(w, -w)
  dys <- c(h, -h)
  index <- list()
  cx <- list()
  cy <- list()
  add <- function(i, dx, dy) {
    index[[length(index) + 1]] <<- i
    cx[[length(cx) + 1]] <<- x[i] + dx
    cy[[length(cy) + 1]] <<- y[i] + dy
  }
  for (a in 1:2) add(shift_x[[a]], dxs[a], 0)
  for (b in 1:2) add(shift_y[[b]], 0, dys[b])
  for (a in 1:2) for (b in 1:2) add(intersect(shift_x[[a]], shift_y[[b]]), dxs[a], dys[b])
  index <- unlist(index)
  o <- order(index)
  list(index = as.integer(index[o]), x = unlist(cx)[o], y = unlist(cy)[o])
}
