# BAL (basal area of the larger neighbours), its conspecific part and the
# count of larger neighbours, against a brute-force pair loop.

# Brute force: focal stems `f` (x, y, size, species, id) against neighbour
# stems `nb` (x, y, size, ba, species, id); a neighbour is never the focal
# stem itself (same id). A missing size makes "larger" unknown (NA), which
# spreads to the values of the stems within reach, as under "propagate";
# the other policies are applied to the stems before the call. A focal stem
# of missing size gets NA. `torus`: width and height of a wrapped plot.
brute_larger <- function(f, nb, radii, zero_distance = "exclude", torus = NULL) {
  dx <- abs(outer(f$x, nb$x, "-"))
  dy <- abs(outer(f$y, nb$y, "-"))
  if (!is.null(torus)) {
    dx <- pmin(dx, torus[1] - dx)
    dy <- pmin(dy, torus[2] - dy)
  }
  d2 <- dx^2 + dy^2
  other <- outer(f$id, nb$id, "!=")
  if (zero_distance == "exclude") other <- other & d2 > 0
  larger <- outer(f$size, nb$size, "<")
  same <- if (!is.null(f$species)) outer(f$species, nb$species, "==")
  ba <- matrix(nb$ba, nrow(d2), ncol(d2), byrow = TRUE)
  bal <- function(sel) rowSums(ifelse(sel, ba, 0))
  res <- list(
    bal = sapply(radii, function(r) bal(other & d2 <= r^2 & larger)),
    bal_con = if (!is.null(same)) sapply(radii, function(r) bal(other & d2 <= r^2 & larger & same)),
    n_larger = sapply(radii, function(r) rowSums(other & d2 <= r^2 & larger))
  )
  res <- lapply(Filter(Negate(is.null), res), function(m) matrix(m, nrow = length(f$x)))
  lapply(res, function(m) {
    m[is.na(f$size), ] <- NA
    m
  })
}

# A plot on a 0.5 m lattice (exact squared distances, many pairs at a
# radius or at one position) with dbh in whole cm (many ties).
bal_plot <- function(n = 300, seed = 11, width = 60, height = 40) {
  p <- random_plot(n, width, height, n_species = 3, seed = seed)
  p$size <- round(runif(n, 5, 40))
  p$id <- seq_len(n)
  p
}

expect_larger <- function(out, ref, radii, rows = seq_len(nrow(out)), exact_counts = TRUE) {
  col <- function(stat) {
    nm <- if (length(radii) > 1) paste0(stat, "_r", radii) else stat
    unname(as.matrix(out[rows, nm, drop = FALSE]))
  }
  for (stat in setdiff(names(ref), "n_larger")) {
    expect_equal(col(stat), ref[[stat]], tolerance = 1e-12)
  }
  if (exact_counts) {
    expect_identical(col("n_larger"), ref$n_larger + 0)
  } else {
    expect_equal(col("n_larger"), ref$n_larger + 0, tolerance = 1e-12)
  }
}

test_that("BAL and the count of larger neighbours equal a brute-force pair loop", {
  p <- bal_plot()
  continuous <- p
  continuous$size <- p$size + runif(length(p$size))
  equal <- p
  equal$size[] <- 20
  coincident <- p
  coincident$x[1:40] <- coincident$x[41:80]
  coincident$y[1:40] <- coincident$y[41:80]
  designs <- list(
    list(p = p, radii = c(3, 7.5)),
    list(p = p, radii = 5),
    list(p = continuous, radii = c(2.5, 6)),
    list(p = continuous, radii = 6),
    list(p = equal, radii = c(4, 8)),
    list(p = coincident, radii = c(3, 7.5), zero_distance = "exclude"),
    list(p = coincident, radii = c(3, 7.5), zero_distance = "include"),
    list(p = coincident, radii = 4, zero_distance = "include")
  )
  for (d in designs) {
    zd <- if (is.null(d$zero_distance)) "exclude" else d$zero_distance
    for (species in list(NULL, d$p$species)) {
      q <- d$p
      q$species <- species
      out <- neighbour_index(q$x, q$y, q$size, d$radii, index = "bal", species = q$species,
                             ba = q$ba, zero_distance = zd)
      expect_larger(out, brute_larger(q, q, d$radii, zd), d$radii)
    }
  }
  out <- neighbour_index(equal$x, equal$y, equal$size, 8, index = "bal", ba = equal$ba)
  expect_true(all(out$bal == 0) && all(out$n_larger == 0))
  for (q in list(coincident, within(coincident, size[] <- 20))) {
    expect_error(neighbour_index(q$x, q$y, q$size, 3, index = "bal", ba = q$ba,
                                 zero_distance = "error"), "distance|position")
  }
})

test_that("segments scanned in several batches give the same values", {
  p <- bal_plot(seed = 5)
  p$size <- p$size + runif(length(p$size))
  n <- length(p$x)
  for (radii in list(6, c(3, 6))) {
    for (nb in list(rep(TRUE, n), seq_len(n) %% 3 != 0)) {
      v <- mirel:::larger_values(p$x, p$y, p$species, p$size, ifelse(nb, p$ba, 0), nb, radii,
                                 "exclude", batch = 16L)
      out <- data.frame(v$sum_total, v$sum_con, v$n_total)
      names(out) <- paste0(rep(c("bal", "bal_con", "n_larger"), each = length(radii)),
                           if (length(radii) > 1) paste0("_r", radii))
      q <- lapply(p, function(v) v[nb])
      expect_larger(out, brute_larger(p, q, radii), radii)
    }
  }
})

test_that("missing sizes and basal areas follow the na_size policy", {
  p <- bal_plot(seed = 3)
  p$size[c(5, 50, 120, 121)] <- NA
  p$ba[c(7, 60, 200)] <- NA
  radii <- c(3, 7.5)
  run <- function(na) {
    neighbour_index(p$x, p$y, p$size, radii, index = "bal", species = p$species, ba = p$ba,
                    na_size = na)
  }
  expect_error(run("error"), "na_size")
  # "omit": such stems are nobody's neighbours (and without a size have no BAL).
  keep <- !is.na(p$size) & !is.na(p$ba)
  nb <- lapply(p, function(v) v[keep])
  expect_larger(run("omit"), brute_larger(p, nb, radii), radii)
  # "zero": a missing size is 0 (never larger), a missing basal area 0.
  nb <- p
  nb$size[is.na(nb$size)] <- 0
  nb$ba[is.na(nb$ba)] <- 0
  expect_larger(run("zero"), brute_larger(p, nb, radii), radii)
  # "propagate": NA within reach of a neighbour of unknown size, and for the
  # stems smaller than a neighbour of unknown basal area.
  out <- run("propagate")
  expect_larger(out, brute_larger(p, p, radii), radii)
  expect_true(anyNA(out$bal_r7.5) && !all(is.na(out$bal_r7.5)))
})

test_that("focal and neighbour sets, another table and groups agree with a brute-force loop", {
  p <- bal_plot(seed = 8)
  d <- data.frame(x = p$x, y = p$y, sp = p$species, ba = p$ba, dbh = p$size,
                  plot = rep(c("A", "B"), length.out = length(p$x)))
  d$alive <- seq_len(nrow(d)) %% 4 != 0
  d$big <- d$dbh >= 15
  radii <- c(3, 7.5)
  stems <- function(rows) {
    list(x = d$x[rows], y = d$y[rows], size = d$dbh[rows], ba = d$ba[rows],
         species = d$sp[rows], id = rows)
  }
  bal_of <- function(...) {
    add_neighbourhood(d, radii, species = "sp", ba = "ba", size = "dbh", index = "bal", ...)
  }
  expect_names <- function(out) {
    expect_true(all(c("bal_r3", "bal_con_r3", "n_larger_r3", "bal_r7.5") %in% names(out)))
  }
  out <- bal_of(focal = "alive", neighbours = "big")
  expect_names(out)
  f <- which(d$alive)
  ref <- brute_larger(stems(f), stems(which(d$big)), radii)
  cols <- function(stat) paste0(stat, "_r", radii)
  check <- function(out, f, ref) {
    for (stat in names(ref)) {
      got <- unname(as.matrix(out[f, cols(stat)]))
      if (stat == "n_larger") expect_identical(got, ref[[stat]] + 0) else
        expect_equal(got, ref[[stat]], tolerance = 1e-12)
    }
  }
  check(out, f, ref)
  expect_true(all(is.na(out$bal_r3[!d$alive])))
  # Groups: stems are neighbours only within their plot.
  out <- bal_of(by = "plot")
  for (g in c("A", "B")) {
    f <- which(d$plot == g)
    check(out, f, brute_larger(stems(f), stems(f), radii))
  }
  # Another table as the neighbours.
  other <- d[d$big, ]
  other$x <- other$x + 0.5
  out <- bal_of(neighbours = other)
  nb <- list(x = other$x, y = other$y, size = other$dbh, ba = other$ba, species = other$sp,
             id = -seq_len(nrow(other)))
  check(out, seq_len(nrow(d)), brute_larger(stems(seq_len(nrow(d))), nb, radii))
})

test_that("the safe, area and toroidal edges treat BAL as the other sums", {
  p <- bal_plot(seed = 13)
  w <- 60
  h <- 40
  radii <- c(3, 7.5)
  ref <- brute_larger(p, p, radii)
  run <- function(edge) {
    neighbour_index(p$x, p$y, p$size, radii, index = "bal", species = p$species, ba = p$ba,
                    edge_correction = edge, bounds = c(0, w, 0, h))
  }
  # "safe": NA where the disc leaves the plot.
  bd <- pmin(p$x, w - p$x, p$y, h - p$y)
  safe <- lapply(ref, function(m) {
    for (k in seq_along(radii)) m[bd < radii[k], k] <- NA
    m
  })
  expect_larger(run("safe"), safe, radii)
  # "area": divided by the share of the disc inside, the share the plain
  # neighbour counts are divided by.
  share <- sapply(radii, function(r) {
    neighbour_count(p$x, p$y, r)$total /
      neighbour_count(p$x, p$y, r, edge_correction = "area", bounds = c(0, w, 0, h))$total
  })
  scaled <- lapply(ref, function(m) ifelse(m == 0, 0, m / share))
  expect_larger(run("area"), scaled, radii, exact_counts = FALSE)
  # "toroidal": distances across the plot's edges wrap.
  expect_larger(run("toroidal"), brute_larger(p, p, radii, torus = c(w, h)), radii)
})

test_that("BAL needs basal areas and combines with the other indices", {
  p <- bal_plot(n = 60)
  expect_error(neighbour_index(p$x, p$y, p$size, 5, index = "bal"), "`ba`")
  d <- data.frame(x = p$x, y = p$y, dbh = p$size, ba = p$ba)
  expect_error(add_neighbourhood(d, 5, species = NULL, size = "dbh", index = "bal"), "`ba`")
  both <- neighbour_index(p$x, p$y, p$size, 5, index = c("hegyi", "bal"), ba = p$ba)
  expect_named(both, c("hegyi_total", "bal", "n_larger"))
  expect_identical(both$hegyi_total, neighbour_index(p$x, p$y, p$size, 5)$total)
  # A rerun without species drops the conspecific column of the earlier run.
  d$species <- p$species
  d <- add_neighbourhood(d, 5, ba = "ba", size = "dbh", index = "bal")
  expect_message(d <- add_neighbourhood(d, 5, species = NULL, ba = "ba", size = "dbh",
                                        index = "bal"), "bal_con_r5")
  expect_false("bal_con_r5" %in% names(d))
})
