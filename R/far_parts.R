# Records that fall apart into parts no stem of another part can reach
# within the largest radius (a misplaced stem far off): each part is called
# on its own, so that the grid follows the stems rather than their extent.

# Far-off stems. The routines lay their grid over the extent of the records
# of a call, with about as many cells as records, so one misplaced stem far
# from the plot stretches every cell and the scan meets most of the plot in
# the cells around each stem. The records of a group that fall apart into
# parts no record of another part can reach (an empty band of cells, wider
# than the largest radius passed to the routines, between them along x or
# along y) are therefore called part by part: each part large enough to matter (`FAR_PART_MIN` records)
# on its own, the small ones together (they cannot reach each other
# either). Every record still meets exactly the records within the radius,
# so counts are exactly those of one call; a sum adds the same terms, in
# the order of the scan of its part's grid, which is the order of one call
# when the grid of its part is the grid that one call would lay (otherwise
# the last bits may differ). Only groups whose grid is both coarse (cells
# more than twice the reach) and crowded (a record shares its cell with
# more than `FAR_CROWDED` others on average) are examined, so a plot the
# grid fits is called whole, as before.
FAR_MIN <- 512L

FAR_PART_MIN <- 256L

FAR_CROWDED <- 32

# The parts of the groups to be called part by part: a list named by group
# index, each a list of record index vectors (ascending), or an empty list.
# `r_call`, `d_call`: the radii passed to the routines, per group.
far_parts <- function(rec, G, r_call, d_call) {
  size <- rec$end - rec$start + 1L
  out <- list()
  for (k in which(size >= FAR_MIN)) {
    i <- if (G == 1 && rec$whole) NULL else rec$start[k]:rec$end[k]
    x <- if (is.null(i)) rec$x else rec$x[i]
    y <- if (is.null(i)) rec$y else rec$y[i]
    p <- reach_parts(x, y, max(r_call[k, ], d_call[k]))
    if (!is.null(p)) {
      out[[as.character(k)]] <- if (is.null(i)) p else lapply(p, function(j) i[j])
    }
  }
  out
}

# The records x, y (finite) split into sets that cannot reach each other
# within `reach`: a list of index vectors, ascending, the parts of at least
# `FAR_PART_MIN` records one each and the smaller parts together; NULL when
# the routines' grid fits the records (see above) or nothing falls apart.
# The records are binned into cells of the routines' size (more than twice
# the reach): runs of occupied columns between empty ones, then, inside
# each run, runs of occupied rows between empty ones, are parts. Records of
# two parts are at least one empty cell, wider than the reach, apart in x
# or in y. Counting passes over the records, no sort.
reach_parts <- function(x, y, reach) {
  n <- length(x)
  x0 <- min(x)
  y0 <- min(y)
  w <- max(x) - x0
  h <- max(y) - y0
  cell <- max(w, h) / sqrt(n)
  if (!(cell > 2 * reach)) return(NULL)
  nx <- floor(w / cell) + 1
  ny <- floor(h / cell) + 1
  col <- pmin.int(floor((x - x0) / cell), nx - 1)
  row <- pmin.int(floor((y - y0) / cell), ny - 1)
  # How crowded the cells are: the mean, over records, of the number of
  # records in the record's cell.
  cnt <- as.double(tabulate(col + nx * row + 1, nx * ny))
  if (sum(cnt * cnt) / n <= FAR_CROWDED) return(NULL)
  occupied <- tabulate(col + 1, nx) > 0
  run <- cumsum(occupied & !c(FALSE, occupied[-nx]))
  cr <- run[col + 1] - 1
  k <- max(cr) + 1
  cell_rr <- cr * ny + row + 1
  occupied <- matrix(tabulate(cell_rr, k * ny) > 0, ny, k)
  first <- occupied & !rbind(FALSE, occupied[-ny, , drop = FALSE])
  part <- cumsum(first)[cell_rr]
  np <- max(part)
  if (np == 1L) return(NULL)
  big <- tabulate(part, np) >= FAR_PART_MIN
  small <- !big[part]
  out <- if (sum(big) == 1) list(which(!small)) else split(seq_len(n)[!small], part[!small])
  if (any(small)) out <- c(out, list(which(small)))
  unname(out)
}
