# The routines on several threads give the same bytes as on one, raise the
# same errors, and read the thread count from options(mirel.threads) or
# MIREL_THREADS.

# Every routine on plot `p` under one option set; an error is kept as its
# message, so that errors are compared too.
all_routines <- function(p, radius, edge, zero, inverse, bounds = NULL) {
  run <- function(expr) tryCatch(expr, error = function(e) conditionMessage(e))
  list(
    total = run(mirel:::count_total_cpp(p$x, p$y, radius, edge, bounds, zero)),
    con = run(mirel:::count_con_cpp(p$species, p$x, p$y, radius, edge, bounds, zero)),
    ba = run(mirel:::calculate_basal_area_simple(p$species, p$x, p$y, p$ba, radius, inverse,
                                                 edge, bounds, zero)),
    exp = run(mirel:::calculate_basal_area_decay(c(2, 5, 9), p$species, p$x, p$y, p$ba, radius,
                                                 "exponential", edge, bounds, zero)),
    norm = run(mirel:::calculate_basal_area_decay(c(3, 1.5), p$species, p$x, p$y, p$ba, radius,
                                                  "exponential-normal", edge, bounds, zero)),
    multi = run(mirel:::calculate_neighborhood_multi_radius(p$species, p$x, p$y, p$ba,
                                                            c(radius, radius / 2, radius / 3),
                                                            inverse, edge, bounds, zero))
  )
}

# Plots of `n` stems; coordinates rounded to half metres where coincident
# stems are wanted.
thread_plot <- function(n, x, y, seed) {
  set.seed(seed)
  list(x = x, y = y, species = sample(c("a", "b", "c", NA), n, replace = TRUE),
       ba = runif(n, 0.01, 0.5))
}
thread_designs <- function() {
  set.seed(11)
  centres <- cbind(runif(6, 10, 90), runif(6, 10, 50))
  k <- sample.int(6, 700, replace = TRUE)
  nan_x <- runif(600, 0, 80)
  nan_y <- runif(600, 0, 40)
  nan_x[c(3, 70, 300)] <- c(NA, NaN, NaN)
  nan_y[c(5, 70, 420)] <- c(NaN, NA, NaN)
  list(
    clustered = list(p = thread_plot(700, centres[k, 1] + rnorm(700, 0, 2),
                                     centres[k, 2] + rnorm(700, 0, 2), 1), radius = 6),
    dense_cell = list(p = thread_plot(500, runif(500, 0, 1), runif(500, 0, 1), 2), radius = 5),
    # Half the stems in a 2 x 2 m patch across grid lines, half spread out:
    # the decay sums sweep the patch's tile in tasks (bands of its visits by
    # parts of its rows) on several threads.
    dense_patch = list(p = thread_plot(800, c(runif(400, 0, 60), runif(400, 34, 36)),
                                       c(runif(400, 0, 40), runif(400, 9, 11)), 6),
                       radius = 5),
    nan_coordinates = list(p = thread_plot(600, nan_x, nan_y, 3), radius = 7),
    coincident = list(p = thread_plot(800, round(runif(800, 0, 30)), round(runif(800, 0, 20)), 4),
                      radius = 3),
    safe_edge = list(p = thread_plot(900, runif(900, 0, 60), runif(900, 0, 60), 5), radius = 8,
                     edge = "safe", bounds = c(0, 60, 0, 60))
  )
}

test_that("every routine gives the same bytes on 1, 2, 3 and 7 threads", {
  # No size below which a call stays on one thread, and small decay tiles,
  # so that these small plots are split between the threads.
  withr_opts <- options(mirel.parallel_from = 0, mirel.decay_tile_records = 60)
  on.exit(options(withr_opts))
  for (nm in names(thread_designs())) {
    d <- thread_designs()[[nm]]
    edge <- if (is.null(d$edge)) "none" else d$edge
    for (zero in c("include", "exclude", "error")) {
      for (inverse in c(FALSE, TRUE)) {
        options(mirel.threads = 1)
        one <- serialize(all_routines(d$p, d$radius, edge, zero, inverse, d$bounds), NULL)
        for (threads in c(2, 3, 7)) {
          options(mirel.threads = threads)
          many <- serialize(all_routines(d$p, d$radius, edge, zero, inverse, d$bounds), NULL)
          expect_identical(many, one,
                           label = sprintf("%s, %s, inverse %s, %d threads", nm, zero, inverse,
                                           threads))
        }
      }
    }
  }
  options(mirel.threads = NULL)
})

test_that("results on several threads match on every kernel level", {
  old <- options(mirel.parallel_from = 0, mirel.decay_tile_records = 100)
  on.exit(options(old))
  d <- thread_designs()$clustered
  options(mirel.threads = 1, mirel.kernels = NULL)
  one <- serialize(all_routines(d$p, d$radius, "none", "exclude", TRUE), NULL)
  for (level in c("portable", "avx2")) {
    options(mirel.threads = 4, mirel.kernels = level)
    expect_identical(serialize(all_routines(d$p, d$radius, "none", "exclude", TRUE), NULL), one,
                     label = level)
  }
  options(mirel.kernels = NULL, mirel.threads = NULL)
})

test_that("a coincident pair met by a worker raises the single-threaded error", {
  old <- options(mirel.parallel_from = 0, mirel.decay_tile_records = 60)
  on.exit(options(old))
  set.seed(6)
  n <- 3000
  p <- thread_plot(n, runif(n, 0, 100), runif(n, 0, 100), 6)
  # One coincident pair, far into the plot's storage order.
  p$x[n] <- p$x[n - 1] <- 97.25
  p$y[n] <- p$y[n - 1] <- 98.75
  msg <- "Distinct records have identical coordinates; set `zero_distance` to 'include' or 'exclude'"
  inv <- "`zero_distance = 'include'` is undefined for inverse-distance weighting; use 'exclude'"
  for (threads in c(1, 2, 5)) {
    options(mirel.threads = threads)
    got <- all_routines(p, 4, "none", "error", FALSE)
    for (st in names(got)) expect_identical(got[[st]], msg, label = paste(st, threads))
    got <- all_routines(p, 4, "none", "include", TRUE)
    expect_identical(got$ba, inv)
    expect_identical(got$multi, inv)
  }
  # Coincident pairs in a dense patch, whose tile the decay sums sweep in
  # tasks that wait for one another: the run stops at the pair, and so do
  # the tasks waiting for the one that met it, rather than wait for ever.
  m <- 2000
  q <- thread_plot(400 + m, c(runif(400, 0, 60), runif(m, 34, 36)),
                   c(runif(400, 0, 40), runif(m, 9, 11)), 7)
  for (at in seq(1000, 2000, by = 200)) {
    r <- q
    r$x[at + 100] <- r$x[at]
    r$y[at + 100] <- r$y[at]
    for (threads in c(2, 3, 7)) {
      options(mirel.threads = threads)
      got <- tryCatch(mirel:::calculate_basal_area_decay(c(2, 5, 9), r$species, r$x, r$y, r$ba, 5,
                                                         "exponential", "none", NULL, "error"),
                      error = conditionMessage)
      expect_identical(got, msg, label = paste("patch, pair at", at, threads, "threads"))
    }
  }
  options(mirel.threads = NULL)
})

test_that("the thread count is read from mirel.threads, then MIREL_THREADS", {
  x <- c(0, 1, 5)
  y <- c(0, 0, 0)
  count <- function() mirel:::count_total_cpp(x, y, 2, "none", NULL, "include")
  old <- options(mirel.threads = NULL)
  on.exit(options(old))
  for (good in list(1, 2L, 3, 64, 1e6)) {
    options(mirel.threads = good)
    expect_identical(count(), c(1, 1, 0), label = format(good))
  }
  opt_msg <- "Option `mirel.threads` must be a single whole number of threads, 1 or more"
  for (bad in list(0, -1, 1.5, NA_integer_, NaN, Inf, c(1, 2), "2", TRUE, list(2))) {
    options(mirel.threads = bad)
    expect_error(count(), opt_msg, fixed = TRUE, label = deparse(bad))
  }
  options(mirel.threads = NULL)
  env_msg <- "Environment variable `MIREL_THREADS` must be a single whole number of threads, 1 or more"
  old_env <- Sys.getenv("MIREL_THREADS", unset = NA)
  on.exit(if (is.na(old_env)) Sys.unsetenv("MIREL_THREADS") else
    Sys.setenv(MIREL_THREADS = old_env), add = TRUE)
  for (bad in c("0", "two", "2.5", "-3", "3 x")) {
    Sys.setenv(MIREL_THREADS = bad)
    expect_error(count(), env_msg, fixed = TRUE, label = bad)
  }
  for (good in c("1", "4", "", "3 ")) {
    Sys.setenv(MIREL_THREADS = good)
    expect_identical(count(), c(1, 1, 0), label = good)
  }
  # The option wins over the variable.
  Sys.setenv(MIREL_THREADS = "two")
  options(mirel.threads = 2)
  expect_identical(count(), c(1, 1, 0))
})

test_that("the option and the variable take the same thread counts", {
  # Each row: a value as the option holds it, the same as the variable's
  # text, and whether it is a valid thread count. Both are read by the same
  # rules (white space around the text ignored, numbers as as.numeric()
  # reads them, counts above 1024 capped rather than refused), and refused
  # with the same message.
  cases <- list(
    list(option = 2, env = "2", ok = TRUE),
    list(option = 2L, env = " 2", ok = TRUE),
    list(option = 2, env = "2 ", ok = TRUE),
    list(option = 2, env = "\t2\n", ok = TRUE),
    list(option = 2, env = "2.0", ok = TRUE),
    list(option = 1e3, env = "1e3", ok = TRUE),
    list(option = 1e9, env = "1e9", ok = TRUE),
    list(option = 1e9, env = "1000000000", ok = TRUE),
    list(option = 1e300, env = "1e300", ok = TRUE),
    list(option = 0, env = "0", ok = FALSE),
    list(option = -2, env = "-2", ok = FALSE),
    list(option = 2.5, env = "2.5", ok = FALSE),
    list(option = Inf, env = "Inf", ok = FALSE),
    list(option = NaN, env = "NaN", ok = FALSE),
    list(option = NA_real_, env = "NA", ok = FALSE),
    list(option = 1e400, env = "1e400", ok = FALSE),
    list(option = factor(2), env = "2 threads", ok = FALSE),
    list(option = factor("2"), env = "two", ok = FALSE)
  )
  x <- c(0, 1, 5)
  y <- c(0, 0, 0)
  count <- function() mirel:::count_total_cpp(x, y, 2, "none", NULL, "include")
  old <- options(mirel.threads = NULL)
  old_env <- Sys.getenv("MIREL_THREADS", unset = NA)
  on.exit({
    options(old)
    if (is.na(old_env)) Sys.unsetenv("MIREL_THREADS") else Sys.setenv(MIREL_THREADS = old_env)
  })
  msg <- "must be a single whole number of threads, 1 or more; set it with"
  for (case in cases) {
    label <- paste0("option ", deparse(case$option), ", variable \"", case$env, "\"")
    Sys.unsetenv("MIREL_THREADS")
    options(mirel.threads = case$option)
    if (case$ok) expect_identical(count(), c(1, 1, 0), label = label)
    else expect_error(count(), paste("Option `mirel.threads`", msg), fixed = TRUE, label = label)
    options(mirel.threads = NULL)
    Sys.setenv(MIREL_THREADS = case$env)
    if (case$ok) expect_identical(count(), c(1, 1, 0), label = label)
    else expect_error(count(), paste("Environment variable `MIREL_THREADS`", msg), fixed = TRUE,
                      label = label)
  }
  # A blank variable is unset, as an empty one is.
  Sys.setenv(MIREL_THREADS = "  ")
  expect_identical(count(), c(1, 1, 0))
})

test_that("a time limit stops a long call with R's own error", {
  # Every stem in one cell: some 10^10 candidate tests, stopped after 0.3 s.
  set.seed(7)
  n <- 1e5
  x <- runif(n)
  y <- runif(n)
  for (threads in c(1, 2)) {
    options(mirel.threads = threads)
    setTimeLimit(elapsed = 0.3, transient = TRUE)
    err <- tryCatch(mirel:::count_total_cpp(x, y, 5, "none", NULL, "include"),
                    error = function(e) e, interrupt = function(e) e)
    setTimeLimit()
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), "elapsed time limit", label = paste(threads, "threads"))
  }
  options(mirel.threads = NULL)
})

test_that("a function in mirel.progress receives the share of the work done", {
  # 24,000 stems in one cell, decay sums for three mu: some 8.6e8 weights,
  # a second or so here, so that even a machine ten times faster passes
  # several 20 ms reports (a count of the same stems can end within two).
  set.seed(3)
  n <- 24000
  x <- runif(n)
  y <- runif(n)
  w <- runif(n)
  sp <- rep("a", n)
  first <- NULL
  for (threads in c(1, 2)) {
    seen <- numeric(0)
    old <- options(mirel.threads = threads, mirel.parallel_from = 0,
                   mirel.progress = function(share) seen[length(seen) + 1] <<- share)
    expect_silent(got <- mirel:::calculate_basal_area_decay(c(1, 2, 3), sp, x, y, w, 5,
                                                            "exponential", "none", NULL,
                                                            "include"))
    options(old)
    if (is.null(first)) first <- got else expect_identical(got, first)
    expect_gt(length(seen), 2)
    expect_true(all(diff(seen) > 0) && all(seen >= 0 & seen <= 1), label = paste(threads))
    expect_identical(seen[length(seen)], 1)
  }
  # An error in the function stops the call with that error.
  old <- options(mirel.threads = 1, mirel.progress = function(share) stop("no more"))
  on.exit(options(old))
  expect_error(mirel:::count_total_cpp(x, y, 5, "none", NULL, "include"), "no more")
})

test_that("no progress bar is drawn outside an interactive session", {
  old <- options(mirel.parallel_from = 0, mirel.threads = 2, mirel.progress = TRUE)
  on.exit(options(old))
  d <- thread_designs()$clustered
  expect_silent(all_routines(d$p, d$radius, "none", "include", FALSE))
})
