# Circular plots, with exact geometry: the inside test and the distance to
# the boundary by the distance to the centre, the share of a neighbourhood
# disc inside the plot by the closed-form area of the intersection of two
# discs, and the share of a decay kernel's weight by a one-dimensional
# integral over distance. No polygon approximation anywhere, so a circle
# costs the same as a rectangle whatever its size.

#' A circular plot
#'
#' Describes a circular plot, as used by most forest inventories, for the
#' `bounds` argument of [add_neighbourhood()], [neighbour_count()] and the
#' other neighbourhood functions, and for [plot_map()]. The circle is used
#' exactly: stems are inside when their distance to the centre is at most
#' `radius`, `edge_correction = "safe"` uses the distance to the circle, and
#' `edge_correction = "area"` divides by the exact share of each
#' neighbourhood disc (or of a decay kernel's weight over it) that lies in
#' the plot. The toroidal edge correction needs a rectangle and refuses a
#' circle.
#'
#' With `by`, give one circle per group as a data frame with the `by`
#' columns and the columns `x0`, `y0` and `radius` (see
#' [add_neighbourhood()]).
#'
#' @param x0,y0 Coordinates of the plot centre, in the unit of the stem
#'   coordinates.
#' @param radius Radius of the plot, a positive number in the same unit.
#' @return A plot shape (class `"mirel_shape"`): a list with `circle`
#'   (`c(x0, y0, radius)`), `rings` and `rect` (both `NULL`), `bbox` (the
#'   enclosing square `c(xmin, xmax, ymin, ymax)`) and `area`
#'   (`pi * radius^2`).
#' @inheritSection neighbourhood-options Units
#' @seealso [stem_xy()] for stems recorded by distance and azimuth from the
#'   plot centre.
#' @export
#' @examples
#' # A 12 m plot centred at the origin, 40 stems recorded from its centre.
#' set.seed(1)
#' trees <- data.frame(distance = round(12 * sqrt(runif(40)), 1),
#'                     azimuth = round(runif(40, 0, 360)),
#'                     species = sample(c("beech", "oak", "spruce"), 40, TRUE),
#'                     dbh = round(runif(40, 8, 60)))
#' trees <- cbind(trees, stem_xy(trees$distance, trees$azimuth))
#' plot12 <- circular_plot(0, 0, 12)
#' out <- add_neighbourhood(trees, radius = 5, edge_correction = "area",
#'                          bounds = plot12)
#' head(out)
#' plot_map(out, "n_total_r5", bounds = plot12)
circular_plot <- function(x0, y0, radius) {
  # Kept lean: a table of plots makes one call per plot.
  single <- function(v) is.numeric(v) && length(v) == 1L && !is.object(v) && is.finite(v)
  if (!single(x0)) stop_arg("`x0` must be a single finite number (the plot centre)")
  if (!single(y0)) stop_arg("`y0` must be a single finite number (the plot centre)")
  if (!(single(radius) && radius > 0)) {
    stop_arg("`radius` must be a single positive finite number (the plot's radius)")
  }
  x0 <- as.double(x0)
  y0 <- as.double(y0)
  radius <- as.double(radius)
  out <- list(
    circle = c(x0, y0, radius), rings = NULL, rect = NULL,
    bbox = c(x0 - radius, x0 + radius, y0 - radius, y0 + radius), area = pi * radius^2
  )
  class(out) <- "mirel_shape"
  out
}

# Distance from each point to the centre of the circle.
circle_centre_distance <- function(x, y, circle) {
  dx <- x - circle[1]
  dy <- y - circle[2]
  sqrt(dx * dx + dy * dy)
}

# The circle's version of shape_scan(): the distance to the circle and
# whether the point is strictly inside (FALSE for a missing coordinate),
# which costs nothing here, so it is always given.
circle_scan <- function(x, y, shape) {
  d <- circle_centre_distance(x, y, shape$circle)
  radius <- shape$circle[3]
  inside <- d < radius
  inside[is.na(inside)] <- FALSE
  list(dist = abs(d - radius), inside = inside)
}

# Area of the intersection of a disc of radius r with a disc of radius R
# whose centre is d away, vectorised over d and r. Where the circles cross,
# the intersection is two circular segments cut off by their common chord:
# at distance a1 from the centre of the first disc and a2 = d - a1 from the
# second's, of half-length h, with half-angles atan2(h, a1) and
# atan2(h, a2). The chord's half-length comes from a product of differences
# (Heron's formula), which keeps it accurate when the discs barely overlap.
circle_lens_area <- function(d, r, R) {
  out <- numeric(length(d))
  contained <- d <= abs(R - r)
  out[contained] <- pi * pmin(r[contained], R)^2
  cross <- which(!contained & d < r + R)
  if (length(cross)) {
    d <- d[cross]
    r <- r[cross]
    p <- (r + R - d) * (d - (R - r)) * (d - (r - R)) * (d + r + R)
    h <- sqrt(pmax(p, 0)) / (2 * d)
    a1 <- ((d - R) * (d + R) + r * r) / (2 * d)
    a2 <- d - a1
    out[cross] <- r * r * atan2(h, a1) + R * R * atan2(h, a2) - h * d
  }
  out
}

# The shares of the discs that cross the plot's circle, as
# `disc_share_near()` gives them for the other shapes.
circle_share_near <- function(x, y, r, shape) {
  d <- circle_centre_distance(x, y, shape$circle)
  circle_lens_area(d, r, shape$circle[3]) / (pi * r^2)
}

# In polar coordinates around the focal point P, at distance D from the
# plot's centre, the kernel's weight inside the plot and within r is
#   int_0^r w(t) t A(t) dt,
# A(t) the angle of the circle of radius t around P that lies in the plot.
# With t1 = |R - D| and t2 = R + D, A is 2 pi (P inside) or 0 (P outside)
# for t < t1, 0 for t > t2, and between them 2 alpha, alpha the angle at P of
# the triangle with sides D, t and R. The part below t1 is closed form
# (2 pi K(min(r, t1)), K the kernel's radial integral); the part between t1
# and min(r, t2) is integrated numerically. A has square-root kinks at t1 and
# t2, which the substitution t = t1 + h (1 - cos theta), h = min(R, D),
# theta in [0, pi], removes; in theta the integrand is analytic, its nearest
# singularities lying about sqrt(t1 / h) from theta = 0 (for a point close to
# the boundary the arc turns over from 2 pi, or 0, to about pi within
# t - t1 of order sqrt(t1 R)). The panels are therefore graded towards
# theta = 0 by halving, down to that distance, then cut to at most
# CIRCLE_GL_PANEL in theta and CIRCLE_DECAY_SPAN decay lengths in t, with
# GEOM_GL_NODES Gauss-Legendre nodes each. Against adaptive quadrature of
# the same integral in t the shares agree to about 1e-13 (1e-10 at twice
# the decay span); the tests check them against closed forms and a polar
# double integral.
CIRCLE_GL_PANEL <- 0.5

CIRCLE_DECAY_SPAN <- 3

# The angle alpha at P, in theta, by the half-angle formula
# tan(alpha / 2) = sqrt((s - D)(s - t) / (s (s - R))), s the half-perimeter,
# with each difference written without cancellation.
circle_arc_half_angle <- function(theta, t1, h, D, R, inside) {
  s2 <- sin(theta / 2)
  c2 <- cos(theta / 2)
  delta <- 2 * h * s2 * s2
  t <- t1 + delta
  ifelse(inside,
    2 * atan2(c2 * sqrt(2 * t1 + delta), s2 * sqrt(D + t + R)),
    2 * atan2(R * sin(theta), sqrt((D + t + R) * (2 * t1 + delta)))
  )
}

# w(t) t / K(r), the kernel's weight per unit distance and radian divided
# by its radial integral over the disc of radius r (each point's own r),
# K(r) = int_0^r w(t) t dt. Written with the factors of
# `kernel_ratio_parts()` (`parts`, for these r), so that neither a huge nor
# a tiny mu overflows or underflows mu^2: where r / mu is small, K(r) =
# r^2 q(r / mu) (halved for the exponential-normal kernel), elsewhere
# mu^2 g(r / mu).
circle_kernel_wt <- function(t, r, mu, decay, parts) {
  if (decay == "inverse") return(1 / r)
  if (is.infinite(mu)) return(2 * (t / r) / r)
  z <- t / mu
  w <- if (decay == "exponential") exp(-z) else exp(-z * z)
  wz <- ifelse(w == 0, 0, w * z)
  half <- if (decay == "exponential") 1 else 2
  ifelse(parts$small, half * w * (t / r) / (r * parts$den), half * wz / (mu * parts$den))
}

# The share of the kernel's weight over the disc of radius r around each
# point that lies within the plot circle; D the points' distances to the
# centre. Within t1 = |R - D| the whole circle of radius t is inside (D < R)
# or outside (D > R); beyond, the arc inside is integrated.
circle_kernel_inside <- function(D, r, R, mu, decay) {
  t1 <- abs(R - D)
  t2 <- R + D
  h <- pmin(R, D)
  inside <- D < R
  parts <- kernel_ratio_parts(r, mu, decay)
  rho <- pmin(r, t1)
  full <- ifelse(parts$small, parts$near(rho, r), if (is.null(parts$far)) 0 else parts$far(rho, r))
  num <- ifelse(inside, full / parts$den, 0)
  # Beyond 50 decay lengths (7 for the exponential-normal kernel) the weight
  # left is below 1e-19 of the disc's.
  reach <- if (decay == "inverse" || is.infinite(mu)) {
    Inf
  } else if (decay == "exponential") 50 * mu else 7 * mu
  b <- pmin(r, t2, reach)
  arc <- which(b > t1 & h > 0)
  if (length(arc) == 0) return(num)
  t1 <- t1[arc]
  h <- h[arc]
  theta_b <- 2 * asin(pmin(1, sqrt((b[arc] - t1) / (2 * h))))
  eps <- pmin(theta_b, pmax(sqrt(t1 / h), 1e-7))
  # Halving panels from theta_b down to eps, then [0, last].
  halvings <- pmax(0, ceiling(log2(theta_b / eps)))
  owner <- rep(seq_along(arc), halvings + 1)
  k <- sequence(halvings + 1) - 1
  hi <- theta_b[owner] * 2^-k
  lo <- ifelse(k == halvings[owner], 0, hi / 2)
  # Panels of at most CIRCLE_GL_PANEL in theta and, for a decaying kernel,
  # CIRCLE_DECAY_SPAN decay lengths in t (t grows at most at the rate
  # h sin(theta) over the panel).
  pieces <- ceiling((hi - lo) / CIRCLE_GL_PANEL)
  if (is.finite(reach)) {
    slope <- h[owner] * sin(pmin(hi, pi / 2))
    pieces <- pmax(pieces, ceiling(slope * (hi - lo) / (CIRCLE_DECAY_SPAN * mu)))
  }
  pieces <- pmax(1, pieces)
  sub <- rep(seq_along(hi), pieces)
  step <- ((hi - lo) / pieces)[sub]
  start <- lo[sub] + (sequence(pieces) - 1) * step
  owner <- owner[sub]
  pt1 <- t1[owner]
  ph <- h[owner]
  pD <- D[arc][owner]
  pin <- inside[arc][owner]
  pr <- r[arc][owner]
  pparts <- list(small = parts$small[arc][owner], den = parts$den[arc][owner])
  gl <- gauss_legendre01(GEOM_GL_NODES)
  acc <- numeric(length(start))
  for (q in seq_len(GEOM_GL_NODES)) {
    theta <- start + gl$nodes[q] * step
    t <- pt1 + 2 * ph * sin(theta / 2)^2
    alpha <- circle_arc_half_angle(theta, pt1, ph, pD, R, pin)
    acc <- acc + gl$weights[q] * circle_kernel_wt(t, pr, mu, decay, pparts) * 2 * alpha * ph *
      sin(theta) / (2 * pi)
  }
  per_point <- rowsum(acc * step, owner)
  at <- arc[as.integer(rownames(per_point))]
  num[at] <- num[at] + per_point[, 1]
  num
}

# The kernel shares of the discs that cross the plot's circle, an
# n x length(mu) matrix, as `kernel_share_near()` gives them for the other
# shapes.
circle_kernel_share_near <- function(x, y, r, mu, decay, shape) {
  d <- circle_centre_distance(x, y, shape$circle)
  matrix(vapply(mu, function(m) circle_kernel_inside(d, r, shape$circle[3], m, decay),
                numeric(length(x))), length(x), length(mu))
}
