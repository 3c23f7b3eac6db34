# The one mechanism behind every exported statistic.
#
# Whatever the user gave is first normalised into "stems": coordinates,
# species codes, a weight and a group id per row, plus which rows are focal
# (get values) and which are neighbours (count for the focal rows).
# Optionally a second table of neighbour-only stems ("others").
#
# Then, per group, the records the compiled routines see are built: the
# focal rows and the neighbour rows, each with a weight that is 0 for a
# record that is only focal. A count of selected neighbours is a sum of 0/1
# weights, which is exact in double arithmetic, and a weighted sum over the
# selected neighbours is a sum of weights that are 0 elsewhere, so one call
# of the routines gives exactly what the design asks for. The routines run
# without edge correction and with the radius raised by a tolerance (see
# `radius_tolerance()`); the edge treatment is applied in R afterwards, per
# radius.

# Runs the plan. `radii`: the radii for counts and sums (NULL for none);
# `count`: whether counts are wanted; `sum_weights`: whether sums of the
# stems' weights are (`rec$ba`: basal area, a size for an index, 0/1);
# `mu`: decay parameters (NULL for none), summed within max(radii) or
# `decay_radius`. Returns a named list of n x m matrices (n rows of
# `stems`, NA for rows that are not focal), names "n_total", "n_con",
# "sum_total", "sum_con", "decay_total", "decay_con" as computed, with one
# column per radius or decay parameter. `edge` is the edge treatment and
# `shapes` the plot of each group: a table from `group_shapes()`, or a list
# of shapes (or NULL for the extent of the group's stems) named by group
# id; `group_labels` name the groups in messages; `outside` says what
# becomes of stems outside their plot (see `settle_outside()`). With
# `larger`, each group's records go to `larger_values()` instead (stems
# and others then carry `size`), for the count and basal area of the
# larger neighbours. With `vectors`, a statistic of one column may come as
# the plain vector the routine gave (one plot, every stem focal, no edge
# share or cut), which saves a copy of it.
#
# Everything that can be done for all groups at once is: the records of
# every group are gathered in one pass (`plan_records()`), the inside tests
# and edge shares are computed per batch of plots of one form and size
# (`plan_geometry()`), the tolerances per group by vector arithmetic. The
# loop over groups only slices each group's run of records, calls the
# routines and puts their values in place into one record-level matrix per
# statistic, whose focal rows are written into the result once.
run_plan <- function(stems, others = NULL, radii = NULL, count = TRUE, sum_weights = FALSE,
                     inverse_distance = FALSE, mu = NULL, decay = "exponential",
                     decay_radius = NULL, zero_distance = "exclude", edge = "none",
                     shapes = NULL, group_labels = NULL, outside = "error", larger = FALSE,
                     vectors = FALSE) {
  n <- length(stems$x)
  with_species <- !is.null(stems$species)
  m <- length(radii)
  radial <- m > 0 && (count || sum_weights)
  names_out <- c(if (count && m > 0) c("n_total", if (with_species) "n_con"),
                 if (sum_weights && m > 0) c("sum_total", if (with_species) "sum_con"),
                 if (!is.null(mu)) c("decay_total", if (with_species) "decay_con"))
  # Larger neighbours only (see `larger_values()`): the count, the sum and
  # the conspecific sum.
  if (larger) names_out <- c("n_total", "sum_total", if (with_species) "sum_con")
  if (!is.null(mu) && is.null(decay_radius)) decay_radius <- max(radii)
  width <- function(s) if (startsWith(s, "decay")) length(mu) else m
  blank <- function() {
    lapply(stats::setNames(names_out, names_out), function(s) matrix(NA_real_, n, width(s)))
  }

  groups <- focal_groups(stems)
  G <- length(groups)
  if (G == 0) return(blank())
  labels <- if (!is.null(group_labels)) group_labels[groups] else if (G > 1) as.character(groups)
  tab <- as_shape_table(shapes, max(groups))

  rec <- plan_records(stems, others, groups, with_species)
  rec <- plan_geometry(rec, tab, groups, edge, labels, max(c(radii, decay_radius)), outside)
  rec <- add_edge_records(rec, edge, tab, groups, max(c(radii, decay_radius)), labels)
  mag <- if (G == 1) {
    abs_max(rec$x, rec$y)
  } else {
    group_max(pmax.int(abs(rec$x), abs(rec$y)), rec$gi, G)
  }
  check_tolerance(rec, mag, min(c(radii, decay_radius)), labels)

  all_nb <- if (G == 1) all(rec$nb) else tabulate(rec$gi[!rec$nb], G) == 0
  # Species codes and 0/1 weights only where a routine reads them: a plain
  # count of every record needs neither.
  plain_count <- count && m == 1 && !sum_weights && is.null(mu) && all(all_nb)
  sp <- if (with_species) rec$species else if (!plain_count) rep("1", length(rec$x))
  # 0/1 weights where counts are sums of weights: not where every record is
  # a neighbour and the counts come with the basal-area sums or from the
  # count routine.
  w_n <- if (count && m > 0 && !plain_count && !(all(all_nb) && (m == 1 || sum_weights))) {
    as.double(rec$nb)
  }
  w_sum <- if (sum_weights || !is.null(mu)) {
    w <- rec$ba
    if (!all(all_nb)) w[!rec$nb] <- 0
    w
  }
  r_call <- if (radial) {
    rr <- rep(radii, each = G)
    matrix(rr + radius_tolerance(rr, rep(mag, times = m)), G, m)
  } else {
    matrix(0, G, 1)
  }
  d_call <- if (!is.null(mu)) decay_radius + radius_tolerance(decay_radius, mag)

  # The routines for one group's records.
  group_values <- function(x, y, sp, w_n, w_sum, r_call, d_call, all_nb, size) {
    if (larger) {
      nb <- if (is.null(w_n)) rep.int(TRUE, length(x)) else w_n > 0
      return(larger_values(x, y, if (with_species) sp, size, w_sum, nb, r_call, zero_distance))
    }
    v <- list()
    if (radial && m == 1) {
      if (sum_weights) {
        r <- weighted_sum_within(sp, x, y, w_sum, r_call, zero_distance, inverse_distance)
        v$sum_total <- r$total
        if (with_species) v$sum_con <- r$con
      }
      if (count && all_nb) {
        v$n_total <- count_within(x, y, r_call, zero_distance)
        if (with_species) v$n_con <- count_con_within(sp, x, y, r_call, zero_distance)
      } else if (count) {
        r <- count_selected_within(sp, x, y, w_n, r_call, zero_distance)
        v$n_total <- r$total
        if (with_species) v$n_con <- r$con
      }
    } else if (radial) {
      r <- NULL
      if (sum_weights) {
        r <- weighted_sums_within_radii(sp, x, y, w_sum, r_call, zero_distance, inverse_distance)
        v$sum_total <- r$total
        if (with_species) v$sum_con <- r$con
      }
      if (count && all_nb && !is.null(r)) {
        v$n_total <- r$n_total
        if (with_species) v$n_con <- r$n_con
      } else if (count) {
        r <- counts_selected_within_radii(sp, x, y, w_n, r_call, zero_distance)
        v$n_total <- r$total
        if (with_species) v$n_con <- r$con
      }
    }
    if (!is.null(mu)) {
      r <- decay_sums_within(mu, sp, x, y, w_sum, d_call, decay, zero_distance)
      v$decay_total <- r$total
      if (with_species) v$decay_con <- r$con
    }
    v
  }

  k <- 0L
  # One bar for the call (see `progress_reporter()`): the scan's own share
  # for one group, the share of the groups done for many.
  report <- progress_reporter()
  step <- max(1L, G %/% 100L)
  all_focal <- all(rec$focal)
  fpos <- if (all_focal) seq_along(rec$x) else which(rec$focal)
  # Groups whose records fall apart into parts that cannot reach each other
  # (a misplaced stem far off), called part by part (see `far_parts()`).
  parts <- far_parts(rec, G, r_call, d_call)
  # The routines report their progress only where `with_progress()` asks.
  quiet <- options(mirel.progress = FALSE)
  on.exit(options(quiet), add = TRUE)
  tryCatch({
    if (G == 1 && rec$whole && !length(parts)) {
      k <- 1L
      vals <- with_progress(report, group_values(rec$x, rec$y, sp, w_n, w_sum, r_call[1, ], d_call,
                                                 all_nb, rec$size))
    } else {
      # Each group's values go straight into their rows of one matrix per
      # statistic, in record order (assignments in place: linear in the
      # records, and no per-group objects left for the garbage collector).
      n_rec <- length(rec$x)
      vals <- lapply(stats::setNames(names_out, names_out),
                     function(s) matrix(NA_real_, n_rec, width(s)))
      start <- rec$start
      end <- rec$end
      split_group <- logical(G)
      split_group[as.integer(names(parts))] <- TRUE
      # Counts of many groups: one call on all of them, set apart (see
      # `packed_counts()`); the groups it cannot settle are called below.
      todo <- seq_len(G)
      if (G >= PACK_MIN && count && m > 0 && !sum_weights && is.null(mu) && !length(parts) &&
          zero_distance != "error") {
        pk <- with_progress(report, packed_counts(rec, G, sp, w_n, r_call, zero_distance,
                                                  with_species))
        if (!is.null(pk)) {
          for (s in names(pk$vals)) vals[[s]] <- pk$vals[[s]]
          todo <- pk$todo
        }
      }
      # The values of records i of group k. One group (a focal subset, or
      # parts far apart) shows its scans' progress; many groups show the
      # share of the groups done.
      values_of <- function(i, k) {
        group_values(rec$x[i], rec$y[i], sp[i], w_n[i], w_sum[i], r_call[k, ], d_call[k],
                     all_nb[k], rec$size[i])
      }
      for (k in todo) {
        runs <- if (split_group[k]) parts[[as.character(k)]] else list(start[k]:end[k])
        for (i in runs) {
          v <- if (G == 1) with_progress(report, values_of(i, k)) else values_of(i, k)
          for (s in names_out) vals[[s]][i, ] <- v[[s]]
        }
        if (!is.null(report) && k %% step == 0L) report(k / G)
      }
      if (!is.null(report)) report(1)
    }
  }, "Rcpp::exception" = function(e) {
    stop_arg("%s%s", conditionMessage(e),
             if (!is.null(labels)) sprintf(" (group %s)", labels[k]) else "")
  })
  rows <- if (all_focal) rec$row else rec$row[fpos]
  # Every row of `stems` focal, in order: the values are the result.
  direct <- length(rows) == n && !is.unsorted(rows)
  # The routines give one column as a vector. A caller that takes it as it
  # is (`vectors`) gets it so when nothing is left to do to it; everything
  # else works on one-column matrices, made here (`dim<-` copies a vector
  # that the routine's own result still holds, a full-size copy per
  # statistic).
  if (!(vectors && direct && all_focal && edge %in% c("none", "toroidal"))) {
    for (s in names_out) {
      if (is.null(dim(vals[[s]]))) dim(vals[[s]]) <- c(length(vals[[s]]), 1L)
    }
  }
  # The focal records' values.
  if (!all_focal) vals <- lapply(vals, function(v) v[fpos, , drop = FALSE])
  vals <- finish_edge(vals, rec, fpos, edge, radii, mu, decay, decay_radius, mag,
                      inverse_distance)
  if (direct) return(vals)
  out <- blank()
  for (s in names_out) out[[s]][rows, ] <- vals[[s]]
  out
}


# Heterospecific = total - conspecific, placed after the conspecific one;
# without species only the totals.
split_species <- function(total, con) {
  if (is.null(con)) return(list(total = total))
  list(total = total, con = con, het = total - con)
}
