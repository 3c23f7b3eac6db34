# Tiled maps end to end: read + compute + write, against the in-memory call
# and against the pipeline a user would otherwise write (sf::st_read() +
# add_neighbourhood() + sf::st_write()). Run by hand from the repository
# root:
#
#   Rscript bench/tiles.R [N] [what]
#
# N trees (default 1e6) of a simulated lidar tree map: 400 trees/ha,
# clustered (Thomas process), 20 species, basal area, in UTM-like
# coordinates. `what`: "all" (default: GeoPackage source with 1 and 2
# workers and three output formats, tile files, the in-memory call and the
# sf pipeline), "tiles" (only the tiled runs from the GeoPackage and the
# tile files; for maps too large for the in-memory call) or "files" (only
# the CSV tile files, with 1 and 2 workers: the cheapest way to a large map,
# and the peak memory of a worker) or "big" (the CSV tile files simulated
# file by file, so that no process holds the map, and one worker: for maps
# larger than one R session). Statistics: two
# radii (5, 10 m), counts and basal area by species. Each timed run is a
# fresh R process; its peak resident memory (VmHWM) is reported: for a
# tiled run with one worker (plan(sequential)) that is the driver and the
# worker together, with two workers the driver's alone and the workers'
# largest peak next to it.

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[1]) else 1e6
what <- if (length(args) >= 2) args[2] else "all"
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "sim.R"))
suppressMessages(library(mirel))

dir <- tempfile("mirel-bench-tiles-")
dir.create(dir)
gpkg <- file.path(dir, "map.gpkg")
rds <- file.path(dir, "map.rds")
cat(sprintf("%s trees, working directory %s\n", format(n, big.mark = ","), dir))

if (what == "big") {
  # 1 km x 1 km files of 40,000 trees, each simulated on its own (a Thomas
  # process inside the file's square), side by side.
  t0 <- Sys.time()
  tile_dir <- file.path(dir, "files")
  dir.create(tile_dir)
  k <- ceiling(sqrt(n / 40000))
  set.seed(1)
  left <- n
  for (i in seq_len(k)) for (j in seq_len(k)) {
    m <- min(40000, left)
    if (m <= 0) break
    left <- left - m
    par_x <- runif(8, 0, 1000)
    par_y <- runif(8, 0, 1000)
    p <- sample.int(8, m, replace = TRUE)
    d <- data.frame(x = 500000 + (i - 1) * 1000 + (par_x[p] + rnorm(m, 0, 150)) %% 1000,
                    y = 6200000 + (j - 1) * 1000 + (par_y[p] + rnorm(m, 0, 150)) %% 1000,
                    species = sprintf("sp%02d", sample.int(20, m, replace = TRUE)),
                    ba = pi * ((1 + rexp(m, 1 / 20)) / 200)^2)
    data.table::fwrite(d, file.path(tile_dir, sprintf("tile_%d_%d.csv", i, j)))
  }
  cat(sprintf("simulated and written in %.0f s: %d CSV tile files\n",
              as.numeric(Sys.time() - t0, units = "secs"), length(list.files(tile_dir))))
}

# The map, as a GeoPackage written with mirel's own point writer plus an
# R*Tree index (sf::st_write() costs ~130 us a point: timed below for 10^6).
t0 <- Sys.time()
if (what != "big") {
  set.seed(1)
  p <- sim_plot(n, "clustered", n_species = 20, density = 0.04, kappa = 0.0002, sigma = 15)
  map <- data.frame(fid = seq_len(n), x = p$x + 500000, y = p$y + 6200000,
                    species = p$species, ba = p$ba)
  rm(p)
  crs <- list(srs_id = 32633L, wkt = sf::st_crs(32633)$wkt, name = "WGS 84 / UTM zone 33N",
              organization = "EPSG", organization_coordsys_id = 32633L)
  gpkg <- file.path(dir, "map.gpkg")
  if (what != "files") mirel:::gpkg_write_points(map, gpkg, "x", "y", "fid", crs, index = TRUE)
  # The same map as tile files: CSV files of 1 km x 1 km, as lidar pipelines
  # write them.
  tile_dir <- file.path(dir, "files")
  dir.create(tile_dir)
  kx <- floor((map$x - 500000) / 1000)
  ky <- floor((map$y - 6200000) / 1000)
  parts <- split(seq_len(n), paste(kx, ky, sep = "_"))
  for (k in names(parts)) {
    data.table::fwrite(map[parts[[k]], c("x", "y", "species", "ba")],
                       file.path(tile_dir, paste0("tile_", k, ".csv")))
  }
  files <- list.files(tile_dir, full.names = TRUE)
  rds <- file.path(dir, "map.rds")
  if (what == "all") saveRDS(map, rds, compress = FALSE)
  rm(map, kx, ky, parts)
  invisible(gc())
  cat(sprintf("simulated and written in %.0f s: GeoPackage %.0f MB, %d CSV tile files\n",
              as.numeric(Sys.time() - t0, units = "secs"),
              if (file.exists(gpkg)) file.size(gpkg) / 2^20 else 0, length(files)))
}

# One timed run in a fresh R process: seconds and peak memory (MB).
run <- function(label, setup, code) {
  script <- file.path(dir, "run.R")
  writeLines(c(
    "suppressMessages(library(mirel))",
    "kb <- function() { s <- readLines('/proc/self/status'); as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', s[startsWith(s, 'VmHWM:')])) }",
    setup,
    "t0 <- Sys.time()",
    code,
    "el <- as.numeric(Sys.time() - t0, units = 'secs')",
    "wk <- if (exists('worker_peak')) worker_peak else NA",
    "cat(el, kb() / 1024, wk, '\\n')"), script)
  out <- system2("Rscript", script, stdout = TRUE, stderr = FALSE)
  v <- suppressWarnings(as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]]))
  data.frame(run = label, seconds = round(v[1], 1), peak_MB = round(v[2]),
             worker_peak_MB = round(v[3]))
}

stat <- "radius = c(5, 10), ba = 'ba'"
tiles_call <- function(src, out, fmt) {
  sprintf("add_neighbourhood_tiles(%s, '%s', %s, format = '%s', resume = FALSE)",
          src, file.path(dir, out), stat, fmt)
}
# The workers report their own peak memory through a tiny wrapper that is
# run after the tiles, on each worker.
peak_of_workers <- paste(
  "worker_peak <- max(unlist(future.apply::future_lapply(1:8, function(i) {",
  "s <- readLines('/proc/self/status');",
  "as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', s[startsWith(s, 'VmHWM:')])) / 1024",
  "}, future.chunk.size = 1L)))")
seq_setup <- "future::plan(future::sequential)"
par_setup <- "future::plan(future::multisession, workers = 2)"
gq <- sprintf("'%s'", gpkg)
fq <- sprintf("list.files('%s', full.names = TRUE)", tile_dir)

res <- list()
if (what == "all") {
  res$memory_1 <- run("in memory, 1 thread", c(sprintf("m <- readRDS('%s')", rds),
                                              "options(mirel.threads = 1)"),
                      sprintf("r <- add_neighbourhood(m, %s)", stat))
  res$memory_2 <- run("in memory, 2 threads", sprintf("m <- readRDS('%s')", rds),
                      sprintf("r <- add_neighbourhood(m, %s)", stat))
}
if (what %in% c("all", "tiles")) {
  res$gpkg_rds_1 <- run("GeoPackage -> rds, 1 worker", seq_setup, tiles_call(gq, "o1", "rds"))
  res$gpkg_rds_2 <- run("GeoPackage -> rds, 2 workers", par_setup,
                        c(tiles_call(gq, "o2", "rds"), peak_of_workers))
  res$gpkg_csv_2 <- run("GeoPackage -> csv, 2 workers", par_setup, tiles_call(gq, "o3", "csv"))
  res$gpkg_gpkg_2 <- run("GeoPackage -> gpkg, 2 workers", par_setup,
                         tiles_call(gq, "o4", "gpkg"))
} else {
  res$files_rds_1 <- run("CSV tile files -> rds, 1 worker", seq_setup,
                         tiles_call(fq, "o6", "rds"))
}
if (what != "big") {
  res$files_rds_2 <- run("CSV tile files -> rds, 2 workers", par_setup,
                         c(tiles_call(fq, "o5", "rds"), peak_of_workers))
}
if (what %in% c("all", "tiles")) {
  res$read_back <- run("read_tiles() of the rds run", "",
                       sprintf("m <- read_tiles('%s')", file.path(dir, "o2")))
}
if (what == "all") {
  sfg <- file.path(dir, "map_sf.gpkg")
  res$sf_write <- run("sf::st_write() of the map (not in the pipeline)",
                      sprintf("m <- sf::st_as_sf(readRDS('%s'), coords = c('x', 'y'), crs = 32633)", rds),
                      sprintf("sf::st_write(m, '%s', quiet = TRUE)", sfg))
  res$pipeline <- run("st_read + add_neighbourhood (2 threads) + st_write", "",
                      c(sprintf("m <- sf::st_read('%s', quiet = TRUE)", sfg),
                        sprintf("m <- add_neighbourhood(m, %s)", stat),
                        sprintf("sf::st_write(m, '%s', quiet = TRUE)", file.path(dir, "out_sf.gpkg"))))
}
tab <- do.call(rbind, res)
rownames(tab) <- NULL
base <- tab$seconds[tab$run == "in memory, 2 threads"]
if (length(base)) tab$vs_in_memory <- round(tab$seconds / base, 2)
print(tab, row.names = FALSE)

# Every tree once in the tile files of the one-worker run, read tile by
# tile (for maps too large to read back whole).
if (what %in% c("files", "big")) {
  seen <- integer(n)
  for (f in list.files(file.path(dir, "o6"), "^tile_", full.names = TRUE)) {
    k <- readRDS(f)$row
    seen[k] <- seen[k] + 1L
  }
  cat(sprintf("every tree once in the tile files: %s (%s rows)\n", all(seen == 1L),
              format(sum(seen), big.mark = ",")))
}

# Same values as the one call, every tree once (when the one call fits).
if (what == "all") {
  m <- readRDS(rds)
  one <- add_neighbourhood(m, c(5, 10), ba = "ba")
  tl <- read_tiles(file.path(dir, "o2"))
  cols <- grep("^(n|ba)_", names(one), value = TRUE)
  counts <- grep("^n_", cols, value = TRUE)
  sums <- setdiff(cols, counts)
  cat(sprintf("every tree once: %s; counts identical: %s; sums: max relative difference %.2g, %.1f%% bit-identical\n",
              identical(tl$fid, as.double(seq_len(n))),
              all(vapply(counts, function(cl) identical(one[[cl]], tl[[cl]]), logical(1))),
              max(vapply(sums, function(cl) {
                a <- one[[cl]]
                t <- one[[sub("_(con|het)_", "_total_", cl)]]
                max(abs(tl[[cl]] - a) / pmax(abs(t), 1e-300))
              }, numeric(1))),
              100 * mean(unlist(lapply(sums, function(cl) one[[cl]] == tl[[cl]])))))
}
unlink(dir, recursive = TRUE)
