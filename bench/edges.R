# Cost of the edge treatments on an irregular plot.
#
#   R_LIBS=/tmp/lib-bench Rscript bench/edges.R [n = 250000] [reps = 3]
#
# A plot bounded by a 30-vertex star-like polygon (about 700 m across, so
# that n stems give about 0.5 stems per m^2), stems uniform inside it, 40
# species. Times add_neighbourhood() with counts and basal area within 10
# and 20 m, and with decay sums (mu = 3, 6) within 20 m, under "none",
# "safe" and "area", and prints each one's time relative to "none". Medians
# of `reps` runs.
suppressMessages(library(mirel))
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[1]) else 250000
reps <- if (length(args) >= 2) as.integer(args[2]) else 3
set.seed(42)

# A star-shaped polygon of 30 vertices with radii between 0.75 R and R.
k <- 30
angle <- seq(0, 2 * pi, length.out = k + 1)[-1]
rad <- runif(k, 0.75, 1)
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
    system.time(do.call(add_neighbourhood, args))[["elapsed"]]
  }, 0)
  stats::median(t)
}
cat(sprintf("%d stems in a %d-vertex polygon, %.0f m across; medians of %d runs\n\n",
            n, k, 2 * R, reps))
cat(sprintf("%-28s %8s %8s %8s %10s %10s\n", "statistics", "none s", "safe s", "area s",
            "safe/none", "area/none"))
cases <- list(
  "counts + ba, r = 10, 20" = list(radius = c(10, 20), ba = "ba"),
  "decay mu = 3, 6, r = 20" = list(radius = 20, ba = "ba", mu = c(3, 6))
)
for (label in names(cases)) {
  t <- vapply(c("none", "safe", "area"), function(edge) {
    do.call(time_it, c(cases[[label]], list(edge_correction = edge, bounds = poly)))
  }, 0)
  cat(sprintf("%-28s %8.2f %8.2f %8.2f %10.2f %10.2f\n", label, t[1], t[2], t[3],
              t[2] / t[1], t[3] / t[1]))
}
