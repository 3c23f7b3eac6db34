multi <- function(r, species, x, y, ba, inverse = FALSE, edge = "none", bounds = NULL,
                  zero = "include") {
  calculate_neighborhood_multi_radius(species, x, y, ba, r, inverse, edge, bounds, zero)
}

test_that("each column matches the single-radius statistics for its radius", {
  # Coordinates on a 0.5 m lattice: squared distances and radii are exact, so
  # the two inclusion tests agree.
  p <- random_plot(400, seed = 11)
  radii <- c(4, 1.5, 2.5)
  res <- multi(radii, p$species, p$x, p$y, p$ba, zero = "exclude")
  expect_identical(res$r_values, radii)
  for (k in seq_along(radii)) {
    expect_identical(res$total_count[, k], count_total_cpp(p$x, p$y, radii[k], "none", NULL, "exclude"))
    expect_identical(res$con_count[, k],
                     count_con_cpp(p$species, p$x, p$y, radii[k], "none", NULL, "exclude"))
    single <- calculate_basal_area_simple(p$species, p$x, p$y, p$ba, radii[k], TRUE, "none", NULL,
                                          "exclude")
    inv <- multi(radii, p$species, p$x, p$y, p$ba, TRUE, zero = "exclude")
    expect_equal(inv$total_ba[, k], single$total_ba, tolerance = 1e-12)
    expect_equal(inv$con_ba[, k], single$con_ba, tolerance = 1e-12)
  }
  expect_identical(multi(radii, p$species, p$x, p$y, p$ba, zero = "exclude"), res)
})

test_that("columns follow the input order of the radii; duplicates repeat", {
  x <- c(0, 1, 4, 9)
  y <- c(0, 0, 0, 0)
  res <- multi(c(10, 2, 5), rep("a", 4), x, y, rep(1, 4))
  expect_identical(res$total_count[1, ], c(3, 1, 2))
  expect_identical(res$r_values, c(10, 2, 5))
  expect_identical(names(res), c("r_values", "con_ba", "total_ba", "con_count", "total_count"))
  expect_identical(attributes(res$con_ba), list(dim = c(4L, 3L)))
  res <- multi(c(5, 5), rep("a", 4), x, y, rep(1, 4))
  expect_identical(res$total_ba[, 1], res$total_ba[, 2])
})

test_that("a neighbour at exactly a radius counts for that radius", {
  res <- multi(c(5, 4.999), c("a", "a"), c(0, 3), c(0, 4), c(1, 1))
  expect_identical(res$total_count, matrix(c(1, 1, 0, 0), 2))
})

test_that("radii are checked first, then the other options", {
  cases <- list(
    list(r = numeric(0), msg = "`r_values` must contain at least one radius"),
    list(r = c(1, 0), msg = "`r_values` must be positive and finite"),
    list(r = c(1, -2), msg = "`r_values` must be positive and finite"),
    list(r = c(1, NA), msg = "`r_values` must be positive and finite"),
    list(r = c(1, Inf), msg = "`r_values` must be positive and finite")
  )
  for (case in cases) {
    expect_error(multi(case$r, "a", 1, 1, 1, edge = "x", bounds = c(1, 0), zero = "x"),
                 case$msg, fixed = TRUE)
  }
  expect_error(multi(1, "a", 1, 1, 1, edge = "x", zero = "x"), "`edge_correction`")
  expect_error(multi(1, "a", 1, 1, 1, zero = "x"), "`zero_distance`")
})

test_that("the safe edge test uses the largest radius for every column", {
  res <- multi(c(1, 3), c("a", "a"), c(2, 5), c(5, 5), c(1, 1), edge = "safe",
               bounds = c(0, 10, 0, 10))
  expect_identical(res$total_count, matrix(c(NA, 0, NA, 1), 2))
  expect_identical(res$con_ba, matrix(c(NA, 0, NA, 1), 2))
})

test_that("coincident pairs follow the policy in every column", {
  sp <- c("a", "a")
  x <- c(1, 1)
  expect_identical(multi(c(1, 2), sp, x, x, c(2, 3), zero = "include")$con_ba, matrix(c(3, 2, 3, 2), 2))
  expect_identical(multi(c(1, 2), sp, x, x, c(2, 3), zero = "exclude")$total_count, matrix(0, 2, 2))
  expect_error(multi(1, sp, x, x, c(2, 3), TRUE, zero = "include"), "inverse-distance")
  expect_error(multi(1, sp, x, x, c(2, 3), TRUE, zero = "error"), "identical coordinates")
  res <- multi(2, sp, x, x, c(2, 3), TRUE, "safe", c(0, 10, 0, 10), "error")
  expect_identical(res$total_count, matrix(NA_real_, 2, 1))
})

test_that("a NaN distance counts in every column", {
  res <- multi(c(1, 2), c("a", "a"), c(NA, 0), c(0, 0), c(2, 3))
  expect_identical(res$total_count, matrix(1, 2, 2))
  expect_identical(res$total_ba, matrix(c(3, 2, 3, 2), 2))
})

test_that("n = 0 gives four 0 x m matrices", {
  res <- multi(c(1, 2, 3), character(0), numeric(0), numeric(0), numeric(0))
  expect_identical(res$total_count, matrix(0, 0, 3))
  expect_identical(res$con_ba, matrix(0, 0, 3))
})

test_that("per-record vectors of other lengths are refused", {
  expect_error(multi(1, "a", 1, c(1, 2), 1), "`y` must have the same length as `x`", fixed = TRUE)
  expect_error(multi(1, "a", 1, 1, numeric(0)), "`ba`", fixed = TRUE)
})

test_that("sums are added in the order of the largest radius's scan", {
  p <- random_plot(200, width = 25, height = 20, seed = 13)
  p$ba <- p$ba * 10^runif(200, -8, 8)
  radii <- c(3, 1.2, 2)
  res <- multi(radii, p$species, p$x, p$y, p$ba, TRUE, zero = "exclude")
  expect_identical(res[c("con_ba", "total_ba")],
                   reference_multi_radius(p$species, p$x, p$y, p$ba, radii, TRUE))
})
