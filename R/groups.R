# Groups of records (plots, censuses): the keys of `by`, the integer group of
# every stem, and per-group summaries (runs, ranges, maxima) computed for all
# groups at once by vector arithmetic.

# A grouped data frame (dplyr::group_by()) is split by its groups when `by`
# is not given. That is easily left over from an earlier step of a
# pipeline, so say which columns split the plot; grouped by the species
# column itself, every stem's neighbours are of its own species and the
# heterospecific columns are all 0, which is a warning.
note_table_groups <- function(by, species) {
  cols <- paste0("\"", by, "\"", collapse = ", ")
  if (!is.null(species) && is.character(species) && any(by %in% species)) {
    warning(sprintf(paste0(
      "`data` is grouped by its species column (%s), so each species is computed as a plot of ",
      "its own: every neighbour is conspecific and the heterospecific columns are 0; ",
      "ungroup it first (dplyr::ungroup()) or give `by` with the columns that split the plot"
    ), cols), call. = FALSE)
    return(invisible())
  }
  message(sprintf(paste0(
    "`data` is a grouped data frame: the plot is split by %s, each group computed on its ",
    "own; ungroup it first (dplyr::ungroup()) if that is not meant, or give `by` to say so"
  ), cols))
  invisible()
}

# The group columns of a dplyr grouped data frame, read from its "groups"
# attribute (a table of the group columns and their rows), so that dplyr
# itself is not needed.
grouping_columns <- function(data) {
  if (!inherits(data, "grouped_df")) return(NULL)
  g <- attr(data, "groups")
  if (!is.data.frame(g)) return(NULL)
  cols <- setdiff(names(g), ".rows")
  if (length(cols)) cols
}

check_by <- function(by, data, arg = "data") {
  if (is.null(by)) return(invisible())
  if (!is.character(by) || length(by) == 0 || anyNA(by)) {
    stop_arg("`by` must name columns of `data`")
  }
  missing <- setdiff(by, names(data))
  if (length(missing)) {
    stop_arg("`by`: there is no column %s in `%s`", paste0("\"", missing, "\"", collapse = ", "),
             arg)
  }
  for (b in by) {
    v <- data[[b]]
    if (!(is.atomic(v) || inherits(v, "POSIXlt")) || length(dim(v)) > 1) {
      stop_arg(paste0("`by`: the column \"%s\" of `%s` is a %s; `by` columns must hold one ",
                      "plain value per row (text, factor, number, date or time)"),
               b, arg, if (is.list(v) && !is.data.frame(v)) "list" else "matrix or table")
    }
  }
  invisible()
}

# Group ids of the rows of `data` and of `other` from the `by` columns,
# matched on the values themselves across the two tables (numbers as
# numbers, times as instants, factors by their labels), never on a text
# form that could merge two values; NA where a `by` value is NA. Groups are
# numbered in the order of their values. Returns the ids (`data`,
# `other`), the values of each group (`values`, one vector per `by`
# column, comparable with `comparable_values()`) and `display`, the values
# as text joined by ":" (for messages and lists of bounds named by group).
group_keys <- function(by, data, other) {
  if (is.null(by)) {
    return(list(data = all_one(nrow(data)), other = if (!is.null(other)) all_one(nrow(other)),
                values = NULL, display = "1"))
  }
  nd <- nrow(data)
  cols <- lapply(by, function(b) {
    unlist(comparable_values(data[[b]], other[[b]]), use.names = FALSE)
  })
  code <- value_codes(cols)
  first <- which(!duplicated(code) & !is.na(code))
  first <- first[do.call(order, c(unname(lapply(cols, `[`, first)), method = "radix"))]
  id <- match(code, code[first])
  text <- lapply(by, function(b) {
    in_data <- first <= nd
    out <- character(length(first))
    out[in_data] <- as.character(data[[b]][first[in_data]])
    if (!all(in_data)) out[!in_data] <- as.character(other[[b]][first[!in_data] - nd])
    out
  })
  list(data = id[seq_len(nd)], other = if (!is.null(other)) id[-seq_len(nd)],
       values = stats::setNames(lapply(cols, `[`, first), by),
       display = do.call(paste, c(text, sep = ":")))
}

# Two columns (`v` may be NULL) as vectors whose values compare as the
# values they stand for: factors by their labels, dates and times by their
# numbers (instants), integers and logicals as doubles, text in UTF-8; text
# against numbers as text.
comparable_values <- function(u, v) {
  plain <- function(a) {
    if (is.null(a)) return(NULL)
    if (is.factor(a)) return(enc2utf8(as.character(a)))
    if (inherits(a, "POSIXlt")) a <- as.POSIXct(a)
    a <- as.vector(unclass(a))
    if (is.logical(a) || is.integer(a)) a <- as.double(a)
    if (is.character(a)) a <- enc2utf8(a)
    a
  }
  u <- plain(u)
  v <- plain(v)
  if (!is.null(v) && is.character(u) != is.character(v)) {
    u <- as.character(u)
    v <- as.character(v)
  }
  list(u, v)
}

# One integer per row for the combination of values in `cols` (a list of
# vectors of one length): equal combinations get equal codes; NA where any
# value is NA.
value_codes <- function(cols) {
  code <- NULL
  na <- FALSE
  for (v in cols) {
    na <- na | is.na(v)
    k <- match(v, unique(v))
    if (is.null(code)) {
      code <- k
    } else {
      z <- (code - 1) * max(k) + k
      code <- match(z, unique(z))
    }
  }
  code[na] <- NA_integer_
  code
}

# The groups with stems that get values (focal, with coordinates).
focal_groups <- function(stems) {
  if (!anyNA(stems$group) && length(stems$group)) {
    g1 <- min(stems$group)
    if (g1 == max(stems$group)) {
      any_focal <- if (all(stems$mapped)) any(stems$focal) else any(stems$focal & stems$mapped)
      return(if (any_focal) g1 else integer(0))
    }
  }
  g <- stems$group[stems$focal & stems$mapped]
  sort(unique(g[!is.na(g)]))
}

# Groups named in messages: "A:1, B:2" (at most five, then how many more).
name_groups <- function(keys, ids) {
  shown <- utils::head(ids, 5)
  paste0(paste(keys$display[shown], collapse = ", "),
         if (length(ids) > 5) sprintf(" and %d more", length(ids) - 5) else "")
}

# With another table as the neighbours, a group of `data` that has no stem
# in it gets 0 neighbours everywhere: almost always group values written
# differently in the two tables ("B-1" and "B_1").
warn_absent_neighbours <- function(others, keys, needed) {
  have <- others$group[others$mapped]
  missing <- setdiff(needed, have)
  if (!length(missing)) return(invisible())
  warning(sprintf(paste0(
    "`neighbours` has no stems in %d of the %d groups of `data` that get values (%s): their ",
    "stems get no neighbours. Check that the `by` values are written alike in both tables"
  ), length(missing), length(needed), name_groups(keys, missing)), call. = FALSE)
}

# Whether every value of `group` is the single group of `groups`.
one_group <- function(group, groups) {
  if (length(groups) != 1 || anyNA(group)) return(FALSE)
  min(group) == groups && max(group) == groups
}

# The first and last record of each group (records are ordered by group).
group_runs <- function(rec, G) {
  cnt <- tabulate(rec$gi, G)
  rec$end <- cumsum(cnt)
  rec$start <- rec$end - cnt + 1L
  rec
}

# The largest value of v in each of G groups (gi: group of each value).
group_max <- function(v, gi, G) {
  if (G == 1) return(max(v, 0))
  o <- order(gi, v, method = "radix")
  v[o][cumsum(tabulate(gi, G))]
}

# The smallest and largest value of v in each group, as a G x 2 matrix.
group_range <- function(v, gi, G) {
  if (G == 1) return(matrix(c(min(v), max(v)), 1))
  o <- order(gi, v, method = "radix")
  cnt <- tabulate(gi, G)
  end <- cumsum(cnt)
  cbind(v[o][end - cnt + 1L], v[o][end])
}
