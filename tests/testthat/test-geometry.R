# Plot geometry: shapes, inside test, boundary distance, disc and kernel
# shares, toroidal copies.

# Fixtures ---------------------------------------------------------------------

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

# as_plot_shape -------------------------------------------------------------------

expect_same_shape <- function(object, expected) {
  expect_s3_class(object, "mirel_shape")
  expect_equal(object$area, expected$area, tolerance = 1e-12)
  expect_equal(object$bbox, expected$bbox)
  expect_equal(object$rect, expected$rect)
  signed <- function(s) sort(vapply(s$rings, ring_signed_area, 0))
  expect_equal(signed(object), signed(expected), tolerance = 1e-12)
  vertices <- function(s) {
    v <- do.call(rbind, s$rings)
    v[order(v[, 1], v[, 2]), ]
  }
  expect_equal(vertices(object), vertices(expected))
}

test_that("every accepted input gives the same normalised shape", {
  rect <- as_plot_shape(c(0, 10, 0, 8))
  expect_equal(rect$rect, c(0, 10, 0, 8))
  expect_equal(rect$area, 80)
  expect_gt(ring_signed_area(rect$rings[[1]]), 0)
  closed_cw <- rbind(c(0, 0), c(0, 8), c(10, 8), c(10, 0), c(0, 0))
  cases <- list(
    named = c(ymin = 0, xmax = 10, xmin = 0, ymax = 8),
    integer = c(0L, 10L, 0L, 8L),
    matrix_clockwise_closed = closed_cw,
    data_frame = data.frame(x = closed_cw[, 1], y = closed_cw[, 2]),
    bbox_matrix = matrix(c(0, 0, 10, 8), 2, dimnames = list(c("x", "y"), c("min", "max"))),
    normalised = rect
  )
  for (nm in names(cases)) expect_same_shape(as_plot_shape(cases[[nm]]), rect)

  holed <- shapes$holed$shape
  expect_equal(holed$area, 100 - 6)
  expect_null(holed$rect)
  expect_equal(vapply(holed$rings, ring_signed_area, 0), c(100, -6))
  # Rings given the wrong way round are re-oriented by their role.
  flipped <- fake_sf_polygon(sq_ring(0, 10, 0, 10)[4:1, ], sq_ring(3, 6, 3, 5))
  expect_same_shape(as_plot_shape(flipped), holed)

  # A rectangle with an extra vertex on one side is still a rectangle.
  expect_equal(as_plot_shape(cbind(c(0, 5, 10, 10, 0), c(0, 0, 0, 8, 8)))$rect, c(0, 10, 0, 8))
  expect_null(shapes$l_shape$shape$rect)
  expect_equal(shapes$l_shape$shape$area, 10 * 4 + 4 * 4)
})

test_that("spatstat windows are read without spatstat attached", {
  skip_if_not_installed("spatstat.geom")
  owin <- spatstat.geom::owin
  expect_same_shape(as_plot_shape(owin(c(0, 10), c(0, 8))), as_plot_shape(c(0, 10, 0, 8)))
  w <- owin(poly = list(
    list(x = c(0, 10, 10, 0), y = c(0, 0, 10, 10)),
    list(x = c(3, 3, 6, 6), y = c(3, 5, 5, 3))
  ))
  expect_same_shape(as_plot_shape(w), shapes$holed$shape)
  expect_equal(as_plot_shape(w)$area, spatstat.geom::area(w))
  l <- shapes$l_shape$shape$rings[[1]]
  expect_same_shape(as_plot_shape(owin(poly = list(x = l[, 1], y = l[, 2]))), shapes$l_shape$shape)
  mask <- spatstat.geom::as.mask(owin(c(0, 10), c(0, 8)), dimyx = 8)
  expect_error(as_plot_shape(mask), "`bounds`.*mask")
})

test_that("sf polygons, multipolygons, sfc and sf data frames are read", {
  skip_if_not_installed("sf")
  outer <- rbind(sq_ring(0, 10, 0, 10), c(0, 0))
  hole <- rbind(sq_ring(3, 6, 3, 5), c(3, 3))
  p <- sf::st_polygon(list(outer, hole))
  holed <- shapes$holed$shape
  expect_same_shape(as_plot_shape(p), holed)
  expect_same_shape(as_plot_shape(sf::st_sfc(p)), holed)
  expect_same_shape(as_plot_shape(sf::st_sf(id = 1, geometry = sf::st_sfc(p))), holed)
  expect_same_shape(as_plot_shape(sf::st_multipolygon(list(list(outer, hole)))), holed)
  # Several disjoint features, one of them a multipolygon.
  far <- rbind(sq_ring(20, 22, 0, 2), c(20, 0))
  farther <- rbind(sq_ring(30, 31, 0, 1), c(30, 0))
  g <- sf::st_sfc(p, sf::st_multipolygon(list(list(far), list(farther))))
  two <- as_plot_shape(sf::st_sf(id = 1:2, geometry = g))
  expect_equal(two$area, 94 + 4 + 1)
  expect_equal(two$area, sum(as.numeric(sf::st_area(g))))
  expect_equal(length(two$rings), 4)
  expect_error(as_plot_shape(sf::st_linestring(outer)), "`bounds`.*LINESTRING")
  expect_same_shape(as_plot_shape(sf::st_bbox(p)), as_plot_shape(c(0, 10, 0, 10)))
})

test_that("bad shapes are refused with a message naming `bounds`", {
  bad <- list(
    list("a", "`bounds` must be a numeric vector"),
    list(c(0, 10, 0), "`bounds` must be a numeric vector"),
    list(list(0, 10, 0, 10), "`bounds` must be a numeric vector"),
    list(c(10, 0, 0, 10), "`bounds` must satisfy xmin < xmax"),
    list(c(0, NA, 0, 10), "`bounds` must contain only finite values"),
    list(c(0, Inf, 0, 10), "`bounds` must contain only finite values"),
    list(c(a = 0, b = 1, c = 0, d = 1), "`bounds` names"),
    list(data.frame(x = c(0, 1), y = c(0, 1)), "`bounds` polygon rings must have at least 3"),
    list(matrix(c(0, 0, 0, 8), 2), "`bounds` must satisfy xmin < xmax"),
    list(cbind(c(0, 1, 1, 0), c(0, 0, 0, 0)), "`bounds` polygon rings must have at least 3"),
    list(cbind(c(0, 1, 2), c(0, 1, 2)), "`bounds` must enclose a positive area"),
    list(cbind(c(0, 1, NA), c(0, 0, 1)), "`bounds` vertices must be finite"),
    list(matrix(1:9, 3), "`bounds` given as a matrix must have two columns"),
    list(data.frame(x = 1:3, y = letters[1:3]), "`bounds` given as a data frame"),
    list(structure(list(matrix(0, 2, 2)), class = c("XY", "LINESTRING", "sfg")), "LINESTRING")
  )
  for (case in bad) expect_error(as_plot_shape(case[[1]]), case[[2]])
})

# inside_shape and boundary_distance ---------------------------------------------

test_that("inside_shape matches each shape's own membership test, boundary included", {
  g <- expand.grid(x = seq(-1, 21, by = 0.5), y = seq(-1, 21, by = 0.5))
  for (nm in names(shapes)) {
    s <- shapes[[nm]]
    expect_equal(inside_shape(g$x, g$y, s$shape), s$inside(g$x, g$y), info = nm)
    b <- boundary_samples(s$shape, 7)
    expect_true(all(inside_shape(b[, 1], b[, 2], s$shape)), info = nm)
    p <- test_points(s$shape)
    expect_equal(inside_shape(p[, 1], p[, 2], s$shape), s$inside(p[, 1], p[, 2]), info = nm)
  }
  expect_equal(inside_shape(c(1, NA), c(1, 1), shapes$rectangle$shape), c(TRUE, NA))
})

test_that("boundary_distance matches a dense sampling of the boundary", {
  for (nm in names(shapes)) {
    shape <- shapes[[nm]]$shape
    p <- test_points(shape, 100)
    b <- boundary_samples(shape, 500)
    brute <- sqrt(apply(outer(p[, 1], b[, 1], "-")^2 + outer(p[, 2], b[, 2], "-")^2, 1, min))
    d <- boundary_distance(p[, 1], p[, 2], shape)
    # No boundary point is farther than half a sample spacing from a sample.
    half_gap <- max(sqrt(rowSums(diff(rbind(b, b[1, ]))^2))) / 2
    expect_true(all(d <= brute + 1e-12 & brute - d <= half_gap), info = nm)
  }
  d <- boundary_distance(c(5, 0, 5, 12, 4.5), c(4, 0, 3, 12, 4), shapes$holed$shape)
  expect_equal(d, c(1, 0, 0, 2 * sqrt(2), 1))
})

test_that("boundary_distance agrees with spatstat's bdist.points", {
  skip_if_not_installed("spatstat.geom")
  for (nm in names(shapes)) {
    shape <- shapes[[nm]]$shape
    w <- spatstat.geom::owin(poly = lapply(shape$rings, function(m) list(x = m[, 1], y = m[, 2])))
    p <- test_points(shape, 500)
    ok <- inside_shape(p[, 1], p[, 2], shape)
    X <- spatstat.geom::ppp(p[ok, 1], p[ok, 2], window = w)
    expect_equal(boundary_distance(p[ok, 1], p[ok, 2], shape), spatstat.geom::bdist.points(X),
      tolerance = 1e-9, info = nm)
  }
})

# disc_area_inside and disc_share_inside --------------------------------------------

test_that("disc_area_inside is exact for discs with closed-form parts", {
  r <- 1.5
  seg <- function(d) r^2 * acos(d / r) - d * sqrt(r^2 - d^2)
  cases <- list(
    list("rectangle", 5, 4, pi * r^2),
    list("rectangle", 0, 0, pi * r^2 / 4),
    list("rectangle", 10, 3, pi * r^2 / 2),
    list("rectangle", 0.4, 5, pi * r^2 - seg(0.4)),
    list("rectangle", 5, 7.1, pi * r^2 - seg(0.9)),
    list("rectangle", 11, 5, seg(1)),
    list("l_shape", 4, 4, 3 * pi * r^2 / 4),
    list("l_shape", 4.7, 6, seg(0.7)),
    list("holed", 3, 3, 3 * pi * r^2 / 4),
    list("holed", 4.5, 3, pi * r^2 / 2),
    list("holed", 4.5, 4, pi * r^2 - 2 * (pi * r^2 / 2 - seg(1))),
    list("holed", 4.5, 1, pi * r^2 - seg(1)),
    # A disc covering the whole shape gives its area.
    list("l_shape", 5, 4, 56, 20),
    list("holed", 5, 5, 94, 20),
    list("star", 10, 10, shapes$star$shape$area, 30)
  )
  for (case in cases) {
    rad <- if (length(case) == 5) case[[5]] else r
    got <- disc_area_inside(case[[2]], case[[3]], rad, shapes[[case[[1]]]]$shape)
    expect_equal(got, case[[4]], tolerance = 1e-12, info = paste(case[1:3], collapse = " "))
  }
  expect_equal(disc_area_inside(c(5, 5), c(4, 4), c(1, 0), shapes$rectangle$shape), c(pi, 0))
  share <- disc_share_inside(c(5, 0, 20, NA), c(4, 0, 20, 1), 1, shapes$rectangle$shape)
  expect_identical(share, c(1, 0.25, 0, NA))
})

test_that("disc_area_inside agrees with a grid integration and the integral of the arc length", {
  shape <- shapes$star$shape
  cx <- c(3, 10, 17)
  cy <- c(10, 2.5, 12)
  h <- 0.02
  for (i in seq_along(cx)) {
    g <- expand.grid(
      x = seq(cx[i] - 3 + h / 2, cx[i] + 3, by = h),
      y = seq(cy[i] - 3 + h / 2, cy[i] + 3, by = h)
    )
    g <- g[(g$x - cx[i])^2 + (g$y - cy[i])^2 <= 9, ]
    got <- disc_area_inside(cx[i], cy[i], 3, shape)
    expect_equal(got, sum(inside_shape(g$x, g$y, shape)) * h^2, tolerance = 1e-3, info = i)
    expect_equal(got, radial_integral(cx[i], cy[i], 3, shape), tolerance = 1e-10, info = i)
  }
})

test_that("disc_area_inside agrees with spatstat's discpartarea", {
  skip_if_not_installed("spatstat.geom")
  for (nm in names(shapes)) {
    shape <- shapes[[nm]]$shape
    w <- spatstat.geom::owin(poly = lapply(shape$rings, function(m) list(x = m[, 1], y = m[, 2])))
    p <- test_points(shape, 300)
    ok <- inside_shape(p[, 1], p[, 2], shape)
    X <- spatstat.geom::ppp(p[ok, 1], p[ok, 2], window = w)
    for (r in c(0.7, 2.5)) {
      got <- disc_area_inside(p[ok, 1], p[ok, 2], r, shape)
      sp <- spatstat.geom::discpartarea(X, r)[, 1]
      # discpartarea is off for the odd disc that holds two vertices of the
      # star; there the integral of the arc length over the radius decides.
      differ <- which(abs(got - sp) > 1e-9 * sp)
      expect_lte(length(differ), 3)
      for (i in differ) {
        expect_equal(got[i], radial_integral(p[ok, 1][i], p[ok, 2][i], r, shape), tolerance = 1e-9,
          info = paste(nm, r, i))
      }
    }
  }
})

# kernel_share_inside ---------------------------------------------------------------

test_that("kernel_share_inside agrees with adaptive integration over the radius", {
  cases <- list(
    list("l_shape", 4.3, 3.6, 2, 1),
    list("l_shape", 9.5, 0.2, 3, 5),
    list("holed", 4.5, 5.4, 2, 0.5),
    list("star", 15, 10, 4, 2),
    list("star", 4, 12, 2.5, 30)
  )
  for (case in cases) {
    shape <- shapes[[case[[1]]]]$shape
    for (decay in c("exponential", "exponential-normal")) {
      got <- kernel_share_inside(case[[2]], case[[3]], case[[4]], case[[5]], decay, shape)
      ref <- kernel_share_reference(case[[2]], case[[3]], case[[4]], case[[5]], decay, shape)
      expect_equal(got[1, 1], ref, tolerance = 1e-10, info = paste(c(case, decay), collapse = " "))
    }
  }
})

test_that("kernel_share_inside is 1 deep inside and matches the half-plane integral", {
  shape <- shapes$rectangle$shape
  r <- 3
  mu <- c(0.3, 1, 4)
  got <- kernel_share_inside(c(5, 5, 0.25, 20), c(4, 1e-3, 4, 4), r, mu, "exponential", shape)
  expect_identical(got[1, ], rep(1, 3))
  expect_identical(got[4, ], rep(0, 3))
  expect_equal(dim(got), c(4, 3))
  # A stem at distance d from one straight side, farther than r from the others.
  for (stem in list(c(5, 1e-3), c(5, 0.25), c(0.25, 4))) {
    d <- min(stem)
    arc <- function(rho) ifelse(rho > d, 2 * rho * (pi - acos(pmin(d / rho, 1))), 2 * pi * rho)
    for (decay in c("exponential", "exponential-normal")) {
      for (j in seq_along(mu)) {
        p <- if (decay == "exponential") 1 else 2
        w <- function(rho) exp(-(rho / mu[j])^p)
        ref <- integrate(function(rho) w(rho) * arc(rho), 0, r, rel.tol = 1e-12)$value /
          integrate(function(rho) w(rho) * 2 * pi * rho, 0, r, rel.tol = 1e-12)$value
        expect_equal(kernel_share_inside(stem[1], stem[2], r, mu[j], decay, shape)[1, 1], ref,
          tolerance = 1e-9, info = paste(stem, mu[j], decay))
      }
    }
  }
  # Any radial kernel is cut in exact fractions by a straight side, a corner
  # and a reflex corner.
  for (decay in c("exponential", "exponential-normal")) {
    got <- kernel_share_inside(c(5, 0, 4), c(0, 0, 4), r, mu, decay, shapes$l_shape$shape)
    expect_equal(got, matrix(c(0.5, 0.25, 0.75), 3, 3), tolerance = 1e-13, info = decay)
  }
  # A flat kernel (mu = Inf) is the plain disc share.
  p <- test_points(shapes$star$shape, 50)
  expect_equal(kernel_share_inside(p[, 1], p[, 2], 2, Inf, "exponential", shapes$star$shape)[, 1],
    disc_share_inside(p[, 1], p[, 2], 2, shapes$star$shape), tolerance = 1e-12)
})

test_that("kernel_share_inside refuses bad arguments", {
  shape <- shapes$rectangle$shape
  expect_error(kernel_share_inside(1, 1, 1, 1, "gaussian", shape), "`decay`")
  expect_error(kernel_share_inside(1, 1, 1, 0, "exponential", shape), "`mu`")
  expect_error(kernel_share_inside(1, 1, -1, 1, "exponential", shape), "`radius`")
})

# Shapes with an edge index ---------------------------------------------------------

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
plain$index <- NULL
many_points <- function() {
  set.seed(7)
  v <- do.call(rbind, many$rings)
  k <- c(1:30, 401:420)
  list(x = c(runif(3000, -75, 75), v[k, 1], (v[k, 1] + v[k + 1, 1]) / 2, NA, 1e3),
       y = c(runif(3000, -75, 75), v[k, 2], (v[k, 2] + v[k + 1, 2]) / 2, 1, -1e3))
}

test_that("shapes with many edges give the values of the loop over all edges", {
  expect_false(is.null(many$index))
  p <- many_points()
  s <- shape_scan(p$x, p$y, many)
  expect_identical(s, shape_scan(p$x, p$y, plain))
  expect_gt(sum(s$inside), 1000)
  # Within `reach` the distances are the exact ones, beyond it at least `reach`.
  sr <- shape_scan(p$x, p$y, many, reach = 4)
  close <- which(s$dist < 4)
  expect_identical(sr$dist[close], s$dist[close])
  far <- which(s$dist >= 4)
  expect_true(all(sr$dist[far] >= 4 & sr$dist[far] <= s$dist[far]))
  expect_identical(sr$inside, s$inside)
  for (r in c(0.3, 4, 25)) {
    expect_equal(disc_share_inside(p$x, p$y, r, many), disc_share_inside(p$x, p$y, r, plain),
                 tolerance = 1e-13, info = r)
    expect_equal(disc_area_inside(p$x, p$y, r, many), disc_area_inside(p$x, p$y, r, plain),
                 tolerance = 1e-13, info = r)
    for (decay in c("exponential", "exponential-normal", "inverse")) {
      expect_equal(kernel_share_inside(p$x, p$y, r, c(1, 10), decay, many),
                   kernel_share_inside(p$x, p$y, r, c(1, 10), decay, plain),
                   tolerance = 1e-13, info = paste(r, decay))
    }
  }
})

test_that("shapes with many edges agree with spatstat", {
  skip_if_not_installed("spatstat.geom")
  w <- spatstat.geom::owin(poly = lapply(many$rings, function(m) list(x = m[, 1], y = m[, 2])))
  expect_equal(many$area, spatstat.geom::area(w), tolerance = 1e-12)
  p <- many_points()
  ok <- which(inside_shape(p$x, p$y, many))[1:800]
  X <- spatstat.geom::ppp(p$x[ok], p$y[ok], window = w)
  expect_equal(boundary_distance(p$x[ok], p$y[ok], many), spatstat.geom::bdist.points(X),
               tolerance = 1e-9)
  got <- disc_area_inside(p$x[ok], p$y[ok], 6, many)
  expect_lte(sum(abs(got - spatstat.geom::discpartarea(X, 6)[, 1]) > 1e-9 * got), 8)
})

# Plots in several parts -----------------------------------------------------------

# An sf MULTIPOLYGON built by hand from rings.
fake_multipolygon <- function(...) {
  structure(lapply(list(...), function(m) list(rbind(m, m[1, ]))),
            class = c("XY", "MULTIPOLYGON", "sfg"))
}

test_that("touching parts are one plot: the edges they share are not plot edge", {
  q <- sq_ring
  cases <- list(
    side_by_side = list(list(q(0, 20, 0, 40), q(20, 40, 0, 40)), c(0, 40, 0, 40)),
    t_junction = list(list(q(0, 40, 0, 20), q(0, 20, 20, 40), q(20, 40, 20, 40)), c(0, 40, 0, 40)),
    two_by_two = list(list(q(0, 20, 0, 20), q(20, 40, 0, 20), q(0, 20, 20, 40), q(20, 40, 20, 40)),
                      c(0, 40, 0, 40)),
    ell = list(list(q(0, 20, 0, 20), q(20, 40, 0, 20), q(0, 20, 20, 40)),
               cbind(c(0, 40, 40, 20, 20, 0), c(0, 0, 20, 20, 40, 40))),
    # Parts meeting offset: two cuts and two cancelled halves leave as many
    # edges as the rings have.
    offset = list(list(q(0, 20, 0, 20), q(20, 40, 10, 30)),
                  cbind(c(0, 20, 20, 40, 40, 20, 20, 0), c(0, 0, 10, 10, 30, 30, 20, 20))),
    # A hole whose sides are cut by the seams of the parts around it.
    ring_of_parts = list(list(q(0, 30, 0, 10), q(0, 10, 10, 20), q(20, 30, 10, 20), q(0, 30, 20, 30)),
                         fake_sf_polygon(q(0, 30, 0, 30), q(10, 20, 10, 20)))
  )
  set.seed(11)
  x <- c(runif(300, -1, 41), 20, 20, 20, 10, 10)
  y <- c(runif(300, -1, 41), 1, 20, 39, 20, 25)
  for (nm in names(cases)) {
    shape <- as_plot_shape(do.call(fake_multipolygon, cases[[nm]][[1]]))
    ref <- as_plot_shape(cases[[nm]][[2]])
    expect_equal(shape$rect, ref$rect, info = nm)
    expect_equal(shape$area, ref$area, info = nm)
    expect_identical(inside_shape(x, y, shape), inside_shape(x, y, ref), info = nm)
    expect_equal(boundary_distance(x, y, shape), boundary_distance(x, y, ref), tolerance = 1e-12,
                 info = nm)
    ins <- inside_shape(x, y, ref)
    for (r in c(3, 9)) {
      expect_equal(disc_share_inside(x[ins], y[ins], r, shape),
                   disc_share_inside(x[ins], y[ins], r, ref), tolerance = 1e-12, info = nm)
      expect_equal(kernel_share_inside(x[ins], y[ins], r, 2, "exponential", shape),
                   kernel_share_inside(x[ins], y[ins], r, 2, "exponential", ref),
                   tolerance = 1e-12, info = nm)
    }
  }
})

test_that("the disc and kernel weight in a plot of touching parts add up over its parts", {
  # Random sets of cells of a 4 x 4 grid of 10 m quadrats: parts that share
  # sides, meet at corners only, or stand apart.
  set.seed(21)
  for (trial in 1:6) {
    cells <- which(matrix(runif(16) < 0.55, 4, 4), arr.ind = TRUE)
    if (nrow(cells) < 2) next
    parts <- lapply(seq_len(nrow(cells)), function(i) {
      sq_ring(10 * cells[i, 1] - 10, 10 * cells[i, 1], 10 * cells[i, 2] - 10, 10 * cells[i, 2])
    })
    shape <- as_plot_shape(do.call(fake_multipolygon, parts))
    x <- c(runif(150, -2, 42), 10, 20, 20)
    y <- c(runif(150, -2, 42), 10, 20, 25)
    for (r in c(4, 13)) {
      each <- vapply(parts, function(m) disc_area_inside(x, y, r, m), numeric(length(x)))
      expect_equal(disc_area_inside(x, y, r, shape), rowSums(each), tolerance = 1e-12,
                   info = paste(trial, r))
      ins <- which(inside_shape(x, y, shape))
      kw <- vapply(parts, function(m) kernel_share_inside(x[ins], y[ins], r, 3, "exponential", m),
                   numeric(length(ins)))
      expect_equal(kernel_share_inside(x[ins], y[ins], r, 3, "exponential", shape)[, 1],
                   rowSums(kw), tolerance = 1e-12, info = paste(trial, r))
    }
  }
})

# Vertical strips 0.3 wide cut at i * 0.3 and i * 0.3 + 0.3: neighbours meet
# at numbers that differ in their last bits (2.1 and 2.0999999999999996 leave
# a gap of a rounding unit, 1.8 and 1.7999999999999998 an overlap).
float_strips <- function(i) lapply(i, function(k) sq_ring(k * 0.3, k * 0.3 + 0.3, 0, 10))

# A ring with every side cut into k pieces (exactly, on axis-parallel sides).
densify <- function(m, k) {
  nxt <- m[c(2:nrow(m), 1), , drop = FALSE]
  t <- (seq_len(k) - 1) / k
  cbind(as.vector(t(m[, 1] + outer(nxt[, 1] - m[, 1], t))),
        as.vector(t(m[, 2] + outer(nxt[, 2] - m[, 2], t))))
}

close_sq <- function(...) {
  m <- sq_ring(...)
  rbind(m, m[1, ])
}

test_that("orientation signs are exact where rounding decides them", {
  # Points within a few rounding units of the line y = x, and two points on
  # it: (b - a) x (c - a) = 12 (ay - ax).
  u <- 2^-53
  g <- expand.grid(i = 0:15, j = 0:15)
  ax <- 0.5 + g$i * u
  ay <- 0.5 + g$j * u
  b <- rep(12, length(ax))
  cc <- rep(24, length(ax))
  truth <- sign(ay - ax)
  expect_identical(orient_sign(ax, ay, b, b, cc, cc), truth)
  expect_identical(orient_sign(b, b, cc, cc, ax, ay), truth)
  expect_identical(orient_sign(cc, cc, ax, ay, b, b), truth)
  expect_identical(orient_sign(b, b, ax, ay, cc, cc), -truth)
  # Rounded arithmetic gets some of them wrong.
  expect_true(any(sign((12 - ax) * (24 - ay) - (12 - ay) * (24 - ax)) != truth))
  # Tiny coordinates, brought near 1 by a power of two.
  s <- 2^-900
  expect_identical(orient_sign(ax * s, ay * s, b * s, b * s, cc * s, cc * s, scale = 2^900), truth)
})

test_that("plots that sf::st_is_valid() accepts are accepted, with the values of their union", {
  q <- sq_ring
  slot <- cbind(c(0, 10, 10, 5 + 5e-7, 5 + 5e-7, 5 - 5e-7, 5 - 5e-7, 0),
                c(0, 0, 10, 10, 2, 2, 10, 10))
  # Parts, a radius, and where obvious the plot they make up.
  valid <- list(
    gap_1e12 = list(list(q(0, 10, 0, 10), q(10 + 1e-12, 20 + 1e-12, 0, 10)), 1.5),
    gap_1e9 = list(list(q(0, 10, 0, 10), q(10 + 1e-9, 20 + 1e-9, 0, 10)), 1.5),
    gap_1e6 = list(list(q(0, 10, 0, 10), q(10 + 1e-6, 20 + 1e-6, 0, 10)), 1.5),
    gap_1e9_many = list(list(densify(q(0, 10, 0, 10), 20), densify(q(10 + 1e-9, 20, 0, 10), 20)),
                        1.5),
    float_strips_gap = list(float_strips(6:9), 0.25),
    # Neighbours overlapping by a rounding unit are mended, as in their union.
    float_strips = list(float_strips(0:9), 0.25, c(0, 9 * 0.3 + 0.3, 0, 10)),
    float_strips_many = list(lapply(float_strips(0:9), densify, k = 5), 0.25),
    float_grid = list(unlist(lapply(0:4, function(j) lapply(0:6, function(i) {
      q(i * 0.7, i * 0.7 + 0.7, j * 1.1, j * 1.1 + 1.1)
    })), recursive = FALSE), 0.5),
    # A slanted shared edge cut at (1, 1/3) and (2, 2/3) in one part only:
    # those vertices lie a rounding unit off the other part's edge.
    slanted_seam = list(list(cbind(c(0, 3, 0), c(0, 1, 1)),
                             cbind(c(0, 3, 3, 2, 1), c(0, 0, 1, 2 / 3, 1 / 3))), 0.3,
                        c(0, 3, 0, 1)),
    slot_1um = list(list(slot), 1.5, slot),
    vertex_on_edge = list(list(q(0, 10, 0, 10), cbind(c(10, 20, 20), c(5, 0, 10))), 1.5)
  )
  set.seed(8)
  for (nm in names(valid)) {
    parts <- valid[[nm]][[1]]
    r <- valid[[nm]][[2]]
    bounds <- do.call(fake_multipolygon, parts)
    shape <- expect_no_error(as_plot_shape(bounds))
    b <- shape$bbox
    x <- runif(2000, b[1], b[2])
    y <- runif(2000, b[3], b[4])
    keep <- which(inside_shape(x, y, shape))[1:250]
    x <- x[keep]
    y <- y[keep]
    ba <- runif(250)
    sp <- sample(c("a", "b"), 250, TRUE)
    refs <- list(union = NULL, plot = valid[[nm]][3][[1]])
    if (requireNamespace("sf", quietly = TRUE)) {
      sfc <- sf::st_sfc(lapply(parts, function(m) sf::st_polygon(list(rbind(m, m[1, ])))))
      expect_true(all(sf::st_is_valid(sfc)), info = nm)
      refs$union <- sf::st_union(sfc)
    }
    for (ref in Filter(Negate(is.null), refs)) {
      for (edge in c("safe", "area")) {
        expect_equal(neighbour_count(x, y, r, sp, edge_correction = edge, bounds = bounds),
                     neighbour_count(x, y, r, sp, edge_correction = edge, bounds = ref),
                     tolerance = 1e-12, info = paste(nm, edge))
        expect_equal(neighbour_basal_area(x, y, ba, r, sp, edge_correction = edge, bounds = bounds),
                     neighbour_basal_area(x, y, ba, r, sp, edge_correction = edge, bounds = ref),
                     tolerance = 1e-12, info = paste(nm, edge))
      }
    }
  }
  # A hole so thin that its shoelace area rounds to 0 (sf::st_union() can
  # leave one where parts almost meet) is still a hole.
  thin <- cbind(c(0.17012419984675944, 0.2, 0.1926333854207769),
                c(0.070124199846759439, 0.1, 0.092633385420776912))
  for (hole in list(thin, thin[3:1, ])) {
    shape <- as_plot_shape(fake_sf_polygon(q(0, 0.3, 0, 0.3), hole))
    expect_equal(shape$area, 0.09)
    expect_identical(inside_shape(c(0.1, 0.19), c(0.1, 0.09), shape), c(TRUE, TRUE))
  }
})

test_that("overlapping parts, self-crossing rings and misplaced holes are refused", {
  q <- sq_ring
  bad <- list(
    figure_8 = list(cbind(c(0, 3, 3, 0), c(0, 3, 0, 1)), "ring that crosses or overlaps itself"),
    bow_tie = list(cbind(c(0, 2, 2, 0), c(0, 2, 0, 2)), "ring that crosses or overlaps itself"),
    overlapping = list(fake_multipolygon(q(0, 20, 0, 20), q(10, 30, 10, 30)), "parts that overlap"),
    nested = list(fake_multipolygon(q(0, 20, 0, 20), q(5, 10, 5, 10)), "parts that overlap"),
    same_twice = list(fake_multipolygon(q(0, 20, 0, 20), q(0, 20, 0, 20)), "parts that overlap"),
    sharing_a_side = list(fake_multipolygon(q(0, 20, 0, 20), q(0, 10, 0, 20)), "parts that overlap"),
    hole_outside = list(fake_sf_polygon(q(0, 10, 0, 10), q(20, 25, 20, 25)), "not a valid plot"),
    # Parts that overlap by a thin sliver, well above rounding errors.
    sliver = list(fake_multipolygon(q(0, 5 + 1e-10, 0, 10), q(5, 10, 0, 10)),
                  "parts that overlap, though only by slivers less than 1.49\\d*e-08 wide"),
    wider = list(fake_multipolygon(q(0, 5 + 1e-6, 0, 10), q(5, 10, 0, 10)),
                 "parts that overlap; parts of a plot may touch"),
    # Parts a hair apart are no fault: the message names the real one.
    near_miss_and_bow_tie = list(
      fake_multipolygon(q(0, 10, 0, 10), q(10 + 1e-9, 20, 0, 10),
                        cbind(c(30, 32, 32, 30), c(0, 2, 0, 2))),
      "ring that crosses or overlaps itself"
    ),
    near_miss_and_nested = list(
      fake_multipolygon(q(0, 10, 0, 10), q(10 + 1e-9, 20, 0, 10), q(12, 14, 2, 4)),
      "parts that overlap; parts of a plot may touch"
    ),
    near_miss_and_hole_outside = list(
      structure(list(list(close_sq(0, 10, 0, 10), close_sq(20, 25, 20, 25)),
                     list(close_sq(10 + 1e-9, 20, 0, 10))),
                class = c("XY", "MULTIPOLYGON", "sfg")),
      "not a valid plot"
    ),
    # The same with many edges (the edge index finds the pairs).
    near_miss_and_nested_many = list(
      fake_multipolygon(densify(q(0, 10, 0, 10), 20), densify(q(10 + 1e-9, 20, 0, 10), 20),
                        densify(q(12, 14, 2, 4), 5)),
      "parts that overlap; parts of a plot may touch"
    ),
    sliver_many = list(
      fake_multipolygon(densify(q(0, 5 + 1e-10, 0, 10), 10), densify(q(5, 10, 0, 10), 10)),
      "only by slivers"
    )
  )
  for (nm in names(bad)) {
    expect_error(as_plot_shape(bad[[nm]][[1]]), paste0("`bounds` .*", bad[[nm]][[2]]), info = nm)
  }
  expect_error(as_plot_shape(fake_multipolygon(q(0, 20, 0, 20), q(10, 30, 10, 30))),
               "sf::st_union()", fixed = TRUE)
})

# Extreme values ----------------------------------------------------------------------

test_that("extreme radii, decay parameters and coordinates give numbers or a clear error", {
  rect <- as_plot_shape(c(0, 20, 0, 40))
  x <- c(0, 10, 0)
  y <- c(5, 20, 0)
  expect_equal(disc_share_inside(x, y, 1e-300, rect), c(0.5, 1, 0.25), tolerance = 1e-15)
  for (decay in c("exponential", "exponential-normal")) {
    for (mu in c(1e300, 1e-300)) {
      expect_equal(kernel_share_inside(x, y, 3, mu, decay, rect)[, 1], c(0.5, 1, 0.25),
                   tolerance = 1e-14, info = paste(decay, mu))
      expect_equal(kernel_share_inside(x, y, 1e-300, mu, decay, rect)[, 1], c(0.5, 1, 0.25),
                   tolerance = 1e-14, info = paste(decay, mu))
    }
  }
  # A huge mu is the flat kernel, near the boundary too.
  p <- test_points(shapes$star$shape, 60)
  expect_equal(kernel_share_inside(p[, 1], p[, 2], 2, 1e300, "exponential", shapes$star$shape)[, 1],
               disc_share_inside(p[, 1], p[, 2], 2, shapes$star$shape), tolerance = 1e-12)
  pm <- many_points()
  expect_false(anyNA(kernel_share_inside(pm$x[-3101], pm$y[-3101], 1e-300, c(1e300, 1e-300),
                                         "exponential", many)))
  # Rectangles need no squares: any finite extent works.
  huge <- as_plot_shape(c(-1e160, 1e160, 0, 1e160))
  expect_equal(huge$area, Inf)
  expect_identical(inside_shape(c(0, 2e160), c(1, 1), huge), c(TRUE, FALSE))
  expect_equal(boundary_distance(c(0, 0), c(1, 5e159), huge), c(1, 5e159))
  expect_identical(disc_share_inside(c(0, 2e160), c(1e159, 1e159), 5, huge), c(1, 0))
  expect_error(disc_share_inside(0, 1, 5, huge), "coordinates beyond 1e\\+150.*larger unit")
  # Polygons beyond 1e150 would overflow: refused, saying so.
  expect_error(as_plot_shape(cbind(c(0, 1e160, 0), c(0, 0, 1e160))),
               "`bounds` has coordinates as large as 1e\\+160.*larger unit")
  # A point so far out that its squared distance overflows is at distance Inf.
  expect_equal(boundary_distance(c(1e307, 1), c(-1e307, NA), shapes$star$shape), c(Inf, NA))
})

# torus_copies --------------------------------------------------------------------

test_that("originals plus torus copies give exactly the toroidal neighbour pairs", {
  set.seed(3)
  w <- 20
  h <- 15
  r <- 2.5
  # A 0.5 m lattice, plus pairs exactly r apart across each seam and a corner.
  x <- c(round(runif(300, 0, w) * 2) / 2, 0, 17.5, 6, 6, 0, 18.5)
  y <- c(round(runif(300, 0, h) * 2) / 2, 5, 5, 0, 12.5, 0, 13)
  n <- length(x)
  dx <- abs(outer(x, x, "-"))
  dy <- abs(outer(y, y, "-"))
  d2 <- pmin(dx, w - dx)^2 + pmin(dy, h - dy)^2
  diag(d2) <- Inf
  brute <- which(d2 <= r^2, arr.ind = TRUE)
  brute <- brute[order(brute[, 1], brute[, 2]), ]

  cp <- torus_copies(x, y, c(0, w, 0, h), r)
  ax <- c(x, cp$x)
  ay <- c(y, cp$y)
  origin <- c(seq_len(n), cp$index)
  pd2 <- outer(x, ax, "-")^2 + outer(y, ay, "-")^2
  found <- which(pd2 <= r^2, arr.ind = TRUE)
  found <- cbind(found[, 1], origin[found[, 2]])
  found <- found[found[, 1] != found[, 2], ]
  found <- found[order(found[, 1], found[, 2]), ]
  expect_equal(unname(found), unname(brute))
  expect_true(all(c(n - 5, n - 4, n - 3, n - 2, n - 1, n) %in% found[, 1]))

  # Corner stems get three copies, side stems one, inner stems none.
  cp <- torus_copies(c(0.5, 10, 10, 19.9), c(0.5, 7, 14, 7), c(0, w, 0, h), 1)
  expect_equal(tabulate(cp$index, 4), c(3, 0, 1, 1))
  expect_equal(cp$x[cp$index == 1], c(20.5, 0.5, 20.5))
  expect_equal(cp$y[cp$index == 1], c(0.5, 15.5, 15.5))
})

test_that("torus copies agree with spatstat's periodic close pairs", {
  skip_if_not_installed("spatstat.geom")
  skip_if_not("periodic" %in% names(formals(spatstat.geom::closepairs.ppp)))
  set.seed(4)
  x <- round(runif(200, 0, 30) * 2) / 2
  y <- round(runif(200, 0, 20) * 2) / 2
  # The lattice holds coincident stems on purpose.
  X <- suppressWarnings(spatstat.geom::ppp(x, y, window = spatstat.geom::owin(c(0, 30), c(0, 20))))
  r <- 3.2
  sp <- spatstat.geom::closepairs(X, r, periodic = TRUE, what = "indices")
  cp <- torus_copies(x, y, c(0, 30, 0, 20), r)
  pd2 <- outer(x, c(x, cp$x), "-")^2 + outer(y, c(y, cp$y), "-")^2
  found <- which(pd2 <= r^2, arr.ind = TRUE)
  found <- cbind(found[, 1], c(seq_along(x), cp$index)[found[, 2]])
  found <- found[found[, 1] != found[, 2], ]
  key <- function(i, j) sort(paste(i, j))
  expect_equal(key(found[, 1], found[, 2]), key(sp$i, sp$j))
})

test_that("torus_copies refuses a radius of half the plot or more", {
  expect_error(torus_copies(1, 1, c(0, 20, 0, 10), 5), "`radius`")
  expect_error(torus_copies(1, 1, c(0, 20, 0, 10), NA), "`radius`")
  expect_error(torus_copies(1, 1, c(0, 20, 0), 1), "`bounds`")
  expect_equal(torus_copies(1, 1, shapes$rectangle$shape, 1)$index, c(1L, 1L, 1L))
})
