# A GeoPackage whose fids do not follow space, read once in chunks of fids
# (see tiles.R for the run around it).
#
# A map written in no spatial order (fids in the order a pipeline produced
# the trees) scatters each tile's trees over the whole table: read through
# the spatial index, every row is a seek of SQLite's table (about 2.2 µs a
# row against 0.6 µs for rows read in fid order, and more once the file is
# larger than the memory map). Such a map is read once, before the tiles
# run, in chunks of consecutive fids shared out among the workers: a
# chunk's trees are sent to the read boxes of the tiles they lie in, tested
# exactly as a read through the index tests them, and written into the
# run's directory as one piece per tile. A tile then reads its pieces, the
# same trees as the index gives, instead of the source. Every row is read
# from the GeoPackage once; no process holds more than a chunk or a tile.
# The pieces are removed when every tile is written.

# Consecutive fids per chunk: at most this many rows, about a tile's worth.
SPOOL_ROWS <- 250000

# Chunks of a plan never exceed this many pieces (chunks x tiles): a map
# larger than that in no spatial order would cut every chunk into pieces of
# a few trees; it is read through the index.
SPOOL_PIECES_MAX <- 1e6

spool_dir <- function(out) file.path(out, ".spool")

spool_file <- function(chunk, ext) sprintf("chunk_%06d.%s", as.integer(chunk), ext)

# The chunks to read a GeoPackage in (chunk, lo, hi: fids), or NULL to read
# the tiles `todo` through the spatial index. Chunks pay when the tiles to
# run hold most of the map and its fids do not follow space (judged as the
# read of one box judges it, on the largest tile's box), and the
# fids are dense enough that chunks of SPOOL_ROWS fids hold about as many
# trees. The option `mirel.tile_spool` (TRUE or FALSE) forces the choice,
# and `mirel.tile_chunk_rows` sets the fids per chunk; neither changes a
# result.
spool_plan <- function(src, tiles, todo) {
  force <- getOption("mirel.tile_spool")
  if (src$kind != "gpkg" || !length(todo) || isFALSE(force)) return(NULL)
  if (!isTRUE(force) && length(todo) < 2) return(NULL)
  if (is.null(tile_grid(tiles))) return(NULL)
  g <- src$g
  rows <- getOption("mirel.tile_chunk_rows", SPOOL_ROWS)
  if (!is.numeric(rows) || length(rows) != 1 || !is.finite(rows) || rows < 1) rows <- SPOOL_ROWS
  rows <- floor(rows)
  con <- gpkg_connect(g$path)
  on.exit(RSQLite::dbDisconnect(con), add = TRUE)
  # (Each in its own subquery: SQLite reads min() or max() alone from the
  # end of the table, both in one select by a scan of the whole table.)
  r <- RSQLite::dbGetQuery(con, sprintf(
    "SELECT (SELECT min(%s) FROM %s) AS lo, (SELECT max(%s) FROM %s) AS hi",
    quote_id(g$fid), quote_id(g$layer), quote_id(g$fid), quote_id(g$layer)))
  lo <- as.double(r$lo)
  hi <- as.double(r$hi)
  if (!length(lo) || is.na(lo) || is.na(hi)) return(NULL)
  chunks <- ceiling((hi - lo + 1) / rows)
  if (!isTRUE(force)) {
    if (hi - lo + 1 > 2 * g$n || chunks * nrow(tiles) > SPOOL_PIECES_MAX) return(NULL)
    if (anyNA(tiles$n) || sum(tiles$n[todo]) < g$n / 2) return(NULL)
    big <- todo[which.max(tiles$n[todo])]
    box <- as.double(tiles[big, c("read_xmin", "read_xmax", "read_ymin", "read_ymax")])
    where <- "r.maxx >= ? AND r.minx <= ? AND r.maxy >= ? AND r.miny <= ?"
    params <- unname(as.list(box))
    # Too few trees to judge: a small map, read through the index. Fids
    # close in a sample of the tile may still leave its runs too costly.
    near <- gpkg_fids_near(con, g, where, params)
    if (is.na(near) || (near && !is.null(gpkg_box_runs(con, g, where, params)))) return(NULL)
  }
  start <- lo + (seq_len(chunks) - 1) * rows
  data.frame(chunk = seq_len(chunks), lo = start, hi = pmin(start + rows - 1, hi))
}

# The chunk jobs still to run in the directory `dir` for the chunk plan
# `chunks`: the chunks of a stopped run with the same plan are kept (those
# whose index was written), its half-written files removed; a directory of
# another plan is emptied.
spool_pending <- function(dir, chunks) {
  plan_path <- file.path(dir, "chunks.rds")
  if (!dir.exists(dir) || !file.exists(plan_path) || !identical(readRDS(plan_path), chunks)) {
    unlink(dir, recursive = TRUE)
    dir.create(dir, showWarnings = FALSE)
    save_atomic(chunks, plan_path)
  }
  unlink(list.files(dir, pattern = "\\.tmp$", full.names = TRUE, all.files = TRUE))
  have <- file.exists(file.path(dir, spool_file(chunks$chunk, "rds")))
  lapply(which(!have), function(j) list(chunk = chunks[j, ]))
}

# The grid a plan of tile_plan() lies on (origin, tile size, the reach of
# its read boxes, and the plan's row of each column and row of tiles), or
# NULL for a plan that is not such a grid.
tile_grid <- function(tiles) {
  size <- attr(tiles, "tile_size")
  if (!is.numeric(size) || length(size) != 1 || !is.finite(size) || size <= 0 ||
      !all(c("col", "row") %in% names(tiles)) || !nrow(tiles)) return(NULL)
  col <- tiles$col
  row <- tiles$row
  if (!is.numeric(col) || !is.numeric(row) || anyNA(col) || anyNA(row) ||
      any(col < 1 | row < 1 | col != round(col) | row != round(row)) ||
      anyDuplicated(col + max(col) * (row - 1))) return(NULL)
  x0 <- tiles$xmin[1] - (col[1] - 1) * size
  y0 <- tiles$ymin[1] - (row[1] - 1) * size
  reach <- max(tiles$xmin - tiles$read_xmin, tiles$read_xmax - tiles$xmax,
               tiles$ymin - tiles$read_ymin, tiles$read_ymax - tiles$ymax)
  tol <- 1e-9 * (size + abs(x0) + abs(y0))
  if (!is.finite(reach) || reach < 0 ||
      any(abs(tiles$xmin - (x0 + (col - 1) * size)) > tol) ||
      any(abs(tiles$ymin - (y0 + (row - 1) * size)) > tol)) return(NULL)
  nx <- max(col)
  ny <- max(row)
  if (nx * ny > 1e7) return(NULL)
  at <- matrix(0L, nx, ny)
  at[cbind(col, row)] <- seq_len(nrow(tiles))
  list(x0 = x0, y0 = y0, size = size, reach = reach, nx = nx, ny = ny, at = at)
}

# For the trees at (x, y), the pairs (tree i, plan row k) of every tile
# whose read box (closed) holds the tree, as the index's read of that box
# would find it; trees without coordinates go with the plan's first tile.
# Ordered by k, then i.
spool_route <- function(x, y, tiles, grid) {
  ok <- which(!is.na(x) & !is.na(y))
  s <- grid$size
  # The columns and rows whose read boxes may hold each tree: in units of
  # tiles from the origin, column c reads [c - 1 - reach, c + reach]. A
  # millionth of a tile of slack covers the rounding of that arithmetic; the
  # exact test below decides. Most trees have one column and one row.
  rho <- grid$reach / s + 1e-6
  span <- function(v, origin, n) {
    u <- (v - origin) / s
    list(lo = pmax(ceiling(u - rho), 1), hi = pmin(floor(u + rho + 1), n))
  }
  cs <- span(x[ok], grid$x0, grid$nx)
  rs <- span(y[ok], grid$y0, grid$ny)
  cr <- range_pairs(cs$lo, cs$hi, rs$lo, rs$hi)
  i <- ok[cr$item]
  k <- grid$at[cbind(cr$col, cr$row)]
  hit <- k > 0L
  i <- i[hit]
  k <- k[hit]
  inside <- x[i] >= tiles$read_xmin[k] & x[i] <= tiles$read_xmax[k] &
    y[i] >= tiles$read_ymin[k] & y[i] <= tiles$read_ymax[k]
  i <- c(i[inside], which(is.na(x) | is.na(y)))
  k <- c(k[inside], rep.int(1L, length(i) - sum(inside)))
  o <- order(k, i, method = "radix")
  list(i = i[o], k = k[o])
}

# One chunk, in a worker: read its rows, cut them into the tiles' pieces
# and write them, each serialised, one after the other into one file, with
# an index (plan tile, offset, length, trees) written last: the chunk is
# done when its index exists. Returns list(chunk, ok, message).
spool_worker <- function(job, ctx, p) {
  ch <- job$chunk
  on.exit(p(), add = TRUE)
  tryCatch({
    d <- gpkg_read_fids(ctx$g, ch$lo, ch$hi, ctx$read)
    r <- spool_route(d$.x, d$.y, ctx$tiles, ctx$grid)
    bin <- file.path(ctx$dir, spool_file(ch$chunk, "bin"))
    idx <- file.path(ctx$dir, spool_file(ch$chunk, "rds"))
    tmp <- file.path(ctx$dir, sprintf("%s.%d.tmp", spool_file(ch$chunk, "bin"), Sys.getpid()))
    on.exit(unlink(tmp), add = TRUE)
    starts <- which(c(TRUE, diff(r$k) != 0L))
    ends <- c(starts[-1] - 1L, length(r$k))
    if (!length(r$k)) starts <- ends <- integer(0)
    con <- file(tmp, "wb")
    closed <- FALSE
    on.exit(if (!closed) close(con), add = TRUE)
    offset <- 0
    index <- data.frame(tile = ctx$tiles$tile[r$k[starts]], offset = 0, length = 0,
                        n = ends - starts + 1L)
    for (j in seq_along(starts)) {
      rows <- r$i[starts[j]:ends[j]]
      piece <- lapply(d, function(v) v[rows])
      b <- serialize(piece, NULL, xdr = FALSE)
      writeBin(b, con)
      index$offset[j] <- offset
      index$length[j] <- length(b)
      offset <- offset + length(b)
    }
    close(con)
    closed <- TRUE
    if (!file.rename(tmp, bin)) stop("could not rename the chunk's file into place")
    index$chunk <- rep(as.integer(ch$chunk), nrow(index))
    save_atomic(index, idx)
    list(chunk = ch$chunk, ok = TRUE)
  }, error = function(e) list(chunk = ch$chunk, ok = FALSE, message = conditionMessage(e)))
}

# A tile's trees from its pieces (chunk, offset, length, in chunk order)
# in the directory `dir`: the columns of every piece, one after the other.
spool_read_tile <- function(pieces, dir) {
  if (is.null(pieces) || !length(pieces$chunk)) return(NULL)
  parts <- vector("list", length(pieces$chunk))
  for (j in seq_along(pieces$chunk)) {
    name <- spool_file(pieces$chunk[j], "bin")
    con <- file(file.path(dir, name), "rb")
    b <- tryCatch({
      seek(con, pieces$offset[j])
      readBin(con, "raw", pieces$length[j])
    }, finally = close(con))
    if (length(b) != pieces$length[j]) {
      stop(sprintf("the piece of \"%s\" at %.0f is cut short; run the call again with resume = FALSE",
                   name, pieces$offset[j]))
    }
    parts[[j]] <- unserialize(b)
  }
  if (length(parts) == 1) return(as_plain_table(parts[[1]]))
  cols <- names(parts[[1]])
  out <- lapply(cols, function(cl) do.call(c, unname(lapply(parts, `[[`, cl))))
  names(out) <- cols
  as_plain_table(out)
}

# Reads the chunks still to read (`chunk_jobs`), one future each, then gives
# each tile's job its pieces from the chunks' indexes. A chunk that fails
# stops the run before any tile starts, naming the chunk; the chunks read
# are kept for the next call.
spool_run <- function(chunk_jobs, chunks, src, tiles, todo, jobs, dir, p) {
  grid <- tile_grid(tiles)
  ctx <- list(g = gpkg_reader(src$g), read = src$read, dir = dir, grid = grid,
              tiles = as.data.frame(tiles)[c("tile", "read_xmin", "read_xmax", "read_ymin",
                                             "read_ymax")])
  if (length(chunk_jobs)) {
    # Chunks are alike in size, so each worker takes an equal share in one
    # future: a future costs 0.05-0.15 s of its worker's time, about a
    # quarter of a chunk's. A chunk is kept as soon as it is written, so a
    # failed future loses only the chunk it was reading.
    workers <- tryCatch(future::nbrOfWorkers(), error = function(e) 1)
    size <- if (is.numeric(workers) && length(workers) == 1 && is.finite(workers) &&
                workers >= 1) ceiling(length(chunk_jobs) / workers) else 1
    results <- future_jobs(chunk_jobs, spool_worker, ctx, p, size, paste0(
      "a worker failed while reading the map (%s); the chunks read so far are kept: run the ",
      "call again to resume"))
    ok <- vapply(results, function(r) isTRUE(r$ok), logical(1))
    if (!all(ok)) {
      bad <- results[!ok]
      stop_arg(paste0("%d of %d chunks of the map could not be read (the chunks read are ",
                      "kept; no tile ran):\n%s"), length(bad), nrow(chunks),
               paste0("  fids ", vapply(bad, function(r) {
                 ch <- chunks[chunks$chunk == r$chunk, ]
                 sprintf("%.0f to %.0f", ch$lo, ch$hi)
               }, character(1)), ": ", vapply(bad, `[[`, character(1), "message"),
               collapse = "\n"))
    }
  }
  index <- do.call(rbind, lapply(chunks$chunk, function(ch) {
    readRDS(file.path(dir, spool_file(ch, "rds")))
  }))
  # Each tile's pieces as plain vectors: a future's arguments stay small.
  by_tile <- split(index[c("chunk", "offset", "length")], factor(index$tile, levels = tiles$tile))
  for (j in seq_along(todo)) {
    jobs[[j]]$pieces <- as.list(by_tile[[todo[j]]])
  }
  jobs
}
