# Toroidal copies of the stems near the border of a rectangle.

test_that("originals plus torus copies give exactly the toroidal neighbour pairs", {
  set.seed(3)
  w <- 20
  h <- 15
  r <- 2.5
  # A 0.5 m lattice, plus pairs exactly r apart across each seam and a corner.
  x <- c(round(runif(300, 0, w) * 2) / 2, 0, 17.5, 6, 6, 0, 18.5)
  y <- c(round(runif(300, 0, h) * 2) / 2, 5, 5, 0, 12.5, 0, 13)
  n <- length(x)
  dx <- abs(outer(x, x, "-"))
  dy <- abs(outer(y, y, "-"))
  d2 <- pmin(dx, w - dx)^2 + pmin(dy, h - dy)^2
  diag(d2) <- Inf
  brute <- which(d2 <= r^2, arr.ind = TRUE)
  brute <- brute[order(brute[, 1], brute[, 2]), ]

  cp <- torus_copies(x, y, c(0, w, 0, h), r)
  ax <- c(x, cp$x)
  ay <- c(y, cp$y)
  origin <- c(seq_len(n), cp$stem)
  pd2 <- outer(x, ax, "-")^2 + outer(y, ay, "-")^2
  found <- which(pd2 <= r^2, arr.ind = TRUE)
  found <- cbind(found[, 1], origin[found[, 2]])
  found <- found[found[, 1] != found[, 2], ]
  found <- found[order(found[, 1], found[, 2]), ]
  expect_equal(unname(found), unname(brute))
  expect_true(all(c(n - 5, n - 4, n - 3, n - 2, n - 1, n) %in% found[, 1]))

  # Corner stems get three copies, side stems one, inner stems none.
  cp <- torus_copies(c(0.5, 10, 10, 19.9), c(0.5, 7, 14, 7), c(0, w, 0, h), 1)
  expect_equal(tabulate(cp$stem, 4), c(3, 0, 1, 1))
  expect_equal(cp$x[cp$stem == 1], c(20.5, 0.5, 20.5))
  expect_equal(cp$y[cp$stem == 1], c(0.5, 15.5, 15.5))
})

test_that("torus copies agree with spatstat's periodic close pairs", {
  skip_if_not_installed("spatstat.geom")
  skip_if_not("periodic" %in% names(formals(spatstat.geom::closepairs.ppp)))
  set.seed(4)
  x <- round(runif(200, 0, 30) * 2) / 2
  y <- round(runif(200, 0, 20) * 2) / 2
  # The lattice holds coincident stems on purpose.
  X <- suppressWarnings(spatstat.geom::ppp(x, y, window = spatstat.geom::owin(c(0, 30), c(0, 20))))
  r <- 3.2
  sp <- spatstat.geom::closepairs(X, r, periodic = TRUE, what = "indices")
  cp <- torus_copies(x, y, c(0, 30, 0, 20), r)
  pd2 <- outer(x, c(x, cp$x), "-")^2 + outer(y, c(y, cp$y), "-")^2
  found <- which(pd2 <= r^2, arr.ind = TRUE)
  found <- cbind(found[, 1], c(seq_along(x), cp$stem)[found[, 2]])
  found <- found[found[, 1] != found[, 2], ]
  key <- function(i, j) sort(paste(i, j))
  expect_equal(key(found[, 1], found[, 2]), key(sp$i, sp$j))
})

test_that("torus_copies refuses a radius of half the plot or more", {
  expect_error(torus_copies(1, 1, c(0, 20, 0, 10), 5), "`radius`")
  expect_error(torus_copies(1, 1, c(0, 20, 0, 10), NA), "`radius`")
  expect_error(torus_copies(1, 1, c(0, 20, 0), 1), "`bounds`")
  expect_equal(torus_copies(1, 1, shapes$rectangle$shape, 1)$stem, c(1L, 1L, 1L))
})
