# Result columns are labelled by the names a user gave the radii (and decay
# parameters), or by their values, never giving two radii one label.

p <- random_plot(250, seed = 11)
census <- data.frame(x = p$x, y = p$y, species = p$species, ba = p$ba, dbh = 10 + 100 * p$ba)
feet <- c(r3m = 3 / 0.3048, r6m = 6 / 0.3048)

test_that("named radii become the column suffixes of every function that takes radii", {
  plain <- unname(feet)
  named <- add_neighbourhood(census, feet, ba = "ba", mu = c(short = 2), size = "dbh",
                             index = c("hegyi", "nci"))
  unnamed <- add_neighbourhood(census, plain, ba = "ba", mu = 2, size = "dbh",
                               index = c("hegyi", "nci"))
  # Unnamed radii from feet are labelled by their value, rounded.
  expect_true(all(c("n_total_r9.843", "n_total_r19.69", "ba_exp_total_mu2") %in% names(unnamed)))
  new <- setdiff(names(named), names(census))
  expect_identical(sub("_(r3m|r6m|short)$", "", new),
                   sub("_(r9.843|r19.69|mu2)$", "", setdiff(names(unnamed), names(census))))
  expect_true(all(c("n_total_r3m", "n_het_r6m", "ba_con_r3m", "ba_exp_het_short",
                    "hegyi_total_r6m", "nci_con_r3m") %in% new))
  expect_identical(unname(as.list(named[new])),
                   unname(as.list(unnamed[setdiff(names(unnamed), names(census))])))

  s <- neighbour_summary(p$x, p$y, c(small = 3, large = 6), species = p$species, ba = p$ba)
  expect_identical(colnames(s$ba_het), c("small", "large"))
  expect_identical(unname(s$n_con),
                   unname(neighbour_summary(p$x, p$y, c(3, 6), species = p$species)$n_con))

  ix <- neighbour_index(p$x, p$y, census$dbh, c(small = 3, large = 6), species = p$species)
  expect_identical(names(ix), c("total_small", "con_small", "het_small",
                                "total_large", "con_large", "het_large"))
  expect_identical(unname(as.list(ix)),
                   unname(as.list(neighbour_index(p$x, p$y, census$dbh, c(3, 6),
                                                  species = p$species))))

  dec <- neighbour_decay(p$x, p$y, p$ba, mu = c(short = 1, long = 4), radius = 15)
  expect_identical(colnames(dec$total), c("short", "long"))

  # A function with one radius and no radius in its columns takes a name
  # and gives what the unnamed radius gives.
  expect_identical(neighbour_count(p$x, p$y, c(r3m = 3)), neighbour_count(p$x, p$y, 3))
  expect_identical(neighbour_basal_area(p$x, p$y, p$ba, c(r3m = 3)),
                   neighbour_basal_area(p$x, p$y, p$ba, 3))
  expect_identical(neighbour_decay(p$x, p$y, p$ba, 2, c(cut = 6))$total,
                   neighbour_decay(p$x, p$y, p$ba, 2, 6)$total)
})

test_that("two radii that round alike still get distinct labels", {
  r <- 3 / 0.3048
  close <- c(r, r * (1 + 1e-9), r * (1 + 2^-50), 1 / 3, 1 / 3 + 2^-54)
  expect_false(anyDuplicated(close) > 0)
  labels <- param_labels(close)
  expect_false(anyDuplicated(labels) > 0)
  # Labels read back as the values they stand for, in the same order.
  expect_equal(as.numeric(labels), close, tolerance = 1e-12)
  expect_identical(order(as.numeric(labels)), order(close))
  out <- add_neighbourhood(census, close[1:3], species = NULL)
  cols <- setdiff(names(out), names(census))
  expect_length(unique(cols), 3)
  # Each column holds its own radius's counts.
  for (k in 1:3) {
    expect_identical(out[[cols[k]]], neighbour_count(p$x, p$y, close[k])$total)
  }
  expect_length(unique(colnames(neighbour_summary(p$x, p$y, close)$n_total)), 5)
  expect_length(unique(names(neighbour_index(p$x, p$y, census$dbh, close[1:2]))), 2)
})
