# The in-memory call against the tiled run on the same GeoPackage, each in a
# fresh R process, interleaved, two rounds, medians. Run by hand:
#
#   Rscript bench/tiles_ratio.R map.gpkg [rounds]
#
# `map.gpkg`: a one-layer point GeoPackage with `species` and `ba` columns
# (bench/tiles.R writes one; keep it with a breakpoint, or write one with
# mirel:::gpkg_write_points(..., index = TRUE)). The multisession workers
# are started before the clock starts. In `ms2` loading mirel and RSQLite
# in them (and RSQLite, future.apply and progressr in the session) is
# timed, on sockets as R opens them; `ms2_warm` has the packages loaded
# before the clock, as the in-memory run has mirel, and `ms2_nodelay` also
# opens the sockets without delay (`options(socketOptions = "no-delay")`).
suppressMessages(library(mirel))
g <- commandArgs(trailingOnly = TRUE)[1]
rounds <- if (length(commandArgs(trailingOnly = TRUE)) > 1) as.integer(commandArgs(trailingOnly = TRUE)[2]) else 2L
rds <- tempfile(fileext = ".rds")
if (!file.exists(rds)) {
  info <- mirel:::gpkg_layer_info(g)
  d <- mirel:::gpkg_read_box(info, c(-Inf, Inf, -Inf, Inf), c("species", "ba"))
  d <- d[order(d$.key), ]
  m <- data.frame(x = d$.x, y = d$.y, species = d$species, ba = d$ba)
  saveRDS(m, rds, compress = FALSE)
}
# Peak resident memory (MB) of this process, and of the workers (run on
# each worker after the timed call).
peak <- "peak <- function() { s <- readLines('/proc/self/status'); as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', s[startsWith(s, 'VmHWM:')])) / 1024 }"
one <- function(setup, code, workers = FALSE) {
  f <- tempfile(fileext = ".R")
  wk <- if (workers) {
    "wp <- max(unlist(future.apply::future_lapply(1:8, function(i) peak(), future.chunk.size = 1L)))"
  } else {
    "wp <- NA"
  }
  writeLines(c("suppressMessages(library(mirel))", peak, setup, "t <- system.time({", code, "})", wk,
               "cat(t[['elapsed']], t[['user.self']] + t[['sys.self']] + t[['user.child']] + t[['sys.child']], peak(), wp, '\\n')"), f)
  suppressWarnings(as.numeric(strsplit(trimws(tail(system2("Rscript", f, stdout = TRUE), 1)), " +")[[1]]))
}
# Packages loaded in the session and in both workers before the clock.
warm <- paste0("invisible(future.apply::future_lapply(1:2, function(i) { for (p in c('mirel', ",
               "'RSQLite')) requireNamespace(p, quietly = TRUE); Sys.sleep(0.5) }, ",
               "future.chunk.size = 1)); for (p in c('RSQLite', 'progressr')) ",
               "requireNamespace(p, quietly = TRUE)")
runs <- list(
  mem = c(sprintf("m <- readRDS('%s')", rds), sprintf("r <- add_neighbourhood(m, c(5, 10), ba = 'ba')")),
  seq = c("future::plan(future::sequential)", sprintf("add_neighbourhood_tiles('%s', tempfile(), c(5, 10), ba = 'ba')", g)),
  ms2 = c("future::plan(future::multisession, workers = 2); invisible(future::value(future::future(1)))",
          sprintf("add_neighbourhood_tiles('%s', tempfile(), c(5, 10), ba = 'ba')", g)),
  ms2_warm = c(paste("future::plan(future::multisession, workers = 2);", warm),
               sprintf("add_neighbourhood_tiles('%s', tempfile(), c(5, 10), ba = 'ba')", g)),
  ms2_nodelay = c(paste("options(socketOptions = 'no-delay');",
                        "future::plan(future::multisession, workers = 2);", warm),
                  sprintf("add_neighbourhood_tiles('%s', tempfile(), c(5, 10), ba = 'ba')", g))
)
res <- NULL
for (rep in seq_len(rounds)) for (k in names(runs)) {
  r <- runs[[k]]
  v <- one(r[1], r[2], workers = startsWith(k, "ms2"))
  res <- rbind(res, data.frame(run = k, rep = rep, elapsed = v[1], cpu = v[2], peak_MB = v[3],
                               worker_peak_MB = v[4]))
  print(tail(res, 1))
}
print(aggregate(cbind(elapsed, cpu, peak_MB) ~ run, res, median))
print(res[startsWith(res$run, "ms2"), c("run", "rep", "worker_peak_MB")])
print(system("uptime", intern = TRUE))
