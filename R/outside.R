# Stems outside their plot: refused with the rows named (the default), kept
# as neighbours only, or left out.

# Records `out` (indices into `rec`, of `n_checked` records that have a
# plot) lie outside their plot. "error" stops, naming the first rows (in
# row order, those of `data` first), their groups and how far outside they
# lie; "neighbours" keeps them as neighbours only (they get no values of
# their own); "drop" leaves them out altogether. Both say how many, in a
# message of class "mirel_outside" (so that a function that runs several
# passes over the same stems says it once, see `muffle_outside()`).
settle_outside <- function(rec, out, n_checked, geo, labels, outside, edge) {
  outside <- if (is.null(outside)) "error" else outside
  k <- length(out)
  what <- sprintf("%d of %d stems lie outside the plot given by `bounds`", k, n_checked)
  groups_hit <- unique(rec$gi[out])
  if (outside == "error") {
    o <- out[order(rec$src[out], rec$row[out], method = "radix")]
    shown <- utils::head(o, 5)
    # Exact distances for the stems named (the scan's may stop at the
    # largest radius).
    far <- vapply(shown, function(i) {
      shape_scan(rec$sx[i], rec$sy[i], geo$canon[[geo$batch[rec$gi[i]]]], parity = FALSE)$dist
    }, numeric(1))
    stems <- sprintf("row %d%s (%s%s beyond the boundary)", rec$row[shown],
                     ifelse(rec$src[shown] == FROM_OTHERS, " of `neighbours`", ""),
                     if (!is.null(labels)) sprintf("group %s, ", labels[rec$gi[shown]]) else "",
                     vapply(far, format, "", digits = 3))
    stop_arg(paste0(
      "%s%s: %s%s. Correct their coordinates or `bounds`, or give `outside = \"neighbours\"` ",
      "to keep them as neighbours only or `outside = \"drop\"` to leave them out"
    ), what,
    if (!is.null(labels) && length(groups_hit) > 1) sprintf(", in %d groups", length(groups_hit))
    else "",
    paste(stems, collapse = ", "),
    if (k > length(shown)) sprintf(", and %d more", k - length(shown)) else "")
  }
  if (outside == "neighbours" && edge == "toroidal") {
    stop_arg(paste0(
      "%s; `outside = \"neighbours\"` cannot keep them under `edge_correction = ",
      "\"toroidal\"`, whose plot wraps around and has no outside: give `outside = \"drop\"` ",
      "or correct `bounds`"
    ), what)
  }
  rec$focal[out] <- FALSE
  if (outside == "drop") rec <- drop_records(rec, out)
  note <- if (outside == "neighbours") {
    "kept as neighbours only (`outside = \"neighbours\"`); their own values are NA"
  } else {
    "left out (`outside = \"drop\"`): they are nobody's neighbour and their own values are NA"
  }
  message(structure(class = c("mirel_outside", "message", "condition"),
                    list(message = sprintf("%s; %s\n", what, note), call = NULL)))
  rec
}

# Records `out` of `rec` removed (before the toroidal copies are made).
# A group left without records keeps its first one, as a record that is
# neither focal nor neighbour (weight 0), so that every group keeps a run
# of records and no pair of dropped stems meets in the routines.
drop_records <- function(rec, out) {
  rec$nb[out] <- FALSE
  n_rec <- length(rec$x)
  keep <- rep(TRUE, n_rec)
  keep[out] <- FALSE
  G <- length(rec$start)
  empty <- which(tabulate(rec$gi[keep], G) == 0)
  if (length(empty)) keep[rec$start[empty]] <- TRUE
  fields <- c("x", "y", "species", "ba", "size", "nb", "focal", "row", "src", "gi", "sx", "sy",
              "dist", "inside")
  for (f in fields) {
    if (!is.null(rec[[f]])) rec[[f]] <- rec[[f]][keep]
  }
  rec$whole <- FALSE
  group_runs(rec, G)
}

# Evaluates `expr` without the note on stems outside the plot, for the
# later passes of a function over stems whose outside ones it has named.
muffle_outside <- function(expr) {
  withCallingHandlers(expr, mirel_outside = function(m) invokeRestart("muffleMessage"))
}
