# The share of a neighbourhood disc that lies inside the plot, for the
# "area" edge correction. Only the stems whose disc meets the boundary need
# the disc computations; the others are settled by one distance pass.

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
  if (is.null(shape$edge_index)) return(disc_edge_terms_all(px, py, r, e))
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

# The part [lo, hi] of an edge [sa, sb] (coordinates along its line from the
# foot of the perpendicular from the disc's centre, at distance h < r from
# it) that lies inside the disc of radius r; `keep` where that part is not
# empty. The one place the chord is clipped, for the loop over all edges and
# for the indexed pairs alike. sqrt(r^2 - h^2) is taken without squares,
# which underflow for tiny radii.
chord_clip <- function(sa, sb, h, r) {
  cc <- sqrt(r - h) * sqrt(r + h)
  lo <- pmax.int(sa, -cc)
  hi <- pmin.int(sb, cc)
  list(lo = lo, hi = hi, keep = lo < hi)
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
      cl <- chord_clip(g$sa[hit], g$sb[hit], h[hit], r[hit])
      keep <- cl$keep
      hit <- hit[keep]
      lo <- cl$lo[keep]
      hi <- cl$hi[keep]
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
      cl <- chord_clip(sa, sb, h, r[i])
      keep <- which(cl$keep)
      out[[length(out) + 1]] <- list(
        i = i[keep], h = h[keep], s1 = cl$lo[keep], s2 = cl$hi[keep], sg = sign(hs[hit][keep])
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
