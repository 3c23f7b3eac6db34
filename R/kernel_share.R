# The share of a decay kernel's weight within the radius that lies inside
# the plot, for the "area" edge correction of the decay sums.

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
