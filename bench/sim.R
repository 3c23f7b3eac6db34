# Simulated stem maps for the benchmarks.
#
# Plots are twice as wide as they are high and hold about 0.5 trees per m^2.
# Species abundances follow a broken-stick-like geometric series over
# `n_species` species; dbh (cm) follows a reverse-J (shifted exponential
# mixed with a few large trees), basal area in m^2. Records come in random
# order, as a census sorted by tag number would be, unrelated to position.

plot_dims <- function(n, density = 0.5) {
  area <- n / density
  height <- sqrt(area / 2)
  c(width = 2 * height, height = height)
}

sim_dbh <- function(n) {
  big <- runif(n) < 0.03
  dbh <- 1 + rexp(n, rate = 1 / 6)
  dbh[big] <- 30 + rexp(sum(big), rate = 1 / 25)
  dbh
}

sim_species <- function(n, n_species) {
  p <- 0.85^(seq_len(n_species) - 1)
  sprintf("sp%02d", sample.int(n_species, n, replace = TRUE, prob = p))
}

# Uniform: complete spatial randomness over the plot.
# Clustered: a Thomas process (parents at density kappa, offspring spread
# with a normal of sd `sigma` m, wrapped on the plot's torus so the intensity
# stays even); offspring share their parent's species, so conspecifics
# cluster as they do in real forests.
sim_plot <- function(n, pattern = c("uniform", "clustered"), n_species = 40,
                     density = 0.5, kappa = 0.002, sigma = 8, seed = 1) {
  pattern <- match.arg(pattern)
  set.seed(seed)
  d <- plot_dims(n, density)
  w <- d[["width"]]
  h <- d[["height"]]
  if (pattern == "uniform") {
    x <- runif(n, 0, w)
    y <- runif(n, 0, h)
    species <- sim_species(n, n_species)
  } else {
    n_par <- max(1L, round(kappa * w * h))
    px <- runif(n_par, 0, w)
    py <- runif(n_par, 0, h)
    parent_sp <- sim_species(n_par, n_species)
    k <- sample.int(n_par, n, replace = TRUE)
    x <- (px[k] + rnorm(n, 0, sigma)) %% w
    y <- (py[k] + rnorm(n, 0, sigma)) %% h
    species <- parent_sp[k]
  }
  dbh <- sim_dbh(n)
  list(
    x = x, y = y, species = species, dbh = dbh, ba = pi * (dbh / 200)^2,
    bounds = c(0, w, 0, h), pattern = pattern, n = n
  )
}
