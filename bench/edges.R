# Cost of the edge treatments on an irregular plot.
#
#   R_LIBS=/tmp/lib-bench Rscript bench/edges.R [n = 250000] [reps = 3] [vertices = 30] [memory]
#
# A plot bounded by a star-like polygon (about 700 m across, so that n stems
# give about 0.5 stems per m^2), stems uniform inside it, 40 species. With
# 30 vertices (the default) the radii of the vertices are random between
# 0.75 R and R; with more, the boundary is a smooth random curve (three
# harmonics) sampled at that many vertices with a little jitter, as a
# digitised plot boundary is. Times add_neighbourhood() with counts and
# basal area within 10 and 20 m, and with decay sums (mu = 3, 6) within 20 m,
# under "none", "safe" and "area", and prints each one's time relative to
# "none", in elapsed and in CPU time (the CPU time is the steadier figure
# on a machine that other work shares). Medians of `reps` runs. With `memory` as fourth argument, each call
# is also run once in a fresh R process and the growth of its peak resident
# set is printed (as bench/memory.R measures it).
suppressMessages(library(mirel))
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[1]) else 250000
reps <- if (length(args) >= 2) as.integer(args[2]) else 3
k <- if (length(args) >= 3) as.integer(args[3]) else 30
memory <- length(args) >= 4 && args[4] == "memory"
set.seed(42)

angle <- seq(0, 2 * pi, length.out = k + 1)[-1]
if (k <= 30) {
  # A star-shaped polygon with radii between 0.75 R and R.
  rad <- runif(k, 0.75, 1)
} else {
  ph <- runif(3, 0, 2 * pi)
  rad <- 0.9 + 0.06 * sin(3 * angle + ph[1]) + 0.03 * sin(5 * angle + ph[2]) +
    0.01 * sin(11 * angle + ph[3]) + runif(k, -0.002, 0.002)
}
area_unit <- 0.5 * sum(rad * c(rad[-1], rad[1]) * sin(2 * pi / k))
R <- sqrt(n / 0.5 / area_unit)
poly <- cbind(x = R * rad * cos(angle), y = R * rad * sin(angle))

# Uniform stems inside: rejection sampling from the bounding box.
inside <- function(px, py) {
  res <- logical(length(px))
  j <- k
  for (i in seq_len(k)) {
    xi <- poly[i, 1]; yi <- poly[i, 2]; xj <- poly[j, 1]; yj <- poly[j, 2]
    cross <- ((yi > py) != (yj > py)) & (px < (xj - xi) * (py - yi) / (yj - yi) + xi)
    res <- xor(res, cross)
    j <- i
  }
  res
}
queries <- new.env(parent = asNamespace("mirel"))
sys.source("tests/testthat/helper-shape-queries.R", envir = queries)
if (k > 30) inside <- function(px, py) queries$inside_shape(px, py, poly)
xs <- ys <- numeric(0)
while (length(xs) < n) {
  px <- runif(2 * n, -R, R)
  py <- runif(2 * n, -R, R)
  ok <- inside(px, py)
  xs <- c(xs, px[ok])
  ys <- c(ys, py[ok])
}
stems <- data.frame(x = xs[1:n], y = ys[1:n],
                    species = sprintf("sp%02d", sample.int(40, n, TRUE, prob = 0.85^(0:39))),
                    ba = pi / 4 * (0.01 + rexp(n, 1 / 0.06))^2)

time_it <- function(...) {
  args <- c(list(stems), list(...))
  t <- vapply(seq_len(reps), function(i) {
    t <- system.time(do.call(add_neighbourhood, args))
    c(t[["elapsed"]], t[["user.self"]] + t[["sys.self"]])
  }, numeric(2))
  apply(t, 1, stats::median)
}
cat(sprintf("%d stems in a %d-vertex polygon, %.0f m across; medians of %d runs\n",
            n, k, 2 * R, reps))
cases <- list(
  "counts + ba, r = 10, 20" = list(radius = c(10, 20), ba = "ba"),
  "decay mu = 3, 6, r = 20" = list(radius = 20, ba = "ba", mu = c(3, 6))
)
res <- lapply(cases, function(case) {
  vapply(c("none", "safe", "area"), function(edge) {
    do.call(time_it, c(case, list(edge_correction = edge, bounds = poly)))
  }, numeric(2))
})
for (what in 1:2) {
  cat(sprintf("\n%s\n%-28s %8s %8s %8s %10s %10s\n",
              c("elapsed seconds", "CPU seconds (user + system)")[what], "statistics",
              "none", "safe", "area", "safe/none", "area/none"))
  for (label in names(cases)) {
    t <- res[[label]][what, ]
    cat(sprintf("%-28s %8.2f %8.2f %8.2f %10.2f %10.2f\n", label, t[1], t[2], t[3],
                t[2] / t[1], t[3] / t[1]))
  }
}

if (memory) {
  file <- tempfile(fileext = ".rds")
  saveRDS(list(stems = stems, poly = poly, cases = cases), file)
  child <- function(label, edge) {
    code <- sprintf(paste(
      "suppressMessages(library(mirel)); d <- readRDS('%s');",
      "kb <- function(f) { s <- readLines('/proc/self/status');",
      "as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', s[startsWith(s, f)])) };",
      "args <- c(list(d$stems), d$cases[['%s']], list(edge_correction = '%s', bounds = d$poly));",
      "invisible(gc()); cat('5', file = '/proc/self/clear_refs'); before <- kb('VmRSS:');",
      "out <- do.call(add_neighbourhood, args); cat((kb('VmHWM:') - before) / 1024)"),
      file, label, edge)
    as.numeric(system2("Rscript", c("-e", shQuote(code)), stdout = TRUE))
  }
  cat(sprintf("\npeak memory growth of one call, MB\n%-28s %8s %8s %8s %10s %10s\n", "statistics",
              "none", "safe", "area", "safe/none", "area/none"))
  for (label in names(cases)) {
    m <- vapply(c("none", "safe", "area"), function(edge) child(label, edge), 0)
    cat(sprintf("%-28s %8.0f %8.0f %8.0f %10.2f %10.2f\n", label, m[1], m[2], m[3],
                m[2] / m[1], m[3] / m[1]))
  }
  unlink(file)
}
