test_that("every instruction set gives the same bytes", {
  # The kernels are built for several instruction sets and the best one the
  # CPU has is used; "mirel.kernels" limits the choice. Whichever runs, the
  # outputs, NaN payloads included, and the errors must be the same.
  # Dense enough that most records have more than 8 pairs of higher index;
  # NA and NaN coordinates in both orders, so that a distance made of an NA
  # and a NaN square shows which one it kept.
  p <- random_plot(700, width = 30, height = 20, n_species = 5, seed = 33)
  p$x[c(5, 77)] <- c(NA, NaN)
  p$y[c(6, 78, 300)] <- c(NaN, NA, NA)
  p$ba[c(9, 400)] <- c(NA, NaN)
  p$species[c(20, 21)] <- NA
  p$x[12] <- p$x[13]
  p$y[12] <- p$y[13]
  bounds <- c(0, 30, 0, 20)
  calls <- list(
    function(zero) mirel:::count_total_cpp(p$x, p$y, 3, "none", NULL, zero),
    function(zero) mirel:::count_con_cpp(p$species, p$x, p$y, 3, "safe", bounds, zero),
    function(zero) {
      mirel:::calculate_basal_area_simple(p$species, p$x, p$y, p$ba, 3, FALSE, "none", NULL, zero)
    },
    function(zero) {
      if (zero == "include") zero <- "exclude"
      mirel:::calculate_basal_area_simple(p$species, p$x, p$y, p$ba, 3, TRUE, "safe", bounds, zero)
    },
    function(zero) {
      mirel:::calculate_neighborhood_multi_radius(p$species, p$x, p$y, p$ba, c(1, 2.5, 4), FALSE,
                                                  "none", NULL, zero)
    },
    function(zero) {
      if (zero == "include") zero <- "exclude"
      mirel:::calculate_neighborhood_multi_radius(p$species, p$x, p$y, p$ba, c(4, 0.5, 3, 1, 2),
                                                  TRUE, "safe", bounds, zero)
    },
    function(zero) {
      mirel:::calculate_basal_area_decay(c(0.5, 2, 6), p$species, p$x, p$y, p$ba, 3,
                                         "exponential", "none", NULL, zero)
    },
    function(zero) {
      mirel:::calculate_basal_area_decay(1:5, p$species, p$x, p$y, p$ba, 3,
                                         "exponential-normal", "safe", bounds, zero)
    }
  )
  outcome <- function(f, zero) {
    tryCatch(serialize(f(zero), NULL), error = conditionMessage)
  }
  old <- options(mirel.kernels = NULL)
  on.exit(options(old))
  for (k in seq_along(calls)) {
    for (zero in c("include", "exclude", "error")) {
      options(mirel.kernels = NULL)
      best <- outcome(calls[[k]], zero)
      # Only the coincident pair under `error` fails; every other call
      # returns its result, so the results themselves are compared.
      expect_identical(is.raw(best), zero != "error", info = paste(k, zero))
      for (level in c("portable", "avx2")) {
        options(mirel.kernels = level)
        expect_identical(outcome(calls[[k]], zero), best, info = paste(k, zero, level))
      }
    }
  }
})

test_that("decay sums of a plot without NaN inputs are the same on every instruction set", {
  # Without NaN among the coordinates and basal areas the AVX-512 kernels
  # update a whole row with one masked vector addition. An infinite basal
  # area whose weight underflows to 0 makes NaN rows; the safe edge closes
  # rows; small tiles split pairs between sweeps.
  p <- random_plot(700, width = 30, height = 20, n_species = 4, seed = 7)
  p$ba[3] <- Inf
  p$x[12] <- p$x[13]
  p$y[12] <- p$y[13]
  bounds <- c(0, 30, 0, 20)
  calls <- list(
    function() {
      mirel:::calculate_basal_area_decay(c(0.5, 2, 6), p$species, p$x, p$y, p$ba, 3,
                                         "exponential", "none", NULL, "include")
    },
    function() {
      mirel:::calculate_basal_area_decay(c(0.01, 1, 3, 9), p$species, p$x, p$y, p$ba, 3,
                                         "exponential-normal", "safe", bounds, "exclude")
    },
    function() {
      mirel:::calculate_basal_area_decay(2, p$species, p$x, p$y, p$ba, 3,
                                         "exponential", "none", NULL, "exclude")
    },
    # A kernel factor that underflows to 0 (weight 1 for every pair).
    function() {
      mirel:::calculate_basal_area_decay(c(1e200, 4), p$species, p$x, p$y, p$ba, 3,
                                         "exponential-normal", "none", NULL, "include")
    }
  )
  old <- options(mirel.kernels = NULL, mirel.decay_tile_records = 60)
  on.exit(options(old))
  for (k in seq_along(calls)) {
    options(mirel.kernels = NULL)
    best <- serialize(calls[[k]](), NULL)
    for (level in c("portable", "avx2")) {
      options(mirel.kernels = level)
      expect_identical(serialize(calls[[k]](), NULL), best, info = paste(k, level))
    }
  }
})
