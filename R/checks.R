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
# out of every computation and gets NA (the `mapped` flag of `new_stems()`).
check_coords <- function(x, y) {
  check_numeric(x, "x")
  check_numeric(y, "y")
  check_same_length(y, length(x), "y")
  for (arg in c("x", "y")) {
    v <- if (arg == "x") x else y
    # Without missing values an infinite value is the smallest or the
    # largest one: min() and max() read the vector in place.
    inf <- if (anyNA(v) || !length(v)) any(is.infinite(v)) else
      is.infinite(min(v)) || is.infinite(max(v))
    if (inf) {
      stop_arg("`%s` must contain only finite values or NA", arg)
    }
    check_magnitude(v, arg, "coordinates")
  }
  invisible(TRUE)
}

# Squared distances (dx^2 + dy^2, r^2) must stay finite: coordinates and
# radii whose squares overflow the largest double would compare Inf with Inf
# and count stems 2e200 apart as neighbours. The limit leaves room for the
# sum of two squares of differences of two coordinates, and is the one the
# polygon geometry has (`GEOM_MAX_MAGNITUDE`).
SQUARE_MAX_MAGNITUDE <- 1e150

check_magnitude <- function(v, arg, what) {
  top <- if (length(v)) suppressWarnings(max(-min(v, na.rm = TRUE), max(v, na.rm = TRUE))) else 0
  if (top > SQUARE_MAX_MAGNITUDE) {
    stop_arg(paste0(
      "`%s` reaches %s; %s beyond %s cannot be squared in double precision (distances would ",
      "overflow). Give coordinates and radii in a larger unit (km instead of m, say) or ",
      "relative to a local origin"
    ), arg, format(top, digits = 3), what, format(SQUARE_MAX_MAGNITUDE))
  }
  invisible(v)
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
  species_objects(species)
}

# Labels (UTF-8) as one string object per species: each label replaced by
# the first of the labels equal to it, so the routines' identity rule (same
# string object) groups exactly as match() does, and their byte rule (same
# text) does too, since distinct labels then differ in their text. Where
# that would fail (a missing label next to the text "NA", bytes-encoded
# labels), the labels are numbered instead. Indexing the labels costs much
# less than writing one number per stem as text. ASCII labels need neither:
# R keeps one string object per text and encoding and gives no ASCII text
# an encoding, so equal ASCII labels are one object already, and the labels
# go on as they are (without their names), sparing a match and an index of
# every stem.
species_objects <- function(species) {
  u <- unique(species)
  if ((anyNA(u) && "NA" %in% u) || any(Encoding(u) == "bytes")) {
    return(as.character(match(species, u)))
  }
  if (!any(grepl("[^\001-\177]", u, useBytes = TRUE))) return(as.vector(species))
  u[match(species, u)]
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
  # The smallest and largest value, read in place; with NA, per element.
  bad <- if (!length(ba)) FALSE else if (anyNA(ba)) {
    any(ba < 0 | is.infinite(ba), na.rm = TRUE)
  } else {
    min(ba) < 0 || is.infinite(max(ba))
  }
  if (bad) {
    stop_arg("`%s` must not be negative or infinite", arg)
  }
  as.double(ba)
}

check_radius <- function(radius, arg = "radius") {
  if (!is.numeric(radius) || length(radius) != 1 || !is.finite(radius) || radius <= 0) {
    stop_arg("`%s` must be a single positive finite number", arg)
  }
  check_magnitude(radius, arg, "radii")
  as.double(radius)
}

# Several positive finite values (radii or decay parameters).
check_positive_values <- function(v, arg) {
  if (!is.numeric(v) || length(v) == 0 || !all(is.finite(v)) || any(v <= 0)) {
    stop_arg("`%s` must be a non-empty vector of positive finite numbers", arg)
  }
  as.double(v)
}

# Radii or decay parameters that label result columns: positive finite
# values, and their labels. Unnamed values are labelled by `prefix` and
# their value (`param_labels()`: "r5", "r2.5"); named ones by their names,
# which must be given for every value, distinct, and made of letters,
# digits and dots, since they become column suffixes (`n_total_small`) and
# an underscore would split the column name (`<statistic>_<part>_<label>`).
# With `unique`, a value given twice is kept once (it must not carry two
# names). Radii are also checked for squares that overflow.
labelled_values <- function(v, arg, prefix = "", unique = TRUE, radii = arg != "mu") {
  nm <- names(v)
  v <- check_positive_values(v, arg)
  if (radii) check_magnitude(v, arg, "radii")
  if (!is.null(nm)) {
    if (anyNA(nm) || any(nm == "")) {
      stop_arg("`%s` has names for some values but not for all; name every value or none", arg)
    }
    bad <- nm[!grepl("^[A-Za-z0-9.]+$", nm)]
    if (length(bad)) {
      stop_arg(paste0(
        "`%s`: the name \"%s\" cannot be a column suffix; names must be made of letters, ",
        "digits and dots (no spaces or underscores), as in `c(small = 3, large = 6)`"
      ), arg, bad[1])
    }
    twice <- nm[duplicated(nm)]
    if (length(twice)) {
      stop_arg("`%s` has the name \"%s\" twice; names must be distinct", arg, twice[1])
    }
  }
  if (unique && anyDuplicated(v)) {
    keep <- !duplicated(v)
    if (!is.null(nm)) {
      first <- nm[match(v, v)]
      clash <- which(first != nm)
      if (length(clash)) {
        i <- clash[1]
        stop_arg("`%s` has the value %s twice, named \"%s\" and \"%s\"; give each value once",
                 arg, format(v[i], digits = 15), first[i], nm[i])
      }
      nm <- nm[keep]
    }
    v <- v[keep]
  }
  list(values = v, labels = if (is.null(nm)) paste0(prefix, param_labels(v)) else nm)
}

# Decay parameters so small that the kernel's factor 1 / mu (exponential)
# or 1 / mu^2 (exponential-normal) overflows give NaN at distance 0 in the
# compiled sums; refuse them, giving the smallest value that works.
check_mu_magnitude <- function(mu, decay) {
  normal <- decay == "exponential-normal"
  factor <- if (normal) function(m) 1 / (m * m) else function(m) 1 / m
  bad <- !is.finite(factor(mu))
  if (!any(bad)) return(invisible(mu))
  # The smallest double whose factor is finite, by bisection, rounded up
  # to three digits.
  lo <- 0
  hi <- 1
  repeat {
    mid <- (lo + hi) / 2
    if (mid == lo || mid == hi) break
    if (is.finite(factor(mid))) hi <- mid else lo <- mid
  }
  least <- signif(hi, 3)
  if (least < hi) least <- least + 10^(floor(log10(hi)) - 2)
  stop_arg(paste0(
    "`mu` = %s is too small for the %s kernel: 1 / mu%s overflows; the smallest usable `mu` ",
    "is %s"
  ), format(min(mu[bad]), digits = 3), decay, if (normal) "^2" else "", format(least, digits = 3))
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
check_options <- function(edge_correction, zero_distance, outside = "error") {
  list(
    edge_correction = match_edge(edge_correction),
    zero_distance = match_zero(zero_distance),
    outside = match_outside(outside)
  )
}

# Labels for result columns: "5", "2.5", "0.125", never scientific
# notation. A value that is a short decimal is written exactly; others
# (1/3) are rounded to 4 significant digits, or more where that is needed
# to keep the labels of distinct values distinct: up to 17 digits, which
# tell any two doubles apart, so two distinct values never share a label.
# A value whose fixed notation would run beyond 15 characters (1e-300,
# 1e20) is written as mantissa "e" exponent with the exponent's sign as "m"
# for minus ("1em300", "1e20"), which keeps the label short and the column
# name syntactic.
param_labels <- function(v) {
  v <- unname(v)
  label <- function(p, digits) {
    fixed <- format(signif(p, digits), digits = max(15L, digits), scientific = FALSE,
                    drop0trailing = TRUE, trim = TRUE)
    if (nchar(fixed) <= 15) return(fixed)
    sci <- sprintf("%.*g", digits, p)
    sub("e\\+?0*", "e", sub("e-0*", "em", sci))
  }
  exact <- vapply(v, function(p) {
    for (d in 1:6) if (signif(p, d) == p) return(d)
    4L
  }, integer(1))
  for (digits in 0:13) {
    out <- vapply(seq_along(v), function(i) label(v[i], exact[i] + digits * (exact[i] == 4L)),
                  character(1))
    if (!anyDuplicated(out[!duplicated(v)])) return(out)
  }
  vapply(v, label, character(1), 17L, USE.NAMES = FALSE)
}

# The decay sums are cut at the radius: warn when the kernel still weighs
# more than about 5% (exp(-3)) there, where a noticeable part of it is lost.
warn_decay_cutoff <- function(mu, radius, decay) {
  weight <- if (decay == "exponential") exp(-radius / mu) else exp(-(radius / mu)^2)
  big <- weight > exp(-3)
  if (!any(big)) return(invisible())
  advised <- if (decay == "exponential") 3 * max(mu[big]) else sqrt(3) * max(mu[big])
  # A `mu` near the largest double gives an advised radius that overflows:
  # no finite radius is enough then, and only a smaller `mu` helps.
  advice <- if (is.finite(advised)) {
    sprintf("a radius of at least %s keeps the neighbours up to where it falls to 5%%",
            param_labels(signif(advised, 3)))
  } else {
    "no finite radius reaches where it falls to 5%; give a smaller `mu`"
  }
  warning(sprintf(paste0(
    "the %s kernel with `mu` = %s still weighs %.0f%% at the radius %s, where the sums ",
    "are cut off; %s"
  ), decay, param_labels(max(mu[big])), 100 * max(weight), param_labels(radius), advice),
  call. = FALSE)
}

# An edge correction needs the plot. Without `bounds` the plot would be the
# rectangle spanned by the stems, which lies inside the true plot: under
# "safe" that only cuts more stems than needed (the values left are still
# unbiased), so it is a warning; under "area" it scales the values by
# wrong shares and under "toroidal" it wraps at the wrong width (the stems
# on opposite edges of the extent become neighbours at distance 0), so it
# is an error. `x`, `y`: the coordinates, to name the extent; `grouped`:
# whether each group takes its own extent.
check_edge_bounds <- function(edge, x, y, grouped = FALSE) {
  if (edge == "none") return(invisible())
  ok <- !is.na(x) & !is.na(y)
  extent <- if (grouped) {
    "the extent of each group's stems"
  } else if (any(ok)) {
    sprintf("the extent of the stems (x from %s to %s, y from %s to %s)",
            format(min(x[ok])), format(max(x[ok])), format(min(y[ok])), format(max(y[ok])))
  } else {
    "the extent of the stems"
  }
  how <- paste0("give the plot as `bounds`, for instance `bounds = c(xmin, xmax, ymin, ymax)`, ",
                "a polygon, an owin or an sf polygon")
  if (edge == "safe") {
    warning(sprintf(paste0(
      "`edge_correction = \"safe\"` without `bounds` takes the plot to be %s, which is smaller ",
      "than the plot, so more stems are cut than need be; %s"
    ), extent, how), call. = FALSE)
    return(invisible())
  }
  stop_arg(paste0(
    "`edge_correction = \"%s\"` needs the plot: %s (without it the plot would be %s, ",
    "which is smaller than the plot and gives wrong values)"
  ), edge, how, extent)
}

edge_words <- c("none", "safe", "area", "toroidal")

match_edge <- function(v) {
  match_option(v, edge_words,
               "`edge_correction` must be one of 'none', 'safe', 'area' or 'toroidal'")
}

outside_words <- c("error", "neighbours", "drop")

match_outside <- function(v) {
  match_option(v, outside_words, "`outside` must be one of 'error', 'neighbours' or 'drop'")
}
