#' Map a plot, trees sized by dbh and coloured by a statistic
#'
#' Draws the stem map with base graphics: one disc per stem, its size
#' growing with dbh, its colour giving the binned value of a neighbourhood
#' statistic (stems with `NA`, such as those cut by the safe edge
#' correction, are grey). Optionally marks a focal tree and draws its
#' neighbourhood disc.
#'
#' @param data A data frame with one row per stem, or an sf table of
#'   points (such as the result of [add_neighbourhood()] on one), whose
#'   coordinates are read from its geometry.
#' @param colour What colours the stems: the name of a numeric column of
#'   `data` (for instance one added by [add_neighbourhood()]), a numeric
#'   vector with one value per row, or `NULL` (the default) for one colour.
#' @param x,y,dbh Names of the coordinate and diameter columns. Symbol sizes
#'   are relative, so the unit of `dbh` does not matter; `dbh = NULL` draws
#'   every stem at one size.
#' @param focal Row number of a focal tree to highlight, or `NULL`.
#' @param radius Radius of the neighbourhood disc drawn around `focal`, in
#'   the unit of the coordinates, or `NULL` for no disc.
#' @param bounds The plot, drawn as a frame: a rectangle `c(xmin, xmax,
#'   ymin, ymax)` (names read as in [neighbour_count()]), a polygon or a
#'   [circular_plot()], in any form [add_neighbourhood()] takes; `NULL` (the
#'   default) uses the extent of the stems.
#' @param palette An [grDevices::hcl.colors()] palette name.
#' @param n_bins Approximate number of colour classes (default 6).
#' @param main Title; by default the name of `colour`.
#' @param xlab,ylab Axis labels; name the unit of the coordinates there
#'   (`xlab = "x (ft)"`).
#' @param ... Further arguments passed to [graphics::plot.default()], such as
#'   `cex.axis`.
#' @inheritSection neighbourhood-options Units
#' @return The colour class breaks, invisibly (`NULL` without `colour`).
#' @export
#' @examples
#' p <- example_plot
#' p <- add_neighbourhood(p, radius = 10, edge_correction = "safe",
#'                        bounds = c(0, 200, 0, 100))
#' # The largest tree whose 10 m disc lies inside the plot:
#' big <- which.max(ifelse(is.na(p$n_total_r10), -Inf, p$dbh))
#' plot_map(p, "n_con_r10", focal = big, radius = 10, bounds = c(0, 200, 0, 100))
plot_map <- function(data, colour = NULL, x = "x", y = "y", dbh = "dbh", focal = NULL,
                     radius = NULL, bounds = NULL, palette = "viridis", n_bins = 6,
                     main = NULL, xlab = "x", ylab = "y", ...) {
  if (!is.data.frame(data)) stop_arg("`data` must be a data frame or an sf table of points")
  if (inherits(data, "sf")) {
    input <- as_stem_input(data, x, y, "data")
    data <- input$data
    x <- input$x
    y <- input$y
  }
  column <- function(name, arg) {
    if (!is.character(name) || length(name) != 1 || !name %in% names(data)) {
      stop_arg("`%s` must be the name of a column of `data`", arg)
    }
    check_numeric(data[[name]], arg)
  }
  xs <- column(x, "x")
  ys <- column(y, "y")
  n <- nrow(data)
  size <- if (is.null(dbh)) rep(1, n) else column(dbh, "dbh")
  value <- NULL
  if (is.character(colour) && length(colour) == 1) {
    value <- column(colour, "colour")
    if (is.null(main)) main <- colour
  } else if (!is.null(colour)) {
    check_numeric(colour, "colour")
    check_same_length(colour, n, "colour", "data")
    value <- colour
  }
  if (!is.null(focal) && (!is.numeric(focal) || length(focal) != 1 || !focal %in% seq_len(n))) {
    stop_arg("`focal` must be a single row number of `data`")
  }
  if (!is.null(radius)) radius <- check_radius(radius)
  shape <- if (!is.null(bounds)) as_plot_shape(bounds)
  b <- if (is.null(shape)) c(range(xs, na.rm = TRUE), range(ys, na.rm = TRUE)) else shape$bbox

  fill <- rep("grey45", n)
  breaks <- NULL
  if (!is.null(value)) {
    fill[] <- "grey80"
    if (any(!is.na(value))) {
      breaks <- pretty(value, n_bins)
      cls <- cut(value, breaks, include.lowest = TRUE, labels = break_labels(breaks))
      pal <- grDevices::hcl.colors(nlevels(cls), palette)
      fill[!is.na(cls)] <- pal[cls[!is.na(cls)]]
    }
  }
  rel <- if (is.null(dbh)) rep(0.3, n) else sqrt(size / max(size, na.rm = TRUE))
  cex <- 0.2 + 2.8 * ifelse(is.na(rel), 0, rel)

  old <- graphics::par(mar = c(4, 4, if (is.null(main)) 1 else 3, if (is.null(value)) 1 else 7))
  on.exit(graphics::par(old))
  graphics::plot.default(NA, xlim = b[1:2], ylim = b[3:4], asp = 1, xlab = xlab,
                         ylab = ylab, main = main, ...)
  if (!is.null(shape$circle)) {
    a <- seq(0, 2 * pi, length.out = 361)
    graphics::polygon(shape$circle[1] + shape$circle[3] * cos(a),
                      shape$circle[2] + shape$circle[3] * sin(a), border = "grey30")
  } else if (is.null(shape) || !is.null(shape$rect)) {
    graphics::rect(b[1], b[3], b[2], b[4], border = "grey30")
  } else {
    for (ring in shape$rings) graphics::polygon(ring[, 1], ring[, 2], border = "grey30")
  }
  # Large trees first, so that the small ones stay visible on top of them.
  o <- order(size, decreasing = TRUE)
  graphics::points(xs[o], ys[o], pch = 21, cex = cex[o], bg = fill[o],
                   col = grDevices::adjustcolor("black", 0.35), lwd = 0.4)
  if (!is.null(focal)) {
    if (!is.null(radius)) {
      a <- seq(0, 2 * pi, length.out = 181)
      graphics::polygon(xs[focal] + radius * cos(a), ys[focal] + radius * sin(a),
                        col = grDevices::adjustcolor("red", 0.12), border = "red", lwd = 1.5)
    }
    graphics::points(xs[focal], ys[focal], pch = 21, cex = cex[focal] + 0.8, lwd = 2,
                     col = "red")
  }
  if (!is.null(value)) {
    labels <- if (is.null(breaks)) character(0) else levels(cls)
    fills <- if (is.null(breaks)) character(0) else pal
    if (any(is.na(value))) {
      labels <- c(labels, "NA")
      fills <- c(fills, "grey80")
    }
    graphics::legend("topleft", inset = c(1.01, 0), legend = labels, pt.bg = fills, pch = 21,
                     pt.cex = 1.6, bty = "n", xpd = TRUE, cex = 0.8)
  }
  invisible(breaks)
}

# The legend's class labels, as cut() writes them ("[0,500]", "(500,1000]")
# but in plain decimals: cut() itself prints 1000 as "1e+03".
break_labels <- function(breaks) {
  b <- vapply(breaks, format, "", digits = 15, scientific = FALSE, trim = TRUE)
  k <- length(b)
  paste0(c("[", rep("(", k - 2)), b[-k], ",", b[-1], "]")
}
