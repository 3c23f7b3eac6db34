# One progress bar for a call, whatever does its work: the R loop over the
# groups of `by` and the compiled scans report the share of the work done to
# the same function, made here, and nowhere else decides whether a bar is
# shown or draws one. `options(mirel.progress = FALSE)` turns it off; a
# function there receives the share (a number from 0 to 1) instead of a bar
# being drawn, in any session; otherwise a text bar is drawn on the console
# in interactive sessions, once the call has run for a second and looks set
# to take three seconds or more. Within one pass over the stems the share
# shown never goes back, so the many scans of one pass (the levels of BAL,
# the parts of a plot) move one bar forward; each pass (each index of one
# call) shows its own.

# The reporter of one call: a function of the share done, or NULL when no
# progress is to be shown.
progress_reporter <- function() {
  opt <- getOption("mirel.progress", TRUE)
  show <- if (is.function(opt)) {
    function(share) {
      opt(share)
      TRUE
    }
  } else if (isFALSE(opt) || !interactive()) {
    return(NULL)
  } else {
    console_bar()
  }
  last <- -1L
  function(share) {
    percent <- as.integer(floor(100 * min(1, max(0, share))))
    if (percent <= last) return(invisible())
    if (!isFALSE(show(share))) last <<- percent
    invisible()
  }
}

# A text bar on the console, drawn once the call has run for a second and
# looks set to take three seconds or more; FALSE while it is not shown.
console_bar <- function() {
  start <- proc.time()[["elapsed"]]
  shown <- FALSE
  function(share) {
    if (!shown) {
      elapsed <- proc.time()[["elapsed"]] - start
      if (elapsed < 1 || share <= 0 || elapsed / share < 3) return(FALSE)
      shown <<- TRUE
    }
    percent <- as.integer(floor(100 * min(1, share)))
    filled <- percent * PROGRESS_WIDTH %/% 100
    cat(sprintf("\r|%s%s| %3d%%", strrep("=", filled), strrep(" ", PROGRESS_WIDTH - filled),
                percent), file = stderr())
    if (percent == 100L) cat("\n", file = stderr())
    TRUE
  }
}

PROGRESS_WIDTH <- 40L

# Evaluates `expr` (calls of the compiled routines) with their progress
# reported to `report` as the share `from + share * span` of the call's
# work; without a reporter, with the routines' progress off.
with_progress <- function(report, expr, from = 0, span = 1) {
  old <- options(mirel.progress = if (is.null(report)) FALSE else function(share) {
    report(from + share * span)
  })
  on.exit(options(old))
  expr
}
