# Constant per-stem vectors (all TRUE, all 1) shared between calls of the
# same length; R copies a shared vector before anything changes it.

# Vectors of n TRUE and of n 1L, kept from the last call that asked for that
# length: a plot's stems table and records hold several of them, and making
# them afresh on every call of a big plot costs allocation and garbage
# collection for nothing. R copies a shared vector before changing it, so
# sharing is safe.
constant_vectors <- new.env(parent = emptyenv())

all_true <- function(n) constant_vector("true", TRUE, n)

all_one <- function(n) constant_vector("one", 1L, n)

constant_vector <- function(key, value, n) {
  v <- constant_vectors[[key]]
  if (is.null(v) || length(v) != n) {
    v <- rep(value, n)
    if (n >= 1000) assign(key, v, envir = constant_vectors)
  }
  v
}
