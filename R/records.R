# The records the compiled routines see: per group, the focal stems and the
# neighbour stems (of the same table or another), ordered by group, each
# with where it comes from.

# Where a record comes from (`rec$src`): a row of the stems, a row of the
# other table of neighbours, or a toroidal copy of a stem. Inside a group
# the records come in this order.
FROM_STEMS <- 1L

FROM_OTHERS <- 2L

FROM_COPY <- 3L

# The records of every group, gathered in one pass: the rows of `stems`
# that take part (focal, or neighbours when there is no other table), then
# the neighbour rows of `others`, ordered by group; inside a group the order
# is the one the routines have always seen (the stems in row order, then the
# other table's rows in row order), so a group's values do not depend on
# the other groups. Returns the per-record vectors x, y, species, ba, size
# (when the stems carry sizes that rank them), nb
# (counts as a neighbour), focal, row (row of its table), src (FROM_STEMS,
# FROM_OTHERS or FROM_COPY) and gi (index into `groups`), the first and
# last record of each group (start, end), and `whole` (the records are the
# rows of `stems`, all of them, in order).
plan_records <- function(stems, others, groups, with_species) {
  n <- length(stems$x)
  if (is.null(others) && one_group(stems$group, groups) && all(stems$mapped) &&
      (all(stems$focal) || all(stems$neighbour) || all(stems$focal | stems$neighbour))) {
    # One plot, every row a record: the stems' own vectors, no copies (every
    # record FROM_STEMS, which is 1, in group 1).
    return(list(x = stems$x, y = stems$y, species = if (with_species) stems$species,
                ba = stems$ba, nb = stems$neighbour, focal = stems$focal, row = seq_len(n),
                src = all_one(n), gi = all_one(n), whole = TRUE, start = 1L, end = n,
                size = stems$size))
  }
  take <- stems$mapped & !is.na(stems$group) & stems$group %in% groups
  si <- which(take & (if (is.null(others)) stems$focal | stems$neighbour else stems$focal))
  oi <- if (!is.null(others)) {
    which(others$mapped & others$neighbour & !is.na(others$group) & others$group %in% groups)
  } else {
    integer(0)
  }
  whole <- is.null(others) && length(si) == n
  pick <- function(a, b) if (whole) a else c(a[si], b[oi])
  g <- pick(stems$group, others$group)
  rec <- list(
    x = pick(stems$x, others$x), y = pick(stems$y, others$y),
    species = if (with_species) pick(stems$species, others$species),
    ba = if (!is.null(stems$ba)) pick(stems$ba, others$ba),
    size = if (!is.null(stems$size)) pick(stems$size, others$size),
    nb = if (is.null(others)) {
      pick(stems$neighbour, NULL)
    } else {
      rep(c(FALSE, TRUE), c(length(si), length(oi)))
    },
    focal = c(stems$focal[si], logical(length(oi))),
    row = c(si, oi),
    src = rep(c(FROM_STEMS, FROM_OTHERS), c(length(si), length(oi)))
  )
  if (!is.null(others) || is.unsorted(g)) {
    o <- order(g, rec$src, rec$row, method = "radix")
    rec <- lapply(rec, function(v) v[o])
    g <- g[o]
    whole <- FALSE
  }
  rec$gi <- if (length(groups) == 1) rep(1L, length(g)) else match(g, groups)
  rec$whole <- whole
  group_runs(rec, length(groups))
}
