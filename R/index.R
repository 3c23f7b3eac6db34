#' Distance-dependent competition indices: Hegyi, NCI and BAL
#'
#' For every stem, the Hegyi index or the neighbourhood competition index
#' (NCI) of its neighbours within `radius`, all of them and, with
#' `species`, split into conspecific and heterospecific neighbours; or the
#' basal area of the larger neighbours (BAL) and their number.
#'
#' With `D` the stem size (`size`, usually dbh) and `d_ij` the distance
#' between stems `i` and `j`, over the neighbours `j` of `i` within the
#' radius:
#' * `"hegyi"`: `sum_j (D_j / D_i) / d_ij`, in 1 / unit of distance (the
#'   unit of `size` cancels);
#' * `"nci"`: `sum_j D_j^alpha / d_ij`, in unit of `size`^alpha / unit of
#'   distance. `alpha = 2` with dbh weights neighbours by their basal area
#'   (up to the factor pi / 4).
#'
#' * `"bal"`: `sum_j ba_j` over the neighbours `j` with `D_j > D_i`, the
#'   basal area of the larger neighbours (in the unit of `ba`), and their
#'   number. Stems of equal size are not larger than each other.
#'
#' Hegyi and NCI are computed exactly by the compiled inverse-distance sums,
#' with `D_j` (or `D_j^alpha`) as the weight of each neighbour; the Hegyi
#' sum is then divided by `D_i`, so it can differ from a sum of the ratios
#' in the last bits.
#'
#' @section Larger neighbours (BAL):
#' Whether `j` counts for `i` depends on both sizes, so BAL is computed by
#' recursive splitting of the size ranks: the stems of a plot are numbered
#' by their rank in size (stems of equal size share a number) and the
#' numbers cut in halves, the halves again, and so on. At each of the
#' `ceiling(log2(n))` levels every stem of a lower half receives the basal
#' area of the stems of the upper half of the same segment, through the
#' compiled sums with the segment as the label (and the upper half's basal
#' area as the weight). Every larger neighbour is in the upper half of a
#' stem's segment at exactly one level, so the levels add up to BAL exactly
#' (up to the order of the additions) and the counts of larger neighbours
#' are exact. The cost is at most `log2(n)` neighbour scans, 18 for 250,000
#' stems, all radii in each scan; the deep levels cost less than a scan each, since their small
#' segments are scanned in batches and stems without a stem of their
#' segment within reach leave them. The count comes from the same scans
#' when every stem is a neighbour and takes a second scan per level
#' otherwise (focal and neighbour sets). The conspecific BAL (`bal_con`)
#' runs the levels on each species' stems alone, a fraction of a scan (the
#' sum of the squared species shares); in a plot of a few thousand stems,
#' with segment and species as the label. On 250,000 stems BAL takes about
#' 15 to 20 times one basal-area call. With `by` (in [add_neighbourhood()])
#' the levels run per group: many small plots cost a few calls each, about
#' a millisecond per plot of 30 stems.
#'
#' Missing sizes follow `na_size` (`na_ba` in [add_neighbourhood()]), as do
#' missing basal areas: `"omit"` makes the stem nobody's neighbour,
#' `"zero"` gives it size 0 (never larger) or basal area 0, `"propagate"`
#' gives `NA` to every stem within the radius of a neighbour whose size is
#' missing (it may or may not be larger; for `bal_con`, of a conspecific
#' one) and to the stems smaller than a neighbour whose basal area is
#' missing. A stem whose own size is missing has no BAL (`NA`).
#'
#' @section Sizes that are zero or missing:
#' A neighbour of size 0 adds nothing (also to NCI, for `alpha > 0`). A
#' focal stem of size 0 has no Hegyi index (its ratio is infinite): its
#' value is `NA`; its NCI is computed as usual. A missing size is handled as
#' `na_size` says, like a missing basal area (see [neighbour_basal_area()]);
#' a focal stem whose own size is missing has no Hegyi index (`NA`).
#'
#' @section What is not offered:
#' The distance exponent is 1: indices with `d_ij^beta` for another `beta`
#' are not available, since the compiled sums weight by `1 / d` only.
#' Distance-weighted "larger neighbours only" variants (a Hegyi index over
#' the larger neighbours) are not offered; BAL and the count of larger
#' neighbours are (`index = "bal"`). Stems at the same position (multi-stem
#' trees) are at distance 0, where `1 / d` is undefined: under the default
#' `zero_distance = "exclude"` they are not each other's neighbours, and
#' `"include"` stops when such a pair is met (for Hegyi and NCI; BAL counts
#' them as neighbours).
#'
#' @inheritParams neighbour_basal_area
#' @inheritSection neighbourhood-options Units
#' @inheritSection neighbourhood-options Who counts as a neighbour
#' @inheritSection neighbourhood-options Edge corrections
#' @inheritSection mirel-threads Threads and progress
#' @param size Size of each stem (usually dbh, in any unit), not negative.
#'   For BAL, the size that ranks the stems.
#' @param radius Radius, or several radii (one column set each). With
#'   several radii the columns are labelled as in [add_neighbourhood()]:
#'   by the value (`total_r5`), or by the names of a named vector
#'   (`radius = c(small = 3, large = 6)` gives `total_small`, ...).
#' @param index `"hegyi"` (the default), `"nci"`, `"bal"`, or several of
#'   them (`c("hegyi", "nci")`), as in [add_neighbourhood()].
#' @param alpha Exponent of the neighbours' size in NCI, a single number of
#'   at least 0 (default 1); not used by the Hegyi index.
#' @param na_size As `na_ba`, for missing sizes (and, for BAL, missing
#'   basal areas).
#' @param ba Basal area of each stem, summed by BAL (`index = "bal"`, which
#'   needs it); not used by the other indices.
#' @return A data frame with one row per stem: `total`, and with `species`
#'   also `con` and `het` (`het` = `total` - `con`). With several radii the
#'   columns are `total_r5`, `con_r5`, `het_r5`, `total_r10`, ... With
#'   several indices each column name starts with the index: `hegyi_total`,
#'   `hegyi_con`, ..., `nci_total`, ... (`hegyi_total_r5`, ... with several
#'   radii), the names [add_neighbourhood()] gives its columns. BAL gives
#'   the columns `bal`, with `species` also `bal_con` (the larger
#'   conspecific neighbours), and `n_larger` (the number of larger
#'   neighbours): `bal_r5`, `bal_con_r5`, `n_larger_r5`, ... with several
#'   radii.
#' @export
#' @examples
#' p <- example_plot
#' h <- neighbour_index(p$x, p$y, p$dbh, radius = 10, species = p$species,
#'                      edge_correction = "safe", bounds = c(0, 200, 0, 100))
#' summary(h)
#' nci <- neighbour_index(p$x, p$y, p$dbh, radius = c(5, 10), index = "nci",
#'                        alpha = 2)
#' head(nci)
#' # Basal area of the larger neighbours, ranked by dbh:
#' bal <- neighbour_index(p$x, p$y, p$dbh, radius = 10, index = "bal",
#'                        species = p$species, ba = basal_area_m2(p$dbh, "mm"))
#' summary(bal)
neighbour_index <- function(x, y, size, radius, index = "hegyi", alpha = 1,
                            species = NULL, na_size = c("error", "omit", "zero", "propagate"),
                            edge_correction = c("none", "safe", "area", "toroidal"),
                            bounds = NULL, zero_distance = c("exclude", "include", "error"),
                            outside = c("error", "neighbours", "drop"), ba = NULL) {
  check_coords(x, y)
  n <- length(x)
  size <- check_ba(size, n, "size")
  radius <- labelled_values(radius, "radius", "r", unique = FALSE)
  labels <- radius$labels
  radius <- radius$values
  index <- check_index(index)
  alpha <- check_alpha(alpha)
  sp <- if (!is.null(species)) as_species(species, n)
  if ("bal" %in% index) {
    if (is.null(ba)) stop_arg("`index = \"bal\"` needs `ba`, the basal area of each stem")
    ba <- check_ba(ba, n, "ba")
  }
  opt <- check_options(edge_correction, zero_distance, outside)
  stems <- new_stems(x, y, sp, size)
  if (is.null(bounds)) check_edge_bounds(opt$edge_correction, x, y)
  shapes <- single_shape(bounds)
  na_size <- match_na_ba(na_size, "na_size")
  cols <- list()
  for (ix in index) {
    # Each index is a pass over the same stems: the note on stems outside
    # the plot comes with the first.
    quiet <- if (ix == index[1]) identity else muffle_outside
    if (ix == "bal") {
      stems$ba <- ba
      res <- quiet(larger_plan(stems, size, radius, na_size, opt, shapes))
      parts <- larger_columns(res)
      prefix <- ""
    } else {
      stems$ba <- size
      res <- quiet(index_plan(stems, na_size, ix, alpha, radius, opt, shapes))
      parts <- split_species(res$sum_total, res$sum_con)
      prefix <- if (length(index) > 1) paste0(ix, "_") else ""
    }
    for (k in seq_along(radius)) {
      for (stat in names(parts)) {
        suffix <- if (length(radius) > 1) paste0("_", labels[k]) else ""
        cols[[paste0(prefix, stat, suffix)]] <- parts[[stat]][, k]
      }
    }
  }
  as.data.frame(cols)
}

index_words <- c("hegyi", "nci", "bal")

# One or several index words (unambiguous prefixes allowed, as for the
# other options), each once, in the order given.
check_index <- function(index) {
  words <- if (is.character(index)) index_words[pmatch(index, index_words, duplicates.ok = TRUE)]
  if (!length(words) || anyNA(words)) {
    stop_arg("`index` must be 'hegyi', 'nci' or 'bal', or several of them (c(\"hegyi\", \"nci\"))")
  }
  unique(words)
}

# The BAL columns of `larger_plan()`'s result, by statistic.
larger_columns <- function(res) {
  list(bal = res$sum_total, bal_con = res$sum_con, n_larger = res$n_total)[
    c("bal", if (!is.null(res$sum_con)) "bal_con", "n_larger")]
}

check_alpha <- function(alpha) {
  if (!is.numeric(alpha) || length(alpha) != 1 || !is.finite(alpha) || alpha < 0) {
    stop_arg("`alpha` must be a single finite number of at least 0")
  }
  as.double(alpha)
}

# The index as inverse-distance sums of per-stem weights (size, or
# size^alpha for NCI), the Hegyi sums then divided by the focal stem's own
# size. `stems$ba` holds the sizes on entry; the other arguments are as
# for `run_plan()`, `opt` the checked options. `option` names the argument
# that says what a missing size is (`na_size`, or `na_ba` for
# add_neighbourhood()); `tables` names the tables of `stems` and `others`
# in its message (NULL for plain vectors).
index_plan <- function(stems, na_size, index, alpha, radii, opt, shapes, others = NULL,
                       group_labels = NULL, option = "na_size", tables = NULL) {
  own <- stems$ba
  stems$table <- tables[1]
  if (!is.null(others)) others$table <- tables[2]
  weight <- function(s) {
    if (is.null(s)) return(NULL)
    # Missing sizes are settled first, then raised to alpha, so that a
    # missing size stays missing (NA^0 is 1 in R).
    s <- apply_na_ba(s, na_size, "size", option, s$table)
    if (index == "nci") {
      w <- s$ba^alpha
      w[is.na(s$ba)] <- NA_real_
      s$ba <- w
    }
    s
  }
  res <- run_plan(weight(stems), weight(others), radii = radii, count = FALSE, sum_weights = TRUE,
                  inverse_distance = TRUE, zero_distance = opt$zero_distance,
                  edge = opt$edge_correction, shapes = shapes, group_labels = group_labels,
                  outside = opt$outside)
  if (index == "hegyi") {
    d <- ifelse(is.na(own) | own == 0, NA_real_, own)
    res$sum_total <- res$sum_total / d
    if (!is.null(res$sum_con)) res$sum_con <- res$sum_con / d
  }
  res
}

# Sizes that rank the stems, with missing values settled as the `na_size`
# policy says, as for basal areas (see `apply_na_ba()`): "error" stops,
# "omit" makes such a stem nobody's neighbour, "zero" gives it size 0 (never
# larger than anybody), "propagate" keeps it unranked (NA for the stems
# within reach, whose larger neighbours are then unknown). The basal areas
# are settled the same way. A focal stem whose own size is missing has no
# larger neighbours to speak of: NA under every policy.
#
# `stems` (and `others`) carry the basal areas in `ba`; `size` (and
# `others_size`) are the sizes. The other arguments are as for
# `index_plan()`. Returns the list of `run_plan()`: n_total (count of
# larger neighbours), sum_total (BAL) and, with species, sum_con.
larger_plan <- function(stems, size, radii, na_size, opt, shapes, others = NULL,
                        others_size = NULL, group_labels = NULL, option = "na_size",
                        tables = NULL) {
  settle <- function(s, sz, table) {
    if (is.null(s)) return(NULL)
    ranked <- s
    ranked$ba <- sz
    ranked <- apply_na_ba(ranked, na_size, "size", option, table)
    s$neighbour <- ranked$neighbour
    s$size <- ranked$ba
    apply_na_ba(s, na_size, "ba", option, table)
  }
  own_na <- is.na(size)
  res <- run_plan(settle(stems, size, tables[1]), settle(others, others_size, tables[2]),
                  radii = radii, count = TRUE, sum_weights = TRUE,
                  zero_distance = opt$zero_distance, edge = opt$edge_correction,
                  shapes = shapes, group_labels = group_labels, outside = opt$outside,
                  larger = TRUE)
  if (any(own_na)) res <- lapply(res, function(v) {
    v[own_na, ] <- NA_real_
    v
  })
  res
}
