# The vectorised kernels process up to eight records of a cell side by side.
# These cases check them where that could go wrong: many records per cell
# (blocks and partial blocks, each record skipping itself), the multi-radius
# test at the rounding boundary of the square root, and which NaN a sum
# keeps.

# Sums in scan order by brute force for a plot that fits in one cell (the
# radius exceeds both sides): there the scan order is ascending index.
one_cell_sums <- function(x, y, ba, species, radius, inverse) {
  n <- length(x)
  total <- con <- numeric(n)
  for (i in seq_len(n)) {
    for (j in seq_len(n)[-i]) {
      d2 <- (x[j] - x[i])^2 + (y[j] - y[i])^2
      if (d2 > radius * radius) next
      w <- if (inverse) ba[j] / sqrt(d2) else ba[j]
      total[i] <- total[i] + w
      if (species[j] == species[i]) con[i] <- con[i] + w
    }
  }
  list(con_ba = con, total_ba = total)
}

test_that("sums over crowded cells match an in-order brute force bit for bit", {
  set.seed(7)
  for (n in c(1, 2, 7, 8, 9, 16, 17, 40)) {
    x <- runif(n, 0, 10)
    y <- runif(n, 0, 6)
    ba <- runif(n, 0.01, 1)
    sp <- sample(c("a", "b", "c"), n, replace = TRUE)
    for (inverse in c(FALSE, TRUE)) {
      got <- calculate_basal_area_simple(sp, x, y, ba, 11, inverse, "none", NULL, "exclude")
      expect_identical(got, one_cell_sums(x, y, ba, sp, 11, inverse))
      multi <- calculate_neighborhood_multi_radius(sp, x, y, ba, 11, inverse, "none", NULL,
                                                   "exclude")
      expect_identical(as.vector(multi$total_ba), got$total_ba)
      expect_identical(as.vector(multi$con_ba), got$con_ba)
    }
  }
})

test_that("multi-radius counts follow the rounded distance, not the squared radius", {
  # Distances whose rounded square root equals the radius although d2
  # exceeds radius^2, or the reverse, on a grid of awkward radii.
  set.seed(3)
  x <- c(0, round(runif(300, -3, 3), 3))
  y <- c(0, round(runif(300, -3, 3), 3))
  radii <- c(0.1, 0.3, 0.7, 1.1, 2.9, sqrt(2), 3)
  got <- calculate_neighborhood_multi_radius(rep("a", length(x)), x, y, rep(1, length(x)),
                                             radii, FALSE, "none", NULL, "include")
  d <- sqrt(outer(x, x, "-")^2 + outer(y, y, "-")^2)
  diag(d) <- Inf
  for (k in seq_along(radii)) {
    expect_identical(got$total_count[, k], rowSums(d <= radii[k]) + 0)
  }
  # A pair whose distance, rounded, equals the radius although d2 > r * r:
  # the multi-radius summary counts it (distance <= radius), the single-radius
  # count does not (d2 <= r * r).
  dx <- 2.06
  dy <- 1.15
  r <- sqrt(dx * dx + dy * dy)
  expect_true(dx * dx + dy * dy > r * r)
  got <- calculate_neighborhood_multi_radius(c("a", "a"), c(0, dx), c(0, dy), c(1, 1),
                                             c(r, 5), FALSE, "none", NULL, "include")
  expect_identical(got$total_count, matrix(c(1, 1, 1, 1), 2))
  expect_identical(count_total_cpp(c(0, dx), c(0, dy), r, "none", NULL, "include"), c(0, 0))
})

test_that("a sum meeting both NA and NaN keeps the first one met", {
  # Record 1's candidates come in index order (one cell): NaN, then NA.
  x <- c(0, 1, 2)
  y <- c(0, 0, 0)
  ba <- c(1, NaN, NA)
  got <- calculate_basal_area_simple(c("a", "a", "a"), x, y, ba, 5, FALSE, "none", NULL,
                                     "include")
  expect_identical(got$total_ba[1], NaN)
  got <- calculate_basal_area_simple(c("a", "a", "a"), x, y, ba[c(1, 3, 2)], 5, FALSE, "none",
                                     NULL, "include")
  expect_identical(got$total_ba[1], NA_real_)
})

test_that("repeated calls give bit-identical results", {
  set.seed(11)
  n <- 3000
  x <- runif(n, 0, 200)
  y <- runif(n, 0, 100)
  ba <- runif(n, 0.01, 1)
  sp <- sample(letters[1:8], n, replace = TRUE)
  run <- function() {
    list(
      calculate_basal_area_simple(sp, x, y, ba, 9, TRUE, "safe", c(0, 200, 0, 100), "exclude"),
      calculate_basal_area_decay(c(2, 5, 9), sp, x, y, ba, 9, "exponential", "none", NULL,
                                 "exclude"),
      calculate_neighborhood_multi_radius(sp, x, y, ba, c(3, 9, 6), FALSE, "none", NULL,
                                          "include")
    )
  }
  expect_identical(run(), run())
})
