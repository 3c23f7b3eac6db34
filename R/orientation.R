# Exact orientation of three points (which side of a line a vertex lies on):
# a floating-point test settles most cases, and where rounding could decide
# the sign it is computed exactly with error-free sums and products. The
# validity of a plot's parts is decided by these signs, not by probes at a
# distance.

# Sign of the cross product (b - a) x (c - a): 1 when c lies left of the line
# from a to b, -1 right of it, 0 on it, exactly. `scale` (a power of two)
# brings the coordinates near 1 so that no product of the exact path falls
# into the subnormal range; it changes no sign.
orient_sign <- function(ax, ay, bx, by, cx, cy, scale = 1) {
  n <- max(length(ax), length(ay), length(bx), length(by), length(cx), length(cy))
  if (min(length(ax), length(ay), length(bx), length(by), length(cx), length(cy)) != n) {
    ax <- rep_len(ax, n)
    ay <- rep_len(ay, n)
    bx <- rep_len(bx, n)
    by <- rep_len(by, n)
    cx <- rep_len(cx, n)
    cy <- rep_len(cy, n)
  }
  if (scale != 1) {
    ax <- ax * scale
    ay <- ay * scale
    bx <- bx * scale
    by <- by * scale
    cx <- cx * scale
    cy <- cy * scale
  }
  left <- (ax - cx) * (by - cy)
  right <- (ay - cy) * (bx - cx)
  det <- left - right
  # The error bound of the floating-point determinant (3 + 16 eps) eps
  # (|left| + |right|), eps = 2^-53: beyond it the rounded sign is right.
  bound <- 3.3306690738754716e-16 * (abs(left) + abs(right))
  out <- sign(det)
  unsure <- which(!(abs(det) > bound))
  if (length(unsure)) {
    k <- unsure
    out[k] <- exact_orient_sign(ax[k], ay[k], bx[k], by[k], cx[k], cy[k])
  }
  out
}

# The determinant without rounding: (b - a) x (c - a) expands into six
# products of coordinates, each split into a rounded product and its exact
# error, and the twelve terms are summed into an expansion whose largest
# component carries the sign.
exact_orient_sign <- function(ax, ay, bx, by, cx, cy) {
  terms <- c(
    two_product(bx, cy), two_product(-bx, ay), two_product(-ax, cy),
    two_product(-by, cx), two_product(by, ax), two_product(ay, cx)
  )
  expansion_sign(terms)
}

# Veltkamp's split of a double into two halves of 26 bits each.
split_double <- function(a) {
  big <- 134217729 * a
  hi <- big - (big - a)
  list(hi = hi, lo = a - hi)
}

# a * b as two doubles p + err, exactly (Dekker).
two_product <- function(a, b) {
  p <- a * b
  sa <- split_double(a)
  sb <- split_double(b)
  err <- sa$lo * sb$lo - (((p - sa$hi * sb$hi) - sa$lo * sb$hi) - sa$hi * sb$lo)
  list(p, err)
}

# a + b as two doubles s + err, exactly (Knuth).
two_sum <- function(a, b) {
  s <- a + b
  bv <- s - a
  av <- s - bv
  list(s = s, err = (a - av) + (b - bv))
}

# Exact sign of a sum of doubles (a list of equally long vectors): each term
# is added to a nonoverlapping expansion (Shewchuk's grow-expansion), whose
# components increase in magnitude; the last nonzero one gives the sign.
expansion_sign <- function(terms) {
  h <- terms[1]
  for (b in terms[-1]) {
    q <- b
    for (k in seq_along(h)) {
      s <- two_sum(q, h[[k]])
      q <- s$s
      h[[k]] <- s$err
    }
    h[[length(h) + 1L]] <- q
  }
  out <- numeric(length(terms[[1]]))
  for (comp in h) out[comp != 0] <- sign(comp[comp != 0])
  out
}

# A power of two that brings the largest coordinate of a bounding box near 1.
exact_scale <- function(bbox) {
  m <- max(abs(bbox))
  if (!(m > 0) || !is.finite(m)) return(1)
  2^-ceiling(log2(m))
}
