# The share of a decay kernel's weight inside the plot.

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

