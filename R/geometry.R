# Plot geometry for the edge corrections: plot shapes of any form, which
# stems lie inside, how far they are from the plot boundary, what share of a
# neighbourhood disc (plain or weighted by a decay kernel) lies inside the
# plot, and the shifted copies that turn a rectangle into a torus.
#
# Everything is base R, vectorised over points and looping over the edges of
# the shape, so the cost is O(points x edges) with small constants. Only the
# stems whose disc meets the boundary need the disc computations; the others
# are settled by one distance pass.

# Plot shapes -----------------------------------------------------------------

# Normalises a plot shape to a "mirel_shape":
#   rings  list of two-column matrices (x, y), one per closed ring, the first
#          vertex not repeated at the end; outer rings counter-clockwise,
#          holes clockwise, so that the signed areas add up to the area and
#          an edge sum over all rings integrates over the shape;
#   rect   c(xmin, xmax, ymin, ymax) when the shape is an axis-aligned
#          rectangle, else NULL;
#   bbox   c(xmin, xmax, ymin, ymax);
#   area   the area (holes subtracted).
# Accepted: a numeric rectangle c(xmin, xmax, ymin, ymax) (read by name when
# named), a two-column matrix or data frame of vertices (one outer ring), a
# spatstat `owin` (rectangle or polygonal, holes included), an sf POLYGON or
# MULTIPOLYGON (sfg, sfc or sf data frame; every polygon of every feature is
# taken, its first ring as outer boundary and the others as holes, so several
# features must not overlap), or a "mirel_shape". Neither spatstat nor sf is
# needed: their objects are read through their list structure.
as_plot_shape <- function(bounds) {
  if (inherits(bounds, "mirel_shape")) return(bounds)
  input <- shape_input_rings(bounds)
  rings <- lapply(input$rings, clean_ring)
  signed <- vapply(rings, ring_signed_area, numeric(1))
  for (k in seq_along(rings)) {
    flip <- switch(input$role[k],
      outer = signed[k] < 0,
      hole = signed[k] > 0,
      FALSE
    )
    if (flip) {
      rings[[k]] <- rings[[k]][rev(seq_len(nrow(rings[[k]]))), , drop = FALSE]
      signed[k] <- -signed[k]
    }
  }
  area <- sum(signed)
  if (!(is.finite(area) && area > 0)) stop_arg("`bounds` must enclose a positive area")
  all_xy <- do.call(rbind, rings)
  bbox <- c(min(all_xy[, 1]), max(all_xy[, 1]), min(all_xy[, 2]), max(all_xy[, 2]))
  box_area <- (bbox[2] - bbox[1]) * (bbox[4] - bbox[3])
  # One ring whose vertices all lie on the sides of its bounding box and whose
  # area fills the box is the box (collinear extra vertices allowed).
  on_box <- all(all_xy[, 1] == bbox[1] | all_xy[, 1] == bbox[2] |
    all_xy[, 2] == bbox[3] | all_xy[, 2] == bbox[4])
  is_rect <- length(rings) == 1 && on_box && abs(area - box_area) <= 1e-12 * box_area
  structure(
    list(rings = rings, rect = if (is_rect) bbox else NULL, bbox = bbox, area = area),
    class = "mirel_shape"
  )
}

# The raw rings of a shape input and their roles: "outer" (to be made
# counter-clockwise), "hole" (to be made clockwise) or "keep" (orientation
# already meaningful, as in spatstat polygons).
shape_input_rings <- function(bounds) {
  if (inherits(bounds, "owin")) return(owin_rings(bounds))
  if (inherits(bounds, "sf")) {
    return(sf_rings(unclass(bounds)[[attr(bounds, "sf_column")]]))
  }
  if (inherits(bounds, "sfc") || inherits(bounds, "sfg")) return(sf_rings(bounds))
  if (is.data.frame(bounds)) {
    if (ncol(bounds) != 2 || !all(vapply(bounds, is.numeric, logical(1)))) {
      stop_arg("`bounds` given as a data frame must have two numeric columns (x, y)")
    }
    return(list(rings = list(cbind(bounds[[1]], bounds[[2]])), role = "outer"))
  }
  if (is.matrix(bounds) && is.numeric(bounds)) {
    if (ncol(bounds) != 2) stop_arg("`bounds` given as a matrix must have two columns (x, y)")
    return(list(rings = list(bounds), role = "outer"))
  }
  if (is.numeric(bounds) && is.null(dim(bounds)) && !is.object(bounds) && length(bounds) == 4) {
    return(list(rings = list(rect_ring(bounds)), role = "outer"))
  }
  stop_arg(paste(
    "`bounds` must be a numeric vector c(xmin, xmax, ymin, ymax), a two-column",
    "matrix or data frame of polygon vertices, a spatstat `owin` or an sf polygon"
  ))
}

# Counter-clockwise ring of a rectangle c(xmin, xmax, ymin, ymax); a named
# vector is read by its names.
rect_ring <- function(b) {
  nm <- names(b)
  if (!is.null(nm)) {
    if (!setequal(nm, bound_names) || anyDuplicated(nm)) {
      stop_arg("`bounds` names must be xmin, xmax, ymin and ymax")
    }
    b <- b[bound_names]
  }
  b <- as.double(b)
  if (!all(is.finite(b))) stop_arg("`bounds` must contain only finite values")
  if (!(b[1] < b[2] && b[3] < b[4])) {
    stop_arg("`bounds` must satisfy xmin < xmax and ymin < ymax")
  }
  cbind(b[c(1, 2, 2, 1)], b[c(3, 3, 4, 4)])
}

owin_rings <- function(w) {
  u <- unclass(w)
  switch(u$type,
    rectangle = list(rings = list(rect_ring(c(u$xrange, u$yrange))), role = "outer"),
    polygonal = list(
      rings = lapply(u$bdry, function(p) cbind(p$x, p$y)),
      role = rep("keep", length(u$bdry))
    ),
    stop_arg(paste(
      "`bounds` is a spatstat window of type '%s'; only rectangular and polygonal",
      "windows are supported (see spatstat.geom::as.polygonal())"
    ), u$type)
  )
}

# Rings of an sf geometry: sfg POLYGON (list of matrices), sfg MULTIPOLYGON
# (list of such lists) or sfc (list of sfg).
sf_rings <- function(g) {
  polygons <- list()
  add <- function(g) {
    type <- if (inherits(g, "sfg")) class(g)[2] else "not an sf geometry"
    if (type == "POLYGON") {
      polygons[[length(polygons) + 1]] <<- unclass(g)
    } else if (type == "MULTIPOLYGON") {
      polygons <<- c(polygons, unclass(g))
    } else {
      stop_arg("`bounds` must have POLYGON or MULTIPOLYGON geometry, not %s", type)
    }
  }
  if (inherits(g, "sfc")) for (one in unclass(g)) add(one) else add(g)
  polygons <- Filter(length, polygons)
  if (length(polygons) == 0) stop_arg("`bounds` must enclose a positive area")
  rings <- unlist(polygons, recursive = FALSE)
  role <- unlist(lapply(polygons, function(p) c("outer", rep("hole", length(p) - 1))))
  list(rings = lapply(rings, function(m) m[, 1:2, drop = FALSE]), role = role)
}

# A ring as a plain double matrix: finite, closing vertex and consecutive
# repeats dropped, at least three vertices.
clean_ring <- function(m) {
  m <- matrix(as.double(m), ncol = 2)
  if (!all(is.finite(m))) stop_arg("`bounds` vertices must be finite")
  n <- nrow(m)
  if (n >= 2) {
    same_as_next <- m[, 1] == m[c(2:n, 1), 1] & m[, 2] == m[c(2:n, 1), 2]
    m <- m[!same_as_next, , drop = FALSE]
  }
  if (nrow(m) < 3) stop_arg("`bounds` polygon rings must have at least 3 distinct vertices")
  m
}

# Shoelace area, positive for a counter-clockwise ring.
ring_signed_area <- function(m) {
  n <- nrow(m)
  nxt <- c(2:n, 1)
  sum(m[, 1] * m[nxt, 2] - m[nxt, 1] * m[, 2]) / 2
}

# All edges of a shape as four vectors: (x0, y0) -> (x1, y1), following each
# ring's orientation.
shape_edges <- function(shape) {
  from <- do.call(rbind, shape$rings)
  to <- do.call(rbind, lapply(shape$rings, function(m) m[c(2:nrow(m), 1), , drop = FALSE]))
  list(x0 = from[, 1], y0 = from[, 2], x1 = to[, 1], y1 = to[, 2])
}

# Inside and boundary distance ------------------------------------------------

# One pass over the edges giving, for every point, the distance to the
# boundary and the even-odd parity of the crossings of a ray towards +x.
# The parity is TRUE strictly inside; points on the boundary get either
# value (callers decide those by the distance).
# Points are taken in blocks of GEOM_BLOCK, so that the temporaries of the edge
# loop stay small and in cache instead of being fresh multi-megabyte vectors.
GEOM_BLOCK <- 16384L

shape_scan <- function(x, y, shape, parity = TRUE) {
  if (!is.null(shape$circle)) return(circle_scan(x, y, shape, parity))
  if (!is.null(shape$rect)) return(rect_scan(x, y, shape, parity))
  e <- shape_edges(shape)
  n <- length(x)
  if (n <= GEOM_BLOCK) return(shape_scan_block(x, y, e, parity))
  dist <- numeric(n)
  inside <- logical(n)
  for (start in seq(1, n, by = GEOM_BLOCK)) {
    i <- start:min(n, start + GEOM_BLOCK - 1L)
    b <- shape_scan_block(x[i], y[i], e, parity)
    dist[i] <- b$dist
    inside[i] <- b$inside
  }
  list(dist = dist, inside = inside)
}

# The same for a rectangle, by arithmetic: a point inside is nearest to the
# side it is closest to. The few points outside (or with a missing
# coordinate) go through the edge scan.
rect_scan <- function(x, y, shape, parity) {
  b <- shape$rect
  inside <- x >= b[1] & x <= b[2] & y >= b[3] & y <= b[4]
  inside[is.na(inside)] <- FALSE
  dist <- pmin.int(x - b[1], b[2] - x, y - b[3], b[4] - y)
  out <- which(!inside)
  if (length(out)) {
    s <- shape_scan_block(x[out], y[out], shape_edges(shape), parity)
    dist[out] <- s$dist
    inside[out] <- s$inside
  }
  list(dist = dist, inside = inside)
}

shape_scan_block <- function(x, y, e, parity) {
  best <- rep(Inf, length(x))
  odd <- logical(length(x))
  for (k in seq_along(e$x0)) {
    x0 <- e$x0[k]
    y0 <- e$y0[k]
    dx <- e$x1[k] - x0
    dy <- e$y1[k] - y0
    ax <- x - x0
    ay <- y - y0
    t <- pmin.int(pmax.int((ax * dx + ay * dy) / (dx * dx + dy * dy), 0), 1)
    ex <- ax - t * dx
    ey <- ay - t * dy
    best <- pmin.int(best, ex * ex + ey * ey)
    if (parity && dy != 0) {
      # Half-open rule in y (a vertex is counted for one of its two edges).
      cross <- which((y0 > y) != (e$y1[k] > y))
      cross <- cross[which(x[cross] < x0 + ay[cross] * (dx / dy))]
      odd[cross] <- !odd[cross]
    }
  }
  list(dist = sqrt(best), inside = odd)
}

# The tolerance of the on-boundary test: 1e-12 times the size of the shape's
# coordinates (the larger of its extent and its largest absolute bounding-box
# coordinate), i.e. a few thousand rounding units, far below any meaningful
# distance in a plot.
shape_tolerance <- function(shape) {
  b <- shape$bbox
  1e-12 * max(abs(b), b[2] - b[1], b[4] - b[3])
}

# TRUE for points inside the shape or on its boundary (within
# `shape_tolerance()` of an edge), FALSE outside, NA for a missing coordinate.
# Even-odd rule over all rings, so holes are outside.
inside_shape <- function(x, y, shape) {
  shape <- as_plot_shape(shape)
  s <- shape_scan(x, y, shape)
  out <- s$inside | s$dist <= shape_tolerance(shape)
  out[is.na(x) | is.na(y)] <- NA
  out
}

# Distance from each point to the nearest point of the shape's boundary (all
# rings, holes included), whether the point is inside or outside.
boundary_distance <- function(x, y, shape) {
  shape_scan(x, y, as_plot_shape(shape), parity = FALSE)$dist
}

# Discs and the shape ---------------------------------------------------------
#
# The part of the disc of radius r around c that lies in the shape is the sum,
# over the oriented edges a -> b of all rings, of the signed part of the disc
# inside the triangle (c, a, b). In coordinates along the edge's line (unit
# direction e, foot of the perpendicular from c at s = 0, c at distance h from
# the line) that part splits into circular sectors where the edge runs outside
# the disc and one triangle (c, p1, p2) over the chord [s1, s2] of the edge
# inside the disc. The direction to the point s of the line is atan2(s, h),
# so a sector's angle is a difference of two of those. Sectors contribute
# angle * K(r) and the chord triangle the integral of K(h cosh u) / cosh u
# over u in [asinh(s1 / h), asinh(s2 / h)], where K(rho) is the radial
# integral of the weight, int_0^rho w(t) t dt (rho^2 / 2 for plain area):
# the substitution s = h sinh(u) turns the polar integral over the triangle
# into a smooth integrand of u.

# For points (px, py) with radii r: the summed signed sector angle per point,
# and the chords (point index, h, s1, s2, orientation sign).
disc_edge_terms <- function(px, py, r, shape) {
  e <- shape_edges(shape)
  theta <- numeric(length(px))
  chords <- list()
  for (k in seq_along(e$x0)) {
    dx <- e$x1[k] - e$x0[k]
    dy <- e$y1[k] - e$y0[k]
    len <- sqrt(dx * dx + dy * dy)
    ux <- dx / len
    uy <- dy / len
    ax <- e$x0[k] - px
    ay <- e$y0[k] - py
    sa <- ax * ux + ay * uy
    sb <- sa + len
    hs <- ax * uy - ay * ux
    h <- abs(hs)
    angle <- atan2(sb, h) - atan2(sa, h)
    c2 <- r * r - h * h
    hit <- which(c2 > 0)
    if (length(hit)) {
      cc <- sqrt(c2[hit])
      lo <- pmax.int(sa[hit], -cc)
      hi <- pmin.int(sb[hit], cc)
      keep <- lo < hi
      hit <- hit[keep]
      lo <- lo[keep]
      hi <- hi[keep]
      angle[hit] <- angle[hit] - (atan2(hi, h[hit]) - atan2(lo, h[hit]))
      chords[[length(chords) + 1]] <- list(
        i = hit, h = h[hit], s1 = lo, s2 = hi, sg = sign(hs[hit])
      )
    }
    theta <- theta + sign(hs) * angle
  }
  field <- function(f) as.double(unlist(lapply(chords, `[[`, f)))
  chords <- list(
    i = as.integer(field("i")), h = field("h"), s1 = field("s1"), s2 = field("s2"), sg = field("sg")
  )
  list(theta = theta, chords = chords)
}

# Sums of v by point index i (1..n).
sum_by <- function(v, i, n) {
  out <- numeric(n)
  if (length(v)) {
    s <- rowsum(v, i)
    out[as.integer(rownames(s))] <- s[, 1]
  }
  out
}

# Points whose disc meets the boundary (distance < r) and, for the others,
# their share: 1 inside, 0 outside, NA for missing input.
disc_triage <- function(x, y, r, shape, scan = NULL) {
  s <- if (is.null(scan)) shape_scan(x, y, shape) else scan
  far_share <- ifelse(s$inside, 1, 0)
  far_share[is.na(x) | is.na(y) | is.na(r)] <- NA
  list(near = which(s$dist < r), far_share = far_share)
}

check_geom_radius <- function(r, n) {
  if (!is.numeric(r) || length(r) == 0 || any(!is.finite(r) | r < 0, na.rm = TRUE)) {
    stop_arg("`radius` must be non-negative and finite")
  }
  rep_len(as.double(r), n)
}

# Exact area of the intersection of the disc of radius r around each point
# with the shape (holes subtracted); r is recycled over the points.
disc_area_inside <- function(x, y, r, shape) {
  shape <- as_plot_shape(shape)
  if (!is.null(shape$circle)) return(circle_disc_area_inside(x, y, r, shape))
  r <- check_geom_radius(r, length(x))
  tri <- disc_triage(x, y, r, shape)
  out <- tri$far_share * pi * r * r
  near <- tri$near
  if (length(near)) out[near] <- disc_area_near(x[near], y[near], r[near], shape)
  out
}

# `scan`, where given, is shape_scan() of the same points, made once by a
# caller that needs it for several radii.
# Share of the disc of radius r around each point that lies in the shape:
# exactly 1 for a point inside whose boundary distance is at least r (0 for
# such a point outside).
disc_share_inside <- function(x, y, r, shape, scan = NULL) {
  shape <- as_plot_shape(shape)
  if (!is.null(shape$circle)) return(circle_disc_share_inside(x, y, r, shape, scan))
  r <- check_geom_radius(r, length(x))
  tri <- disc_triage(x, y, r, shape, scan)
  out <- tri$far_share
  near <- tri$near
  if (length(near)) out[near] <- disc_area_near(x[near], y[near], r[near], shape) / (pi * r[near]^2)
  out
}

# The edge sum for discs that meet the boundary: sectors r^2 / 2 * angle plus
# the chord triangles.
disc_area_near <- function(x, y, r, shape) {
  terms <- disc_edge_terms(x, y, r, shape)
  ch <- terms$chords
  terms$theta * r * r / 2 + sum_by(ch$sg * ch$h * (ch$s2 - ch$s1) / 2, ch$i, length(x))
}

# Radial integral of the decay weight, K(rho) = int_0^rho w(t) t dt, for
# w(d) = exp(-d / mu) ("exponential"), exp(-d^2 / mu^2)
# ("exponential-normal") or 1 / d ("inverse", the weight of inverse-distance
# sums; mu is not used); an infinite mu is the flat weight 1.
kernel_radial_integral <- function(rho, mu, decay) {
  if (decay == "inverse") return(rho)
  if (is.infinite(mu)) return(rho * rho / 2)
  z <- rho / mu
  if (decay == "exponential") {
    mu * mu * (-expm1(-z) - z * exp(-z))
  } else {
    mu * mu / 2 * -expm1(-z * z)
  }
}

# Gauss-Legendre nodes and weights on [0, 1] (Golub-Welsch).
gauss_legendre01 <- function(k) {
  i <- seq_len(k - 1)
  b <- i / sqrt(4 * i * i - 1)
  jac <- matrix(0, k, k)
  jac[cbind(i, i + 1)] <- b
  jac[cbind(i + 1, i)] <- b
  ev <- eigen(jac, symmetric = TRUE)
  o <- order(ev$values)
  list(nodes = (ev$values[o] + 1) / 2, weights = ev$vectors[1, o]^2)
}

# Quadrature of the chord triangles: panels of at most this length in u, with
# GEOM_GL_NODES Gauss-Legendre nodes each. The integrand K(h cosh u) / cosh u
# is analytic in a strip of half-width about pi / 4 around the real u axis
# whatever h, r and mu, so the error falls geometrically with the nodes per
# panel; 10 nodes on panels of length 1 leave errors below 1e-10 of the disc
# weight (checked against adaptive integration in the tests).
GEOM_GL_PANEL <- 1
GEOM_GL_NODES <- 10L

# For each point and each mu (an n x length(mu) matrix), the share of the
# decay kernel's weight over the disc of radius r that falls inside the shape:
# int_{disc & shape} w(|p - c|) dA / int_{disc} w dA. Exactly 1 for points
# inside whose boundary distance is at least r (0 for such points outside).
kernel_share_inside <- function(x, y, r, mu, decay, shape, scan = NULL) {
  shape <- as_plot_shape(shape)
  if (!is.null(shape$circle)) return(circle_kernel_share_inside(x, y, r, mu, decay, shape, scan))
  r <- check_geom_radius(r, length(x))
  if (!is.numeric(mu) || length(mu) == 0 || anyNA(mu) || any(mu <= 0)) {
    stop_arg("`mu` must be positive numbers")
  }
  decays <- c("exponential", "exponential-normal", "inverse")
  if (!(is.character(decay) && length(decay) == 1 && decay %in% decays)) {
    stop_arg("`decay` must be \"exponential\", \"exponential-normal\" or \"inverse\"")
  }
  tri <- disc_triage(x, y, r, shape, scan)
  out <- matrix(tri$far_share, length(x), length(mu))
  near <- tri$near
  if (length(near) == 0) return(out)
  rn <- r[near]
  terms <- disc_edge_terms(x[near], y[near], rn, shape)
  ch <- terms$chords
  keep <- ch$h > 0
  ch <- lapply(ch, `[`, keep)
  u1 <- asinh(ch$s1 / ch$h)
  u2 <- asinh(ch$s2 / ch$h)
  panels <- pmax(1, ceiling((u2 - u1) / GEOM_GL_PANEL))
  gl <- gauss_legendre01(GEOM_GL_NODES)
  for (j in seq_along(mu)) {
    tri_weight <- numeric(length(u1))
    for (m in unique(panels)) {
      sel <- which(panels == m)
      h <- ch$h[sel]
      step <- (u2[sel] - u1[sel]) / m
      acc <- numeric(length(sel))
      for (p in seq_len(m) - 1) {
        for (q in seq_len(GEOM_GL_NODES)) {
          u <- u1[sel] + (p + gl$nodes[q]) * step
          cu <- cosh(u)
          acc <- acc + gl$weights[q] * kernel_radial_integral(h * cu, mu[j], decay) / cu
        }
      }
      tri_weight[sel] <- ch$sg[sel] * acc * step
    }
    k_r <- kernel_radial_integral(rn, mu[j], decay)
    num <- terms$theta * k_r + sum_by(tri_weight, ch$i, length(near))
    out[near, j] <- num / (2 * pi * k_r)
  }
  out
}

# Toroidal copies ---------------------------------------------------------------

# Copies of the stems within r of the border of the rectangle
# c(xmin, xmax, ymin, ymax), shifted by the plot's width W and/or height H to
# the opposite side (a stem near a corner gets three copies: across each side
# and across the corner). A plain neighbour search among the stems and these
# copies then finds, for every original stem, exactly its neighbours at
# toroidal distance <= r, each once, provided r < min(W, H) / 2. The band is
# a hair wider than r so that a stem exactly r from the border is copied
# despite rounding; the extra copies are harmless since the search applies
# the radius test itself. Returns list(index, x, y): the original stem of each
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
  index <- list()
  cx <- list()
  cy <- list()
  add <- function(i, dx, dy) {
    index[[length(index) + 1]] <<- i
    cx[[length(cx) + 1]] <<- x[i] + dx
    cy[[length(cy) + 1]] <<- y[i] + dy
  }
  for (a in 1:2) add(shift_x[[a]], dxs[a], 0)
  for (b in 1:2) add(shift_y[[b]], 0, dys[b])
  for (a in 1:2) for (b in 1:2) add(intersect(shift_x[[a]], shift_y[[b]]), dxs[a], dys[b])
  index <- unlist(index)
  o <- order(index)
  list(index = as.integer(index[o]), x = unlist(cx)[o], y = unlist(cy)[o])
}
