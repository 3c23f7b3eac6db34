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
# user's radius, so such a pair always lies in neighbouring cells. It may
# not exceed a millionth of the radius (see `check_tolerance()`).
radius_tolerance <- function(radius, magnitude) {
  16 * .Machine$double.eps * (magnitude + radius)
}

# A stems table for the engine. `group` is an integer id (NA: not
# computed), `focal` and `neighbour` logical. `species` is NULL or a
# character vector of codes shared with any other table of the same call.
new_stems <- function(x, y, species = NULL, ba = NULL, group = NULL, focal = NULL,
                      neighbour = NULL) {
  n <- length(x)
  mapped <- if (anyNA(x) || anyNA(y)) !is.na(x) & !is.na(y) else all_true(n)
  list(
    x = as.double(x), y = as.double(y), species = species, ba = ba,
    group = if (is.null(group)) all_one(n) else group,
    focal = if (is.null(focal)) all_true(n) else focal,
    neighbour = if (is.null(neighbour)) all_true(n) else neighbour,
    mapped = mapped
  )
}

# Vectors of n TRUE and of n 1L, kept from the last call that asked for that
# length: a plot's stems table and records hold several of them, and making
# them afresh on every call of a big plot costs allocation and garbage
# collection for nothing. R copies a shared vector before changing it, so
# sharing is safe.
constant_vectors <- new.env(parent = emptyenv())

all_true <- function(n) constant_vector("true", TRUE, n)
all_one <- function(n) constant_vector("one", 1L, n)

constant_vector <- function(key, value, n) {
  v <- constant_vectors[[key]]
  if (is.null(v) || length(v) != n) {
    v <- rep(value, n)
    if (n >= 1000) assign(key, v, envir = constant_vectors)
  }
  v
}

# Missing basal areas, as `na_ba` says: "omit" drops such stems from the
# neighbours, "zero" keeps them with no basal area, "propagate" keeps the NA
# (it then spreads to the sums of every stem that has them as a neighbour),
# and "error" stops, naming how many there are, in which table (`table`,
# such as "neighbours", or NULL for plain vectors) and the three choices.
apply_na_ba <- function(stems, na_ba, arg = "ba", option = "na_ba", table = NULL) {
  if (is.null(stems$ba) || !anyNA(stems$ba)) return(stems)
  missing <- is.na(stems$ba) & stems$neighbour & stems$mapped
  k <- sum(missing)
  if (k == 0) return(stems)
  switch(na_ba,
    error = stop_arg(paste0(
      "`%s` is NA for %d of %d stems%s. Choose what such a stem is with `%s`: ",
      "\"omit\" (nobody's neighbour), \"zero\" (a neighbour without %s) ",
      "or \"propagate\" (NA in the sums of every stem that has it as a neighbour)"
    ), arg, k, length(stems$ba), if (is.null(table)) "" else sprintf(" of `%s`", table),
    option, if (arg == "ba") "basal area" else "size"),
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

# The tolerance may not exceed this share of a radius: beyond it, the
# coordinates are too large for distances of that radius to be measured
# finely, and the call stops instead of widening the radius.
TOLERANCE_SHARE_MAX <- 1e-6

# Runs the plan. `radii`: the radii for counts and sums (NULL for none);
# `count`: whether counts are wanted; `sum_ba`: whether basal-area sums are;
# `mu`: decay parameters (NULL for none), summed within max(radii) or
# `decay_radius`. Returns a named list of n x m matrices (n rows of
# `stems`, NA for rows that are not focal), names "n_total", "n_con",
# "ba_total", "ba_con", "decay_total", "decay_con" as computed, with one
# column per radius or decay parameter. `edge` is the edge treatment and
# `shapes` the plot of each group: a table from `group_shapes()`, or a list
# of shapes (or NULL for the extent of the group's stems) named by group
# id; `group_labels` name the groups in messages; `outside` says what
# becomes of stems outside their plot (see `settle_outside()`). With
# `larger`, each group's records go to `larger_values()` instead (stems
# and others then carry `size`), for the count and basal area of the
# larger neighbours.
#
# Everything that can be done for all groups at once is: the records of
# every group are gathered in one pass (`plan_records()`), the inside tests
# and edge shares are computed per batch of plots of one form and size
# (`plan_geometry()`), the tolerances per group by vector arithmetic. The
# loop over groups only slices each group's run of records, calls the
# routines and puts their values in place into one record-level matrix per
# statistic, whose focal rows are written into the result once.
run_plan <- function(stems, others = NULL, radii = NULL, count = TRUE, sum_ba = FALSE,
                     inverse_distance = FALSE, mu = NULL, decay = "exponential",
                     decay_radius = NULL, zero_distance = "exclude", edge = "none",
                     shapes = NULL, group_labels = NULL, outside = "error", larger = FALSE) {
  n <- length(stems$x)
  with_species <- !is.null(stems$species)
  m <- length(radii)
  radial <- m > 0 && (count || sum_ba)
  names_out <- c(if (count && m > 0) c("n_total", if (with_species) "n_con"),
                 if (sum_ba && m > 0) c("ba_total", if (with_species) "ba_con"),
                 if (!is.null(mu)) c("decay_total", if (with_species) "decay_con"))
  # Larger neighbours only (see `larger_values()`): the count, the sum and
  # the conspecific sum.
  if (larger) names_out <- c("n_total", "ba_total", if (with_species) "ba_con")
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
  plain_count <- count && m == 1 && !sum_ba && is.null(mu) && all(all_nb)
  sp <- if (with_species) rec$species else if (!plain_count) rep("1", length(rec$x))
  # 0/1 weights where counts are sums of weights: not where every record is
  # a neighbour and the counts come with the basal-area sums or from the
  # count routine.
  w_n <- if (count && m > 0 && !plain_count && !(all(all_nb) && (m == 1 || sum_ba))) {
    as.double(rec$nb)
  }
  w_ba <- if (sum_ba || !is.null(mu)) {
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
  group_values <- function(x, y, sp, w_n, w_ba, r_call, d_call, all_nb, size) {
    if (larger) {
      nb <- if (is.null(w_n)) rep.int(TRUE, length(x)) else w_n > 0
      return(larger_values(x, y, if (with_species) sp, size, w_ba, nb, r_call, zero_distance))
    }
    v <- list()
    if (radial && m == 1) {
      if (sum_ba) {
        r <- weighted_sum_within(sp, x, y, w_ba, r_call, zero_distance, inverse_distance)
        v$ba_total <- r$total
        if (with_species) v$ba_con <- r$con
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
      if (sum_ba) {
        r <- weighted_sums_within_radii(sp, x, y, w_ba, r_call, zero_distance, inverse_distance)
        v$ba_total <- r$total
        if (with_species) v$ba_con <- r$con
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
      r <- decay_sums_within(mu, sp, x, y, w_ba, d_call, decay, zero_distance)
      v$decay_total <- r$total
      if (with_species) v$decay_con <- r$con
    }
    v
  }

  k <- 0L
  bar <- NULL
  if (G >= PROGRESS_GROUPS && interactive() && !isFALSE(getOption("mirel.progress", TRUE))) {
    bar <- utils::txtProgressBar(max = G, style = 3)
    on.exit(close(bar), add = TRUE)
  }
  step <- max(1L, G %/% 100L)
  all_focal <- all(rec$focal)
  fpos <- if (all_focal) seq_along(rec$x) else which(rec$focal)
  # Groups whose records fall apart into parts that cannot reach each other
  # (a misplaced stem far off), called part by part (see `far_parts()`).
  parts <- far_parts(rec, G, r_call, d_call)
  tryCatch({
    if (G == 1 && rec$whole && !length(parts)) {
      k <- 1L
      vals <- group_values(rec$x, rec$y, sp, w_n, w_ba, r_call[1, ], d_call, all_nb, rec$size)
      for (s in names_out) {
        if (is.null(dim(vals[[s]]))) dim(vals[[s]]) <- c(length(vals[[s]]), 1L)
      }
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
      if (G >= PACK_MIN && count && m > 0 && !sum_ba && is.null(mu) && !length(parts) &&
          zero_distance != "error") {
        pk <- packed_counts(rec, G, sp, w_n, r_call, zero_distance, with_species)
        if (!is.null(pk)) {
          for (s in names(pk$vals)) vals[[s]] <- pk$vals[[s]]
          todo <- pk$todo
        }
      }
      for (k in todo) {
        if (split_group[k]) {
          for (i in parts[[as.character(k)]]) {
            v <- group_values(rec$x[i], rec$y[i], sp[i], w_n[i], w_ba[i], r_call[k, ], d_call[k],
                              all_nb[k], rec$size[i])
            for (s in names_out) vals[[s]][i, ] <- v[[s]]
          }
        } else {
          i <- start[k]:end[k]
          v <- group_values(rec$x[i], rec$y[i], sp[i], w_n[i], w_ba[i], r_call[k, ], d_call[k],
                            all_nb[k], rec$size[i])
          for (s in names_out) vals[[s]][i, ] <- v[[s]]
        }
        if (!is.null(bar) && k %% step == 0L) utils::setTxtProgressBar(bar, k)
      }
    }
  }, "Rcpp::exception" = function(e) {
    stop_arg("%s%s", conditionMessage(e),
             if (!is.null(labels)) sprintf(" (group %s)", labels[k]) else "")
  })
  # The focal records' values.
  if (!all_focal) vals <- lapply(vals, function(v) v[fpos, , drop = FALSE])
  vals <- finish_edge(vals, rec, fpos, edge, radii, mu, decay, decay_radius, mag,
                      inverse_distance)
  rows <- if (all_focal) rec$row else rec$row[fpos]
  # Every row of `stems` focal, in order: the values are the result.
  if (length(rows) == n && !is.unsorted(rows)) return(vals)
  out <- blank()
  for (s in names_out) out[[s]][rows, ] <- vals[[s]]
  out
}

# Far-off stems. The routines lay their grid over the extent of the records
# of a call, with about as many cells as records, so one misplaced stem far
# from the plot stretches every cell and the scan meets most of the plot in
# the cells around each stem. The records of a group that fall apart into
# parts no record of another part can reach (an empty band of cells, wider
# than the largest radius passed to the routines, between them along x or
# along y) are therefore called part by part: each part large enough to matter (`FAR_PART_MIN` records)
# on its own, the small ones together (they cannot reach each other
# either). Every record still meets exactly the records within the radius,
# so counts are exactly those of one call; a sum adds the same terms, in
# the order of the scan of its part's grid, which is the order of one call
# when the grid of its part is the grid that one call would lay (otherwise
# the last bits may differ). Only groups whose grid is both coarse (cells
# more than twice the reach) and crowded (a record shares its cell with
# more than `FAR_CROWDED` others on average) are examined, so a plot the
# grid fits is called whole, as before.
FAR_MIN <- 512L
FAR_PART_MIN <- 256L
FAR_CROWDED <- 32

# The parts of the groups to be called part by part: a list named by group
# index, each a list of record index vectors (ascending), or an empty list.
# `r_call`, `d_call`: the radii passed to the routines, per group.
far_parts <- function(rec, G, r_call, d_call) {
  size <- rec$end - rec$start + 1L
  out <- list()
  for (k in which(size >= FAR_MIN)) {
    i <- if (G == 1 && rec$whole) NULL else rec$start[k]:rec$end[k]
    x <- if (is.null(i)) rec$x else rec$x[i]
    y <- if (is.null(i)) rec$y else rec$y[i]
    p <- reach_parts(x, y, max(r_call[k, ], d_call[k]))
    if (!is.null(p)) {
      out[[as.character(k)]] <- if (is.null(i)) p else lapply(p, function(j) i[j])
    }
  }
  out
}

# The records x, y (finite) split into sets that cannot reach each other
# within `reach`: a list of index vectors, ascending, the parts of at least
# `FAR_PART_MIN` records one each and the smaller parts together; NULL when
# the routines' grid fits the records (see above) or nothing falls apart.
# The records are binned into cells of the routines' size (more than twice
# the reach): runs of occupied columns between empty ones, then, inside
# each run, runs of occupied rows between empty ones, are parts. Records of
# two parts are at least one empty cell, wider than the reach, apart in x
# or in y. Counting passes over the records, no sort.
reach_parts <- function(x, y, reach) {
  n <- length(x)
  x0 <- min(x)
  y0 <- min(y)
  w <- max(x) - x0
  h <- max(y) - y0
  cell <- max(w, h) / sqrt(n)
  if (!(cell > 2 * reach)) return(NULL)
  nx <- floor(w / cell) + 1
  ny <- floor(h / cell) + 1
  col <- pmin.int(floor((x - x0) / cell), nx - 1)
  row <- pmin.int(floor((y - y0) / cell), ny - 1)
  # How crowded the cells are: the mean, over records, of the number of
  # records in the record's cell.
  cnt <- as.double(tabulate(col + nx * row + 1, nx * ny))
  if (sum(cnt * cnt) / n <= FAR_CROWDED) return(NULL)
  occupied <- tabulate(col + 1, nx) > 0
  run <- cumsum(occupied & !c(FALSE, occupied[-nx]))
  cr <- run[col + 1] - 1
  k <- max(cr) + 1
  cell_rr <- cr * ny + row + 1
  occupied <- matrix(tabulate(cell_rr, k * ny) > 0, ny, k)
  first <- occupied & !rbind(FALSE, occupied[-ny, , drop = FALSE])
  part <- cumsum(first)[cell_rr]
  np <- max(part)
  if (np == 1L) return(NULL)
  big <- tabulate(part, np) >= FAR_PART_MIN
  small <- !big[part]
  out <- if (sum(big) == 1) list(which(!small)) else split(seq_len(n)[!small], part[!small])
  if (any(small)) out <- c(out, list(which(small)))
  unname(out)
}

# Counts of many small groups in one call. A count is a sum of 0/1 weights,
# exact in any order, so one routine call over all groups gives each
# record the count of separate calls, provided that (1) no record meets a
# record of another group, and (2) every record meets the records it would
# meet in its group's own call, with the same squared distances. Each
# group is moved to a slot of its own, far enough from every other slot for
# (1), by a shift that is a multiple of a power of two at least as large as
# the group's extent; the shifted coordinates are checked to be exact (the
# rounding error of each subtraction, by the two-sum rule, is zero), so a
# difference of two shifted coordinates is the difference of the original
# ones, bit for bit, for (2). The routine's radius is one per call, while
# each group has its own tolerance: the call takes both the smallest and the
# largest radius of each column, and a group whose records count
# differently at the two is called on its own, as are all groups when the
# shifts are not exact. Returns the record-level count matrices filled for
# the settled groups (`vals`) and the groups left (`todo`), or NULL.
PACK_MIN <- 64L
PACK_PAIRS <- 10000

packed_counts <- function(rec, G, sp, w_n, r_call, zero_distance, with_species) {
  # In the combined call a record meets most of its own group (the cells
  # are about the size of a slot): worth it while that costs less than the
  # calls it saves, about `PACK_PAIRS` pairs a call.
  size <- as.double(rec$end - rec$start + 1L)
  if (sum(size * size) > PACK_PAIRS * G) return(NULL)
  n <- length(rec$x)
  gi <- rec$gi
  xa <- rec$x[rec$start]
  ya <- rec$y[rec$start]
  d <- max(abs(rec$x - xa[gi]), abs(rec$y - ya[gi]))
  lo <- apply(r_call, 2, min)
  hi <- apply(r_call, 2, max)
  # Slots of side `slot` (a power of two), groups in rows of `per_row`.
  slot <- 2^ceiling(log2(2 * d + 4 * max(hi) + 1))
  if (!is.finite(slot)) return(NULL)
  per_row <- ceiling(sqrt(G))
  g <- seq_len(G) - 1
  tx <- floor(xa / slot) * slot - 4 * slot * (g %% per_row)
  ty <- floor(ya / slot) * slot - 4 * slot * (g %/% per_row)
  px <- exact_minus(rec$x, tx[gi])
  if (is.null(px)) return(NULL)
  py <- exact_minus(rec$y, ty[gi])
  if (is.null(py)) return(NULL)
  m <- ncol(r_call)
  radii <- as.vector(rbind(lo, hi))
  w <- if (is.null(w_n)) rep(1, n) else w_n
  r <- counts_selected_within_radii(if (is.null(sp)) rep("1", n) else sp, px, py, w, radii,
                                    zero_distance)
  at_lo <- 2 * seq_len(m) - 1
  vals <- list(n_total = r$total[, at_lo, drop = FALSE])
  bad <- r$total[, at_lo, drop = FALSE] != r$total[, at_lo + 1, drop = FALSE]
  if (with_species) {
    vals$n_con <- r$con[, at_lo, drop = FALSE]
    bad <- bad | r$con[, at_lo, drop = FALSE] != r$con[, at_lo + 1, drop = FALSE]
  }
  redo <- unique(gi[row(bad)[bad]])
  list(vals = vals, todo = sort(redo))
}

# x - t where every subtraction is exact, or NULL: two-sum error terms.
exact_minus <- function(x, t) {
  s <- x - t
  b <- s - x
  err <- (x - (s - b)) + (-t - b)
  if (anyNA(err) || any(err != 0)) return(NULL)
  s
}

# Above this many groups an interactive session shows a progress bar.
PROGRESS_GROUPS <- 20000L

# Where a record comes from (`rec$src`): a row of the stems, a row of the
# other table of neighbours, or a toroidal copy of a stem. Inside a group
# the records come in this order.
FROM_STEMS <- 1L
FROM_OTHERS <- 2L
FROM_COPY <- 3L

# The records of every group, gathered in one pass: the rows of `stems`
# that take part (focal, or neighbours when there is no other table), then
# the neighbour rows of `others`, ordered by group; inside a group the order
# is the one the routines have always seen (the stems in row order, then the
# other table's rows in row order), so a group's values do not depend on
# the other groups. Returns the per-record vectors x, y, species, ba, size
# (when the stems carry sizes that rank them), nb
# (counts as a neighbour), focal, row (row of its table), src (FROM_STEMS,
# FROM_OTHERS or FROM_COPY) and gi (index into `groups`), the first and
# last record of each group (start, end), and `whole` (the records are the
# rows of `stems`, all of them, in order).
plan_records <- function(stems, others, groups, with_species) {
  n <- length(stems$x)
  if (is.null(others) && one_group(stems$group, groups) && all(stems$mapped) &&
      (all(stems$focal) || all(stems$neighbour) || all(stems$focal | stems$neighbour))) {
    # One plot, every row a record: the stems' own vectors, no copies (every
    # record FROM_STEMS, which is 1, in group 1).
    return(list(x = stems$x, y = stems$y, species = if (with_species) stems$species,
                ba = stems$ba, nb = stems$neighbour, focal = stems$focal, row = seq_len(n),
                src = all_one(n), gi = all_one(n), whole = TRUE, start = 1L, end = n,
                size = stems$size))
  }
  take <- stems$mapped & !is.na(stems$group) & stems$group %in% groups
  si <- which(take & (if (is.null(others)) stems$focal | stems$neighbour else stems$focal))
  oi <- if (!is.null(others)) {
    which(others$mapped & others$neighbour & !is.na(others$group) & others$group %in% groups)
  } else {
    integer(0)
  }
  whole <- is.null(others) && length(si) == n
  pick <- function(a, b) if (whole) a else c(a[si], b[oi])
  g <- pick(stems$group, others$group)
  rec <- list(
    x = pick(stems$x, others$x), y = pick(stems$y, others$y),
    species = if (with_species) pick(stems$species, others$species),
    ba = if (!is.null(stems$ba)) pick(stems$ba, others$ba),
    size = if (!is.null(stems$size)) pick(stems$size, others$size),
    nb = if (is.null(others)) {
      pick(stems$neighbour, NULL)
    } else {
      rep(c(FALSE, TRUE), c(length(si), length(oi)))
    },
    focal = c(stems$focal[si], logical(length(oi))),
    row = c(si, oi),
    src = rep(c(FROM_STEMS, FROM_OTHERS), c(length(si), length(oi)))
  )
  if (!is.null(others) || is.unsorted(g)) {
    o <- order(g, rec$src, rec$row, method = "radix")
    rec <- lapply(rec, function(v) v[o])
    g <- g[o]
    whole <- FALSE
  }
  rec$gi <- if (length(groups) == 1) rep(1L, length(g)) else match(g, groups)
  rec$whole <- whole
  group_runs(rec, length(groups))
}

# Whether every value of `group` is the single group of `groups`.
one_group <- function(group, groups) {
  if (length(groups) != 1 || anyNA(group)) return(FALSE)
  min(group) == groups && max(group) == groups
}

# The largest absolute value of the (non-missing) coordinates, 0 for none.
# min() and max() read the vectors in place, where range() copies them.
abs_max <- function(x, y) {
  if (!length(x)) return(0)
  suppressWarnings(max(-min(x, na.rm = TRUE), max(x, na.rm = TRUE),
                       -min(y, na.rm = TRUE), max(y, na.rm = TRUE), 0))
}

# The first and last record of each group (records are ordered by group).
group_runs <- function(rec, G) {
  cnt <- tabulate(rec$gi, G)
  rec$end <- cumsum(cnt)
  rec$start <- rec$end - cnt + 1L
  rec
}

# The largest value of v in each of G groups (gi: group of each value).
group_max <- function(v, gi, G) {
  if (G == 1) return(max(v, 0))
  o <- order(gi, v, method = "radix")
  v[o][cumsum(tabulate(gi, G))]
}

# The smallest and largest value of v in each group, as a G x 2 matrix.
group_range <- function(v, gi, G) {
  if (G == 1) return(matrix(c(min(v), max(v)), 1))
  o <- order(gi, v, method = "radix")
  cnt <- tabulate(gi, G)
  end <- cumsum(cnt)
  cbind(v[o][end - cnt + 1L], v[o][end])
}

# The radius tolerance (see `radius_tolerance()`) may not exceed a millionth
# of the radius. Coordinates far enough from the origin to need more are
# almost always a misplaced record: stop, naming the farthest stems of the
# first group concerned.
check_tolerance <- function(rec, mag, r_min, labels) {
  bad <- which(radius_tolerance(r_min, mag) > TOLERANCE_SHARE_MAX * r_min)
  if (!length(bad)) return(invisible())
  k <- bad[1]
  # The stems themselves, not their toroidal copies (which lie a plot's
  # width further out and may set the magnitude).
  in_k <- which(rec$gi == k & rec$src != FROM_COPY)
  reach <- pmax.int(abs(rec$x[in_k]), abs(rec$y[in_k]))
  top <- max(reach)
  group <- if (!is.null(labels)) sprintf(" in group %s", labels[k]) else ""
  far <- in_k[reach == top]
  far <- far[order(rec$src[far], rec$row[far])]
  shown <- utils::head(far, 5)
  where <- paste0(rec$row[shown], ifelse(rec$src[shown] == FROM_OTHERS, " of `neighbours`", ""),
                  collapse = ", ")
  stop_arg(paste0(
    "the coordinates reach %s%s, too far from 0 to measure distances of the radius %s to a ",
    "millionth of it; the farthest %s %s%s. Such a stem is most often a misplaced record; ",
    "otherwise subtract the plot's origin from the coordinates%s"
  ), format(top, digits = 6), group, format(r_min, digits = 6),
  if (length(far) > 1) "stems are" else "stem is", where,
  if (length(far) > length(shown)) sprintf(" and %d more", length(far) - length(shown)) else "",
  # A radius that even coordinates within a metre of 0 cannot resolve.
  if (radius_tolerance(r_min, 1) > TOLERANCE_SHARE_MAX * r_min) ", or give a larger radius" else "")
}

# Heterospecific = total - conspecific, placed after the conspecific one;
# without species only the totals.
split_species <- function(total, con) {
  if (is.null(con)) return(list(total = total))
  list(total = total, con = con, het = total - con)
}
