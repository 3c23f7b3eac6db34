#' Stem coordinates from distance and azimuth
#'
#' Forest inventories often record each stem by its horizontal distance and
#' azimuth from the plot centre. `stem_xy()` turns such records into x and y
#' coordinates, in the unit of `distance`, with x to the east and y to the
#' north: the azimuth is measured clockwise from north (0 north, 90 degrees
#' east, 180 south, 270 west), so that
#' `x = x0 + distance * sin(azimuth)` and `y = y0 + distance * cos(azimuth)`.
#' Quarter turns are exact (a stem at azimuth 90 degrees lies exactly on the
#' x axis).
#'
#' A missing distance or azimuth gives missing coordinates: such a stem is
#' left out of the neighbourhood statistics and gets `NA`, like any unmapped
#' stem.
#'
#' @param distance Horizontal distances from the plot centre, non-negative.
#' @param azimuth Azimuths of the stems, clockwise from north, in `unit`;
#'   between minus and plus one full turn (values beyond a full turn are
#'   refused, as they usually mean a wrong `unit`).
#' @param x0,y0 Coordinates of the plot centre: one value, or one per stem
#'   (for instance the centres of many plots joined to their stems). The
#'   default 0 gives coordinates relative to the centre, to be used with
#'   `circular_plot(0, 0, radius)`.
#' @param unit The unit of `azimuth`: `"degrees"` (the default, 360 to the
#'   full turn), `"gon"` (400) or `"radians"`.
#' @return A data frame with the columns `x` and `y`, one row per stem, ready
#'   to be bound to the records and passed to [add_neighbourhood()].
#' @inheritSection neighbourhood-options Units
#' @seealso [circular_plot()] for the plot itself.
#' @export
#' @examples
#' # Two 10 m plots of an inventory, stems recorded from the plot centre
#' # (azimuth in gon, as in many European inventories).
#' inv <- data.frame(
#'   plot = rep(c("P1", "P2"), c(5, 4)),
#'   species = c("fir", "fir", "beech", "beech", "fir", "oak", "oak", "beech", "oak"),
#'   dbh = c(32, 25, 41, 18, 22, 55, 30, 27, 12),
#'   distance = c(2.4, 4.1, 8.8, 3.0, 6.7, 1.2, 5.5, 7.9, 9.9),
#'   azimuth = c(12, 95, 180, 250, 333, 40, 150, 260, 390)
#' )
#' inv <- cbind(inv, stem_xy(inv$distance, inv$azimuth, unit = "gon"))
#' inv
#' # One plot: neighbours within 6 m, counts scaled up by the share of each
#' # disc that lies outside the plot circle.
#' p1 <- inv[inv$plot == "P1", ]
#' add_neighbourhood(p1, 6, edge_correction = "area", bounds = circular_plot(0, 0, 10))
#' # Several plots in one call: `by`, with one circle per plot.
#' circles <- list(P1 = circular_plot(0, 0, 10), P2 = circular_plot(0, 0, 10))
#' out <- add_neighbourhood(inv, 6, by = "plot", edge_correction = "area", bounds = circles)
#' out[c("plot", "species", "n_total_r6", "n_con_r6")]
#'
#' # Distances in feet (a 24 ft subplot, as in the US national inventory):
#' # x and y come out in feet, so the radius and the plot circle are in feet
#' # too (20 ft), or the distances are converted to metres first and every
#' # length is then in metres. Both give the same values.
#' ft <- data.frame(species = c("loblolly", "loblolly", "sweetgum", "loblolly", "oak"),
#'                  distance = c(3.5, 9.8, 14.1, 19.6, 23.2), azimuth = c(20, 95, 160, 250, 330),
#'                  dbh_in = c(6.1, 12.4, 8.0, 15.2, 9.7))
#' ft$ba <- basal_area_m2(ft$dbh_in, dbh_unit = "in")    # m^2, whatever the coordinates
#' in_feet <- cbind(ft, stem_xy(ft$distance, ft$azimuth))
#' add_neighbourhood(in_feet, radius = 20, ba = "ba", edge_correction = "area",
#'                   bounds = circular_plot(0, 0, 24))
#' in_metres <- cbind(ft, stem_xy(ft$distance * 0.3048, ft$azimuth))
#' add_neighbourhood(in_metres, radius = 20 * 0.3048, ba = "ba", edge_correction = "area",
#'                   bounds = circular_plot(0, 0, 24 * 0.3048))
stem_xy <- function(distance, azimuth, x0 = 0, y0 = 0, unit = c("degrees", "gon", "radians")) {
  plain_numeric <- function(v, arg) {
    check_numeric(v, arg)
    if (any(is.infinite(v))) stop_arg("`%s` must be finite (or NA)", arg)
    as.double(v)
  }
  distance <- plain_numeric(distance, "distance")
  azimuth <- plain_numeric(azimuth, "azimuth")
  n <- length(distance)
  if (length(azimuth) != n) {
    stop_arg("`azimuth` must have the same length as `distance` (%d, not %d)", n, length(azimuth))
  }
  if (any(distance < 0, na.rm = TRUE)) {
    stop_arg("`distance` must be non-negative; %d of the distances are negative",
             sum(distance < 0, na.rm = TRUE))
  }
  centre <- function(v, arg) {
    v <- plain_numeric(v, arg)
    if (!length(v) %in% c(1, n)) {
      stop_arg("`%s` must be a single value or one value per stem (%d)", arg, n)
    }
    rep_len(v, n)
  }
  x0 <- centre(x0, "x0")
  y0 <- centre(y0, "y0")
  if (!is.character(unit) || !length(unit) || anyNA(unit)) {
    stop_arg("`unit` must be one of \"degrees\", \"gon\" or \"radians\"")
  }
  unit <- tryCatch(match.arg(unit), error = function(e) {
    stop_arg("`unit` must be one of \"degrees\", \"gon\" or \"radians\"")
  })
  # Half turns per unit, so that sinpi()/cospi() give exact quarter turns.
  half_turn <- switch(unit, degrees = 180, gon = 200, radians = pi)
  beyond <- which(abs(azimuth) > 2 * half_turn)
  if (length(beyond)) {
    stop_arg(paste(
      "`azimuth` has %d values beyond a full turn (%s %s, first at position %d);",
      "is `unit` right? (\"degrees\", \"gon\" or \"radians\")"
    ), length(beyond), format(2 * half_turn, digits = 7), unit, beyond[1])
  }
  a <- azimuth / half_turn
  data.frame(x = x0 + distance * sinpi(a), y = y0 + distance * cospi(a))
}
