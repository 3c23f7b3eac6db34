#' Neighbourhood options shared by every statistic
#'
#' @param x,y Numeric vectors of stem coordinates, in any one unit (see the
#'   section "Units"). A stem with a missing (`NA`) coordinate is left out: it is
#'   nobody's neighbour and its own results are `NA`.
#' @param species Species of each stem, or `NULL` to skip the conspecific and
#'   heterospecific values. A factor is used through its labels and numbers
#'   through their printed form; labels are converted to UTF-8 first, so the
#'   same name written in two encodings is one species. Stems with a missing
#'   species are conspecific with each other.
#' @param edge_correction How the plot edge is treated: `"none"` (the
#'   default), `"safe"`, `"area"` or `"toroidal"`; see the section "Edge
#'   corrections".
#' @param bounds The plot: a rectangle `c(xmin, xmax, ymin, ymax)` (a vector
#'   named `xmin`, `xmax`, `ymin`, `ymax` is read by its names, in any
#'   order); a polygon as a two-column matrix or data frame of its vertices;
#'   a bounding box (`sf::st_bbox()` output, or a 2 x 2 matrix with rows x
#'   and y and columns min and max, as `sp::bbox()` gives); a spatstat `owin`
#'   (rectangle or polygon, holes included); an sf `POLYGON` or
#'   `MULTIPOLYGON` (an `sfc`, `sfg` or sf table); or a circle,
#'   [circular_plot()], used exactly (no polygon approximation). A plot given
#'   in several parts (quadrats, subplots) is their union: parts may touch
#'   along their edges, and edges they share are not plot edge, but parts
#'   that overlap and rings that cross themselves are refused (merge or
#'   repair them first, for instance with `sf::st_union()` or
#'   `sf::st_make_valid()`). `NULL` (the default) means no plot: fine for
#'   `edge_correction = "none"`; under `"safe"` the extent of the stems is
#'   used, with a warning (it is smaller than the plot, so more stems are cut
#'   than need be), and `"area"` and `"toroidal"` stop, since the extent
#'   would give wrong values. Every stem must lie inside the plot or on its
#'   boundary, unless `outside` says otherwise.
#' @param outside What becomes of stems that lie outside the plot given by
#'   `bounds` (beyond its boundary by more than a rounding error), as when
#'   an official plot outline leaves out a few stems that were mapped:
#'   * `"error"` (the default) stops, naming the first few rows (with `by`,
#'     their groups) and how far outside the plot each lies, in the unit of
#'     the coordinates;
#'   * `"neighbours"` keeps them as neighbours of the stems in the plot but
#'     gives them no values of their own (`NA`): they are real trees that
#'     compete with the trees near the outline, but they were not sampled
#'     as stems of the plot, so nothing is said about their own
#'     neighbourhoods;
#'   * `"drop"` leaves them out altogether: they are nobody's neighbour and
#'     their values are `NA`.
#'
#'   Either choice says in a message how many stems it concerns. Kept
#'   neighbours change the values of stems near the outline under
#'   `edge_correction = "none"` and `"area"` (where such a value is also
#'   scaled up for the part of the disc outside the plot, so that part is
#'   counted twice, by the stems kept there and by the scaling; prefer
#'   `"drop"` there); under `"safe"` the
#'   stems that could reach them are `NA` anyway, and `"toroidal"`, whose
#'   plot wraps around and has no outside, takes only `"drop"`. A stem with
#'   a missing coordinate is never outside (it is left out anyway).
#' @param zero_distance What to do with two distinct stems at identical
#'   coordinates: `"exclude"` (the default) ignores them as neighbours of
#'   each other, `"include"` counts them, and `"error"` stops. Census tables
#'   hold such pairs routinely: the stems of one multi-stem tree share the
#'   tree's coordinates, and coordinates rounded to 0.1 m make a few distinct
#'   trees coincide. The stems of one tree are not competitors of each other,
#'   and `"include"` is undefined for inverse-distance weights (the distance
#'   is 0), so `"exclude"` is the default that works for every statistic.
#'   Options may be abbreviated, as with [match.arg()], but are
#'   case-sensitive.
#'
#' @param na_ba What a stem with a missing (`NA`) basal area is: `"omit"`
#'   leaves it out as a neighbour (it is nobody's neighbour, in the counts
#'   too, but its own values are computed), `"zero"` keeps it as a neighbour
#'   that adds no basal area, and `"propagate"` makes the sums of every stem
#'   that has it as a neighbour `NA`. The default, `"error"`, stops and says
#'   how many stems lack a basal area: census tables hold dead and
#'   unmeasured stems, and which of the three they are is a decision about
#'   the study, not one to take silently (`"propagate"` quietly turned most
#'   sums of a census `NA`, `"omit"` or `"zero"` quietly change the counts
#'   or the sums).
#'
#' @section Edge corrections:
#' A stem near the plot edge has part of its neighbourhood outside the
#' mapped area, so its counts and sums are too small. The four treatments:
#' * `"none"` keeps every stem and what was mapped around it. Right for
#'   describing the plot as it is, or when a model accounts for the edge
#'   itself; biased low near the edge.
#' * `"safe"` gives `NA` to every stem whose disc of a column's radius is
#'   not wholly inside the plot (a disc touching the boundary is inside),
#'   for each radius column separately; decay columns use their radius. The
#'   values left are unbiased; the price is the edge stems (which still
#'   count as neighbours of the stems further in). The usual choice for
#'   model covariates when the plot is large compared with the radius.
#' * `"area"` divides each value by the share of the stem's disc that lies
#'   inside the plot (computed exactly for any polygon); for decay sums, by
#'   the share of the kernel's weight within the radius inside the plot,
#'   and for inverse-distance sums by that of the 1/distance weight. No
#'   stem is lost; edge stems are scaled up, assuming the unmapped part of
#'   their neighbourhood is like the mapped part. The classic correction
#'   for crowding indices in small or irregular plots.
#' * `"toroidal"` (rectangular plots only) wraps the plot around its
#'   opposite edges, so that a stem near the east edge has neighbours near
#'   the west edge. The standard edge of null models in point-pattern
#'   work; it assumes the plot is a repeating tile, which real forests are
#'   not. The radius must be less than half the plot's width and height.
#'
#' @section Units:
#' Coordinates (`x`, `y`), radii, `bounds` (rectangle, polygon or circle),
#' decay parameters `mu` and the distances of [stem_xy()] may be in any one
#' unit, metres, feet or another, as long as they all are in that same unit:
#' mirel converts nothing, so a radius in feet around coordinates in metres
#' gives the wrong neighbours and, under `edge_correction = "area"`, wrong
#' area shares, without an error. Results carry the same unit: inverse
#' distance, Hegyi and NCI values are per unit of distance. Basal area and
#' size are in their own unit, independent of the coordinates'
#' ([basal_area_m2()] gives m^2 from dbh in mm, cm, m or inches).
#'
#' @section Who counts as a neighbour:
#' A stem `j` is a neighbour of stem `i` when their distance is at most the
#' radius: a neighbour at exactly the radius counts. Coordinates written as
#' decimals (0.1 m, 0.01 m) are not exact in binary, so two stems exactly
#' `r` apart in the coordinates as written can compute a hair further
#' apart; the radius is therefore widened by a tolerance of 16 units in the
#' last place of the coordinates' magnitude (about 4e-8 m for coordinates
#' of 10^7 m, 2e-14 m for local coordinates), which makes such pairs count
#' in every function and every radius column, while a stem 1 mm beyond the
#' radius never does. The safe edge uses the same tolerance. It never
#' exceeds a millionth of the radius: coordinates so far from 0 that it
#' would (beyond about 10^8 times the radius) stop with an error naming the
#' farthest stems, which are most often misplaced records.
#' A stem is never its own neighbour. Another stem at the very
#' same position is a neighbour only under `zero_distance = "include"`.
#' Under `edge_correction = "safe"`, `NA` means "this stem's disc leaves the
#' plot", not "no neighbours" (which is 0).
#'
#' @name neighbourhood-options
#' @keywords internal
NULL

# One plot, no groups: the shape list of `run_plan()` from `bounds`.
single_shape <- function(bounds) list("1" = if (!is.null(bounds)) as_plot_shape(bounds))

# Column labels of a result matrix (`labels`: from `labelled_values()`).
label_columns <- function(m, name, labels) {
  dn <- list(NULL, labels)
  names(dn) <- c("", name)
  dimnames(m) <- dn
  m
}

#' Count the neighbours of every stem
#'
#' For every stem, the number of other stems within `radius` of it, and,
#' when `species` is given, how many of them are of its own species
#' (conspecific) and of other species (heterospecific).
#'
#' @inheritParams neighbourhood-options
#' @param radius Neighbourhood radius, a single positive number in the unit
#'   of `x` and `y`. A name (`c(r3m = 9.84)`) is allowed and has no effect
#'   here, since the columns carry no radius.
#' @inheritSection neighbourhood-options Units
#' @inheritSection neighbourhood-options Who counts as a neighbour
#' @inheritSection neighbourhood-options Edge corrections
#' @inheritSection mirel-threads Threads and progress
#' @return A data frame with one row per stem, in input order, and the
#'   column `total`; with `species` also `con` and `het` (`het` = `total` -
#'   `con`).
#' @seealso [neighbour_summary()] for several radii at once,
#'   [add_neighbourhood()] to add the columns to a census table.
#' @export
#' @examples
#' p <- example_plot
#' nb <- neighbour_count(p$x, p$y, radius = 10, species = p$species,
#'                       edge_correction = "safe", bounds = c(0, 200, 0, 100))
#' summary(nb)
#' # Stems within 10 m of the plot edge are NA.
#' mean(is.na(nb$total))
neighbour_count <- function(x, y, radius, species = NULL,
                            edge_correction = c("none", "safe", "area", "toroidal"),
                            bounds = NULL, zero_distance = c("exclude", "include", "error"),
                            outside = c("error", "neighbours", "drop")) {
  check_coords(x, y)
  radius <- check_radius(radius)
  sp <- if (!is.null(species)) as_species(species, length(x))
  opt <- check_options(edge_correction, zero_distance, outside)
  if (is.null(bounds)) check_edge_bounds(opt$edge_correction, x, y)
  res <- run_plan(new_stems(x, y, sp), radii = radius, zero_distance = opt$zero_distance,
                  edge = opt$edge_correction, shapes = single_shape(bounds),
                  outside = opt$outside)
  as.data.frame(split_species(res$n_total[, 1], res$n_con[, 1]))
}

#' Basal area of the neighbours of every stem
#'
#' For every stem, the summed basal area of the other stems within `radius`
#' of it, plain or weighted by the inverse of their distance; with `species`,
#' also split into conspecific and heterospecific neighbours.
#'
#' @inheritParams neighbourhood-options
#' @inheritParams neighbour_count
#' @param ba Basal area of each stem (see [basal_area_m2()]); not negative
#'   and finite. Any non-negative weight works: a 0/1 weight turns the sums
#'   into counts of the stems marked 1. Missing values: see `na_ba`.
#' @param inverse_distance `FALSE` (the default) adds each neighbour's basal
#'   area; `TRUE` adds basal area divided by distance, which weights close
#'   neighbours more. Inverse-distance weights cannot be combined with
#'   `zero_distance = "include"` when two stems share coordinates.
#' @inheritSection neighbourhood-options Units
#' @inheritSection neighbourhood-options Who counts as a neighbour
#' @inheritSection neighbourhood-options Edge corrections
#' @inheritSection mirel-threads Threads and progress
#' @return A data frame with one row per stem and the column `total`; with
#'   `species` also `con` and `het` (`het` = `total` - `con`). The unit is
#'   that of `ba` (divided by the unit of distance with `inverse_distance`).
#' @export
#' @examples
#' p <- example_plot
#' ba <- basal_area_m2(p$dbh, "mm")
#' crowd <- neighbour_basal_area(p$x, p$y, ba, radius = 10, species = p$species,
#'                               bounds = c(0, 200, 0, 100))
#' summary(crowd)
neighbour_basal_area <- function(x, y, ba, radius, species = NULL, inverse_distance = FALSE,
                                 na_ba = c("error", "omit", "zero", "propagate"),
                                 edge_correction = c("none", "safe", "area", "toroidal"),
                                 bounds = NULL, zero_distance = c("exclude", "include", "error"),
                                 outside = c("error", "neighbours", "drop")) {
  check_coords(x, y)
  ba <- check_ba(ba, length(x))
  radius <- check_radius(radius)
  sp <- if (!is.null(species)) as_species(species, length(x))
  inverse_distance <- check_flag(inverse_distance, "inverse_distance")
  opt <- check_options(edge_correction, zero_distance, outside)
  if (is.null(bounds)) check_edge_bounds(opt$edge_correction, x, y)
  stems <- apply_na_ba(new_stems(x, y, sp, ba), match_na_ba(na_ba))
  res <- run_plan(stems, radii = radius, count = FALSE, sum_weights = TRUE,
                  inverse_distance = inverse_distance, zero_distance = opt$zero_distance,
                  edge = opt$edge_correction, shapes = single_shape(bounds),
                  outside = opt$outside)
  as.data.frame(split_species(res$sum_total[, 1], res$sum_con[, 1]))
}

#' Distance-decay weighted basal area of the neighbours of every stem
#'
#' For every stem and each decay parameter `mu`, the summed basal area of the
#' other stems within `radius`, each weighted by a kernel of its distance
#' `d`: `exp(-d / mu)` for `"exponential"`, `exp(-d^2 / mu^2)` for
#' `"exponential-normal"`. A larger `mu` reaches further.
#'
#' @inheritParams neighbour_basal_area
#' @param mu Decay parameters, positive numbers in the unit of `x` and `y`;
#'   one result column each, labelled by the value (see "Column labels" in
#'   [add_neighbourhood()]) or, for a named vector (`c(short = 2, long =
#'   8)`), by the names.
#' @param radius Neighbours further than this are ignored. The kernels are
#'   small beyond about `3 * max(mu)` (exponential) or `2 * max(mu)`
#'   (exponential-normal), so a radius of that size loses little.
#' @param decay `"exponential"` (the default) or `"exponential-normal"`.
#' @param zero_distance As for the other statistics; under `"include"` a stem
#'   at the same position adds its full basal area (weight 1).
#' @inheritSection neighbourhood-options Units
#' @inheritSection neighbourhood-options Who counts as a neighbour
#' @inheritSection neighbourhood-options Edge corrections
#' @inheritSection mirel-threads Threads and progress
#' @return A list of numeric matrices with one row per stem and one column
#'   per value of `mu`, the columns labelled by it or its name (`dimnames`
#'   name `mu`):
#'   `total`, and with `species` also `con` and `het` (`het` = `total` -
#'   `con`). Under `edge_correction = "safe"` a stem's whole row is `NA`
#'   when its `radius` disc leaves the plot.
#' @export
#' @examples
#' p <- example_plot
#' ba <- basal_area_m2(p$dbh, "mm")
#' dec <- neighbour_decay(p$x, p$y, ba, mu = c(2, 5, 10), radius = 30,
#'                        species = p$species, bounds = c(0, 200, 0, 100))
#' head(dec$con)
neighbour_decay <- function(x, y, ba, mu, radius, species = NULL,
                            decay = c("exponential", "exponential-normal"),
                            na_ba = c("error", "omit", "zero", "propagate"),
                            edge_correction = c("none", "safe", "area", "toroidal"),
                            bounds = NULL, zero_distance = c("exclude", "include", "error"),
                            outside = c("error", "neighbours", "drop")) {
  check_coords(x, y)
  ba <- check_ba(ba, length(x))
  mu <- labelled_values(mu, "mu", unique = FALSE)
  mu_labels <- mu$labels
  mu <- mu$values
  radius <- check_radius(radius)
  sp <- if (!is.null(species)) as_species(species, length(x))
  decay <- match_decay(decay)
  check_mu_magnitude(mu, decay)
  opt <- check_options(edge_correction, zero_distance, outside)
  if (is.null(bounds)) check_edge_bounds(opt$edge_correction, x, y)
  warn_decay_cutoff(mu, radius, decay)
  stems <- apply_na_ba(new_stems(x, y, sp, ba), match_na_ba(na_ba))
  res <- run_plan(stems, mu = mu, decay = decay, decay_radius = radius,
                  zero_distance = opt$zero_distance, edge = opt$edge_correction,
                  shapes = single_shape(bounds), outside = opt$outside)
  lapply(split_species(res$decay_total, res$decay_con), label_columns, "mu", mu_labels)
}

#' Counts and basal areas of every stem's neighbourhood for several radii
#'
#' For every stem and every radius, the number of neighbours and their summed
#' basal area, all and split by species, from one pass over the plot.
#'
#' @inheritParams neighbour_basal_area
#' @param radii Radii, positive numbers in the unit of `x` and `y`; one
#'   result column each, in the order given; duplicates are dropped, as in
#'   [add_neighbourhood()]. Columns are labelled by the value (`"5"`,
#'   `"9.843"`; see "Column labels" in [add_neighbourhood()]) or, for a
#'   named vector (`c(small = 3, large = 6)`), by the names.
#' @param ba Basal area of each stem, or `NULL` (the default) for counts
#'   only.
#' @inheritSection neighbourhood-options Units
#' @inheritSection neighbourhood-options Who counts as a neighbour
#' @inheritSection neighbourhood-options Edge corrections
#' @inheritSection mirel-threads Threads and progress
#' @section Several radii:
#' Under `edge_correction = "safe"` the column of each radius is `NA` only
#' for the stems whose disc of that radius leaves the plot, so the smaller
#' radii keep more stems than the largest. The same tolerance at the radius
#' holds for every column, so a neighbour counts for a radius here exactly
#' when it counts in [neighbour_count()] with that radius.
#' @return A list of numeric matrices with one row per stem and one column
#'   per radius, the columns labelled by it or its name (`dimnames` name
#'   `radius`):
#'   `n_total`, and with `species` also `n_con` and `n_het`; with `ba` also
#'   `ba_total`, `ba_con` and `ba_het` (`*_het` = `*_total` - `*_con`), or
#'   `iba_total`, `iba_con` and `iba_het` with `inverse_distance = TRUE`.
#'   The names are those of the columns of [add_neighbourhood()] without
#'   the radius.
#' @export
#' @examples
#' p <- example_plot
#' s <- neighbour_summary(p$x, p$y, radii = c(5, 10, 20), species = p$species,
#'                        ba = basal_area_m2(p$dbh, "mm"),
#'                        edge_correction = "safe", bounds = c(0, 200, 0, 100))
#' names(s)
#' colMeans(s$n_con, na.rm = TRUE)
neighbour_summary <- function(x, y, radii, species = NULL, ba = NULL, inverse_distance = FALSE,
                              na_ba = c("error", "omit", "zero", "propagate"),
                              edge_correction = c("none", "safe", "area", "toroidal"),
                              bounds = NULL, zero_distance = c("exclude", "include", "error"),
                              outside = c("error", "neighbours", "drop")) {
  check_coords(x, y)
  n <- length(x)
  radii <- labelled_values(radii, "radii")
  radius_labels <- radii$labels
  radii <- radii$values
  sp <- if (!is.null(species)) as_species(species, n)
  w <- if (!is.null(ba)) check_ba(ba, n)
  inverse_distance <- check_flag(inverse_distance, "inverse_distance")
  opt <- check_options(edge_correction, zero_distance, outside)
  if (is.null(bounds)) check_edge_bounds(opt$edge_correction, x, y)
  if (opt$edge_correction == "toroidal") {
    # The wrap's limit on the radius, checked here to name `radii`.
    rect <- as_plot_shape(bounds)$rect
    if (!is.null(rect)) torus_copies(numeric(0), numeric(0), rect, max(radii), "radii")
  }
  stems <- apply_na_ba(new_stems(x, y, sp, w), match_na_ba(na_ba))
  res <- run_plan(stems, radii = radii, sum_weights = !is.null(ba),
                  inverse_distance = inverse_distance, zero_distance = opt$zero_distance,
                  edge = opt$edge_correction, shapes = single_shape(bounds),
                  outside = opt$outside)
  counts <- split_species(res$n_total, res$n_con)
  names(counts) <- paste0("n_", names(counts))
  if (!is.null(ba)) {
    sums <- split_species(res$sum_total, res$sum_con)
    names(sums) <- paste0(if (inverse_distance) "iba_" else "ba_", names(sums))
    counts <- c(counts, sums)
  }
  lapply(counts, label_columns, "radius", radius_labels)
}
