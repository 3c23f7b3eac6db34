# Inputs that used to give a wrong table without a word: each now gives the
# right values, or a warning, a message or an error that says what to do.

# Six stems in the plot c(0, 10, 0, 10); their extent (x 1 to 9, y 2 to 8)
# is smaller than the plot. Sizes of stems 2 and 5 are missing.
six <- data.frame(
  x = c(1, 2, 5, 8, 9, 5),
  y = c(5, 5, 2, 5, 5, 8),
  species = c("a", "b", "a", "b", "a", "b"),
  dbh = c(10, NA, 30, 20, NA, 40),
  ba = c(1, 2, 3, 4, 5, 6)
)

test_that("an edge correction without bounds warns (safe) or stops (area, toroidal)", {
  expect_warning(safe <- add_neighbourhood(six, 2, edge_correction = "safe"),
                 "extent of the stems (x from 1 to 9, y from 2 to 8)", fixed = TRUE)
  # The warning's extent is what is used: the values are those with it as bounds.
  expect_identical(safe$n_total_r2,
                   add_neighbourhood(six, 2, edge_correction = "safe",
                                     bounds = c(1, 9, 2, 8))$n_total_r2)
  for (edge in c("area", "toroidal")) {
    expect_error(add_neighbourhood(six, 2, edge_correction = edge), "give the plot as `bounds`")
    expect_error(neighbour_count(six$x, six$y, 2, edge_correction = edge), "`bounds`")
  }
  expect_warning(neighbour_summary(six$x, six$y, 2, edge_correction = "safe"), "`bounds`")
  expect_warning(add_neighbourhood(transform(six, plot = c(1, 1, 1, 2, 2, 2)), 2, by = "plot",
                                   edge_correction = "safe"),
                 "extent of each group's stems")
  # With bounds, or without an edge correction, nothing is said.
  expect_silent(add_neighbourhood(six, 2, edge_correction = "area", bounds = c(0, 10, 0, 10)))
  expect_silent(add_neighbourhood(six, 2))
})

test_that("a grouping left over from dplyr is named; grouped by species it warns", {
  skip_if_not_installed("dplyr")
  d <- transform(six, plot = c("A", "A", "A", "B", "B", "B"))
  expect_warning(add_neighbourhood(dplyr::group_by(d, species), 20),
                 "grouped by its species column \\(\"species\"\\)")
  expect_message(out <- add_neighbourhood(dplyr::group_by(d, plot), 20),
                 "split by \"plot\".*dplyr::ungroup\\(\\)")
  expect_identical(out$n_total_r20, rep(2, 6))
  # Splitting on purpose with `by` is silent.
  expect_silent(add_neighbourhood(dplyr::group_by(d, plot), 20, by = "plot"))
})

test_that("a missing size stays missing in NCI with alpha = 0, under every na_size", {
  # On a line: stems at 0, 1 and 3; the middle one has no size.
  x <- c(0, 1, 3)
  nci <- function(na_size) {
    neighbour_index(x, c(0, 0, 0), c(1, NA, 2), 5, index = "nci", alpha = 0,
                    na_size = na_size)$total
  }
  expect_error(nci("error"), "`size` is NA for 1 of 3 stems")
  expect_identical(nci("propagate"), c(NA, 1 / 1 + 1 / 2, NA))
  expect_equal(nci("omit"), c(1 / 3, 1 / 1 + 1 / 2, 1 / 3))
  # "zero": a neighbour of size 0, which weighs 0^0 = 1 when alpha = 0.
  expect_equal(nci("zero"), c(1 + 1 / 3, 1 + 1 / 2, 1 / 2 + 1 / 3))
})

test_that("\"omit\" makes a stem without size nobody's neighbour in every column", {
  # Stems 2 and 5 (dbh NA) are left out of the counts as well as the index.
  omit <- add_neighbourhood(six, 5, size = "dbh", index = "hegyi", na_ba = "omit")
  chosen <- add_neighbourhood(six, 5, neighbours = !is.na(six$dbh))
  expect_identical(omit$n_total_r5, chosen$n_total_r5)
  expect_identical(omit$n_con_r5, chosen$n_con_r5)
  # Adding `ba` (complete here) changes nothing; a missing ba omits its stem too.
  with_ba <- add_neighbourhood(six, 5, ba = "ba", size = "dbh", index = "hegyi", na_ba = "omit")
  expect_identical(with_ba$n_total_r5, omit$n_total_r5)
  six$ba[1] <- NA
  both <- add_neighbourhood(six, 5, ba = "ba", size = "dbh", index = "nci", na_ba = "omit")
  complete <- !is.na(six$dbh) & !is.na(six$ba)
  expect_identical(both$n_total_r5, add_neighbourhood(six, 5, neighbours = complete)$n_total_r5)
  # The same with another table as the neighbours.
  other <- add_neighbourhood(six[c(1, 3), ], 5, neighbours = six, size = "dbh", index = "nci",
                             na_ba = "omit")
  expect_identical(other$n_total_r5,
                   add_neighbourhood(six[c(1, 3), ], 5,
                                     neighbours = six[!is.na(six$dbh), ])$n_total_r5)
})

test_that("a column the call reads is never overwritten; stale columns are dropped", {
  first <- add_neighbourhood(six, c(2, 5))
  expect_error(add_neighbourhood(first, 5, x = "n_total_r5"),
               "`x` names the column \"n_total_r5\", which this call would overwrite")
  first$n_con_r5 <- NULL
  first$f <- TRUE
  expect_error(add_neighbourhood(transform(first, n_het_r2 = "a"), 2, species = "n_het_r2"),
               "`species` names the column \"n_het_r2\"")
  # Rerun without species at 5 m: the species columns of 5 m from the
  # first run would no longer match n_total_r5, so they go; those of 2 m stay.
  expect_message(again <- add_neighbourhood(add_neighbourhood(six, c(2, 5)), 5, species = NULL),
                 "Dropped `n_con_r5`, `n_het_r5`")
  expect_identical(setdiff(names(again), names(six)),
                   c("n_total_r2", "n_total_r5", "n_con_r2", "n_het_r2"))
})

test_that("sf points and sf bounds or neighbours in different CRSs stop", {
  skip_if_not_installed("sf")
  pts <- sf::st_as_sf(six, coords = c("x", "y"), crs = 32617)
  plot <- sf::st_as_sfc(sf::st_bbox(c(xmin = 0, xmax = 10, ymin = 0, ymax = 10), crs = 32617))
  web <- sf::st_transform(plot, 3857)
  expect_error(add_neighbourhood(pts, 2, bounds = web, edge_correction = "safe"),
               "`bounds` is in the coordinate reference system EPSG:3857, `data` in EPSG:32617")
  expect_error(add_neighbourhood(pts, 2, neighbours = sf::st_transform(pts, 3857)),
               "`neighbours` is in the coordinate reference system EPSG:3857")
  expect_identical(
    add_neighbourhood(pts, 2, bounds = plot, edge_correction = "safe")$n_total_r2,
    add_neighbourhood(six, 2, bounds = c(0, 10, 0, 10), edge_correction = "safe")$n_total_r2
  )
})

test_that("odd inputs give a result or a message that helps", {
  # Both indices, from neighbour_index() as from add_neighbourhood().
  both <- neighbour_index(six$x, six$y, six$dbh, 5, index = c("hegyi", "nci"),
                          species = six$species, na_size = "zero")
  wide <- add_neighbourhood(six, 5, size = "dbh", index = c("hegyi", "nci"), na_ba = "zero")
  expect_identical(names(both), paste0(rep(c("hegyi", "nci"), each = 3), "_",
                                       c("total", "con", "het")))
  expect_identical(both$nci_con, wide$nci_con_r5)
  expect_identical(both$hegyi_total, wide$hegyi_total_r5)
  # Extreme radii give short labels (radii whose squares overflow are
  # refused); the cut-off warning never says "Inf".
  tiny <- transform(six, x = x * 1e-295, y = y * 1e-295)
  labels <- names(add_neighbourhood(tiny, c(1e-300, 1e140), species = NULL))[-(1:5)]
  expect_identical(labels, c("n_total_r1em300", "n_total_r1e140"))
  w <- tryCatch(neighbour_decay(six$x, six$y, six$ba, mu = 1e308, radius = 5),
                warning = conditionMessage)
  expect_match(w, "no finite radius")
  expect_false(grepl("Inf", w))
})

test_that("neighbour_summary() drops duplicate radii and names inverse-distance sums iba_", {
  s <- neighbour_summary(six$x, six$y, c(5, 2, 5), species = six$species, ba = six$ba,
                         inverse_distance = TRUE)
  expect_identical(names(s), c("n_total", "n_con", "n_het", "iba_total", "iba_con", "iba_het"))
  expect_identical(colnames(s$n_total), c("5", "2"))
  wide <- add_neighbourhood(six, c(5, 2), ba = "ba", inverse_distance = TRUE)
  expect_identical(unname(s$iba_het[, "2"]), wide$iba_het_r2)
})

test_that("spatial inputs: an empty sf table, a ppp with a mask window", {
  skip_if_not_installed("sf")
  pts <- sf::st_as_sf(six, coords = c("x", "y"), crs = 32617)
  empty <- add_neighbourhood(pts[0, ], 5)
  expect_s3_class(empty, "sf")
  expect_identical(nrow(empty), 0L)
  expect_true(all(c("n_total_r5", "n_con_r5") %in% names(empty)))
  skip_if_not_installed("spatstat.geom")
  X <- spatstat.geom::ppp(six$x, six$y, window = spatstat.geom::as.mask(
    spatstat.geom::owin(c(0, 10), c(0, 10))), marks = factor(six$species))
  expect_identical(add_neighbourhood(X, 5)$n_total_r5, add_neighbourhood(six, 5)$n_total_r5)
  expect_error(add_neighbourhood(X, 5, edge_correction = "safe"),
               "window is a mask.*give the plot as `bounds`")
})

test_that("a data.table result takes `:=` without data.table's warning", {
  skip_if_not_installed("data.table")
  dt <- data.table::as.data.table(six)
  out <- add_neighbourhood(dt, 5)
  expect_s3_class(out, "data.table")
  # `:=` as a user's script runs it (data.table answers it only in code
  # that is aware of data.table, such as the global environment).
  user <- new.env(parent = globalenv())
  user$out <- out
  expect_silent(evalq(out[, w := 2], user))
  expect_identical(user$out$w, rep(2, 6))
})
