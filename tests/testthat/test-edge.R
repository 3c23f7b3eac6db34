# Plots of any shape, the spatial classes stems come in, and the edge
# treatments, against a brute-force pair loop.

# Stems on a 0.5 m lattice inside a shape given by `inside(x, y)`.
stems_in <- function(n, inside, width = 60, height = 40, seed = 5) {
  set.seed(seed)
  x <- round(runif(4 * n, 0, width) * 2) / 2
  y <- round(runif(4 * n, 0, height) * 2) / 2
  ok <- which(inside(x, y))[seq_len(n)]
  data.frame(x = x[ok], y = y[ok], species = sample(c("a", "b", "c"), n, TRUE),
             ba = round(runif(n, 0.01, 0.3), 3))
}

# Distance from points to a set of closed rings (lists of vertex matrices).
ring_distance <- function(x, y, rings) {
  d <- rep(Inf, length(x))
  for (ring in rings) {
    k <- nrow(ring)
    for (i in seq_len(k)) {
      a <- ring[i, ]
      b <- ring[if (i == k) 1 else i + 1, ]
      t <- pmin(1, pmax(0, ((x - a[1]) * (b[1] - a[1]) + (y - a[2]) * (b[2] - a[2])) /
                               sum((b - a)^2)))
      d <- pmin(d, sqrt((x - a[1] - t * (b[1] - a[1]))^2 + (y - a[2] - t * (b[2] - a[2]))^2))
    }
  }
  d
}

stems_of_df <- function(p) {
  list(x = p$x, y = p$y, species = p$species, ba = p$ba, id = seq_len(nrow(p)))
}

close_ring <- function(m) rbind(m, m[1, ])

rect_ring <- cbind(c(0, 60, 60, 0), c(0, 0, 40, 40))
ell_ring <- cbind(c(0, 60, 60, 25, 25, 0), c(0, 0, 18, 18, 40, 40))
hole_ring <- cbind(c(20, 20, 35, 35), c(12, 26, 26, 12))
shapes <- list(
  rectangle = list(bounds = c(0, 60, 0, 40), rings = list(rect_ring),
                   inside = function(x, y) rep(TRUE, length(x))),
  ell = list(bounds = ell_ring, rings = list(ell_ring),
             inside = function(x, y) y <= 18 | x <= 25),
  hole = list(bounds = list(rect_ring, hole_ring), rings = list(rect_ring, hole_ring),
              inside = function(x, y) !(x > 20 & x < 35 & y > 12 & y < 26))
)

test_that("safe and area edges on a rectangle, an L-shape and a plot with a hole", {
  radii <- c(3, 8)
  mu <- 2
  for (name in names(shapes)) {
    if (name == "hole" && !requireNamespace("sf", quietly = TRUE)) next
    sh <- shapes[[name]]
    p <- stems_in(300, sh$inside)
    bounds <- if (name == "hole") sf::st_polygon(lapply(sh$bounds, close_ring)) else sh$bounds
    ref <- brute_design(stems_of_df(p), stems_of_df(p), radii, mu = mu)
    bd <- ring_distance(p$x, p$y, sh$rings)
    safe <- add_neighbourhood(p, radii, ba = "ba", mu = mu,
                              edge_correction = "safe", bounds = bounds)
    area <- add_neighbourhood(p, radii, ba = "ba", mu = mu, edge_correction = "area",
                              bounds = bounds)
    shape <- as_plot_shape(bounds)
    for (k in seq_along(radii)) {
      r <- radii[k]
      cut <- bd < r
      lab <- paste0("_r", r)
      expect_identical(safe[[paste0("n_con", lab)]], ifelse(cut, NA, ref$n_con[, k]))
      expect_equal(safe[[paste0("ba_total", lab)]], ifelse(cut, NA, ref$ba_total[, k]),
                   tolerance = 1e-12)
      share <- disc_area_inside(p$x, p$y, r, shape) / (pi * r^2)
      expect_equal(area[[paste0("n_total", lab)]], ref$n_total[, k] / share, tolerance = 1e-12)
      expect_equal(area[[paste0("ba_het", lab)]], (ref$ba_total - ref$ba_con)[, k] / share,
                   tolerance = 1e-12)
    }
    expect_identical(is.na(safe$ba_exp_total_mu2), bd < max(radii))
    kshare <- kernel_share_inside(p$x, p$y, max(radii), mu, "exponential", shape)[, 1]
    expect_equal(area$ba_exp_con_mu2, ref$decay_con[, 1] / kshare, tolerance = 1e-12)
    expect_false(anyNA(area$n_total_r8))
    # Deep inside, the area correction changes nothing.
    deep <- bd >= max(radii)
    expect_identical(area$n_total_r8[deep], safe$n_total_r8[deep])
  }
})

test_that("toroidal edges wrap distances around the rectangle", {
  p <- stems_in(300, function(x, y) rep(TRUE, length(x)))
  W <- 60
  H <- 40
  dx <- abs(outer(p$x, p$x, "-"))
  dy <- abs(outer(p$y, p$y, "-"))
  d2 <- pmin(dx, W - dx)^2 + pmin(dy, H - dy)^2
  diag(d2) <- Inf
  same <- outer(p$species, p$species, "==")
  out <- add_neighbourhood(p, c(4, 10), ba = "ba", edge_correction = "toroidal",
                           bounds = c(0, W, 0, H))
  for (r in c(4, 10)) {
    within <- d2 <= r^2 & d2 > 0
    expect_identical(out[[paste0("n_total_r", r)]], rowSums(within))
    expect_identical(out[[paste0("n_con_r", r)]], rowSums(within & same))
    ba <- matrix(p$ba, nrow(p), nrow(p), byrow = TRUE)
    expect_equal(out[[paste0("ba_total_r", r)]], rowSums(ba * within), tolerance = 1e-12)
  }
})

test_that("point patterns and sf tables are read as their data frames", {
  skip_if_not_installed("spatstat.geom")
  sh <- shapes$ell
  p <- stems_in(300, sh$inside)
  win <- spatstat.geom::owin(poly = list(x = sh$rings[[1]][, 1], y = sh$rings[[1]][, 2]))
  X <- suppressWarnings(spatstat.geom::ppp(p$x, p$y, window = win, marks = factor(p$species)))
  from_ppp <- add_neighbourhood(X, c(3, 8), edge_correction = "safe")
  from_df <- add_neighbourhood(p, c(3, 8), edge_correction = "safe", bounds = sh$bounds)
  expect_identical(from_ppp$n_con_r8, from_df$n_con_r8)
  expect_identical(names(from_ppp)[1:3], c("x", "y", "species"))
  marked <- suppressWarnings(spatstat.geom::ppp(p$x, p$y, window = win, marks = p[c("species", "ba")]))
  expect_equal(add_neighbourhood(marked, 5, ba = "ba", edge_correction = "area")$ba_con_r5,
               add_neighbourhood(p, 5, ba = "ba", edge_correction = "area",
                                 bounds = win)$ba_con_r5)
  skip_if_not_installed("sf")
  pts <- sf::st_as_sf(p, coords = c("x", "y"), crs = 32633)
  out <- add_neighbourhood(pts, 8, ba = "ba", bounds = sf::st_polygon(list(close_ring(sh$bounds))),
                           edge_correction = "safe")
  expect_s3_class(out, "sf")
  expect_identical(out$n_con_r8, from_df$n_con_r8)
})

test_that("refusals: a geographic CRS, stems outside the plot, a toroidal polygon", {
  sh <- shapes$ell
  p <- stems_in(100, sh$inside)
  outside <- rbind(p, data.frame(x = c(50, 55), y = c(30, 35), species = "a", ba = 0.1))
  expect_error(add_neighbourhood(outside, 5, bounds = sh$bounds),
               "2 of 102 stems lie outside the plot given by `bounds`")
  expect_error(add_neighbourhood(p, 5, edge_correction = "toroidal", bounds = sh$bounds),
               "rectangular plot")
  expect_error(add_neighbourhood(p, 25, edge_correction = "toroidal", bounds = c(0, 60, 0, 40)),
               "radius")
  skip_if_not_installed("sf")
  ll <- sf::st_as_sf(data.frame(x = c(10.1, 10.2), y = c(50.1, 50.2)), coords = c("x", "y"),
                     crs = 4326)
  expect_error(add_neighbourhood(ll, 5, species = NULL), "project it first")
})

test_that("area-corrected inverse-distance sums use the share of the 1/d weight", {
  # A stem h from a straight edge: a circle of radius rho > h keeps
  # 1 - acos(h / rho) / pi of its length inside, and the 1/d weight of a
  # disc is spread evenly over rho, so the share is the mean of that over
  # rho in (0, r).
  h <- 2
  r <- 6
  inner <- function(rho) ifelse(rho <= h, 1, 1 - acos(pmin(1, h / rho)) / pi)
  share <- integrate(inner, 0, r, rel.tol = 1e-12)$value / r
  got <- kernel_share_inside(30, h, r, 1, "inverse", c(0, 60, 0, 40))[, 1]
  expect_equal(got, share, tolerance = 1e-9)

  sh <- shapes$ell
  p <- stems_in(200, sh$inside)
  p$dbh <- round(runif(200, 10, 300))
  ref <- brute_design(stems_of_df(transform(p, ba = dbh)), stems_of_df(transform(p, ba = dbh)),
                      5, inverse_distance = TRUE)
  kshare <- kernel_share_inside(p$x, p$y, 5, 1, "inverse", as_plot_shape(sh$bounds))[, 1]
  got <- neighbour_index(p$x, p$y, p$dbh, 5, "nci", species = p$species,
                         edge_correction = "area", bounds = sh$bounds)
  expect_equal(got$con, ref$ba_con[, 1] / kshare, tolerance = 1e-12)
  iba <- add_neighbourhood(p, 5, ba = "ba", inverse_distance = TRUE, edge_correction = "area",
                           bounds = sh$bounds)
  ref_ba <- brute_design(stems_of_df(p), stems_of_df(p), 5, inverse_distance = TRUE)
  expect_equal(iba$iba_total_r5, ref_ba$ba_total[, 1] / kshare, tolerance = 1e-12)
  expect_equal(iba$n_total_r5, ref_ba$n_total[, 1] / disc_share_inside(p$x, p$y, 5, sh$bounds),
               tolerance = 1e-12)
})

test_that("touching quadrats give the values of the plot they make up", {
  q <- function(x0, x1, y0, y1) cbind(c(x0, x1, x1, x0), c(y0, y0, y1, y1))
  multi <- function(...) {
    structure(lapply(list(...), function(m) list(rbind(m, m[1, ]))),
              class = c("XY", "MULTIPOLYGON", "sfg"))
  }
  # Four 30 x 20 quadrats tiling the 60 x 40 rectangle, and three of them
  # making up an L.
  cases <- list(
    rectangle = list(multi(q(0, 30, 0, 20), q(30, 60, 0, 20), q(0, 30, 20, 40), q(30, 60, 20, 40)),
                     shapes$rectangle),
    ell = list(multi(q(0, 30, 0, 18), q(30, 60, 0, 18), q(0, 25, 18, 40)), shapes$ell)
  )
  for (nm in names(cases)) {
    sh <- cases[[nm]][[2]]
    p <- stems_in(250, sh$inside)
    for (edge in c("safe", "area")) {
      got <- add_neighbourhood(p, c(3, 8), ba = "ba", mu = 2, edge_correction = edge,
                               bounds = cases[[nm]][[1]])
      ref <- add_neighbourhood(p, c(3, 8), ba = "ba", mu = 2, edge_correction = edge,
                               bounds = sh$bounds)
      expect_equal(got, ref, tolerance = 1e-12, info = paste(nm, edge))
    }
  }
})

test_that("the seam between two quadrats given as sf polygons is not plot edge", {
  skip_if_not_installed("sf")
  q1 <- sf::st_polygon(list(rbind(c(0, 0), c(20, 0), c(20, 40), c(0, 40), c(0, 0))))
  q2 <- sf::st_polygon(list(rbind(c(20, 0), c(40, 0), c(40, 40), c(20, 40), c(20, 0))))
  x <- c(18, 22, 10)
  y <- c(20, 20, 20)
  for (b in list(sf::st_sfc(q1, q2), sf::st_multipolygon(list(q1, q2)),
                 sf::st_sf(id = 1:2, geometry = sf::st_sfc(q1, q2)))) {
    got <- neighbour_count(x, y, 5, species = NULL, edge_correction = "safe", bounds = b)
    expect_equal(got$total, c(1, 1, 0))
  }
  expect_error(neighbour_count(x, y, 5, species = NULL, edge_correction = "safe",
                               bounds = sf::st_sfc(q1, sf::st_buffer(q2, 1))),
               "parts that overlap")
})

test_that("bounds may be a bounding box from sf::st_bbox() or a 2 x 2 matrix", {
  p <- stems_in(200, shapes$rectangle$inside)
  ref <- add_neighbourhood(p, 5, edge_correction = "area", bounds = c(0, 60, 0, 40))
  box <- matrix(c(0, 0, 60, 40), 2, dimnames = list(c("x", "y"), c("min", "max")))
  expect_identical(add_neighbourhood(p, 5, edge_correction = "area", bounds = box), ref)
  skip_if_not_installed("sf")
  bb <- sf::st_bbox(c(xmin = 0, ymin = 0, xmax = 60, ymax = 40))
  expect_identical(add_neighbourhood(p, 5, edge_correction = "area", bounds = bb), ref)
})
