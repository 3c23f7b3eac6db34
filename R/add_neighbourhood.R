#' Add neighbourhood covariates to a census table
#'
#' Computes, for every stem of a census table, the neighbourhood statistics
#' for one or several radii (and decay parameters) and returns the table with
#' one new column per statistic and parameter, named so that a model formula
#' can use them directly.
#'
#' @inheritParams neighbourhood-options
#' @param data The stems, one row each: a data frame (or tibble, or dplyr
#'   grouped data frame); a spatstat point pattern (`ppp`), whose marks
#'   become columns (a factor mark the column `species`, a numeric mark the
#'   column `marks`, a data frame of marks its own columns) and whose window
#'   is the default `bounds`, and which gives a data frame; or an sf table
#'   of `POINT` geometries in a projected coordinate system (whose unit,
#'   metres or feet, radii and `bounds` then use too), whose
#'   coordinates are read from the geometry and which keeps its sf class. A
#'   longitude/latitude sf table is refused: project it first
#'   (`sf::st_transform()`).
#' @param radius Radii, positive numbers in the unit of the coordinates;
#'   duplicates are dropped. Give names to choose the column suffixes:
#'   `radius = c(r3m = 3 / 0.3048, r6m = 6 / 0.3048)` gives `n_total_r3m`
#'   and `n_total_r6m`, `c(small = 3, large = 6)` gives `n_total_small`
#'   and `n_total_large` (see "Column labels").
#' @param species Name of the species column, or `NULL` for totals only.
#' @param ba Name of the basal-area column (see [basal_area_m2()]), or `NULL`
#'   (the default) for counts only.
#' @param mu Decay parameters for decay-weighted basal area, or `NULL` (the
#'   default) for none. Needs `ba`; the neighbours are taken within the
#'   largest `radius`. Named like `radius` to choose the column suffixes.
#' @param decay `"exponential"` (the default) or `"exponential-normal"`, see
#'   [neighbour_decay()].
#' @param inverse_distance Weight basal area within each radius by the
#'   inverse of the distance (default `FALSE`).
#' @param x,y Names of the coordinate columns (defaults `"x"` and `"y"`).
#' @param by Names of columns that split the table into separate plots or
#'   censuses (for instance `c("plot", "census")`), or `NULL` (the default)
#'   when the table is one plot at one time. Stems are neighbours only
#'   within their group; rows whose group is `NA` get `NA`. Groups are told
#'   apart by their values themselves (numbers as numbers, times as
#'   instants, factors by their labels), in `data` and in a `neighbours`
#'   table alike; a group of `data` without any stem in the `neighbours`
#'   table gives a warning naming it. A grouped data frame
#'   (`dplyr::group_by()`) is split by its groups when `by` is not given,
#'   with a message naming the columns (a warning when they include the
#'   `species` column, which would make every neighbour conspecific); give
#'   `by` to split on purpose. Without `by`, a table in which most stems
#'   share their coordinates with another stem (several censuses stacked)
#'   gives a warning. Thousands of groups cost about what their stems cost;
#'   a long call shows one progress bar over its groups, as over the scan of
#'   one plot (see [mirel-threads]).
#' @param focal The stems that get values: `NULL` (the default, every row),
#'   the name of a logical column of `data`, or a logical vector with one
#'   value per row. The other rows get `NA` in the new columns.
#' @param neighbours The stems that count as neighbours of the focal stems:
#'   `NULL` (the default, every row), the name of a logical column, a
#'   logical vector with one value per row, or a data frame of other stems
#'   with the same column names (`x`, `y`, and the `species`, `ba` and `by`
#'   columns where those are used), which are then the only neighbours.
#'   Rows of `data` are never reordered or dropped.
#' @param size,index,alpha Competition indices (see [neighbour_index()]):
#'   `size` names the size column (usually dbh), `index` is `"hegyi"`,
#'   `"nci"`, `"bal"` (the basal area of the larger neighbours, which needs
#'   `ba` too: `size` ranks the stems, `ba` is summed) or several of them,
#'   and `alpha` the exponent of NCI. Missing sizes are
#'   handled as `na_ba` says for basal areas. Under `na_ba = "omit"` a stem
#'   whose basal area or size is missing is nobody's neighbour in every
#'   column of the call, the counts included.
#' @param bounds The plot, in any form [neighbour_count()] takes (a
#'   rectangle, a polygon matrix or two-column data frame, an `owin`, an sf
#'   polygon, a [circular_plot()]), used for every group; or, with `by`, one
#'   plot per group: a data frame with `by` columns and, per row, a
#'   rectangle (columns `xmin`, `xmax`, `ymin`, `ymax`) or a circle (columns
#'   `x0`, `y0`, `radius`); an sf table with `by` columns and one polygon per
#'   row; or a list of plots named by group (the `by` value, or the `by`
#'   values joined by `":"`). A table of plots is matched on the `by` columns
#'   it carries: with `by = c("plot", "census")`, a table with only `plot`
#'   gives every census of a plot that plot's shape; a table without any
#'   `by` column is an error. Only the groups with stems that get values
#'   need a plot. `NULL` (the default) uses the window of a point pattern,
#'   or else no plot: fine under `edge_correction = "none"`; `"safe"` then
#'   uses the extent of each group's stems, with a warning, and `"area"` and
#'   `"toroidal"` stop (the extent lies inside the true plot and would give
#'   wrong values). sf `bounds` (and an sf `neighbours` table) must be in
#'   the coordinate reference system of sf `data`. Every stem must lie
#'   inside its plot, unless `outside` says otherwise.
#'
#' @section Study designs:
#' The focal and neighbour sets express the usual designs exactly, at the
#' speed of one call (a neighbour selection is a 0/1 weight in the compiled
#' sums, and counts of selected neighbours are sums of 0/1 weights):
#' * **Survivors among the living.** Covariates for the stems alive at
#'   census 1, from the stems alive at census 1:
#'   `add_neighbourhood(c1, 10, focal = "alive", neighbours = "alive")`.
#' * **Competitors above a size.** Neighbours only from stems of at least
#'   10 cm dbh: `neighbours = c1$dbh >= 100`.
#' * **Another table as neighbours.** Seedling stations (focal) among the
#'   adult trees of a census, or census-2 stems among census-1 stems:
#'   `add_neighbourhood(c2, 10, neighbours = c1)`. A stem and its own
#'   record in the other census share coordinates, so under the default
#'   `zero_distance = "exclude"` a survivor is not its own neighbour.
#' * **Several plots or censuses.** `by = c("plot", "census")`, with a
#'   `bounds` data frame when the plots differ in size.
#'
#' @section Columns added:
#' For each radius `r` (written as in `"r10"` or `"r2.5"`, or by its name;
#' see "Column labels"):
#' * `n_total_r10`, `n_con_r10`, `n_het_r10`: neighbour counts, all,
#'   conspecific and heterospecific (`n_het` = `n_total` - `n_con`);
#' * with `ba`: `ba_total_r10`, `ba_con_r10`, `ba_het_r10`, the summed basal
#'   area of those neighbours, or `iba_total_r10`, ... with
#'   `inverse_distance = TRUE`;
#' * with `mu`: `ba_exp_total_mu5`, `ba_exp_con_mu5`, `ba_exp_het_mu5` for
#'   each decay parameter (here 5), with `ba_expn_` in place of `ba_exp_` for
#'   the exponential-normal kernel;
#' * with `index`: `hegyi_total_r10`, `hegyi_con_r10`, `hegyi_het_r10` and
#'   `nci_total_r10`, ... for each radius; for `"bal"`, `bal_r10` (basal
#'   area of the larger neighbours), `bal_con_r10` (of the larger
#'   conspecific ones) and `n_larger_r10` (the number of larger neighbours).
#'
#' Without `species` only the `total` columns are added. Columns of these
#' names already in `data` are replaced, so the function can be run again
#' with other options; the three columns of one statistic and radius
#' (`n_total_r10`, `n_con_r10`, `n_het_r10`) are replaced as a set, so a
#' column of the set that the new call does not write (`n_con_r10` when
#' it is rerun with `species = NULL`) is dropped, with a message. Columns of
#' other radii or statistics are kept. A column the call reads (named by
#' `x`, `y`, `species`, `ba`, `size`, `by`, `focal` or `neighbours`) is
#' never overwritten: a result column of the same name is an error.
#'
#' @section Column labels:
#' An unnamed radius is written as `r` and its value, a decay parameter as
#' `mu` and its value: a short decimal exactly (`r10`, `r2.5`, `r0.125`),
#' any other value rounded to 4 significant digits (`r9.843` for
#' `3 / 0.3048`), never in scientific notation for usual sizes. Where
#' rounding would give two radii of one call the same label, both get as
#' many more digits as it takes to tell them apart (up to 17, which tell
#' any two different numbers apart), so two radii never share a column.
#' A named vector (`radius = c(small = 3, large = 6)`) uses its names
#' instead (`n_total_small`): names must be given for every value, be
#' distinct and be made of letters, digits and dots (an underscore would
#' blur where the statistic's name ends). [neighbour_index()] labels its
#' columns the same way; [neighbour_summary()] and [neighbour_decay()]
#' label the columns of their matrices by the same rule, without the `r`
#' or `mu`.
#'
#' @inheritSection neighbourhood-options Units
#' @inheritSection neighbourhood-options Who counts as a neighbour
#' @inheritSection neighbourhood-options Edge corrections
#' @inheritSection mirel-threads Threads and progress
#' @section Several radii:
#' Under `edge_correction = "safe"` the column of each radius is `NA` only
#' for the stems whose disc of that radius leaves the plot, so the smaller
#' radii keep more stems; decay columns use the largest radius.
#' @return `data` with the new columns added at the right.
#' @export
#' @examples
#' p <- example_plot
#' p$ba <- basal_area_m2(p$dbh, "mm")
#' p <- add_neighbourhood(p, radius = c(5, 10), ba = "ba", mu = 3,
#'                        edge_correction = "safe", bounds = c(0, 200, 0, 100))
#' names(p)
#' # Ready for a model formula:
#' summary(lm(log(dbh) ~ n_con_r10 + ba_het_r10, data = p))
#'
#' # Radii of 10 and 20 feet, named for the columns:
#' ft <- add_neighbourhood(example_plot, c(r10ft = 10 * 0.3048, r20ft = 20 * 0.3048))
#' names(ft)
#'
#' # Only trees of at least 10 cm dbh as neighbours:
#' big <- add_neighbourhood(p, 10, neighbours = p$dbh >= 100)
#' summary(big$n_con_r10)
#'
#' # Two plots (or censuses) in one table, each with its own bounds:
#' two <- rbind(transform(example_plot, plot = "A"),
#'              transform(example_plot[example_plot$x <= 100, ], plot = "B"))
#' plots <- data.frame(plot = c("A", "B"), xmin = 0, xmax = c(200, 100),
#'                     ymin = 0, ymax = 100)
#' two <- add_neighbourhood(two, 10, by = "plot", bounds = plots,
#'                          edge_correction = "safe")
#' tapply(two$n_total_r10, two$plot, mean, na.rm = TRUE)
#'
#' # Basal area of the larger neighbours (BAL), ranked by dbh:
#' p <- add_neighbourhood(p, 10, ba = "ba", size = "dbh", index = "bal")
#' summary(p[c("bal_r10", "bal_con_r10", "n_larger_r10")])
add_neighbourhood <- function(data, radius, species = "species", ba = NULL, mu = NULL,
                              decay = c("exponential", "exponential-normal"),
                              inverse_distance = FALSE, x = "x", y = "y", by = NULL,
                              focal = NULL, neighbours = NULL, size = NULL, index = NULL,
                              alpha = 1, na_ba = c("error", "omit", "zero", "propagate"),
                              edge_correction = c("none", "safe", "area", "toroidal"),
                              bounds = NULL, zero_distance = c("exclude", "include", "error"),
                              outside = c("error", "neighbours", "drop")) {
  input <- as_stem_input(data, x, y, "data")
  by_given <- !is.null(by)
  if (is.null(by)) by <- grouping_columns(data)
  if (!by_given && !is.null(by)) note_table_groups(by, species)
  result <- input$result
  data <- input$data
  if (is.null(bounds)) bounds <- input$window
  radius <- labelled_values(radius, "radius", "r")
  radius_labels <- radius$labels
  radius <- radius$values
  if (!is.null(mu)) {
    if (is.null(ba)) stop_arg("`mu` needs `ba`, the name of the basal-area column")
    mu <- labelled_values(mu, "mu", "mu")
    mu_labels <- mu$labels
    mu <- mu$values
    decay <- match_decay(decay)
    check_mu_magnitude(mu, decay)
  }
  inverse_distance <- check_flag(inverse_distance, "inverse_distance")
  na_ba <- match_na_ba(na_ba)
  if (!is.null(index)) {
    if (is.null(size)) stop_arg("`index` needs `size`, the name of the size (dbh) column")
    index <- check_index(index)
    alpha <- check_alpha(alpha)
    if ("bal" %in% index && is.null(ba)) {
      stop_arg("`index = \"bal\"` needs `ba`, the name of the basal-area column")
    }
  }
  opt <- check_options(edge_correction, zero_distance, outside)
  check_by(by, data)
  check_same_crs(input, bounds, "bounds")

  # The neighbours: rows of `data` (all, or a selection), or another table.
  other <- NULL
  if (is.data.frame(neighbours) || inherits(neighbours, "ppp")) {
    check_same_crs(input, neighbours, "neighbours")
    other_input <- as_stem_input(neighbours, x, y, "neighbours")
    other <- other_input$data
    check_by(by, other, "neighbours")
    neighbours <- NULL
  }
  stems <- table_stems(data, input$x, input$y, species, ba, "data")
  stems$focal <- row_selection(focal, data, "focal")
  # With another table as the neighbours, no row of `data` is one.
  stems$neighbour <- if (is.null(other)) row_selection(neighbours, data, "neighbours") else
    rep(FALSE, nrow(data))
  others <- if (!is.null(other)) {
    o <- table_stems(other, other_input$x, other_input$y, species, ba, "neighbours")
    o$focal <- rep(FALSE, nrow(other))
    o
  }
  sizes <- if (!is.null(index)) {
    list(data = check_ba(column_of(data, size, "size"), nrow(data), "size"),
         other = if (!is.null(other)) {
           check_ba(column_of(other, size, "size", "neighbours"), nrow(other), "size")
         })
  }
  if (is.null(bounds)) {
    if (isTRUE(input$mask) && opt$edge_correction != "none") {
      stop_arg(paste0(
        "`data` is a point pattern whose window is a mask (pixels), which cannot be used as ",
        "the plot for `edge_correction = \"%s\"`; give the plot as `bounds`, for instance ",
        "`bounds = spatstat.geom::as.polygonal(spatstat.geom::Window(data))`"
      ), opt$edge_correction)
    }
    check_edge_bounds(opt$edge_correction, stems$x, stems$y, grouped = !is.null(by))
  }
  # "omit": a stem whose basal area or size is missing is nobody's
  # neighbour in every column of the call, the counts included.
  if (na_ba == "omit") {
    stems$neighbour <- stems$neighbour & !missing_size(stems$ba, sizes$data)
    if (!is.null(others)) {
      others$neighbour <- others$neighbour & !missing_size(others$ba, sizes$other)
    }
  }
  if (!is.null(species)) {
    labels <- species_labels(stems$species)
    if (!is.null(others)) labels <- c(labels, species_labels(others$species))
    codes <- as_species(labels, nrow(data) + NROW(other))
    stems$species <- if (is.null(others)) codes else codes[seq_len(nrow(data))]
    if (!is.null(others)) others$species <- codes[-seq_len(nrow(data))]
  }
  keys <- group_keys(by, data, other)
  stems$group <- keys$data
  if (!is.null(others)) others$group <- keys$other
  needed <- focal_groups(stems)
  if (!is.null(others)) warn_absent_neighbours(others, keys, needed)
  stems0 <- stems
  others0 <- others
  stems <- apply_na_ba(stems, na_ba, table = "data")
  if (!is.null(others)) others <- apply_na_ba(others, na_ba, table = "neighbours")
  if (is.null(by) && is.null(focal) && is.null(neighbours) && is.null(other)) {
    warn_if_stacked(stems)
  }
  if (!is.null(mu)) warn_decay_cutoff(mu, max(radius), decay)
  shapes <- group_shapes(bounds, by, keys, needed)

  res <- run_plan(stems, others, radii = radius, sum_weights = !is.null(ba),
                  inverse_distance = inverse_distance, mu = mu, decay = decay,
                  zero_distance = opt$zero_distance, edge = opt$edge_correction,
                  shapes = shapes, group_labels = if (!is.null(by)) keys$display,
                  outside = opt$outside, vectors = TRUE)
  out <- list()
  # Column k of a result matrix (one row per row of `data`), copied once
  # and with no other full-size temporary: `m[, k]` builds an index of all
  # the rows for each column it takes, which on a big plot was a seventh of
  # the call's allocations. The only column, or the first, is the start of
  # the matrix; any other is read at the positions of that column, through
  # one index per column number that serves every matrix. A plain vector
  # (one radius, as the routine gave it) is the column itself.
  at <- list()
  column <- function(mat, k) {
    if (is.null(dim(mat))) return(as.vector(mat))
    n <- nrow(mat)
    if (!is.null(dimnames(mat))) return(mat[, k])
    if (ncol(mat) == 1) return(as.vector(mat))
    # (Called as a function, `length<-` copies the start alone; as a
    # replacement it would copy the whole matrix first.)
    if (k == 1) return(`length<-`(mat, n))
    if (length(at) < k || length(at[[k]]) != n) at[[k]] <<- seq.int((k - 1) * n + 1, length.out = n)
    mat[at[[k]]]
  }
  # One column per statistic and label; each column of the matrices read
  # once, heterospecific = total - conspecific column by column (no matrix
  # of differences to copy columns from).
  put <- function(total, con, prefix, labels) {
    cols <- function(stat) paste0(prefix, stat, "_", labels)
    tot <- lapply(seq_along(labels), function(k) column(total, k))
    out[cols("total")] <<- tot
    if (!is.null(con)) {
      cn <- lapply(seq_along(labels), function(k) column(con, k))
      out[cols("con")] <<- cn
      out[cols("het")] <<- Map(`-`, tot, cn)
    }
  }
  put(res$n_total, res$n_con, "n_", radius_labels)
  if (!is.null(ba)) {
    put(res$sum_total, res$sum_con, if (inverse_distance) "iba_" else "ba_", radius_labels)
  }
  if (!is.null(mu)) {
    put(res$decay_total, res$decay_con,
        if (decay == "exponential") "ba_exp_" else "ba_expn_", mu_labels)
  }
  for (ix in index) {
    if (ix == "bal") {
      r <- muffle_outside(larger_plan(stems0, sizes$data, radius, na_ba, opt, shapes, others0,
                                      sizes$other, if (!is.null(by)) keys$display,
                                      option = "na_ba", tables = c("data", "neighbours")))
      parts <- larger_columns(r)
      for (stat in names(parts)) {
        for (k in seq_along(radius)) {
          out[[paste0(stat, "_", radius_labels[k])]] <- column(parts[[stat]], k)
        }
      }
      next
    }
    s <- stems0
    s$ba <- sizes$data
    o <- others0
    if (!is.null(o)) o$ba <- sizes$other
    # The stems outside the plot were named by the first pass.
    r <- muffle_outside(index_plan(s, na_ba, ix, alpha, radius, opt, shapes, o,
                                   if (!is.null(by)) keys$display, option = "na_ba",
                                   tables = c("data", "neighbours")))
    put(r$sum_total, r$sum_con, paste0(ix, "_"), radius_labels)
  }
  read <- list(x = input$x, y = input$y,
               species = species, ba = ba, size = size, by = by,
               focal = if (is.character(focal)) focal,
               neighbours = if (is.character(neighbours)) neighbours)
  result <- write_columns(result, out, read)
  if (inherits(result, "data.table") && requireNamespace("data.table", quietly = TRUE)) {
    # Columns added with `[[<-` leave a data.table without its spare column
    # slots, and data.table then warns ("Invalid .internal.selfref") at the
    # user's next `:=`; restore them.
    result <- data.table::setalloccol(result)
  }
  result
}

# The new columns `out` written into `result`. A column the call reads
# (`read`: the names given to `x`, `y`, `species`, ...) is never
# overwritten: that stops. A column of the same name from an earlier run is
# replaced. The columns of one statistic and radius (`n_total_r10`,
# `n_con_r10`, `n_het_r10`; `bal_r10`, `bal_con_r10`) are replaced as a set: members of the set that
# this call does not write (the `con` and `het` of a run with species,
# rerun with `species = NULL`) would no longer match the new values, so
# they are dropped, with a message naming them. Columns of other radii or
# statistics are left as they are.
write_columns <- function(result, out, read) {
  for (arg in names(read)) {
    hit <- intersect(read[[arg]], names(out))
    if (length(hit)) {
      stop_arg(paste0(
        "`%s` names the column \"%s\", which this call would overwrite with its results; ",
        "rename that column of `data` first"
      ), arg, hit[1])
    }
  }
  set <- function(nm) {
    c(unlist(lapply(c("_total_", "_con_", "_het_"), function(part) {
      sub("_(total|con|het)_([^_]+)$", paste0(part, "\\2"), nm)
    })), sub("^bal(_con)?_", "bal_", nm), sub("^bal(_con)?_", "bal_con_", nm))
  }
  written <- names(out)
  stale <- setdiff(intersect(unique(set(written)), names(result)), written)
  if (length(stale)) {
    message(sprintf(paste0(
      "Dropped %s, left by an earlier run: this call replaces the columns of the same ",
      "statistic and radius and does not write %s"
    ), paste0("`", stale, "`", collapse = ", "), if (length(stale) == 1) "it" else "them"))
    for (col in stale) result[[col]] <- NULL
  }
  for (col in written) result[[col]] <- out[[col]]
  result
}
