con <- function(species, x, y, radius = 5, edge = "none", bounds = NULL, zero = "include") {
  count_con_cpp(species, x, y, radius, edge, bounds, zero)
}

# Same bytes, different encoding marks: one unmarked, one marked latin1.
e_acute <- function(mark) {
  s <- rawToChar(as.raw(0xe9))
  Encoding(s) <- mark
  s
}

test_that("conspecific counts agree with a brute-force loop on random plots", {
  for (seed in 1:3) {
    p <- random_plot(300, seed = seed)
    same <- outer(p$species, p$species, "==")
    for (zero in c("include", "exclude")) {
      within <- brute_within(p$x, p$y, 3, zero)
      expect_identical(con(p$species, p$x, p$y, 3, zero = zero), rowSums(within & same) + 0)
      # never above the total count
      expect_true(all(con(p$species, p$x, p$y, 3, zero = zero) <=
        count_total_cpp(p$x, p$y, 3, "none", NULL, zero)))
    }
  }
})

test_that("labels are the same species exactly when they are the same string", {
  x <- c(0, 1, 2, 3)
  y <- c(0, 0, 0, 0)
  cases <- list(
    list(species = c("a", "a", "b", "b"), want = c(1, 1, 1, 1)),
    list(species = c(NA, NA, "NA", "NA"), want = c(1, 1, 1, 1)),
    list(species = c(NA, "NA", "", ""), want = c(0, 0, 1, 1)),
    list(species = c(e_acute("unknown"), e_acute("latin1"), "a", "b"), want = c(0, 0, 0, 0)),
    list(species = c(e_acute("latin1"), e_acute("latin1"), "a", "A"), want = c(1, 1, 0, 0)),
    list(species = factor(c("b", "a", "b", "a")), want = c(1, 1, 1, 1)),
    list(species = c(1L, 2L, 1L, 1L), want = c(2, 0, 2, 2))
  )
  for (case in cases) expect_identical(con(case$species, x, y, 10), case$want)
})

test_that("coincident records of different species still trigger the zero-distance policy", {
  sp <- c("a", "b")
  expect_error(con(sp, c(1, 1), c(1, 1), zero = "error"), "identical coordinates")
  expect_identical(con(sp, c(1, 1), c(1, 1), zero = "include"), c(0, 0))
  expect_identical(con(c("a", "a"), c(1, 1), c(1, 1), zero = "include"), c(1, 1))
  expect_identical(con(c("a", "a"), c(1, 1), c(1, 1), zero = "exclude"), c(0, 0))
})

test_that("an edge-corrected record is NA yet still counted by its conspecifics", {
  res <- con(c("a", "a", "b"), c(1, 5, 6), c(5, 5, 5), 4, "safe", c(0, 10, 0, 10))
  expect_identical(res, c(NA, 1, 0))
})

test_that("the record count comes from species; x and y must match it", {
  expect_identical(con(character(0), numeric(0), numeric(0)), numeric(0))
  expect_error(con(character(0), numeric(0), numeric(0), zero = "x"), "`zero_distance`")
  expect_error(con("a", c(1, 2), c(1, 2)), "`x` must have the same length as `species`", fixed = TRUE)
  expect_error(con(c("a", "b"), c(1, 2), 1), "`y` must have the same length as `species`", fixed = TRUE)
})
