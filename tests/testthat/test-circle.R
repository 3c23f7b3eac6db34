# Circular plots (exact circle geometry, the edge treatments on them) and
# stems recorded by distance and azimuth.

# References ----------------------------------------------------------------

# Area of the intersection of two discs, the textbook formula with acos.
lens_ref <- function(d, r, R) {
  mapply(function(d, r, R) {
    if (d >= r + R) return(0)
    if (d <= abs(R - r)) return(pi * min(r, R)^2)
    r^2 * acos((d^2 + r^2 - R^2) / (2 * d * r)) + R^2 * acos((d^2 + R^2 - r^2) / (2 * d * R)) -
      sqrt((-d + r + R) * (d + r - R) * (d - r + R) * (d + r + R)) / 2
  }, d, r, R)
}

# Radial integral of the weight, int_0^rho w(t) t dt.
radial_ref <- function(rho, mu, decay) {
  switch(decay,
    exponential = mu^2 * (1 - exp(-rho / mu) * (1 + rho / mu)),
    "exponential-normal" = mu^2 / 2 * (1 - exp(-(rho / mu)^2)),
    inverse = rho
  )
}

# Share of the kernel's weight over the disc of radius r around a point D
# from the centre of a plot circle of radius R, as a polar double integral
# around the point: in each direction the radial integral is closed form
# between where the ray enters and leaves the plot (capped at r), and the
# directions are integrated numerically, split where the cap starts to bite.
kernel_share_ref <- function(D, r, R, mu, decay) {
  k <- function(rho) radial_ref(pmin(pmax(rho, 0), r), mu, decay)
  # Point at (D, 0), centre at the origin; phi from the +x axis.
  inner <- function(phi) {
    b <- D * cos(phi)
    disc <- b^2 - (D^2 - R^2)
    out <- numeric(length(phi))
    hit <- disc > 0
    s_in <- -b[hit] - sqrt(disc[hit])
    s_out <- -b[hit] + sqrt(disc[hit])
    out[hit] <- k(s_out) - k(s_in)
    out
  }
  cuts <- 0
  if (D > 0) {
    ca <- (D^2 + r^2 - R^2) / (2 * D * r)
    if (abs(ca) < 1) cuts <- c(cuts, pi - acos(ca))
    if (D >= R) cuts <- c(cuts, pi - asin(R / D))
  }
  cuts <- sort(unique(c(cuts, pi)))
  total <- 0
  for (i in seq_len(length(cuts) - 1)) {
    total <- total + stats::integrate(inner, cuts[i], cuts[i + 1], rel.tol = 1e-12,
                                      subdivisions = 1000L, stop.on.error = FALSE)$value
  }
  2 * total / (2 * pi * radial_ref(r, mu, decay))
}

# The same share as an adaptive integral over the distance t from the stem
# of w(t) t times the angle of the circle of radius t inside the plot (acos
# of the law of cosines), with breakpoints crowded towards |R - D|, where
# the angle turns over.
arc_share_ref <- function(D, r, R, mu, decay) {
  w <- function(t) {
    switch(decay, exponential = exp(-t / mu), "exponential-normal" = exp(-(t / mu)^2),
           inverse = 1 / t)
  }
  t1 <- abs(R - D)
  f <- function(t) {
    angle <- ifelse(t <= t1, if (D < R) 2 * pi else 0,
                    ifelse(t >= R + D, 0,
                           2 * acos(pmin(1, pmax(-1, (D^2 + t^2 - R^2) / (2 * D * t))))))
    w(t) * t * angle
  }
  brk <- c(0, t1 + sqrt(t1 * (R + D)) * 2^-(0:40), t1, R + D, r)
  brk <- sort(unique(brk[brk <= r]))
  total <- 0
  for (i in seq_len(length(brk) - 1)) {
    total <- total + stats::integrate(f, brk[i], brk[i + 1], rel.tol = 1e-12, abs.tol = 0,
                                      subdivisions = 1000L, stop.on.error = FALSE)$value
  }
  total / (2 * pi * radial_ref(r, mu, decay))
}

# Stems on a 0.5 m lattice in the circle of radius 15 around (20, 20), with
# four stems exactly on the circle (9-12-15 triangles), so that squared
# distances are exact and the boundary is hit.
circle_stems <- function(n, seed = 7) {
  set.seed(seed)
  x <- round(runif(4 * n, 5, 35) * 2) / 2
  y <- round(runif(4 * n, 5, 35) * 2) / 2
  ok <- which((x - 20)^2 + (y - 20)^2 <= 225)[seq_len(n - 4)]
  data.frame(x = c(x[ok], 35, 20, 29, 8), y = c(y[ok], 20, 5, 32, 11),
             species = sample(c("a", "b", "c"), n, TRUE),
             ba = round(runif(n, 0.01, 0.3), 3))
}

as_brute <- function(p) list(x = p$x, y = p$y, species = p$species, ba = p$ba, id = seq_len(nrow(p)))

# The shape ------------------------------------------------------------------

test_that("circular_plot() gives a plot shape with the circle, its box and area", {
  s <- circular_plot(2, -3, 10L)
  expect_s3_class(s, "mirel_shape")
  expect_identical(s$circle, c(2, -3, 10))
  expect_null(s$rings)
  expect_null(s$rect)
  expect_identical(s$bbox, c(-8, 12, -13, 7))
  expect_identical(s$area, pi * 100)
  expect_identical(as_plot_shape(s), s)
  expect_identical(shape_tolerance(s), 1e-12 * 20)
})

test_that("circular_plot() refuses bad arguments, naming them", {
  bad <- list(
    list(quote(circular_plot("0", 0, 5)), "`x0` must be a single finite number"),
    list(quote(circular_plot(0, c(1, 2), 5)), "`y0` must be a single finite number"),
    list(quote(circular_plot(NA_real_, 0, 5)), "`x0`"),
    list(quote(circular_plot(0, Inf, 5)), "`y0`"),
    list(quote(circular_plot(0, 0, 0)), "`radius` must be a single positive finite number"),
    list(quote(circular_plot(0, 0, -2)), "`radius`"),
    list(quote(circular_plot(0, 0, NA)), "`radius`"),
    list(quote(circular_plot(0, 0, factor(3))), "`radius`")
  )
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], fixed = TRUE)
})

# Exact geometry --------------------------------------------------------------

test_that("inside test and boundary distance are the distance to the centre", {
  s <- circular_plot(20, 20, 15)
  set.seed(2)
  x <- c(runif(500, 0, 40), 35, 20, 29, 8, 20, 35 + 1e-9, NA, 3)
  y <- c(runif(500, 0, 40), 20, 5, 32, 11, 20, 20, 4, NA)
  d <- sqrt((x - 20)^2 + (y - 20)^2)
  expect_equal(boundary_distance(x, y, s), abs(d - 15), tolerance = 1e-14)
  expect_identical(inside_shape(x, y, s), d <= 15 + 1e-12 * 35)
  # Points on the circle are inside, a point 1 nm outside is not.
  expect_true(all(inside_shape(c(35, 20, 29, 8), c(20, 5, 32, 11), s)))
  expect_false(inside_shape(35 + 1e-6, 20, s))
  scan <- shape_scan(x, y, s)
  expect_identical(scan$inside, !is.na(d) & d < 15)
})

test_that("the share of a disc inside the circle is the lens area, exactly", {
  R <- 10
  s <- circular_plot(0, 0, R)
  # Centre, inside, on the boundary, just inside and outside it, outside;
  # discs inside, crossing, containing the plot, and of radius 0.
  cases <- expand.grid(d = c(0, 3, 9.5, 10 - 1e-7, 10, 10 + 1e-7, 12, 19.9, 25),
                       r = c(0, 0.4, 3, 10, 14, 21, 40))
  got <- disc_area_inside(cases$d, 0 * cases$d, cases$r, s)
  ref <- lens_ref(cases$d, cases$r, R)
  expect_equal(got, ref, tolerance = 1e-12)
  # The same in any direction from any centre.
  a <- seq(0, 2 * pi, length.out = nrow(cases))
  moved <- circular_plot(-7, 5, R)
  expect_equal(disc_area_inside(-7 + cases$d * cos(a), 5 + cases$d * sin(a), cases$r, moved),
               ref, tolerance = 1e-12)
  share <- disc_share_inside(cases$d, 0 * cases$d, cases$r, s)
  has_area <- cases$r > 0
  expect_equal(share[has_area], ref[has_area] / (pi * cases$r[has_area]^2), tolerance = 1e-12)
  # Radius 0: 1 inside, 0 outside.
  zero <- !has_area & cases$d != R
  expect_identical(share[zero], as.numeric(cases$d[zero] < R))
  # Exactly 1 where the disc stays inside, 0 where it stays out.
  expect_identical(disc_share_inside(c(0, 3, 30), c(0, 4, 0), c(10, 5, 20), s), c(1, 1, 0))
  expect_identical(disc_share_inside(c(NA, 1), c(1, NA), 2, s), c(NA_real_, NA_real_))
  expect_error(disc_area_inside(1, 1, -1, s), "`radius`")
})

test_that("lens areas agree with a fine grid over the disc", {
  R <- 10
  cases <- data.frame(d = c(4, 8.7, 10, 13), r = c(7.5, 3.2, 5, 6))
  h <- 0.005
  for (i in seq_len(nrow(cases))) {
    r <- cases$r[i]
    g <- seq(-r + h / 2, r - h / 2, by = h)
    gx <- rep(g, each = length(g))
    gy <- rep(g, length(g))
    keep <- gx^2 + gy^2 <= r^2
    grid_area <- sum((gx[keep] + cases$d[i])^2 + gy[keep]^2 <= R^2) * h^2
    expect_equal(disc_area_inside(cases$d[i], 0, r, circular_plot(0, 0, R)), grid_area,
                 tolerance = 2e-4)
  }
})

test_that("kernel shares agree with a polar double integral around the stem", {
  R <- 10
  s <- circular_plot(0, 0, R)
  kernels <- data.frame(decay = c("exponential", "exponential", "exponential-normal", "inverse"),
                        mu = c(0.7, 4, 3, 1))
  cases <- expand.grid(d = c(0, 2.5, 9.3, 10, 10.4, 16), r = c(0.8, 6, 12, 30))
  for (k in seq_len(nrow(kernels))) {
    got <- kernel_share_inside(cases$d, 0 * cases$d, cases$r, kernels$mu[k], kernels$decay[k], s)
    ref <- mapply(kernel_share_ref, cases$d, cases$r, R, kernels$mu[k], kernels$decay[k])
    expect_equal(got[, 1], ref, tolerance = 1e-9)
  }
  # Several mu at once give one column each.
  both <- kernel_share_inside(cases$d, 0 * cases$d, cases$r, c(0.7, 4), "exponential", s)
  single <- kernel_share_inside(cases$d, 0 * cases$d, cases$r, 4, "exponential", s)
  expect_identical(both[, 2], single[, 1])
})

test_that("kernel shares stay accurate for stems a hair from the circle and steep kernels", {
  R <- 10
  s <- circular_plot(0, 0, R)
  cases <- expand.grid(d = R * (1 + c(-1e-2, -1e-4, -1e-7, 1e-5)), r = c(0.3, 6, 25),
                       mu = c(0.02, 1.5), decay = c("exponential", "exponential-normal"),
                       stringsAsFactors = FALSE)
  got <- vapply(seq_len(nrow(cases)), function(i) {
    kernel_share_inside(cases$d[i], 0, cases$r[i], cases$mu[i], cases$decay[i], s)[1, 1]
  }, numeric(1))
  ref <- mapply(arc_share_ref, cases$d, cases$r, R, cases$mu, cases$decay)
  expect_equal(got, ref, tolerance = 1e-10)
})

test_that("kernel shares are exact where the arc has a closed form", {
  R <- 10
  s <- circular_plot(0, 0, R)
  # A flat weight (infinite mu) gives back the closed-form lens area,
  # including for stems a hair inside or outside the circle, where the arc
  # turns over in a tiny distance, and for discs tangent to the circle.
  d <- c(0, 0.01, 5, R * (1 - 10^-(1:13)), R, R * (1 + 10^-(1:13)), 14)
  for (r in c(0.5, 3, 10, 19.99, 25)) {
    flat <- kernel_share_inside(d, 0 * d, r, Inf, "exponential", s)[, 1]
    expect_equal(flat, disc_share_inside(d, 0 * d, r, s), tolerance = 1e-12)
  }
  expect_identical(disc_share_inside(9.99, 0, 19.99, s), 100 / 19.99^2)
  # On the circle the 1/d weight's arc is 2 acos(t / 2R), whose integral is
  # closed form: (4R) [u acos(u) - sqrt(1 - u^2)] from 0 to r / 2R.
  r <- c(1, 7, 12, 20)
  u <- r / (2 * R)
  exact <- 4 * R * (u * acos(u) - sqrt(1 - u^2) + 1) / (2 * pi * r)
  expect_equal(kernel_share_inside(c(R, 0, -R, 0), c(0, R, 0, -R), r, 1, "inverse", s)[, 1],
               exact, tolerance = 1e-12)
  # Continuity across the boundary: a stem 1e-9 m inside or outside.
  near <- kernel_share_inside(R + c(-1e-9, 1e-9), c(0, 0), 12, 1, "inverse", s)[, 1]
  expect_equal(near, rep(exact[3], 2), tolerance = 1e-8)
})

test_that("kernel shares: the far points, missing input and bad arguments", {
  s <- circular_plot(0, 0, 10)
  expect_identical(kernel_share_inside(c(0, 30, NA), c(0, 0, 1), 5, c(1, 2), "exponential", s),
                   matrix(c(1, 0, NA), 3, 2))
  expect_error(kernel_share_inside(1, 1, 5, 0, "exponential", s), "`mu`")
  expect_error(kernel_share_inside(1, 1, 5, 1, "gauss", s), "`decay`")
  expect_error(kernel_share_inside(1, 1, Inf, 1, "inverse", s), "`radius`")
})

test_that("circle shares agree with a many-sided spatstat disc", {
  skip_if_not_installed("spatstat.geom")
  poly <- spatstat.geom::disc(10, c(3, -2), npoly = 4096)
  set.seed(4)
  x <- 3 + runif(200, -10, 10)
  y <- -2 + runif(200, -10, 10)
  keep <- (x - 3)^2 + (y + 2)^2 < 100
  x <- x[keep]
  y <- y[keep]
  circle <- circular_plot(3, -2, 10)
  expect_equal(disc_share_inside(x, y, 6, circle), disc_share_inside(x, y, 6, poly),
               tolerance = 1e-5)
  expect_equal(kernel_share_inside(x, y, 6, 2, "exponential", circle),
               kernel_share_inside(x, y, 6, 2, "exponential", poly), tolerance = 1e-5)
  expect_equal(boundary_distance(x, y, circle),
               spatstat.geom::bdist.points(spatstat.geom::ppp(x, y, window = poly)),
               tolerance = 1e-5)
})

# The edge treatments on a circular plot --------------------------------------

test_that("safe and area edges on a circular plot match a brute-force loop", {
  p <- circle_stems(300)
  plot15 <- circular_plot(20, 20, 15)
  bd <- 15 - sqrt((p$x - 20)^2 + (p$y - 20)^2)
  radii <- c(3, 8)
  ref <- brute_design(as_brute(p), as_brute(p), radii, mu = 2)
  for (k in seq_along(radii)) {
    r <- radii[k]
    safe <- neighbour_count(p$x, p$y, r, p$species, edge_correction = "safe", bounds = plot15)
    expect_identical(safe$con, ifelse(bd < r, NA, ref$n_con[, k]))
    share <- lens_ref(15 - bd, r, 15) / (pi * r^2)
    area <- neighbour_count(p$x, p$y, r, p$species, edge_correction = "area", bounds = plot15)
    expect_equal(area$total, ref$n_total[, k] / share, tolerance = 1e-12)
    expect_equal(area$het, (ref$n_total - ref$n_con)[, k] / share, tolerance = 1e-12)
    ba <- neighbour_basal_area(p$x, p$y, p$ba, r, p$species, edge_correction = "area",
                               bounds = plot15)
    expect_equal(ba$con, ref$ba_con[, k] / share, tolerance = 1e-12)
  }
  # Decay sums divided by the kernel's share, NA under "safe" beyond the radius.
  kshare <- kernel_share_inside(p$x, p$y, 8, 2, "exponential", plot15)[, 1]
  dec <- neighbour_decay(p$x, p$y, p$ba, 2, 8, p$species, edge_correction = "area",
                         bounds = plot15)
  expect_equal(dec$total[, 1], ref$decay_total[, 1] / kshare, tolerance = 1e-12)
  dec_safe <- neighbour_decay(p$x, p$y, p$ba, 2, 8, p$species, edge_correction = "safe",
                              bounds = plot15)
  expect_identical(is.na(dec_safe$con[, 1]), bd < 8)
  # Inverse-distance sums divided by the share of the 1/d weight.
  inv_ref <- brute_design(as_brute(p), as_brute(p), 5, inverse_distance = TRUE)
  ishare <- kernel_share_inside(p$x, p$y, 5, 1, "inverse", plot15)[, 1]
  inv <- neighbour_basal_area(p$x, p$y, p$ba, 5, inverse_distance = TRUE,
                              edge_correction = "area", bounds = plot15)
  expect_equal(inv$total, inv_ref$ba_total[, 1] / ishare, tolerance = 1e-12)
})

test_that("circles per group, stems outside the circle and the toroidal refusal", {
  p <- circle_stems(120)
  q <- transform(circle_stems(80, seed = 9), x = x + 100)
  both <- rbind(transform(p, plot = "A"), transform(q, plot = "B"))
  circles <- list(A = circular_plot(20, 20, 15), B = circular_plot(120, 20, 15))
  out <- add_neighbourhood(both, c(4, 7), ba = "ba", by = "plot", edge_correction = "area",
                           bounds = circles)
  alone <- add_neighbourhood(q, c(4, 7), ba = "ba", edge_correction = "area",
                             bounds = circles$B)
  expect_identical(out$ba_het_r7[both$plot == "B"], alone$ba_het_r7)
  expect_identical(out$n_total_r4[both$plot == "A"],
                   neighbour_count(p$x, p$y, 4, edge_correction = "area",
                                   bounds = circles$A)$total)
  expect_error(add_neighbourhood(rbind(p, data.frame(x = 35.5, y = 20, species = "a", ba = 1)),
                                 5, bounds = circles$A),
               "1 of 121 stems lie outside the plot")
  expect_error(add_neighbourhood(p, 5, edge_correction = "toroidal", bounds = circles$A),
               "needs a rectangular plot; `bounds` is a circle")
})

test_that("plot_map() draws a circular plot", {
  p <- add_neighbourhood(circle_stems(60), 5, edge_correction = "safe",
                         bounds = circular_plot(20, 20, 15))
  p$dbh <- 10 + 100 * p$ba
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_no_error(plot_map(p, "n_total_r5", bounds = circular_plot(20, 20, 15)))
})

# Stems by distance and azimuth -----------------------------------------------

test_that("stem_xy() turns azimuths clockwise from north, quarter turns exact", {
  turns <- list(
    degrees = c(0, 90, 180, 270, 360, -90),
    gon = c(0, 100, 200, 300, 400, -100),
    radians = c(0, pi / 2, pi, 3 * pi / 2, 2 * pi, -pi / 2)
  )
  for (unit in names(turns)) {
    xy <- stem_xy(rep(5, 6), turns[[unit]], unit = unit)
    expect_identical(xy, data.frame(x = c(0, 5, 0, -5, 0, -5), y = c(5, 0, -5, 0, 5, 0)))
  }
  az <- c(30, 123.4, 250, 359.9)
  d <- c(3, 7.25, 0, 12)
  xy <- stem_xy(d, az, x0 = c(10, 10, 20, 20), y0 = -4)
  expect_equal(xy$x, c(10, 10, 20, 20) + d * sin(az * pi / 180), tolerance = 1e-15)
  expect_equal(xy$y, -4 + d * cos(az * pi / 180), tolerance = 1e-15)
  expect_identical(xy$x[3], 20)
  expect_equal(stem_xy(d, az * 400 / 360, unit = "gon"), stem_xy(d, az), tolerance = 1e-12)
  expect_equal(stem_xy(d, az * pi / 180, unit = "rad"), stem_xy(d, az), tolerance = 1e-12)
  # The distance back to the centre is the recorded distance.
  set.seed(1)
  d <- round(runif(100, 0, 20), 2)
  xy <- stem_xy(d, round(runif(100, 0, 400), 1), 500000, 5e6, unit = "gon")
  expect_equal(sqrt((xy$x - 500000)^2 + (xy$y - 5e6)^2), d, tolerance = 1e-9)
  # Missing records give missing coordinates (the stem is unmapped).
  expect_identical(stem_xy(c(2, NA, 3), c(NA, 90, 90)),
                   data.frame(x = c(NA, NA, 3), y = c(NA, NA, 0)))
  expect_identical(stem_xy(numeric(0), numeric(0)), data.frame(x = numeric(0), y = numeric(0)))
})

test_that("stem_xy() refuses bad records, naming the argument", {
  bad <- list(
    list(quote(stem_xy("3", 90)), "`distance` must be a numeric vector"),
    list(quote(stem_xy(3, factor(90))), "`azimuth` must be a numeric vector"),
    list(quote(stem_xy(c(3, 4), 90)), "`azimuth` must have the same length as `distance`"),
    list(quote(stem_xy(c(3, -1, -2), c(1, 2, 3))), "2 of the distances are negative"),
    list(quote(stem_xy(Inf, 3)), "`distance` must be finite"),
    list(quote(stem_xy(3, 90, x0 = c(1, 2))), "`x0` must be a single value or one value per"),
    list(quote(stem_xy(3, 90, y0 = "a")), "`y0` must be a numeric vector"),
    list(quote(stem_xy(3, 90, unit = "grad")), "`unit` must be one of"),
    list(quote(stem_xy(c(3, 4), c(90, 380))), "values beyond a full turn (360 degrees"),
    list(quote(stem_xy(3, 7, unit = "radians")), "is `unit` right?")
  )
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], fixed = TRUE)
})

test_that("kernel shares in a circle stay finite for extreme decay parameters", {
  plot <- circular_plot(5, 5, 5)
  x <- c(1, 9.5, 10)
  for (decay in c("exponential", "exponential-normal")) {
    s <- kernel_share_inside(x, rep(5, 3), 2, c(1e300, Inf, 1e-300), decay, plot)
    # A flat kernel and a huge mu agree; a kernel shrunk to the stem itself
    # is wholly inside, or half inside for a stem on the circle.
    expect_equal(s[, 1], s[, 2], tolerance = 1e-12)
    expect_equal(s[, 3], c(1, 1, 0.5), tolerance = 1e-12)
  }
})
