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

# Census 2, five years later: `example_plot2`.
#
# Everything above is census 1 and must not change, so census 2 only draws
# random numbers after it. Each stem of census 1 reappears, dead or alive, and
# recruits are added:
# * deaths: a logistic model of the probability of death in five years, which
#   rises with the number of conspecific stems within 10 m (counted by brute
#   force among the stems of census 1, stems at the same position excluded, as
#   mirel does by default) and falls with dbh, so that small stems die more;
#   heterospecific neighbours have no effect. About 14% of the stems die.
#   Dead stems keep their tag, stem number, species and coordinates, with dbh
#   NA and status "dead", as in a ForestGEO census table;
# * growth: survivors gain a positive number of mm, more for larger stems;
# * recruits: new trees (new tags after the last one, one stem each) of 10 to
#   20 mm, placed near an adult of census 2 (dbh at least 50 mm) of their own
#   species, with the same wrapping at the plot edges as census 1.
#
# The table has one row per stem: the stems of census 1 in the same order,
# then the recruits.

census1 <- example_plot
n1 <- nrow(census1)

n_con10 <- integer(n1)
for (i in seq_len(n1)) {
  d2 <- (census1$x - census1$x[i])^2 + (census1$y - census1$y[i])^2
  n_con10[i] <- sum(d2 > 0 & d2 <= 100 & census1$species == census1$species[i])
}

logit_death <- -2.6 + 0.07 * n_con10 - 0.5 * (log(census1$dbh) - log(20))
dies <- runif(n1) < plogis(logit_death)

increment <- pmax(1, round(rgamma(n1, shape = 2, scale = (3 + 0.03 * census1$dbh) / 2)))

example_plot2 <- census1
example_plot2$dbh <- ifelse(dies, NA_integer_, census1$dbh + as.integer(increment))
example_plot2$status <- ifelse(dies, "dead", "alive")

adults <- example_plot2[!dies & example_plot2$dbh >= 50, ]
n_recruits <- 110
parent <- sample.int(nrow(adults), n_recruits, replace = TRUE)
recruits <- data.frame(
  tag = max(census1$tag) + seq_len(n_recruits),
  stem = 1L,
  species = adults$species[parent],
  x = round((adults$x[parent] + rnorm(n_recruits, 0, 5)) %% width, 1),
  y = round((adults$y[parent] + rnorm(n_recruits, 0, 5)) %% height, 1),
  dbh = as.integer(round(runif(n_recruits, 10, 20))),
  status = "alive"
)

example_plot2 <- rbind(example_plot2, recruits)
rownames(example_plot2) <- NULL

save(example_plot2, file = "data/example_plot2.rda", compress = "xz")
