# Fuzzes the five .Call routines of mirel with random arguments of every R
# type, length and awkward value, and checks that every call either returns a
# well-formed result or raises one of the package's (or Rcpp's conversion)
# errors, leaving its arguments untouched. A crash ends the process, which
# fails the run by itself; under the sanitizer build any memory or undefined
# behaviour report does too.
#
# Usage (mirel installed in a library on R_LIBS):
#   Rscript --vanilla tools/fuzz.R [--seconds=60] [--seed=1] [--cases=N]
#                                  [--trace=FILE] [--replay=K] [--gctorture]
#                                  [--verbose]
#
# Case k is generated from its own seed, so `--replay=K` with the same
# `--seed` rebuilds and prints that case alone. `--trace=FILE` writes the
# number of the case about to run to FILE, so that a crash can be replayed.
# `--gctorture` runs, after the random cases, a fixed set of small calls of
# every routine under gctorture(TRUE) and compares them with the same calls
# made without it.

args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "(=|$)"), args, value = TRUE)
  if (length(hit) == 0) return(default)
  value <- sub(paste0("^--", name, "=?"), "", hit[length(hit)])
  if (identical(value, "")) TRUE else value
}
seconds <- as.numeric(opt("seconds", 60))
seed <- as.integer(opt("seed", 1))
max_cases <- as.numeric(opt("cases", Inf))
trace_file <- opt("trace", NULL)
replay <- opt("replay", NULL)
torture <- isTRUE(opt("gctorture", FALSE))
verbose <- isTRUE(opt("verbose", FALSE))

suppressPackageStartupMessages(library(mirel))
ns <- asNamespace("mirel")

# ---------------------------------------------------------------------------
# Value generators

specials <- c(NA, NaN, Inf, -Inf, -0, 0, 1e308, -1e308, .Machine$double.xmax,
              -.Machine$double.xmax, 5e-324, -5e-324, 1e-300, 2.2250738585072014e-308)

pick <- function(v) v[[sample.int(length(v), 1)]]
chance <- function(p) runif(1) < p

sprinkle <- function(v, p = 0.1) {
  if (length(v) == 0) return(v)
  hit <- runif(length(v)) < p
  v[hit] <- sample(specials, sum(hit), replace = TRUE)
  v
}

random_length <- function() {
  pick(list(0L, 1L, 2L, 3L, 5L, 16L, 17L, sample.int(40, 1), sample.int(300, 1)))
}

# A value of any R type, of length about n.
random_any <- function(n = random_length()) {
  kind <- pick(c("null", "logical", "integer", "double", "complex", "character", "raw",
                 "list", "factor", "symbol", "environment", "function", "data.frame",
                 "matrix", "language", "named"))
  switch(kind,
    null = NULL,
    logical = sample(c(TRUE, FALSE, NA), n, replace = TRUE),
    integer = sample(c(-3L, 0L, 1L, 7L, NA, .Machine$integer.max, -.Machine$integer.max),
                     n, replace = TRUE),
    double = sample(c(specials, runif(5, -100, 100)), n, replace = TRUE),
    complex = complex(real = sample(specials, n, TRUE), imaginary = sample(specials, n, TRUE)),
    character = sample(c("a", "b", NA, "", "NA", "none", "safe", "include", "1.5"), n, TRUE),
    raw = as.raw(sample.int(256, n, replace = TRUE) - 1L),
    list = lapply(seq_len(min(n, 20)), function(i) pick(list(1, "a", NULL, TRUE, 1:3))),
    factor = factor(sample(c("a", "b", NA), n, replace = TRUE)),
    symbol = as.name(pick(c("a", "x", "none", "include"))),
    environment = new.env(),
    "function" = function(x) x,
    data.frame = data.frame(a = seq_len(n)),
    matrix = matrix(runif(n * 2), ncol = 2),
    language = quote(f(x, 1)),
    named = stats::setNames(runif(n), rep("a", n))
  )
}

# Coordinates of n records along one axis.
random_axis <- function(n) {
  width <- pick(c(1e-300, 1e-12, 1e-3, 1, 50, 1000, 1e6, 1e300))
  origin <- pick(c(0, -0, -width / 2, 1e5, -1e300, 1e300))
  style <- pick(c("uniform", "lattice", "one_spot", "duplicates", "integer"))
  v <- switch(style,
    uniform = origin + runif(n) * width,
    lattice = origin + round(runif(n, 0, 20) * 2) / 2,
    one_spot = rep(origin, n),
    duplicates = sample(origin + runif(3) * width, n, replace = TRUE),
    integer = sample(c(0L, 1L, 5L, 10L, NA), n, replace = TRUE)
  )
  if (is.double(v) && chance(0.3)) v <- sprinkle(v, pick(c(0.02, 0.2, 1)))
  v
}

random_radius <- function() {
  pick(list(0, -0, NaN, NA_real_, Inf, -Inf, -1, 1e300, 1e-300, 5e-324, 1e-12,
            runif(1, 0, 20), 50, 1, 2.5, .Machine$double.xmax, 3L, TRUE, 1e6))
}

random_bounds <- function(x, y) {
  fx <- suppressWarnings(as.double(x))
  fy <- suppressWarnings(as.double(y))
  fx <- fx[is.finite(fx)]
  fy <- fy[is.finite(fy)]
  enclosing <- function(pad) {
    if (length(fx) == 0 || length(fy) == 0) return(c(0, 1, 0, 1))
    b <- c(min(fx) - pad, max(fx) + pad, min(fy) - pad, max(fy) + pad)
    if (b[1] == b[2]) b[2] <- b[1] + abs(b[1]) * 1e-15 + 1e-300
    if (b[3] == b[4]) b[4] <- b[3] + abs(b[3]) * 1e-15 + 1e-300
    b
  }
  kind <- pick(c(rep(c("null", "tight", "padded"), 6), "degenerate", "enormous", "random",
                 "wrong_length", "special", "integer", "named"))
  switch(kind,
    null = NULL,
    tight = enclosing(0),
    padded = enclosing(pick(c(1e-9, 1, 10, 1e6))),
    degenerate = c(0, 5e-324, 0, 5e-324),
    enormous = c(-.Machine$double.xmax, .Machine$double.xmax, -1e308, 1e308),
    random = rep(sort(runif(2, -10, 110)), 2),
    wrong_length = runif(pick(c(0, 1, 3, 5, 8))),
    special = sample(c(specials, 0, 10), 4, replace = TRUE),
    integer = c(0L, 100L, 0L, 100L),
    named = c(xmin = 0, xmax = 100, ymin = 0, ymax = 100)
  )
}

random_species <- function(n) {
  pool <- pick(list(
    c("a", "b", "c"),
    c("NA", NA),
    c("", "a"),
    c(enc2utf8("\u00e9"), iconv("\u00e9", "UTF-8", "latin1"), "e"),
    paste0("s", seq_len(max(n, 1)))
  ))
  s <- sample(pool, n, replace = TRUE)
  if (chance(0.1)) s <- factor(s)
  s
}

random_ba <- function(n) {
  v <- runif(n, 0, pick(c(1e-300, 0.5, 1e300)))
  if (chance(0.2)) v <- sprinkle(v, 0.3)
  if (chance(0.05)) v <- -v
  v
}

random_parameters <- function() {
  m <- pick(list(0L, 1L, 2L, 3L, 5L, sample.int(40, 1)))
  v <- pick(list(runif(m, 0.1, 30), rep(5, m), sample(c(1, 2, 10, 1e-300, 1e300), m, TRUE)))
  if (chance(0.2)) v <- sprinkle(v, 0.3)
  v
}

random_word <- function(words) {
  if (chance(0.95)) return(pick(words))
  pick(list("", "Safe", " none", "exponential ", NA_character_, c(words[1], words[1]),
            character(0), 1, NULL, TRUE, as.name(words[1]), factor(words[1]), list(words[1])))
}

random_flag <- function() {
  if (chance(0.95)) return(pick(c(TRUE, FALSE)))
  pick(list(NA, c(TRUE, FALSE), logical(0), "TRUE", "no", 2, 0L, NULL, as.raw(1), 1i))
}

# ---------------------------------------------------------------------------
# Routines, their arguments and the shape of their results

routines <- c("count_total_cpp", "count_con_cpp", "calculate_basal_area_simple",
              "calculate_basal_area_decay", "calculate_neighborhood_multi_radius")

params <- list(
  count_total_cpp = c("x", "y", "radius", "edge_correction", "bounds", "zero_distance"),
  count_con_cpp = c("species", "x", "y", "radius", "edge_correction", "bounds",
                    "zero_distance"),
  calculate_basal_area_simple = c("species", "x", "y", "ba", "radius", "inverse_distance",
                                  "edge_correction", "bounds", "zero_distance"),
  calculate_basal_area_decay = c("mu_values", "species", "x", "y", "ba", "radius",
                                 "decay_type", "edge_correction", "bounds", "zero_distance"),
  calculate_neighborhood_multi_radius = c("species", "x", "y", "ba", "r_values",
                                          "inverse_distance", "edge_correction", "bounds",
                                          "zero_distance")
)

per_record <- c("species", "x", "y", "ba")

random_case <- function() {
  routine <- pick(routines)
  n <- random_length()
  x <- random_axis(n)
  y <- if (chance(0.1)) x else random_axis(n)
  all <- list(
    x = x, y = y,
    species = random_species(n),
    ba = random_ba(n),
    radius = random_radius(),
    edge_correction = random_word(c("none", "safe")),
    bounds = random_bounds(x, y),
    zero_distance = random_word(c("include", "exclude", "error")),
    inverse_distance = random_flag(),
    decay_type = random_word(c("exponential", "exponential-normal")),
    mu_values = random_parameters(),
    r_values = random_parameters()
  )
  a <- all[params[[routine]]]
  # Lengths that disagree with the record count.
  if (chance(0.05)) {
    name <- pick(intersect(per_record, names(a)))
    len <- pick(list(0L, 1L, n + 1L, max(n - 1L, 0L), 2L * n + 3L))
    a[name] <- list(rep_len(a[[name]], len))
  }
  # Arguments of another type altogether.
  for (name in names(a)) {
    if (chance(0.015)) a[name] <- list(random_any(pick(list(n, random_length()))))
  }
  list(routine = routine, args = a)
}

# ---------------------------------------------------------------------------
# Checks

allowed_errors <- c(
  "^Not compatible with requested type: \\[type=[a-zA-Z.]+; target=[a-z]+\\]\\.$",
  "^Not compatible with STRSXP: \\[type=[a-zA-Z]+\\]\\.$",
  "^Expecting a single value: \\[extent=[0-9]+\\]\\.$",
  "^Expecting a single string value: \\[type=[a-zA-Z]+; extent=[0-9]+\\]\\.$",
  "^`(x|y|species|ba)` must have the same length as `(x|species)`$",
  "^`bounds` must be a numeric vector of length 4: xmin, xmax, ymin, ymax$",
  "^`bounds` must contain only finite values$",
  "^`bounds` must satisfy xmin < xmax and ymin < ymax$",
  "^All coordinates must lie within the provided `bounds`$",
  "^`edge_correction` must be either 'none' or 'safe'$",
  "^`zero_distance` must be one of 'include', 'exclude', or 'error'$",
  "^Distinct records have identical coordinates; set `zero_distance` to 'include' or 'exclude'$",
  "^`zero_distance = 'include'` is undefined for inverse-distance weighting; use 'exclude'$",
  "^`mu_values` must contain at least one value$",
  "^`mu_values` must be positive and finite$",
  "^Unknown decay type$",
  "^`r_values` must contain at least one radius$",
  "^`r_values` must be positive and finite$",
  # R's own as.character(), which Rcpp calls to make a character vector
  "^cannot coerce type '[a-z]+' to vector of type 'character'$"
)

allowed_error <- function(message) any(vapply(allowed_errors, grepl, logical(1), message))

plain_double <- function(v, n) {
  is.double(v) && is.null(attributes(v)) && length(v) == n
}

plain_matrix <- function(v, n, m) {
  is.double(v) && identical(attributes(v), list(dim = c(as.integer(n), as.integer(m))))
}

is_count <- function(v, n) all(is.na(v) | (v >= 0 & v <= max(n - 1, 0) & v == round(v)))

# NULL when the result is well formed, otherwise what is wrong with it.
check_result <- function(routine, a, res) {
  n <- length(a$x)
  has_names <- function(v, nm) is.list(v) && identical(attributes(v), list(names = nm))
  switch(routine,
    count_total_cpp = ,
    count_con_cpp = {
      if (!plain_double(res, n)) return("not a plain double vector of length n")
      if (!is_count(res, n)) return("a count outside 0 .. n - 1")
      brute <- if (routine == "count_total_cpp") brute_counts(a, a$radius)
      if (!is.null(brute)) {
        if (identical(a$zero_distance, "error") && brute$zero_pair) {
          return("coincident records under zero_distance = 'error' raised no error")
        }
        if (!identical(res, as.vector(brute$counts))) return("counts differ from every-pair counts")
      }
    },
    calculate_basal_area_simple = {
      if (!has_names(res, c("con_ba", "total_ba"))) return("wrong list or names")
      if (!plain_double(res$con_ba, n) || !plain_double(res$total_ba, n)) {
        return("an element is not a plain double vector of length n")
      }
    },
    calculate_basal_area_decay = {
      m <- length(a$mu_values)
      if (!has_names(res, c("con_ba_matrix", "total_ba_matrix"))) return("wrong list or names")
      if (!plain_matrix(res$con_ba_matrix, n, m) || !plain_matrix(res$total_ba_matrix, n, m)) {
        return("an element is not a plain n x m double matrix")
      }
    },
    calculate_neighborhood_multi_radius = {
      m <- length(a$r_values)
      nm <- c("r_values", "con_ba", "total_ba", "con_count", "total_count")
      if (!has_names(res, nm)) return("wrong list or names")
      if (!is.double(res$r_values) || length(res$r_values) != m ||
          !identical(as.vector(res$r_values), as.vector(suppressWarnings(as.double(a$r_values))))) {
        return("`r_values` element differs from the radii passed")
      }
      for (k in nm[-1]) {
        if (!plain_matrix(res[[k]], n, m)) return(paste(k, "is not a plain n x m double matrix"))
      }
      if (!is_count(res$total_count, n) || !is_count(res$con_count, n)) {
        return("a count outside 0 .. n - 1")
      }
      if (any(res$con_count > res$total_count, na.rm = TRUE)) return("con_count > total_count")
      brute <- brute_counts(a, a$r_values)
      if (!is.null(brute)) {
        if (!identical(a$zero_distance, "exclude") && brute$zero_pair &&
            (identical(a$zero_distance, "error") || !isFALSE(as.logical(a$inverse_distance)))) {
          return("coincident records raised no error")
        }
        if (!identical(as.vector(res$total_count), as.vector(brute$counts))) {
          return("total_count differs from every-pair counts")
        }
      }
    }
  )
  NULL
}

# Neighbour counts by testing every pair, for plots where the grid cannot
# matter: edge correction none, finite coordinates and radii small enough
# that squared distances do not overflow, and non-negative radii. NULL
# when the case is not such a plot. `radii` are the columns wanted; a
# candidate counts for radius r when d2 <= r_max^2 and sqrt(d2) <= r, the
# rule of the multi-radius routine, which is d2 <= r^2 when r = r_max.
brute_checked <- 0
brute_counts <- function(a, radii) {
  x <- a$x
  y <- a$y
  if (!identical(a$edge_correction, "none") || !is.numeric(x) || !is.numeric(y) ||
      !is.numeric(radii) || length(radii) == 0) {
    return(NULL)
  }
  x <- as.double(x)
  y <- as.double(y)
  radii <- as.double(radii)
  if (!all(is.finite(c(x, y))) || any(abs(c(x, y)) > 1e150) || length(x) != length(y) ||
      !all(is.finite(radii)) || any(radii < 0) || any(radii > 1e150)) {
    return(NULL)
  }
  r_max <- max(radii)
  d2 <- outer(x, x, "-")^2 + outer(y, y, "-")^2
  keep <- d2 <= r_max * r_max
  if (identical(a$zero_distance, "exclude")) keep <- keep & d2 != 0
  diag(keep) <- FALSE
  diag(d2) <- Inf
  counts <- vapply(radii, function(r) rowSums(keep & (r == r_max | sqrt(d2) <= r)) + 0,
                   numeric(length(x)))
  brute_checked <<- brute_checked + 1
  list(counts = matrix(counts, nrow = length(x)), zero_pair = any(d2 == 0))
}

call_routine <- function(routine, a) {
  do.call(get(routine, envir = ns), unname(a), quote = TRUE)
}

# Runs one case; returns "result", "error" or "warning", or stops the run on
# a fault.
run_case <- function(k, case) {
  before <- serialize(case$args, NULL)
  warned <- FALSE
  out <- tryCatch(
    withCallingHandlers(
      call_routine(case$routine, case$args),
      warning = function(w) {
        warned <<- TRUE
        invokeRestart("muffleWarning")
      }
    ),
    error = function(e) e
  )
  problem <- NULL
  if (inherits(out, "error")) {
    if (!allowed_error(conditionMessage(out))) {
      problem <- paste0("unexpected error: ", conditionMessage(out),
                        " [", paste(class(out), collapse = ", "), "]")
    }
  } else {
    problem <- check_result(case$routine, case$args, out)
  }
  if (is.null(problem) && !identical(before, serialize(case$args, NULL))) problem <- "an argument was modified"
  if (!is.null(problem)) {
    list(status = "fault", problem = problem)
  } else {
    list(status = if (inherits(out, "error")) "error" else "result", warned = warned,
         message = if (inherits(out, "error")) conditionMessage(out) else NA_character_)
  }
}

case_seed <- function(k) as.integer((seed * 1000003 + k) %% .Machine$integer.max)

make_case <- function(k) {
  set.seed(case_seed(k))
  random_case()
}

describe <- function(k, case) {
  cat(sprintf("case %d (seed %d): %s\n", k, seed, case$routine))
  utils::str(case$args, vec.len = 8, give.attr = TRUE)
}

# ---------------------------------------------------------------------------
# gctorture pass: small calls of every routine, each made once normally and
# once with a garbage collection at every allocation; any difference means an
# R object went unprotected.

torture_cases <- function() {
  sp <- c("a", "b", "a", NA, "NA", "b")
  x <- c(1, 2, 2, 5, 9, 1)
  y <- c(1, 1, 1, 5, 9, 3)
  ba <- c(0.1, 0.2, 0.3, 0.4, 0.5, 0.6)
  b <- c(0, 10, 0, 10)
  list(
    list("count_total_cpp", list(x, y, 2, "none", NULL, "include")),
    list("count_total_cpp", list(x, y, 2, "safe", b, "exclude")),
    list("count_total_cpp", list(x, y, 2, "none", NULL, "error")),
    list("count_total_cpp", list(1:6, y, 2L, "none", c(0L, 10L, 0L, 10L), "include")),
    list("count_con_cpp", list(sp, x, y, 3, "none", NULL, "include")),
    list("count_con_cpp", list(factor(sp), x, y, 3, "safe", b, "exclude")),
    list("count_con_cpp", list(1:6, x, y, 3, "none", NULL, "include")),
    list("count_con_cpp", list(as.name("a"), 1, 1, 3, "none", NULL, "include")),
    list("calculate_basal_area_simple", list(sp, x, y, ba, 3, FALSE, "none", NULL, "include")),
    list("calculate_basal_area_simple", list(sp, x, y, ba, 3, TRUE, "safe", b, "exclude")),
    list("calculate_basal_area_simple", list(sp, x, y, ba, 3, TRUE, "none", NULL, "include")),
    list("calculate_basal_area_decay",
         list(c(1, 5), sp, x, y, ba, 4, "exponential", "none", NULL, "include")),
    list("calculate_basal_area_decay",
         list(3, sp, x, y, ba, 4, "exponential-normal", "safe", b, "exclude")),
    list("calculate_basal_area_decay",
         list(numeric(0), sp, x, y, ba, 4, "exponential", "none", NULL, "include")),
    list("calculate_neighborhood_multi_radius",
         list(sp, x, y, ba, c(4, 1, 2), FALSE, "none", NULL, "include")),
    list("calculate_neighborhood_multi_radius",
         list(sp, x, y, ba, c(3, 3), TRUE, "safe", b, "exclude")),
    list("calculate_neighborhood_multi_radius",
         list(sp, x, y, ba, c(1, -1), TRUE, "none", NULL, "include")),
    list("calculate_neighborhood_multi_radius",
         list(sp, x, y, list(1), 2, TRUE, "none", NULL, "include"))
  )
}

run_torture <- function() {
  faults <- 0
  capture <- function(routine, a) {
    tryCatch(call_routine(routine, a), error = function(e) conditionMessage(e))
  }
  for (tc in torture_cases()) {
    plain <- capture(tc[[1]], tc[[2]])
    gctorture(TRUE)
    tortured <- capture(tc[[1]], tc[[2]])
    gctorture(FALSE)
    if (!identical(plain, tortured)) {
      faults <- faults + 1
      cat("gctorture: different result for", tc[[1]], "\n")
    }
  }
  cat(sprintf("gctorture: %d calls, %d differences\n", length(torture_cases()), faults))
  faults
}

# ---------------------------------------------------------------------------
# Main

if (!is.null(replay)) {
  k <- as.integer(replay)
  case <- make_case(k)
  describe(k, case)
  r <- run_case(k, case)
  print(r)
  quit(status = if (r$status == "fault") 1 else 0)
}

start <- Sys.time()
k <- 0
faults <- 0
tally <- list()
messages <- character(0)
while (k < max_cases && as.numeric(Sys.time() - start, units = "secs") < seconds) {
  k <- k + 1
  case <- make_case(k)
  if (!is.null(trace_file)) writeLines(as.character(k), trace_file)
  if (verbose) describe(k, case)
  r <- run_case(k, case)
  key <- paste(case$routine, r$status)
  tally[[key]] <- (if (is.null(tally[[key]])) 0 else tally[[key]]) + 1
  if (r$status == "error") messages <- c(messages, r$message)
  if (r$status == "fault") {
    faults <- faults + 1
    cat(sprintf("FAULT in case %d (%s): %s\n", k, case$routine, r$problem))
    if (faults <= 3) describe(k, case)
  }
}
elapsed <- as.numeric(Sys.time() - start, units = "secs")

cat(sprintf("fuzz: seed %d, %d cases in %.1f s, %d counts checked pair by pair\n", seed, k,
            elapsed, brute_checked))
for (key in sort(names(tally))) cat(sprintf("  %-50s %6d\n", key, tally[[key]]))
if (verbose && length(messages)) {
  cat("errors raised:\n")
  tab <- sort(table(messages), decreasing = TRUE)
  for (m in names(tab)) cat(sprintf("  %6d  %s\n", tab[[m]], m))
}
if (torture) faults <- faults + run_torture()
set.seed(NULL)
if (faults > 0) {
  cat(sprintf("fuzz: %d faults\n", faults))
  quit(status = 1)
}
cat("fuzz: no faults\n")
