# A plot given in several parts is their union. Parts may touch along edges
# or at points; overlapping parts, rings that cross themselves and holes
# outside their polygon are refused.
#
# Whether a shape is valid is a question about its vertices, and it is
# answered about its vertices: which side of a line through two vertices a
# third one lies on (`orient_sign()`, exact). So parts a hair apart, edges
# that meet at slightly different numbers and thin slots are taken as what
# they are, and only shapes that do overlap, cross themselves or have a
# hole outside are refused. The one allowance is for parts that overlap by a
# rounding error where they should meet: those are mended
# (`close_slivers()`), as sf::st_union() would merge them.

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
  b$edge_index <- if (length(b$edges$x0) > GEOM_INDEX_EDGES) edge_index(b$edges, bbox)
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
  o <- pair_signs(e, i, j, scale)
  proper <- o[[1]] * o[[2]] < 0 & o[[3]] * o[[4]] < 0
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
      o <- pair_signs(e, i, j, scale)
    }
    rounded <- orient(e$x0[i], e$y0[i], e$x1[i], e$y1[i], e$x0[j], e$y0[j]) == 0 &
      orient(e$x0[i], e$y0[i], e$x1[i], e$y1[i], e$x1[j], e$y1[j]) == 0 &
      orient(e$x0[j], e$y0[j], e$x1[j], e$y1[j], e$x0[i], e$y0[i]) == 0 &
      orient(e$x0[j], e$y0[j], e$x1[j], e$y1[j], e$x1[i], e$y1[i]) == 0
    collinear <- which(rounded | (o[[1]] == 0 & o[[2]] == 0 & o[[3]] == 0 & o[[4]] == 0))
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

# Cuts edges at points that lie on them: edge `edge[k]` at (px[k], py[k]).
# Points not strictly inside their edge (by coordinates, which is exact for
# a point on the edge's line) are ignored. Pieces keep the orientation and
# the ring of their edge, in order along it (by x, or by y for a vertical
# edge, which orders points on the line exactly).
cut_edges_at <- function(e, edge, px, py) {
  x0 <- e$x0[edge]
  x1 <- e$x1[edge]
  y0 <- e$y0[edge]
  y1 <- e$y1[edge]
  along_x <- x0 != x1
  inner <- ifelse(along_x, px > pmin(x0, x1) & px < pmax(x0, x1),
                  py > pmin(y0, y1) & py < pmax(y0, y1))
  inner[is.na(inner)] <- FALSE
  cuts <- data.frame(edge = edge, x = px, y = py)[inner, , drop = FALSE]
  cuts <- cuts[!duplicated(cuts), , drop = FALSE]
  if (nrow(cuts) == 0) return(e)
  n <- length(e$x0)
  pts <- rbind(
    data.frame(edge = seq_len(n), x = e$x0, y = e$y0, end = 0L),
    data.frame(cuts, end = 1L),
    data.frame(edge = seq_len(n), x = e$x1, y = e$y1, end = 2L)
  )
  # Position along the edge from its start: the coordinate that changes,
  # signed so that it grows towards the end.
  dx <- e$x1[pts$edge] - e$x0[pts$edge]
  dy <- e$y1[pts$edge] - e$y0[pts$edge]
  pos <- ifelse(dx != 0, sign(dx) * pts$x, sign(dy) * pts$y)
  pts <- pts[order(pts$edge, pts$end, pos), , drop = FALSE]
  k <- nrow(pts)
  from <- which(c(pts$edge[-1] == pts$edge[-k], FALSE))
  out <- list(x0 = pts$x[from], y0 = pts$y[from], x1 = pts$x[from + 1], y1 = pts$y[from + 1])
  if (!is.null(e$ring)) out$ring <- e$ring[pts$edge[from]]
  out
}

# The boundary edges (shared stretches cancelled) cut the plane into faces,
# and the winding number of the boundary is constant on each face. The plot
# is valid when every face winds 0 or 1 times: then, crossing any edge, the
# winding number goes from 0 on its right to 1 on its left. Every bounded
# face borders an edge that is not horizontal, so it is enough to know, for
# each such edge, the winding number just right of its lower end. That is
# the signed count of the edges that cross the horizontal line just above
# that end to the right of it (+1 upwards, -1 downwards), and which side of
# the edge another edge passes on is decided by orientation signs of their
# end points, exactly. Edges are first cut where an end point of another
# edge lies on them, so that each piece has one face on either side.
#
# Returns NULL when the faces are all right, else the fault, "overlap" (a
# face winding twice or more) or "invalid" (a face winding negatively: a hole
# outside its polygon, or holes overlapping), with the edges found at fault
# (x0, y0, x1, y1).
check_faces <- function(e, bbox, scale = exact_scale(bbox)) {
  fault <- function(what, k, ee = e) {
    list(fault = what, x0 = ee$x0[k], y0 = ee$y0[k], x1 = ee$x1[k], y1 = ee$y1[k])
  }
  pairs <- candidate_edge_pairs(e, bbox)
  i <- pairs$i
  j <- pairs$j
  if (length(i)) {
    o <- pair_signs(e, i, j, scale)
    crossing <- o[[1]] * o[[2]] < 0 & o[[3]] * o[[4]] < 0
    if (any(crossing)) return(fault("invalid", c(i[crossing], j[crossing])))
    collinear <- o[[1]] == 0 & o[[2]] == 0
    # Collinear edges left after the cancellation overlap at most in a point;
    # more is a stretch of boundary there twice.
    if (any(collinear)) {
      cl <- which(collinear)
      a <- i[cl]
      b <- j[cl]
      use_x <- e$x0[a] != e$x1[a]
      lo_a <- ifelse(use_x, pmin(e$x0[a], e$x1[a]), pmin(e$y0[a], e$y1[a]))
      hi_a <- ifelse(use_x, pmax(e$x0[a], e$x1[a]), pmax(e$y0[a], e$y1[a]))
      lo_b <- ifelse(use_x, pmin(e$x0[b], e$x1[b]), pmin(e$y0[b], e$y1[b]))
      hi_b <- ifelse(use_x, pmax(e$x0[b], e$x1[b]), pmax(e$y0[b], e$y1[b]))
      twice <- pmin(hi_a, hi_b) > pmax(lo_a, lo_b)
      if (any(twice)) return(fault("overlap", c(a[twice], b[twice])))
    }
    # End points of one edge on another (T-junctions): cut there.
    on <- c(o[[1]] == 0, o[[2]] == 0, o[[3]] == 0, o[[4]] == 0)
    edge <- c(i, i, j, j)[on]
    px <- c(e$x0[j], e$x1[j], e$x0[i], e$x1[i])[on]
    py <- c(e$y0[j], e$y1[j], e$y0[i], e$y1[i])[on]
    if (length(edge)) e <- cut_edges_at(e, edge, px, py)
  }
  up <- e$y1 > e$y0
  keep <- e$y1 != e$y0
  lx <- ifelse(up, e$x0, e$x1)[keep]
  ly <- ifelse(up, e$y0, e$y1)[keep]
  ux <- ifelse(up, e$x1, e$x0)[keep]
  uy <- ifelse(up, e$y1, e$y0)[keep]
  sgn <- ifelse(up[keep], 1L, -1L)
  n <- length(lx)
  wind <- integer(n)
  count <- function(a, f) {
    # Edges f that cross the line just above the lower end of edge a.
    hit <- f != a & ly[f] <= ly[a] & uy[f] > ly[a]
    a <- a[hit]
    f <- f[hit]
    if (!length(a)) return()
    right <- logical(length(a))
    below <- ly[f] < ly[a]
    if (any(below)) {
      k <- which(below)
      s <- orient_sign(lx[f[k]], ly[f[k]], ux[f[k]], uy[f[k]], lx[a[k]], ly[a[k]], scale)
      on <- s == 0
      if (any(on)) {
        s[on] <- orient_sign(lx[f[k[on]]], ly[f[k[on]]], ux[f[k[on]]], uy[f[k[on]]],
                             ux[a[k[on]]], uy[a[k[on]]], scale)
      }
      right[k] <- s > 0
    }
    level <- which(!below)
    if (length(level)) {
      same <- lx[f[level]] == lx[a[level]]
      right[level] <- lx[f[level]] > lx[a[level]]
      if (any(same)) {
        k <- level[same]
        right[k] <- orient_sign(lx[a[k]], ly[a[k]], ux[a[k]], uy[a[k]], ux[f[k]], uy[f[k]],
                                scale) < 0
      }
    }
    wind <<- wind + tabulate(a[right & sgn[f] > 0], n) - tabulate(a[right & sgn[f] < 0], n)
  }
  if (n <= GEOM_INDEX_EDGES) {
    if (n > 1) {
      ij <- which(matrix(TRUE, n, n), arr.ind = TRUE)
      count(ij[, 1], ij[, 2])
    }
  } else {
    ek <- list(x0 = lx, y0 = ly, x1 = ux, y1 = uy)
    st <- edge_strips(ek, bbox)
    s <- grid_slot(ly, st$oy, st$sh, st$k)
    for_each_slot(st$start[s + 1L], diff(st$start)[s + 1L], function(sel, entry) {
      count(sel, st$edges[entry])
    })
  }
  # `wind` is the winding number on the +x side of each edge, and crossing
  # the edge towards -x adds its sign. The plot side (`inner`) is -x of an
  # upward edge and +x of a downward one.
  inner <- wind + (sgn > 0)
  outer <- wind - (sgn < 0)
  pieces <- list(x0 = lx, y0 = ly, x1 = ux, y1 = uy)
  if (any(inner > 1 | outer > 1)) return(fault("overlap", which(inner > 1 | outer > 1), pieces))
  if (any(inner != 1 | outer != 0)) return(fault("invalid", which(inner != 1 | outer != 0), pieces))
  NULL
}

# Parts cut from floating-point coordinates can overlap by a rounding unit
# where they should meet (a side at 1.8 in one part, at 1.7999999999999998
# in the next). Where a shape is refused for overlapping parts, the vertices
# within 1e-12 of the size of the shape of the end points of the edges found
# at fault are moved onto those end points, and the shape is checked again
# (a few times, as closing one sliver can show the next). Returns the
# boundary of the mended rings, with the rings as `rings`, or NULL when that
# does not make the shape valid.
close_slivers <- function(rings, bbox, b) {
  size <- max(abs(bbox), bbox[2] - bbox[1], bbox[4] - bbox[3])
  tol <- 1e-12 * size
  lens <- vapply(rings, nrow, 0L)
  for (pass in 1:4) {
    sx <- b$suspects$x
    sy <- b$suspects$y
    if (!length(sx)) return(NULL)
    o <- order(sx, sy)
    sx <- sx[o]
    sy <- sy[o]
    v <- do.call(rbind, rings)
    # For each vertex, the first suspect (in x order) within tol of it.
    lo <- findInterval(v[, 1] - tol, sx, left.open = TRUE) + 1L
    hi <- findInterval(v[, 1] + tol, sx)
    to <- rep(NA_integer_, nrow(v))
    for (k in seq_len(max(0L, hi - lo + 1L))) {
      at <- which(is.na(to) & lo + k - 1L <= hi)
      if (!length(at)) break
      s <- lo[at] + k - 1L
      hit <- abs(sy[s] - v[at, 2]) <= tol
      to[at[hit]] <- s[hit]
    }
    moved <- which(!is.na(to) & (v[, 1] != sx[pmax(to, 1L)] | v[, 2] != sy[pmax(to, 1L)]))
    if (!length(moved)) return(NULL)
    v[moved, 1] <- sx[to[moved]]
    v[moved, 2] <- sy[to[moved]]
    rings <- split.data.frame(v, rep.int(seq_along(lens), lens))
    rings <- lapply(unname(rings), function(m) {
      n <- nrow(m)
      m <- m[!(m[, 1] == m[c(2:n, 1), 1] & m[, 2] == m[c(2:n, 1), 2]), , drop = FALSE]
      if (nrow(m) >= 3) m
    })
    rings <- Filter(Negate(is.null), rings)
    if (!length(rings)) return(NULL)
    lens <- vapply(rings, nrow, 0L)
    b <- tryCatch(trace_boundary(rings, bbox), error = function(e) NULL)
    if (is.null(b)) return(NULL)
    if (is.null(b$fault)) {
      b$rings <- rings
      b$changed <- TRUE
      return(b)
    }
    if (b$fault != "overlap") return(NULL)
  }
  NULL
}

# For a shape refused for overlapping parts: the width below which its
# overlaps all lie, when it is small against the shape, else NULL. The
# vertices are rounded to a grid of that width (two offsets, so that two
# values a hair apart on either side of a grid line meet as well); if the
# rounded shape is valid, the parts overlapped only in slivers narrower than
# the grid. Only the message uses this: the shape itself is not changed.
sliver_overlap <- function(rings, bbox) {
  size <- max(abs(bbox), bbox[2] - bbox[1], bbox[4] - bbox[3])
  for (rel in c(1e-12, 1e-9)) {
    g <- 2^ceiling(log2(rel * size))
    for (offset in c(0, g / 2)) {
      snapped <- lapply(rings, function(m) round((m - offset) / g) * g + offset)
      snapped <- lapply(snapped, function(m) {
        n <- nrow(m)
        m <- m[!(m[, 1] == m[c(2:n, 1), 1] & m[, 2] == m[c(2:n, 1), 2]), , drop = FALSE]
        if (nrow(m) >= 3 && ring_signed_area(m) != 0) m
      })
      snapped <- Filter(Negate(is.null), snapped)
      if (!length(snapped)) next
      ok <- tryCatch(is.null(trace_boundary(snapped, bbox)$fault), error = function(e) FALSE)
      if (ok) return(g)
    }
  }
  NULL
}

# The orientation of the ends of edges j against the lines of edges i (the
# first two) and of the ends of edges i against the lines of edges j (the
# last two): 1 left, -1 right, 0 on the line, exactly (see `orient_sign()`).
pair_signs <- function(e, i, j, scale) {
  list(orient_sign(e$x0[i], e$y0[i], e$x1[i], e$y1[i], e$x0[j], e$y0[j], scale),
       orient_sign(e$x0[i], e$y0[i], e$x1[i], e$y1[i], e$x1[j], e$y1[j], scale),
       orient_sign(e$x0[j], e$y0[j], e$x1[j], e$y1[j], e$x0[i], e$y0[i], scale),
       orient_sign(e$x0[j], e$y0[j], e$x1[j], e$y1[j], e$x1[i], e$y1[i], scale))
}
