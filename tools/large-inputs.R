# Large plots by hand: a million trees, radii up to 50 m. For every routine
# reports the time and the peak memory of one full call, and how fast an
# interrupt (SIGINT, as Ctrl-C sends) ends a call that is still running.
# It reports, it does not assert; it takes a few minutes on two cores.
#
# Usage (mirel installed in a library on R_LIBS):
#   Rscript --vanilla tools/large-inputs.R [n, default 1e6] [radius, default 50]
#   Rscript --vanilla tools/large-inputs.R extremes
#
# `extremes` times only the interrupts, on inputs that put a lot of work
# between two records: a million trees inside 10 m x 10 m with a radius of
# 5 m (a grid cell holds a quarter of them), and 100,000 radii or decay
# parameters on a thousand trees. Every call should stop well within a
# second of the signal.

args <- commandArgs(TRUE)
library(mirel)
ns <- asNamespace("mirel")

interrupt_after <- function(seconds) {
  system(sprintf("(sleep %g; kill -INT %d)", seconds, Sys.getpid()), wait = FALSE)
}

# Seconds from the signal, sent `after` seconds into the call, to the end of
# the call; or what happened instead.
interrupt_delay <- function(call, after = 2) {
  finished <- NULL
  started <- Sys.time()
  interrupt_after(after)
  outcome <- tryCatch({
    call()
    finished <- Sys.time()
    Sys.sleep(after + 10)
    "no signal"
  }, interrupt = function(i) if (is.null(finished)) "interrupted" else "finished first")
  if (outcome == "interrupted") {
    delay <- as.numeric(Sys.time() - started, units = "secs") - after
    outcome <- sprintf("interrupted %.2f s after the signal", delay)
  }
  outcome
}

if (identical(args[1], "extremes")) {
  set.seed(1)
  n <- 1e6
  crowd <- list(x = runif(n, 0, 10), y = runif(n, 0, 10),
                species = sample(letters[1:5], n, TRUE), ba = runif(n))
  few <- list(x = runif(1000, 0, 10), y = runif(1000, 0, 10),
              species = sample(letters[1:5], 1000, TRUE), ba = runif(1000))
  many <- seq(0.5, 5, length.out = 1e5)
  extremes <- list(
    count_total_cpp = function() ns$count_total_cpp(crowd$x, crowd$y, 5, "none", NULL, "include"),
    count_con_cpp = function() {
      ns$count_con_cpp(crowd$species, crowd$x, crowd$y, 5, "none", NULL, "include")
    },
    calculate_basal_area_simple = function() {
      ns$calculate_basal_area_simple(crowd$species, crowd$x, crowd$y, crowd$ba, 5, FALSE, "none",
                                     NULL, "include")
    },
    calculate_basal_area_decay = function() {
      ns$calculate_basal_area_decay(c(1, 2, 3), crowd$species, crowd$x, crowd$y, crowd$ba, 5,
                                    "exponential", "none", NULL, "include")
    },
    calculate_neighborhood_multi_radius = function() {
      ns$calculate_neighborhood_multi_radius(crowd$species, crowd$x, crowd$y, crowd$ba,
                                             c(1, 2, 5), FALSE, "none", NULL, "include")
    },
    `decay, 1e5 parameters` = function() {
      ns$calculate_basal_area_decay(many, few$species, few$x, few$y, few$ba, 5, "exponential",
                                    "none", NULL, "include")
    },
    `multi-radius, 1e5 radii` = function() {
      ns$calculate_neighborhood_multi_radius(few$species, few$x, few$y, few$ba, many, FALSE,
                                             "none", NULL, "include")
    }
  )
  for (name in names(extremes)) {
    invisible(gc())
    cat(sprintf("%-36s %s\n", name, interrupt_delay(extremes[[name]])))
  }
  quit(save = "no")
}

n <- if (length(args) >= 1) as.numeric(args[1]) else 1e6
radius <- if (length(args) >= 2) as.numeric(args[2]) else 50

status_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
reset_peak <- function() try(cat("5", file = "/proc/self/clear_refs"), silent = TRUE)

# Half a tree per square metre, about a tropical census plot's density.
set.seed(1)
side <- sqrt(n / 0.5)
plot <- list(
  x = runif(n, 0, side), y = runif(n, 0, side),
  species = sample(sprintf("sp%03d", 1:300), n, replace = TRUE),
  ba = rexp(n, 50)
)
bounds <- c(0, side, 0, side)
cat(sprintf("%.0f trees on %.0f x %.0f m, radius %g m; inputs %.0f MB\n", n, side, side, radius,
            as.numeric(object.size(plot)) / 2^20))

calls <- list(
  count_total_cpp = function() {
    ns$count_total_cpp(plot$x, plot$y, radius, "safe", bounds, "exclude")
  },
  count_con_cpp = function() {
    ns$count_con_cpp(plot$species, plot$x, plot$y, radius, "safe", bounds, "exclude")
  },
  calculate_basal_area_simple = function() {
    ns$calculate_basal_area_simple(plot$species, plot$x, plot$y, plot$ba, radius, TRUE, "safe",
                                   bounds, "exclude")
  },
  calculate_basal_area_decay = function() {
    ns$calculate_basal_area_decay(c(5, 10, 20), plot$species, plot$x, plot$y, plot$ba, radius,
                                  "exponential", "safe", bounds, "exclude")
  },
  calculate_neighborhood_multi_radius = function() {
    ns$calculate_neighborhood_multi_radius(plot$species, plot$x, plot$y, plot$ba,
                                           c(5, 10, 20, radius), FALSE, "safe", bounds,
                                           "exclude")
  }
)

for (name in names(calls)) {
  invisible(gc())
  base <- status_mb("VmRSS")
  reset_peak()
  t <- system.time(res <- calls[[name]]())[["elapsed"]]
  peak <- status_mb("VmHWM") - base
  rm(res)
  invisible(gc())
  # Interrupt a second call two seconds in; the time past that is the delay.
  # A call that ends first waits for the signal, so that it lands here.
  outcome <- interrupt_delay(calls[[name]])
  cat(sprintf("%-36s %7.1f s  peak +%6.0f MB  %s\n", name, t, peak, outcome))
}
