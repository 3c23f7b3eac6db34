# Demo: a simulated plot of 20,000 trees, neighbours within 10 m.
library(mirel)

set.seed(42)
n <- 20000
x <- runif(n, 0, 400)
y <- runif(n, 0, 250)
t0 <- proc.time()[["elapsed"]]
counts <- mirel:::count_total_cpp(x, y, 10, "safe", c(0, 400, 0, 250), "exclude")
elapsed <- proc.time()[["elapsed"]] - t0

cat(sprintf("Simulated plot: %d trees on 400 m x 250 m (%.2f trees per m^2)\n", n, n / 1e5))
cat(sprintf("Neighbours within 10 m, computed in %.3f s\n", elapsed))
cat(sprintf("Trees closer than 10 m to the edge (NA): %d\n", sum(is.na(counts))))
print(summary(counts[!is.na(counts)]))
