ba_simple <- function(species, x, y, ba, radius = 5, inverse = FALSE, edge = "none",
                      bounds = NULL, zero = "include") {
  calculate_basal_area_simple(species, x, y, ba, radius, inverse, edge, bounds, zero)
}
msg_inverse <- "`zero_distance = 'include'` is undefined for inverse-distance weighting; use 'exclude'"

test_that("basal-area sums agree with a brute-force loop and repeat bit for bit", {
  for (seed in 1:3) {
    p <- random_plot(300, seed = seed)
    same <- outer(p$species, p$species, "==")
    d2 <- brute_d2(p$x, p$y)
    within <- brute_within(p$x, p$y, 4, "exclude")
    for (inverse in c(FALSE, TRUE)) {
      w <- if (inverse) within / sqrt(d2) else within + 0
      w[!within] <- 0
      w <- w * matrix(p$ba, nrow(w), ncol(w), byrow = TRUE)
      res <- ba_simple(p$species, p$x, p$y, p$ba, 4, inverse, zero = "exclude")
      expect_equal(res$total_ba, rowSums(w), tolerance = 1e-12)
      expect_equal(res$con_ba, rowSums(w * same), tolerance = 1e-12)
      expect_identical(ba_simple(p$species, p$x, p$y, p$ba, 4, inverse, zero = "exclude"), res)
    }
  }
})

test_that("the result is a named list of two plain vectors", {
  res <- ba_simple(c("a", "b"), c(0, 3), c(0, 4), c(1, 2))
  expect_identical(res, list(con_ba = c(0, 0), total_ba = c(2, 1)))
  empty <- ba_simple(character(0), numeric(0), numeric(0), numeric(0))
  expect_identical(empty, list(con_ba = numeric(0), total_ba = numeric(0)))
})

test_that("inverse-distance weights divide by the distance", {
  # Basal area 2 at distance 4 adds 0.5; the neighbour at 5 (the radius) adds 1/5.
  res <- ba_simple(c("a", "a", "b"), c(0, 4, 0), c(0, 0, 5), c(1, 2, 1), 5, TRUE)
  expect_identical(res$total_ba[1], 0.5 + 0.2)
  expect_identical(res$con_ba[1], 0.5)
})

test_that("coincident pairs follow the policy, checked before the species", {
  sp <- c("a", "b", "a")
  x <- c(1, 1, 3)
  y <- c(1, 1, 1)
  ba <- c(1, 2, 4)
  expect_identical(ba_simple(sp, x, y, ba, zero = "include")$total_ba, c(6, 5, 3))
  expect_identical(ba_simple(sp, x, y, ba, zero = "exclude")$total_ba, c(4, 4, 3))
  expect_identical(ba_simple(sp, x, y, ba, inverse = TRUE, zero = "exclude")$total_ba,
                   c(2, 2, 1.5))
  expect_error(ba_simple(sp, x, y, ba, zero = "error"), "identical coordinates")
  expect_error(ba_simple(sp, x, y, ba, inverse = TRUE, zero = "error"), "identical coordinates")
  expect_error(ba_simple(sp, x, y, ba, inverse = TRUE, zero = "include"), msg_inverse, fixed = TRUE)
  # No coincident pair: include with inverse weights is fine.
  expect_silent(ba_simple(sp, c(1, 2, 3), y, ba, inverse = TRUE, zero = "include"))
  # The coincident pair is too close to the edge to be scanned: no error.
  res <- ba_simple(sp, c(1, 1, 5), c(5, 5, 5), ba, 2, TRUE, "safe", c(0, 10, 0, 10), "include")
  expect_identical(res, list(con_ba = c(NA, NA, 0), total_ba = c(NA, NA, 0)))
})

test_that("edge-corrected records are NA but their basal area still counts", {
  res <- ba_simple(c("a", "a"), c(1, 4), c(5, 5), c(2, 3), 3, FALSE, "safe", c(0, 10, 0, 10))
  expect_identical(res, list(con_ba = c(NA, 2), total_ba = c(NA, 2)))
})

test_that("missing basal areas and coordinates propagate as NA or NaN", {
  res <- ba_simple(c("a", "a", "a"), c(0, 1, 2), c(0, 0, 0), c(NA, 1, NaN), 1.5)
  expect_identical(is.na(res$total_ba), c(FALSE, TRUE, FALSE))
  expect_identical(res$total_ba[c(1, 3)], c(1, 1))
  # A NaN coordinate is a candidate of every record whose cells hold it.
  res <- ba_simple(c("a", "a"), c(NA, 0), c(0, 0), c(2, 3), 1, TRUE)
  expect_true(all(is.na(res$total_ba)))
})

test_that("per-record vectors of other lengths are refused", {
  cases <- list(
    list(args = list("a", 1, c(1, 2), 1), msg = "`y` must have the same length as `x`"),
    list(args = list(c("a", "b"), 1, 1, 1), msg = "`species` must have the same length as `x`"),
    list(args = list("a", 1, 1, numeric(0)), msg = "`ba` must have the same length as `x`")
  )
  for (case in cases) expect_error(do.call(ba_simple, case$args), case$msg, fixed = TRUE)
})

test_that("sums are added in the order of the candidate scan", {
  p <- random_plot(250, width = 30, height = 20, seed = 5)
  p$ba <- p$ba * 10^runif(250, -8, 8) # magnitudes far apart, so order shows
  for (inverse in c(FALSE, TRUE)) {
    expect_identical(
      ba_simple(p$species, p$x, p$y, p$ba, 3, inverse, zero = "exclude"),
      reference_basal_area(p$species, p$x, p$y, p$ba, 3, inverse)
    )
  }
})
