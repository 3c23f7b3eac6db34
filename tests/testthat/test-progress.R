# One progress reporter for the R loop over groups and the compiled scans.

test_that("a function in mirel.progress sees the share of one plot's scan and of many groups", {
  set.seed(3)
  d <- data.frame(x = runif(20000), y = runif(20000))
  seen <- numeric(0)
  old <- options(mirel.threads = 1, mirel.progress = function(share) seen[length(seen) + 1] <<- share)
  on.exit(options(old))
  one <- add_neighbourhood(d, 5, species = NULL)
  expect_gt(length(seen), 2)
  expect_true(all(diff(seen) > 0) && all(seen >= 0 & seen <= 1))
  expect_identical(seen[length(seen)], 1)
  # Many small plots: the share of the groups done, ending at 1; the scans
  # of the groups report nothing of their own.
  seen <- numeric(0)
  g <- data.frame(x = runif(3000, 0, 10), y = runif(3000, 0, 10), plot = rep(1:300, each = 10),
                  ba = runif(3000))
  res <- add_neighbourhood(g, 2, species = NULL, ba = "ba", by = "plot", bounds = c(0, 10, 0, 10))
  expect_gt(length(seen), 2)
  expect_true(all(diff(seen) > 0))
  expect_identical(seen[length(seen)], 1)
  options(old)
  expect_identical(res, add_neighbourhood(g, 2, species = NULL, ba = "ba", by = "plot",
                                          bounds = c(0, 10, 0, 10)))
})

test_that("the console bar never moves back and is silent outside interactive sessions", {
  old <- options(mirel.progress = FALSE)
  on.exit(options(old))
  expect_null(mirel:::progress_reporter())
  options(mirel.progress = TRUE)
  if (!interactive()) expect_null(mirel:::progress_reporter())
  # A drawing reporter, as an interactive session gets it: nothing in the
  # first second, then a bar once the call looks set to take 3 s or more.
  drawing_reporter <- function() {
    f <- mirel:::progress_reporter
    environment(f) <- list2env(list(interactive = function() TRUE), parent = environment(f))
    f()
  }
  report <- drawing_reporter()
  out <- capture.output(type = "message", {
    report(0.01)
    Sys.sleep(1.05)
    report(0.1)
    report(0.5)
    report(0.4)
    report(1)
  })
  text <- paste(out, collapse = "")
  expect_false(grepl(" 1%", text, fixed = TRUE))
  expect_match(text, "50%", fixed = TRUE)
  expect_match(text, "100%", fixed = TRUE)
  expect_false(grepl("40%", text, fixed = TRUE))
})

test_that("one plot whose records are not its rows still reports its scan's progress", {
  # Unmapped stems make the records a subset of the rows.
  set.seed(4)
  d <- data.frame(x = c(runif(20000), NA), y = c(runif(20000), 1))
  seen <- numeric(0)
  old <- options(mirel.threads = 1, mirel.progress = function(share) seen[length(seen) + 1] <<- share)
  on.exit(options(old))
  add_neighbourhood(d, 5, species = NULL)
  expect_gt(length(seen), 2)
  expect_true(all(diff(seen) > 0))
  expect_identical(seen[length(seen)], 1)
})
