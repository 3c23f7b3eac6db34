decay <- function(mu, species, x, y, ba, radius = 5, type = "exponential", edge = "none",
                  bounds = NULL, zero = "include") {
  calculate_basal_area_decay(mu, species, x, y, ba, radius, type, edge, bounds, zero)
}

test_that("two trees at distance 2 weight each other by the kernel", {
  for (type in c("exponential", "exponential-normal")) {
    res <- decay(c(2, 4), c("a", "b"), c(0, 2), c(0, 0), c(1, 3), type = type)
    k <- if (type == "exponential") exp(c(-1, -0.5)) else exp(c(-1, -0.25))
    expect_identical(res$total_ba_matrix, matrix(c(3 * k[1], 1 * k[1], 3 * k[2], 1 * k[2]), 2))
    expect_identical(res$con_ba_matrix, matrix(0, 2, 2))
    expect_identical(names(res), c("con_ba_matrix", "total_ba_matrix"))
    expect_identical(names(attributes(res$total_ba_matrix)), "dim")
  }
})

test_that("sums agree with a brute-force loop and repeat bit for bit", {
  p <- random_plot(300, seed = 7)
  d <- sqrt(brute_d2(p$x, p$y))
  within <- brute_within(p$x, p$y, 6, "exclude")
  same <- outer(p$species, p$species, "==")
  bam <- matrix(p$ba, 300, 300, byrow = TRUE)
  mu <- c(1, 3.5, 10)
  for (type in c("exponential", "exponential-normal")) {
    res <- decay(mu, p$species, p$x, p$y, p$ba, 6, type, zero = "exclude")
    for (k in seq_along(mu)) {
      w <- if (type == "exponential") exp(-d / mu[k]) else exp(-d^2 / mu[k]^2)
      w[!within] <- 0
      expect_equal(res$total_ba_matrix[, k], rowSums(w * bam), tolerance = 1e-12)
      expect_equal(res$con_ba_matrix[, k], rowSums(w * bam * same), tolerance = 1e-12)
    }
    expect_identical(decay(mu, p$species, p$x, p$y, p$ba, 6, type, zero = "exclude"), res)
  }
})

test_that("checks run in order: mu present, decay type, mu values, then the grid", {
  cases <- list(
    list(mu = numeric(0), type = "bogus", msg = "`mu_values` must contain at least one value"),
    list(mu = 0, type = "Exponential", msg = "Unknown decay type"),
    list(mu = 1, type = "exponential ", msg = "Unknown decay type"),
    list(mu = c(1, -0), type = "exponential", msg = "`mu_values` must be positive and finite"),
    list(mu = c(1, NA), type = "exponential", msg = "`mu_values` must be positive and finite"),
    list(mu = Inf, type = "exponential-normal", msg = "`mu_values` must be positive and finite"),
    list(mu = 1, type = "exponential", msg = "`bounds` must contain only finite values")
  )
  for (case in cases) {
    expect_error(
      decay(case$mu, "a", 1, 1, 1, type = case$type, edge = "x", bounds = c(0, NA, 0, 1), zero = "x"),
      case$msg, fixed = TRUE
    )
  }
})

test_that("coincident pairs follow the policy, even when both rows are closed", {
  args <- list(mu = 2, species = c("a", "a"), x = c(1, 1), y = c(1, 1), ba = c(2, 3))
  res <- do.call(decay, c(args, zero = "include"))
  expect_identical(res$total_ba_matrix, matrix(c(3, 2), 2))
  expect_identical(res$con_ba_matrix, matrix(c(3, 2), 2))
  res <- do.call(decay, c(args, zero = "exclude"))
  expect_identical(res$total_ba_matrix, matrix(c(0, 0), 2))
  expect_error(do.call(decay, c(args, zero = "error")), "identical coordinates")
  expect_error(
    do.call(decay, c(args, edge = "safe", bounds = list(c(0, 10, 0, 10)), zero = "error")),
    "identical coordinates"
  )
})

test_that("a closed row is NA while its basal area still reaches open neighbours", {
  res <- decay(c(1, 1), c("a", "a"), c(1, 4), c(5, 5), c(2, 3), 3, "exponential", "safe",
               c(0, 10, 0, 10))
  expect_identical(res$total_ba_matrix, matrix(c(NA, 2 * exp(-3), NA, 2 * exp(-3)), 2))
  expect_identical(res$con_ba_matrix, res$total_ba_matrix)
})

test_that("labels are compared by their bytes", {
  latin1 <- rawToChar(as.raw(0xe9))
  Encoding(latin1) <- "latin1"
  unmarked <- rawToChar(as.raw(0xe9))
  x <- c(0, 1, 3, 4)
  sp <- c(NA, "NA", latin1, unmarked)
  res <- decay(1, sp, x, rep(0, 4), rep(1, 4), 1.5)
  expect_identical(res$con_ba_matrix, res$total_ba_matrix)
  expect_true(all(res$con_ba_matrix > 0))
})

test_that("n = 0 gives 0 x m matrices; duplicate mu values give identical columns", {
  res <- decay(c(1, 2), character(0), numeric(0), numeric(0), numeric(0))
  expect_identical(res, list(con_ba_matrix = matrix(0, 0, 2), total_ba_matrix = matrix(0, 0, 2)))
  p <- random_plot(50, seed = 3)
  res <- decay(c(3, 3), p$species, p$x, p$y, p$ba, 4)
  expect_identical(res$total_ba_matrix[, 1], res$total_ba_matrix[, 2])
})

test_that("per-record vectors of other lengths are refused", {
  expect_error(decay(1, "a", 1, 1, c(1, 2)), "`ba` must have the same length as `x`", fixed = TRUE)
  expect_error(decay(1, c("a", "b"), 1, 1, 1), "`species`", fixed = TRUE)
})

test_that("pair contributions are added in the fixed order", {
  # At radius 2.5 on the 0.5 m lattice, pairs 1.5 m and 2 m apart on the two
  # axes lie exactly at the radius, many of them in diagonal cells: cells
  # beyond the radius are skipped, and these must not be.
  p <- random_plot(200, width = 25, height = 20, seed = 9)
  p$ba <- p$ba * 10^runif(200, -8, 8)
  for (radius in c(3, 2.5)) {
    for (normal in c(FALSE, TRUE)) {
      type <- if (normal) "exponential-normal" else "exponential"
      expect_identical(
        decay(c(0.7, 3), p$species, p$x, p$y, p$ba, radius, type, zero = "exclude"),
        reference_decay(c(0.7, 3), p$species, p$x, p$y, p$ba, radius, normal),
        info = radius
      )
    }
  }
})

test_that("sums do not depend on how the grid is cut into tiles", {
  # The rows are swept in tiles of grid cells; tiles of one
  # record's worth up to the whole plot must give the same bytes, with
  # coincident records, missing coordinates and basal areas, and closed rows.
  p <- random_plot(600, width = 60, height = 20, seed = 21)
  p$x[c(5, 77)] <- c(NA, NaN)
  p$y[300] <- NA
  p$ba[c(9, 400)] <- c(NA, NaN)
  p$x[12] <- p$x[13]
  p$y[12] <- p$y[13]
  calls <- list(
    list(mu = c(0.7, 3, 8), type = "exponential", edge = "none", bounds = NULL, zero = "include"),
    list(mu = 2, type = "exponential-normal", edge = "safe", bounds = c(0, 60, 0, 20),
         zero = "exclude"),
    list(mu = c(1, 2, 3, 4, 5, 6, 7, 8, 9), type = "exponential", edge = "safe", bounds = NULL,
         zero = "exclude")
  )
  old <- options(mirel.decay_tile_records = NULL)
  on.exit(options(old))
  for (a in calls) {
    run <- function() {
      decay(a$mu, p$species, p$x, p$y, p$ba, 2.5, a$type, a$edge, a$bounds, a$zero)
    }
    whole <- run()
    for (size in c(1, 15, 40, 90, 250)) {
      options(mirel.decay_tile_records = size)
      expect_identical(serialize(run(), NULL), serialize(whole, NULL), info = size)
    }
    options(mirel.decay_tile_records = NULL)
  }
  options(mirel.decay_tile_records = 1)
  expect_error(decay(1, p$species, p$x, p$y, p$ba, 2.5, zero = "error"),
               "Distinct records have identical coordinates", fixed = TRUE)
})
