# Stems outside the plot given by `bounds`: the refusal names them, and
# `outside` keeps them as neighbours only or drops them.

# Stems on a 0.5 m lattice (exact squared distances) over a rectangle
# 3 m wider than the plot c(0, 50, 0, 30) on every side, so that some
# lie outside it.
spill_plot <- function(n = 300, seed = 3) {
  p <- random_plot(n, width = 56, height = 36, n_species = 3, seed = seed)
  data.frame(x = p$x - 3, y = p$y - 3, species = p$species, ba = round(p$ba, 3))
}

in_rect <- function(d, b) d$x >= b[1] & d$x <= b[2] & d$y >= b[3] & d$y <= b[4]

brute_stems <- function(d, rows) {
  list(x = d$x[rows], y = d$y[rows], species = d$species[rows], ba = d$ba[rows], id = rows)
}

# The columns of `out` for radii `radii` against a brute-force reference
# for the focal rows `rows`; every other row NA.
expect_brute <- function(out, ref, rows, radii) {
  for (stat in c("n_total", "n_con", "ba_total", "ba_con")) {
    got <- unname(as.matrix(out[paste0(stat, "_r", radii)]))
    expect_true(all(is.na(got[-rows, ])), label = stat)
    if (startsWith(stat, "n_")) {
      expect_identical(got[rows, , drop = FALSE], ref[[stat]], label = stat)
    } else {
      expect_equal(got[rows, , drop = FALSE], ref[[stat]], tolerance = 1e-12, label = stat)
    }
  }
}

test_that("the refusal names the first rows outside, their group and how far out they lie", {
  sq <- rbind(c(0, 0), c(10, 0), c(10, 10), c(0, 10))
  ell <- rbind(c(0, 0), c(20, 0), c(20, 5), c(5, 5), c(5, 20), c(0, 20))
  d <- data.frame(plot = rep(c("A", "B"), c(4, 5)),
                  x = c(1, 10.5, 5, 2, 1, 19, 10, 21, 3),
                  y = c(1, 5, 5, -0.25, 1, 4, 10, 2, 19), species = "a")
  err <- tryCatch(add_neighbourhood(d, 2, by = "plot", bounds = list(A = sq, B = ell)),
                  error = identity)
  # Row 7 lies 5 m above the arm of the L, row 8 1 m east of it.
  expect_identical(conditionMessage(err), paste0(
    "4 of 9 stems lie outside the plot given by `bounds`, in 2 groups: row 2 (group A, 0.5 ",
    "beyond the boundary), row 4 (group A, 0.25 beyond the boundary), row 7 (group B, 5 beyond ",
    "the boundary), row 8 (group B, 1 beyond the boundary). Correct their coordinates or ",
    "`bounds`, or give `outside = \"neighbours\"` to keep them as neighbours only or ",
    "`outside = \"drop\"` to leave them out"))

  # Circles per group (a table of centres and radii), stems of another
  # table outside, and more stems than the message lists.
  circles <- data.frame(plot = c("A", "B"), x0 = c(0, 100), y0 = 0, radius = 10)
  trees <- data.frame(plot = rep(c("A", "B"), each = 4), x = c(0, 3, 0, 0, 100, 110.5, 94, 100),
                      y = c(0, 4, 12, -9, 0, 0, 8, -13), species = "a")
  err <- tryCatch(add_neighbourhood(trees, 3, by = "plot", bounds = circles), error = identity)
  expect_identical(conditionMessage(err), paste0(
    "3 of 8 stems lie outside the plot given by `bounds`, in 2 groups: row 3 (group A, 2 beyond ",
    "the boundary), row 6 (group B, 0.5 beyond the boundary), row 8 (group B, 3 beyond the ",
    "boundary). Correct their coordinates or `bounds`, or give `outside = \"neighbours\"` to ",
    "keep them as neighbours only or `outside = \"drop\"` to leave them out"))
  many <- rbind(trees, data.frame(plot = "A", x = 11:14, y = 0, species = "a"))
  err <- tryCatch(add_neighbourhood(trees[trees$plot == "A", ], 3, by = "plot",
                                    bounds = circles, neighbours = many), error = identity)
  expect_match(conditionMessage(err), paste0(
    "^6 of 12 stems lie outside the plot given by `bounds`: row 3 \\(group A, 2 beyond the ",
    "boundary\\), row 3 of `neighbours` \\(group A, 2 beyond the boundary\\), row 9 of ",
    "`neighbours` \\(group A, 1 beyond the boundary\\), .*, and 1 more\\."))
  # Plain vectors: rows without a group.
  expect_error(neighbour_count(c(1, 12), c(1, 1), 2, bounds = c(0, 10, 0, 10)),
               paste("1 of 2 stems lie outside the plot given by `bounds`: row 2 (2 beyond",
                     "the boundary)."),
               fixed = TRUE)
})

test_that("stems outside kept as neighbours or dropped agree with a brute-force pair loop", {
  d <- spill_plot()
  b <- c(0, 50, 0, 30)
  inside <- which(in_rect(d, b))
  expect_gt(nrow(d) - length(inside), 20)
  radii <- c(2.5, 6)
  for (outside in c("neighbours", "drop")) {
    expect_message(
      out <- add_neighbourhood(d, radii, ba = "ba", bounds = b, outside = outside),
      sprintf("%d of 300 stems lie outside the plot given by `bounds`", nrow(d) - length(inside)))
    nb <- if (outside == "neighbours") seq_len(nrow(d)) else inside
    ref <- brute_design(brute_stems(d, inside), brute_stems(d, nb), radii)
    expect_brute(out, ref, inside, radii)
    # The vector functions agree with the table.
    s <- suppressMessages(neighbour_summary(d$x, d$y, radii, species = d$species, ba = d$ba,
                                            bounds = b, outside = outside))
    expect_identical(unname(s$n_con), unname(as.matrix(out[paste0("n_con_r", radii)])))
    expect_identical(suppressMessages(neighbour_count(d$x, d$y, 6, species = d$species,
                                                      bounds = b, outside = outside))$con,
                     out$n_con_r6)
  }
})

test_that("with groups, each group's stems outside its own plot are settled", {
  d1 <- spill_plot(200, seed = 5)
  d2 <- spill_plot(150, seed = 6)
  d <- rbind(transform(d1, plot = "A"), transform(d2, plot = "B"))
  plots <- data.frame(plot = c("A", "B"), xmin = c(0, 10), xmax = c(50, 40), ymin = 0, ymax = 30)
  radii <- 4
  for (outside in c("neighbours", "drop")) {
    out <- suppressMessages(add_neighbourhood(d, radii, ba = "ba", by = "plot", bounds = plots,
                                              outside = outside, edge_correction = "safe"))
    for (g in 1:2) {
      rows <- which(d$plot == plots$plot[g])
      b <- unlist(plots[g, 2:5])
      inside <- rows[in_rect(d[rows, ], b)]
      nb <- if (outside == "neighbours") rows else inside
      ref <- brute_design(brute_stems(d, inside), brute_stems(d, nb), radii)
      # "safe": NA where the disc leaves the plot.
      cut <- pmin(d$x[inside] - b[1], b[2] - d$x[inside], d$y[inside] - b[3],
                  b[4] - d$y[inside]) < radii
      ref <- lapply(ref, function(m) { m[cut, ] <- NA; m })
      got <- out[rows, ]
      expect_brute(got, ref, match(inside, rows), radii)
    }
  }
})

test_that("outside stems under a toroidal plot are dropped, never kept", {
  d <- spill_plot(200)
  b <- c(0, 50, 0, 30)
  inside <- in_rect(d, b)
  expect_error(neighbour_count(d$x, d$y, 4, bounds = b, edge_correction = "toroidal",
                               outside = "neighbours"),
               "cannot keep them under `edge_correction = \"toroidal\"`")
  dropped <- suppressMessages(neighbour_count(d$x, d$y, 4, species = d$species, bounds = b,
                                              edge_correction = "toroidal", outside = "drop"))
  alone <- neighbour_count(d$x[inside], d$y[inside], 4, species = d$species[inside], bounds = b,
                           edge_correction = "toroidal")
  expect_identical(as.list(dropped[inside, ]), as.list(alone))
  expect_true(all(is.na(dropped[!inside, ])))
})

test_that("the note on stems outside comes once per call", {
  d <- spill_plot(100)
  msgs <- character(0)
  withCallingHandlers(
    add_neighbourhood(transform(d, dbh = 10), 3, size = "dbh", index = c("hegyi", "nci"),
                      bounds = c(0, 50, 0, 30), outside = "drop"),
    message = function(m) {
      msgs <<- c(msgs, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_length(grep("lie outside", msgs), 1)
  msgs <- character(0)
  withCallingHandlers(
    neighbour_index(d$x, d$y, rep(10, nrow(d)), 3, index = c("hegyi", "nci"),
                    bounds = c(0, 50, 0, 30), outside = "neighbours"),
    message = function(m) {
      msgs <<- c(msgs, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_length(grep("kept as neighbours only", msgs), 1)
})

test_that("a group whose stems all lie outside is dropped whole", {
  # Two stems of one multi-stem tree, both outside: dropped, they never
  # meet as a pair at distance 0 (which `zero_distance = "error"` refuses).
  d <- data.frame(plot = rep(c("A", "B"), c(3, 2)), x = c(1, 2, 3, 50, 50),
                  y = c(5, 5, 5, 50, 50), species = "a")
  out <- suppressMessages(add_neighbourhood(d, 1, by = "plot", bounds = c(0, 10, 0, 10),
                                            outside = "drop", zero_distance = "error"))
  expect_identical(out$n_total_r1, c(1, 2, 1, NA, NA))
  expect_identical(suppressMessages(neighbour_count(c(50, 50), c(50, 50), 2,
                                                    bounds = c(0, 10, 0, 10), outside = "drop",
                                                    zero_distance = "error"))$total,
                   c(NA_real_, NA_real_))
})

test_that("BAL drops the stems outside with their sizes, as if they were never given", {
  set.seed(7)
  n <- 120
  x <- c(runif(n, 0, 30), 35, -2)
  y <- c(runif(n, 0, 30), 10, 5)
  dbh <- c(round(runif(n, 10, 60)), 80, 90)
  ba <- dbh^2
  sp <- sample(c("a", "b"), n + 2, replace = TRUE)
  keep <- seq_len(n)
  dropped <- suppressMessages(neighbour_index(x, y, dbh, 6, index = "bal", species = sp, ba = ba,
                                              bounds = c(0, 30, 0, 30), outside = "drop"))
  inside <- neighbour_index(x[keep], y[keep], dbh[keep], 6, index = "bal", species = sp[keep],
                            ba = ba[keep], bounds = c(0, 30, 0, 30))
  expect_identical(dropped[keep, ], inside)
  expect_true(all(is.na(dropped[-keep, ])))
})
