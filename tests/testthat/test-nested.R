# Nested inventory plots (saplings recorded on a 2 m microplot, trees on a
# 7.3 m subplot around the same centre), computed as the inventory vignette
# does, against a brute-force pair loop with the area share of each stem's
# disc inside the circle of its neighbours written out in closed form.

# Area of the part of a disc of radius r, centred d from the centre of a
# circle of radius R, that lies inside that circle.
lens_area <- function(d, r, R) {
  if (d + r <= R) return(pi * r^2)
  if (d + R <= r) return(pi * R^2)
  if (d >= r + R) return(0)
  r^2 * acos((d^2 + r^2 - R^2) / (2 * d * r)) + R^2 * acos((d^2 + R^2 - r^2) / (2 * d * R)) -
    0.5 * sqrt((-d + r + R) * (d + r - R) * (d - r + R) * (d + r + R))
}

nested_plots <- function(n_plots, seed = 5) {
  set.seed(seed)
  one <- function(id) {
    n_tree <- rpois(1, 0.05 * pi * 7.3^2)
    n_sapling <- rpois(1, 0.6 * pi * 2^2)
    n <- n_tree + n_sapling
    data.frame(plot = id,
               dbh = c(round(12.7 + rgamma(n_tree, 2, 0.1), 1),
                       round(runif(n_sapling, 2.5, 12.6), 1)),
               distance = c(round(7.3 * sqrt(runif(n_tree)), 2),
                            round(2 * sqrt(runif(n_sapling)), 2)),
               azimuth = round(runif(n, 0, 360), 1),
               species = sample(c("fir", "beech"), n, TRUE))
  }
  d <- do.call(rbind, lapply(sprintf("N%02d", seq_len(n_plots)), one))
  d <- cbind(d, stem_xy(d$distance, d$azimuth))
  d$ba <- basal_area_m2(d$dbh, "cm")
  d
}

# Per stem: the count and basal area of the neighbours of class `nb` within
# r, both divided by the share of the stem's disc inside the circle of
# radius R; NA for stems that are not focal.
brute_nested <- function(d, focal, nb, r, R) {
  out <- matrix(NA_real_, nrow(d), 4, dimnames = list(NULL, c("n", "ba", "n_con", "ba_con")))
  for (i in which(focal)) {
    j <- which(d$plot == d$plot[i] & nb & seq_len(nrow(d)) != i)
    d2 <- (d$x[j] - d$x[i])^2 + (d$y[j] - d$y[i])^2
    j <- j[d2 <= r^2 & d2 > 0]
    con <- j[d$species[j] == d$species[i]]
    share <- lens_area(sqrt(d$x[i]^2 + d$y[i]^2), r, R) / (pi * r^2)
    out[i, ] <- c(length(j), sum(d$ba[j]), length(con), sum(d$ba[con])) / share
  }
  out
}

test_that("nested microplot and subplot covariates agree with a brute-force pair loop", {
  # The data of the inventory vignette: 60 plots, seed 5.
  d <- nested_plots(60)
  tree <- d$dbh >= 12.7
  expect_true(any(tree & d$distance <= 2) && any(!tree) && any(tree & d$distance > 2))
  d <- add_neighbourhood(d, c(tree4 = 4), ba = "ba", by = "plot", neighbours = tree,
                         bounds = circular_plot(0, 0, 7.3), edge_correction = "area")
  d <- add_neighbourhood(d, c(sapling1.5 = 1.5), ba = "ba", by = "plot",
                         focal = d$distance <= 2, neighbours = !tree,
                         bounds = circular_plot(0, 0, 2), edge_correction = "area")
  ref <- brute_nested(d, rep(TRUE, nrow(d)), tree, 4, 7.3)
  expect_gt(sum(ref[, "n"] > 0), 200)
  expect_equal(cbind(d$n_total_tree4, d$ba_total_tree4, d$n_con_tree4, d$ba_con_tree4),
               unname(ref), tolerance = 1e-9)
  ref <- brute_nested(d, d$distance <= 2, !tree, 1.5, 2)
  expect_gt(sum(ref[, "n"] > 0, na.rm = TRUE), 200)
  expect_equal(cbind(d$n_total_sapling1.5, d$ba_total_sapling1.5, d$n_con_sapling1.5,
                     d$ba_con_sapling1.5), unname(ref), tolerance = 1e-9)
  # The trees beyond the microplot have no sapling covariates.
  expect_true(all(is.na(d$n_total_sapling1.5[d$distance > 2])))
})
