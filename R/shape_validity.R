# Exact validity of plot shapes.
#
# Whether a shape is valid is a question about its vertices, and it is
# answered about its vertices: which side of a line through two vertices a
# third one lies on. That sign is computed exactly (a fast floating-point
# filter, then error-free arithmetic where the filter cannot tell), so that
# parts a hair apart, edges that meet at slightly different numbers and thin
# slots are taken as what they are, and only shapes that do overlap, cross
# themselves or have a hole outside are refused. The one allowance is for
# parts that overlap by a rounding error where they should meet: those are
# mended (`close_slivers()`), as sf::st_union() would merge them.

# Orientation ---------------------------------------------------------------------

# Sign of the cross product (b - a) x (c - a): 1 when c lies left of the line
# from a to b, -1 right of it, 0 on it, exactly. `scale` (a power of two)
# brings the coordinates near 1 so that no product of the exact path falls
# into the subnormal range; it changes no sign.
orient_sign <- function(ax, ay, bx, by, cx, cy, scale = 1) {
  n <- max(length(ax), length(ay), length(bx), length(by), length(cx), length(cy))
  if (min(length(ax), length(ay), length(bx), length(by), length(cx), length(cy)) != n) {
    ax <- rep_len(ax, n)
    ay <- rep_len(ay, n)
    bx <- rep_len(bx, n)
    by <- rep_len(by, n)
    cx <- rep_len(cx, n)
    cy <- rep_len(cy, n)
  }
  if (scale != 1) {
    ax <- ax * scale
    ay <- ay * scale
    bx <- bx * scale
    by <- by * scale
    cx <- cx * scale
    cy <- cy * scale
  }
  left <- (ax - cx) * (by - cy)
  right <- (ay - cy) * (bx - cx)
  det <- left - right
  # The error bound of the floating-point determinant (3 + 16 eps) eps
  # (|left| + |right|), eps = 2^-53: beyond it the rounded sign is right.
  bound <- 3.3306690738754716e-16 * (abs(left) + abs(right))
  out <- sign(det)
  unsure <- which(!(abs(det) > bound))
  if (length(unsure)) {
    k <- unsure
    out[k] <- exact_orient_sign(ax[k], ay[k], bx[k], by[k], cx[k], cy[k])
  }
  out
}

# The determinant without rounding: (b - a) x (c - a) expands into six
# products of coordinates, each split into a rounded product and its exact
# error, and the twelve terms are summed into an expansion whose largest
# component carries the sign.
exact_orient_sign <- function(ax, ay, bx, by, cx, cy) {
  terms <- c(
    two_product(bx, cy), two_product(-bx, ay), two_product(-ax, cy),
    two_product(-by, cx), two_product(by, ax), two_product(ay, cx)
  )
  expansion_sign(terms)
}

# Veltkamp's split of a double into two halves of 26 bits each.
split_double <- function(a) {
  big <- 134217729 * a
  hi <- big - (big - a)
  list(hi = hi, lo = a - hi)
}

# a * b as two doubles p + err, exactly (Dekker).
two_product <- function(a, b) {
  p <- a * b
  sa <- split_double(a)
  sb <- split_double(b)
  err <- sa$lo * sb$lo - (((p - sa$hi * sb$hi) - sa$lo * sb$hi) - sa$hi * sb$lo)
  list(p, err)
}

# a + b as two doubles s + err, exactly (Knuth).
two_sum <- function(a, b) {
  s <- a + b
  bv <- s - a
  av <- s - bv
  list(s = s, err = (a - av) + (b - bv))
}

# Exact sign of a sum of doubles (a list of equally long vectors): each term
# is added to a nonoverlapping expansion (Shewchuk's grow-expansion), whose
# components increase in magnitude; the last nonzero one gives the sign.
expansion_sign <- function(terms) {
  h <- terms[1]
  for (b in terms[-1]) {
    q <- b
    for (k in seq_along(h)) {
      s <- two_sum(q, h[[k]])
      q <- s$s
      h[[k]] <- s$err
    }
    h[[length(h) + 1L]] <- q
  }
  out <- numeric(length(terms[[1]]))
  for (comp in h) out[comp != 0] <- sign(comp[comp != 0])
  out
}

# A power of two that brings the largest coordinate of a bounding box near 1.
exact_scale <- function(bbox) {
  m <- max(abs(bbox))
  if (!(m > 0) || !is.finite(m)) return(1)
  2^-ceiling(log2(m))
}

# Cutting edges -------------------------------------------------------------------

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

# The faces of the boundary -------------------------------------------------------
#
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
    o1 <- orient_sign(e$x0[i], e$y0[i], e$x1[i], e$y1[i], e$x0[j], e$y0[j], scale)
    o2 <- orient_sign(e$x0[i], e$y0[i], e$x1[i], e$y1[i], e$x1[j], e$y1[j], scale)
    o3 <- orient_sign(e$x0[j], e$y0[j], e$x1[j], e$y1[j], e$x0[i], e$y0[i], scale)
    o4 <- orient_sign(e$x0[j], e$y0[j], e$x1[j], e$y1[j], e$x1[i], e$y1[i], scale)
    crossing <- o1 * o2 < 0 & o3 * o4 < 0
    if (any(crossing)) return(fault("invalid", c(i[crossing], j[crossing])))
    collinear <- o1 == 0 & o2 == 0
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
    on <- c(o1 == 0, o2 == 0, o3 == 0, o4 == 0)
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

# Parts that overlap only by a rounding error ---------------------------------------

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
