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
  species <- species_labels(species)
  check_same_length(species, n, "species")
  species <- enc2utf8(species)
  as.character(match(species, unique(species)))
}

# Species labels as a character vector: factors by their labels, numbers and
# logicals by their printed form; anything else that is not plain character
# is refused.
species_labels <- function(species) {
  if (is.factor(species) || is.numeric(species) || is.logical(species)) {
    return(as.character(species))
  }
  if (!is.character(species) || is.object(species)) {
    stop_arg("`species` must be a character vector, a factor or a numeric vector")
  }
  species
}

# Basal areas: numeric, one per stem, not negative and finite. NA is
# allowed; what it means is the caller's `na_ba` (see `apply_na_ba()`).
check_ba <- function(ba, n, arg = "ba") {
  check_numeric(ba, arg)
  check_same_length(ba, n, arg)
  if (any(ba < 0 | is.infinite(ba), na.rm = TRUE)) {
    stop_arg("`%s` must not be negative or infinite", arg)
  }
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

zero_words <- c("exclude", "include", "error")
decay_words <- c("exponential", "exponential-normal")

match_zero <- function(v) {
  match_option(v, zero_words, "`zero_distance` must be one of 'include', 'exclude', or 'error'")
}

match_decay <- function(v) {
  match_option(v, decay_words, "`decay` must be either 'exponential' or 'exponential-normal'")
}

# The option words every statistic shares, checked and normalised in one go
# (the plot itself is read by `as_plot_shape()`).
check_options <- function(edge_correction, zero_distance) {
  list(
    edge_correction = match_edge(edge_correction),
    zero_distance = match_zero(zero_distance)
  )
}

# Labels for result columns: "5", "2.5", "0.125", never scientific
# notation. A value that is a short decimal is written exactly; others
# (1/3) are rounded to 4 significant digits, or more where that is needed
# to keep the labels of distinct values distinct.
param_labels <- function(v) {
  label <- function(p, digits) {
    format(signif(p, digits), digits = 15, scientific = FALSE, drop0trailing = TRUE,
           trim = TRUE)
  }
  exact <- vapply(v, function(p) {
    for (d in 1:6) if (signif(p, d) == p) return(d)
    4L
  }, integer(1))
  for (digits in 0:11) {
    out <- vapply(seq_along(v), function(i) label(v[i], exact[i] + digits * (exact[i] == 4L)),
                  character(1))
    if (!anyDuplicated(out[!duplicated(v)])) return(out)
  }
  vapply(v, label, character(1), 15, USE.NAMES = FALSE)
}

# The decay sums are cut at the radius: warn when the kernel still weighs
# more than about 5% (exp(-3)) there, where a noticeable part of it is lost.
warn_decay_cutoff <- function(mu, radius, decay) {
  weight <- if (decay == "exponential") exp(-radius / mu) else exp(-(radius / mu)^2)
  big <- weight > exp(-3)
  if (!any(big)) return(invisible())
  advised <- if (decay == "exponential") 3 * max(mu[big]) else sqrt(3) * max(mu[big])
  warning(sprintf(paste0(
    "the %s kernel with `mu` = %s still weighs %.0f%% at the radius %s, where the sums ",
    "are cut off; a radius of at least %s keeps the neighbours up to where it falls to 5%%"
  ), decay, param_labels(max(mu[big])), 100 * max(weight), param_labels(radius),
  param_labels(signif(advised, 3))), call. = FALSE)
}
