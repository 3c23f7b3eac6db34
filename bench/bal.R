# BAL (basal area of the larger neighbours) and the count of larger
# neighbours, against one basal-area call and against the pair-list
# pipeline an R user writes.
#
#   R_LIBS=/tmp/lib-bench Rscript bench/bal.R [n = 250000] [reps = 3] [radius = 10]
#
# On the simulated plot of bench/sim.R (uniform, 0.5 trees/m^2, 40 species,
# reverse-J dbh): mirel's neighbour_index(index = "bal") without and with
# species, against neighbour_basal_area() on the same stems (one scan), and
# against spatstat.geom::closepairs(what = "ijd"), a filter on size and
# rowsum() / tabulate() (the pair list built inside the timing). Two size
# columns: dbh as simulated (every stem of its own size: log2(n) levels)
# and dbh rounded to the mm (ties, as inventories record it: fewer levels).
# Counts must be identical and sums agree to 1e-12 (relative); the pipeline
# runs once per case (it takes seconds and gigabytes). mirel runs on one
# thread (options(mirel.threads = 1)) so that the ratios compare scans, not
# cores. Medians of `reps` runs, interleaved; elapsed and CPU seconds.
suppressMessages(library(mirel))
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[1]) else 250000
reps <- if (length(args) >= 2) as.integer(args[2]) else 3L
radius <- if (length(args) >= 3) as.numeric(args[3]) else 10
options(mirel.threads = 1)

dir <- if (file.exists("bench/sim.R")) "bench" else "."
source(file.path(dir, "sim.R"))
p <- sim_plot(n, "uniform")
sizes <- list(distinct = p$dbh, mm = round(p$dbh, 1))

timed <- function(f) {
  s <- system.time(v <- f())
  list(value = v, elapsed = s[["elapsed"]], cpu = s[["user.self"]] + s[["sys.self"]])
}

pairlist_bal <- function(dbh) {
  X <- spatstat.geom::ppp(p$x, p$y, window = spatstat.geom::owin(p$bounds[1:2], p$bounds[3:4]),
                          check = FALSE)
  cp <- spatstat.geom::closepairs(X, radius, what = "ijd", twice = TRUE)
  keep <- dbh[cp$j] > dbh[cp$i]
  i <- cp$i[keep]
  j <- cp$j[keep]
  bal <- numeric(n)
  s <- rowsum(p$ba[j], i, reorder = TRUE)
  bal[as.integer(rownames(s))] <- s[, 1]
  list(bal = bal, n_larger = tabulate(i, n))
}

cat(sprintf("%d stems (uniform, 0.5 per m^2, 40 species), radius %g m, mirel on 1 thread, %s\n",
            n, radius, format(Sys.time(), "%Y-%m-%d %H:%M %Z")))
cat(sprintf("machine: %d cores (shared with other jobs while measured)\n\n",
            parallel::detectCores()))
for (case in names(sizes)) {
  dbh <- sizes[[case]]
  K <- length(unique(dbh))
  calls <- list(
    basal_area = function() neighbour_basal_area(p$x, p$y, p$ba, radius),
    basal_area_sp = function() neighbour_basal_area(p$x, p$y, p$ba, radius, species = p$species),
    bal = function() neighbour_index(p$x, p$y, dbh, radius, index = "bal", ba = p$ba),
    bal_sp = function() neighbour_index(p$x, p$y, dbh, radius, index = "bal", ba = p$ba,
                                        species = p$species)
  )
  el <- cpu <- matrix(NA_real_, reps, length(calls), dimnames = list(NULL, names(calls)))
  out <- list()
  for (r in seq_len(reps)) {
    for (k in names(calls)) {
      t <- timed(calls[[k]])
      el[r, k] <- t$elapsed
      cpu[r, k] <- t$cpu
      out[[k]] <- t$value
    }
  }
  me <- apply(el, 2, stats::median)
  mc <- apply(cpu, 2, stats::median)
  cat(sprintf("dbh %s: %d distinct sizes\n", case, K))
  for (k in names(calls)) {
    base <- if (endsWith(k, "_sp")) "basal_area_sp" else "basal_area"
    cat(sprintf("  %-14s %7.2f s (cpu %7.2f s)  %5.1f x %s\n", k, me[[k]], mc[[k]],
                me[[k]] / me[[base]], base))
  }
  if (requireNamespace("spatstat.geom", quietly = TRUE)) {
    gc()
    t <- timed(function() pairlist_bal(dbh))
    ref <- t$value
    got <- out$bal
    rel <- max(abs(got$bal - ref$bal) / pmax(abs(ref$bal), .Machine$double.xmin))
    cat(sprintf("  %-14s %7.2f s (cpu %7.2f s)  %5.1f x bal (pipeline / mirel)\n", "pair list",
                t$elapsed, t$cpu, t$elapsed / me[["bal"]]))
    cat(sprintf("  agree: counts identical %s, BAL largest relative difference %.1e\n",
                identical(got$n_larger, as.double(ref$n_larger)), rel))
  }
  cat("\n")
}
