# Larger neighbours only: BAL (the basal area of the neighbours larger than
# the focal stem), its conspecific part and the count of larger neighbours,
# exactly, from the compiled sums.
#
# A neighbour j counts for i only if it is larger, a condition on the pair
# that no per-stem weight can express. Recursive splitting of the size
# ranks turns it into sums that can: number the stems of a plot by their
# rank in size, 0, ..., n - 1 (equal sizes share the number of the first
# of them) and cut the numbers in halves, the halves again, and so on
# (log2 n levels). At each level every
# segment of numbers is cut in two, and the stems of its lower half receive
# the basal area of the stems of its upper half: with the segment as the
# species label, the upper half's basal area as the weight and 0 for the
# lower half, a lower-half stem's conspecific sum is exactly its share of
# that level. Every larger neighbour is in the upper half of a stem's
# segment at exactly one level (the level where their numbers part), so the
# levels add up to BAL; stems of equal size share a number and never part.
# The segments of a level go through the routines together, in batches of
# whole segments, with the count of the stems of the same label (the
# multi-radius routine gives sums and counts for all radii in one scan; for
# one radius the single-radius sums and the conspecific count are cheaper).
# A lower-half stem's count at one level less its count at the next (its
# own half only) is its number of larger neighbours at that level, so the
# counts need no scan of their own whenever every stem of the plot is a
# neighbour; otherwise a second scan sums 0/1 weights. The same counts tell
# which stems have no stem of their segment within reach: those leave the
# deeper levels. The conspecific sums of a large plot run the same levels
# on each species' stems alone, which costs a fraction of a scan (the sum
# of the squared species shares); those of a small plot, with segment and
# species as the label, in one call per level.

# The larger-neighbour values of one group's records, as `run_plan()`'s
# routines give theirs: n x m matrices n_total (count of larger
# neighbours), sum_total (BAL) and, with species `sp`, sum_con, for the radii
# `r_call` (tolerance included). `size` ranks the records (NA: unranked),
# `w` is the basal area of the neighbour records (0 for the others), `nb`
# says which records are neighbours. Values of unranked records are NA, and
# so are those of every record within reach of an unranked neighbour (of a
# conspecific one for `sum_con`).
# `batch`: see `LARGER_BATCH`.
larger_values <- function(x, y, sp, size, w, nb, r_call, zero_distance, batch = LARGER_BATCH) {
  n <- length(x)
  m <- length(r_call)
  out <- list(n_total = matrix(0, n, m), sum_total = matrix(0, n, m))
  if (!is.null(sp)) out$sum_con <- matrix(0, n, m)
  unranked <- is.na(size)
  ranked <- if (any(unranked)) which(!unranked) else seq_len(n)
  # The levels scan only the ranked stems of several sizes: under "error",
  # stems at one position stop the call wherever they are, as elsewhere.
  if (zero_distance == "error" && n >= 2) {
    count_within(x, y, max(r_call), zero_distance)
  }
  if (length(ranked) >= 2) {
    o <- ranked[order(size[ranked], method = "radix")]
    z <- rank_numbers(size[o])
    # Every stem a neighbour: the counts come from the sums' own scans.
    nb_o <- if (!all(nb[o])) nb[o]
    # A missing basal area (kept by "propagate") is not summed as NA, which
    # the compiled sums would spread to every label; the stems it is larger
    # than get NA, from the same levels run on 0/1 weights.
    wo <- w[o]
    miss <- is.na(wo)
    if (any(miss)) wo[miss] <- 0
    # The records o[p], numbered zp.
    sums <- function(p, zp, count, label = NULL) {
      i <- o[p]
      r <- larger_sums(x[i], y[i], zp, wo[p], nb_o[p], r_call, zero_distance, count, label,
                       batch)
      if (any(miss[p])) {
        unknown <- larger_sums(x[i], y[i], zp, as.double(miss[p]), NULL, r_call, zero_distance,
                               FALSE, label, batch)
        r$sum[unknown$sum > 0] <- NA_real_
        if (!is.null(label)) r$con[unknown$con > 0] <- NA_real_
      }
      r
    }
    all_o <- seq_along(o)
    so <- sp[o]
    # The conspecific sums of a small plot come with the levels of the
    # totals, with segment and species as the label of a second call.
    small <- !is.null(sp) && length(o) <= batch
    r <- sums(all_o, z, TRUE, if (small) match(so, unique(so)))
    out$n_total[o, ] <- r$count
    out$sum_total[o, ] <- r$sum
    if (small) {
      out$sum_con[o, ] <- r$con
    } else if (!is.null(sp)) {
      # Of a large plot: each species alone, at its own density.
      for (p in split(all_o, so)) {
        if (length(p) < 2) next
        zp <- rank_numbers(z[p])
        if (zp[length(zp)] == 0) next
        out$sum_con[o[p], ] <- sums(p, zp, FALSE)$sum
      }
    }
  }
  if (any(unranked)) {
    # An unranked neighbour may or may not be larger: NA within its reach
    # (for the conspecific sums, of a conspecific one).
    reach <- unranked & nb
    hit <- con_hit <- matrix(FALSE, n, m)
    if (any(reach)) {
      r <- counts_selected_within_radii(if (is.null(sp)) rep("1", n) else sp, x, y,
                                        as.double(reach), r_call, zero_distance)
      hit <- r$total > 0
      con_hit <- r$con > 0
    }
    hit[unranked, ] <- con_hit[unranked, ] <- TRUE
    for (s in names(out)) out[[s]][if (s == "sum_con") con_hit else hit] <- NA_real_
  }
  out
}

# The rank numbers of the values of a sorted vector: the position (from 0)
# of the first of the equal values, so that equal values share a number and
# the halves of the levels hold about half the stems each, however many
# stems share a size (inventories round dbh to the mm or cm, and the small
# sizes then hold thousands of stems each).
rank_numbers <- function(s) {
  n <- length(s)
  if (n < 2) return(integer(n))
  start <- c(TRUE, s[-1L] != s[-n])
  which(start)[cumsum(start)] - 1L
}

# Segments of one level are scanned together in batches of about this
# many records (whole segments, the segment as the label). Segments never
# meet each other in the sums, so a call need not hold them all: a call of
# B records spread over the plot meets about B / n of the candidates a call
# of all n meets, and the deep levels, with many small segments, cost less
# than a scan each. Below a few thousand records the cost of the calls
# themselves wins.
LARGER_BATCH <- 2048L

# The level sums for records ordered by size: `z` their rank numbers
# (see `rank_numbers()`), `w` their weights, `nb` which are neighbours (NULL: all
# of them). Returns the n x m matrices `sum` (weights of the larger
# neighbours) and, with `count`, `count` (their number). With `label`
# (integer codes, such as species), also `con`: the weights of the larger
# neighbours of the same label.
#
# A record without any stem of its segment within reach (the largest
# radius) has none in the smaller segments of the deeper levels either: it
# leaves the scans, so the deep levels hold only the few records with a
# close stem of almost the same size, and the work of a level is done on
# the records still in the scans only.
larger_sums <- function(x, y, z, w, nb, r_call, zero_distance, count = TRUE, label = NULL,
                        batch = LARGER_BATCH) {
  n <- length(x)
  m <- length(r_call)
  total <- matrix(0, n, m)
  cnt <- if (count) matrix(0, n, m)
  con <- if (!is.null(label)) matrix(0, n, m)
  K <- z[n] + 1L
  if (K < 2L) return(list(sum = total, count = cnt, con = con))
  L <- 1L
  while (bitwShiftL(1L, L) < K) L <- L + 1L
  # Counts by differences of the label counts (every record a neighbour);
  # otherwise by a second scan of 0/1 weights.
  telescope <- count && is.null(nb)
  # Labels of the segments (within a call they need only differ).
  labels <- as.character(seq_len(min(K, 65536L)))
  n_label <- if (!is.null(label)) as.double(max(label))
  # Linear indices of rows `i` of a matrix of `nr` rows and m columns.
  cells <- function(i, nr) if (m == 1L) i else i + rep((seq_len(m) - 1L) * nr, each = length(i))
  # The records still in the scans (positions), and among them those whose
  # count of the level above waits for the count of their own half.
  act <- seq_len(n)
  pending <- integer(0)
  pending_count <- NULL
  for (l in 0:L) {
    shift <- L - l
    za <- z[act]
    na <- length(act)
    seg <- bitwShiftR(za, shift)
    start <- c(TRUE, seg[-1L] != seg[-na])
    first <- which(start)
    last <- c(first[-1L] - 1L, na)
    run <- cumsum(start)
    live_run <- za[first] != za[last]
    live <- live_run[run]
    upper <- if (shift > 0L) bitwAnd(za, bitwShiftL(1L, shift - 1L)) != 0L else logical(na)
    lower <- live & !upper
    # Segments of several stems: of several sizes, or (for the counts of
    # the level above) of one size, scanned once and then left.
    keep_run <- last > first & (live_run | telescope)
    nxt <- logical(na)
    level_count <- if (telescope) matrix(0, na, m)
    if (any(keep_run)) {
      # Whole segments, in order, into batches of about `batch` records.
      k <- which(keep_run)
      len <- last[k] - first[k] + 1L
      cum <- cumsum(len)
      bid <- (cum - len) %/% batch
      ends <- c(bid[-1L] != bid[-length(bid)], TRUE)
      at_level <- sequence(len, first[k])
      b_end <- cum[ends]
      b_start <- c(1L, b_end[-length(b_end)] + 1L)
      for (b in seq_along(b_end)) {
        at <- at_level[b_start[b]:b_end[b]]
        pos <- act[at]
        wl <- w[pos]
        wl[!upper[at]] <- 0
        sg <- seg[at]
        sp <- if (sg[length(sg)] < length(labels)) labels[sg + 1L] else as.character(sg)
        r <- label_sums(sp, x[pos], y[pos], wl, r_call, zero_distance)
        near <- if (m == 1L) r$con_count[, 1L] > 0 else rowSums(r$con_count) > 0
        nxt[at] <- near & live[at]
        lw <- which(lower[at] & near)
        to <- cells(pos[lw], n)
        from <- cells(lw, length(at))
        total[to] <- total[to] + r$con_ba[from]
        if (!is.null(label)) {
          rc <- label_sums(as.character(sg * n_label + label[pos]), x[pos], y[pos], wl, r_call,
                           zero_distance, counts = FALSE)
          con[to] <- con[to] + rc$con_ba[from]
        }
        if (telescope) {
          level_count[cells(at, na)] <- r$con_count
        } else if (count) {
          r <- label_sums(sp, x[pos], y[pos], as.double(upper[at] & nb[pos]), r_call,
                          zero_distance, counts = FALSE)
          cnt[to] <- cnt[to] + r$con_ba[from]
        }
      }
    }
    if (telescope) {
      # The level above's lower-half stems: their segment less their half.
      if (length(pending)) {
        to <- cells(act[pending], n)
        cnt[to] <- cnt[to] + (pending_count - level_count[cells(pending, na)])
      }
      wait <- which(lower & nxt)
      pending_count <- level_count[cells(wait, na)]
      pending <- which((lower & nxt)[nxt])
    }
    act <- act[nxt]
    if (!length(act)) break
  }
  list(sum = total, count = cnt, con = con)
}

# The sums of the weights `w` and, with `counts`, the numbers of the records
# of the same label within each radius (n x m matrices `con_ba`,
# `con_count`): one scan of the multi-radius routine for several radii; for
# one radius the single-radius sums and the conspecific count, whose two
# scans cost less than the multi-radius one.
label_sums <- function(sp, x, y, w, r_call, zero_distance, counts = TRUE) {
  if (length(r_call) > 1L) {
    r <- weighted_sums_within_radii(sp, x, y, w, r_call, zero_distance)
    return(list(con_ba = r$con, con_count = r$n_con))
  }
  r <- weighted_sum_within(sp, x, y, w, r_call, zero_distance)
  list(con_ba = matrix(r$con),
       con_count = if (counts) matrix(count_con_within(sp, x, y, r_call, zero_distance)))
}
