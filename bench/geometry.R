# Speed and accuracy of the plot-geometry helpers on an irregular 30-vertex
# plot. Run by hand from the repository root with mirel installed:
#
#   Rscript bench/geometry.R [N]       # N stems inside the plot, default 250000
#
# Times boundary_distance, inside_shape, disc_area_inside, disc_share_inside
# and kernel_share_inside (3 mu, both kernels), with the radius set so that
# 10% of the stems are within it of the boundary; then measures the
# quadrature error of kernel_share_inside against a run with four times the
# panels and twice the nodes (on every panel, short ones included), over mu
# from r / 100 to 1000 r.

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.numeric(args[1]) else 250000
g <- asNamespace("mirel")
q <- new.env(parent = g)
sys.source("tests/testthat/helper-shape-queries.R", envir = q)

set.seed(2)
a <- sort(runif(30, 0, 2 * pi))
rad <- runif(30, 70, 100)
shape <- g$as_plot_shape(cbind(100 + rad * cos(a), 100 + rad * sin(a)))
x <- runif(2 * n, 0, 200)
y <- runif(2 * n, 0, 200)
keep <- which(q$inside_shape(x, y, shape))[seq_len(n)]
x <- x[keep]
y <- y[keep]
d <- q$boundary_distance(x, y, shape)
r <- unname(quantile(d, 0.1))
mu <- r * c(0.5, 1, 2)

timed <- function(label, expr) {
  t <- system.time(expr)
  cpu <- t[["user.self"]] + t[["sys.self"]]
  cat(sprintf("%-45s %6.3f s elapsed, %6.3f s CPU\n", label, t[["elapsed"]], cpu))
}
cat(sprintf("%d stems, 30 edges, r = %.2f (%.0f%% of stems within r of the boundary)\n\n",
  n, r, 100 * mean(d < r)))
timed("boundary_distance", q$boundary_distance(x, y, shape))
timed("inside_shape", q$inside_shape(x, y, shape))
timed("disc_area_inside", q$disc_area_inside(x, y, r, shape))
timed("disc_share_inside", g$disc_share_inside(x, y, r, shape))
for (decay in c("exponential", "exponential-normal")) {
  label <- paste0("kernel_share_inside ", decay, ", 3 mu")
  timed(label, g$kernel_share_inside(x, y, r, mu, decay, shape))
}

near <- which(d < r)[1:5000]
mu_wide <- r * c(0.01, 0.1, 1, 10, 1000)
fine <- function(expr) {
  old <- list(g$GEOM_GL_PANEL, g$GEOM_GL_NODES, g$GEOM_GL_SHORT)
  unlockBinding("GEOM_GL_PANEL", g)
  unlockBinding("GEOM_GL_NODES", g)
  unlockBinding("GEOM_GL_SHORT", g)
  assign("GEOM_GL_PANEL", old[[1]] / 4, g)
  assign("GEOM_GL_NODES", 2L * old[[2]], g)
  assign("GEOM_GL_SHORT", 0, g)
  on.exit({
    assign("GEOM_GL_PANEL", old[[1]], g)
    assign("GEOM_GL_NODES", old[[2]], g)
    assign("GEOM_GL_SHORT", old[[3]], g)
  })
  expr
}
cat("\nlargest |share - finer quadrature| over", length(near), "stems near the boundary\n")
for (decay in c("exponential", "exponential-normal")) {
  got <- g$kernel_share_inside(x[near], y[near], r, mu_wide, decay, shape)
  ref <- fine(g$kernel_share_inside(x[near], y[near], r, mu_wide, decay, shape))
  err <- apply(abs(got - ref), 2, max)
  each <- sprintf("mu = %g r: %.1e", mu_wide / r, err)
  cat(sprintf("%-20s %s\n", decay, paste(each, collapse = ", ")))
}
