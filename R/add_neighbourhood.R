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
#'   from 20,000 groups on, an interactive session shows a progress bar
#'   (`options(mirel.progress = FALSE)` turns it off).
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

  res <- run_plan(stems, others, radii = radius, sum_ba = !is.null(ba),
                  inverse_distance = inverse_distance, mu = mu, decay = decay,
                  zero_distance = opt$zero_distance, edge = opt$edge_correction,
                  shapes = shapes, group_labels = if (!is.null(by)) keys$display,
                  outside = opt$outside)
  out <- list()
  # One column per statistic and label; each column of the matrices read
  # once, heterospecific = total - conspecific column by column (no matrix
  # of differences to copy columns from).
  put <- function(total, con, prefix, labels) {
    cols <- function(stat) paste0(prefix, stat, "_", labels)
    tot <- lapply(seq_along(labels), function(k) total[, k])
    out[cols("total")] <<- tot
    if (!is.null(con)) {
      cn <- lapply(seq_along(labels), function(k) con[, k])
      out[cols("con")] <<- cn
      out[cols("het")] <<- Map(`-`, tot, cn)
    }
  }
  put(res$n_total, res$n_con, "n_", radius_labels)
  if (!is.null(ba)) {
    put(res$ba_total, res$ba_con, if (inverse_distance) "iba_" else "ba_", radius_labels)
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
          out[[paste0(stat, "_", radius_labels[k])]] <- parts[[stat]][, k]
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
    put(r$ba_total, r$ba_con, paste0(ix, "_"), radius_labels)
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

# Missing basal areas or sizes, per stem (FALSE where neither is given).
missing_size <- function(ba, size) {
  n <- max(length(ba), length(size))
  miss <- rep(FALSE, n)
  if (!is.null(ba)) miss <- miss | is.na(ba)
  if (!is.null(size)) miss <- miss | is.na(size)
  miss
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

# A grouped data frame (dplyr::group_by()) is split by its groups when `by`
# is not given. That is easily left over from an earlier step of a
# pipeline, so say which columns split the plot; grouped by the species
# column itself, every stem's neighbours are of its own species and the
# heterospecific columns are all 0, which is a warning.
note_table_groups <- function(by, species) {
  cols <- paste0("\"", by, "\"", collapse = ", ")
  if (!is.null(species) && is.character(species) && any(by %in% species)) {
    warning(sprintf(paste0(
      "`data` is grouped by its species column (%s), so each species is computed as a plot of ",
      "its own: every neighbour is conspecific and the heterospecific columns are 0; ",
      "ungroup it first (dplyr::ungroup()) or give `by` with the columns that split the plot"
    ), cols), call. = FALSE)
    return(invisible())
  }
  message(sprintf(paste0(
    "`data` is a grouped data frame: the plot is split by %s, each group computed on its ",
    "own; ungroup it first (dplyr::ungroup()) if that is not meant, or give `by` to say so"
  ), cols))
  invisible()
}

# sf points and an sf plot or sf neighbours must be in one coordinate
# reference system: coordinates of two systems compared as they are put the
# stems outside the plot or metres apart from their neighbours. Tables
# without a CRS are not compared.
check_same_crs <- function(input, other, arg) {
  if (is.null(input$crs) || !inherits(other, c("sf", "sfc", "sfg"))) return(invisible())
  crs <- sf::st_crs(other)
  if (is.na(crs) || is.na(input$crs) || crs == input$crs) return(invisible())
  name <- function(cr) if (!is.null(cr$input) && !is.na(cr$input)) cr$input else cr$wkt
  stop_arg(paste0(
    "`%s` is in the coordinate reference system %s, `data` in %s; transform one to the ",
    "other first, for instance `%s <- sf::st_transform(%s, sf::st_crs(data))`"
  ), arg, name(crs), name(input$crs), arg, arg)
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
    # A mask window (pixels) is no plot shape; the stems are then taken
    # without one, and an edge correction asks for `bounds`.
    mask <- identical(unclass(pp$window)$type, "mask")
    return(list(data = df, x = "x", y = "y", result = df,
                window = if (!mask) pp$window, mask = mask))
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
    xy <- if (length(geom)) sf::st_coordinates(geom) else matrix(numeric(0), 0, 2)
    df <- sf::st_drop_geometry(data)
    df$.mirel_x <- as.double(unname(xy[, 1]))
    df$.mirel_y <- as.double(unname(xy[, 2]))
    return(list(data = df, x = ".mirel_x", y = ".mirel_y", result = data, window = NULL,
                crs = sf::st_crs(data)))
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
  for (b in by) {
    v <- data[[b]]
    if (!(is.atomic(v) || inherits(v, "POSIXlt")) || length(dim(v)) > 1) {
      stop_arg(paste0("`by`: the column \"%s\" of `%s` is a %s; `by` columns must hold one ",
                      "plain value per row (text, factor, number, date or time)"),
               b, arg, if (is.list(v) && !is.data.frame(v)) "list" else "matrix or table")
    }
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
  if (is.null(sel)) return(all_true(n))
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
# matched on the values themselves across the two tables (numbers as
# numbers, times as instants, factors by their labels), never on a text
# form that could merge two values; NA where a `by` value is NA. Groups are
# numbered in the order of their values. Returns the ids (`data`,
# `other`), the values of each group (`values`, one vector per `by`
# column, comparable with `comparable_values()`) and `display`, the values
# as text joined by ":" (for messages and lists of bounds named by group).
group_keys <- function(by, data, other) {
  if (is.null(by)) {
    return(list(data = all_one(nrow(data)), other = if (!is.null(other)) all_one(nrow(other)),
                values = NULL, display = "1"))
  }
  nd <- nrow(data)
  cols <- lapply(by, function(b) {
    unlist(comparable_values(data[[b]], other[[b]]), use.names = FALSE)
  })
  code <- value_codes(cols)
  first <- which(!duplicated(code) & !is.na(code))
  first <- first[do.call(order, c(unname(lapply(cols, `[`, first)), method = "radix"))]
  id <- match(code, code[first])
  text <- lapply(by, function(b) {
    in_data <- first <= nd
    out <- character(length(first))
    out[in_data] <- as.character(data[[b]][first[in_data]])
    if (!all(in_data)) out[!in_data] <- as.character(other[[b]][first[!in_data] - nd])
    out
  })
  list(data = id[seq_len(nd)], other = if (!is.null(other)) id[-seq_len(nd)],
       values = stats::setNames(lapply(cols, `[`, first), by),
       display = do.call(paste, c(text, sep = ":")))
}

# Two columns (`v` may be NULL) as vectors whose values compare as the
# values they stand for: factors by their labels, dates and times by their
# numbers (instants), integers and logicals as doubles, text in UTF-8; text
# against numbers as text.
comparable_values <- function(u, v) {
  plain <- function(a) {
    if (is.null(a)) return(NULL)
    if (is.factor(a)) return(enc2utf8(as.character(a)))
    if (inherits(a, "POSIXlt")) a <- as.POSIXct(a)
    a <- as.vector(unclass(a))
    if (is.logical(a) || is.integer(a)) a <- as.double(a)
    if (is.character(a)) a <- enc2utf8(a)
    a
  }
  u <- plain(u)
  v <- plain(v)
  if (!is.null(v) && is.character(u) != is.character(v)) {
    u <- as.character(u)
    v <- as.character(v)
  }
  list(u, v)
}

# One integer per row for the combination of values in `cols` (a list of
# vectors of one length): equal combinations get equal codes; NA where any
# value is NA.
value_codes <- function(cols) {
  code <- NULL
  na <- FALSE
  for (v in cols) {
    na <- na | is.na(v)
    k <- match(v, unique(v))
    if (is.null(code)) {
      code <- k
    } else {
      z <- (code - 1) * max(k) + k
      code <- match(z, unique(z))
    }
  }
  code[na] <- NA_integer_
  code
}

# The groups with stems that get values (focal, with coordinates).
focal_groups <- function(stems) {
  if (!anyNA(stems$group) && length(stems$group)) {
    g1 <- min(stems$group)
    if (g1 == max(stems$group)) {
      any_focal <- if (all(stems$mapped)) any(stems$focal) else any(stems$focal & stems$mapped)
      return(if (any_focal) g1 else integer(0))
    }
  }
  g <- stems$group[stems$focal & stems$mapped]
  sort(unique(g[!is.na(g)]))
}

# Groups named in messages: "A:1, B:2" (at most five, then how many more).
name_groups <- function(keys, ids) {
  shown <- utils::head(ids, 5)
  paste0(paste(keys$display[shown], collapse = ", "),
         if (length(ids) > 5) sprintf(" and %d more", length(ids) - 5) else "")
}

# With another table as the neighbours, a group of `data` that has no stem
# in it gets 0 neighbours everywhere: almost always group values written
# differently in the two tables ("B-1" and "B_1").
warn_absent_neighbours <- function(others, keys, needed) {
  have <- others$group[others$mapped]
  missing <- setdiff(needed, have)
  if (!length(missing)) return(invisible())
  warning(sprintf(paste0(
    "`neighbours` has no stems in %d of the %d groups of `data` that get values (%s): their ",
    "stems get no neighbours. Check that the `by` values are written alike in both tables"
  ), length(missing), length(needed), name_groups(keys, missing)), call. = FALSE)
}

circle_names <- c("x0", "y0", "radius")

# One plot shape per group, as the shape table of `run_plan()` (see
# `new_shape_table()`). `bounds` may be one shape for every group; a data
# frame with `by` columns and, per row, a rectangle (xmin, xmax, ymin, ymax)
# or a circle (x0, y0, radius); an sf table with `by` columns and one
# polygon geometry per row; or a list of shapes named by group (the `by`
# values joined by ":"). A table of plots is matched on the `by` columns it
# carries, so a table of plots serves every census of each plot. Only the
# groups that get values (`needed`) must have a plot. NULL bounds: the
# extent of each group's stems.
group_shapes <- function(bounds, by, keys, needed = seq_along(keys$display)) {
  G <- length(keys$display)
  tab <- new_shape_table(G)
  if (is.null(bounds)) return(tab)
  if (is_bounds_table(bounds, by)) {
    if (is.null(by)) {
      if (inherits(bounds, "sf")) return(put_shape(tab, seq_len(G), as_plot_shape(bounds)))
      stop_arg("`bounds` is a data frame of groups, but `by` is not given")
    }
    return(bounds_table_shapes(bounds, by, keys, needed, tab))
  }
  if (is.list(bounds) && !is.data.frame(bounds) &&
      !inherits(bounds, c("owin", "sfc", "sfg", "mirel_shape"))) {
    return(bounds_list_shapes(bounds, by, keys, needed, tab))
  }
  put_shape(tab, seq_len(G), as_plot_shape(bounds))
}

# A data frame is a table of plots unless it is a polygon: two numeric
# columns of vertices, named neither like `by` columns nor like plot columns.
is_bounds_table <- function(bounds, by) {
  if (!is.data.frame(bounds)) return(FALSE)
  if (inherits(bounds, "sf")) return(TRUE)
  polygon <- ncol(bounds) == 2 && all(vapply(bounds, is.numeric, logical(1))) &&
    !any(c(by, bound_names, circle_names) %in% names(bounds))
  !polygon
}

bounds_table_shapes <- function(bounds, by, keys, needed, tab) {
  cols <- intersect(by, names(bounds))
  sf_table <- inherits(bounds, "sf")
  if (!length(cols)) {
    stop_arg(paste0(
      "`bounds` has none of the `by` columns (%s), so nothing says which group each of its ",
      "rows is the plot of; add %s to it, or give one plot for every group%s"
    ), paste(by, collapse = ", "), if (length(by) > 1) "one or more of them" else "that column",
    if (sf_table) " (for instance `sf::st_union(sf::st_geometry(bounds))`)" else "")
  }
  has_rect <- all(bound_names %in% names(bounds))
  has_circle <- all(circle_names %in% names(bounds))
  if (!sf_table && !has_rect && !has_circle) {
    stop_arg(paste0("`bounds` as a data frame must have the columns %s, xmin, xmax, ymin, ymax ",
                    "(rectangles) or %s, x0, y0, radius (circles)"),
             paste(cols, collapse = ", "), paste(cols, collapse = ", "))
  }
  # The row of `bounds` of each group, matched on the columns it carries.
  G <- length(keys$display)
  pairs <- lapply(cols, function(b) comparable_values(keys$values[[b]], bounds[[b]]))
  code <- value_codes(lapply(pairs, unlist, use.names = FALSE))
  g_code <- code[seq_len(G)]
  b_code <- code[-seq_len(G)]
  twice <- b_code[duplicated(b_code) & !is.na(b_code)]
  bad <- needed[g_code[needed] %in% twice]
  if (length(bad)) {
    stop_arg("`bounds` has several rows for the group%s %s; give one plot per group",
             if (length(bad) > 1) "s" else "", name_groups(keys, bad))
  }
  at <- match(g_code[needed], b_code)
  missing <- needed[is.na(at)]
  if (length(missing)) {
    stop_arg("`bounds` has no row for %d of the %d groups: %s (`by` columns matched: %s)",
             length(missing), length(needed), name_groups(keys, missing),
             paste(cols, collapse = ", "))
  }
  what <- paste("group", keys$display[needed])
  if (sf_table) {
    geom <- bounds[[attr(bounds, "sf_column")]]
    rows <- split(needed, at)
    for (row in names(rows)) {
      tab <- put_shape(tab, rows[[row]], as_plot_shape(geom[as.integer(row)]))
    }
    return(tab)
  }
  number <- function(nm) {
    v <- bounds[[nm]]
    if (!is.numeric(v) || is.object(v)) {
      stop_arg("`bounds`: the column \"%s\" must be numeric, not %s", nm,
               if (is.factor(v)) "a factor" else class(v)[1])
    }
    as.double(v)[at]
  }
  circle <- if (has_circle && has_rect) is.na(number("xmin")) else rep(has_circle, length(at))
  if (any(!circle)) {
    i <- which(!circle)
    b <- matrix(vapply(bound_names, number, numeric(length(at))), ncol = 4)
    tab <- put_rects(tab, needed[i], b[i, , drop = FALSE], what[i])
  }
  if (any(circle)) {
    i <- which(circle)
    cc <- matrix(vapply(circle_names, number, numeric(length(at))), ncol = 3)
    tab <- put_circles(tab, needed[i], cc[i, , drop = FALSE], what[i])
  }
  tab
}

bounds_list_shapes <- function(bounds, by, keys, needed, tab) {
  if (is.null(by)) stop_arg("`bounds` is a list of plots per group, but `by` is not given")
  nm <- names(bounds)
  if (is.null(nm) || anyNA(nm) || any(nm == "")) {
    stop_arg("`bounds` as a list must be named by group")
  }
  label <- keys$display
  clash <- intersect(label[needed], label[duplicated(label)])
  if (length(clash)) {
    stop_arg(paste0(
      "`bounds` as a list is named by the `by` values joined by \":\", but \"%s\" names several ",
      "groups here; give `bounds` as a data frame with the `by` columns instead"
    ), clash[1])
  }
  twice <- unique(nm[duplicated(nm)])
  if (length(twice)) stop_arg("`bounds` has several elements named \"%s\"", twice[1])
  at <- match(label[needed], nm)
  missing <- needed[is.na(at)]
  if (length(missing)) {
    stop_arg("`bounds` has no element for %d of the %d groups: %s", length(missing),
             length(needed), name_groups(keys, missing))
  }
  elements <- split(needed, at)
  for (i in names(elements)) {
    tab <- put_shape(tab, elements[[i]], as_plot_shape(bounds[[as.integer(i)]]))
  }
  tab
}

# A table that stacks several censuses of one plot holds most stems twice or
# more at the same coordinates. Multi-stem trees share coordinates too, but
# in an ordinary census they are a small minority (a few % of the stems of
# the example plot), so a majority of shared positions points to stacking.
warn_if_stacked <- function(stems) {
  all_mapped <- all(stems$mapped)
  x <- if (all_mapped) stems$x else stems$x[stems$mapped]
  if (length(x) < 20) return(invisible())
  # Hashing passes, not a sort (which cost as much as the neighbour search).
  # A shared position needs a shared x: most plots stop at this first test.
  # A value shared by k stems has k - 1 later copies, so fewer than n / 4
  # copies leave at most half the stems sharing: one pass settles it.
  if (sum(duplicated(x)) <= length(x) / 4) return(invisible())
  repeated <- function(v) duplicated(v) | duplicated(v, fromLast = TRUE)
  if (mean(repeated(x)) <= 0.5) return(invisible())
  y <- if (all_mapped) stems$y else stems$y[stems$mapped]
  shared <- mean(repeated(complex(real = x, imaginary = y)))
  if (shared > 0.5) {
    warning(sprintf(paste0(
      "%.0f%% of the stems share their coordinates with another stem, as when several ",
      "censuses are stacked in one table; give `by` (for instance `by = \"census\"`) so that ",
      "each census is computed on its own"
    ), 100 * shared), call. = FALSE)
  }
  invisible()
}
