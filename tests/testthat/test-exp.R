# The decay weights come from the package's own exponential, the same
# operations on every platform and at every kernel level, so their bits do
# not depend on the C library or the CPU.

test_that("weights have the same bits everywhere, from 1 down to subnormal and 0", {
  # Two trees of basal area 1 at distance d: each row receives
  # exp(-d / mu) exactly. With an integer d and mu a power of two the
  # exponent is exact, and the expected bits are fixed constants (they are
  # also those of glibc's exp on CPUs with FMA).
  cases <- list(
    list(d = 0, mu = 1, w = 1),
    list(d = 1, mu = 2, w = 0x1.368b2fc6f960ap-1),
    list(d = 1, mu = 1, w = 0x1.78b56362cef38p-2),
    list(d = 20, mu = 1, w = 0x1.1b48655f37267p-29),
    list(d = 300, mu = 1, w = 0x1.245639c3a49f7p-433),
    list(d = 708, mu = 1, w = 0x1.7c8ab2288c9abp-1022),
    list(d = 709, mu = 1, w = 0x0.8bfe55de02338p-1022),
    list(d = 740, mu = 1, w = 0x0.0000000000055p-1022),
    list(d = 744, mu = 1, w = 0x0.0000000000002p-1022),
    list(d = 745, mu = 1, w = 0x0.0000000000001p-1022),
    list(d = 746, mu = 1, w = 0),
    list(d = 1023, mu = 1, w = 0),
    list(d = 1100, mu = 1, w = 0)
  )
  for (level in list(NULL, "avx2", "portable")) {
    old <- options(mirel.kernels = level)
    for (case in cases) {
      res <- calculate_basal_area_decay(case$mu, c("a", "b"), c(0, case$d), c(0, 0), c(1, 1),
                                        case$d + 1, "exponential", "none", NULL, "include")
      expect_identical(res$total_ba_matrix, matrix(case$w, 2, 1), label = paste("d =", case$d))
    }
    # exp(-d^2 / mu^2): 26^2 and 27^2.
    res <- calculate_basal_area_decay(1, c("a", "b"), c(0, 26), c(0, 0), c(1, 1), 30,
                                      "exponential-normal", "none", NULL, "include")
    expect_identical(res$total_ba_matrix[1, 1], 0x1.ab048dc506ecp-976)
    res <- calculate_basal_area_decay(1, c("a", "b"), c(0, 27), c(0, 0), c(1, 1), 30,
                                      "exponential-normal", "none", NULL, "include")
    expect_identical(res$total_ba_matrix[1, 1], 0x0.00000004d74ep-1022)
    options(old)
  }
})

test_that("every kernel level gives the same sums when weights are subnormal or 0", {
  # A jittered lattice of spacing 1: with mu near 1/725 the nearest
  # neighbours weigh a subnormal amount and the diagonal ones 0, a range
  # where the vector exponential hands lanes to the scalar one.
  set.seed(11)
  side <- 24
  n <- side * side
  x <- rep(seq_len(side), side) - 0.5 + runif(n, -0.03, 0.03)
  y <- rep(seq_len(side), each = side) - 0.5 + runif(n, -0.03, 0.03)
  species <- sample(letters[1:3], n, replace = TRUE)
  ba <- runif(n, 0.01, 0.6)
  mu <- c(1 / 712, 1 / 725, 1 / 740, 0.02, 1, 1 / 600)
  run <- function(level, type) {
    old <- options(mirel.kernels = level)
    on.exit(options(old))
    m <- if (type == "exponential") mu else sqrt(mu)
    calculate_basal_area_decay(m, species, x, y, ba, 1.5, type, "safe", c(0, side, 0, side),
                               "include")
  }
  for (type in c("exponential", "exponential-normal")) {
    ref <- run(NULL, type)
    w <- ref$total_ba_matrix
    expect_true(any(w > 0 & w < .Machine$double.xmin, na.rm = TRUE))
    expect_true(any(w == 0, na.rm = TRUE))
    for (level in c("avx2", "portable")) {
      expect_identical(serialize(run(level, type), NULL), serialize(ref, NULL), label = level)
    }
  }
})
