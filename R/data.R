#' A simulated 2-ha census plot
#'
#' A stem map of 200 m x 100 m, simulated to look like one census of a
#' species-rich forest plot: 3,195 stems of 43 species with a lognormal
#' species-abundance curve (a few common species, many rare ones),
#' positions clustered by species, and a reverse-J distribution of diameters
#' from 10 mm up, giving about 20 m^2 of basal area per hectare. About 3% of
#' the trees have several stems, which share the tree's tag and coordinates,
#' so the table holds stems at identical positions, as real censuses do.
#' The script that makes it, with its seed, is `data-raw/example_plot.R` in
#' the package sources.
#'
#' The plot bounds are `c(xmin = 0, xmax = 200, ymin = 0, ymax = 100)`.
#'
#' @format A data frame with one row per stem and 6 columns:
#' \describe{
#'   \item{tag}{Tree number; the stems of a multi-stem tree share it.}
#'   \item{stem}{Stem number within the tree, 1 for the main stem.}
#'   \item{species}{Species code, `"sp01"` (the most abundant) to `"sp43"`.}
#'   \item{x, y}{Coordinates in metres from the plot's south-west corner,
#'     recorded to 0.1 m.}
#'   \item{dbh}{Diameter at breast height in mm.}
#' }
#' @examples
#' head(example_plot)
#' sort(table(example_plot$species), decreasing = TRUE)[1:5]
"example_plot"
