# Forest inventories: many small plots in one call, and the overhead of the
# R layer on one big plot.
#
#   R_LIBS=/tmp/lib-bench Rscript bench/inventory.R [plots = 10000,100000] [reps = 3]
#   R_LIBS=/tmp/lib-bench Rscript bench/inventory.R --big [n = 250000] [reps = 5]
#   R_LIBS=/tmp/lib-bench Rscript bench/inventory.R --offset [plots = 10000] [reps = 5]
#
# Inventory: circular plots of radius 12.62 m (500 m^2) holding 30 stems
# each, uniform in the plot, centres on a 200 m grid at UTM-like
# coordinates, 12 species, basal areas. add_neighbourhood() with `by =
# "plot"` and a bounds table of circles (x0, y0, radius) computes counts and
# basal areas within 3 and 6 m under the "area" edge correction. The peer is
# the loop an R user writes with spatstat: per plot, its point pattern on
# its disc window and closepaircounts() for each radius (counts only, no
# edge correction: less work than mirel does); where closepaircounts() is
# not installed (it lives in spatstat.explore), closepairs() of
# spatstat.geom once per plot and tabulate() per radius. The spatstat loop runs for
# the first size only. Where circular plots are not available in the
# installed mirel, squares of the same area are used (said in the output).
#
# --big: one plot of n stems (0.5 per m^2), radius 20 m: the compiled
# count routine called directly, neighbour_count() and add_neighbourhood()
# on the same stems, medians of `reps` runs, and their ratios.
#
# Timings on a shared machine are noisy; the ratios of one run are what
# counts.
suppressMessages(library(mirel))
args <- commandArgs(trailingOnly = TRUE)
big <- "--big" %in% args
args <- setdiff(args, "--big")

if (big) {
  n <- if (length(args) >= 1) as.numeric(args[1]) else 250000
  reps <- if (length(args) >= 2) as.integer(args[2]) else 5
  set.seed(1)
  side <- sqrt(n / 0.5)
  x <- runif(n, 0, side)
  y <- runif(n, 0, side)
  df <- data.frame(x = x, y = y)
  # Interleaved so that a slow period of the machine hits all three alike.
  calls <- list(
    routine = function() mirel:::count_total_cpp(x, y, 20, "none", NULL, "exclude"),
    neighbour_count = function() neighbour_count(x, y, 20, species = NULL),
    add_neighbourhood = function() add_neighbourhood(df, 20, species = NULL)
  )
  el <- cpu <- matrix(NA_real_, reps, 3, dimnames = list(NULL, names(calls)))
  for (i in seq_len(reps)) {
    for (k in names(calls)) {
      s <- system.time(calls[[k]]())
      el[i, k] <- s[["elapsed"]]
      cpu[i, k] <- s[["user.self"]] + s[["sys.self"]]
    }
  }
  m <- apply(el, 2, stats::median)
  mc <- apply(cpu, 2, stats::median)
  cat(sprintf("one plot of %d stems, radius 20 m, medians of %d runs\n", n, reps))
  for (k in names(m)) {
    cat(sprintf("%-18s %7.3f s (cpu %7.3f s)  %5.2f x routine (cpu %5.2f x)\n", k, m[[k]],
                mc[[k]], m[[k]] / m[[1]], mc[[k]] / mc[[1]]))
  }
  quit(save = "no")
}

# --offset: `by` against the one-call trick. 10,000 plots (or the first
# argument) of 30 stems: add_neighbourhood(stems, c(3, 6), species = NULL,
# by = "plot") (counts, no plot shapes) against one spatstat call on all
# stems with each plot's coordinates offset so that no two plots come
# within the radius: closepairs() at the largest radius on the offset
# pattern and tabulate() per radius (closepaircounts() where installed).
# Minimum elapsed and CPU time of `reps` interleaved runs.
if ("--offset" %in% args) {
  args <- setdiff(args, "--offset")
  G <- if (length(args) >= 1) as.numeric(args[1]) else 10000
  reps <- if (length(args) >= 2) as.integer(args[2]) else 5
  set.seed(G)
  k <- 30
  s <- data.frame(plot = rep(seq_len(G), each = k), x = runif(G * k, 0, 25) + 500000,
                  y = runif(G * k, 0, 20) + 4000000)
  radii <- c(3, 6)
  mirel_by <- function() add_neighbourhood(s, radii, species = NULL, by = "plot")
  trick <- function() {
    # Plots side by side in rows of 100, 50 m apart (wider than any radius).
    ox <- 50 * ((s$plot - 1) %% 100)
    oy <- 50 * ((s$plot - 1) %/% 100)
    X <- spatstat.geom::ppp(s$x - 500000 + ox, s$y - 4000000 + oy,
                            window = spatstat.geom::owin(c(0, 5000), c(0, 50 * ceiling(G / 100))),
                            check = FALSE)
    p <- spatstat.geom::closepairs(X, max(radii), what = "ijd", twice = TRUE)
    sapply(radii, function(r) tabulate(p$i[p$d <= r], nrow(s)))
  }
  calls <- list(mirel = mirel_by, trick = trick)
  el <- cpu <- matrix(NA_real_, reps, 2, dimnames = list(NULL, names(calls)))
  for (i in seq_len(reps)) {
    for (nm in names(calls)) {
      t <- system.time(calls[[nm]]())
      el[i, nm] <- t[["elapsed"]]
      cpu[i, nm] <- t[["user.self"]] + t[["sys.self"]]
    }
  }
  a <- mirel_by()
  same <- all(unname(as.matrix(a[paste0("n_total_r", radii)])) == trick())
  cat(sprintf("%d plots of %d stems, radii 3, 6 m, minimum of %d runs (counts %s)\n", G, k,
              reps, if (same) "agree" else "DIFFER (decimal distances at r)"))
  for (nm in names(calls)) {
    cat(sprintf("%-6s %6.3f s (cpu %6.3f s)  %5.1f us per plot\n", nm, min(el[, nm]),
                min(cpu[, nm]), 1e6 * min(el[, nm]) / G))
  }
  cat(sprintf("mirel / trick: %.2f (cpu %.2f)\n", min(el[, 1]) / min(el[, 2]),
              min(cpu[, 1]) / min(cpu[, 2])))
  quit(save = "no")
}

sizes <- if (length(args) >= 1) as.numeric(strsplit(args[1], ",")[[1]]) else c(10000, 100000)
reps <- if (length(args) >= 2) as.integer(args[2]) else 3
stems_per_plot <- 30
R <- sqrt(500 / pi)
radii <- c(3, 6)
circles <- exists("circular_plot", asNamespace("mirel"))

inventory <- function(G) {
  set.seed(G)
  k <- stems_per_plot
  x0 <- 500000 + 200 * ((seq_len(G) - 1) %% 1000)
  y0 <- 4000000 + 200 * ((seq_len(G) - 1) %/% 1000)
  if (circles) {
    r <- R * sqrt(runif(G * k))
    a <- runif(G * k, 0, 2 * pi)
    dx <- r * sin(a)
    dy <- r * cos(a)
    bounds <- data.frame(plot = seq_len(G), x0 = x0, y0 = y0, radius = R)
  } else {
    h <- sqrt(500) / 2
    dx <- runif(G * k, -h, h)
    dy <- runif(G * k, -h, h)
    bounds <- data.frame(plot = seq_len(G), xmin = x0 - h, xmax = x0 + h, ymin = y0 - h,
                         ymax = y0 + h)
  }
  stems <- data.frame(plot = rep(seq_len(G), each = k), x = rep(x0, each = k) + dx,
                      y = rep(y0, each = k) + dy,
                      species = sprintf("sp%02d", sample.int(12, G * k, TRUE)),
                      ba = pi / 4 * (0.05 + rexp(G * k, 1 / 0.15))^2)
  list(stems = stems, bounds = bounds)
}

run_mirel <- function(inv) {
  add_neighbourhood(inv$stems, radii, ba = "ba", by = "plot", bounds = inv$bounds,
                    edge_correction = "area")
}

run_spatstat <- function(inv) {
  s <- inv$stems
  rows <- split(seq_len(nrow(s)), s$plot)
  out <- matrix(NA_real_, nrow(s), length(radii))
  b <- inv$bounds
  for (g in seq_along(rows)) {
    i <- rows[[g]]
    win <- if (circles) {
      spatstat.geom::disc(b$radius[g], c(b$x0[g], b$y0[g]))
    } else {
      spatstat.geom::owin(c(b$xmin[g], b$xmax[g]), c(b$ymin[g], b$ymax[g]))
    }
    X <- spatstat.geom::ppp(s$x[i], s$y[i], window = win, check = FALSE)
    if (!is.null(closepaircounts)) {
      for (k in seq_along(radii)) out[i, k] <- closepaircounts(X, radii[k])
    } else {
      p <- spatstat.geom::closepairs(X, max(radii), what = "ijd", twice = TRUE)
      for (k in seq_along(radii)) out[i, k] <- tabulate(p$i[p$d <= radii[k]], length(i))
    }
  }
  out
}

# closepaircounts() is in spatstat.explore (formerly spatstat.core); where
# neither is installed, closepairs() of spatstat.geom and tabulate() count.
closepaircounts <- NULL
for (pkg in c("spatstat.explore", "spatstat.core", "spatstat.model")) {
  if (requireNamespace(pkg, quietly = TRUE) &&
      exists("closepaircounts", asNamespace(pkg), inherits = FALSE)) {
    closepaircounts <- get("closepaircounts", asNamespace(pkg))
    break
  }
}

# Median elapsed and CPU (user + system) seconds of `reps` runs: on a
# shared machine the CPU time is the steadier of the two.
med_time <- function(f, reps) {
  t <- vapply(seq_len(reps), function(i) {
    s <- system.time(f())
    c(s[["elapsed"]], s[["user.self"]] + s[["sys.self"]])
  }, c(0, 0))
  apply(t, 1, stats::median)
}

cat(sprintf("%s plots of %d stems, radii %s m, counts and basal areas, \"area\" edges%s\n",
            if (circles) "circular" else "square (circular plots not available)",
            stems_per_plot, paste(radii, collapse = ", "),
            if (circles) "" else " squares of 500 m^2"))
cat(sprintf("medians of %d runs; spatstat loop: %s per radius\n\n", reps,
            if (is.null(closepaircounts)) "closepairs() once and tabulate()" else
              "closepaircounts()"))
cat(sprintf("%8s %16s %12s %16s %14s %14s\n", "plots", "mirel s (cpu)", "us per plot",
            "spatstat s (cpu)", "spatstat/mirel", "x first size"))
first <- NULL
for (G in sizes) {
  inv <- inventory(G)
  res <- run_mirel(inv)
  t_m <- med_time(function() run_mirel(inv), reps)
  t_s <- c(NA_real_, NA_real_)
  if (is.null(first) && requireNamespace("spatstat.geom", quietly = TRUE)) {
    # Check that both count the same neighbours (mirel's counts are
    # area-corrected here, so compare against its "none" counts).
    plain <- add_neighbourhood(inv$stems, radii, species = NULL, by = "plot")
    ref <- run_spatstat(inv)
    stopifnot(identical(unname(as.matrix(plain[paste0("n_total_r", radii)])), ref))
    t_s <- med_time(function() run_spatstat(inv), reps)
  }
  if (is.null(first)) first <- t_m
  cat(sprintf("%8d %7.2f (%5.2f) %12.1f %16s %14s %7.1f (%4.1f)\n", G, t_m[1], t_m[2],
              1e6 * t_m[1] / G,
              if (is.na(t_s[1])) "-" else sprintf("%7.2f (%5.2f)", t_s[1], t_s[2]),
              if (is.na(t_s[1])) "-" else sprintf("%.1f (%.1f)", t_s[1] / t_m[1], t_s[2] / t_m[2]),
              t_m[1] / first[1], t_m[2] / first[2]))
}
