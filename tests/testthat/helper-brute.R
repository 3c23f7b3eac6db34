# Brute-force references: every pair tested directly, no grid.

# Squared distances between all records, self excluded (Inf on the diagonal).
brute_d2 <- function(x, y) {
  d2 <- outer(x, x, "-")^2 + outer(y, y, "-")^2
  diag(d2) <- Inf
  d2
}

# Neighbour indicator under the usual rules: within the radius (squared
# distances compared), coincident records dropped when `exclude`.
brute_within <- function(x, y, radius, zero_distance = "include") {
  d2 <- brute_d2(x, y)
  within <- d2 <= radius * radius
  if (zero_distance == "exclude") within <- within & d2 != 0
  within
}

# A random plot with coordinates on a 0.5 m lattice, so that many pairs lie
# exactly at the radius or at the same position.
random_plot <- function(n, width = 60, height = 40, n_species = 4, seed = 1) {
  set.seed(seed)
  list(
    x = round(runif(n, 0, width) * 2) / 2,
    y = round(runif(n, 0, height) * 2) / 2,
    species = sample(letters[seq_len(n_species)], n, replace = TRUE),
    ba = runif(n, 0.001, 0.5)
  )
}
