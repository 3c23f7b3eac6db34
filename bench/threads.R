# Speed-up of the statistics on several threads.
#
#   Rscript bench/threads.R [n ...] [--threads=1,2,8] [--reps=5] [--radius=20] [--dense=N]
#
# Times every statistic on a uniform simulated plot (bench/sim.R) at each
# thread count, side by side in one R session: the thread counts are
# interleaved within each repetition, so that a burst of load from other
# processes hits them alike. Prints the median elapsed time of each, the
# speed-up over one thread ("x2": elapsed time on 1 thread over that on 2)
# and the CPU time of all threads over that of one thread ("cpu2": the cost
# of splitting the work, 1.00 when it costs nothing), and checks that every
# result is byte-identical to the one-thread result. The default plot sizes are 250,000 and 5,000,000 trees;
# the default thread counts are 1, 2 and all cores. Before and after, it
# measures the parallel throughput the machine offers at the moment (two
# processes running a busy loop against one), the ceiling of any speed-up
# on a shared machine.
#
# --dense=N adds a plot of N stems, half of them uniform over a plot of N/2
# stems and half inside a 2 x 2 m patch at its centre, on which counts,
# basal areas and the decay sums for 9 mu are timed at r = 10 m: the pairs
# of the patch fall into one tile of the decay sums' sweep. (The case of
# N = 200,000 takes over a minute a call on one thread.) With --dense and no
# sizes, only the dense plot is run.
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  a <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(a)) sub(paste0("^--", name, "="), "", a[1]) else default
}
sizes <- as.numeric(args[!grepl("^--", args)])
dense <- as.numeric(opt("dense", "0"))
if (!length(sizes) && dense == 0) sizes <- c(250000, 5e6)
cores <- parallel::detectCores()
threads <- as.integer(strsplit(opt("threads", paste(unique(c(1, 2, cores)), collapse = ",")),
                               ",")[[1]])
reps <- as.integer(opt("reps", "5"))
radius <- as.numeric(opt("radius", "20"))

suppressMessages(library(mirel))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), "sim.R"))

calls <- list(
  "count total" = function(p) mirel:::count_total_cpp(p$x, p$y, radius, "none", NULL, "include"),
  "count con" = function(p) mirel:::count_con_cpp(p$species, p$x, p$y, radius, "none", NULL,
                                                  "include"),
  "basal area" = function(p) mirel:::calculate_basal_area_simple(p$species, p$x, p$y, p$ba,
                                                                 radius, FALSE, "none", NULL,
                                                                 "include"),
  "decay 3 mu" = function(p) mirel:::calculate_basal_area_decay(c(5, 10, 20), p$species, p$x,
                                                                p$y, p$ba, radius, "exponential",
                                                                "none", NULL, "include"),
  "multi 4 radii" = function(p) mirel:::calculate_neighborhood_multi_radius(
    p$species, p$x, p$y, p$ba, c(5, 10, 15, 20), FALSE, "none", NULL, "include")
)

cat(sprintf("mirel threads benchmark: %d cores reported, %s, radius %g m, median of %d\n",
            cores, R.version.string, radius, reps))
cat(sprintf("load average at start: %s\n\n",
            tryCatch(paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE),
                           collapse = " "), error = function(e) "unknown")))
# How much parallel work the machine has to give at the moment: a busy loop
# in one process, then in two at once. On a machine shared with other work,
# two threads cannot go faster than this.
spin <- function() {
  s <- 0
  for (i in 1:2e7) s <- s + i
  s
}
available <- function() {
  t1 <- system.time(spin())[["elapsed"]]
  t2 <- system.time(parallel::mclapply(1:2, function(i) spin(), mc.cores = 2))[["elapsed"]]
  2 * t1 / t2
}
cat(sprintf("two processes' throughput over one's, before: %.2fx\n\n", available()))

# Times every call of `calls` on plot p at each thread count, interleaved.
run_calls <- function(p, calls) {
  cat(sprintf("%-14s %s\n", "statistic",
              paste(sprintf("%9s", c(paste0(threads, "T"), paste0("x", threads[-1]),
                                     paste0("cpu", threads[-1]))), collapse = "")))
  for (nm in names(calls)) {
    times <- matrix(NA_real_, reps, length(threads))
    cpu <- matrix(NA_real_, reps, length(threads))
    ref <- NULL
    same <- TRUE
    for (r in seq_len(reps)) {
      for (k in seq_along(threads)) {
        options(mirel.threads = threads[k])
        gc(FALSE)
        t0 <- proc.time()
        res <- calls[[nm]](p)
        t1 <- proc.time() - t0
        times[r, k] <- t1[["elapsed"]]
        cpu[r, k] <- t1[["user.self"]] + t1[["sys.self"]]
        if (is.null(ref)) ref <- serialize(res, NULL)
        else same <- same && identical(ref, serialize(res, NULL))
        rm(res)
      }
    }
    med <- apply(times, 2, median)
    med_cpu <- apply(cpu, 2, median)
    cat(sprintf("%-14s %s%s%s%s\n", nm, paste(sprintf("%8.3fs", med), collapse = ""),
                paste(sprintf("%8.2fx", med[1] / med[-1]), collapse = ""),
                paste(sprintf("%8.2fx", med_cpu[-1] / med_cpu[1]), collapse = ""),
                if (same) "" else "   RESULTS DIFFER"))
  }
}

for (n in sizes) {
  p <- sim_plot(n, "uniform", seed = 1)
  cat(sprintf("%s uniform trees\n", format(n, big.mark = ",", scientific = FALSE)))
  run_calls(p, calls)
  cat("\n")
  rm(p)
  gc(FALSE)
}

if (dense > 0) {
  p <- sim_plot(dense / 2, "uniform", seed = 1)
  set.seed(2)
  k <- dense - length(p$x)
  cx <- mean(range(p$x))
  cy <- mean(range(p$y))
  p$x <- c(p$x, runif(k, cx - 1, cx + 1))
  p$y <- c(p$y, runif(k, cy - 1, cy + 1))
  p$species <- c(p$species, sample(p$species, k, replace = TRUE))
  p$ba <- c(p$ba, sample(p$ba, k, replace = TRUE))
  o <- sample.int(length(p$x))
  p[c("x", "y", "species", "ba")] <- lapply(p[c("x", "y", "species", "ba")], `[`, o)
  dense_calls <- list(
    "count total" = function(p) mirel:::count_total_cpp(p$x, p$y, 10, "none", NULL, "include"),
    "basal area" = function(p) mirel:::calculate_basal_area_simple(p$species, p$x, p$y, p$ba, 10,
                                                                   FALSE, "none", NULL, "include"),
    "decay 9 mu" = function(p) mirel:::calculate_basal_area_decay(1:9, p$species, p$x, p$y, p$ba,
                                                                  10, "exponential", "none", NULL,
                                                                  "include")
  )
  cat(sprintf("%s trees, %s of them in a 2 x 2 m patch, r = 10 m\n",
              format(length(p$x), big.mark = ",", scientific = FALSE),
              format(k, big.mark = ",", scientific = FALSE)))
  run_calls(p, dense_calls)
  cat("\n")
}
cat(sprintf("two processes' throughput over one's, after: %.2fx\n", available()))
options(mirel.threads = NULL)
