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

# Brute-force neighbourhood of designs: focal stems (fx, fy, fsp, fid) and
# neighbour stems (nx, ny, nsp, nba, nid); a neighbour is never the focal
# stem itself (same id). Coordinates are compared as given, so fixtures use
# lattices whose squared distances are exact. Returns matrices (focal x
# radius, focal x mu).
brute_design <- function(f, nb, radii, zero_distance = "exclude", inverse_distance = FALSE,
                         mu = NULL, decay = "exponential", decay_radius = max(radii)) {
  d2 <- outer(f$x, nb$x, "-")^2 + outer(f$y, nb$y, "-")^2
  other <- outer(f$id, nb$id, "!=")
  if (zero_distance == "exclude") other <- other & d2 > 0
  same_sp <- if (!is.null(f$species)) outer(f$species, nb$species, "==") else TRUE
  ba <- matrix(nb$ba, nrow(d2), ncol(d2), byrow = TRUE)
  w <- if (inverse_distance) ba / sqrt(d2) else ba
  per_radius <- function(fun) sapply(radii, fun)
  sum_where <- function(m, within) rowSums(ifelse(within, m, 0))
  res <- list(
    n_total = per_radius(function(r) rowSums(other & d2 <= r^2)),
    n_con = per_radius(function(r) rowSums(other & d2 <= r^2 & same_sp))
  )
  if (!is.null(nb$ba)) {
    res$ba_total <- per_radius(function(r) sum_where(w, other & d2 <= r^2))
    res$ba_con <- per_radius(function(r) sum_where(w, other & d2 <= r^2 & same_sp))
  }
  if (!is.null(mu)) {
    kern <- function(m) if (decay == "exponential") exp(-sqrt(d2) / m) else exp(-d2 / m^2)
    within <- other & d2 <= decay_radius^2
    res$decay_total <- sapply(mu, function(m) sum_where(ba * kern(m), within))
    res$decay_con <- sapply(mu, function(m) sum_where(ba * kern(m), within & same_sp))
  }
  lapply(res, function(m) matrix(m, nrow = length(f$x)))
}
