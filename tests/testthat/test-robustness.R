# Inputs that no R wrapper would pass but `.Call` accepts all the same: every
# routine must return a well-formed result or raise an R error.

multi <- function(r_values, species = c("a", "a", "b"), x = c(0, 1, 2), y = c(0, 0, 0)) {
  calculate_neighborhood_multi_radius(species, x, y, rep(1, length(x)), r_values, FALSE,
                                      "none", NULL, "include")
}

test_that("a factor of radii comes back as plain doubles, not as a broken factor", {
  res <- multi(factor(c("2", "1", "2")))
  # The radii are the factor's codes, 2 1 2; the element must be a vector R
  # can print and convert.
  expect_identical(res$r_values, c(2, 1, 2))
  expect_identical(res$total_count[, 2], c(1, 2, 1))
  expect_identical(res$total_count[, 1], c(2, 2, 2))
  expect_identical(format(res$r_values), c("2", "1", "2"))
  # A plain double vector of radii is handed back as it came, names included.
  expect_identical(multi(c(a = 1, b = 2))$r_values, c(a = 1, b = 2))
})

test_that("no routine writes into its arguments", {
  x <- c(0, 1, 2, 2)
  y <- c(0, 0, 0, 0)
  sp <- c("a", "b", "a", "a")
  ba <- c(1, 2, 3, 4)
  radii <- c(3, 1)
  copies <- lapply(list(x, y, sp, ba, radii), function(v) unserialize(serialize(v, NULL)))
  count_total_cpp(x, y, 2, "none", NULL, "include")
  count_con_cpp(sp, x, y, 2, "none", NULL, "include")
  calculate_basal_area_simple(sp, x, y, ba, 2, FALSE, "none", NULL, "include")
  calculate_basal_area_decay(radii, sp, x, y, ba, 2, "exponential", "none", NULL, "include")
  calculate_neighborhood_multi_radius(sp, x, y, ba, radii, FALSE, "none", NULL, "include")
  expect_identical(list(x, y, sp, ba, radii), copies)
})

test_that("degenerate plots and radii give results of the right shape", {
  one_spot <- rep(7, 20)
  cases <- list(
    list(x = one_spot, y = one_spot, radius = 0),
    list(x = one_spot, y = one_spot, radius = NaN),
    list(x = c(0, 1e300, -1e300), y = c(0, 0, 0), radius = 1e-300),
    list(x = c(-.Machine$double.xmax, .Machine$double.xmax), y = c(0, 1), radius = 1e300),
    list(x = c(NaN, 1, 2), y = c(0, 1e308, 5e-324), radius = 5e-324),
    list(x = c(Inf, -Inf, 0), y = c(0, NA, 1), radius = Inf),
    list(x = c(1, 2, 3), y = c(1, 2, 3), radius = -1)
  )
  for (case in cases) {
    n <- length(case$x)
    sp <- rep(c("a", "b"), length.out = n)
    ba <- rep(0.5, n)
    total <- count_total_cpp(case$x, case$y, case$radius, "none", NULL, "exclude")
    expect_true(is.double(total) && length(total) == n && is.null(attributes(total)))
    simple <- calculate_basal_area_simple(sp, case$x, case$y, ba, case$radius, FALSE, "safe",
                                          NULL, "exclude")
    expect_identical(lengths(simple), c(con_ba = n, total_ba = n))
    decay <- calculate_basal_area_decay(c(1, 1e-300, 1e300), sp, case$x, case$y, ba,
                                        case$radius, "exponential-normal", "none", NULL,
                                        "exclude")
    expect_identical(attributes(decay$total_ba_matrix), list(dim = c(n, 3L)))
  }
})

test_that("a result too large for memory raises R's error and leaks nothing", {
  # 2^21 records times 2^23 radii or decay parameters: 128 TiB per matrix,
  # beyond any machine's address space, so R cannot allocate it and says so.
  # The call's own objects, its arguments among them, must be released on
  # the way out rather than kept for the rest of the session.
  n <- 2^21
  m <- 2^23
  failing_calls <- list(
    function() {
      calculate_neighborhood_multi_radius(character(n), numeric(n), numeric(n), numeric(n),
                                          rep(1, m), FALSE, "none", NULL, "exclude")
    },
    function() {
      calculate_basal_area_decay(rep(1, m), character(n), numeric(n), numeric(n), numeric(n),
                                 1, "exponential", "none", NULL, "exclude")
    }
  )
  for (call in failing_calls) {
    before <- gc(full = TRUE)[2, 1]
    expect_error(call(), "cannot allocate", fixed = TRUE)
    after <- gc(full = TRUE)[2, 1]
    expect_lt(after - before, n / 2)
  }
})
