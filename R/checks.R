# Argument checks and coercion shared by the exported functions.
#
# Everything here runs before any .Call: a bad argument stops with a message
# that names the argument as the user wrote it. The compiled routines check
# again whatever they must not get wrong (lengths, bounds, option words), so
# these checks are about clear messages, not memory safety.

stop_arg <- function(...) stop(sprintf(...), call. = FALSE)

# A numeric vector (double or integer, not a factor or a date).
check_numeric <- function(v, arg) {
  if (!is.numeric(v) || is.object(v)) stop_arg("`%s` must be a numeric vector", arg)
  invisible(v)
}

check_same_length <- function(v, n, arg, reference = "x") {
  if (length(v) != n) stop_arg("`%s` must have the same length as `%s`", arg, reference)
  invisible(v)
}

# Coordinates: numeric, of one length, finite or NA. A missing coordinate is
# allowed (unmapped stems are common in census tables); such a stem is left
# out of every computation and gets NA (see `locate()`).
check_coords <- function(x, y) {
  check_numeric(x, "x")
  check_numeric(y, "y")
  check_same_length(y, length(x), "y")
  for (arg in c("x", "y")) {
    v <- if (arg == "x") x else y
    if (any(is.infinite(v))) stop_arg("`%s` must contain only finite values or NA", arg)
  }
  invisible(TRUE)
}

# Species labels as one character vector of short codes. Factors give their
# labels (not their integer codes), numbers their printed form. Labels are
# converted to UTF-8 first, so that "\u00e9" written in latin1 and in UTF-8 is
# one species. They are then replaced by the position of their first
# occurrence, so every computation, including the decay-weighted one that
# compares label text rather than R string objects, sees the same grouping.
# A missing species is one label of its own: stems with NA species are
# conspecific with each other and with nothing else.
as_species <- function(species, n) {
  if (is.factor(species) || is.numeric(species) || is.logical(species)) {
    species <- as.character(species)
  } else if (!is.character(species) || is.object(species)) {
    stop_arg("`species` must be a character vector, a factor or a numeric vector")
  }
  check_same_length(species, n, "species")
  species <- enc2utf8(species)
  as.character(match(species, unique(species)))
}

# Basal areas: numeric, one per stem, not negative. NA is allowed and is
# passed through: it makes the sums that receive it NA.
check_ba <- function(ba, n) {
  check_numeric(ba, "ba")
  check_same_length(ba, n, "ba")
  if (any(ba < 0, na.rm = TRUE)) stop_arg("`ba` must not be negative")
  as.double(ba)
}

check_radius <- function(radius, arg = "radius") {
  if (!is.numeric(radius) || length(radius) != 1 || !is.finite(radius) || radius <= 0) {
    stop_arg("`%s` must be a single positive finite number", arg)
  }
  as.double(radius)
}

# Several positive finite values (radii or decay parameters).
check_positive_values <- function(v, arg) {
  if (!is.numeric(v) || length(v) == 0 || !all(is.finite(v)) || any(v <= 0)) {
    stop_arg("`%s` must be a non-empty vector of positive finite numbers", arg)
  }
  as.double(v)
}

check_flag <- function(v, arg) {
  if (!is.logical(v) || length(v) != 1 || is.na(v)) stop_arg("`%s` must be TRUE or FALSE", arg)
  v
}

bound_names <- c("xmin", "xmax", "ymin", "ymax")

# Plot bounds as an unnamed vector xmin, xmax, ymin, ymax. A named vector is
# read by its names, in any order; an unnamed one by position. The compiled
# code checks that the values are finite and ordered, with messages that name
# `bounds`.
as_bounds <- function(bounds) {
  if (is.null(bounds)) return(NULL)
  if (!is.numeric(bounds) || length(bounds) != 4) {
    stop_arg("`bounds` must be a numeric vector of length 4: xmin, xmax, ymin, ymax")
  }
  nm <- names(bounds)
  if (!is.null(nm)) {
    if (!setequal(nm, bound_names) || anyDuplicated(nm)) {
      stop_arg("`bounds` must be named xmin, xmax, ymin and ymax, or not named at all")
    }
    bounds <- bounds[bound_names]
  }
  as.double(unname(bounds))
}

# match.arg()-style matching of an option word against the words the compiled
# library accepts: the full vector of choices (the default) gives the first,
# an exact word or an unambiguous prefix gives that word, and anything else
# stops with `message`. Matching is case-sensitive.
match_option <- function(value, choices, message) {
  if (identical(value, choices)) return(choices[[1]])
  if (!is.character(value) || length(value) != 1 || is.na(value)) stop_arg("%s", message)
  i <- pmatch(value, choices)
  if (is.na(i)) stop_arg("%s", message)
  choices[[i]]
}

edge_words <- c("none", "safe")
zero_words <- c("exclude", "include", "error")
decay_words <- c("exponential", "exponential-normal")

match_edge <- function(v) {
  match_option(v, edge_words, "`edge_correction` must be either 'none' or 'safe'")
}

match_zero <- function(v) {
  match_option(v, zero_words, "`zero_distance` must be one of 'include', 'exclude', or 'error'")
}

match_decay <- function(v) {
  match_option(v, decay_words, "`decay` must be either 'exponential' or 'exponential-normal'")
}

# The options every statistic shares, checked and normalised in one go.
check_options <- function(edge_correction, bounds, zero_distance) {
  list(
    edge_correction = match_edge(edge_correction),
    bounds = as_bounds(bounds),
    zero_distance = match_zero(zero_distance)
  )
}

# Labels for result columns: "5", "2.5", "0.125"; never scientific notation.
param_labels <- function(v) {
  vapply(v, function(p) {
    format(p, digits = 15, scientific = FALSE, drop0trailing = TRUE, trim = TRUE)
  }, character(1), USE.NAMES = FALSE)
}
