# Fixtures of the geometry tests (shapes, boundary, disc and kernel shares,
# union of parts, torus): shapes with their own exact membership tests,
# reference integrals, and a shape with an edge index.

sq_ring <- function(x0, x1, y0, y1) cbind(c(x0, x1, x1, x0), c(y0, y0, y1, y1))

# An sf POLYGON built by hand (sf reads the same list structure), closed rings
# as sf stores them.
fake_sf_polygon <- function(...) {
  rings <- lapply(list(...), function(m) rbind(m, m[1, ]))
  structure(rings, class = c("XY", "POLYGON", "sfg"))
}

# A star-shaped irregular 30-gon around (10, 10), counter-clockwise.
star_vertices <- function() {
  set.seed(30)
  a <- sort(runif(30, 0, 2 * pi))
  rad <- runif(30, 6, 10)
  cbind(10 + rad * cos(a), 10 + rad * sin(a))
}

# Closed-set membership of the star polygon: the point lies on the inner side
# of the edge that the ray from the centre through it crosses.
in_star <- function(x, y, v) {
  a <- atan2(v[, 2] - 10, v[, 1] - 10) %% (2 * pi)
  o <- order(a)
  v <- v[o, ]
  a <- a[o]
  pa <- atan2(y - 10, x - 10) %% (2 * pi)
  k <- findInterval(pa, a)
  k[k == 0] <- length(a)
  k2 <- k %% nrow(v) + 1
  cross <- (v[k2, 1] - v[k, 1]) * (y - v[k, 2]) - (v[k2, 2] - v[k, 2]) * (x - v[k, 1])
  cross >= -1e-9
}

shapes <- list(
  rectangle = list(
    shape = as_plot_shape(c(0, 10, 0, 8)),
    inside = function(x, y) x >= 0 & x <= 10 & y >= 0 & y <= 8
  ),
  l_shape = list(
    shape = as_plot_shape(cbind(c(0, 10, 10, 4, 4, 0), c(0, 0, 4, 4, 8, 8))),
    inside = function(x, y) {
      (x >= 0 & x <= 10 & y >= 0 & y <= 4) | (x >= 0 & x <= 4 & y >= 0 & y <= 8)
    }
  ),
  holed = list(
    shape = as_plot_shape(fake_sf_polygon(sq_ring(0, 10, 0, 10), sq_ring(3, 6, 3, 5))),
    inside = function(x, y) x >= 0 & x <= 10 & y >= 0 & y <= 10 & !(x > 3 & x < 6 & y > 3 & y < 5)
  ),
  star = list(
    shape = as_plot_shape(star_vertices()),
    inside = function(x, y) in_star(x, y, star_vertices())
  )
)

# Boundary points of a shape: its vertices, edge midpoints and dense samples.
boundary_samples <- function(shape, per_edge) {
  do.call(rbind, lapply(shape$rings, function(m) {
    nxt <- m[c(2:nrow(m), 1), , drop = FALSE]
    t <- seq(0, 1, length.out = per_edge + 1)[-(per_edge + 1)]
    cbind(
      as.vector(outer(t, nxt[, 1] - m[, 1]) + rep(m[, 1], each = per_edge)),
      as.vector(outer(t, nxt[, 2] - m[, 2]) + rep(m[, 2], each = per_edge))
    )
  }))
}

test_points <- function(shape, n = 400, seed = 1) {
  set.seed(seed)
  b <- shape$bbox
  cbind(runif(n, b[1] - 1, b[2] + 1), runif(n, b[3] - 1, b[4] + 1))
}

# Length of the circle of radius rho around (cx, cy) that lies inside the
# shape: the circle is cut at its crossings with every edge and each arc is
# classified by its midpoint.
arc_inside <- function(cx, cy, rho, shape) {
  from <- do.call(rbind, shape$rings)
  to <- do.call(rbind, lapply(shape$rings, function(m) m[c(2:nrow(m), 1), , drop = FALSE]))
  ax <- from[, 1] - cx
  ay <- from[, 2] - cy
  dx <- to[, 1] - from[, 1]
  dy <- to[, 2] - from[, 2]
  qa <- dx^2 + dy^2
  qb <- 2 * (ax * dx + ay * dy)
  disc <- pmax(qb^2 - 4 * qa * (ax^2 + ay^2 - rho^2), 0)
  t <- c((-qb - sqrt(disc)) / (2 * qa), (-qb + sqrt(disc)) / (2 * qa))
  hit <- t >= 0 & t <= 1
  ang <- atan2(c(ay, ay) + t * c(dy, dy), c(ax, ax) + t * c(dx, dx))[hit]
  ang <- sort(unique(c(ang %% (2 * pi), 0)))
  ends <- c(ang[-1], 2 * pi)
  mid <- (ang + ends) / 2
  sum((ends - ang)[inside_shape(cx + rho * cos(mid), cy + rho * sin(mid), shape)]) * rho
}

# Integral over the disc of radius r around (cx, cy) inside the shape of a
# radial weight w: adaptive integration over the radius of w(rho) L(rho),
# piece by piece between the radii where L is not smooth (the distances to
# the vertices and to the feet of the perpendiculars on the edges).
radial_integral <- function(cx, cy, r, shape, w = function(rho) 1) {
  v <- do.call(rbind, shape$rings)
  nxt <- do.call(rbind, lapply(shape$rings, function(m) m[c(2:nrow(m), 1), , drop = FALSE]))
  d <- nxt - v
  t <- ((cx - v[, 1]) * d[, 1] + (cy - v[, 2]) * d[, 2]) / rowSums(d^2)
  foot <- abs((v[, 1] - cx) * d[, 2] - (v[, 2] - cy) * d[, 1]) / sqrt(rowSums(d^2))
  breaks <- c(0, sqrt((v[, 1] - cx)^2 + (v[, 2] - cy)^2), foot[t > 0 & t < 1], r)
  breaks <- sort(unique(breaks[breaks <= r]))
  total <- 0
  for (k in seq_len(length(breaks) - 1)) {
    f <- function(rho) w(rho) * vapply(rho, function(p) arc_inside(cx, cy, p, shape), 0)
    total <- total + integrate(f, breaks[k], breaks[k + 1], rel.tol = 1e-11)$value
  }
  total
}

kernel_share_reference <- function(cx, cy, r, mu, decay, shape) {
  w <- if (decay == "exponential") function(d) exp(-d / mu) else function(d) exp(-d^2 / mu^2)
  whole <- integrate(function(rho) w(rho) * 2 * pi * rho, 0, r, rel.tol = 1e-12)$value
  radial_integral(cx, cy, r, shape, w) / whole
}


# A wobbly ring of k vertices around (cx, cy), counter-clockwise.
wobbly <- function(k, cx, cy, R, phase = 0) {
  a <- seq(0, 2 * pi, length.out = k + 1)[-1]
  rad <- R * (1 + 0.2 * sin(3 * a + phase) + 0.05 * sin(17 * a))
  cbind(cx + rad * cos(a), cy + rad * sin(a))
}
# 400 outer vertices and a 120-vertex hole: indexed. The same shape without
# its index is computed by the loop over all edges.
many <- as_plot_shape(fake_sf_polygon(wobbly(400, 0, 0, 50), wobbly(120, 10, 5, 8, 1)))
plain <- many
plain$edge_index <- NULL
many_points <- function() {
  set.seed(7)
  v <- do.call(rbind, many$rings)
  k <- c(1:30, 401:420)
  list(x = c(runif(3000, -75, 75), v[k, 1], (v[k, 1] + v[k + 1, 1]) / 2, NA, 1e3),
       y = c(runif(3000, -75, 75), v[k, 2], (v[k, 2] + v[k + 1, 2]) / 2, 1, -1e3))
}
