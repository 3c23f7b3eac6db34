# A GeoPackage in no spatial order is read once, in chunks of fids, before
# its tiles run: each tile must get exactly the trees a read of its box
# through the spatial index gives, and a run stopped among the chunks must
# resume.

skip_if_not_installed("future.apply")
skip_if_not_installed("RSQLite")

# About 2,000 trees on a 0.5 m lattice over 240 x 180 m (so that trees lie
# exactly on the 60 m tile edges and at the radius), with extra trees on
# tile edges and corners, written in random order, one without coordinates.
spool_map <- function(n = 2000, seed = 3) {
  set.seed(seed)
  x <- c(round(runif(n, 0, 240) * 2) / 2, rep(c(60, 120, 180), each = 4))
  y <- c(round(runif(n, 0, 180) * 2) / 2, rep(c(0, 60, 120, 179.5), 3))
  k <- length(x)
  d <- data.frame(x = 500000 + x, y = 6200000 + y,
                  species = sample(c("abies", "fagus", "picea"), k, TRUE),
                  ba = round(runif(k, 0.01, 0.5), 4), dbh = round(runif(k, 80, 600)))
  d <- d[sample(k), ]
  d$x[17] <- NA
  d$fid <- seq_len(k)
  rownames(d) <- NULL
  d
}

write_map <- function(d) {
  path <- tempfile(fileext = ".gpkg")
  mirel:::gpkg_write_points(d, path, "x", "y", "fid", index = TRUE)
  path
}

new_out <- function() {
  d <- tempfile("mirel-spool-")
  dir.create(d)
  d
}

# A tiled run with the source read in chunks of `rows` fids (spool = TRUE)
# or through the index (FALSE); returns `out`.
run_tiles <- function(path, spool, args, rows = 300, out = new_out()) {
  old <- options(mirel.tile_spool = spool, mirel.tile_chunk_rows = rows)
  on.exit(options(old))
  do.call(add_neighbourhood_tiles, c(list(path, out), args))
  out
}

tile_bytes <- function(out) {
  f <- list.files(out, "^tile_", full.names = TRUE)
  stats::setNames(unname(tools::md5sum(f)), basename(f))
}

test_that("tiles read from chunks write the files of tiles read through the index", {
  d <- spool_map()
  path <- write_map(d)
  bounds <- c(500000, 500240, 6200000, 6200180)
  designs <- list(
    safe = list(radius = c(5, 10), ba = "ba", edge_correction = "safe", bounds = bounds,
                tile_size = 60),
    hegyi = list(radius = 6, species = NULL, size = "dbh", index = "hegyi", tile_size = 60),
    # A halo wider than a tile: a tree goes to the read boxes of many tiles.
    wide = list(radius = 70, ba = "ba", mu = 5, edge_correction = "area", bounds = bounds,
                tile_size = 60),
    one_chunk = list(radius = 8, ba = "ba", tile_size = 100)
  )
  for (nm in names(designs)) {
    args <- designs[[nm]]
    rows <- if (nm == "one_chunk") 1e6 else 300
    a <- run_tiles(path, TRUE, args, rows = rows)
    b <- run_tiles(path, FALSE, args)
    expect_identical(tile_bytes(a), tile_bytes(b), info = nm)
    expect_false(dir.exists(file.path(a, ".spool")), info = nm)
  }
  # The chunked read is the one that ran.
  old <- options(mirel.tile_spool = TRUE, mirel.tile_chunk_rows = 300)
  on.exit(options(old))
  src <- mirel:::tile_source(path)
  plan <- tile_plan(path, tile_size = 60, halo = 10)
  chunks <- mirel:::spool_plan(src, plan, seq_len(nrow(plan)))
  expect_identical(nrow(chunks), as.integer(ceiling(nrow(d) / 300)))
  expect_identical(chunks$lo[1], 1)
  expect_identical(chunks$hi[nrow(chunks)], as.double(nrow(d)))

  # The values are those of one call on the whole map.
  m <- read_tiles(a)
  m <- if (inherits(m, "sf")) sf::st_drop_geometry(m) else m
  one <- add_neighbourhood(d, 8, ba = "ba")
  expect_identical(m$fid, as.double(d$fid))
  expect_identical(m$n_total_r8, one$n_total_r8)
  expect_equal(m$ba_total_r8, one$ba_total_r8, tolerance = 1e-13)
})

test_that("trees go to every read box that holds them, as the index finds them", {
  set.seed(5)
  for (case in list(c(size = 60, reach = 10.5), c(size = 25, reach = 60), c(size = 40, reach = 0))) {
    tiles <- expand.grid(col = 1:5, row = 1:4)
    tiles <- tiles[-c(3, 12), ]
    s <- case[["size"]]
    r <- case[["reach"]]
    tiles$tile <- seq_len(nrow(tiles))
    tiles$xmin <- 1000 + (tiles$col - 1) * s
    tiles$xmax <- tiles$xmin + s
    tiles$ymin <- -50 + (tiles$row - 1) * s
    tiles$ymax <- tiles$ymin + s
    tiles$read_xmin <- tiles$xmin - r
    tiles$read_xmax <- tiles$xmax + r
    tiles$read_ymin <- tiles$ymin - r
    tiles$read_ymax <- tiles$ymax + r
    attr(tiles, "tile_size") <- s
    # Points anywhere (some outside every box), on tile edges and exactly
    # on read-box edges, and without coordinates.
    n <- 3000
    x <- c(runif(n, 1000 - 2 * r - 5, 1000 + 5 * s + 2 * r + 5), tiles$read_xmin[1:6],
           tiles$read_xmax[1:6], tiles$xmin[1:6], NA, 1010)
    y <- c(runif(n, -50 - 2 * r - 5, -50 + 4 * s + 2 * r + 5), tiles$ymin[1:6],
           tiles$read_ymax[1:6], tiles$read_ymin[1:6], 0, NA)
    grid <- mirel:::tile_grid(tiles)
    got <- mirel:::spool_route(x, y, tiles, grid)
    want_i <- integer(0)
    want_k <- integer(0)
    for (k in seq_len(nrow(tiles))) {
      hit <- which(x >= tiles$read_xmin[k] & x <= tiles$read_xmax[k] &
                     y >= tiles$read_ymin[k] & y <= tiles$read_ymax[k])
      if (k == 1) hit <- sort(c(hit, which(is.na(x) | is.na(y))))
      want_i <- c(want_i, hit)
      want_k <- c(want_k, rep(k, length(hit)))
    }
    expect_identical(as.integer(got$i), want_i, info = paste(case, collapse = "/"))
    expect_identical(as.integer(got$k), want_k, info = paste(case, collapse = "/"))
  }
  # A plan that is not a grid of tile_plan() has no grid.
  bad <- tiles
  bad$xmin[2] <- bad$xmin[2] + 1
  expect_null(mirel:::tile_grid(bad))
})

test_that("a run stopped among the chunks resumes, with every tree once", {
  d <- spool_map()
  path <- write_map(d)
  args <- list(radius = 8, ba = "ba", tile_size = 60)
  ref <- tile_bytes(run_tiles(path, TRUE, args))

  # A chunk that cannot be written (a directory where its file goes) stops
  # the run before any tile, naming the chunk's fids; the other chunks stay.
  out <- new_out()
  old <- options(mirel.tile_spool = TRUE, mirel.tile_chunk_rows = 300)
  src <- mirel:::tile_source(path)
  plan <- tile_plan(path, tile_size = 60, halo = 8)
  chunks <- mirel:::spool_plan(src, plan, seq_len(nrow(plan)))
  options(old)
  spool <- file.path(out, ".spool")
  dir.create(file.path(spool, "chunk_000002.bin"), recursive = TRUE)
  saveRDS(chunks, file.path(spool, "chunks.rds"))
  # (file.rename() warns as it fails.)
  suppressWarnings(expect_error(run_tiles(path, TRUE, args, out = out), "fids 301 to 600"))
  expect_length(list.files(out, "^tile_"), 0)
  kept <- file.path(spool, sprintf("chunk_%06d.rds", c(1, 3:nrow(chunks))))
  expect_true(all(file.exists(kept)))
  # Started again (with a half-written chunk left behind): the same files.
  unlink(file.path(spool, "chunk_000002.bin"), recursive = TRUE)
  writeLines("half a chunk", file.path(spool, "chunk_000004.bin.99999.tmp"))
  run_tiles(path, TRUE, args, out = out)
  expect_identical(tile_bytes(out), ref)
  expect_false(dir.exists(spool))

  # Chunks of another size are not mixed with those of a stopped run.
  dir.create(file.path(spool, "chunk_000001.bin"), recursive = TRUE)
  saveRDS(chunks, file.path(spool, "chunks.rds"))
  unlink(list.files(out, "^tile_", full.names = TRUE)[1:2])
  run_tiles(path, TRUE, args, rows = 500, out = out)
  expect_identical(tile_bytes(out), ref)
})

test_that("only a map in no spatial order, mostly still to run, is read in chunks", {
  set.seed(8)
  n <- 20000
  d <- data.frame(x = 500000 + runif(n, 0, 300), y = 6200000 + runif(n, 0, 300),
                  ba = round(runif(n), 4))
  # Written in scan lines of 2 m (a box's trees are then a few runs of
  # consecutive fids), or shuffled.
  orders <- list(scan = order(floor(d$y / 2), d$x), shuffled = sample(n))
  for (k in names(orders)) {
    m <- d[orders[[k]], ]
    m$fid <- seq_len(n)
    path <- write_map(m)
    src <- mirel:::tile_source(path)
    plan <- tile_plan(path, tile_size = 100, halo = 10)
    chunks <- mirel:::spool_plan(src, plan, seq_len(nrow(plan)))
    expect_identical(is.null(chunks), k == "scan", info = k)
    # Two tiles of nine left to run are read through the index.
    expect_null(mirel:::spool_plan(src, plan, 2:3), info = k)
  }
})
