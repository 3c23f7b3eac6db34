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

test_that("counts of many groups in one call agree with a pair loop per group", {
  set.seed(11)
  G <- 80
  k <- 20
  d <- data.frame(plot = rep(seq_len(G), each = k),
                  x = 500000 + round(runif(G * k, 0, 40)) / 2,
                  y = 4000000 + round(runif(G * k, 0, 40)) / 2,
                  species = sample(c("a", "b", "c"), G * k, TRUE))
  d$big <- runif(G * k) < 0.7
  # Local coordinates with full mantissas cannot be moved exactly: the
  # groups are then called one by one, with the same counts.
  local <- transform(d, x = x - 500000 + runif(G * k) * 1e-7, y = y - 4000000)
  for (tab in list(d, local)) {
    res <- add_neighbourhood(tab, c(2, 3.5), by = "plot", neighbours = "big")
    for (g in c(1, 37, G)) {
      i <- which(tab$plot == g)
      f <- list(x = tab$x[i], y = tab$y[i], species = tab$species[i], id = i)
      nb <- lapply(f, function(v) v[tab$big[i]])
      nb$ba <- rep(1, length(nb$x))
      ref <- brute_design(f, nb, c(2, 3.5))
      expect_equal(unname(as.matrix(res[i, c("n_total_r2", "n_total_r3.5")])), ref$n_total)
      expect_equal(unname(as.matrix(res[i, c("n_con_r2", "n_con_r3.5")])), ref$n_con)
    }
  }
  expect_null(mirel:::exact_minus(local$x, rep(-1024, nrow(local))))
  expect_identical(mirel:::exact_minus(d$x, rep(499968, nrow(d))), d$x - 499968)
})
