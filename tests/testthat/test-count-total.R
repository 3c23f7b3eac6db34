msg <- list(
  len = "`bounds` must be a numeric vector of length 4: xmin, xmax, ymin, ymax",
  finite = "`bounds` must contain only finite values",
  order = "`bounds` must satisfy xmin < xmax and ymin < ymax",
  within = "All coordinates must lie within the provided `bounds`",
  edge = "`edge_correction` must be either 'none' or 'safe'",
  zero = "`zero_distance` must be one of 'include', 'exclude', or 'error'",
  same = "Distinct records have identical coordinates; set `zero_distance` to 'include' or 'exclude'"
)

count <- function(x, y, radius = 5, edge = "none", bounds = NULL, zero = "include") {
  count_total_cpp(x, y, radius, edge, bounds, zero)
}

test_that("counts agree with a brute-force loop on random plots", {
  for (seed in 1:3) {
    p <- random_plot(400, seed = seed)
    for (zero in c("include", "exclude")) {
      for (radius in c(0, 1, 2.5, 7)) {
        expect_identical(
          count(p$x, p$y, radius, zero = zero),
          rowSums(brute_within(p$x, p$y, radius, zero)) + 0
        )
      }
    }
  }
})

test_that("a neighbour at exactly the radius counts", {
  expect_identical(count(c(0, 3), c(0, 4), 5), c(1, 1))
  expect_identical(count(c(0, 3), c(0, 4), 4.999), c(0, 0))
})

test_that("coincident records follow the zero-distance policy", {
  x <- c(1, 1, 4)
  y <- c(2, 2, 2)
  expect_identical(count(x, y, zero = "include"), c(2, 2, 2))
  expect_identical(count(x, y, zero = "exclude"), c(1, 1, 2))
  expect_error(count(x, y, zero = "error"), msg$same, fixed = TRUE)
  expect_identical(count(c(0, 3), c(0, 4), zero = "error"), c(1, 1))
  # Both records fail the safe-edge test, so neither is scanned: no error.
  expect_identical(count(x, y + 2, 3, "safe", c(0, 10, 0, 10), "error"), c(NA, NA, 2))
  # Positions closer than about 1.5e-162 give a squared distance of 0.
  expect_identical(count(c(0, 1e-170), c(0, 1e-170), zero = "exclude"), c(0, 0))
})

test_that("radius 0 counts only coincident records", {
  x <- c(1, 1, 1, 2)
  y <- c(0, 0, 0, 0)
  expect_identical(count(x, y, 0, zero = "include"), c(2, 2, 2, 0))
  expect_identical(count(x, y, 0, zero = "exclude"), c(0, 0, 0, 0))
})

test_that("the safe edge correction gives NA, and NA records are still counted", {
  x <- c(1, 5, 9)
  y <- c(5, 5, 5)
  expect_identical(count(x, y, 4, "safe", c(0, 10, 0, 10)), c(NA, 2, NA))
  # A disc that touches the plot edge exactly is inside.
  expect_identical(count(x, y, 5, "safe", c(0, 10, 0, 10)), c(NA, 2, NA))
  # Without bounds the extent is that of the data.
  expect_identical(count(5, 5, 1, "safe"), NA_real_)
  expect_identical(count(5, 5, 1, "none"), 0)
})

test_that("n = 0 gives an empty vector but still validates the options", {
  expect_identical(count(numeric(0), numeric(0)), numeric(0))
  expect_error(count(numeric(0), numeric(0), bounds = c(0, 1)), msg$len, fixed = TRUE)
  expect_error(count(numeric(0), numeric(0), edge = "all"), msg$edge, fixed = TRUE)
  expect_error(count(numeric(0), numeric(0), zero = "keep"), msg$zero, fixed = TRUE)
})

test_that("options are validated in a fixed order, the first failure winning", {
  cases <- list(
    list(bounds = c(0, 10, 0), msg = msg$len),
    list(bounds = c(0, 10, 0, NA), msg = msg$finite),
    list(bounds = c(0, 10, 0, Inf), msg = msg$finite),
    list(bounds = c(10, 0, 0, 10), msg = msg$order),
    list(bounds = c(0, 10, 5, 5), msg = msg$order),
    list(bounds = c(NA, 0, 0, 10, 5), msg = msg$len),
    list(bounds = c(xmin = 0, ymin = 0, xmax = 10, ymax = 10), msg = msg$order),
    list(bounds = c(0, 10, 0, 10), edge = "Safe", zero = "x", msg = msg$edge),
    list(bounds = c(0, 1, 0, 1), edge = "Safe", msg = msg$within),
    list(bounds = c(0, 10, 0), edge = "x", zero = "x", msg = msg$len),
    list(edge = " safe", msg = msg$edge),
    list(edge = "", msg = msg$edge),
    list(edge = NA_character_, msg = msg$edge),
    list(zero = "Include", msg = msg$zero),
    list(zero = "exclude ", msg = msg$zero)
  )
  for (case in cases) {
    args <- list(x = c(1, 2), y = c(1, 2), radius = 1, edge = "none", bounds = NULL, zero = "include")
    args[names(case)[names(case) != "msg"]] <- case[names(case) != "msg"]
    expect_error(do.call(count, args), case$msg, fixed = TRUE)
  }
})

test_that("coordinates on a bound pass; NaN coordinates pass the bounds check", {
  expect_identical(count(c(0, 10), c(0, 10), 1, bounds = c(0, 10, 0, 10)), c(0, 0))
  expect_identical(count(c(NA, 1), c(1, 1), 1, bounds = c(0, 10, 0, 10)), c(1, 1))
  expect_identical(count(c(NA, 5), c(5, 5), 1, "safe", c(0, 10, 0, 10)), c(NA, 1))
})

test_that("vectors of different lengths are refused before any work", {
  expect_error(count(c(1, 2), 1), "`y` must have the same length as `x`", fixed = TRUE)
  expect_error(count(1, c(1, 2), bounds = c(0, 1)), "`y`", fixed = TRUE)
})
