# Plots in several parts: their union, and the exact validity of parts.

# An sf MULTIPOLYGON built by hand from rings.
fake_multipolygon <- function(...) {
  structure(lapply(list(...), function(m) list(rbind(m, m[1, ]))),
            class = c("XY", "MULTIPOLYGON", "sfg"))
}

test_that("touching parts are one plot: the edges they share are not plot edge", {
  q <- sq_ring
  cases <- list(
    side_by_side = list(list(q(0, 20, 0, 40), q(20, 40, 0, 40)), c(0, 40, 0, 40)),
    t_junction = list(list(q(0, 40, 0, 20), q(0, 20, 20, 40), q(20, 40, 20, 40)), c(0, 40, 0, 40)),
    two_by_two = list(list(q(0, 20, 0, 20), q(20, 40, 0, 20), q(0, 20, 20, 40), q(20, 40, 20, 40)),
                      c(0, 40, 0, 40)),
    ell = list(list(q(0, 20, 0, 20), q(20, 40, 0, 20), q(0, 20, 20, 40)),
               cbind(c(0, 40, 40, 20, 20, 0), c(0, 0, 20, 20, 40, 40))),
    # Parts meeting offset: two cuts and two cancelled halves leave as many
    # edges as the rings have.
    offset = list(list(q(0, 20, 0, 20), q(20, 40, 10, 30)),
                  cbind(c(0, 20, 20, 40, 40, 20, 20, 0), c(0, 0, 10, 10, 30, 30, 20, 20))),
    # A hole whose sides are cut by the seams of the parts around it.
    ring_of_parts = list(list(q(0, 30, 0, 10), q(0, 10, 10, 20), q(20, 30, 10, 20), q(0, 30, 20, 30)),
                         fake_sf_polygon(q(0, 30, 0, 30), q(10, 20, 10, 20)))
  )
  set.seed(11)
  x <- c(runif(300, -1, 41), 20, 20, 20, 10, 10)
  y <- c(runif(300, -1, 41), 1, 20, 39, 20, 25)
  for (nm in names(cases)) {
    shape <- as_plot_shape(do.call(fake_multipolygon, cases[[nm]][[1]]))
    ref <- as_plot_shape(cases[[nm]][[2]])
    expect_equal(shape$rect, ref$rect, info = nm)
    expect_equal(shape$area, ref$area, info = nm)
    expect_identical(inside_shape(x, y, shape), inside_shape(x, y, ref), info = nm)
    expect_equal(boundary_distance(x, y, shape), boundary_distance(x, y, ref), tolerance = 1e-12,
                 info = nm)
    ins <- inside_shape(x, y, ref)
    for (r in c(3, 9)) {
      expect_equal(disc_share_inside(x[ins], y[ins], r, shape),
                   disc_share_inside(x[ins], y[ins], r, ref), tolerance = 1e-12, info = nm)
      expect_equal(kernel_share_inside(x[ins], y[ins], r, 2, "exponential", shape),
                   kernel_share_inside(x[ins], y[ins], r, 2, "exponential", ref),
                   tolerance = 1e-12, info = nm)
    }
  }
})

test_that("the disc and kernel weight in a plot of touching parts add up over its parts", {
  # Random sets of cells of a 4 x 4 grid of 10 m quadrats: parts that share
  # sides, meet at corners only, or stand apart.
  set.seed(21)
  for (trial in 1:6) {
    cells <- which(matrix(runif(16) < 0.55, 4, 4), arr.ind = TRUE)
    if (nrow(cells) < 2) next
    parts <- lapply(seq_len(nrow(cells)), function(i) {
      sq_ring(10 * cells[i, 1] - 10, 10 * cells[i, 1], 10 * cells[i, 2] - 10, 10 * cells[i, 2])
    })
    shape <- as_plot_shape(do.call(fake_multipolygon, parts))
    x <- c(runif(150, -2, 42), 10, 20, 20)
    y <- c(runif(150, -2, 42), 10, 20, 25)
    for (r in c(4, 13)) {
      each <- vapply(parts, function(m) disc_area_inside(x, y, r, m), numeric(length(x)))
      expect_equal(disc_area_inside(x, y, r, shape), rowSums(each), tolerance = 1e-12,
                   info = paste(trial, r))
      ins <- which(inside_shape(x, y, shape))
      kw <- vapply(parts, function(m) kernel_share_inside(x[ins], y[ins], r, 3, "exponential", m),
                   numeric(length(ins)))
      expect_equal(kernel_share_inside(x[ins], y[ins], r, 3, "exponential", shape)[, 1],
                   rowSums(kw), tolerance = 1e-12, info = paste(trial, r))
    }
  }
})

# Vertical strips 0.3 wide cut at i * 0.3 and i * 0.3 + 0.3: neighbours meet
# at numbers that differ in their last bits (2.1 and 2.0999999999999996 leave
# a gap of a rounding unit, 1.8 and 1.7999999999999998 an overlap).
float_strips <- function(i) lapply(i, function(k) sq_ring(k * 0.3, k * 0.3 + 0.3, 0, 10))

# A ring with every side cut into k pieces (exactly, on axis-parallel sides).
densify <- function(m, k) {
  nxt <- m[c(2:nrow(m), 1), , drop = FALSE]
  t <- (seq_len(k) - 1) / k
  cbind(as.vector(t(m[, 1] + outer(nxt[, 1] - m[, 1], t))),
        as.vector(t(m[, 2] + outer(nxt[, 2] - m[, 2], t))))
}

close_sq <- function(...) {
  m <- sq_ring(...)
  rbind(m, m[1, ])
}

test_that("orientation signs are exact where rounding decides them", {
  # Points within a few rounding units of the line y = x, and two points on
  # it: (b - a) x (c - a) = 12 (ay - ax).
  u <- 2^-53
  g <- expand.grid(i = 0:15, j = 0:15)
  ax <- 0.5 + g$i * u
  ay <- 0.5 + g$j * u
  b <- rep(12, length(ax))
  cc <- rep(24, length(ax))
  truth <- sign(ay - ax)
  expect_identical(orient_sign(ax, ay, b, b, cc, cc), truth)
  expect_identical(orient_sign(b, b, cc, cc, ax, ay), truth)
  expect_identical(orient_sign(cc, cc, ax, ay, b, b), truth)
  expect_identical(orient_sign(b, b, ax, ay, cc, cc), -truth)
  # Rounded arithmetic gets some of them wrong.
  expect_true(any(sign((12 - ax) * (24 - ay) - (12 - ay) * (24 - ax)) != truth))
  # Tiny coordinates, brought near 1 by a power of two.
  s <- 2^-900
  expect_identical(orient_sign(ax * s, ay * s, b * s, b * s, cc * s, cc * s, scale = 2^900), truth)
})

test_that("plots that sf::st_is_valid() accepts are accepted, with the values of their union", {
  q <- sq_ring
  slot <- cbind(c(0, 10, 10, 5 + 5e-7, 5 + 5e-7, 5 - 5e-7, 5 - 5e-7, 0),
                c(0, 0, 10, 10, 2, 2, 10, 10))
  # Parts, a radius, and where obvious the plot they make up.
  valid <- list(
    gap_1e12 = list(list(q(0, 10, 0, 10), q(10 + 1e-12, 20 + 1e-12, 0, 10)), 1.5),
    gap_1e9 = list(list(q(0, 10, 0, 10), q(10 + 1e-9, 20 + 1e-9, 0, 10)), 1.5),
    gap_1e6 = list(list(q(0, 10, 0, 10), q(10 + 1e-6, 20 + 1e-6, 0, 10)), 1.5),
    gap_1e9_many = list(list(densify(q(0, 10, 0, 10), 20), densify(q(10 + 1e-9, 20, 0, 10), 20)),
                        1.5),
    float_strips_gap = list(float_strips(6:9), 0.25),
    # Neighbours overlapping by a rounding unit are mended, as in their union.
    float_strips = list(float_strips(0:9), 0.25, c(0, 9 * 0.3 + 0.3, 0, 10)),
    float_strips_many = list(lapply(float_strips(0:9), densify, k = 5), 0.25),
    float_grid = list(unlist(lapply(0:4, function(j) lapply(0:6, function(i) {
      q(i * 0.7, i * 0.7 + 0.7, j * 1.1, j * 1.1 + 1.1)
    })), recursive = FALSE), 0.5),
    # A slanted shared edge cut at (1, 1/3) and (2, 2/3) in one part only:
    # those vertices lie a rounding unit off the other part's edge.
    slanted_seam = list(list(cbind(c(0, 3, 0), c(0, 1, 1)),
                             cbind(c(0, 3, 3, 2, 1), c(0, 0, 1, 2 / 3, 1 / 3))), 0.3,
                        c(0, 3, 0, 1)),
    slot_1um = list(list(slot), 1.5, slot),
    vertex_on_edge = list(list(q(0, 10, 0, 10), cbind(c(10, 20, 20), c(5, 0, 10))), 1.5)
  )
  set.seed(8)
  for (nm in names(valid)) {
    parts <- valid[[nm]][[1]]
    r <- valid[[nm]][[2]]
    bounds <- do.call(fake_multipolygon, parts)
    shape <- expect_no_error(as_plot_shape(bounds))
    b <- shape$bbox
    x <- runif(2000, b[1], b[2])
    y <- runif(2000, b[3], b[4])
    keep <- which(inside_shape(x, y, shape))[1:250]
    x <- x[keep]
    y <- y[keep]
    ba <- runif(250)
    sp <- sample(c("a", "b"), 250, TRUE)
    refs <- list(union = NULL, plot = valid[[nm]][3][[1]])
    if (requireNamespace("sf", quietly = TRUE)) {
      sfc <- sf::st_sfc(lapply(parts, function(m) sf::st_polygon(list(rbind(m, m[1, ])))))
      expect_true(all(sf::st_is_valid(sfc)), info = nm)
      refs$union <- sf::st_union(sfc)
    }
    for (ref in Filter(Negate(is.null), refs)) {
      for (edge in c("safe", "area")) {
        expect_equal(neighbour_count(x, y, r, sp, edge_correction = edge, bounds = bounds),
                     neighbour_count(x, y, r, sp, edge_correction = edge, bounds = ref),
                     tolerance = 1e-12, info = paste(nm, edge))
        expect_equal(neighbour_basal_area(x, y, ba, r, sp, edge_correction = edge, bounds = bounds),
                     neighbour_basal_area(x, y, ba, r, sp, edge_correction = edge, bounds = ref),
                     tolerance = 1e-12, info = paste(nm, edge))
      }
    }
  }
  # A hole so thin that its shoelace area rounds to 0 (sf::st_union() can
  # leave one where parts almost meet) is still a hole.
  thin <- cbind(c(0.17012419984675944, 0.2, 0.1926333854207769),
                c(0.070124199846759439, 0.1, 0.092633385420776912))
  for (hole in list(thin, thin[3:1, ])) {
    shape <- as_plot_shape(fake_sf_polygon(q(0, 0.3, 0, 0.3), hole))
    expect_equal(shape$area, 0.09)
    expect_identical(inside_shape(c(0.1, 0.19), c(0.1, 0.09), shape), c(TRUE, TRUE))
  }
})

test_that("overlapping parts, self-crossing rings and misplaced holes are refused", {
  q <- sq_ring
  bad <- list(
    figure_8 = list(cbind(c(0, 3, 3, 0), c(0, 3, 0, 1)), "ring that crosses or overlaps itself"),
    bow_tie = list(cbind(c(0, 2, 2, 0), c(0, 2, 0, 2)), "ring that crosses or overlaps itself"),
    overlapping = list(fake_multipolygon(q(0, 20, 0, 20), q(10, 30, 10, 30)), "parts that overlap"),
    nested = list(fake_multipolygon(q(0, 20, 0, 20), q(5, 10, 5, 10)), "parts that overlap"),
    same_twice = list(fake_multipolygon(q(0, 20, 0, 20), q(0, 20, 0, 20)), "parts that overlap"),
    sharing_a_side = list(fake_multipolygon(q(0, 20, 0, 20), q(0, 10, 0, 20)), "parts that overlap"),
    hole_outside = list(fake_sf_polygon(q(0, 10, 0, 10), q(20, 25, 20, 25)), "not a valid plot"),
    # Parts that overlap by a thin sliver, well above rounding errors.
    sliver = list(fake_multipolygon(q(0, 5 + 1e-10, 0, 10), q(5, 10, 0, 10)),
                  "parts that overlap, though only by slivers less than 1.49\\d*e-08 wide"),
    wider = list(fake_multipolygon(q(0, 5 + 1e-6, 0, 10), q(5, 10, 0, 10)),
                 "parts that overlap; parts of a plot may touch"),
    # Parts a hair apart are no fault: the message names the real one.
    near_miss_and_bow_tie = list(
      fake_multipolygon(q(0, 10, 0, 10), q(10 + 1e-9, 20, 0, 10),
                        cbind(c(30, 32, 32, 30), c(0, 2, 0, 2))),
      "ring that crosses or overlaps itself"
    ),
    near_miss_and_nested = list(
      fake_multipolygon(q(0, 10, 0, 10), q(10 + 1e-9, 20, 0, 10), q(12, 14, 2, 4)),
      "parts that overlap; parts of a plot may touch"
    ),
    near_miss_and_hole_outside = list(
      structure(list(list(close_sq(0, 10, 0, 10), close_sq(20, 25, 20, 25)),
                     list(close_sq(10 + 1e-9, 20, 0, 10))),
                class = c("XY", "MULTIPOLYGON", "sfg")),
      "not a valid plot"
    ),
    # The same with many edges (the edge index finds the pairs).
    near_miss_and_nested_many = list(
      fake_multipolygon(densify(q(0, 10, 0, 10), 20), densify(q(10 + 1e-9, 20, 0, 10), 20),
                        densify(q(12, 14, 2, 4), 5)),
      "parts that overlap; parts of a plot may touch"
    ),
    sliver_many = list(
      fake_multipolygon(densify(q(0, 5 + 1e-10, 0, 10), 10), densify(q(5, 10, 0, 10), 10)),
      "only by slivers"
    )
  )
  for (nm in names(bad)) {
    expect_error(as_plot_shape(bad[[nm]][[1]]), paste0("`bounds` .*", bad[[nm]][[2]]), info = nm)
  }
  expect_error(as_plot_shape(fake_multipolygon(q(0, 20, 0, 20), q(10, 30, 10, 30))),
               "sf::st_union()", fixed = TRUE)
})

