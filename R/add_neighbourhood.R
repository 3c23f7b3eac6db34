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
#'   of `POINT` geometries in a projected coordinate system (metres), whose
#'   coordinates are read from the geometry and which keeps its sf class. A
#'   longitude/latitude sf table is refused: project it first
#'   (`sf::st_transform()`).
#' @param radius Radii, positive numbers in the unit of the coordinates;
#'   duplicates are dropped.
#' @param species Name of the species column, or `NULL` for totals only.
#' @param ba Name of the basal-area column (see [basal_area_m2()]), or `NULL`
#'   (the default) for counts only.
#' @param mu Decay parameters for decay-weighted basal area, or `NULL` (the
#'   default) for none. Needs `ba`; the neighbours are taken within the
#'   largest `radius`.
#' @param decay `"exponential"` (the default) or `"exponential-normal"`, see
#'   [neighbour_decay()].
#' @param inverse_distance Weight basal area within each radius by the
#'   inverse of the distance (default `FALSE`).
#' @param x,y Names of the coordinate columns (defaults `"x"` and `"y"`).
#' @param by Names of columns that split the table into separate plots or
#'   censuses (for instance `c("plot", "census")`), or `NULL` (the default)
#'   when the table is one plot at one time. Stems are neighbours only
#'   within their group; rows whose group is `NA` get `NA`. A grouped data
#'   frame (`dplyr::group_by()`) is split by its groups when `by` is not
#'   given. Without `by`, a table in which most stems share their
#'   coordinates with another stem (several censuses stacked) gives a
#'   warning.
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
#'   `"nci"` or both, and `alpha` the exponent of NCI. Missing sizes are
#'   handled as `na_ba` says for basal areas.
#' @param bounds The plot, in any form [neighbour_count()] takes (a
#'   rectangle, a polygon matrix, an `owin`, an sf polygon), used for every
#'   group; or, with `by`, one plot per group: a data frame with the `by`
#'   columns and `xmin`, `xmax`, `ymin`, `ymax`, an sf table with the `by`
#'   columns and one polygon per row, or a list of plots named by group
#'   (the `by` value, or the `by` values joined by `":"`). `NULL` (the
#'   default) uses the window of a point pattern, or else the extent of
#'   each group's stems. Every stem must lie inside its plot.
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
#' For each radius `r` (written as in `"r10"` or `"r2.5"`):
#' * `n_total_r10`, `n_con_r10`, `n_het_r10`: neighbour counts, all,
#'   conspecific and heterospecific (`n_het` = `n_total` - `n_con`);
#' * with `ba`: `ba_total_r10`, `ba_con_r10`, `ba_het_r10`, the summed basal
#'   area of those neighbours, or `iba_total_r10`, ... with
#'   `inverse_distance = TRUE`;
#' * with `mu`: `ba_exp_total_mu5`, `ba_exp_con_mu5`, `ba_exp_het_mu5` for
#'   each decay parameter (here 5), with `ba_expn_` in place of `ba_exp_` for
#'   the exponential-normal kernel;
#' * with `index`: `hegyi_total_r10`, `hegyi_con_r10`, `hegyi_het_r10` and
#'   `nci_total_r10`, ... for each radius.
#'
#' Without `species` only the `total` columns are added. Columns of these
#' names already in `data` are replaced, so the function can be run again
#' with other options.
#'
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
add_neighbourhood <- function(data, radius, species = "species", ba = NULL, mu = NULL,
                              decay = c("exponential", "exponential-normal"),
                              inverse_distance = FALSE, x = "x", y = "y", by = NULL,
                              focal = NULL, neighbours = NULL, size = NULL, index = NULL,
                              alpha = 1, na_ba = c("error", "omit", "zero", "propagate"),
                              edge_correction = c("none", "safe", "area", "toroidal"),
                              bounds = NULL, zero_distance = c("exclude", "include", "error")) {
  input <- as_stem_input(data, x, y, "data")
  if (is.null(by)) by <- grouping_columns(data)
  result <- input$result
  data <- input$data
  if (is.null(bounds)) bounds <- input$window
  radius <- unique(check_positive_values(radius, "radius"))
  if (!is.null(mu)) {
    if (is.null(ba)) stop_arg("`mu` needs `ba`, the name of the basal-area column")
    mu <- unique(check_positive_values(mu, "mu"))
    decay <- match_decay(decay)
  }
  inverse_distance <- check_flag(inverse_distance, "inverse_distance")
  na_ba <- match_na_ba(na_ba)
  if (!is.null(index)) {
    if (is.null(size)) stop_arg("`index` needs `size`, the name of the size (dbh) column")
    if (!is.character(index) || !length(index) || !all(index %in% index_words)) {
      stop_arg("`index` must be NULL, or one or both of 'hegyi' and 'nci'")
    }
    index <- unique(index)
    alpha <- check_alpha(alpha)
  }
  opt <- check_options(edge_correction, zero_distance)
  check_by(by, data)

  # The neighbours: rows of `data` (all, or a selection), or another table.
  other <- NULL
  if (is.data.frame(neighbours) || inherits(neighbours, "ppp")) {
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
  if (!is.null(species)) {
    labels <- species_labels(stems$species)
    if (!is.null(others)) labels <- c(labels, species_labels(others$species))
    codes <- as_species(labels, nrow(data) + NROW(other))
    stems$species <- codes[seq_len(nrow(data))]
    if (!is.null(others)) others$species <- codes[-seq_len(nrow(data))]
  }
  keys <- group_keys(by, data, other)
  stems$group <- keys$data
  if (!is.null(others)) others$group <- keys$other
  stems0 <- stems
  others0 <- others
  stems <- apply_na_ba(stems, na_ba)
  if (!is.null(others)) others <- apply_na_ba(others, na_ba)
  if (is.null(by) && is.null(focal) && is.null(neighbours) && is.null(other)) {
    warn_if_stacked(stems)
  }
  if (!is.null(mu)) warn_decay_cutoff(mu, max(radius), decay)
  shapes <- group_shapes(bounds, by, keys)

  res <- run_plan(stems, others, radii = radius, sum_ba = !is.null(ba),
                  inverse_distance = inverse_distance, mu = mu, decay = decay,
                  zero_distance = opt$zero_distance, edge = opt$edge_correction,
                  shapes = shapes, group_labels = if (!is.null(by)) keys$display)
  out <- list()
  put <- function(total, con, prefix, suffix, values) {
    parts <- split_species(total, con)
    labels <- param_labels(values)
    for (stat in names(parts)) {
      for (k in seq_along(values)) {
        out[[paste0(prefix, stat, "_", suffix, labels[k])]] <<- parts[[stat]][, k]
      }
    }
  }
  put(res$n_total, res$n_con, "n_", "r", radius)
  if (!is.null(ba)) {
    put(res$ba_total, res$ba_con, if (inverse_distance) "iba_" else "ba_", "r", radius)
  }
  if (!is.null(mu)) {
    put(res$decay_total, res$decay_con,
        if (decay == "exponential") "ba_exp_" else "ba_expn_", "mu", mu)
  }
  for (ix in index) {
    s <- stems0
    s$ba <- sizes$data
    o <- others0
    if (!is.null(o)) o$ba <- sizes$other
    r <- index_plan(s, na_ba, ix, alpha, radius, opt, shapes, o,
                    if (!is.null(by)) keys$display)
    put(r$ba_total, r$ba_con, paste0(ix, "_"), "r", radius)
  }
  for (col in names(out)) result[[col]] <- out[[col]]
  result
}

# The table of stems as a data frame whose coordinates are columns, from a
# data frame, a spatstat point pattern or an sf table of points. Returns
# `data` (where the columns are looked up), the names of the coordinate
# columns in it, `result` (what the new columns are added to: the data
# frame, the pattern as a data frame, or the sf table itself) and `window`
# (the plot of a point pattern, the default bounds).
as_stem_input <- function(data, x, y, arg) {
  if (inherits(data, "ppp")) {
    pp <- unclass(data)
    df <- data.frame(x = pp$x, y = pp$y)
    marks <- pp$marks
    if (is.data.frame(marks)) {
      df <- cbind(df, marks)
    } else if (is.factor(marks)) {
      df$species <- marks
    } else if (!is.null(marks)) {
      df$marks <- marks
    }
    return(list(data = df, x = "x", y = "y", result = df, window = pp$window))
  }
  if (inherits(data, "sf")) {
    if (!requireNamespace("sf", quietly = TRUE)) {
      stop_arg("`%s` is an sf table: the package sf is needed to read it", arg)
    }
    geom <- sf::st_geometry(data)
    if (!all(sf::st_is(geom, "POINT"))) {
      stop_arg("`%s` must hold POINT geometries, one per stem", arg)
    }
    if (isTRUE(suppressWarnings(sf::st_is_longlat(data)))) {
      stop_arg(paste0(
        "`%s` has geographic (longitude/latitude) coordinates, in which distances are ",
        "not in metres; project it first, for instance with sf::st_transform() to the ",
        "UTM zone of the plot"
      ), arg)
    }
    xy <- sf::st_coordinates(geom)
    df <- sf::st_drop_geometry(data)
    df$.mirel_x <- unname(xy[, 1])
    df$.mirel_y <- unname(xy[, 2])
    return(list(data = df, x = ".mirel_x", y = ".mirel_y", result = data, window = NULL))
  }
  if (!is.data.frame(data)) {
    stop_arg("`%s` must be a data frame, a spatstat point pattern (ppp) or an sf table of points",
             arg)
  }
  list(data = data, x = x, y = y, result = data, window = NULL)
}

# The group columns of a dplyr grouped data frame, read from its "groups"
# attribute (a table of the group columns and their rows), so that dplyr
# itself is not needed.
grouping_columns <- function(data) {
  if (!inherits(data, "grouped_df")) return(NULL)
  g <- attr(data, "groups")
  if (!is.data.frame(g)) return(NULL)
  cols <- setdiff(names(g), ".rows")
  if (length(cols)) cols
}

check_by <- function(by, data, arg = "data") {
  if (is.null(by)) return(invisible())
  if (!is.character(by) || length(by) == 0 || anyNA(by)) {
    stop_arg("`by` must name columns of `data`")
  }
  missing <- setdiff(by, names(data))
  if (length(missing)) {
    stop_arg("`by`: there is no column %s in `%s`", paste0("\"", missing, "\"", collapse = ", "),
             arg)
  }
  invisible()
}

# A column of a table by name, with a message that says what is wrong.
column_of <- function(data, name, arg, table = "data") {
  if (is.null(name)) return(NULL)
  if (!is.character(name) || length(name) != 1 || is.na(name)) {
    stop_arg("`%s` must be the name of a column of `%s`", arg, table)
  }
  if (!name %in% names(data)) {
    hint <- if (arg == "species" && table == "data") "; `species = NULL` gives totals only" else ""
    stop_arg("`%s`: there is no column \"%s\" in `%s` (its columns: %s)%s", arg, name, table,
             paste(names(data), collapse = ", "), hint)
  }
  data[[name]]
}

# The stems of one table: coordinates, species labels and basal areas.
table_stems <- function(data, x, y, species, ba, table) {
  xs <- column_of(data, x, "x", table)
  ys <- column_of(data, y, "y", table)
  check_coords(xs, ys)
  sp <- column_of(data, species, "species", table)
  w <- column_of(data, ba, "ba", table)
  if (!is.null(w)) w <- check_ba(w, length(xs))
  new_stems(xs, ys, sp, w)
}

# `focal` or `neighbours` as a logical per row: NULL is every row; the name
# of a logical column, or a logical vector with one value per row.
row_selection <- function(sel, data, arg) {
  n <- nrow(data)
  if (is.null(sel)) return(rep(TRUE, n))
  if (is.character(sel) && length(sel) == 1 && !is.na(sel)) sel <- column_of(data, sel, arg)
  if (!is.logical(sel) || length(sel) != n) {
    stop_arg(paste0("`%s` must be NULL, the name of a logical column of `data` or a logical ",
                    "vector with one value per row%s"), arg,
             if (arg == "neighbours") ", or a data frame of other stems" else "")
  }
  if (anyNA(sel)) stop_arg("`%s` must not contain NA", arg)
  sel
}

# Group ids of the rows of `data` and of `other` from the `by` columns,
# matched by value across the two tables; NA where a `by` value is NA.
group_keys <- function(by, data, other) {
  if (is.null(by)) {
    return(list(data = rep(1L, nrow(data)), other = if (!is.null(other)) rep(1L, nrow(other)),
                labels = "1", display = "1"))
  }
  key <- function(d) {
    k <- do.call(paste, c(lapply(d[by], as.character), sep = "\r"))
    k[!stats::complete.cases(d[by])] <- NA
    k
  }
  kd <- key(data)
  ko <- if (!is.null(other)) key(other)
  labels <- sort(unique(c(kd, ko)))
  list(data = match(kd, labels), other = if (!is.null(other)) match(ko, labels),
       labels = labels, display = gsub("\r", ":", labels, fixed = TRUE), key = key)
}

# One plot shape per group, named by group id. `bounds` may be one shape
# for every group; a data frame with the `by` columns and xmin, xmax, ymin,
# ymax, one row per group; an sf table with the `by` columns and one
# polygon geometry per group; or a list of shapes named by group (the `by`
# value, or the `by` values joined by ":"). NULL entries mean the extent of
# the group's stems.
group_shapes <- function(bounds, by, keys) {
  ids <- as.character(seq_along(keys$labels))
  if (is.null(bounds)) return(stats::setNames(vector("list", length(ids)), ids))
  per_group <- function(kb, shape_at, what, labels = keys$labels) {
    if (anyDuplicated(kb)) stop_arg("`bounds` has several %s for one group", what)
    at <- match(labels, kb)
    if (anyNA(at)) {
      stop_arg("`bounds` has no %s for %d of the %d groups", what, sum(is.na(at)), length(at))
    }
    stats::setNames(lapply(at, shape_at), ids)
  }
  if (is.data.frame(bounds) && !is.null(by) && all(by %in% names(bounds))) {
    if (inherits(bounds, "sf")) {
      geom <- bounds[[attr(bounds, "sf_column")]]
      return(per_group(keys$key(as.data.frame(bounds)), function(i) as_plot_shape(geom[i]),
                       "row"))
    }
    if (!all(bound_names %in% names(bounds))) {
      stop_arg("`bounds` as a data frame must have the columns %s",
               paste(c(by, bound_names), collapse = ", "))
    }
    return(per_group(keys$key(bounds), function(i) {
      as_plot_shape(vapply(bound_names, function(b) as.double(bounds[[b]][i]), 0))
    }, "row"))
  }
  if (is.data.frame(bounds) && !inherits(bounds, "sf")) {
    if (is.null(by)) stop_arg("`bounds` is a data frame of groups, but `by` is not given")
    stop_arg("`bounds` as a data frame must have the columns %s",
             paste(c(by, bound_names), collapse = ", "))
  }
  if (is.list(bounds) && !inherits(bounds, c("owin", "sfc", "sfg", "sf", "mirel_shape"))) {
    if (is.null(by)) stop_arg("`bounds` is a list of plots per group, but `by` is not given")
    if (is.null(names(bounds))) stop_arg("`bounds` as a list must be named by group")
    return(per_group(names(bounds), function(i) as_plot_shape(bounds[[i]]), "element",
                     keys$display))
  }
  shape <- as_plot_shape(bounds)
  stats::setNames(rep(list(shape), length(ids)), ids)
}

# A table that stacks several censuses of one plot holds most stems twice or
# more at the same coordinates. Multi-stem trees share coordinates too, but
# in an ordinary census they are a small minority (a few % of the stems of
# the example plot), so a majority of shared positions points to stacking.
warn_if_stacked <- function(stems) {
  ok <- which(stems$mapped)
  n <- length(ok)
  if (n < 20) return(invisible())
  x <- stems$x[ok]
  y <- stems$y[ok]
  o <- order(x, y)
  same <- x[o][-1] == x[o][-n] & y[o][-1] == y[o][-n]
  shared <- mean(c(same, FALSE) | c(FALSE, same))
  if (shared > 0.5) {
    warning(sprintf(paste0(
      "%.0f%% of the stems share their coordinates with another stem, as when several ",
      "censuses are stacked in one table; give `by` (for instance `by = \"census\"`) so that ",
      "each census is computed on its own"
    ), 100 * shared), call. = FALSE)
  }
  invisible()
}
