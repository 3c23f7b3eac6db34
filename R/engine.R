# The one mechanism behind every exported statistic.
#
# Whatever the user gave is first normalised into "stems": coordinates,
# species codes, a weight (basal area) and a group id per row, plus which
# rows are focal (get values) and which are neighbours (count for the focal
# rows). Optionally a second table of neighbour-only stems ("others").
#
# Then, per group, the records the compiled routines see are built: the
# focal rows and the neighbour rows, each with a weight that is 0 for a
# record that is only focal. A count of selected neighbours is a sum of 0/1
# weights, which is exact in double arithmetic, and a basal-area sum over
# the selected neighbours is a sum of weights that are 0 elsewhere, so one
# call of the routines gives exactly what the design asks for. The
# routines run without edge correction and with the radius raised by a
# tolerance (see `radius_tolerance()`); the edge treatment is applied in R
# afterwards, per radius.

# How much each radius passed to the routines exceeds the user's. Decimal
# coordinates are not exact in binary: two stems exactly r apart in the
# coordinates the user wrote can have a squared distance that rounds a
# little above r^2, by a few units in the last place of the coordinates'
# magnitude. 16 units of 2^-52 of (magnitude + r) is far above that error
# and far below any distance that matters (0.04 micrometres at coordinates
# of 10^7 m). It also keeps the grid cells wider than any pair at the
# user's radius, so such a pair always lies in neighbouring cells.
radius_tolerance <- function(radius, magnitude) {
  16 * .Machine$double.eps * (magnitude + radius)
}

# A stems table for the engine. `group` is an integer id (NA: not
# computed), `focal` and `neighbour` logical. `species` is NULL or a
# character vector of codes shared with any other table of the same call.
new_stems <- function(x, y, species = NULL, ba = NULL, group = NULL, focal = NULL,
                      neighbour = NULL) {
  n <- length(x)
  mapped <- !is.na(x) & !is.na(y)
  list(
    x = as.double(x), y = as.double(y), species = species, ba = ba,
    group = if (is.null(group)) rep(1L, n) else group,
    focal = if (is.null(focal)) rep(TRUE, n) else focal,
    neighbour = if (is.null(neighbour)) rep(TRUE, n) else neighbour,
    mapped = mapped
  )
}

# Missing basal areas, as `na_ba` says: "omit" drops such stems from the
# neighbours, "zero" keeps them with no basal area, "propagate" keeps the NA
# (it then spreads to the sums of every stem that has them as a neighbour),
# and "error" stops, naming how many there are and the three choices.
apply_na_ba <- function(stems, na_ba, arg = "ba", option = "na_ba") {
  if (is.null(stems$ba)) return(stems)
  missing <- is.na(stems$ba) & stems$neighbour & stems$mapped
  k <- sum(missing)
  if (k == 0) return(stems)
  switch(na_ba,
    error = stop_arg(paste0(
      "`%s` is NA for %d of %d stems. Choose what such a stem is with `%s`: ",
      "\"omit\" (nobody's neighbour), \"zero\" (a neighbour without %s) ",
      "or \"propagate\" (NA in the sums of every stem that has it as a neighbour)"
    ), arg, k, length(stems$ba), option, if (arg == "ba") "basal area" else "size"),
    omit = stems$neighbour[missing] <- FALSE,
    zero = stems$ba[missing] <- 0
  )
  stems
}

na_ba_words <- c("error", "omit", "zero", "propagate")

match_na_ba <- function(v, arg = "na_ba") {
  match_option(v, na_ba_words,
               sprintf("`%s` must be one of 'error', 'omit', 'zero' or 'propagate'", arg))
}

# Calls a compiled routine; its errors (coincident stems under "error",
# say) become plain R errors like the argument checks.
routine <- function(expr) {
  tryCatch(expr, "Rcpp::exception" = function(e) stop_arg("%s", conditionMessage(e)))
}

# The records of one group as the routines see them.
group_records <- function(stems, others, g, need_species) {
  in_g <- !is.na(stems$group) & stems$group == g & stems$mapped
  fi <- which(in_g & stems$focal)
  if (is.null(others)) {
    ri <- which(in_g & (stems$focal | stems$neighbour))
    rec <- list(
      x = stems$x[ri], y = stems$y[ri],
      species = if (need_species) stems$species[ri],
      nb = stems$neighbour[ri],
      ba = if (!is.null(stems$ba)) stems$ba[ri],
      focal_pos = match(fi, ri)
    )
  } else {
    oi <- which(!is.na(others$group) & others$group == g & others$mapped & others$neighbour)
    rec <- list(
      x = c(stems$x[fi], others$x[oi]), y = c(stems$y[fi], others$y[oi]),
      species = if (need_species) c(stems$species[fi], others$species[oi]),
      nb = c(rep(FALSE, length(fi)), rep(TRUE, length(oi))),
      ba = if (!is.null(stems$ba)) c(stems$ba[fi], others$ba[oi]),
      focal_pos = seq_along(fi)
    )
  }
  rec$rows <- fi
  rec
}

# Runs the plan. `radii`: the radii for counts and sums (NULL for none);
# `count`: whether counts are wanted; `sum_ba`: whether basal-area sums are;
# `mu`: decay parameters (NULL for none), summed within max(radii) or
# `decay_radius`. Returns a named list of n x m matrices (n rows of
# `stems`, NA for rows that are not focal), names "n_total", "n_con",
# "ba_total", "ba_con", "decay_total", "decay_con" as computed, with one
# column per radius or decay parameter. `edge` is the edge treatment and
# `shapes` the plot shape of each group (see `group_shapes()`);
# `group_labels` name the groups in messages.
run_plan <- function(stems, others = NULL, radii = NULL, count = TRUE, sum_ba = FALSE,
                     inverse_distance = FALSE, mu = NULL, decay = "exponential",
                     decay_radius = NULL, zero_distance = "exclude", edge = "none",
                     shapes = NULL, group_labels = NULL) {
  n <- length(stems$x)
  with_species <- !is.null(stems$species)
  m <- length(radii)
  out <- list()
  blank <- function(k) matrix(NA_real_, n, k)
  if (count && m > 0) {
    out$n_total <- blank(m)
    if (with_species) out$n_con <- blank(m)
  }
  if (sum_ba && m > 0) {
    out$ba_total <- blank(m)
    if (with_species) out$ba_con <- blank(m)
  }
  if (!is.null(mu)) {
    out$decay_total <- blank(length(mu))
    if (with_species) out$decay_con <- blank(length(mu))
    if (is.null(decay_radius)) decay_radius <- max(radii)
  }

  groups <- sort(unique(stems$group[stems$focal & stems$mapped & !is.na(stems$group)]))
  for (g in groups) {
    rec <- group_records(stems, others, g, with_species)
    if (length(groups) > 1 || !is.null(group_labels)) {
      rec$group_label <- if (is.null(group_labels)) g else group_labels[g]
    }
    shape <- shapes[[as.character(g)]]
    if (is.null(shape)) shape <- extent_shape(rec$x, rec$y)
    scan <- check_inside(rec, shape, max(c(radii, decay_radius)))
    rec <- add_edge_records(rec, edge, shape, max(c(radii, decay_radius)))
    sp <- if (with_species) rec$species else rep("1", length(rec$x))
    magnitude <- max(abs(c(rec$x, rec$y)), 0)
    w_n <- as.double(rec$nb)
    all_nb <- all(rec$nb)
    w_ba <- if (sum_ba || !is.null(mu)) ifelse(rec$nb, rec$ba, 0)
    keep <- rec$focal_pos
    rows <- rec$rows
    put <- function(name, v) out[[name]][rows, ] <<- as.matrix(v)[keep, , drop = FALSE]

    if (m > 0 && (count || sum_ba)) {
      r_call <- radii + radius_tolerance(radii, magnitude)
      if (m == 1) {
        if (sum_ba) {
          r <- routine(calculate_basal_area_simple(sp, rec$x, rec$y, w_ba, r_call,
                                                   inverse_distance, "none", NULL, zero_distance))
          put("ba_total", r$total_ba)
          if (with_species) put("ba_con", r$con_ba)
        }
        if (count && all_nb) {
          put("n_total", routine(count_total_cpp(rec$x, rec$y, r_call, "none", NULL,
                                                 zero_distance)))
          if (with_species) {
            put("n_con", routine(count_con_cpp(sp, rec$x, rec$y, r_call, "none", NULL,
                                               zero_distance)))
          }
        } else if (count) {
          r <- routine(calculate_basal_area_simple(sp, rec$x, rec$y, w_n, r_call, FALSE,
                                                   "none", NULL, zero_distance))
          put("n_total", r$total_ba)
          if (with_species) put("n_con", r$con_ba)
        }
      } else {
        r <- NULL
        if (sum_ba) {
          r <- routine(calculate_neighborhood_multi_radius(
            sp, rec$x, rec$y, w_ba, r_call, inverse_distance, "none", NULL, zero_distance
          ))
          put("ba_total", r$total_ba)
          if (with_species) put("ba_con", r$con_ba)
        }
        if (count) {
          if (all_nb && !is.null(r)) {
            put("n_total", r$total_count)
            if (with_species) put("n_con", r$con_count)
          } else {
            r <- routine(calculate_neighborhood_multi_radius(
              sp, rec$x, rec$y, w_n, r_call, FALSE, "none", NULL, zero_distance
            ))
            put("n_total", r$total_ba)
            if (with_species) put("n_con", r$con_ba)
          }
        }
      }
    }
    if (!is.null(mu)) {
      r_call <- decay_radius + radius_tolerance(decay_radius, magnitude)
      r <- routine(calculate_basal_area_decay(mu, sp, rec$x, rec$y, w_ba, r_call, decay,
                                              "none", NULL, zero_distance))
      put("decay_total", r$total_ba_matrix)
      if (with_species) put("decay_con", r$con_ba_matrix)
    }
    out <- finish_edge(out, rows, rec, edge, shape, radii, mu, decay, decay_radius, magnitude,
                       inverse_distance, scan)
  }
  out
}

# Heterospecific = total - conspecific, placed after the conspecific one;
# without species only the totals.
split_species <- function(total, con) {
  if (is.null(con)) return(list(total = total))
  list(total = total, con = con, het = total - con)
}
