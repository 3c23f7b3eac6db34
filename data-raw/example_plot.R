# Simulates `example_plot`, the example census shipped in data/.
#
# A 200 m x 100 m (2 ha) plot of a tropical-style forest, one census:
# * about 3,000 trees of 45 species, with the abundances drawn from a
#   lognormal distribution, so that a few species are common and many are rare
#   (the usual species-abundance curve of a forest plot);
# * clustered positions: each species is a Thomas cluster process (cluster
#   centres placed at random, trees scattered around them with a normal
#   displacement), common species in larger, looser clusters, rare ones in
#   tight ones; positions wrap around the plot edges, so the density does not
#   drop near them;
# * diameters at breast height in mm, as measured in ForestGEO censuses: at
#   least 10 mm, a reverse-J (truncated Pareto) distribution, with each
#   species either an understorey (up to 150 mm), midstorey (up to 400 mm) or
#   canopy species (up to 1,500 mm), the
#   canopy species with a heavier tail;
# * about 3% of the trees have two to four stems: the extra stems share the
#   tree's tag and coordinates and are thinner;
# * coordinates recorded to 0.1 m, as in the field.
#
# Run from the package root: Rscript data-raw/example_plot.R

set.seed(20240615)

width <- 200
height <- 100
n_species <- 45
n_trees <- 3000

# Species abundances: lognormal weights, multinomial counts, ranked.
weights <- rlnorm(n_species, meanlog = 0, sdlog = 1.6)
abundance <- sort(as.vector(rmultinom(1, n_trees, weights)), decreasing = TRUE)
abundance <- abundance[abundance > 0]
codes <- sprintf("sp%02d", seq_along(abundance))

# Size class of each species: mostly midstorey, some canopy and understorey.
size_class <- sample(c("understorey", "midstorey", "canopy"), length(codes),
                     replace = TRUE, prob = c(0.3, 0.45, 0.25))
max_dbh <- c(understorey = 150, midstorey = 400, canopy = 1500)[size_class]
# Canopy species keep more of their stems into the large sizes.
pareto_shape <- c(understorey = 1.5, midstorey = 1.1, canopy = 0.7)[size_class]

# Truncated Pareto between 10 mm and the species' maximum: many small stems,
# few large ones.
r_dbh <- function(n, upper, shape) {
  u <- runif(n)
  lo <- 10^-shape
  hi <- upper^-shape
  round((lo - u * (lo - hi))^(-1 / shape))
}

# Thomas process wrapped on the plot: parents uniform, offspring normal.
r_cluster <- function(n, trees_per_cluster, sigma) {
  n_parents <- max(1, round(n / trees_per_cluster))
  px <- runif(n_parents, 0, width)
  py <- runif(n_parents, 0, height)
  parent <- sample.int(n_parents, n, replace = TRUE)
  list(
    x = (px[parent] + rnorm(n, 0, sigma)) %% width,
    y = (py[parent] + rnorm(n, 0, sigma)) %% height
  )
}

trees <- do.call(rbind, lapply(seq_along(codes), function(s) {
  n <- abundance[s]
  common <- n / max(abundance)
  pos <- r_cluster(n, trees_per_cluster = 5 + 25 * common, sigma = 4 + 12 * common)
  dbh <- r_dbh(n, max_dbh[[s]], pareto_shape[[s]])
  data.frame(species = codes[s], x = pos$x, y = pos$y, dbh = dbh)
}))
trees <- trees[order(trees$x, trees$y), ]
trees$tag <- seq_len(nrow(trees))
trees$stem <- 1L

# Multi-stem trees: extra stems at the tree's coordinates, thinner than it.
multi <- sample(trees$tag, round(0.03 * nrow(trees)))
extra <- trees[rep(match(multi, trees$tag), sample(1:3, length(multi), replace = TRUE)), ]
extra$dbh <- pmax(10, round(extra$dbh * runif(nrow(extra), 0.2, 0.8)))
extra$stem <- stats::ave(extra$tag, extra$tag, FUN = seq_along) + 1L

example_plot <- rbind(trees, extra)
example_plot <- example_plot[order(example_plot$tag, example_plot$stem), ]
example_plot$x <- round(example_plot$x, 1)
example_plot$y <- round(example_plot$y, 1)
example_plot$dbh <- as.integer(example_plot$dbh)
example_plot <- example_plot[c("tag", "stem", "species", "x", "y", "dbh")]
rownames(example_plot) <- NULL

save(example_plot, file = "data/example_plot.rda", compress = "xz")
