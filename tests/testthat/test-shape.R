# Plot shapes: every accepted input read as one normalised shape; bad shapes
# refused.

expect_same_shape <- function(object, expected) {
  expect_s3_class(object, "mirel_shape")
  expect_equal(object$area, expected$area, tolerance = 1e-12)
  expect_equal(object$bbox, expected$bbox)
  expect_equal(object$rect, expected$rect)
  signed <- function(s) sort(vapply(s$rings, ring_signed_area, 0))
  expect_equal(signed(object), signed(expected), tolerance = 1e-12)
  vertices <- function(s) {
    v <- do.call(rbind, s$rings)
    v[order(v[, 1], v[, 2]), ]
  }
  expect_equal(vertices(object), vertices(expected))
}

test_that("every accepted input gives the same normalised shape", {
  rect <- as_plot_shape(c(0, 10, 0, 8))
  expect_equal(rect$rect, c(0, 10, 0, 8))
  expect_equal(rect$area, 80)
  expect_gt(ring_signed_area(rect$rings[[1]]), 0)
  closed_cw <- rbind(c(0, 0), c(0, 8), c(10, 8), c(10, 0), c(0, 0))
  cases <- list(
    named = c(ymin = 0, xmax = 10, xmin = 0, ymax = 8),
    integer = c(0L, 10L, 0L, 8L),
    matrix_clockwise_closed = closed_cw,
    data_frame = data.frame(x = closed_cw[, 1], y = closed_cw[, 2]),
    bbox_matrix = matrix(c(0, 0, 10, 8), 2, dimnames = list(c("x", "y"), c("min", "max"))),
    normalised = rect
  )
  for (nm in names(cases)) expect_same_shape(as_plot_shape(cases[[nm]]), rect)

  holed <- shapes$holed$shape
  expect_equal(holed$area, 100 - 6)
  expect_null(holed$rect)
  expect_equal(vapply(holed$rings, ring_signed_area, 0), c(100, -6))
  # Rings given the wrong way round are re-oriented by their role.
  flipped <- fake_sf_polygon(sq_ring(0, 10, 0, 10)[4:1, ], sq_ring(3, 6, 3, 5))
  expect_same_shape(as_plot_shape(flipped), holed)

  # A rectangle with an extra vertex on one side is still a rectangle.
  expect_equal(as_plot_shape(cbind(c(0, 5, 10, 10, 0), c(0, 0, 0, 8, 8)))$rect, c(0, 10, 0, 8))
  expect_null(shapes$l_shape$shape$rect)
  expect_equal(shapes$l_shape$shape$area, 10 * 4 + 4 * 4)
})

test_that("spatstat windows are read without spatstat attached", {
  skip_if_not_installed("spatstat.geom")
  owin <- spatstat.geom::owin
  expect_same_shape(as_plot_shape(owin(c(0, 10), c(0, 8))), as_plot_shape(c(0, 10, 0, 8)))
  w <- owin(poly = list(
    list(x = c(0, 10, 10, 0), y = c(0, 0, 10, 10)),
    list(x = c(3, 3, 6, 6), y = c(3, 5, 5, 3))
  ))
  expect_same_shape(as_plot_shape(w), shapes$holed$shape)
  expect_equal(as_plot_shape(w)$area, spatstat.geom::area(w))
  l <- shapes$l_shape$shape$rings[[1]]
  expect_same_shape(as_plot_shape(owin(poly = list(x = l[, 1], y = l[, 2]))), shapes$l_shape$shape)
  mask <- spatstat.geom::as.mask(owin(c(0, 10), c(0, 8)), dimyx = 8)
  expect_error(as_plot_shape(mask), "`bounds`.*mask")
})

test_that("sf polygons, multipolygons, sfc and sf data frames are read", {
  skip_if_not_installed("sf")
  outer <- rbind(sq_ring(0, 10, 0, 10), c(0, 0))
  hole <- rbind(sq_ring(3, 6, 3, 5), c(3, 3))
  p <- sf::st_polygon(list(outer, hole))
  holed <- shapes$holed$shape
  expect_same_shape(as_plot_shape(p), holed)
  expect_same_shape(as_plot_shape(sf::st_sfc(p)), holed)
  expect_same_shape(as_plot_shape(sf::st_sf(id = 1, geometry = sf::st_sfc(p))), holed)
  expect_same_shape(as_plot_shape(sf::st_multipolygon(list(list(outer, hole)))), holed)
  # Several disjoint features, one of them a multipolygon.
  far <- rbind(sq_ring(20, 22, 0, 2), c(20, 0))
  farther <- rbind(sq_ring(30, 31, 0, 1), c(30, 0))
  g <- sf::st_sfc(p, sf::st_multipolygon(list(list(far), list(farther))))
  two <- as_plot_shape(sf::st_sf(id = 1:2, geometry = g))
  expect_equal(two$area, 94 + 4 + 1)
  expect_equal(two$area, sum(as.numeric(sf::st_area(g))))
  expect_equal(length(two$rings), 4)
  expect_error(as_plot_shape(sf::st_linestring(outer)), "`bounds`.*LINESTRING")
  expect_same_shape(as_plot_shape(sf::st_bbox(p)), as_plot_shape(c(0, 10, 0, 10)))
})

test_that("bad shapes are refused with a message naming `bounds`", {
  bad <- list(
    list("a", "`bounds` must be a numeric vector"),
    list(c(0, 10, 0), "`bounds` must be a numeric vector"),
    list(list(0, 10, 0, 10), "`bounds` must be a numeric vector"),
    list(c(10, 0, 0, 10), "`bounds` must satisfy xmin < xmax"),
    list(c(0, NA, 0, 10), "`bounds` must contain only finite values"),
    list(c(0, Inf, 0, 10), "`bounds` must contain only finite values"),
    list(c(a = 0, b = 1, c = 0, d = 1), "`bounds` names"),
    list(data.frame(x = c(0, 1), y = c(0, 1)), "`bounds` polygon rings must have at least 3"),
    list(matrix(c(0, 0, 0, 8), 2), "`bounds` must satisfy xmin < xmax"),
    list(cbind(c(0, 1, 1, 0), c(0, 0, 0, 0)), "`bounds` polygon rings must have at least 3"),
    list(cbind(c(0, 1, 2), c(0, 1, 2)), "`bounds` must enclose a positive area"),
    list(cbind(c(0, 1, NA), c(0, 0, 1)), "`bounds` vertices must be finite"),
    list(matrix(1:9, 3), "`bounds` given as a matrix must have two columns"),
    list(data.frame(x = 1:3, y = letters[1:3]), "`bounds` given as a data frame"),
    list(structure(list(matrix(0, 2, 2)), class = c("XY", "LINESTRING", "sfg")), "LINESTRING")
  )
  for (case in bad) expect_error(as_plot_shape(case[[1]]), case[[2]])
})

