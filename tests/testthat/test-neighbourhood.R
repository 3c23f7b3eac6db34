# The exported statistics: what the R layer adds to the compiled results.

set.seed(3)
n <- 60
x <- round(runif(n, 0, 30))
y <- round(runif(n, 0, 20))
species <- sample(c("a", "b", "c"), n, replace = TRUE)
ba <- runif(n, 0.01, 0.3)
bounds <- c(0, 30, 0, 20)

test_that("heterospecific values are total minus conspecific, and totals are the library's", {
  nb <- neighbour_count(x, y, 4, species, "safe", bounds)
  expect_named(nb, c("total", "con", "het"))
  expect_identical(nb$total, mirel:::count_total_cpp(x, y, 4, "safe", bounds, "exclude"))
  expect_identical(nb$het, nb$total - nb$con)

  s <- neighbour_basal_area(x, y, ba, 4, species, inverse_distance = TRUE)
  expect_identical(s$het, s$total - s$con)

  d <- suppressWarnings(neighbour_decay(x, y, ba, mu = c(1, 3), radius = 8, species = species))
  expect_named(d, c("total", "con", "het"))
  expect_identical(d$het, d$total - d$con)

  m <- neighbour_summary(x, y, c(2, 4), species, ba)
  expect_named(m, c("n_total", "n_con", "n_het", "ba_total", "ba_con", "ba_het"))
  expect_identical(m$n_het, m$n_total - m$n_con)
  expect_identical(m$ba_het, m$ba_total - m$ba_con)
})

test_that("without species only totals are returned", {
  expect_named(neighbour_count(x, y, 4), "total")
  expect_named(neighbour_basal_area(x, y, ba, 4), "total")
  expect_named(neighbour_decay(x, y, ba, 2, 6), "total")
  expect_named(neighbour_summary(x, y, 4, ba = ba), c("n_total", "ba_total"))
  expect_named(neighbour_summary(x, y, 4), "n_total")
})

test_that("matrix columns are labelled by radius or decay parameter, in input order", {
  m <- neighbour_summary(x, y, c(10, 2.5, 0.125), species)
  expect_identical(dimnames(m$n_con), list(NULL, radius = c("10", "2.5", "0.125")))
  expect_identical(unname(m$n_total[, "2.5"]), unname(m$n_total[, 2]))
  d <- suppressWarnings(neighbour_decay(x, y, ba, mu = c(5, 1e-4), radius = 6))
  expect_identical(dimnames(d$total), list(NULL, mu = c("5", "0.0001")))
})

test_that("a stem without coordinates is nobody's neighbour and gets NA", {
  xm <- replace(x, 7, NA)
  full <- neighbour_count(xm, y, 4, species)
  without <- neighbour_count(x[-7], y[-7], 4, species[-7])
  expect_identical(as.list(full[-7, ]), as.list(without))
  expect_true(all(is.na(full[7, ])))
  m <- neighbour_summary(xm, replace(y, 9, NA), c(2, 4), species, ba)
  expect_true(all(is.na(m$ba_con[c(7, 9), ])))
  expect_false(anyNA(m$ba_con[-c(7, 9), ]))
})

test_that("basal area follows the stated dbh unit", {
  ba_mm <- basal_area_m2(c(100, NA, 0), "mm")
  expect_equal(ba_mm, c(pi / 4 * 0.01, NA, 0))
  expect_identical(basal_area_m2(10, "cm"), ba_mm[1])
  expect_equal(basal_area_m2(0.1, "m"), ba_mm[1])
  expect_equal(basal_area_m2(1, "in"), pi / 4 * 0.0254^2)
})
