# Demo on the example plot shipped with mirel: neighbourhood covariates for
# every stem, a per-species summary of conspecific crowding, and a map.
#
# Usage: Rscript tools/demo.R [map.png]   (default: mirel-map.png)
library(mirel)

args <- commandArgs(trailingOnly = TRUE)
png_file <- if (length(args) > 0) args[[1]] else "mirel-map.png"
bounds <- c(xmin = 0, xmax = 200, ymin = 0, ymax = 100)

plot_data <- example_plot
plot_data$ba <- basal_area_m2(plot_data$dbh, dbh_unit = "mm")
plot_data <- add_neighbourhood(plot_data, radius = c(5, 10), species = "species", ba = "ba",
                               edge_correction = "safe", bounds = bounds)

cat(sprintf(
  "Example plot: %d stems of %d species on 200 m x 100 m; %d stems within 10 m of the edge are NA\n\n",
  nrow(plot_data), length(unique(plot_data$species)), sum(is.na(plot_data$n_total_r10))
))

# Conspecific crowding of the ten most abundant species: mean number of
# conspecific neighbours within 10 m, their share of all neighbours, and the
# conspecific basal area within 10 m.
inside <- plot_data[!is.na(plot_data$n_total_r10), ]
top <- names(sort(table(plot_data$species), decreasing = TRUE))[1:10]
summary_table <- do.call(rbind, lapply(top, function(sp) {
  s <- inside[inside$species == sp, ]
  data.frame(
    species = sp,
    stems = sum(plot_data$species == sp),
    con_r10 = round(mean(s$n_con_r10), 1),
    het_r10 = round(mean(s$n_het_r10), 1),
    con_share = round(sum(s$n_con_r10) / sum(s$n_total_r10), 2),
    con_ba_r10_m2 = round(mean(s$ba_con_r10), 3)
  )
}))
cat("Conspecific crowding within 10 m (stems away from the edge), ten commonest species:\n")
print(summary_table, row.names = FALSE)

# The focal tree: the largest one whose 10 m disc lies inside the plot.
# Below the map, a caption says what each mark is.
focal <- which.max(ifelse(is.na(plot_data$n_total_r10), -Inf, plot_data$dbh))
grDevices::png(png_file, width = 1000, height = 640, res = 105)
old_par <- graphics::par(oma = c(3.2, 0, 0, 0))
plot_map(plot_data, "n_con_r10", focal = focal, radius = 10,
         bounds = bounds, main = "Conspecific neighbours within 10 m",
         xlab = "x (m)", ylab = "y (m)")
graphics::mtext(c(
  "Discs: stems, sized by dbh; colour: number of conspecific neighbours within 10 m ((5,10] is 6 to 10).",
  "Grey (NA): stems within 10 m of the plot's edge, the thin grey frame (200 m x 100 m): the safe edge correction.",
  "Small red ring: the focal tree, the largest stem whose 10 m disc lies inside the plot; shaded red disc: that disc."
), side = 1, outer = TRUE, line = c(0.2, 1.2, 2.2), adj = 0, at = 0.02, cex = 0.8)
graphics::par(old_par)
invisible(grDevices::dev.off())
cat(sprintf("\nMap written to %s\n", png_file))
