# The R layer's cost over its compiled routine on one big plot, at 1 and 2
# threads, and the cost of one far-off stem.
#
#   Rscript bench/hotpath.R [n = 250000] [reps = 5] [--threads=1,2] [--far]
#
# One uniform plot of n stems (bench/sim.R: 0.5 per m^2, 40 species, basal
# areas), radius 20 m. Pairs, each run side by side and interleaved so that
# a burst of load from other processes hits both alike:
#   count: neighbour_count(x, y, 20) against count_total_cpp();
#   add:   add_neighbourhood(d, c(10, 20), ba = "ba", bounds = <rectangle>)
#          (species, two radii, basal area, no edge correction) against
#          calculate_neighborhood_multi_radius() on the same vectors.
# --far: neighbour_count() and neighbour_basal_area() on 500,000 stems
# (or n) with and without one stem 100 km away.
# Prints the minimum and the median elapsed (and CPU) time of `reps` runs
# and the ratios. Timings on a shared machine are noisy: the minimum is the
# least disturbed run. Then, steadier than time, what each call costs the
# memory: the median time R spent collecting garbage in the call
# (`gc.time()`, after a collection outside the timing), the bytes of the
# vectors it allocated (`Rprofmem()`, one more run) and the median number of
# pages the process touched for the first time (minor page faults, from
# /proc/self/stat): on a virtual machine a fresh page can cost 10-20
# microseconds, some 3-4 ms a MB.
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  a <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(a)) sub(paste0("^--", name, "="), "", a[1]) else default
}
far <- "--far" %in% args
pos <- as.numeric(args[!grepl("^--", args)])
n <- if (length(pos) >= 1) pos[1] else if (far) 500000 else 250000
reps <- if (length(pos) >= 2) pos[2] else 5
threads <- as.integer(strsplit(opt("threads", "1,2"), ",")[[1]])
suppressMessages(library(mirel))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "sim.R"))

p <- sim_plot(n, "uniform", seed = 1)
d <- data.frame(x = p$x, y = p$y, species = p$species, ba = p$ba)
r <- 20
pairs <- if (!far) {
  list(
    count = list(
      routine = function() mirel:::count_total_cpp(p$x, p$y, r, "none", NULL, "exclude"),
      R = function() neighbour_count(p$x, p$y, r)),
    add = list(
      routine = function() mirel:::calculate_neighborhood_multi_radius(
        p$species, p$x, p$y, p$ba, c(10, r), FALSE, "none", NULL, "exclude"),
      R = function() add_neighbourhood(d, c(10, r), ba = "ba", bounds = p$bounds))
  )
} else {
  xf <- c(p$x, 1e5)
  yf <- c(p$y, p$bounds[4] / 2)
  baf <- c(p$ba, 0.1)
  list(
    count = list(
      without = function() neighbour_count(p$x, p$y, r),
      with = function() neighbour_count(xf, yf, r)),
    basal_area = list(
      without = function() neighbour_basal_area(p$x, p$y, p$ba, r),
      with = function() neighbour_basal_area(xf, yf, baf, r))
  )
}

cat(sprintf("%s stems, radius %g m, minimum and median of %d interleaved runs; load average %s\n",
            format(n, big.mark = ","), r, reps,
            paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")))
page_faults <- function() {
  if (!file.exists("/proc/self/stat")) return(NA_real_)
  # The fields after the command name (which is in parentheses); minflt is
  # the 10th field of the line.
  st <- strsplit(sub(".*\\) ", "", readLines("/proc/self/stat")), " ")[[1]]
  as.numeric(st[8])
}
allocated_mb <- function(f) {
  if (!capabilities("profmem")) return(NA_real_)
  file <- tempfile()
  Rprofmem(file, threshold = 0)
  f()
  Rprofmem(NULL)
  b <- suppressWarnings(as.numeric(sub(" *:.*", "", readLines(file))))
  unlink(file)
  sum(b, na.rm = TRUE) / 2^20
}
for (th in threads) {
  options(mirel.threads = th)
  for (nm in names(pairs)) {
    f <- pairs[[nm]]
    t <- cpu <- gct <- flt <- matrix(NA_real_, reps, 2)
    for (i in seq_len(reps)) {
      for (k in 1:2) {
        gc(FALSE)
        g0 <- gc.time()[1]
        f0 <- page_faults()
        s <- system.time(f[[k]](), gcFirst = FALSE)
        flt[i, k] <- page_faults() - f0
        gct[i, k] <- gc.time()[1] - g0
        t[i, k] <- s[["elapsed"]]
        cpu[i, k] <- s[["user.self"]] + s[["sys.self"]]
      }
    }
    mb <- vapply(f, allocated_mb, numeric(1))
    for (stat in c("min", "median")) {
      m <- apply(t, 2, stat)
      mc <- apply(cpu, 2, stat)
      cat(sprintf(paste0("%d thread%s %-11s %-6s %s %6.3f s (cpu %6.3f)  %s %6.3f s (cpu %6.3f)  ",
                         "ratio %.2f (cpu %.2f)\n"),
                  th, if (th > 1) "s" else " ", nm, stat, names(f)[1], m[1], mc[1], names(f)[2],
                  m[2], mc[2], m[2] / m[1], mc[2] / mc[1]))
    }
    g <- apply(gct, 2, stats::median)
    fl <- apply(flt, 2, stats::median)
    cat(sprintf(paste0("%d thread%s %-11s memory %s gc %3.0f ms, %5.1f MB, %5.0f faults  ",
                       "%s gc %3.0f ms, %5.1f MB, %5.0f faults\n"),
                th, if (th > 1) "s" else " ", nm, names(f)[1], 1000 * g[1], mb[1], fl[1],
                names(f)[2], 1000 * g[2], mb[2], fl[2]))
  }
}
options(mirel.threads = NULL)
