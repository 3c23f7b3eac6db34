#' mirel: neighbourhood statistics for stem-mapped forest plots
#'
#' For every stem of a mapped plot, mirel counts the neighbours within a
#' radius and sums their basal area, all of them and split into conspecific
#' and heterospecific neighbours.
#'
#' * [add_neighbourhood()] adds the covariates to a census table, with
#'   columns named after the statistic and the radius (`n_con_r10`).
#' * [neighbour_count()], [neighbour_basal_area()], [neighbour_decay()] and
#'   [neighbour_summary()] compute one statistic each from plain vectors.
#' * [basal_area_m2()] converts dbh, in a stated unit, to basal area in m^2.
#' * [plot_map()] maps the stems coloured by a statistic.
#' * [example_plot] is a simulated 2-ha census to try them on.
#'
#' Start with `vignette("getting-started", package = "mirel")`.
#'
#' @keywords internal
"_PACKAGE"

#' @useDynLib mirel, .registration = TRUE
#' @importFrom Rcpp sourceCpp
NULL
