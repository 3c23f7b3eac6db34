# Radial integrals of the decay kernels (exponential and exponential-normal)
# and the quadrature they use, shared by polygons and circles.

# K(rho) is the radial integral of the decay weight, int_0^rho w(t) t dt,
# for w(d) = exp(-d / mu) ("exponential"), exp(-d^2 / mu^2)
# ("exponential-normal") or 1 / d ("inverse", the weight of inverse-distance
# sums, K(rho) = rho; mu is not used); an infinite mu is the flat weight 1
# (K(rho) = rho^2 / 2). The shares need K(rho) / K(r) for rho <= r, which
# is computed without the factors mu^2 and rho^2 that overflow or underflow
# for extreme mu and radii: with z = rho / mu,
# K = mu^2 g(z), g(z) = 1 - exp(-z) (1 + z) ("exponential") or
# (1 - exp(-z^2)) / 2 ("exponential-normal"). Where r / mu is small, g(z) =
# z^2 q(z) with q by its series, and the ratio is (rho / r)^2 q(z) / q(z_r);
# elsewhere g(r / mu) is at least g(1) and the plain ratio is safe.
# `kernel_ratio_parts()` gives, for radii r and one mu, which form applies
# (`small`), the two numerators as functions of (rho, r) and the
# denominators, so that quadrature nodes evaluate only the numerator.
kernel_ratio_parts <- function(r, mu, decay) {
  n <- length(r)
  if (decay == "inverse") {
    return(list(small = rep(TRUE, n), near = function(rho, r) rho / r, far = NULL, den = rep(1, n)))
  }
  if (is.infinite(mu)) {
    return(list(small = rep(TRUE, n), near = function(rho, r) (rho / r)^2, far = NULL,
                den = rep(1, n)))
  }
  if (decay == "exponential") {
    # Used where r / mu >= 1, so that g(r / mu) >= g(1) = 0.26 and one exp
    # gives g(z) to an absolute error of a few rounding units.
    g <- function(z) {
      v <- 1 - exp(-z) * (1 + z)
      v[is.nan(v)] <- 1
      v
    }
    qs <- function(z) {
      s <- z < 1e-2
      out <- numeric(length(z))
      a <- z[s]
      out[s] <- 1 / 2 + a * (-1 / 3 + a * (1 / 8 + a * (-1 / 30 + a * (1 / 144 - a / 840))))
      b <- z[!s]
      out[!s] <- (-expm1(-b) - b * exp(-b)) / (b * b)
      out
    }
  } else {
    g <- function(z) -expm1(-z * z)
    qs <- function(z) {
      w <- z * z
      s <- w < 1e-8
      out <- numeric(length(z))
      out[s] <- 1 - w[s] / 2
      out[!s] <- -expm1(-w[!s]) / w[!s]
      out
    }
  }
  zr <- r / mu
  small <- zr < 1
  den <- numeric(n)
  den[small] <- qs(zr[small])
  den[!small] <- g(zr[!small])
  list(small = small, near = function(rho, r) (rho / r)^2 * qs(rho / mu),
       far = function(rho, r) g(rho / mu), den = den)
}

# Gauss-Legendre nodes and weights on [0, 1] (Golub-Welsch).
gauss_legendre01 <- function(k) {
  i <- seq_len(k - 1)
  b <- i / sqrt(4 * i * i - 1)
  jac <- matrix(0, k, k)
  jac[cbind(i, i + 1)] <- b
  jac[cbind(i + 1, i)] <- b
  ev <- eigen(jac, symmetric = TRUE)
  o <- order(ev$values)
  list(nodes = (ev$values[o] + 1) / 2, weights = ev$vectors[1, o]^2)
}

# Quadrature of the chord triangles: panels of at most this length in u, with
# GEOM_GL_NODES Gauss-Legendre nodes each. The integrand K(h cosh u) / cosh u
# is analytic in a strip of half-width about pi / 4 around the real u axis
# whatever h, r and mu, so the error falls geometrically with the nodes per
# panel; 10 nodes on panels of length 1 leave errors below 1e-10 of the disc
# weight (checked against adaptive integration in the tests).
GEOM_GL_PANEL <- 1

GEOM_GL_NODES <- 10L

GEOM_GL_SHORT <- c(0, 0.003, 0.03, 0.1, 0.15, 0.25)

# The decay parameters and kernel of the kernel shares.
check_kernel_args <- function(mu, decay) {
  if (!is.numeric(mu) || length(mu) == 0 || anyNA(mu) || any(mu <= 0)) {
    stop_arg("`mu` must be positive numbers")
  }
  decays <- c("exponential", "exponential-normal", "inverse")
  if (!(is.character(decay) && length(decay) == 1 && decay %in% decays)) {
    stop_arg("`decay` must be \"exponential\", \"exponential-normal\" or \"inverse\"")
  }
  invisible()
}
