# Stem input: whatever the user gave (vectors, a data frame or tibble, a
# spatstat ppp, sf points) becomes a "stems" table for the engine:
# coordinates, species codes, a weight, a group id, and which rows are focal
# and which are neighbours; plus the policy for missing weights.

# Missing basal areas or sizes, per stem (FALSE where neither is given).
missing_size <- function(ba, size) {
  n <- max(length(ba), length(size))
  miss <- rep(FALSE, n)
  if (!is.null(ba)) miss <- miss | is.na(ba)
  if (!is.null(size)) miss <- miss | is.na(size)
  miss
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

# A table that stacks several censuses of one plot holds most stems twice or
# more at the same coordinates. Multi-stem trees share coordinates too, but
# in an ordinary census they are a small minority (a few % of the stems of
# the example plot), so a majority of shared positions points to stacking.
warn_if_stacked <- function(stems) {
  all_mapped <- all(stems$mapped)
  x <- if (all_mapped) stems$x else stems$x[stems$mapped]
  n <- length(x)
  if (n < 20) return(invisible())
  # Hashing passes, not a sort (which cost as much as the neighbour search).
  # A value shared by k stems has k - 1 later copies, so n / 4 copies or
  # fewer leave at most half the stems sharing: one pass settles it. A
  # shared position needs a shared x: plots whose coordinates are not
  # rounded stop at this first test. Coordinates rounded to a decimetre
  # share most x values, and the positions are taken next, counted the same
  # way before the stems that share one are marked.
  if (sum(duplicated(x)) <= n / 4) return(invisible())
  y <- if (all_mapped) stems$y else stems$y[stems$mapped]
  xy <- complex(real = x, imaginary = y)
  later <- duplicated(xy)
  if (sum(later) <= n / 4) return(invisible())
  shared <- mean(later | duplicated(xy, fromLast = TRUE))
  if (shared > 0.5) {
    warning(sprintf(paste0(
      "%.0f%% of the stems share their coordinates with another stem, as when several ",
      "censuses are stacked in one table; give `by` (for instance `by = \"census\"`) so that ",
      "each census is computed on its own"
    ), 100 * shared), call. = FALSE)
  }
  invisible()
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
