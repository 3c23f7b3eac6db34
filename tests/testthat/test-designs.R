# Census tables as ecologists hold them: focal and neighbour sets, missing
# sizes, several plots and censuses, per-radius edges and the exact radius,
# each checked against a brute-force pair loop.

# Two plots of different size, two censuses each, on a 0.5 m lattice (so
# that squared distances are exact and many pairs lie at a radius or share
# a position), with a few missing basal areas.
design_census <- function(seed = 7) {
  set.seed(seed)
  one <- function(plot, width, n) {
    data.frame(plot = plot, tag = seq_len(n), x = round(runif(n, 0, width) * 2) / 2,
               y = round(runif(n, 0, 40) * 2) / 2, sp = sample(c("a", "b", "c"), n, TRUE),
               ba = round(runif(n, 0.01, 0.4), 3))
  }
  c1 <- rbind(one("A", 60, 150), one("B", 30, 80))
  c1$census <- 1
  c2 <- c1
  c2$census <- 2
  c2$ba <- c2$ba * 1.1
  c2$alive <- runif(nrow(c2)) > 0.2
  c2$ba[!c2$alive] <- NA
  c1$alive <- TRUE
  c1$ba[sample(nrow(c1), 6)] <- NA
  list(c1 = c1, c2 = c2, bounds = data.frame(plot = c("A", "B"), xmin = 0, xmax = c(60, 30),
                                             ymin = 0, ymax = 40))
}

stems_of <- function(d, rows, id = rows) {
  list(x = d$x[rows], y = d$y[rows], species = d$sp[rows], ba = d$ba[rows], id = id)
}

# The columns of `out` for one statistic, focal rows only, as a matrix.
columns_of <- function(out, prefix, labels, rows) {
  unname(as.matrix(out[rows, paste0(prefix, labels), drop = FALSE]))
}

expect_design <- function(out, ref, rows, radii, mu = NULL, ba_prefix = "ba_") {
  rl <- paste0("_r", radii)
  expect_identical(columns_of(out, "n_total", rl, rows), ref$n_total)
  expect_identical(columns_of(out, "n_con", rl, rows), ref$n_con)
  expect_identical(columns_of(out, "n_het", rl, rows), ref$n_total - ref$n_con)
  if (!is.null(ref$ba_total) && paste0(ba_prefix, "total", rl[1]) %in% names(out)) {
    expect_equal(columns_of(out, paste0(ba_prefix, "total"), rl, rows), ref$ba_total,
                 tolerance = 1e-12)
    expect_equal(columns_of(out, paste0(ba_prefix, "con"), rl, rows), ref$ba_con,
                 tolerance = 1e-12)
  }
  if (!is.null(mu)) {
    ml <- paste0("_mu", mu)
    expect_equal(columns_of(out, "ba_exp_total", ml, rows), ref$decay_total, tolerance = 1e-12)
    expect_equal(columns_of(out, "ba_exp_con", ml, rows), ref$decay_con, tolerance = 1e-12)
  }
}

test_that("focal and neighbour sets agree with a brute-force pair loop", {
  d <- design_census()
  c2 <- d$c2
  c2$big <- !is.na(c2$ba) & c2$ba > 0.15
  radii <- c(3, 7.5)
  mu <- 2
  for (plot in c("A", "B")) {
    p <- c2$plot == plot
    o <- d$c1$plot == plot
    cases <- list(
      list(args = list(), focal = p, nb = p & c2$alive, na_ba = "omit"),
      list(args = list(focal = "alive", neighbours = "big"), focal = p & c2$alive,
           nb = p & c2$big),
      list(args = list(focal = c2$alive, neighbours = c2$big), focal = p & c2$alive,
           nb = p & c2$big)
    )
    for (case in cases) {
      out <- suppressWarnings(do.call(add_neighbourhood, c(
        list(c2, radii, species = "sp", ba = "ba", mu = mu, by = "plot",
             na_ba = if (is.null(case$na_ba)) "omit" else case$na_ba), case$args
      )))
      f <- which(case$focal)
      ref <- brute_design(stems_of(c2, f), stems_of(c2, which(case$nb)), radii, mu = mu)
      expect_design(out, ref, f, radii, mu)
      expect_true(all(is.na(out$n_total_r3[setdiff(which(p), f)])))
    }
    # Another table as the neighbours: census 1 around census 2. A survivor
    # and its own census-1 record share coordinates, so under "exclude" it
    # is not its own neighbour.
    out <- suppressWarnings(add_neighbourhood(c2, radii, species = "sp", ba = "ba", mu = mu,
                                              by = "plot", focal = "alive",
                                              neighbours = d$c1, na_ba = "omit"))
    f <- which(p & c2$alive)
    nb <- which(o & !is.na(d$c1$ba))
    ref <- brute_design(stems_of(c2, f), stems_of(d$c1, nb, -nb), radii, mu = mu)
    expect_design(out, ref, f, radii, mu)
  }
})

test_that("missing basal areas are omitted, zero or propagated as asked", {
  d <- design_census()
  c1 <- d$c1[d$c1$plot == "A", ]
  all_rows <- seq_len(nrow(c1))
  known <- which(!is.na(c1$ba))
  zeroed <- transform(c1, ba = ifelse(is.na(ba), 0, ba))
  cases <- list(
    omit = list(nb = stems_of(c1, known)),
    zero = list(nb = stems_of(zeroed, all_rows)),
    propagate = list(nb = stems_of(c1, all_rows))
  )
  for (na_ba in names(cases)) {
    out <- add_neighbourhood(c1, c(4, 9), species = "sp", ba = "ba", na_ba = na_ba)
    ref <- brute_design(stems_of(c1, all_rows), cases[[na_ba]]$nb, c(4, 9))
    expect_design(out, ref, all_rows, c(4, 9))
    s <- neighbour_summary(c1$x, c1$y, c(4, 9), c1$sp, c1$ba, na_ba = na_ba)
    expect_identical(unname(s$n_total), ref$n_total)
    expect_equal(unname(s$ba_con), ref$ba_con, tolerance = 1e-12)
    b <- neighbour_basal_area(c1$x, c1$y, c1$ba, 4, c1$sp, na_ba = na_ba)
    expect_equal(b$total, ref$ba_total[, 1], tolerance = 1e-12)
  }
  # The default stops and names the count; stems that are not neighbours
  # may lack a basal area.
  expect_error(add_neighbourhood(c1, 4, species = "sp", ba = "ba"),
               sprintf("`ba` is NA for %d of 150 stems", sum(is.na(c1$ba))))
  expect_silent(add_neighbourhood(c1, 4, species = "sp", ba = "ba", neighbours = !is.na(c1$ba)))
})

test_that("groups have their own plots, and the safe edge is decided per radius", {
  d <- design_census()
  c1 <- d$c1
  radii <- c(2, 5, 12)
  out <- add_neighbourhood(c1, radii, species = "sp", ba = "ba", by = "plot", na_ba = "zero",
                           edge_correction = "safe", bounds = d$bounds)
  for (plot in c("A", "B")) {
    rows <- which(c1$plot == plot)
    b <- unlist(d$bounds[d$bounds$plot == plot, c("xmin", "xmax", "ymin", "ymax")])
    z <- transform(c1, ba = ifelse(is.na(ba), 0, ba))
    ref <- brute_design(stems_of(z, rows), stems_of(z, rows), radii)
    edge <- pmin(c1$x[rows] - b[1], b[2] - c1$x[rows], c1$y[rows] - b[3], b[4] - c1$y[rows])
    for (k in seq_along(radii)) {
      cut <- edge < radii[k]
      for (s in names(ref)) ref[[s]][cut, k] <- NA
    }
    expect_design(out, ref, rows, radii)
  }
  # The same plots as a list named by group.
  listed <- add_neighbourhood(c1, radii, species = "sp", ba = "ba", by = "plot", na_ba = "zero",
                              edge_correction = "safe",
                              bounds = list(B = c(0, 30, 0, 40), A = c(0, 60, 0, 40)))
  expect_identical(listed, out)
  # The smaller radii keep more stems than the largest.
  expect_gt(sum(!is.na(out$n_con_r2)), sum(!is.na(out$n_con_r12)))
  # A grouped data frame is split by its groups, as `by` would, and says so.
  skip_if_not_installed("dplyr")
  expect_message(
    grouped <- add_neighbourhood(dplyr::group_by(c1, plot), radii, species = "sp", ba = "ba",
                                 na_ba = "zero", edge_correction = "safe", bounds = d$bounds),
    "split by \"plot\""
  )
  expect_identical(as.data.frame(dplyr::ungroup(grouped)), out)
})

test_that("a stacked table without `by` warns; an ordinary census does not", {
  d <- design_census()
  stacked <- rbind(d$c1, d$c2[names(d$c1)])
  expect_warning(add_neighbourhood(stacked, 5, species = "sp"), "`by`")
  expect_silent(add_neighbourhood(stacked, 5, species = "sp", by = "census"))
  expect_silent(add_neighbourhood(example_plot, 5))
})

test_that("the stacked-table warning comes exactly when most stems share a position", {
  set.seed(5)
  # Decimetre coordinates: most x values are shared, few positions. Then
  # stacked copies of some stems, up to and past half of the stems.
  n <- 400
  census <- data.frame(x = sample(0:200, n, TRUE) / 10, y = sample(0:9999, n) / 10)
  copies <- function(k) rbind(census, census[seq_len(k), ])
  for (case in list(list(d = census), list(d = copies(100)), list(d = copies(133)),
                    list(d = copies(134)), list(d = copies(400)),
                    list(d = within(copies(150), x[1:20] <- NA)),
                    list(d = data.frame(x = rep(1, 300), y = seq_len(300))))) {
    d <- case$d
    ok <- !is.na(d$x)
    key <- paste(d$x, d$y)[ok]
    shared <- mean(key %in% key[duplicated(key)])
    if (shared > 0.5) {
      expect_warning(add_neighbourhood(d, 1, species = NULL),
                     sprintf("^%.0f%% of the stems share their coordinates", 100 * shared))
    } else {
      expect_silent(add_neighbourhood(d, 1, species = NULL))
    }
  }
})

test_that("a pair exactly at the radius in decimal coordinates counts, 1 mm more does not", {
  set.seed(3)
  # Integer decimetres (or centimetres) give the exact reference.
  n <- 300
  for (case in list(list(offset = 0, unit = 10), list(offset = 4e5, unit = 10),
                    list(offset = 1e7, unit = 10), list(offset = 6e6, unit = 100))) {
    ix <- sample(0:400, n, TRUE)
    iy <- sample(0:300, n, TRUE)
    # A pair exactly 10 m apart along a 6-8-10 triangle.
    ix[1:2] <- c(17, 17 + 6 * case$unit)
    iy[1:2] <- c(23, 23 + 8 * case$unit)
    x <- case$offset + ix / case$unit
    y <- case$offset / 2 + iy / case$unit
    for (r in c(1, 2.5, 10)) {
      d2 <- outer(ix, ix, "-")^2 + outer(iy, iy, "-")^2
      diag(d2) <- Inf
      within <- d2 <= (r * case$unit)^2 & d2 > 0
      expect_identical(neighbour_count(x, y, r)$total, rowSums(within))
      expect_identical(unname(neighbour_summary(x, y, c(r, 12))$n_total[, 1]), rowSums(within))
    }
  }
  for (offset in c(0, 4e5, 1e7)) {
    far <- neighbour_count(offset + c(0.1, 0.1), offset + c(0.2, 10.201), 10)$total
    expect_identical(far, c(0, 0))
  }
  # A planting grid of 1 m spacing starting at 0.1 m, radius 1.
  expect_identical(neighbour_count(c(rep(0.1, 30), 4.1, 5.1), rep(0, 32), 1)$total[31:32], c(1, 1))
})

test_that("a radius shorter than the decay kernel's reach warns", {
  p <- example_plot[1:200, ]
  ba <- basal_area_m2(p$dbh, "mm")
  expect_warning(neighbour_decay(p$x, p$y, ba, mu = c(2, 5), radius = 10), "`mu` = 5")
  expect_silent(neighbour_decay(p$x, p$y, ba, mu = c(2, 5), radius = 15))
  expect_warning(neighbour_decay(p$x, p$y, ba, mu = 5, radius = 8, decay = "exponential-normal"),
                 "exponential-normal")
  expect_silent(neighbour_decay(p$x, p$y, ba, mu = 5, radius = 9, decay = "exponential-normal"))
})

test_that("radius and decay labels are short and unique", {
  expect_identical(param_labels(c(5, 2.5, 0.125, 1 / 3, 1e-4)),
                   c("5", "2.5", "0.125", "0.3333", "0.0001"))
  expect_identical(param_labels(c(1 / 3, 0.33333)), c("0.3333", "0.33333"))
  expect_identical(param_labels(c(1 / 3, 0.3333)), c("0.33333", "0.3333"))
})

test_that("Hegyi and NCI agree with a brute-force pair loop", {
  set.seed(11)
  n <- 250
  x <- round(runif(n, 0, 50) * 2) / 2
  y <- round(runif(n, 0, 30) * 2) / 2
  x[2] <- x[1]
  y[2] <- y[1]
  sp <- sample(c("a", "b"), n, TRUE)
  dbh <- round(runif(n, 10, 400))
  dbh[5] <- 0
  d <- sqrt(outer(x, x, "-")^2 + outer(y, y, "-")^2)
  for (r in list(6, c(3, 8))) {
    for (case in list(list(index = "hegyi", alpha = 1, w = function(D) D),
                      list(index = "nci", alpha = 2, w = function(D) D^2))) {
      within <- function(rk) d <= rk & d > 0
      wmat <- matrix(case$w(dbh), n, n, byrow = TRUE) / d
      own <- if (case$index == "hegyi") ifelse(dbh == 0, NA, dbh) else rep(1, n)
      total <- sapply(r, function(rk) rowSums(ifelse(within(rk), wmat, 0)) / own)
      con <- sapply(r, function(rk) rowSums(ifelse(within(rk) & outer(sp, sp, "=="), wmat, 0)) / own)
      got <- neighbour_index(x, y, dbh, r, case$index, case$alpha, species = sp)
      if (length(r) == 1) {
        expect_equal(got$total, total[, 1], tolerance = 1e-14)
        expect_equal(got$het, (total - con)[, 1], tolerance = 1e-12)
      } else {
        expect_equal(unname(as.matrix(got[c("total_r3", "total_r8")])), total, tolerance = 1e-14)
        expect_equal(unname(as.matrix(got[c("con_r3", "con_r8")])), con, tolerance = 1e-14)
      }
      out <- add_neighbourhood(data.frame(x, y, sp, dbh), r, species = "sp", size = "dbh",
                               index = case$index, alpha = case$alpha)
      expect_equal(unname(as.matrix(out[paste0(case$index, "_con_r", r)])), con,
                   tolerance = 1e-14)
    }
  }
  expect_true(is.na(neighbour_index(x, y, dbh, 6)$total[5]))
  # Coincident stems: excluded by default; "include" is undefined for 1/d.
  expect_error(neighbour_index(x, y, dbh, 6, zero_distance = "include"), "undefined")
  expect_error(neighbour_index(x, y, dbh, 6, zero_distance = "error"), "identical coordinates")
  expect_error(neighbour_index(x, y, replace(dbh, 3, NA), 6), "`size` is NA for 1 of 250")
})

test_that("missing sizes follow na_ba in every column of the call, checked by brute force", {
  d <- design_census()
  c1 <- d$c1[d$c1$plot == "A", ]
  c1$dbh <- round(sqrt(c1$ba) * 300)
  c1$ba[is.na(c1$ba)] <- 0.1
  c1$dbh[c(3, 50, 90, 120)] <- NA
  c1$ba[c(10, 50)] <- NA
  rows <- seq_len(nrow(c1))
  stems <- function(keep, w) {
    list(x = c1$x[keep], y = c1$y[keep], species = c1$sp[keep], ba = w[keep], id = rows[keep])
  }
  for (alpha in c(0, 2)) {
    w <- c1$dbh^alpha
    w[is.na(c1$dbh)] <- NA
    zero_w <- ifelse(is.na(c1$dbh), 0, c1$dbh)^alpha
    cases <- list(omit = stems(!is.na(c1$dbh), w), zero = stems(rows, zero_w),
                  propagate = stems(rows, w))
    for (na_ba in names(cases)) {
      out <- add_neighbourhood(c1, c(4, 9), species = "sp", size = "dbh", index = "nci",
                               alpha = alpha, na_ba = na_ba)
      ref <- brute_design(stems(rows, w), cases[[na_ba]], c(4, 9), inverse_distance = TRUE)
      expect_identical(columns_of(out, "n_total", c("_r4", "_r9"), rows), ref$n_total)
      expect_identical(columns_of(out, "n_con", c("_r4", "_r9"), rows), ref$n_con)
      expect_equal(columns_of(out, "nci_con", c("_r4", "_r9"), rows), ref$ba_con,
                   tolerance = 1e-12)
      expect_equal(columns_of(out, "nci_total", c("_r4", "_r9"), rows), ref$ba_total,
                   tolerance = 1e-12)
    }
  }
  # With `ba` as well, "omit" leaves out the stems that lack either.
  out <- add_neighbourhood(c1, 9, species = "sp", ba = "ba", size = "dbh", index = "hegyi",
                           na_ba = "omit")
  both <- !is.na(c1$dbh) & !is.na(c1$ba)
  ref <- brute_design(stems(rows, c1$ba), stems(both, c1$ba), 9)
  expect_identical(out$n_total_r9, ref$n_total[, 1])
  expect_equal(out$ba_het_r9, ref$ba_total[, 1] - ref$ba_con[, 1], tolerance = 1e-12)
})
