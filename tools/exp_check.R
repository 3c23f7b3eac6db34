# Compares the exponential of src/vexp.cpp, by each of its paths, with R's
# exp() bit for bit, over arguments across its whole range:
#   Rscript tools/exp_check.R [SCALE]
# SCALE (default 1) multiplies the number of random arguments (about 41
# million at 1). R's exp() is the C library's; the two agree where that is
# glibc's exp as built for x86-64 CPUs with FMA (glibc 2.28 or later).
args <- commandArgs(trailingOnly = TRUE)
scale <- if (length(args)) as.numeric(args[1]) else 1
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
Rcpp::sourceCpp(file.path(here, "exp_check.cpp"), cacheDir = tempfile())

set.seed(20261217)
n <- function(k) round(k * scale)
# Arguments near the ends of each range of the algorithm, step by step.
around <- function(v, k = 200) {
  u <- v
  for (i in seq_len(k)) u <- c(u, v * (1 + i * 2^-52), v * (1 - i * 2^-52))
  u
}
edges <- c(2^-54, 512, 1024, 708.3964185322641, 709.782712893384, 745.1332191019411,
           744.4400719213812, 745.1332191019412, 746, 1075 * log(2))
special <- c(0, -0, Inf, -Inf, NaN, NA, -NaN, .Machine$double.xmax, -.Machine$double.xmax,
             .Machine$double.xmin, -.Machine$double.xmin, 4.9e-324, -4.9e-324, 2^-1022 / 3,
             1, -1, 2^-53, -2^-53, 2^-55, -2^-55)
sets <- list(
  "uniform [-746, 0]" = function() -runif(n(15e6), 0, 746),
  "uniform [-40, 0] (typical weights)" = function() -runif(n(5e6), 0, 40),
  "log-uniform magnitude 2^-60 .. 2^10, negative" = function() -2^runif(n(8e6), -60, 10),
  "subnormal and zero results [-746, -708]" = function() -runif(n(5e6), 708, 746),
  "uniform [0, 710]" = function() runif(n(4e6), 0, 710),
  "log-uniform magnitude 2^-60 .. 2^10, positive" = function() 2^runif(n(3e6), -60, 10),
  "products factor * -sqrt(d2)" = function() {
    k <- n(1e6)
    (1 / runif(k, 0.05, 20)) * -sqrt(runif(k, 0, 400))
  },
  "edges of the ranges, both signs" = function() c(around(edges), -around(edges)),
  "special values" = function() special
)
paths <- c("scalar", "soft", "avx2", "avx512", "pairs")
cpu <- readLines("/proc/cpuinfo", warn = FALSE)
if (!any(grepl("\\bfma\\b", cpu)) || !any(grepl("\\bavx2\\b", cpu))) paths <- c("scalar", "soft")
if (!any(grepl("\\bavx512dq\\b", cpu)) || !any(grepl("\\bavx512vl\\b", cpu))) {
  paths <- intersect(paths, c("scalar", "soft", "avx2"))
}
total <- setNames(numeric(length(paths)), paths)
count <- 0
for (name in names(sets)) {
  x <- sets[[name]]()
  ref <- exp(x)
  count <- count + length(x)
  res <- vapply(paths, function(p) {
    y <- if (p %in% c("avx512", "pairs")) exp_path(x[!is.na(x)], p) else exp_path(x, p)
    r <- if (p %in% c("avx512", "pairs")) ref[!is.na(x)] else ref
    bit_diff(y, r)
  }, numeric(2))
  total <- total + res[1, ]
  cat(sprintf("%-48s %9d args; differences %s; worst ulp %s\n", name, length(x),
              paste(paste0(paths, " ", res[1, ]), collapse = ", "),
              paste(res[2, ], collapse = "/")))
}
cat(sprintf("\n%d arguments; differences from exp(): %s\n", count,
            paste(paste0(paths, " ", total), collapse = ", ")))
# The emulated multiply-add of CPUs without FMA against std::fma.
k <- 1e8 * scale
f <- fma_check(k)
cat(sprintf("emulated fma: %d differences from std::fma in %d random triples (plain a * b + c: %d)\n",
            f[1], k, f[2]))
