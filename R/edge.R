# Plot shapes per group and the edge treatments, applied around the calls of
# the compiled routines (which always run without edge correction).

edge_words <- c("none", "safe", "area", "toroidal")

match_edge <- function(v) {
  match_option(v, edge_words,
               "`edge_correction` must be one of 'none', 'safe', 'area' or 'toroidal'")
}

# The plots of G groups as one table, so that thousands of small plots cost
# vector arithmetic rather than one shape object each:
#   kind    per group: "extent" (no plot given: the extent of the group's
#           stems), "rect", "circle" or "poly";
#   rect    G x 4 matrix, xmin, xmax, ymin, ymax of the rectangles;
#   circle  G x 3 matrix, x0, y0, radius of the circles;
#   poly    list of "mirel_shape" polygons, `poly_id` the one of each group
#           (groups given the same polygon share it);
#   tol     the on-boundary tolerance of each group's plot (as
#           `shape_tolerance()` of its shape).
new_shape_table <- function(G) {
  structure(list(kind = rep("extent", G), rect = matrix(NA_real_, G, 4),
                 circle = matrix(NA_real_, G, 3), poly = list(),
                 poly_id = rep(NA_integer_, G), tol = rep(NA_real_, G)),
            class = "mirel_shape_table")
}

# One shape (a "mirel_shape") as the plot of the groups `i`.
put_shape <- function(tab, i, shape) {
  if (!is.null(shape$circle)) {
    tab$kind[i] <- "circle"
    tab$circle[i, ] <- rep(shape$circle, each = length(i))
  } else if (!is.null(shape$rect)) {
    tab$kind[i] <- "rect"
    tab$rect[i, ] <- rep(shape$rect, each = length(i))
  } else {
    tab$poly[[length(tab$poly) + 1L]] <- shape
    tab$kind[i] <- "poly"
    tab$poly_id[i] <- length(tab$poly)
  }
  tab$tol[i] <- shape_tolerance(shape)
  tab
}

# Rectangles (a matrix of xmin, xmax, ymin, ymax) as the plots of groups
# `i`, checked as `as_plot_shape()` checks one; `what` names each row in
# messages.
put_rects <- function(tab, i, b, what) {
  bad <- which(!(is.finite(b[, 1]) & is.finite(b[, 2]) & is.finite(b[, 3]) & is.finite(b[, 4])))
  if (length(bad)) stop_arg("`bounds` must contain only finite values (%s)", what[bad[1]])
  bad <- which(!(b[, 1] < b[, 2] & b[, 3] < b[, 4]))
  if (length(bad)) stop_arg("`bounds` must satisfy xmin < xmax and ymin < ymax (%s)", what[bad[1]])
  tab$kind[i] <- "rect"
  tab$rect[i, ] <- b
  tab$tol[i] <- bbox_tolerance(b[, 1], b[, 2], b[, 3], b[, 4])
  tab
}

# Circles (a matrix of x0, y0, radius) as the plots of groups `i`.
put_circles <- function(tab, i, cc, what) {
  bad <- which(!(is.finite(cc[, 1]) & is.finite(cc[, 2]) & is.finite(cc[, 3]) & cc[, 3] > 0))
  if (length(bad)) {
    stop_arg("`bounds` circles must have finite centres and a positive finite radius (%s)",
             what[bad[1]])
  }
  tab$kind[i] <- "circle"
  tab$circle[i, ] <- cc
  tab$tol[i] <- bbox_tolerance(cc[, 1] - cc[, 3], cc[, 1] + cc[, 3], cc[, 2] - cc[, 3],
                               cc[, 2] + cc[, 3])
  tab
}

# The shape table of `run_plan()` from a list of shapes named by group id
# (NULL or a missing entry: the extent of the group's stems).
as_shape_table <- function(shapes, G) {
  if (inherits(shapes, "mirel_shape_table")) return(shapes)
  tab <- new_shape_table(G)
  for (id in names(shapes)) {
    if (!is.null(shapes[[id]])) tab <- put_shape(tab, as.integer(id), as_plot_shape(shapes[[id]]))
  }
  tab
}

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

outside_words <- c("error", "neighbours", "drop")

match_outside <- function(v) {
  match_option(v, outside_words, "`outside` must be one of 'error', 'neighbours' or 'drop'")
}

# Records `out` (indices into `rec`, of `n_checked` records that have a
# plot) lie outside their plot. "error" stops, naming the first rows (in
# row order, those of `data` first), their groups and how far outside they
# lie; "neighbours" keeps them as neighbours only (they get no values of
# their own); "drop" leaves them out altogether. Both say how many, in a
# message of class "mirel_outside" (so that a function that runs several
# passes over the same stems says it once, see `muffle_outside()`).
settle_outside <- function(rec, out, n_checked, geo, labels, outside, edge) {
  outside <- if (is.null(outside)) "error" else outside
  k <- length(out)
  what <- sprintf("%d of %d stems lie outside the plot given by `bounds`", k, n_checked)
  groups_hit <- unique(rec$gi[out])
  if (outside == "error") {
    o <- out[order(rec$src[out], rec$row[out], method = "radix")]
    shown <- utils::head(o, 5)
    # Exact distances for the stems named (the scan's may stop at the
    # largest radius).
    far <- vapply(shown, function(i) {
      shape_scan(rec$sx[i], rec$sy[i], geo$canon[[geo$batch[rec$gi[i]]]], parity = FALSE)$dist
    }, numeric(1))
    stems <- sprintf("row %d%s (%s%s beyond the boundary)", rec$row[shown],
                     ifelse(rec$src[shown] == FROM_OTHERS, " of `neighbours`", ""),
                     if (!is.null(labels)) sprintf("group %s, ", labels[rec$gi[shown]]) else "",
                     vapply(far, format, "", digits = 3))
    stop_arg(paste0(
      "%s%s: %s%s. Correct their coordinates or `bounds`, or give `outside = \"neighbours\"` ",
      "to keep them as neighbours only or `outside = \"drop\"` to leave them out"
    ), what,
    if (!is.null(labels) && length(groups_hit) > 1) sprintf(", in %d groups", length(groups_hit))
    else "",
    paste(stems, collapse = ", "),
    if (k > length(shown)) sprintf(", and %d more", k - length(shown)) else "")
  }
  if (outside == "neighbours" && edge == "toroidal") {
    stop_arg(paste0(
      "%s; `outside = \"neighbours\"` cannot keep them under `edge_correction = ",
      "\"toroidal\"`, whose plot wraps around and has no outside: give `outside = \"drop\"` ",
      "or correct `bounds`"
    ), what)
  }
  rec$focal[out] <- FALSE
  if (outside == "drop") rec <- drop_records(rec, out)
  note <- if (outside == "neighbours") {
    "kept as neighbours only (`outside = \"neighbours\"`); their own values are NA"
  } else {
    "left out (`outside = \"drop\"`): they are nobody's neighbour and their own values are NA"
  }
  message(structure(class = c("mirel_outside", "message", "condition"),
                    list(message = sprintf("%s; %s\n", what, note), call = NULL)))
  rec
}

# Records `out` of `rec` removed (before the toroidal copies are made).
# A group left without records keeps its first one, as a record that is
# neither focal nor neighbour (weight 0), so that every group keeps a run
# of records and no pair of dropped stems meets in the routines.
drop_records <- function(rec, out) {
  rec$nb[out] <- FALSE
  n_rec <- length(rec$x)
  keep <- rep(TRUE, n_rec)
  keep[out] <- FALSE
  G <- length(rec$start)
  empty <- which(tabulate(rec$gi[keep], G) == 0)
  if (length(empty)) keep[rec$start[empty]] <- TRUE
  fields <- c("x", "y", "species", "ba", "size", "nb", "focal", "row", "src", "gi", "sx", "sy",
              "dist", "inside")
  for (f in fields) {
    if (!is.null(rec[[f]])) rec[[f]] <- rec[[f]][keep]
  }
  rec$whole <- FALSE
  group_runs(rec, G)
}

# Evaluates `expr` without the note on stems outside the plot, for the
# later passes of a function over stems whose outside ones it has named.
muffle_outside <- function(expr) {
  withCallingHandlers(expr, mirel_outside = function(m) invokeRestart("muffleMessage"))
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

# Toroidal edges: copies of the stems within the largest radius of a border,
# shifted by the plot's width and height, are added as neighbour-only
# records of their group, after its own records, so that an ordinary
# neighbour search finds the wrapped pairs.
add_edge_records <- function(rec, edge, tab, groups, r_max, labels) {
  if (edge != "toroidal") return(rec)
  G <- length(groups)
  kind <- rec$geo$kind
  bad <- which(kind %in% c("poly", "circle"))
  if (length(bad)) {
    k <- bad[1]
    stop_arg("`edge_correction = \"toroidal\"` needs a rectangular plot; `bounds` is a %s%s",
             if (kind[k] == "circle") "circle" else "polygon",
             if (!is.null(labels)) sprintf(" (group %s)", labels[k]) else "")
  }
  parts <- vector("list", G)
  for (k in seq_len(G)) {
    i <- rec$start[k]:rec$end[k]
    cp <- torus_copies(rec$x[i], rec$y[i], rec$geo$rect[k, ], r_max)
    if (length(cp$index)) parts[[k]] <- list(i[cp$index], cp$x, cp$y)
  }
  idx <- unlist(lapply(parts, `[[`, 1))
  if (is.null(idx)) return(rec)
  nk <- length(idx)
  rec$x <- c(rec$x, unlist(lapply(parts, `[[`, 2)))
  rec$y <- c(rec$y, unlist(lapply(parts, `[[`, 3)))
  # Copies take their stem's label, weight and group; they are not focal,
  # have no row and need no geometry.
  copied <- c("species", "ba", "size", "nb", "gi")
  blank <- c("sx", "sy", "dist", "inside")
  for (f in copied) {
    if (!is.null(rec[[f]])) rec[[f]] <- c(rec[[f]], rec[[f]][idx])
  }
  rec$focal <- c(rec$focal, logical(nk))
  rec$row <- c(rec$row, rep(NA_integer_, nk))
  rec$src <- c(rec$src, rep(FROM_COPY, nk))
  for (f in blank) {
    if (!is.null(rec[[f]])) rec[[f]] <- c(rec[[f]], rep(NA, nk))
  }
  # Each group's copies after its own records.
  o <- order(rec$gi, rec$src == FROM_COPY, method = "radix")
  for (f in c("x", "y", copied, "focal", "row", "src", blank)) {
    if (!is.null(rec[[f]])) rec[[f]] <- rec[[f]][o]
  }
  rec$whole <- FALSE
  group_runs(rec, G)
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
  radial <- intersect(names(vals), c("n_total", "n_con", "ba_total", "ba_con"))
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
