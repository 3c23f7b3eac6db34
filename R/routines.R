# The only caller of the five compiled routines. Each helper is named for
# what it computes over the records it is given. Every call runs without
# edge correction (the edge treatments are applied in R afterwards), so the
# plot is the extent of the records. A weight is whatever the caller sums:
# basal area, a size, or 0/1 to count a selected set of neighbours, which is
# exact in double arithmetic. A record is never its own neighbour, and one
# at exactly `radius` counts.

# Number of records within `radius` of each record.
count_within <- function(x, y, radius, zero_distance) {
  count_total_cpp(x, y, radius, "none", NULL, zero_distance)
}

# Number of records of the same species within `radius` of each record.
count_con_within <- function(species, x, y, radius, zero_distance) {
  count_con_cpp(species, x, y, radius, "none", NULL, zero_distance)
}

# Sum of the weights of the records within `radius` of each record (each
# divided by its distance with `inverse_distance`): list(total, con), con
# over the records of the same species.
weighted_sum_within <- function(species, x, y, weight, radius, zero_distance,
                                inverse_distance = FALSE) {
  r <- calculate_basal_area_simple(species, x, y, weight, radius, inverse_distance, "none", NULL,
                                   zero_distance)
  list(total = r$total_ba, con = r$con_ba)
}

# The same for several radii in one scan, one column per radius, with the
# numbers of records within each radius: list(total, con, n_total, n_con).
weighted_sums_within_radii <- function(species, x, y, weight, radii, zero_distance,
                                       inverse_distance = FALSE) {
  r <- calculate_neighborhood_multi_radius(species, x, y, weight, radii, inverse_distance, "none",
                                           NULL, zero_distance)
  list(total = r$total_ba, con = r$con_ba, n_total = r$total_count, n_con = r$con_count)
}

# Number of selected records (`selected`: 1 selected, 0 not) within `radius`
# of each record: list(total, con).
count_selected_within <- function(species, x, y, selected, radius, zero_distance) {
  weighted_sum_within(species, x, y, selected, radius, zero_distance)
}

# The same for several radii in one scan, one column per radius.
counts_selected_within_radii <- function(species, x, y, selected, radii, zero_distance) {
  r <- weighted_sums_within_radii(species, x, y, selected, radii, zero_distance)
  list(total = r$total, con = r$con)
}

# Sum of the weights within `radius`, each times the decay kernel at its
# distance, one column per decay parameter in `mu`: list(total, con).
decay_sums_within <- function(mu, species, x, y, weight, radius, decay, zero_distance) {
  r <- calculate_basal_area_decay(mu, species, x, y, weight, radius, decay, "none", NULL,
                                  zero_distance)
  list(total = r$total_ba_matrix, con = r$con_ba_matrix)
}
