# Decay sums at each kernel level, with weights over the whole range of the
# exponential (down to subnormal and zero weights):
#   Rscript tools/exp_levels.R save FILE    # record them (mirel from .libPaths())
#   Rscript tools/exp_levels.R check FILE   # compare with FILE, bit for bit
# Every level is compared with the first; check also compares with FILE,
# which may come from another build or another C library, e.g. with
# GLIBC_TUNABLES=glibc.cpu.hwcaps=-FMA, which makes glibc pick the exp it
# builds for CPUs without FMA.
args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) == 2, args[1] %in% c("save", "check"))
suppressMessages(library(mirel))
set.seed(5)
# A lattice of spacing 1, jittered: with mu near 1/725 the nearest
# neighbours get subnormal weights and the diagonal ones weights of 0.
side <- 64
n <- side * side
x <- rep(seq_len(side), side) - 0.5 + runif(n, -0.03, 0.03)
y <- rep(seq_len(side), each = side) - 0.5 + runif(n, -0.03, 0.03)
species <- sample(letters[1:4], n, replace = TRUE)
ba <- runif(n, 0.01, 0.6)
mus <- list(1 / c(712, 725, 740, 600), c(1 / 735, 0.02, 0.1, 1, 25, 1 / 745), 1 / 720, c(2, 9))
bounds <- c(0, side, 0, side)
levels <- c("default", "avx2", "portable")
out <- list()
for (lev in levels) {
  options(mirel.kernels = if (lev == "default") NULL else lev)
  for (type in c("exponential", "exponential-normal")) for (k in seq_along(mus)) {
    for (radius in c(1.5, 4)) for (edge in c("none", "safe")) {
      name <- sprintf("%s mu%d r=%g %s", type, k, radius, edge)
      mu <- if (type == "exponential") mus[[k]] else sqrt(mus[[k]])
      out[[lev]][[name]] <- mirel:::calculate_basal_area_decay(mu, species, x, y, ba, radius, type,
                                                       edge, bounds, "include")
    }
  }
}
ser <- function(v) serialize(v, NULL, xdr = FALSE)
w <- unlist(lapply(out$default, function(r) r$total_ba_matrix))
cat(sprintf("%d cases per level; weights: %d sums of 0 (all weights underflowed), %d subnormal sums\n",
            length(out$default), sum(w == 0, na.rm = TRUE),
            sum(w > 0 & w < 2.2250738585072014e-308, na.rm = TRUE)))
for (lev in levels[-1]) {
  diff <- sum(!mapply(function(a, b) identical(ser(a), ser(b)), out[[lev]], out$default))
  cat(sprintf("%s vs default: %d of %d cases differ\n", lev, diff, length(out$default)))
}
if (args[1] == "save") {
  saveRDS(out, args[2])
} else {
  old <- readRDS(args[2])
  for (lev in levels) {
    diff <- sum(!mapply(function(a, b) identical(ser(a), ser(b)), out[[lev]], old[[lev]]))
    cat(sprintf("%s vs %s: %d of %d cases differ\n", lev, args[2], diff, length(out[[lev]])))
  }
}
