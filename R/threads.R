#' Threads and progress
#'
#' The statistics run their compiled scan on several threads. The results do
#' not depend on the number of threads: every stem's sums are added by one
#' thread, contribution by contribution in a fixed order, so one thread and
#' sixty-four give the same numbers to the last bit.
#'
#' @section Threads and progress:
#' The statistics use all cores by default. Set the number of threads with
#' `options(mirel.threads = n)` or the environment variable `MIREL_THREADS`;
#' `1` runs on R's own thread alone. Small calls stay on one thread. A long
#' call shows a progress bar in an interactive session; turn it off with
#' `options(mirel.progress = FALSE)`. See [mirel-threads] for the details.
#'
#' @section How the number of threads is chosen:
#' 1. The option `mirel.threads`, when it is set: a single whole number, 1 or
#'    more (`options(mirel.threads = 4)`). Set it to `NULL` to go back to the
#'    default.
#' 2. Otherwise the environment variable `MIREL_THREADS`, when it is set and
#'    not empty (`MIREL_THREADS=4` in `.Renviron` or the shell).
#' 3. Otherwise every core the system reports (logical cores, as
#'    [parallel::detectCores()] counts them).
#'
#' Whatever was asked, two limits apply: at most 2 threads under
#' `R CMD check` (when `_R_CHECK_LIMIT_CORES_` is set to anything but
#' `"false"`, or `_R_CHECK_PACKAGE_NAME_` is set), as CRAN's policy asks,
#' and at most `OMP_THREAD_LIMIT` threads where that variable is set, so
#' that a cluster job limited to a few cores stays within them.
#'
#' The option and the variable take the same values, by the same rules: a
#' whole number of 1 or more, where a number above 1024 means 1024. The
#' option holds it as a number (`2` or `2L`; a factor, a string or a logical
#' is refused); the variable holds it as text, read as [as.numeric()] reads
#' it, so surrounding white space is ignored and `"2"`, `" 2 "`, `"2.0"` and
#' `"2e0"` are alike. A blank variable counts as unset. Any other value of
#' either is an error naming the setting, before the call starts.
#'
#' A call whose work is small (about four million candidate pairs or fewer:
#' a plot of some 10,000 stems at a 10 m radius, or one group of a `by`
#' analysis) stays on one thread, where starting threads would cost more
#' than it saves. Within a call, the stems are split between the threads by grid
#' cells (counts, basal areas, several radii) or by tiles of cells (decay
#' kernels).
#'
#' On a machine shared with other work, or inside code that runs mirel in
#' several processes already (a `parallel::mclapply()` over null-model
#' replicates, say), set `options(mirel.threads = 1)` in those processes so
#' that the cores are not oversubscribed.
#'
#' @section Interrupts and time limits:
#' Ctrl-C (Esc in RStudio) stops a call within a fraction of a second, on
#' any number of threads, and returns no partial result. A time limit set
#' with [setTimeLimit()] stops a call with R's usual "reached elapsed time
#' limit" error.
#'
#' @section Progress:
#' A call that has run for a second and looks set to take three seconds or
#' more shows a text progress bar on the console (work done over work
#' planned), in interactive sessions only. Nothing is shown in
#' `Rscript`, `R CMD BATCH`, knitr or other non-interactive sessions, or
#' when `options(mirel.progress = FALSE)`.
#'
#' A call over many groups (`by`) shows the share of the groups done on the
#' same bar. Within one pass over the stems the bar moves forward only, so
#' the many scans of BAL move one bar; a call that makes several passes
#' (several indices) shows one bar per pass.
#'
#' When `mirel.progress` is a function, no bar is drawn: the function is
#' called with the share of the work done, a number from 0 to 1, each time
#' that share passes a whole percent (for many groups, about every
#' hundredth of the groups) and with 1 at the end, in any session.
#' Code that runs mirel within work of its own can so show one progress bar
#' for all of it, for instance through a `progressr` progressor. An error
#' raised by the function stops the call.
#'
#' @name mirel-threads
#' @aliases mirel.threads mirel.progress
#' @examples
#' op <- options(mirel.threads = 2)
#' n2 <- neighbour_count(example_plot$x, example_plot$y, radius = 10)
#' options(mirel.threads = 1)
#' n1 <- neighbour_count(example_plot$x, example_plot$y, radius = 10)
#' identical(n1, n2)
#' options(op)
NULL
