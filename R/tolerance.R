# How much each radius passed to the routines exceeds the user's, so that
# stems exactly r apart in decimal coordinates count, and the refusal of
# coordinates too far from the origin for a radius to be resolved.

# How much each radius passed to the routines exceeds the user's. Decimal
# coordinates are not exact in binary: two stems exactly r apart in the
# coordinates the user wrote can have a squared distance that rounds a
# little above r^2, by a few units in the last place of the coordinates'
# magnitude. 16 units of 2^-52 of (magnitude + r) is far above that error
# and far below any distance that matters (0.04 micrometres at coordinates
# of 10^7 m). It also keeps the grid cells wider than any pair at the
# user's radius, so such a pair always lies in neighbouring cells. It may
# not exceed a millionth of the radius (see `check_tolerance()`).
radius_tolerance <- function(radius, magnitude) {
  16 * .Machine$double.eps * (magnitude + radius)
}

# The tolerance may not exceed this share of a radius: beyond it, the
# coordinates are too large for distances of that radius to be measured
# finely, and the call stops instead of widening the radius.
TOLERANCE_SHARE_MAX <- 1e-6

# The largest absolute value of the (non-missing) coordinates, 0 for none.
# min() and max() read the vectors in place, where range() copies them.
abs_max <- function(x, y) {
  if (!length(x)) return(0)
  suppressWarnings(max(-min(x, na.rm = TRUE), max(x, na.rm = TRUE),
                       -min(y, na.rm = TRUE), max(y, na.rm = TRUE), 0))
}

# The radius tolerance (see `radius_tolerance()`) may not exceed a millionth
# of the radius. Coordinates far enough from the origin to need more are
# almost always a misplaced record: stop, naming the farthest stems of the
# first group concerned.
check_tolerance <- function(rec, mag, r_min, labels) {
  bad <- which(radius_tolerance(r_min, mag) > TOLERANCE_SHARE_MAX * r_min)
  if (!length(bad)) return(invisible())
  k <- bad[1]
  # The stems themselves, not their toroidal copies (which lie a plot's
  # width further out and may set the magnitude).
  in_k <- which(rec$gi == k & rec$src != FROM_COPY)
  reach <- pmax.int(abs(rec$x[in_k]), abs(rec$y[in_k]))
  top <- max(reach)
  group <- if (!is.null(labels)) sprintf(" in group %s", labels[k]) else ""
  far <- in_k[reach == top]
  far <- far[order(rec$src[far], rec$row[far])]
  shown <- utils::head(far, 5)
  where <- paste0(rec$row[shown], ifelse(rec$src[shown] == FROM_OTHERS, " of `neighbours`", ""),
                  collapse = ", ")
  stop_arg(paste0(
    "the coordinates reach %s%s, too far from 0 to measure distances of the radius %s to a ",
    "millionth of it; the farthest %s %s%s. Such a stem is most often a misplaced record; ",
    "otherwise subtract the plot's origin from the coordinates%s"
  ), format(top, digits = 6), group, format(r_min, digits = 6),
  if (length(far) > 1) "stems are" else "stem is", where,
  if (length(far) > length(shown)) sprintf(" and %d more", length(far) - length(shown)) else "",
  # A radius that even coordinates within a metre of 0 cannot resolve.
  if (radius_tolerance(r_min, 1) > TOLERANCE_SHARE_MAX * r_min) ", or give a larger radius" else "")
}
