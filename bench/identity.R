# Bit-identity harness for the five compiled routines.
#
#   Rscript bench/identity.R save  FILE   # record the outputs of the installed build
#   Rscript bench/identity.R check FILE   # compare the installed build against FILE
#   Rscript bench/identity.R check FILE tiles=200   # same, decay sums in small tiles
#   Rscript bench/identity.R check FILE kernels=avx2  # same, kernels limited to AVX2
#   Rscript bench/identity.R check FILE threads=7     # same, on 7 threads
#
# Uses the mirel found on .libPaths() (set R_LIBS to pick a build). Outputs,
# and the messages of calls that fail, are compared bit for bit (serialised
# bytes, so NaN payloads count), and counts are also checked against a
# brute-force pair loop on the small plots.

args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) %in% 2:5, args[1] %in% c("save", "check"))
# Optional further arguments (the outputs must not change): tiles=N has the
# decay sums swept in tiles of about N records; kernels=portable or
# kernels=avx2 limits the instruction set the kernels use; threads=N runs
# every routine on N threads.
for (a in args[-(1:2)]) {
  if (grepl("^tiles=[0-9.e+]+$", a)) {
    options(mirel.decay_tile_records = as.numeric(sub("^tiles=", "", a)))
  } else if (grepl("^threads=[0-9]+$", a)) {
    # Small plots too: no size below which a call stays on one thread.
    options(mirel.threads = as.integer(sub("^threads=", "", a)), mirel.parallel_from = 0)
  } else if (a %in% c("kernels=portable", "kernels=avx2")) {
    options(mirel.kernels = sub("^kernels=", "", a))
  } else {
    stop("unknown argument: ", a)
  }
}
suppressMessages(library(mirel))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), "sim.R"))

lattice_plot <- function(n, w, h, seed, n_nan = 5) {
  set.seed(seed)
  x <- round(runif(n, 0, w) * 2) / 2
  y <- round(runif(n, 0, h) * 2) / 2
  nan_at <- sample.int(n, n_nan)
  x[nan_at[1:2]] <- NA
  y[nan_at[3:4]] <- NaN
  x[nan_at[5]] <- NaN
  species <- sample(c(letters[1:6], NA, "NA"), n, replace = TRUE)
  ba <- runif(n, 0.001, 0.5)
  ba[sample.int(n, 2)] <- c(NA, NaN)
  list(x = x, y = y, species = species, ba = ba, bounds = c(0, w, 0, h))
}

capture <- function(expr) tryCatch(expr, error = function(e) paste("error:", conditionMessage(e)))

run_all <- function(p, radius, edge, bounds, zero, inverse, mu = c(1.5, 4, 9),
                    radii = c(radius, radius / 3, radius / 2)) {
  list(
    total = capture(mirel:::count_total_cpp(p$x, p$y, radius, edge, bounds, zero)),
    con = capture(mirel:::count_con_cpp(p$species, p$x, p$y, radius, edge, bounds, zero)),
    ba = capture(mirel:::calculate_basal_area_simple(p$species, p$x, p$y, p$ba, radius,
                                                     inverse, edge, bounds, zero)),
    exp = capture(mirel:::calculate_basal_area_decay(mu, p$species, p$x, p$y, p$ba, radius,
                                                     "exponential", edge, bounds, zero)),
    norm = capture(mirel:::calculate_basal_area_decay(mu, p$species, p$x, p$y, p$ba, radius,
                                                      "exponential-normal", edge, bounds, zero)),
    multi = capture(mirel:::calculate_neighborhood_multi_radius(p$species, p$x, p$y, p$ba,
                                                                radii, inverse, edge, bounds,
                                                                zero))
  )
}

cases <- list()
add <- function(name, ...) cases[[name]] <<- run_all(...)

small <- lattice_plot(3000, 60, 40, 1)
for (radius in c(0, 2.5, 7)) for (edge in c("none", "safe")) for (zero in c("include", "exclude", "error")) {
  for (bounds in list(NULL, small$bounds)) for (inverse in c(FALSE, TRUE)) {
    add(sprintf("lattice r=%g %s %s bounds=%d inv=%d", radius, edge, zero, length(bounds), inverse),
        small, radius, edge, bounds, zero, inverse, radii = c(radius + 1, radius / 2 + 0.5, radius + 1))
  }
}
# Sparse plot: cells wider than the radius.
sparse <- lattice_plot(200, 500, 300, 2, n_nan = 5)
add("sparse r=3", sparse, 3, "none", NULL, "exclude", TRUE)
add("sparse r=30 safe", sparse, 30, "safe", sparse$bounds, "include", FALSE)
# Continuous coordinates: no coincident records, every policy succeeds.
for (pattern in c("uniform", "clustered")) {
  p <- sim_plot(20000, pattern, seed = 3)
  for (edge in c("none", "safe")) for (zero in c("include", "error")) {
    add(sprintf("%s %s %s", pattern, edge, zero), p, 15, edge, p$bounds, zero, zero == "error",
        radii = c(5, 15, 10, 7.5))
  }
}
# Tiny plots and a radius that rounds at the boundary (3-4-5 triangles).
tri <- list(x = c(0, 3, 0, 3, 6), y = c(0, 4, 0, 0, 8), species = c("a", "a", "b", "a", "a"),
            ba = c(1, 2, 3, 4, 5))
for (zero in c("include", "exclude", "error")) add(paste("tri", zero), tri, 5, "none", NULL, zero, FALSE)
add("one", lapply(tri, `[`, 1), 5, "none", NULL, "include", FALSE)
add("empty", lapply(tri, `[`, 0), 5, "none", NULL, "include", FALSE)

# Brute-force counts on the small plot (NaN pairs count as neighbours).
brute_counts <- function(p, radius, zero, same) {
  dx <- outer(p$x, p$x, "-"); dy <- outer(p$y, p$y, "-")
  d2 <- dx * dx + dy * dy
  within <- !(d2 > radius * radius)
  if (zero == "exclude") within <- within & !(!is.na(d2) & d2 == 0)
  diag(within) <- FALSE
  list(total = rowSums(within) + 0, con = rowSums(within & same) + 0)
}
# Without NaN coordinates every record is in one of its neighbours' nine cells
# exactly when it could be within the radius, so brute force applies.
clean <- lapply(small, identity); ok <- !is.na(clean$x) & !is.na(clean$y)
clean <- lapply(clean[c("x", "y", "species", "ba")], `[`, ok)
sp <- ifelse(is.na(clean$species), "<NA>", clean$species)
same <- outer(sp, sp, "==")
bad <- 0
for (radius in c(0, 2.5, 7)) for (zero in c("include", "exclude")) {
  b <- brute_counts(clean, radius, zero, same)
  got_t <- mirel:::count_total_cpp(clean$x, clean$y, radius, "none", NULL, zero)
  got_c <- mirel:::count_con_cpp(clean$species, clean$x, clean$y, radius, "none", NULL, zero)
  m <- mirel:::calculate_neighborhood_multi_radius(clean$species, clean$x, clean$y, clean$ba,
                                                   radius + 0.25, FALSE, "none", NULL, zero)
  if (!identical(got_t, b$total) || !identical(got_c, b$con)) {
    bad <- bad + 1; cat("brute-force mismatch: counts radius", radius, zero, "\n")
  }
  b2 <- brute_counts(clean, radius + 0.25, zero, same)
  if (!identical(as.vector(m$total_count), b2$total) || !identical(as.vector(m$con_count), b2$con)) {
    bad <- bad + 1; cat("brute-force mismatch: multi-radius counts", radius, zero, "\n")
  }
}

if (args[1] == "save") {
  saveRDS(cases, args[2])
  cat("saved", length(cases), "cases to", args[2], "\n")
} else {
  ref <- readRDS(args[2])
  stopifnot(identical(names(ref), names(cases)))
  for (nm in names(ref)) for (st in names(ref[[nm]])) {
    a <- ref[[nm]][[st]]; b <- cases[[nm]][[st]]
    if (!identical(serialize(a, NULL), serialize(b, NULL))) {
      bad <- bad + 1
      what <- if (is.character(a) || is.character(b)) paste(a, "|", b) else {
        ua <- unlist(a); ub <- unlist(b)
        if (length(ua) != length(ub)) "lengths differ" else {
          nan_only <- all((ua == ub & !is.na(ua) & !is.na(ub)) | (is.na(ua) & is.na(ub)))
          sprintf("%d of %d values differ%s", sum(!mapply(identical, ua, ub)), length(ua),
                  if (nan_only) " (NA vs NaN only)" else "")
        }
      }
      cat("DIFFERS:", nm, st, what, "\n")
    }
  }
  cat(length(ref), "cases,", bad, "differences\n")
  if (bad > 0) quit(status = 1)
}
