# Which stems lie inside a plot shape and how far they are from its
# boundary. Everything is base R and vectorised over points. A shape with few
# edges is handled by a loop over its edges (O(points x edges), small
# constants). A shape with more than GEOM_INDEX_EDGES edges carries an index
# of its edges (a grid of cells and a set of horizontal strips, see
# `edge_index()`), and each point is then tested only against the edges near
# it, so that time and memory grow with points + edges.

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
  if (!is.null(shape$circle)) return(circle_scan(x, y, shape))
  if (!is.null(shape$rect)) return(rect_scan(x, y, shape, parity))
  e <- shape_edges(shape)
  if (!is.null(shape$edge_index)) {
    s <- list(
      dist = index_distance(x, y, e, shape$edge_index, reach),
      inside = if (parity) index_parity(x, y, e, shape$edge_index$strips) else logical(length(x))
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
