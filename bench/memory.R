# Peak memory of one call of each mirel statistic, each in a fresh R process
# (so that no memory freed by an earlier call is reused), next to the size of
# its inputs and outputs. Run by hand from the repository root:
#
#   Rscript bench/memory.R [N]        # N trees, uniform, default 250000
#
# Growth of the peak resident set during the call, measured through
# /proc/self/status after resetting the peak (/proc/self/clear_refs).

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.numeric(args[1]) else 250000
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "sim.R"))
plot_file <- tempfile(fileext = ".rds")
saveRDS(sim_plot(n), plot_file)

calls <- c(
  count_total = "mirel:::count_total_cpp(p$x, p$y, 20, 'none', p$bounds, 'include')",
  count_con = "mirel:::count_con_cpp(p$species, p$x, p$y, 20, 'none', p$bounds, 'include')",
  basal_area = "mirel:::calculate_basal_area_simple(p$species, p$x, p$y, p$ba, 20, FALSE, 'none', p$bounds, 'include')",
  basal_area_inverse = "mirel:::calculate_basal_area_simple(p$species, p$x, p$y, p$ba, 20, TRUE, 'none', p$bounds, 'exclude')",
  decay_3mu = "mirel:::calculate_basal_area_decay(c(5, 10, 20), p$species, p$x, p$y, p$ba, 20, 'exponential', 'none', p$bounds, 'include')",
  multi_radius_4 = "mirel:::calculate_neighborhood_multi_radius(p$species, p$x, p$y, p$ba, c(5, 10, 15, 20), FALSE, 'none', p$bounds, 'include')"
)
child <- function(call) {
  code <- sprintf(paste(
    "suppressMessages(library(mirel)); p <- readRDS('%s');",
    "kb <- function(f) { s <- readLines('/proc/self/status'); as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', s[startsWith(s, f)])) };",
    "invisible(gc()); cat('5', file = '/proc/self/clear_refs'); before <- kb('VmRSS:');",
    "out <- %s; peak <- kb('VmHWM:');",
    "cat((peak - before) / 1024, as.numeric(object.size(out)) / 2^20, '\\n')"), plot_file, call)
  as.numeric(strsplit(system2("Rscript", c("-e", shQuote(code)), stdout = TRUE), " ")[[1]])
}
p <- readRDS(plot_file)
inputs_mb <- (as.numeric(object.size(p$x)) * 3 + n * 8) / 2^20  # x, y, ba and the species pointers
res <- t(vapply(calls, child, numeric(2)))
tab <- data.frame(statistic = names(calls), peak_growth_MB = round(res[, 1], 1),
                  output_MB = round(res[, 2], 1), inputs_MB = round(inputs_mb, 1))
print(tab, row.names = FALSE)
unlink(plot_file)
