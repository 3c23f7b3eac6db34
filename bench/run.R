# Benchmarks mirel against the usual alternatives, on the same simulated
# plots in the same run. Run by hand from the repository root:
#
#   Rscript bench/run.R [--large] [--reps=N] [--out=FILE] [--sizes=N1,N2]
#
# Default cases: uniform and clustered plots of 10,000 and 50,000 trees, and
# the reference case, 250,000 uniform trees on 1000 m x 500 m (about 15
# minutes, most of it in the pair-list pipelines). --large adds 250,000
# clustered and 1,000,000 uniform trees, with mirel, closepaircounts and the
# kd-tree only (the pair-list pipelines need tens of GB there).
# --sizes runs uniform plots of the given sizes instead. Radius 20 m
# throughout. mirel is loaded from .libPaths(): point R_LIBS at
# the build to measure.
#
# Every statistic of mirel is timed (median of --reps runs, default 5) with
# the peers that give the same numbers:
#   - spatstat.model::closepaircounts (total counts);
#   - spatstat.geom::closepairs(what = "ijd") followed by per-tree
#     aggregation (tabulate for counts, rowsum for sums), for conspecific
#     counts, basal-area sums, decay sums and the multi-radius summary; the
#     pair list is built once per case and its time added to each
#     aggregation;
#   - dbscan::frNN (total counts, from the neighbour lists);
#   - a nanoflann kd-tree counting program (bench/kdtree_count.cpp, built
#     here with -O3 -march=native).
# Peers run three times on 10,000 trees and once on larger plots, where a run
# takes seconds to minutes. Counts must agree exactly;
# sums agree up to the order of addition (largest relative difference shown).
# Peer memory is the growth of the peak resident set during one call (the
# peak is reset just before it through /proc/self/clear_refs); for the
# kd-tree program, its whole peak resident set (/usr/bin/time -v). mirel's
# calls allocate too little to show here, because memory freed by earlier
# calls is reused: bench/memory.R measures each of them in a fresh process.

suppressMessages({
  library(mirel)
  library(bench)
  library(spatstat.geom)
  library(spatstat.model)
  library(dbscan)
})
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub("^[^=]*=", "", hit[1]) else default
}
large <- "--large" %in% args
reps <- as.integer(opt("reps", 5))
out_file <- opt("out", "")
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "sim.R"))

radius <- 20
mu <- c(5, 10, 20)
radii <- c(5, 10, 15, 20)

# ---------------------------------------------------------------------------
# Measurement helpers.

status_kb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", s[startsWith(s, field)]))
}

# Peak growth of the resident set (MB) while evaluating `f()` once.
peak_mb <- function(f) {
  invisible(gc())
  cat("5", file = "/proc/self/clear_refs")
  before <- status_kb("VmRSS:")
  value <- f()
  peak <- status_kb("VmHWM:")
  list(value = value, mb = (peak - before) / 1024)
}

# Median seconds of `f()` over `n` runs (bench::mark), plus one extra run
# for the value and the memory.
measure <- function(f, n) {
  m <- peak_mb(f)
  t <- bench::mark(f(), iterations = n, check = FALSE, memory = FALSE, filter_gc = FALSE)
  list(value = m$value, mb = m$mb, s = as.numeric(t$median))
}

# Candidate pairs of the grid mirel builds (cells of side max(radius,
# longest side / sqrt(n)), 3 x 3 cells per record, the record itself left
# out), and the neighbour pairs found by the counts.
candidate_pairs <- function(p, r) {
  w <- p$bounds[2] - p$bounds[1]
  h <- p$bounds[4] - p$bounds[3]
  cs <- max(r, max(w, h) / max(1, sqrt(p$n)))
  nx <- floor(w / cs) + 1
  ny <- floor(h / cs) + 1
  col <- pmin(pmax(floor((p$x - p$bounds[1]) / cs), 0), nx - 1)
  row <- pmin(pmax(floor((p$y - p$bounds[3]) / cs), 0), ny - 1)
  tab <- matrix(tabulate(col * ny + row + 1, nx * ny), ny, nx)
  pad <- matrix(0, ny + 2, nx + 2)
  pad[2:(ny + 1), 2:(nx + 1)] <- tab
  around <- 0
  for (a in 0:2) for (c in 0:2) around <- around + pad[a + 1:ny, c + 1:nx]
  sum(as.numeric(tab) * as.numeric(around)) - p$n
}

max_rel <- function(a, b) {
  a <- as.numeric(a)
  b <- as.numeric(b)
  d <- abs(a - b) / pmax(abs(a), abs(b), 1e-300)
  d[a == b] <- 0
  signif(max(d), 2)
}

kd_binary <- file.path(tempdir(), "kdtree_count")
build_kd <- function() {
  src <- file.path(here, "kdtree_count.cpp")
  status <- system2("g++", c("-O3", "-march=native", "-std=c++14", "-o", kd_binary, src))
  if (status != 0) stop("could not build the nanoflann program (libnanoflann-dev installed?)")
}

# Runs the kd-tree program on the plot; returns counts, seconds and the
# program's peak resident set (MB).
run_kd <- function(p, r, n_reps) {
  pts <- tempfile(fileext = ".bin")
  cnt <- tempfile(fileext = ".bin")
  log <- tempfile(fileext = ".txt")
  con <- file(pts, "wb")
  writeBin(c(p$n, p$x, p$y), con)
  close(con)
  secs <- system2("/usr/bin/time", c("-v", "-o", log, kd_binary, pts, r, n_reps, cnt),
                  stdout = TRUE)
  rss <- grep("Maximum resident set size", readLines(log), value = TRUE)
  counts <- readBin(cnt, "integer", p$n)
  unlink(c(pts, cnt, log))
  list(value = counts, s = as.numeric(secs), mb = as.numeric(sub(".*: ", "", rss)) / 1024)
}

# ---------------------------------------------------------------------------
# One case.

run_case <- function(n, pattern, pair_lists = TRUE) {
  p <- sim_plot(n, pattern)
  cat(sprintf("\n== %s, %s trees, radius %g m ==\n", pattern, format(n, big.mark = ","), radius))
  b <- p$bounds
  sp <- p$species
  ours_n <- reps
  peer_n <- if (n >= 50000) 1L else 3L
  rows <- list()
  add <- function(stat, ours, peer_name, peer, agree) {
    rows[[length(rows) + 1]] <<- data.frame(
      pattern = pattern, n = n, statistic = stat, mirel_s = ours$s, mirel_mb = ours$mb,
      peer = peer_name, peer_s = if (is.null(peer)) NA else peer$s,
      ratio = if (is.null(peer)) NA else peer$s / ours$s,
      peer_mb = if (is.null(peer)) NA else peer$mb, agree = as.character(agree)
    )
  }

  o_total <- measure(function() mirel:::count_total_cpp(p$x, p$y, radius, "none", b, "include"), ours_n)
  o_con <- measure(function() mirel:::count_con_cpp(sp, p$x, p$y, radius, "none", b, "include"), ours_n)
  o_ba <- measure(function() mirel:::calculate_basal_area_simple(sp, p$x, p$y, p$ba, radius, FALSE, "none", b, "include"), ours_n)
  o_inv <- measure(function() mirel:::calculate_basal_area_simple(sp, p$x, p$y, p$ba, radius, TRUE, "none", b, "exclude"), ours_n)
  o_dec <- measure(function() mirel:::calculate_basal_area_decay(mu, sp, p$x, p$y, p$ba, radius, "exponential", "none", b, "include"), ours_n)
  o_multi <- measure(function() mirel:::calculate_neighborhood_multi_radius(sp, p$x, p$y, p$ba, radii, FALSE, "none", b, "include"), ours_n)

  cand <- candidate_pairs(p, radius)
  pairs <- sum(o_total$value)

  # Total counts: closepaircounts, frNN, kd-tree.
  X <- ppp(p$x, p$y, window = owin(b[1:2], b[3:4]))
  cpc <- measure(function() closepaircounts(X, radius), peer_n)
  add("count_total", o_total, "closepaircounts", cpc, identical(as.numeric(cpc$value), o_total$value))
  kd <- run_kd(p, radius, max(peer_n, 3L))
  add("count_total", o_total, "nanoflann kd-tree", kd, identical(as.numeric(kd$value), o_total$value))
  if (pair_lists) {
    fr <- measure(function() lengths(frNN(cbind(p$x, p$y), eps = radius, sort = FALSE)$id), peer_n)
    add("count_total", o_total, "dbscan::frNN", fr, identical(as.numeric(fr$value), o_total$value))
  }

  if (pair_lists) {
    # The pair list, once; its time and memory go with every aggregation.
    cp_m <- peak_mb(function() closepairs(X, radius, what = "ijd"))
    cp <- cp_m$value
    cp_s <- as.numeric(bench::mark(closepairs(X, radius, what = "ijd"), iterations = 1,
                                   check = FALSE, memory = FALSE)$median)
    same <- sp[cp$i] == sp[cp$j]
    pipe <- function(f) {
      m <- peak_mb(f)
      t <- as.numeric(bench::mark(f(), iterations = peer_n, check = FALSE, memory = FALSE)$median)
      list(value = m$value, s = cp_s + t, mb = cp_m$mb + m$mb)
    }
    sums <- function(w, keep) {
      out <- numeric(n)
      s <- rowsum(w[keep], cp$i[keep])
      out[as.integer(rownames(s))] <- s[, 1]
      out
    }
    all_pairs <- rep(TRUE, length(cp$i))
    pc <- pipe(function() tabulate(cp$i[same], n))
    add("count_con", o_con, "closepairs + tabulate", pc, identical(as.numeric(pc$value), o_con$value))
    pb <- pipe(function() { w <- p$ba[cp$j]; list(con = sums(w, same), total = sums(w, all_pairs)) })
    add("basal_area", o_ba, "closepairs + rowsum", pb,
        max_rel(c(pb$value$con, pb$value$total), c(o_ba$value$con_ba, o_ba$value$total_ba)))
    pi <- pipe(function() { w <- p$ba[cp$j] / cp$d; list(con = sums(w, same), total = sums(w, all_pairs)) })
    add("basal_area_inverse", o_inv, "closepairs + rowsum", pi,
        max_rel(c(pi$value$con, pi$value$total), c(o_inv$value$con_ba, o_inv$value$total_ba)))
    pd <- pipe(function() {
      lapply(mu, function(m) { w <- p$ba[cp$j] * exp(-cp$d / m); list(con = sums(w, same), total = sums(w, all_pairs)) })
    })
    add("decay_3mu", o_dec, "closepairs + rowsum", pd,
        max_rel(unlist(lapply(pd$value, function(v) c(v$con, v$total))),
                unlist(lapply(seq_along(mu), function(k) c(o_dec$value$con_ba_matrix[, k], o_dec$value$total_ba_matrix[, k])))))
    pm <- pipe(function() {
      lapply(radii, function(r) {
        within <- cp$d <= r
        w <- p$ba[cp$j]
        list(total_count = tabulate(cp$i[within], n), con_count = tabulate(cp$i[within & same], n),
             total_ba = sums(w, within), con_ba = sums(w, within & same))
      })
    })
    counts_agree <- all(vapply(seq_along(radii), function(k) {
      identical(as.numeric(pm$value[[k]]$total_count), o_multi$value$total_count[, k]) &&
        identical(as.numeric(pm$value[[k]]$con_count), o_multi$value$con_count[, k])
    }, logical(1)))
    rel <- max_rel(unlist(lapply(pm$value, function(v) c(v$con_ba, v$total_ba))),
                   unlist(lapply(seq_along(radii), function(k) c(o_multi$value$con_ba[, k], o_multi$value$total_ba[, k]))))
    add("multi_radius_4", o_multi, "closepairs + tabulate/rowsum", pm, paste(counts_agree, rel))
    rm(cp, same)
  } else {
    add("count_con", o_con, "-", NULL, NA)
    add("basal_area", o_ba, "-", NULL, NA)
    add("basal_area_inverse", o_inv, "-", NULL, NA)
    add("decay_3mu", o_dec, "-", NULL, NA)
    add("multi_radius_4", o_multi, "-", NULL, NA)
  }
  tab <- do.call(rbind, rows)
  tab$candidates <- cand
  tab$neighbour_pairs <- pairs
  tab$mirel_ns_per_cand <- tab$mirel_s / cand * 1e9
  show(tab)
  tab
}

build_kd()
cases <- list(
  list(10000, "uniform"), list(10000, "clustered"),
  list(50000, "uniform"), list(50000, "clustered"),
  list(250000, "uniform")
)
sizes <- opt("sizes", "")
if (nzchar(sizes)) {
  cases <- lapply(as.numeric(strsplit(sizes, ",")[[1]]), function(n) list(n, "uniform", n < 5e5))
}
if (large) cases <- c(cases, list(list(250000, "clustered", FALSE), list(1000000, "uniform", FALSE)))
all <- do.call(rbind, lapply(cases, function(cs) do.call(run_case, cs)))

fmt <- function(tab) {
  with(tab, data.frame(
    case = sprintf("%s %s", format(n, big.mark = ",", scientific = FALSE), pattern),
    statistic = statistic,
    `mirel s` = sprintf("%.3f", mirel_s),
    `ns/cand` = sprintf("%.2f", mirel_ns_per_cand),
    peer = peer,
    `peer s` = ifelse(is.na(peer_s), "", sprintf("%.2f", peer_s)),
    `peer/mirel` = ifelse(is.na(ratio), "", sprintf("%.1f", ratio)),
    `peer MB` = ifelse(is.na(peer_mb), "", sprintf("%.0f", peer_mb)),
    agree = ifelse(is.na(agree), "", as.character(agree)),
    check.names = FALSE
  ))
}
md <- function(df) {
  lines <- c(paste("|", paste(names(df), collapse = " | "), "|"),
             paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
             apply(df, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
  cat(lines, sep = "\n")
}
cat("\n")
md(fmt(all))

# The targets, on the reference case.
ref <- all[all$n == 250000 & all$pattern == "uniform", ]
plain <- ref$mirel_s[ref$statistic == "basal_area"][1]
cat(sprintf("\ndecay (3 mu) / plain basal area: %.2f\n", ref$mirel_s[ref$statistic == "decay_3mu"][1] / plain))
cat("candidate pairs per case:\n")
print(unique(all[, c("pattern", "n", "candidates", "neighbour_pairs")]), row.names = FALSE)
cat(sprintf("\n%s, R %s, %d runs of mirel per statistic\n",
            trimws(sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1])),
            getRversion(), reps))
if (nzchar(out_file)) saveRDS(all, out_file)
