# The tiled path: every tree once, the values of one call on the whole map,
# from every kind of source, resumable, failures named by tile.

skip_if_not_installed("future.apply")

# An irregular map (a polygon with a cut corner) of about 2,500 trees on a
# 0.5 m lattice, so that trees lie exactly on tile edges, pairs lie exactly
# at the radius and a few trees share a position; plus trees placed on the
# edges of the 3 x 3 (101 m) and 5 x 4 (61 m) tilings.
tile_map <- function(n = 3200, seed = 7) {
  set.seed(seed)
  poly <- rbind(c(0, 0), c(300, 0), c(300, 150), c(180, 240), c(0, 240))
  x <- round(runif(n, 0, 300) * 2) / 2
  y <- round(runif(n, 0, 240) * 2) / 2
  edge_x <- c(61, 101, 122, 183, 202, 244)
  x <- c(x, rep(edge_x, each = 3))
  y <- c(y, rep(c(61, 101, 40.5), length(edge_x)))
  inside <- inside_shape(x, y, poly)
  k <- sum(inside)
  list(
    trees = data.frame(x = x[inside], y = y[inside],
                       species = sample(c("abies", "fagus", "picea", "acer"), k, TRUE),
                       ba = round(runif(k, 0.005, 0.6), 4), dbh = round(runif(k, 80, 800)),
                       tag = sample(100000, k)),
    bounds = poly
  )
}

# A fresh directory under the session's temporary directory.
new_dir <- function() {
  d <- tempfile("mirel-tiles-")
  dir.create(d)
  d
}

tiled <- function(source, out, args, ...) {
  do.call(add_neighbourhood_tiles, c(list(source, out), args, list(...)))
  read_tiles(out)
}

# Counts and the NA pattern exactly; sums to a few units in the last place
# (a tile's grid lists the neighbours in another order than the map's):
# measured up to about 1e-15 relative to the sum.
expect_same_values <- function(m, one, data) {
  cols <- setdiff(names(one), names(data))
  expect_true(length(cols) > 0)
  for (cl in cols) {
    a <- one[[cl]]
    b <- m[[cl]]
    expect_identical(is.na(b), is.na(a), info = cl)
    if (startsWith(cl, "n_")) {
      expect_identical(b, a, info = cl)
    } else {
      # A heterospecific sum is total - conspecific: its rounding is that
      # of the total.
      total <- one[[sub("_het_", "_total_", cl)]]
      ok <- !is.na(a)
      scale <- pmax(abs(a[ok]), abs(total[ok]), 1e-300)
      expect_lte(max(c(0, abs(b[ok] - a[ok]) / scale)), 1e-13, label = cl)
    }
  }
}

designs <- list(
  safe = list(radius = c(5, 10), ba = "ba", edge_correction = "safe"),
  area_decay = list(radius = c(4, 10), ba = "ba", mu = 3, inverse_distance = TRUE,
                    edge_correction = "area"),
  hegyi = list(radius = 6, species = NULL, size = "dbh", index = c("hegyi", "nci")),
  expn_include = list(radius = 10, ba = "ba", mu = c(2, 4), decay = "exponential-normal",
                      zero_distance = "include", edge_correction = "safe"),
  bal_named = list(radius = c(near = 5, far = 10), ba = "ba", size = "dbh", index = "bal",
                   edge_correction = "area")
)

test_that("3 x 3 and 5 x 4 tiles give every tree once with the values of one call", {
  map <- tile_map()
  d <- map$trees
  for (size in c(101, 61)) {
    plan <- tile_plan(d, tile_size = size, halo = 10, bounds = map$bounds)
    expect_equal(c(max(plan$col), max(plan$row)), if (size == 101) c(3, 3) else c(5, 4))
    expect_equal(sum(plan$n), nrow(d))
    for (nm in names(designs)) {
      args <- c(designs[[nm]], list(bounds = map$bounds))
      out <- new_dir()
      m <- tiled(d, out, args, tiles = plan)
      one <- do.call(add_neighbourhood, c(list(d), args))
      expect_identical(m$row, seq_len(nrow(d)))
      expect_identical(m$x, d$x)
      expect_same_values(m, one, d)
    }
  }
})

test_that("stems outside the map's bounds are dropped or kept as in one call", {
  map <- tile_map(800)
  d <- map$trees
  for (outside in c("drop", "neighbours")) {
    args <- list(radius = 8, ba = "ba", edge_correction = "safe", bounds = c(0, 200, 0, 200),
                 outside = outside)
    one <- suppressMessages(do.call(add_neighbourhood, c(list(d), args)))
    m <- suppressMessages(tiled(d, new_dir(), args, tile_size = 70))
    expect_same_values(m, one, d)
  }
})

test_that("a halo wider than a tile and an empty tile change nothing", {
  map <- tile_map(500)
  d <- map$trees[map$trees$x < 90 & map$trees$y < 60, ]
  args <- list(radius = 12, ba = "ba", edge_correction = "safe", bounds = c(0, 90, 0, 60))
  one <- do.call(add_neighbourhood, c(list(d), args))
  m <- tiled(d, new_dir(), args, tile_size = 7)
  expect_same_values(m, one, d)
  # A plan made for a larger map has tiles without any of these trees.
  big <- tile_plan(map$trees, tile_size = 20, halo = 12, bounds = c(0, 300, 0, 240))
  out <- new_dir()
  m <- tiled(d, out, args, tiles = big)
  expect_same_values(m, one, d)
  sizes <- vapply(list.files(out, "^tile_", full.names = TRUE),
                  function(f) nrow(readRDS(f)), numeric(1))
  expect_true(any(sizes == 0))
})

test_that("every kind of source gives the same values", {
  skip_if_not_installed("sf")
  skip_if_not_installed("RSQLite")
  map <- tile_map(1500)
  d <- map$trees
  d$x <- d$x + 500000
  d$y <- d$y + 6200000
  bounds <- sweep(map$bounds, 2, c(500000, 6200000), "+")
  args <- list(radius = c(5, 10), ba = "ba", edge_correction = "safe", bounds = bounds)
  one <- do.call(add_neighbourhood, c(list(d), args))
  plan <- tile_plan(d, tile_size = 61, halo = 10, bounds = bounds)
  ref <- tiled(d, new_dir(), args, tiles = plan)
  expect_same_values(ref, one, d)

  s <- sf::st_as_sf(d, coords = c("x", "y"), crs = 32633, remove = FALSE)
  names(s)[names(s) %in% c("x", "y")] <- c("east", "north")
  m <- tiled(s, new_dir(), args, tiles = plan, id = "tag")
  expect_s3_class(m, "sf")
  expect_equal(sf::st_crs(m), sf::st_crs(32633))
  expect_identical(m$tag, d$tag)
  expect_identical(sf::st_drop_geometry(m)[names(ref)[-(1:3)]], ref[-(1:3)])

  dir <- new_dir()
  gpkg <- file.path(dir, "map.gpkg")
  sf::st_write(s, gpkg, quiet = TRUE)
  m <- tiled(gpkg, new_dir(), args, tiles = plan, id = "tag")
  expect_s3_class(m, "sf")
  expect_identical(m$fid, seq_len(nrow(d)) + 0)
  expect_identical(sf::st_drop_geometry(m)[names(ref)[-(1:3)]], ref[-(1:3)])
  expect_identical(unname(sf::st_coordinates(m)), unname(as.matrix(d[c("x", "y")])))
  # Its own plan (from the spatial index) gives the same values.
  m <- tiled(gpkg, new_dir(), args, tile_size = 101)
  expect_same_values(m, one, d)

  # Tile files: CSV, shapefile and GeoPackage, cut along other lines than
  # the tiles, one with an unusual column order.
  part <- 1 + (d$x - 500000 >= 150) + 2 * (d$y - 6200000 >= 100)
  files <- character(0)
  for (k in 1:4) {
    dk <- d[part == k, ]
    f <- file.path(dir, sprintf("part%d.%s", k, c("csv", "shp", "gpkg", "csv")[k]))
    if (k == 1) utils::write.csv(dk[rev(names(dk))], f, row.names = FALSE)
    if (k == 4) utils::write.csv(dk, f, row.names = FALSE)
    if (k %in% 2:3) sf::st_write(sf::st_as_sf(dk, coords = c("x", "y"), crs = 32633), f, quiet = TRUE)
    files <- c(files, f)
  }
  m <- tiled(files, new_dir(), args, tile_size = 61, id = "tag")
  m <- m[match(d$tag, m$tag), ]
  expect_same_values(m, one, d)

  # Longitude and latitude are refused.
  ll <- file.path(dir, "lonlat.gpkg")
  sf::st_write(sf::st_transform(s[1:50, ], 4326), ll, quiet = TRUE)
  expect_error(add_neighbourhood_tiles(ll, new_dir(), 5), "geographic")
})

test_that("nothing is printed without a progress handler", {
  map <- tile_map(200)
  expect_silent(add_neighbourhood_tiles(map$trees, new_dir(), 5, tile_size = 100))
})

test_that("the output formats read back alike", {
  map <- tile_map(400)
  d <- map$trees
  args <- list(radius = 8, ba = "ba")
  ref <- tiled(d, new_dir(), args, tile_size = 120)
  csv <- tiled(d, new_dir(), args, tile_size = 120, format = "csv")
  # 15 significant digits: counts exact, the rest within about 1e-15.
  expect_identical(names(csv), names(ref))
  expect_identical(csv[c("row", "species", "n_total_r8", "n_con_r8")],
                   ref[c("row", "species", "n_total_r8", "n_con_r8")])
  expect_equal(csv, ref, tolerance = 1e-14)
  skip_if_not_installed("RSQLite")
  gp <- tiled(d, new_dir(), args, tile_size = 120, format = "gpkg")
  expect_identical(gp[names(ref)], ref)
})

test_that("a stopped run resumes without losing or repeating a tree", {
  map <- tile_map(600)
  d <- map$trees
  args <- list(radius = 8, ba = "ba", edge_correction = "safe", bounds = map$bounds)
  out <- new_dir()
  full <- tiled(d, out, args, tile_size = 61)
  files <- list.files(out, "^tile_", full.names = TRUE)
  kept <- files[-c(2, 5)]
  stamp <- file.mtime(kept)
  unlink(files[c(2, 5)])
  expect_error(read_tiles(out), "tile 2, 5")
  writeLines("half a tile", file.path(out, ".tile_000002_99999.tmp"))
  Sys.sleep(1.1)
  st <- do.call(add_neighbourhood_tiles, c(list(d, out), args, list(tile_size = 61)))
  expect_identical(st$status == "done", st$tile %in% c(2, 5))
  expect_identical(file.mtime(kept), stamp)
  expect_false(file.exists(file.path(out, ".tile_000002_99999.tmp")))
  expect_identical(read_tiles(out), full)

  # Another radius is another run: refused, naming it, unless resume = FALSE.
  args$radius <- 9
  expect_error(do.call(add_neighbourhood_tiles, c(list(d, out), args, list(tile_size = 61))),
               "`radius`")
  args$radius <- 8
  args$ba <- NULL
  expect_error(do.call(add_neighbourhood_tiles, c(list(d, out), args, list(tile_size = 61))),
               "`ba`")
  m <- tiled(d, out, args, tile_size = 61, resume = FALSE)
  expect_false("ba_total_r8" %in% names(m))
})

test_that("a failing tile is named with its error; the others are written", {
  map <- tile_map(600)
  d <- map$trees
  victim <- which(d$x > 250 & d$y < 50)[1]
  d$ba[victim] <- NA
  out <- new_dir()
  err <- tryCatch(add_neighbourhood_tiles(d, out, 5, ba = "ba", tile_size = 101),
                  error = conditionMessage)
  plan <- tile_plan(d, tile_size = 101, halo = 5)
  home <- plan$tile[d$x[victim] >= plan$xmin & d$x[victim] < plan$xmax &
                      d$y[victim] >= plan$ymin & d$y[victim] < plan$ymax]
  expect_match(err, sprintf("tile %d: `ba` is NA", home))
  expect_match(err, "1 of \\d+ tiles failed")
  expect_true(file.exists(file.path(out, sprintf("tile_%06d.rds", 1))))
  expect_error(read_tiles(out), sprintf("tile %d", home))
  # Fixed and run again: only the failed tile runs.
  st <- add_neighbourhood_tiles(d, out, 5, ba = "ba", tile_size = 101, na_ba = "zero",
                                resume = FALSE)
  expect_true(all(st$status == "done"))
})

test_that("bad arguments stop before any tile runs", {
  map <- tile_map(300)
  d <- map$trees
  out <- new_dir()
  run <- function(...) add_neighbourhood_tiles(d, out, 5, tile_size = 100, ...)
  expect_error(run(by = "species"), "`by` is not taken")
  expect_error(run(neighbours = d), "`neighbours` is not taken")
  expect_error(run(edge_correction = "toroidal", bounds = map$bounds), "toroidal")
  expect_error(run(edge_correction = "area"), "needs the plot")
  expect_error(run(ba = "basal"), "`ba`: there is no column \"basal\"")
  expect_error(run(colour = 1), "`colour` is not an argument")
  expect_error(run(format = "xls"), "`format`")
  dd <- d
  dd$tag[3] <- dd$tag[1]
  expect_error(add_neighbourhood_tiles(dd, out, 5, id = "tag"), "duplicated")
  dd$tag[3] <- NA
  expect_error(add_neighbourhood_tiles(dd, out, 5, id = "tag"), "missing for 1 tree")
  plan <- tile_plan(d, tile_size = 100, halo = 5)
  expect_error(add_neighbourhood_tiles(d, out, 10, tiles = plan), "halo = 10")
  expect_length(list.files(out), 0)
})

test_that("trees without coordinates come back once, with NA", {
  map <- tile_map(300)
  d <- map$trees
  d$x[c(4, 50)] <- NA
  one <- add_neighbourhood(d, 6)
  m <- tiled(d, new_dir(), list(radius = 6), tile_size = 80)
  expect_identical(m$row, seq_len(nrow(d)))
  expect_same_values(m, one, d)
})

test_that("sequential and multisession plans write identical files", {
  skip_if_not_installed("future")
  map <- tile_map(300)
  d <- map$trees
  args <- list(radius = 6, ba = "ba", edge_correction = "safe", bounds = map$bounds)
  seq_out <- new_dir()
  par_out <- new_dir()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  tiled(d, seq_out, args, tile_size = 120)
  future::plan(future::multisession, workers = 2)
  tiled(d, par_out, args, tile_size = 120)
  a <- list.files(seq_out, "^tile_", full.names = TRUE)
  b <- list.files(par_out, "^tile_", full.names = TRUE)
  expect_identical(basename(a), basename(b))
  expect_identical(unname(tools::md5sum(a)), unname(tools::md5sum(b)))
})
