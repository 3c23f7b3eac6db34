# A stem far from the others must not change anyone's values, nor make the
# call slow: such a group is called part by part.

far_fixture <- function(n = 1000) {
  set.seed(7)
  plot <- list(x = 900 + round(runif(n, 0, 200)) / 2, y = 900 + round(runif(n, 0, 200)) / 2,
               species = sample(letters[1:4], n, TRUE), ba = runif(n, 0.01, 0.3))
  # A lone stem and a pair 1 m apart, all far off; the coordinates' largest
  # magnitude (1000) stays that of the plot, so the radius tolerance does too.
  far <- list(x = c(950, -1000, -999), y = c(-1000, 950, 950), species = c("a", "b", "b"),
              ba = c(0.1, 0.2, 0.3))
  list(plot = plot, all = Map(c, plot, far), n = n)
}

test_that("far-off stems are computed apart: the plot's values are those without them", {
  f <- far_fixture()
  a <- f$all
  n <- f$n
  # The fixture takes the split path.
  expect_gt(length(mirel:::reach_parts(a$x, a$y, 5)), 1)
  with <- neighbour_summary(a$x, a$y, c(2.5, 5), species = a$species, ba = a$ba)
  without <- neighbour_summary(f$plot$x, f$plot$y, c(2.5, 5), species = f$plot$species,
                               ba = f$plot$ba)
  for (s in names(with)) expect_identical(with[[s]][seq_len(n), , drop = FALSE], without[[s]])
  expect_identical(unname(with$n_total[n + 1:3, ]), matrix(c(0, 1, 1), 3, 2))
  within <- brute_within(a$x, a$y, 5, "exclude")
  expect_identical(unname(with$n_total[, 2]), as.double(rowSums(within)))
  expect_equal(unname(with$ba_total[, 2]), as.vector(within %*% a$ba))
  dw <- neighbour_decay(a$x, a$y, a$ba, c(0.5, 1), 5, species = a$species)
  dwo <- neighbour_decay(f$plot$x, f$plot$y, f$plot$ba, c(0.5, 1), 5, species = f$plot$species)
  for (s in names(dw)) expect_identical(dw[[s]][seq_len(n), , drop = FALSE], dwo[[s]])
})

test_that("a far-off stem in one group leaves every group's values as without it", {
  f <- far_fixture()
  d <- as.data.frame(f$all)
  d$plot <- rep(c("A", "B"), c(f$n + 3, 0))
  d <- rbind(d, transform(as.data.frame(f$plot), plot = "B"))
  res <- add_neighbourhood(d, c(2.5, 5), ba = "ba", by = "plot")
  ref <- add_neighbourhood(d[-(f$n + 1:3), ], c(2.5, 5), ba = "ba", by = "plot")
  cols <- grep("_r", names(res), value = TRUE)
  expect_identical(res[-(f$n + 1:3), cols], ref[, cols])
  expect_identical(res$n_total_r5[f$n + 1:3], c(0, 1, 1))
})
