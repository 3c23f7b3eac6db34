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

#' Census 2 of the simulated plot, five years later
#'
#' The second census of the plot of [example_plot], five years after the
#' first, in the form of a ForestGEO census table: one row per stem, the
#' 3,195 stems of census 1 (in the same order, dead or alive) followed by the
#' 110 recruits, 3,305 rows in all. Dead stems keep their tag, stem number,
#' species and coordinates, with `dbh` `NA`; survivors have grown; recruits
#' are new trees of 10 to 20 mm with tags after the last tag of census 1,
#' placed near adults of their species. About 14% of the stems of census 1
#' died. In the simulation, the probability of death rises with the number
#' of conspecific stems within 10 m and falls with dbh, while heterospecific
#' neighbours have no effect. The script that makes it, with its seed, is
#' `data-raw/example_plot.R` in the package sources, the same script as
#' for [example_plot].
#'
#' A stem is the same stem in both censuses when it has the same `tag` and
#' `stem`: `merge(example_plot, example_plot2[c("tag", "stem", "dbh", "status")],
#' by = c("tag", "stem"), suffixes = c("", "2"))` gives each stem of census 1
#' its dbh and status five years later (recruits, absent from census 1, drop
#' out). The plot bounds are those of [example_plot].
#'
#' @format A data frame with one row per stem and 7 columns:
#' \describe{
#'   \item{tag}{Tree number, as in [example_plot]; recruits have new tags.}
#'   \item{stem}{Stem number within the tree, 1 for the main stem.}
#'   \item{species}{Species code, as in [example_plot].}
#'   \item{x, y}{Coordinates in metres from the plot's south-west corner,
#'     recorded to 0.1 m; unchanged from census 1.}
#'   \item{dbh}{Diameter at breast height in mm; `NA` for dead stems.}
#'   \item{status}{`"alive"` or `"dead"`; recruits are `"alive"`.}
#' }
#' @examples
#' table(example_plot2$status)
#' both <- merge(example_plot, example_plot2[c("tag", "stem", "dbh", "status")],
#'               by = c("tag", "stem"), suffixes = c("", "2"))
#' mean(both$status == "dead")
"example_plot2"
