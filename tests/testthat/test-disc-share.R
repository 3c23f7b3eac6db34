# The share of a disc inside the plot, and extreme inputs to the shares.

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

