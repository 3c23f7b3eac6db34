# Many plots in one table: each group computed on its own, whatever else the
# table holds; plots per group matched on the `by` values; the messages that
# say which groups are concerned.

# Six small plots of two censuses on a 0.5 m lattice (exact squared
# distances, many pairs at a radius or at one position), rectangles of
# three sizes, some at an offset from the origin.
inventory <- function(seed = 3) {
  set.seed(seed)
  plots <- data.frame(plot = c("p1", "p2", "p3", "p4", "p5", "p6"),
                      xmin = c(0, 100, 0, 250.5, 0, -40), ymin = c(0, 0, 50, 10, 0, -40),
                      w = c(20, 20, 30, 20, 12, 30), h = c(20, 20, 10, 20, 12, 30))
  plots$xmax <- plots$xmin + plots$w
  plots$ymax <- plots$ymin + plots$h
  one <- function(i, census) {
    k <- 25 + 3 * i
    data.frame(plot = plots$plot[i], census = census,
               x = plots$xmin[i] + round(runif(k, 0, plots$w[i]) * 2) / 2,
               y = plots$ymin[i] + round(runif(k, 0, plots$h[i]) * 2) / 2,
               sp = sample(c("a", "b", "c"), k, TRUE), ba = round(runif(k, 0.01, 0.3), 3))
  }
  d <- do.call(rbind, c(lapply(seq_len(nrow(plots)), one, 1), lapply(seq_len(nrow(plots)), one, 2)))
  list(d = d, plots = plots[c("plot", "xmin", "xmax", "ymin", "ymax")])
}

# A closed ring of the rectangle c(xmin, xmax, ymin, ymax).
rect_ring_matrix <- function(b) cbind(b[c(1, 2, 2, 1, 1)], b[c(3, 3, 4, 4, 3)])

test_that("each group of many equals a brute-force loop on its own plot", {
  inv <- inventory()
  d <- inv$d
  radii <- c(3, 7.5)
  for (edge in c("none", "safe", "area")) {
    out <- add_neighbourhood(d, radii, species = "sp", ba = "ba", by = c("plot", "census"),
                             bounds = inv$plots, edge_correction = edge)
    for (p in seq_len(nrow(inv$plots))) {
      for (census in 1:2) {
        rows <- which(d$plot == inv$plots$plot[p] & d$census == census)
        s <- list(x = d$x[rows], y = d$y[rows], species = d$sp[rows], ba = d$ba[rows], id = rows)
        ref <- brute_design(s, s, radii)
        b <- unlist(inv$plots[p, c("xmin", "xmax", "ymin", "ymax")])
        for (k in seq_along(radii)) {
          if (edge == "safe") {
            cut <- pmin(s$x - b[1], b[2] - s$x, s$y - b[3], b[4] - s$y) < radii[k]
            for (st in names(ref)) ref[[st]][cut, k] <- NA
          }
          if (edge == "area") {
            share <- disc_share_inside(s$x, s$y, radii[k], b)
            for (st in names(ref)) ref[[st]][, k] <- ref[[st]][, k] / share
          }
        }
        for (k in seq_along(radii)) {
          for (st in c("n_total", "n_con", "ba_total", "ba_con")) {
            got <- out[[sprintf("%s_r%s", st, radii[k])]][rows]
            if (startsWith(st, "n_") && edge != "area") {
              expect_identical(got, ref[[st]][, k])
            } else {
              expect_equal(got, ref[[st]][, k], tolerance = 1e-12)
            }
          }
        }
      }
    }
  }
})

test_that("a group's values are the same bytes alone and among other groups", {
  inv <- inventory()
  d <- inv$d
  d$alive <- d$ba > 0.05
  keep <- d$plot %in% c("p4", "p6") & d$census == 2
  designs <- list(
    list(edge_correction = "none", mu = 1, inverse_distance = TRUE),
    list(edge_correction = "safe", mu = c(0.5, 1.5)),
    list(edge_correction = "area", mu = 1),
    list(edge_correction = "area", inverse_distance = TRUE),
    list(edge_correction = "toroidal"),
    list(edge_correction = "area", neighbours = "alive"),
    list(edge_correction = "safe", index = c("hegyi", "nci"), size = "ba")
  )
  for (design in designs) {
    args <- c(list(radius = c(2, 4.5), species = "sp", ba = "ba", by = c("plot", "census"),
                   bounds = inv$plots), design)
    all <- do.call(add_neighbourhood, c(list(d), args))
    # The same groups alone, and with the groups in another order (each
    # group's rows keep their order: it is the order of the sums).
    alone <- do.call(add_neighbourhood, c(list(d[keep, ]), args))
    moved <- order(-xtfrm(factor(d$plot)), d$census, seq_len(nrow(d)))
    shuffled <- do.call(add_neighbourhood, c(list(d[moved, ]), args))[order(moved), ]
    label <- paste(names(design), vapply(design, paste, "", collapse = "+"), collapse = ", ")
    expect_identical(as.list(all[keep, ]), as.list(alone), label = label)
    expect_identical(as.list(shuffled), as.list(all), label = label)
  }
  # Another table as the neighbours.
  c1 <- d[d$census == 1, ]
  c2 <- d[d$census == 2, ]
  all <- add_neighbourhood(c2, c(2, 5), species = "sp", ba = "ba", by = "plot", neighbours = c1,
                           bounds = inv$plots, edge_correction = "area")
  alone <- add_neighbourhood(c2[c2$plot == "p3", ], c(2, 5), species = "sp", ba = "ba",
                             by = "plot", neighbours = c1[c1$plot == "p3", ],
                             bounds = inv$plots, edge_correction = "area")
  expect_identical(unname(as.list(all[c2$plot == "p3", ])), unname(as.list(alone)))
})

test_that("a table of plots is matched on the `by` columns it carries", {
  inv <- inventory()
  d <- inv$d
  per_census <- merge(inv$plots, data.frame(census = 1:2))
  full <- add_neighbourhood(d, 5, species = "sp", by = c("plot", "census"), bounds = per_census,
                            edge_correction = "safe")
  expect_identical(add_neighbourhood(d, 5, species = "sp", by = c("plot", "census"),
                                     bounds = inv$plots, edge_correction = "safe"), full)
  # A factor key in the bounds, text in the data; a plot table in another order.
  plots <- inv$plots[6:1, ]
  plots$plot <- factor(plots$plot)
  expect_identical(add_neighbourhood(d, 5, species = "sp", by = c("plot", "census"),
                                     bounds = plots, edge_correction = "safe"), full)
  # Refusals: no `by` column, several rows for a group, none for a group.
  expect_error(add_neighbourhood(d, 5, species = NULL, by = c("plot", "census"),
                                 bounds = inv$plots[-1]),
               "`bounds` has none of the `by` columns (plot, census)", fixed = TRUE)
  expect_error(add_neighbourhood(d, 5, species = NULL, by = c("plot", "census"),
                                 bounds = inv$plots[c(1:6, 2), ]),
               "`bounds` has several rows for the groups p2:1, p2:2", fixed = TRUE)
  expect_error(add_neighbourhood(d, 5, species = NULL, by = c("plot", "census"),
                                 bounds = inv$plots[-(2:3), ]),
               "`bounds` has no row for 4 of the 12 groups: p2:1, p2:2, p3:1, p3:2", fixed = TRUE)
  # Groups that only the neighbours table has need no plot.
  c1 <- d[d$census == 1, ]
  c2 <- d[d$census == 1 & d$plot != "p2", ]
  expect_silent(add_neighbourhood(c2, 5, species = "sp", by = "plot", neighbours = c1,
                                  bounds = inv$plots[-2, ]))
  skip_if_not_installed("sf")
  polys <- sf::st_sf(plot = inv$plots$plot, geometry = sf::st_sfc(lapply(
    seq_len(nrow(inv$plots)),
    function(i) sf::st_polygon(list(rect_ring_matrix(unlist(inv$plots[i, -1]))))
  )))
  expect_identical(add_neighbourhood(d, 5, species = "sp", by = c("plot", "census"),
                                     bounds = polys, edge_correction = "safe"), full)
  expect_error(add_neighbourhood(d, 5, species = NULL, by = "plot", bounds = polys["geometry"]),
               "`bounds` has none of the `by` columns (plot)", fixed = TRUE)
})

test_that("groups are matched on their values, not on their text", {
  near_one <- data.frame(g = c(1, 1, 1 + 2^-52, 1 + 2^-52), x = c(0, 1, 0, 1), y = 0)
  expect_identical(add_neighbourhood(near_one, 2, species = NULL, by = "g")$n_total_r2,
                   c(1, 1, 1, 1))
  t0 <- as.POSIXct("2020-01-01 10:00:00", tz = "UTC")
  times <- data.frame(t = t0 + c(0, 0, 0.5, 0.5), x = c(0, 1, 0, 1), y = 0)
  expect_identical(add_neighbourhood(times, 2, species = NULL, by = "t")$n_total_r2,
                   c(1, 1, 1, 1))
  # Integers in one table, doubles in the other are the same groups.
  c1 <- data.frame(g = c(1L, 2L), x = c(0, 0), y = c(0, 0))
  c2 <- data.frame(g = c(1, 1, 2), x = c(1, 3, 1), y = 0)
  expect_identical(add_neighbourhood(c1, 2, species = NULL, by = "g", neighbours = c2)$n_total_r2,
                   c(1, 1))
  # Names of a list of plots per group that could mean two groups.
  amb <- data.frame(a = c("x:y", "x"), b = c("z", "y:z"), x = c(1, 1), y = c(1, 1))
  expect_error(add_neighbourhood(amb, 2, species = NULL, by = c("a", "b"),
                                 bounds = list("x:y:z" = c(0, 5, 0, 5))),
               "\"x:y:z\" names several groups")
  expect_error(add_neighbourhood(near_one, 2, species = NULL, by = "g",
                                 bounds = list("1" = c(-1, 5, -1, 5))),
               "\"1\" names several groups")
})

test_that("a focal group without stems in the `neighbours` table is named in a warning", {
  c1 <- data.frame(plot = c("B_1", "B_1", "C"), x = c(0, 1, 0), y = 0)
  c2 <- data.frame(plot = c("B-1", "C"), x = c(0.5, 0.5), y = 0)
  expect_warning(out <- add_neighbourhood(c2, 2, species = NULL, by = "plot", neighbours = c1),
                 "`neighbours` has no stems in 1 of the 2 groups of `data` that get values (B-1)",
                 fixed = TRUE)
  expect_identical(out$n_total_r2, c(0, 1))
})

test_that("the radius tolerance stays below a millionth of the radius", {
  # One far stem used to widen the radius of its whole group.
  expect_error(neighbour_count(c(0, 5.5, 1e15), c(0, 0, 0), 2, species = NULL),
               "the farthest stem is 3")
  far <- data.frame(plot = c("a", "a", "b", "b", "b"), x = c(0, 1, 0, 5.5, -3e14), y = 0)
  expect_error(add_neighbourhood(far, 2, species = NULL, by = "plot"),
               "in group b, too far from 0 .* the farthest stem is 5")
  # Decimal coordinates exactly at the radius still count at 10^7 m.
  x <- 1e7 + c(0.1, 0.4, 0.7, 1.3, 2.2)
  brute <- rowSums(abs(outer(round(x * 10), round(x * 10), "-")) <= 3) - 1
  expect_identical(neighbour_count(x, rep(5e6 + 0.1, 5), 0.3, species = NULL)$total, brute)
  expect_identical(brute, c(1, 2, 1, 0, 0))
})

test_that("bounds given in other forms, and bad group or bounds columns", {
  inv <- inventory()
  d <- inv$d[inv$d$plot == "p1", ]
  square <- data.frame(px = c(0, 20, 20, 0), py = c(0, 0, 20, 20))
  expect_identical(
    add_neighbourhood(d, 5, species = "sp", bounds = square, edge_correction = "area"),
    add_neighbourhood(d, 5, species = "sp", bounds = as.matrix(square), edge_correction = "area")
  )
  expect_identical(
    add_neighbourhood(d, 5, species = "sp", bounds = square, by = "census",
                      edge_correction = "safe"),
    add_neighbourhood(d, 5, species = "sp", bounds = c(0, 20, 0, 20), by = "census",
                      edge_correction = "safe")
  )
  listed <- d
  listed$g <- as.list(listed$census)
  expect_error(add_neighbourhood(listed, 5, species = NULL, by = "g"),
               "`by`: the column \"g\" of `data` is a list")
  plots <- inv$plots
  plots$xmax <- factor(plots$xmax)
  expect_error(add_neighbourhood(inv$d, 5, species = NULL, by = "plot", bounds = plots),
               "`bounds`: the column \"xmax\" must be numeric, not a factor", fixed = TRUE)
})

test_that("circular plots per group come from x0, y0 and radius columns", {
  skip_if_not(exists("circular_plot", asNamespace("mirel")), "circular plots not built yet")
  set.seed(5)
  centres <- data.frame(plot = c("c1", "c2", "c3"), x0 = c(0, 1000.5, 50), y0 = c(0, 20, -7),
                        radius = c(10, 10, 15))
  d <- do.call(rbind, lapply(seq_len(3), function(i) {
    k <- 40
    r <- centres$radius[i] * sqrt(runif(k))
    a <- runif(k, 0, 2 * pi)
    data.frame(plot = centres$plot[i], x = centres$x0[i] + r * cos(a),
               y = centres$y0[i] + r * sin(a), sp = sample(c("a", "b"), k, TRUE))
  }))
  for (edge in c("safe", "area")) {
    out <- add_neighbourhood(d, c(3, 6), species = "sp", by = "plot", bounds = centres,
                             edge_correction = edge)
    for (i in seq_len(3)) {
      rows <- d$plot == centres$plot[i]
      one <- add_neighbourhood(d[rows, ], c(3, 6), species = "sp",
                               bounds = circular_plot(centres$x0[i], centres$y0[i],
                                                      centres$radius[i]),
                               edge_correction = edge)
      expect_equal(unname(as.list(out[rows, ])), unname(as.list(one)), tolerance = 1e-12)
    }
  }
  # "safe" by the distance to the plot's circle, against brute force.
  out <- add_neighbourhood(d, c(3, 6), species = "sp", by = "plot", bounds = centres,
                           edge_correction = "safe")
  for (i in seq_len(3)) {
    rows <- which(d$plot == centres$plot[i])
    s <- list(x = d$x[rows], y = d$y[rows], species = d$sp[rows], ba = 1, id = rows)
    ref <- brute_design(s, s, c(3, 6))
    gap <- centres$radius[i] - sqrt((s$x - centres$x0[i])^2 + (s$y - centres$y0[i])^2)
    for (k in 1:2) ref$n_con[gap < c(3, 6)[k], k] <- NA
    expect_identical(unname(as.matrix(out[rows, c("n_con_r3", "n_con_r6")])), ref$n_con)
  }
  expect_error(add_neighbourhood(d, 3, species = NULL, by = "plot", bounds = centres,
                                 edge_correction = "toroidal"),
               "needs a rectangular plot; `bounds` is a circle (group c1)", fixed = TRUE)
})

test_that("a radius below what the coordinates resolve is refused, not widened", {
  expect_error(neighbour_count(c(0, 1, 9), c(0, 0, 0), 1e-300, species = NULL),
               "radius 1e-300 .* the farthest stem is 3.*give a larger radius")
})
