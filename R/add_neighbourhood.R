#' Add neighbourhood covariates to a census table
#'
#' Computes, for every stem of a census table, the neighbourhood statistics
#' for one or several radii (and decay parameters) and returns the table with
#' one new column per statistic and parameter, named so that a model formula
#' can use them directly.
#'
#' @inheritParams neighbourhood-options
#' @param data A data frame with one row per stem.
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
#'   censuses (for instance `"census"`), or `NULL` (the default) when the
#'   table is one plot at one time. Stems are neighbours only within their
#'   group; rows whose group is `NA` get `NA`.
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
#'   the exponential-normal kernel.
#'
#' Without `species` only the `total` columns are added. Columns of these
#' names already in `data` are replaced, so the function can be run again
#' with other options.
#'
#' @inheritSection neighbourhood-options Who counts as a neighbour
#' @inheritSection neighbour_summary Several radii
#' @return `data` with the new columns added at the right.
#' @export
#' @examples
#' p <- example_plot
#' p$ba <- basal_area_m2(p$dbh, "mm")
#' p <- add_neighbourhood(p, radius = c(5, 10), ba = "ba", mu = 5,
#'                        edge_correction = "safe", bounds = c(0, 200, 0, 100))
#' names(p)
#' # Ready for a model formula:
#' summary(lm(log(dbh) ~ n_con_r10 + ba_het_r10, data = p))
add_neighbourhood <- function(data, radius, species = "species", ba = NULL, mu = NULL,
                              decay = c("exponential", "exponential-normal"),
                              inverse_distance = FALSE, x = "x", y = "y", by = NULL,
                              edge_correction = c("none", "safe"), bounds = NULL,
                              zero_distance = c("exclude", "include", "error")) {
  if (!is.data.frame(data)) stop_arg("`data` must be a data frame")
  column <- function(name, arg) {
    if (is.null(name)) return(NULL)
    if (!is.character(name) || length(name) != 1 || is.na(name) || !name %in% names(data)) {
      stop_arg("`%s` must be the name of a column of `data`", arg)
    }
    data[[name]]
  }
  xs <- column(x, "x")
  ys <- column(y, "y")
  sp <- column(species, "species")
  w <- column(ba, "ba")
  radius <- unique(check_positive_values(radius, "radius"))
  if (!is.null(mu)) {
    if (is.null(ba)) stop_arg("`mu` needs `ba`, the name of the basal-area column")
    mu <- unique(check_positive_values(mu, "mu"))
    decay <- match_decay(decay)
  }
  if (!is.null(by) && (!is.character(by) || !all(by %in% names(data)))) {
    stop_arg("`by` must name columns of `data`")
  }
  inverse_distance <- check_flag(inverse_distance, "inverse_distance")
  opt <- check_options(edge_correction, bounds, zero_distance)

  rows <- seq_len(nrow(data))
  groups <- if (is.null(by)) list(rows) else split(rows, data[by], drop = TRUE)
  out <- list()
  put <- function(mats, prefix, suffix, idx) {
    for (stat in names(mats)) {
      m <- mats[[stat]]
      cols <- paste0(prefix, stat, "_", suffix, colnames(m))
      for (k in seq_along(cols)) {
        if (is.null(out[[cols[k]]])) out[[cols[k]]] <<- rep(NA_real_, length(rows))
        out[[cols[k]]][idx] <<- m[, k]
      }
    }
  }
  for (idx in groups) {
    s <- neighbour_summary(
      xs[idx], ys[idx], radius, species = sp[idx], ba = w[idx],
      inverse_distance = inverse_distance, edge_correction = opt$edge_correction,
      bounds = opt$bounds, zero_distance = opt$zero_distance
    )
    if (inverse_distance) names(s) <- sub("^ba_", "iba_", names(s))
    put(s, "", "r", idx)
    if (!is.null(mu)) {
      d <- neighbour_decay(
        xs[idx], ys[idx], w[idx], mu, max(radius), species = sp[idx], decay = decay,
        edge_correction = opt$edge_correction, bounds = opt$bounds,
        zero_distance = opt$zero_distance
      )
      put(d, if (decay == "exponential") "ba_exp_" else "ba_expn_", "mu", idx)
    }
  }
  for (col in names(out)) data[[col]] <- out[[col]]
  data
}
