# Counts of many small groups from one routine call: each group shifted to
# a slot of its own, exactly, so that no pair of different groups meets.

# Counts of many small groups in one call. A count is a sum of 0/1 weights,
# exact in any order, so one routine call over all groups gives each
# record the count of separate calls, provided that (1) no record meets a
# record of another group, and (2) every record meets the records it would
# meet in its group's own call, with the same squared distances. Each
# group is moved to a slot of its own, far enough from every other slot for
# (1), by a shift that is a multiple of a power of two at least as large as
# the group's extent; the shifted coordinates are checked to be exact (the
# rounding error of each subtraction, by the two-sum rule, is zero), so a
# difference of two shifted coordinates is the difference of the original
# ones, bit for bit, for (2). The routine's radius is one per call, while
# each group has its own tolerance: the call takes both the smallest and the
# largest radius of each column, and a group whose records count
# differently at the two is called on its own, as are all groups when the
# shifts are not exact. Returns the record-level count matrices filled for
# the settled groups (`vals`) and the groups left (`todo`), or NULL.
PACK_MIN <- 64L

PACK_PAIRS <- 10000

packed_counts <- function(rec, G, sp, w_n, r_call, zero_distance, with_species) {
  # In the combined call a record meets most of its own group (the cells
  # are about the size of a slot): worth it while that costs less than the
  # calls it saves, about `PACK_PAIRS` pairs a call.
  size <- as.double(rec$end - rec$start + 1L)
  if (sum(size * size) > PACK_PAIRS * G) return(NULL)
  n <- length(rec$x)
  gi <- rec$gi
  xa <- rec$x[rec$start]
  ya <- rec$y[rec$start]
  d <- max(abs(rec$x - xa[gi]), abs(rec$y - ya[gi]))
  lo <- apply(r_call, 2, min)
  hi <- apply(r_call, 2, max)
  # Slots of side `slot` (a power of two), groups in rows of `per_row`.
  slot <- 2^ceiling(log2(2 * d + 4 * max(hi) + 1))
  if (!is.finite(slot)) return(NULL)
  per_row <- ceiling(sqrt(G))
  g <- seq_len(G) - 1
  tx <- floor(xa / slot) * slot - 4 * slot * (g %% per_row)
  ty <- floor(ya / slot) * slot - 4 * slot * (g %/% per_row)
  px <- exact_minus(rec$x, tx[gi])
  if (is.null(px)) return(NULL)
  py <- exact_minus(rec$y, ty[gi])
  if (is.null(py)) return(NULL)
  m <- ncol(r_call)
  radii <- as.vector(rbind(lo, hi))
  w <- if (is.null(w_n)) rep(1, n) else w_n
  r <- counts_selected_within_radii(if (is.null(sp)) rep("1", n) else sp, px, py, w, radii,
                                    zero_distance)
  at_lo <- 2 * seq_len(m) - 1
  vals <- list(n_total = r$total[, at_lo, drop = FALSE])
  bad <- r$total[, at_lo, drop = FALSE] != r$total[, at_lo + 1, drop = FALSE]
  if (with_species) {
    vals$n_con <- r$con[, at_lo, drop = FALSE]
    bad <- bad | r$con[, at_lo, drop = FALSE] != r$con[, at_lo + 1, drop = FALSE]
  }
  redo <- unique(gi[row(bad)[bad]])
  list(vals = vals, todo = sort(redo))
}

# x - t where every subtraction is exact, or NULL: two-sum error terms.
exact_minus <- function(x, t) {
  s <- x - t
  b <- s - x
  err <- (x - (s - b)) + (-t - b)
  if (anyNA(err) || any(err != 0)) return(NULL)
  s
}
