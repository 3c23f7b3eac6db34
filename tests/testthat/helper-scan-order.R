# A direct, slow rendering of the grid and its 3 x 3 scan, used to check that
# the sums are added in exactly the candidate order (bit-identical results).

reference_grid <- function(x, y, radius, bounds = NULL) {
  n <- length(x)
  if (is.null(bounds)) {
    ext <- c(x[1], x[1], y[1], y[1])
    for (i in seq_len(n)[-1]) {
      if (isTRUE(x[i] < ext[1])) ext[1] <- x[i]
      if (isTRUE(x[i] > ext[2])) ext[2] <- x[i]
      if (isTRUE(y[i] < ext[3])) ext[3] <- y[i]
      if (isTRUE(y[i] > ext[4])) ext[4] <- y[i]
    }
  } else {
    ext <- bounds
  }
  w <- ext[2] - ext[1]
  h <- ext[4] - ext[3]
  s <- if (isTRUE(h > w)) h else w
  cell <- radius
  if (isTRUE(s > 0)) {
    c <- s / max(1, sqrt(n))
    if (isTRUE(c > radius)) cell <- c
  }
  dims <- function(span) {
    f <- floor(span / cell)
    if (isTRUE(f >= 0 && f <= 2147483646)) f + 1 else 1
  }
  nx <- dims(w)
  ny <- dims(h)
  coord <- function(v, origin, top) {
    f <- floor((v - origin) / cell)
    f[is.na(f) | f < -2^31 | f >= 2^31] <- -2^31
    pmin(pmax(f, 0), top - 1)
  }
  list(nx = nx, ny = ny, col = coord(x, ext[1], nx), row = coord(y, ext[3], ny))
}

# Candidates of record i (1-based) in scan order.
reference_candidates <- function(g, i) {
  out <- integer(0)
  for (cx in g$col[i] + (-1:1)) {
    for (cy in g$row[i] + (-1:1)) {
      out <- c(out, which(g$col == cx & g$row == cy))
    }
  }
  out[out != i]
}

# Basal-area sums added one neighbour at a time in scan order.
reference_basal_area <- function(species, x, y, ba, radius, inverse) {
  g <- reference_grid(x, y, radius)
  n <- length(x)
  con <- total <- numeric(n)
  for (i in seq_len(n)) {
    for (j in reference_candidates(g, i)) {
      d2 <- (x[j] - x[i]) * (x[j] - x[i]) + (y[j] - y[i]) * (y[j] - y[i])
      if (d2 > radius * radius || d2 == 0) next
      w <- if (inverse) ba[j] / sqrt(d2) else ba[j]
      total[i] <- total[i] + w
      if (identical(species[j], species[i])) con[i] <- con[i] + w
    }
  }
  list(con_ba = con, total_ba = total)
}

# Decay-weighted sums: each pair weighted once from its lower index, both
# rows updated, coincident pairs left out.
reference_decay <- function(mu, species, x, y, ba, radius, normal) {
  g <- reference_grid(x, y, radius)
  n <- length(x)
  f <- if (normal) 1 / (mu * mu) else 1 / mu
  con <- total <- matrix(0, n, length(mu))
  for (i in seq_len(n)) {
    for (j in reference_candidates(g, i)) {
      d2 <- (x[j] - x[i]) * (x[j] - x[i]) + (y[j] - y[i]) * (y[j] - y[i])
      if (d2 > radius * radius || j <= i || d2 == 0) next
      arg <- if (normal) -d2 else -sqrt(d2)
      for (k in seq_along(mu)) {
        w <- exp(f[k] * arg)
        total[i, k] <- total[i, k] + ba[j] * w
        total[j, k] <- total[j, k] + ba[i] * w
        if (species[i] == species[j]) {
          con[i, k] <- con[i, k] + ba[j] * w
          con[j, k] <- con[j, k] + ba[i] * w
        }
      }
    }
  }
  list(con_ba_matrix = con, total_ba_matrix = total)
}

# Multi-radius sums over the grid of the largest radius, one accumulator per
# matrix element, coincident pairs left out.
reference_multi_radius <- function(species, x, y, ba, radii, inverse) {
  g <- reference_grid(x, y, max(radii))
  n <- length(x)
  con <- total <- matrix(0, n, length(radii))
  for (i in seq_len(n)) {
    for (j in reference_candidates(g, i)) {
      d2 <- (x[j] - x[i]) * (x[j] - x[i]) + (y[j] - y[i]) * (y[j] - y[i])
      if (d2 > max(radii)^2 || d2 == 0) next
      w <- if (inverse) ba[j] / sqrt(d2) else ba[j]
      for (k in which(sqrt(d2) <= radii)) {
        total[i, k] <- total[i, k] + w
        if (identical(species[j], species[i])) con[i, k] <- con[i, k] + w
      }
    }
  }
  list(con_ba = con, total_ba = total)
}
