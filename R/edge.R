# The edge treatments of each group's plot, applied around the calls of
# the compiled routines (which always run without edge correction): the
# geometry of every record, then "safe" and "area" per radius.

# The geometry of every group's records, done per batch of plots of one
# form and size rather than per group: rectangles of the same width and
# height, circles of the same radius, groups given the same polygon. Each
# group's records are shifted to its plot's corner (rectangles) or centre
# (circles), so that a batch is one call of the geometry functions on one
# canonical shape; a group's numbers depend only on its own records and plot.
# Adds to `rec` the shifted coordinates (sx, sy), the distance to the plot
# boundary and the inside flag of every record (dist, inside; NA where not
# needed; distances exact up to `reach`, at least `reach` beyond), and
# `geo`: the batch of each group, the canonical shape of each batch, the
# plot rectangles (extents filled in), the kinds and which extents have no
# area. Records outside their plot are settled as `outside` says (see
# `settle_outside()`; NULL is "error").
plan_geometry <- function(rec, tab, groups, edge, labels, reach = Inf, outside = "error") {
  G <- length(groups)
  kind <- tab$kind[groups]
  extent <- kind == "extent"
  rect <- tab$rect[groups, , drop = FALSE]
  circle <- tab$circle[groups, , drop = FALSE]
  if (edge != "none" && any(extent)) {
    e <- which(extent)
    rect[e, ] <- cbind(group_range(rec$x, rec$gi, G), group_range(rec$y, rec$gi, G))[e, ]
  }
  # An extent without area (stems on a line or at one point) puts every
  # stem on its edge: NA under "safe" and "area".
  degenerate <- extent & !(rect[, 1] < rect[, 2] & rect[, 3] < rect[, 4])
  degenerate[is.na(degenerate)] <- FALSE
  need <- if (edge %in% c("safe", "area")) !degenerate else !extent
  rect_like <- need & (kind == "rect" | extent)
  key <- rep(NA_character_, G)
  key[rect_like] <- paste("r", sprintf("%a", rect[rect_like, 2] - rect[rect_like, 1]),
                          sprintf("%a", rect[rect_like, 4] - rect[rect_like, 3]))
  round_plot <- need & kind == "circle"
  key[round_plot] <- paste("c", sprintf("%a", circle[round_plot, 3]))
  polygon <- need & kind == "poly"
  key[polygon] <- paste("p", tab$poly_id[groups][polygon])
  batch <- match(key, unique(key[!is.na(key)]))
  geo <- list(batch = batch, canon = list(), rect = rect, kind = kind, degenerate = degenerate)
  if (!any(need) || (edge %in% c("none", "toroidal") && in_rects(rec, rect, kind, need))) {
    rec$geo <- geo
    return(rec)
  }

  shift_x <- ifelse(kind == "circle", circle[, 1], ifelse(kind == "poly", 0, rect[, 1]))
  shift_y <- ifelse(kind == "circle", circle[, 2], ifelse(kind == "poly", 0, rect[, 3]))
  rec$sx <- rec$x - shift_x[rec$gi]
  rec$sy <- rec$y - shift_y[rec$gi]
  n_rec <- length(rec$x)
  rec$dist <- rep(NA_real_, n_rec)
  rec$inside <- rep(NA, n_rec)
  n_batch <- max(0L, batch, na.rm = TRUE)
  at <- split(seq_len(n_rec), factor(batch[rec$gi], levels = seq_len(n_batch)))
  for (b in seq_len(n_batch)) {
    k <- match(b, batch)
    geo$canon[[b]] <- switch(kind[k],
      circle = circular_plot(0, 0, circle[k, 3]),
      poly = tab$poly[[tab$poly_id[groups[k]]]],
      as_plot_shape(c(0, rect[k, 2] - rect[k, 1], 0, rect[k, 4] - rect[k, 3]))
    )
    i <- at[[b]]
    # Distances are needed exactly only up to the largest radius (and the
    # on-boundary tolerance): beyond, "at least reach" is all the edge
    # treatments ask, and a polygon of many vertices answers it cheaply.
    s <- shape_scan(rec$sx[i], rec$sy[i], geo$canon[[b]],
                    reach = max(reach, 2 * tab$tol[groups][batch == b], na.rm = TRUE))
    rec$dist[i] <- s$dist
    rec$inside[i] <- s$inside
  }

  # Every record must lie in its plot or on its boundary (within the
  # tolerance of the plot as given, not of the shifted one).
  chk <- which(!extent[rec$gi])
  if (length(chk)) {
    gi <- rec$gi[chk]
    out <- !(rec$inside[chk] | rec$dist[chk] <= tab$tol[groups][gi])
    if (any(out)) {
      rec <- settle_outside(rec, chk[out], length(chk), geo, labels, outside, edge)
    }
  }
  rec$geo <- geo
  rec
}

# Whether every record of the groups that need a plot lies inside its
# group's rectangle, where all those plots are rectangles: then, when no
# edge treatment needs the distances to the boundary ("none", "toroidal"),
# the boundary scan has nothing to add. A record with xmin <= x <= xmax and
# ymin <= y <= ymax also lies inside after the shift to the plot's corner
# (rounding is monotone), so the scan would have found it inside too; any
# other record goes through the scan, which measures how far out it lies.
# One plot reads the coordinates in place (min() and max()).
in_rects <- function(rec, rect, kind, need) {
  if (!all(kind[need] == "rect")) return(FALSE)
  if (length(need) == 1) {
    if (!length(rec$x)) return(TRUE)
    return(min(rec$x) >= rect[1, 1] && max(rec$x) <= rect[1, 2] &&
             min(rec$y) >= rect[1, 3] && max(rec$y) <= rect[1, 4])
  }
  g <- rec$gi
  ok <- !need[g] | (rec$x >= rect[g, 1] & rec$x <= rect[g, 2] &
                      rec$y >= rect[g, 3] & rec$y <= rect[g, 4])
  all(ok)
}

# "safe": NA for the focal stems whose disc of a column's radius is not
# wholly inside the plot (a disc touching the boundary is inside). "area":
# each value divided by the share of the stem's disc (for decay sums, of the
# kernel's weight within the radius) that lies inside the plot. `vals` hold
# the values of the focal records `fpos` of `rec`, `mag` the coordinate
# magnitude of each group (for the radius tolerance).
finish_edge <- function(vals, rec, fpos, edge, radii, mu, decay, decay_radius, mag,
                        inverse_distance = FALSE) {
  if (edge %in% c("none", "toroidal") || length(fpos) == 0) return(vals)
  geo <- rec$geo
  fg <- rec$gi[fpos]
  radial <- intersect(names(vals), c("n_total", "n_con", "sum_total", "sum_con"))
  decayed <- intersect(names(vals), c("decay_total", "decay_con"))
  degenerate <- geo$degenerate[fg]
  if (edge == "safe") {
    bd <- rec$dist[fpos]
    bd[degenerate] <- 0
    mg <- mag[fg]
    cut <- function(r) which(bd < r - radius_tolerance(r, mg))
    for (k in seq_along(radii)) {
      gone <- cut(radii[k])
      for (s in radial) vals[[s]][gone, k] <- NA_real_
    }
    if (length(decayed)) {
      gone <- cut(decay_radius)
      for (s in decayed) vals[[s]][gone, ] <- NA_real_
    }
    return(vals)
  }
  # edge == "area"
  if (any(degenerate)) for (s in c(radial, decayed)) vals[[s]][degenerate, ] <- NA_real_
  # Counts and plain sums scale with the disc's area inside; sums weighted
  # by 1/distance with the 1/distance kernel's weight inside.
  plain <- if (inverse_distance) intersect(radial, c("n_total", "n_con")) else radial
  weighted <- setdiff(radial, plain)
  at <- split(seq_along(fpos), factor(geo$batch[fg], levels = seq_along(geo$canon)))
  for (b in seq_along(at)) {
    sel <- at[[b]]
    if (!length(sel)) next
    p <- fpos[sel]
    fx <- rec$sx[p]
    fy <- rec$sy[p]
    scan <- list(dist = rec$dist[p], inside = rec$inside[p])
    shape <- geo$canon[[b]]
    for (k in seq_along(radii)) {
      share <- disc_share_inside(fx, fy, radii[k], shape, scan)
      for (s in plain) vals[[s]][sel, k] <- vals[[s]][sel, k] / share
      if (length(weighted)) {
        share <- kernel_share_inside(fx, fy, radii[k], 1, "inverse", shape, scan)[, 1]
        for (s in weighted) vals[[s]][sel, k] <- vals[[s]][sel, k] / share
      }
    }
    if (length(decayed)) {
      share <- kernel_share_inside(fx, fy, decay_radius, mu, decay, shape, scan)
      for (s in decayed) vals[[s]][sel, ] <- vals[[s]][sel, , drop = FALSE] / share
    }
  }
  vals
}
