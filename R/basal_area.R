#' Basal area in square metres from stem diameter
#'
#' Turns diameter at breast height into the stem's cross-sectional area,
#' `pi / 4 * dbh^2`, always in square metres. The diameter unit must be
#' stated, since census tables use millimetres (ForestGEO), centimetres or
#' inches.
#'
#' @param dbh Numeric vector of diameters, not negative; `NA` stays `NA`.
#' @param dbh_unit Unit of `dbh`: one of `"mm"`, `"cm"`, `"m"` or `"in"`.
#'   There is no default.
#' @return A numeric vector of basal areas in m^2, one per element of `dbh`.
#' @export
#' @examples
#' basal_area_m2(c(100, 250), "mm") # 0.00785 and 0.0491 m^2
#' basal_area_m2(10, "cm")
#' sum(basal_area_m2(example_plot$dbh, "mm")) / 2 # m^2 per ha on the 2-ha plot
basal_area_m2 <- function(dbh, dbh_unit) {
  units <- c(mm = 1e-3, cm = 1e-2, m = 1, `in` = 0.0254)
  message <- "`dbh_unit` must be one of 'mm', 'cm', 'm' or 'in'"
  if (missing(dbh_unit)) stop_arg("%s", message)
  dbh_unit <- match_option(dbh_unit, names(units), message)
  check_numeric(dbh, "dbh")
  if (any(dbh < 0, na.rm = TRUE)) stop_arg("`dbh` must not be negative")
  d <- dbh * units[[dbh_unit]]
  pi / 4 * d * d
}
