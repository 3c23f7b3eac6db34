# The boundary scan: inside test and distance to the boundary, by the loop
# over all edges and through the edge index.

test_that("inside_shape matches each shape's own membership test, boundary included", {
  g <- expand.grid(x = seq(-1, 21, by = 0.5), y = seq(-1, 21, by = 0.5))
  for (nm in names(shapes)) {
    s <- shapes[[nm]]
    expect_equal(inside_shape(g$x, g$y, s$shape), s$inside(g$x, g$y), info = nm)
    b <- boundary_samples(s$shape, 7)
    expect_true(all(inside_shape(b[, 1], b[, 2], s$shape)), info = nm)
    p <- test_points(s$shape)
    expect_equal(inside_shape(p[, 1], p[, 2], s$shape), s$inside(p[, 1], p[, 2]), info = nm)
  }
  expect_equal(inside_shape(c(1, NA), c(1, 1), shapes$rectangle$shape), c(TRUE, NA))
})

test_that("boundary_distance matches a dense sampling of the boundary", {
  for (nm in names(shapes)) {
    shape <- shapes[[nm]]$shape
    p <- test_points(shape, 100)
    b <- boundary_samples(shape, 500)
    brute <- sqrt(apply(outer(p[, 1], b[, 1], "-")^2 + outer(p[, 2], b[, 2], "-")^2, 1, min))
    d <- boundary_distance(p[, 1], p[, 2], shape)
    # No boundary point is farther than half a sample spacing from a sample.
    half_gap <- max(sqrt(rowSums(diff(rbind(b, b[1, ]))^2))) / 2
    expect_true(all(d <= brute + 1e-12 & brute - d <= half_gap), info = nm)
  }
  d <- boundary_distance(c(5, 0, 5, 12, 4.5), c(4, 0, 3, 12, 4), shapes$holed$shape)
  expect_equal(d, c(1, 0, 0, 2 * sqrt(2), 1))
})

test_that("boundary_distance agrees with spatstat's bdist.points", {
  skip_if_not_installed("spatstat.geom")
  for (nm in names(shapes)) {
    shape <- shapes[[nm]]$shape
    w <- spatstat.geom::owin(poly = lapply(shape$rings, function(m) list(x = m[, 1], y = m[, 2])))
    p <- test_points(shape, 500)
    ok <- inside_shape(p[, 1], p[, 2], shape)
    X <- spatstat.geom::ppp(p[ok, 1], p[ok, 2], window = w)
    expect_equal(boundary_distance(p[ok, 1], p[ok, 2], shape), spatstat.geom::bdist.points(X),
      tolerance = 1e-9, info = nm)
  }
})

test_that("shapes with many edges give the values of the loop over all edges", {
  expect_false(is.null(many$edge_index))
  p <- many_points()
  s <- shape_scan(p$x, p$y, many)
  expect_identical(s, shape_scan(p$x, p$y, plain))
  expect_gt(sum(s$inside), 1000)
  # Within `reach` the distances are the exact ones, beyond it at least `reach`.
  sr <- shape_scan(p$x, p$y, many, reach = 4)
  close <- which(s$dist < 4)
  expect_identical(sr$dist[close], s$dist[close])
  far <- which(s$dist >= 4)
  expect_true(all(sr$dist[far] >= 4 & sr$dist[far] <= s$dist[far]))
  expect_identical(sr$inside, s$inside)
  for (r in c(0.3, 4, 25)) {
    expect_equal(disc_share_inside(p$x, p$y, r, many), disc_share_inside(p$x, p$y, r, plain),
                 tolerance = 1e-13, info = r)
    expect_equal(disc_area_inside(p$x, p$y, r, many), disc_area_inside(p$x, p$y, r, plain),
                 tolerance = 1e-13, info = r)
    for (decay in c("exponential", "exponential-normal", "inverse")) {
      expect_equal(kernel_share_inside(p$x, p$y, r, c(1, 10), decay, many),
                   kernel_share_inside(p$x, p$y, r, c(1, 10), decay, plain),
                   tolerance = 1e-13, info = paste(r, decay))
    }
  }
})

test_that("shapes with many edges agree with spatstat", {
  skip_if_not_installed("spatstat.geom")
  w <- spatstat.geom::owin(poly = lapply(many$rings, function(m) list(x = m[, 1], y = m[, 2])))
  expect_equal(many$area, spatstat.geom::area(w), tolerance = 1e-12)
  p <- many_points()
  ok <- which(inside_shape(p$x, p$y, many))[1:800]
  X <- spatstat.geom::ppp(p$x[ok], p$y[ok], window = w)
  expect_equal(boundary_distance(p$x[ok], p$y[ok], many), spatstat.geom::bdist.points(X),
               tolerance = 1e-9)
  got <- disc_area_inside(p$x[ok], p$y[ok], 6, many)
  expect_lte(sum(abs(got - spatstat.geom::discpartarea(X, 6)[, 1]) > 1e-9 * got), 8)
})

