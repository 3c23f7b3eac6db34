# One plot shape per group: a table of plots (rectangles, circles, polygons)
# or a list of shapes matched to the groups of `by`, stored as one table of
# shapes for the engine.

circle_names <- c("x0", "y0", "radius")

# One plot shape per group, as the shape table of `run_plan()` (see
# `new_shape_table()`). `bounds` may be one shape for every group; a data
# frame with `by` columns and, per row, a rectangle (xmin, xmax, ymin, ymax)
# or a circle (x0, y0, radius); an sf table with `by` columns and one
# polygon geometry per row; or a list of shapes named by group (the `by`
# values joined by ":"). A table of plots is matched on the `by` columns it
# carries, so a table of plots serves every census of each plot. Only the
# groups that get values (`needed`) must have a plot. NULL bounds: the
# extent of each group's stems.
group_shapes <- function(bounds, by, keys, needed = seq_along(keys$display)) {
  G <- length(keys$display)
  tab <- new_shape_table(G)
  if (is.null(bounds)) return(tab)
  if (is_bounds_table(bounds, by)) {
    if (is.null(by)) {
      if (inherits(bounds, "sf")) return(put_shape(tab, seq_len(G), as_plot_shape(bounds)))
      stop_arg("`bounds` is a data frame of groups, but `by` is not given")
    }
    return(bounds_table_shapes(bounds, by, keys, needed, tab))
  }
  if (is.list(bounds) && !is.data.frame(bounds) &&
      !inherits(bounds, c("owin", "sfc", "sfg", "mirel_shape"))) {
    return(bounds_list_shapes(bounds, by, keys, needed, tab))
  }
  put_shape(tab, seq_len(G), as_plot_shape(bounds))
}

# A data frame is a table of plots unless it is a polygon: two numeric
# columns of vertices, named neither like `by` columns nor like plot columns.
is_bounds_table <- function(bounds, by) {
  if (!is.data.frame(bounds)) return(FALSE)
  if (inherits(bounds, "sf")) return(TRUE)
  polygon <- ncol(bounds) == 2 && all(vapply(bounds, is.numeric, logical(1))) &&
    !any(c(by, bound_names, circle_names) %in% names(bounds))
  !polygon
}

bounds_table_shapes <- function(bounds, by, keys, needed, tab) {
  cols <- intersect(by, names(bounds))
  sf_table <- inherits(bounds, "sf")
  if (!length(cols)) {
    stop_arg(paste0(
      "`bounds` has none of the `by` columns (%s), so nothing says which group each of its ",
      "rows is the plot of; add %s to it, or give one plot for every group%s"
    ), paste(by, collapse = ", "), if (length(by) > 1) "one or more of them" else "that column",
    if (sf_table) " (for instance `sf::st_union(sf::st_geometry(bounds))`)" else "")
  }
  has_rect <- all(bound_names %in% names(bounds))
  has_circle <- all(circle_names %in% names(bounds))
  if (!sf_table && !has_rect && !has_circle) {
    stop_arg(paste0("`bounds` as a data frame must have the columns %s, xmin, xmax, ymin, ymax ",
                    "(rectangles) or %s, x0, y0, radius (circles)"),
             paste(cols, collapse = ", "), paste(cols, collapse = ", "))
  }
  # The row of `bounds` of each group, matched on the columns it carries.
  G <- length(keys$display)
  pairs <- lapply(cols, function(b) comparable_values(keys$values[[b]], bounds[[b]]))
  code <- value_codes(lapply(pairs, unlist, use.names = FALSE))
  g_code <- code[seq_len(G)]
  b_code <- code[-seq_len(G)]
  twice <- b_code[duplicated(b_code) & !is.na(b_code)]
  bad <- needed[g_code[needed] %in% twice]
  if (length(bad)) {
    stop_arg("`bounds` has several rows for the group%s %s; give one plot per group",
             if (length(bad) > 1) "s" else "", name_groups(keys, bad))
  }
  at <- match(g_code[needed], b_code)
  missing <- needed[is.na(at)]
  if (length(missing)) {
    stop_arg("`bounds` has no row for %d of the %d groups: %s (`by` columns matched: %s)",
             length(missing), length(needed), name_groups(keys, missing),
             paste(cols, collapse = ", "))
  }
  what <- paste("group", keys$display[needed])
  if (sf_table) {
    geom <- bounds[[attr(bounds, "sf_column")]]
    rows <- split(needed, at)
    for (row in names(rows)) {
      tab <- put_shape(tab, rows[[row]], as_plot_shape(geom[as.integer(row)]))
    }
    return(tab)
  }
  number <- function(nm) {
    v <- bounds[[nm]]
    if (!is.numeric(v) || is.object(v)) {
      stop_arg("`bounds`: the column \"%s\" must be numeric, not %s", nm,
               if (is.factor(v)) "a factor" else class(v)[1])
    }
    as.double(v)[at]
  }
  circle <- if (has_circle && has_rect) is.na(number("xmin")) else rep(has_circle, length(at))
  if (any(!circle)) {
    i <- which(!circle)
    b <- matrix(vapply(bound_names, number, numeric(length(at))), ncol = 4)
    tab <- put_rects(tab, needed[i], b[i, , drop = FALSE], what[i])
  }
  if (any(circle)) {
    i <- which(circle)
    cc <- matrix(vapply(circle_names, number, numeric(length(at))), ncol = 3)
    tab <- put_circles(tab, needed[i], cc[i, , drop = FALSE], what[i])
  }
  tab
}

bounds_list_shapes <- function(bounds, by, keys, needed, tab) {
  if (is.null(by)) stop_arg("`bounds` is a list of plots per group, but `by` is not given")
  nm <- names(bounds)
  if (is.null(nm) || anyNA(nm) || any(nm == "")) {
    stop_arg("`bounds` as a list must be named by group")
  }
  label <- keys$display
  clash <- intersect(label[needed], label[duplicated(label)])
  if (length(clash)) {
    stop_arg(paste0(
      "`bounds` as a list is named by the `by` values joined by \":\", but \"%s\" names several ",
      "groups here; give `bounds` as a data frame with the `by` columns instead"
    ), clash[1])
  }
  twice <- unique(nm[duplicated(nm)])
  if (length(twice)) stop_arg("`bounds` has several elements named \"%s\"", twice[1])
  at <- match(label[needed], nm)
  missing <- needed[is.na(at)]
  if (length(missing)) {
    stop_arg("`bounds` has no element for %d of the %d groups: %s", length(missing),
             length(needed), name_groups(keys, missing))
  }
  elements <- split(needed, at)
  for (i in names(elements)) {
    tab <- put_shape(tab, elements[[i]], as_plot_shape(bounds[[as.integer(i)]]))
  }
  tab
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
