# Toroidal edges: copies of the stems near the border of a rectangular plot,
# shifted by its width and height, so that an ordinary neighbour search finds
# the pairs that wrap around.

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
    if (length(cp$stem)) parts[[k]] <- list(i[cp$stem], cp$x, cp$y)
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

# Copies of the stems within r of the border of the rectangle
# c(xmin, xmax, ymin, ymax), shifted by the plot's width W and/or height H to
# the opposite side (a stem near a corner gets three copies: across each side
# and across the corner). A plain neighbour search among the stems and these
# copies then finds, for every original stem, exactly its neighbours at
# toroidal distance <= r, each once, provided r < min(W, H) / 2. The band is
# a hair wider than r so that a stem exactly r from the border is copied
# despite rounding; the extra copies are harmless since the search applies
# the radius test itself. Returns list(stem, x, y): the original stem of each
# copy (1-based) and the copy's coordinates. `arg` names the radius in the
# messages (`radius`, or `radii` for neighbour_summary()).
torus_copies <- function(x, y, rect, r, arg = "radius") {
  if (inherits(rect, "mirel_shape")) rect <- rect$rect
  if (!(is.numeric(rect) && length(rect) == 4 && all(is.finite(rect)) &&
    rect[1] < rect[2] && rect[3] < rect[4])) {
    stop_arg(paste(
      "`bounds` must be a rectangle c(xmin, xmax, ymin, ymax)",
      "for the toroidal edge correction"
    ))
  }
  rect <- as.double(rect)
  w <- rect[2] - rect[1]
  h <- rect[4] - rect[3]
  if (!(is.numeric(r) && length(r) == 1 && is.finite(r) && r >= 0)) {
    stop_arg("`%s` must be a single non-negative number", arg)
  }
  if (r >= min(w, h) / 2) {
    stop_arg(paste(
      "`%s` must be less than half the plot's width and height",
      "for the toroidal edge correction"
    ), arg)
  }
  band <- r * (1 + 1e-9) + 1e-12 * max(abs(rect))
  shift_x <- list(which(x - rect[1] <= band), which(rect[2] - x <= band))
  shift_y <- list(which(y - rect[3] <= band), which(rect[4] - y <= band))
  dxs <- c(w, -w)
  dys <- c(h, -h)
  stem <- list()
  cx <- list()
  cy <- list()
  add <- function(i, dx, dy) {
    stem[[length(stem) + 1]] <<- i
    cx[[length(cx) + 1]] <<- x[i] + dx
    cy[[length(cy) + 1]] <<- y[i] + dy
  }
  for (a in 1:2) add(shift_x[[a]], dxs[a], 0)
  for (b in 1:2) add(shift_y[[b]], 0, dys[b])
  for (a in 1:2) for (b in 1:2) add(intersect(shift_x[[a]], shift_y[[b]]), dxs[a], dys[b])
  stem <- unlist(stem)
  o <- order(stem)
  list(stem = as.integer(stem[o]), x = unlist(cx)[o], y = unlist(cy)[o])
}
