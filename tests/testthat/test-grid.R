# The grid is observable through records with a NaN coordinate: such a record
# sits in column 0 (NaN x) or row 0 (NaN y) and, its squared distance being
# NaN, is counted by every record whose 3 x 3 cells hold it.

nan_candidate_counts <- function(x, y, radius, bounds) {
  count_total_cpp(c(NA, x), c(0, y), radius, "none", bounds, "include")[-1] -
    count_total_cpp(x, y, radius, "none", bounds, "include")
}

test_that("cell size follows the spread of the records or the radius, whichever is larger", {
  # Bounds 100 x 50 and 100 records: cell side 100 / sqrt(100) = 10 > 5.
  x <- seq(0.5, 99.5, length.out = 99)
  y <- rep(5, 99)
  seen <- nan_candidate_counts(x, y, 5, c(0, 100, 0, 50))
  expect_identical(seen, as.numeric(x < 20))
  # With radius 20 the cells are 20 wide: columns 0 and 1 see the NaN record.
  seen <- nan_candidate_counts(x, y, 20, c(0, 100, 0, 50))
  expect_identical(seen, as.numeric(x < 40))
  # Its row is 0 as well: records two rows up (y >= 20 with 10 m cells) miss it.
  y <- seq(0.25, 49.75, length.out = 99)
  seen <- nan_candidate_counts(rep(5, 99), y, 5, c(0, 100, 0, 50))
  expect_identical(seen, as.numeric(y < 20))
})

test_that("a record exactly on the upper bound lies in the last cell", {
  # Cells of 10 m: (100, 50) is in column 10, two columns away from column 8.
  x <- c(100, 85, 79.9)
  y <- c(50, 50, 50)
  expect_identical(count_total_cpp(x, y, 5, "none", c(0, 100, 0, 50), "include"), c(0, 0, 0))
  expect_identical(count_total_cpp(x, y, 15, "none", c(0, 100, 0, 50), "include"), c(1, 2, 1))
})

test_that("a NaN x in record 0 puts every record in one column", {
  x <- c(NA, 0, 50, 100)
  y <- c(0, 0, 0.5, 0)
  # Without bounds the x extent is NaN, so there is one column and each
  # record sees the NaN record; the others are too far apart to count.
  expect_identical(count_total_cpp(x, y, 1, "none", NULL, "include"), c(3, 1, 1, 1))
})

test_that("a NaN x in record 0 with a long y span and a tiny radius stays small", {
  expect_identical(count_total_cpp(c(NA, 0), c(0, 2e6), 1e-3, "none", NULL, "include"), c(1, 1))
  n <- 1e5
  y <- seq(0, 1e6, length.out = n)
  res <- count_total_cpp(c(NA, rep(0, n - 1)), y, 1e-3, "none", NULL, "include")
  # The NaN record is a candidate of the records in its 3 x 3 cells only.
  expect_identical(res[-1], as.numeric(y[-1] < 2 * 1e6 / sqrt(n)))
  # Infinite x values of one sign make the x span NaN too (-Inf - -Inf).
  expect_identical(count_total_cpp(c(-Inf, -Inf), c(0, 2e6), 1e-3, "none", NULL, "include"), c(1, 1))
  # A NaN y in record 0 is harmless: the y extent is NaN and there is one row.
  expect_identical(count_total_cpp(c(0, 2e6), c(NA, 0), 1e-3, "none", NULL, "include"), c(1, 1))
})

test_that("all records at one point, or a single record, need one cell", {
  expect_identical(count_total_cpp(rep(3, 4), rep(3, 4), 1, "none", NULL, "exclude"), rep(0, 4))
  expect_identical(count_total_cpp(rep(3, 4), rep(3, 4), 1, "none", NULL, "include"), rep(3, 4))
  expect_identical(count_total_cpp(3, 3, 0, "none", NULL, "include"), 0)
})
