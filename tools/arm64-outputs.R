# The outputs of the five routines on a fixed set of small plots, for
# tools/check-arm64.sh: run under one build with `save FILE`, under another
# with `compare FILE`. The plots are made by the saving run and stored with
# its outputs: R's random numbers are not the same bits on every machine
# (arm64's R fuses multiply-adds, as its compiler does by default).
#
# Comparison: numbers must be bit for bit the same, and a value must be
# missing (NA or NaN) on one machine exactly where it is on the other;
# error messages must be the same. Whether a missing value is NA or NaN is
# not required to match, only counted: R leaves that to the hardware ("which
# of those two is not guaranteed", ?NA). A sum that meets both an NA and a
# NaN keeps one of the two by the processor's rule for two NaN operands,
# which the package pins on x86-64 only, and an invalid operation (Inf * 0)
# makes a NaN with the sign bit set on x86-64, clear on arm64. The other
# bits of a NaN are not compared either.
args <- commandArgs(TRUE)
stopifnot(length(args) == 2, args[1] %in% c("save", "compare"))
suppressMessages(library(mirel))
ns <- asNamespace("mirel")

lattice <- function(n, w, h, seed) {
  set.seed(seed)
  x <- round(runif(n, 0, w) * 2) / 2
  y <- round(runif(n, 0, h) * 2) / 2
  at <- sample.int(n, 5)
  x[at[1:2]] <- NA
  y[at[3:4]] <- NaN
  x[at[5]] <- NaN
  ba <- runif(n, 0.001, 0.5)
  ba[sample.int(n, 3)] <- c(NA, NaN, Inf)
  list(x = x, y = y, species = sample(c(letters[1:5], NA, "NA"), n, replace = TRUE), ba = ba,
       bounds = c(0, w, 0, h))
}
uniform <- function(n, w, h, seed) {
  set.seed(seed)
  list(x = runif(n, 0, w), y = runif(n, 0, h), species = sample(letters[1:8], n, TRUE),
       ba = rexp(n, 20), bounds = c(0, w, 0, h))
}
plots <- if (args[1] == "compare") readRDS(args[2])$plots else list(lattice = lattice(800, 40, 30, 1), uniform = uniform(3000, 100, 60, 2),
              tri = list(x = c(0, 3, 0, 3, 6), y = c(0, 4, 0, 0, 8),
                         species = c("a", "a", "b", "a", "a"), ba = c(1, 2, 3, 4, 5),
                         bounds = c(0, 10, 0, 10)))

outcome <- function(expr) tryCatch(expr, error = function(e) paste("error:", conditionMessage(e)))
results <- list()
for (name in names(plots)) {
  p <- plots[[name]]
  for (edge in c("none", "safe")) for (zero in c("include", "exclude", "error")) {
    b <- if (edge == "safe") p$bounds else NULL
    key <- paste(name, edge, zero)
    results[[key]] <- list(
      total = outcome(ns$count_total_cpp(p$x, p$y, 5, edge, b, zero)),
      con = outcome(ns$count_con_cpp(p$species, p$x, p$y, 5, edge, b, zero)),
      ba = outcome(ns$calculate_basal_area_simple(p$species, p$x, p$y, p$ba, 5, FALSE, edge, b,
                                                  zero)),
      ba_inv = outcome(ns$calculate_basal_area_simple(p$species, p$x, p$y, p$ba, 5, TRUE, edge,
                                                      b, zero)),
      exp = outcome(ns$calculate_basal_area_decay(c(0.5, 2, 6), p$species, p$x, p$y, p$ba, 5,
                                                  "exponential", edge, b, zero)),
      norm = outcome(ns$calculate_basal_area_decay(1:6, p$species, p$x, p$y, p$ba, 5,
                                                   "exponential-normal", edge, b, zero)),
      multi = outcome(ns$calculate_neighborhood_multi_radius(p$species, p$x, p$y, p$ba,
                                                             c(5, 1.5, 2.5, 4), TRUE, edge, b,
                                                             zero))
    )
  }
}

if (args[1] == "save") {
  saveRDS(list(plots = plots, results = results), args[2], version = 2)
  cat("saved", length(results), "cases\n")
} else {
  ref <- readRDS(args[2])$results
  stopifnot(identical(names(ref), names(results)))
  # Bits of each number as two integers, missing values as 0, and where
  # the missing values are.
  canon <- function(v) {
    if (is.character(v)) return(v)
    attrs <- list(attributes(v), lapply(if (is.list(v)) v else list(v), attributes))
    v <- unlist(v, use.names = FALSE)
    w <- v
    w[is.na(v)] <- 0
    list(missing = is.na(v), bits = readBin(writeBin(as.double(w), raw()), "integer",
                                             n = 2 * length(w)), attrs = attrs)
  }
  nan_class <- function(v) if (is.character(v)) NULL else is.nan(unlist(v, use.names = FALSE))
  bad <- 0
  swapped <- 0
  for (key in names(ref)) for (st in names(ref[[key]])) {
    a <- ref[[key]][[st]]
    b <- results[[key]][[st]]
    if (!identical(canon(a), canon(b))) {
      bad <- bad + 1
      cat("DIFFERS:", key, st, "\n")
    } else if (!identical(nan_class(a), nan_class(b))) {
      swapped <- swapped + sum(nan_class(a) != nan_class(b))
    }
  }
  cat(sum(lengths(ref)), "outputs compared,", bad, "differ;", swapped,
      "missing values are NA on one machine and NaN on the other\n")
  if (bad > 0) quit(status = 1)
}
