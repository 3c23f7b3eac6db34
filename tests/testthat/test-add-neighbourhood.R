# The data-frame front end: which columns it adds, their names and values.

census <- data.frame(
  tag = 1:8,
  gx = c(1, 2, 4, 8, 1, 2, 4, 8),
  gy = c(1, 1, 2, 3, 1, 1, 2, 3),
  sp = factor(c("a", "b", "a", "a", "b", "b", "a", "b")),
  ba = c(0.1, 0.2, 0.3, 0.4, 0.1, 0.2, 0.3, 0.4),
  census = rep(c(1, 2), each = 4)
)

test_that("columns are named after the statistic and the radius or decay parameter", {
  out <- suppressWarnings(add_neighbourhood(census, c(5, 2.5, 5), species = "sp", ba = "ba", mu = c(1, 3),
                           x = "gx", y = "gy", by = "census"))
  new <- c(
    paste0(rep(c("n_total", "n_con", "n_het", "ba_total", "ba_con", "ba_het"), each = 2),
           c("_r5", "_r2.5")),
    paste0(rep(c("ba_exp_total", "ba_exp_con", "ba_exp_het"), each = 2), c("_mu1", "_mu3"))
  )
  expect_identical(names(out), c(names(census), new))
  expect_identical(out[names(census)], census)

  out <- add_neighbourhood(census, 5, species = NULL, ba = "ba", mu = 2, decay = "exponential-normal",
                           inverse_distance = TRUE, x = "gx", y = "gy", by = "census")
  expect_identical(setdiff(names(out), names(census)),
                   c("n_total_r5", "iba_total_r5", "ba_expn_total_mu2"))
})

test_that("values are those of the vector functions, computed within each group", {
  out <- suppressWarnings(add_neighbourhood(census, c(2, 5), species = "sp", ba = "ba", mu = 2, x = "gx", y = "gy",
                           by = "census", edge_correction = "safe", bounds = c(0, 10, 0, 10)))
  for (g in 1:2) {
    rows <- census$census == g
    s <- neighbour_summary(census$gx[rows], census$gy[rows], c(2, 5), census$sp[rows], census$ba[rows],
                           edge_correction = "safe", bounds = c(0, 10, 0, 10))
    expect_identical(out$n_con_r2[rows], unname(s$n_con[, "2"]))
    expect_identical(out$ba_het_r5[rows], unname(s$ba_het[, "5"]))
    d <- suppressWarnings(neighbour_decay(census$gx[rows], census$gy[rows], census$ba[rows], 2, 5, census$sp[rows],
                         edge_correction = "safe", bounds = c(0, 10, 0, 10)))
    expect_identical(out$ba_exp_con_mu2[rows], unname(d$con[, 1]))
  }
  # Without `by` each stem also meets the other census's stems, each at the
  # same position as one of its own census (its twin, excluded by default).
  grouped <- add_neighbourhood(census, 5, species = "sp", x = "gx", y = "gy", by = "census")
  pooled <- add_neighbourhood(census, 5, species = "sp", x = "gx", y = "gy")
  expect_identical(pooled$n_total_r5, 2 * grouped$n_total_r5)
})

test_that("running again replaces the columns instead of adding copies", {
  once <- add_neighbourhood(census, 5, species = "sp", x = "gx", y = "gy")
  twice <- add_neighbourhood(once, 5, species = "sp", x = "gx", y = "gy", zero_distance = "include")
  expect_identical(names(twice), names(once))
  expect_identical(twice$n_total_r5 - once$n_total_r5, rep(1, 8))
})

test_that("rows whose group is NA get NA", {
  census$census[3] <- NA
  out <- add_neighbourhood(census, 5, species = "sp", x = "gx", y = "gy", by = "census")
  expect_identical(is.na(out$n_con_r5), seq_len(8) == 3)
})
