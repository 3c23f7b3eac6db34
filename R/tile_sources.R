# Readers and writers of the tiled path (see tiles.R).
#
# A source is described by a small list that travels to the workers: its
# kind ("table", "gpkg" or "files"), what is needed to read it, and the
# columns a tile reads. A table in memory does not travel in the
# description: the driver cuts it into the read sets of the tiles and each
# future receives only its own. The other sources are read by the workers
# themselves, box by box, so that no process ever holds the whole map.
#
# Every reader returns a plain data frame with the key column `.key` (the
# source's order: row number, GeoPackage fid, or file offset + row), the
# coordinates in the columns `.x` and `.y`, and the attribute columns asked
# for, holding the trees whose coordinates lie in the (closed) box asked
# for. A spatial index may return more than asked; the exact test is made
# here, after parsing.

# ---- GeoPackage ------------------------------------------------------------

need_rsqlite <- function(what) {
  if (!requireNamespace("RSQLite", quietly = TRUE)) {
    stop_arg("reading or writing a GeoPackage (%s) needs the package RSQLite", what)
  }
}

gpkg_connect <- function(path, write = FALSE) {
  need_rsqlite(path)
  flags <- if (write) RSQLite::SQLITE_RWC else RSQLite::SQLITE_RO
  con <- RSQLite::dbConnect(RSQLite::SQLite(), path, flags = flags)
  # A tile's trees are spread over the pages of the table in the order of
  # their fids, so a read touches many pages. Mapping the file into memory
  # lets SQLite read them in place instead of asking the system for each
  # page (a third of the time of a tile's read, measured on a 10^6-tree
  # map). The mapped pages count in the process's resident memory, so the
  # map is capped at 64 MiB: a worker's memory follows its tile, not the
  # file. The rest of a larger file is read as usual.
  if (!write) RSQLite::dbExecute(con, "PRAGMA mmap_size = 67108864")
  con
}

quote_id <- function(s) paste0("\"", gsub("\"", "\"\"", s, fixed = TRUE), "\"")

# What is needed to read the point layer `layer` of the GeoPackage `path`:
# table, geometry column, fid column, spatial-index table, CRS (srs id and
# definition), attribute columns, the number of features and how many are
# missing from the spatial index (empty geometries). A geographic CRS is
# refused, as for an sf table.
gpkg_layer_info <- function(path, layer = NULL, arg = "source") {
  if (!file.exists(path)) stop_arg("`%s`: there is no file \"%s\"", arg, path)
  con <- gpkg_connect(path)
  on.exit(RSQLite::dbDisconnect(con), add = TRUE)
  tabs <- RSQLite::dbListTables(con)
  if (!"gpkg_geometry_columns" %in% tabs) {
    stop_arg("`%s`: \"%s\" is not a GeoPackage (it has no gpkg_geometry_columns table)",
             arg, path)
  }
  gc <- RSQLite::dbGetQuery(con, "SELECT * FROM gpkg_geometry_columns")
  points <- gc[toupper(gc$geometry_type_name) %in% c("POINT", "MULTIPOINT"), , drop = FALSE]
  if (is.null(layer)) {
    if (nrow(points) != 1) {
      stop_arg("`%s`: \"%s\" has %d point layers (%s); choose one with `layer`", arg, path,
               nrow(points), paste(points$table_name, collapse = ", "))
    }
    layer <- points$table_name
  }
  row <- gc[gc$table_name == layer, , drop = FALSE]
  if (!nrow(row)) {
    stop_arg("`layer`: \"%s\" has no layer \"%s\" (its layers: %s)", path, layer,
             paste(gc$table_name, collapse = ", "))
  }
  if (toupper(row$geometry_type_name[1]) != "POINT") {
    stop_arg("`layer`: the layer \"%s\" of \"%s\" holds %s geometries, not points", layer, path,
             row$geometry_type_name[1])
  }
  geom <- row$column_name[1]
  srs_id <- row$srs_id[1]
  srs <- RSQLite::dbGetQuery(con, sprintf(
    "SELECT * FROM gpkg_spatial_ref_sys WHERE srs_id = %d", as.integer(srs_id)))
  wkt <- if (nrow(srs)) srs$definition[1] else ""
  if (is_geographic_wkt(wkt, srs)) {
    stop_arg(paste0(
      "`%s`: the layer \"%s\" of \"%s\" has geographic (longitude/latitude) coordinates, in ",
      "which distances are not in metres; project it first (sf::st_transform() to the UTM ",
      "zone of the map)"), arg, layer, path)
  }
  info <- RSQLite::dbGetQuery(con, sprintf("PRAGMA table_info(%s)", quote_id(layer)))
  fid <- info$name[info$pk > 0]
  if (length(fid) != 1) {
    stop_arg("`%s`: the layer \"%s\" of \"%s\" has no integer primary key (fid)", arg, layer, path)
  }
  rtree <- paste0("rtree_", layer, "_", geom)
  if (!rtree %in% tabs) {
    stop_arg(paste0(
      "`%s`: the layer \"%s\" of \"%s\" has no spatial index, so each tile would read the ",
      "whole file; write it with one (sf::st_write() and GDAL make one by default)"),
      arg, layer, path)
  }
  n <- RSQLite::dbGetQuery(con, sprintf("SELECT count(*) AS n FROM %s", quote_id(layer)))$n
  indexed <- gpkg_index_count(con, rtree, tabs)
  extent <- rep(NA_real_, 4)
  if (indexed > 0) {
    extent <- gpkg_index_extent(con, rtree, tabs)
    extent <- gpkg_exact_extent(con, layer, geom, fid, rtree, extent)
  }
  list(path = normalizePath(path), layer = layer, geom = geom, fid = fid, rtree = rtree,
       srs_id = as.integer(srs_id), wkt = wkt, srs = srs,
       columns = setdiff(info$name, c(fid, geom)), types = info$type[!info$name %in% c(fid, geom)],
       n = as.double(n), unindexed = as.double(n) - indexed, extent = extent)
}

# The number of entries in the spatial index: from its rowid table (one
# row per entry, counted without reading the boxes) where SQLite keeps one.
gpkg_index_count <- function(con, rtree, tabs) {
  tab <- paste0(rtree, "_rowid")
  if (!tab %in% tabs) tab <- rtree
  as.double(RSQLite::dbGetQuery(con, sprintf("SELECT count(*) AS n FROM %s", quote_id(tab)))$n)
}

# The extent of the spatial index's boxes, read from the root node of the
# R*Tree: the boxes of its cells enclose every entry, and the union of the
# few cells of the root is the extent of the whole index. The node is
# SQLite's documented format (depth and cell count as big-endian 16-bit
# integers, then per cell a 64-bit id and four big-endian 32-bit floats).
# Without the node table (a virtual table of another kind) the boxes are
# scanned.
gpkg_index_extent <- function(con, rtree, tabs) {
  node <- paste0(rtree, "_node")
  if (node %in% tabs) {
    b <- RSQLite::dbGetQuery(con, sprintf("SELECT data FROM %s WHERE nodeno = 1",
                                          quote_id(node)))$data
    cells <- if (length(b) == 1) tryCatch(rtree_cells(b), error = function(e) NULL)
    if (NROW(cells)) {
      e <- c(min(cells$minx), max(cells$maxx), min(cells$miny), max(cells$maxy))
      if (all(is.finite(e))) return(e)
    }
  }
  ext <- RSQLite::dbGetQuery(con, sprintf(paste0(
    "SELECT min(minx) AS xmin, max(maxx) AS xmax, min(miny) AS ymin, ",
    "max(maxy) AS ymax FROM %s"), quote_id(rtree)))
  unlist(ext, use.names = FALSE)
}

# For items each spanning the columns c0..c1 and the rows r0..r1 of a grid
# (an empty span where c1 < c0 or r1 < r0), one row per (item, column,
# row), items in order, then columns, then rows.
range_pairs <- function(c0, c1, r0, r1) {
  nc <- pmax(c1 - c0 + 1, 0)
  p <- rep.int(seq_along(c0), nc)
  cc <- sequence(nc) - 1 + rep.int(c0, nc)
  nr <- pmax(r1 - r0 + 1, 0)[p]
  q <- rep.int(seq_along(p), nr)
  list(item = p[q], col = cc[q], row = sequence(nr) - 1 + rep.int(r0[p], nr))
}

# The cells of R*Tree nodes (a list of node blobs), one row each: the
# node's position in the list, the cell's id (a child node's number, or a
# feature's fid; exact below 2^53) and its box. The node format is
# SQLite's (see gpkg_index_extent()).
rtree_cells <- function(blobs) {
  blobs <- unclass(blobs)
  len <- lengths(blobs)
  if (any(len < 4L)) stop("a node of the spatial index is missing or cut short")
  if (!length(blobs)) {
    return(data.frame(node = integer(0), id = numeric(0), minx = numeric(0),
                      maxx = numeric(0), miny = numeric(0), maxy = numeric(0)))
  }
  b <- unlist(blobs, use.names = FALSE)
  start <- c(0L, cumsum(len)[-length(len)])
  k <- as.integer(b[start + 3L]) * 256L + as.integer(b[start + 4L])
  if (any(4L + 24L * k > len)) stop("a node of the spatial index is cut short")
  node <- rep.int(seq_along(blobs), k)
  at <- start[node] + 4L + 24L * (sequence(k) - 1L)
  hi <- readBin(b[outer(1:4, at, "+")], "integer", length(at), size = 4L, endian = "big")
  lo <- readBin(b[outer(5:8, at, "+")], "integer", length(at), size = 4L, endian = "big")
  id <- hi * 2^32 + ifelse(lo < 0L, lo + 2^32, lo)
  v <- readBin(b[outer(9:24, at, "+")], "double", 4L * length(at), size = 4L, endian = "big")
  dim(v) <- c(4L, length(at))
  data.frame(node = node, id = id, minx = v[1, ], maxx = v[2, ], miny = v[3, ], maxy = v[4, ])
}

# The entries of the spatial index per cell of a grid of tiles (edges `xe`,
# `ye`; column-major cell numbers, col + nx * (row - 1)), each entry counted
# in every cell its box meets (maxx >= xmin, minx < xmax, and in y), as a
# range query per tile counts them. Read from the nodes of the R*Tree: the
# inner nodes give the boxes of the leaves; a leaf whose box lies inside
# one cell counts its number of cells (a leaf's header) there, and only
# the leaves across the grid's lines are read cell by cell (0.13 s against
# 0.16 s for the range queries at 10^6 trees, 1.4-2.0 s against 2.3-3.2 s
# at 10^7). NULL when the nodes cannot be read so (the caller then queries
# the ranges).
gpkg_node_counts <- function(con, g, xe, ye) {
  node_tab <- paste0(g$rtree, "_node")
  if (!node_tab %in% RSQLite::dbListTables(con)) return(NULL)
  nodes <- function(ids, what = "data") {
    no <- numeric(0)
    data <- list()
    for (part in split(ids, ceiling(seq_along(ids) / 5000))) {
      d <- RSQLite::dbGetQuery(con, sprintf(
        "SELECT nodeno, %s AS data FROM %s WHERE nodeno IN (%s)", what, quote_id(node_tab),
        paste(sprintf("%.0f", part), collapse = ",")))
      no <- c(no, d$nodeno)
      data <- c(data, unclass(d$data))
    }
    at <- match(ids, no)
    if (anyNA(at)) stop("a node of the spatial index is missing")
    data[at]
  }
  nx <- length(xe) - 1L
  ny <- length(ye) - 1L
  cnt <- numeric(nx * ny)
  # Entries (boxes) counted in every cell they meet.
  add_entries <- function(e) {
    cr <- range_pairs(pmax(findInterval(e$minx, xe), 1L), pmin(findInterval(e$maxx, xe), nx),
                      pmax(findInterval(e$miny, ye), 1L), pmin(findInterval(e$maxy, ye), ny))
    cnt <<- cnt + tabulate(cr$col + nx * (cr$row - 1L), nx * ny)
  }
  root <- nodes(1)
  if (length(root[[1]]) < 4L) return(NULL)
  depth <- readBin(root[[1]][1:2], "integer", 1L, size = 2L, signed = FALSE, endian = "big")
  cells <- rtree_cells(root)
  level <- 0L
  while (level < depth) {
    if (!nrow(cells)) break
    if (level + 1L < depth) {
      cells <- rtree_cells(nodes(cells$id))
    } else {
      # The leaves: inside one cell of the grid, or across its lines.
      col <- findInterval(cells$minx, xe)
      row <- findInterval(cells$miny, ye)
      inside <- col >= 1L & col <= nx & row >= 1L & row <= ny &
        cells$maxx < xe[pmin(col, nx) + 1L] & cells$maxy < ye[pmin(row, ny) + 1L]
      if (any(inside)) {
        # Every node's cell count, in one pass over the node table.
        h <- RSQLite::dbGetQuery(con, sprintf(
          "SELECT nodeno, substr(data, 3, 2) AS k FROM %s", quote_id(node_tab)))
        kb <- unclass(h$k)
        if (any(lengths(kb) != 2L)) return(NULL)
        kb <- matrix(as.integer(unlist(kb, use.names = FALSE)), 2L)
        k <- (kb[1, ] * 256 + kb[2, ])[match(cells$id[inside], h$nodeno)]
        if (anyNA(k)) return(NULL)
        w <- rowsum(k, col[inside] + nx * (row[inside] - 1L))
        at <- as.integer(rownames(w))
        cnt[at] <- cnt[at] + w[, 1]
      }
      across <- cells$id[!inside]
      for (part in split(across, ceiling(seq_along(across) / 5000))) {
        add_entries(rtree_cells(nodes(part)))
      }
      cells <- cells[0, ]
    }
    level <- level + 1L
  }
  if (depth == 0L) add_entries(cells)
  cnt
}

# The extent of the points themselves. The spatial index holds boxes in
# single precision, rounded outwards (by up to half a metre at UTM
# northings), so its extent is a little too wide: the points within a
# strip wider than that rounding along each side of it are read and their
# exact coordinates taken.
gpkg_exact_extent <- function(con, layer, geom, fid, rtree, ext) {
  strip <- 1e-6 * max(abs(ext)) + 1e-6
  cond <- c("minx <= ?", "maxx >= ?", "miny <= ?", "maxy >= ?")
  limit <- ext + c(strip, -strip, strip, -strip)
  out <- ext
  for (k in 1:4) {
    d <- RSQLite::dbGetQuery(con, sprintf(
      "SELECT %s FROM %s WHERE %s IN (SELECT id FROM %s WHERE %s)", quote_id(geom),
      quote_id(layer), quote_id(fid), quote_id(rtree), cond[k]), params = list(limit[k]))
    xy <- gpkg_points_xy(d[[1]])
    v <- if (k <= 2) xy$x else xy$y
    v <- v[!is.na(v)]
    if (length(v)) out[k] <- if (k %% 2 == 1) min(v) else max(v)
  }
  out
}

# Whether a GeoPackage CRS is geographic. A WKT that opens with a
# projected or geographic keyword says so itself; for anything else
# (compound, bound or engineering CRSs) sf decides when it is installed.
# Reading the keyword first keeps sf (and GDAL) out of the driver's start.
is_geographic_wkt <- function(wkt, srs = NULL) {
  if (!is.null(srs) && nrow(srs) && identical(toupper(srs$organization[1]), "EPSG") &&
      srs$organization_coordsys_id[1] == 4326) return(TRUE)
  if (!nzchar(wkt) || toupper(wkt) == "UNDEFINED") return(FALSE)
  geographic <- "^\\s*(GEOGCS|GEOGCRS|GEOGRAPHICCRS)\\s*\\["
  if (grepl(geographic, wkt, ignore.case = TRUE)) return(TRUE)
  if (grepl("^\\s*(PROJCS|PROJCRS|PROJECTEDCRS)\\s*\\[", wkt, ignore.case = TRUE)) return(FALSE)
  if (requireNamespace("sf", quietly = TRUE)) {
    crs <- tryCatch(sf::st_crs(wkt), error = function(e) NULL)
    if (!is.null(crs) && !is.na(crs)) return(isTRUE(crs$IsGeographic))
  }
  FALSE
}

# Coordinates of GeoPackage point geometry blobs (a list of raw vectors),
# vectorised: the GeoPackage header (magic, version, flags, srs id, an
# envelope of 0, 32, 48 or 64 bytes) and then a WKB point, either byte
# order. Empty or missing geometries give NA.
gpkg_points_xy <- function(blobs) {
  # RSQLite gives a classed list ("blob"), whose per-element methods would
  # make lengths() slow.
  blobs <- unclass(blobs)
  n <- length(blobs)
  len <- lengths(blobs)
  if (n && len[1] >= 29L && all(len == len[1])) {
    # The usual case: every blob of one length. As the columns of one raw
    # matrix (no copy), one layout is checked in a few vector comparisons
    # and both coordinates read at once.
    L <- len[1]
    b <- unlist(blobs, use.names = FALSE)
    dim(b) <- c(L, n)
    flags <- b[4L, ]
    f <- as.integer(flags[1])
    env_len <- c(0L, 32L, 48L, 48L, 64L, 0L, 0L, 0L)[bitwAnd(bitwShiftR(f, 1L), 7L) + 1L]
    wkb <- 8L + env_len
    if (bitwAnd(f, 16L) == 0L && wkb + 21L == L && all(flags == flags[1]) &&
        all(b[wkb + 1L, ] == as.raw(1L))) {
      v <- readBin(b[wkb + 6:21, ], "double", 2L * n, size = 8L, endian = "little")
      dim(v) <- c(2L, n)
      x <- v[1L, ]
      y <- v[2L, ]
      if (anyNA(v)) {
        x[is.nan(x)] <- NA_real_
        y[is.nan(y)] <- NA_real_
      }
      return(list(x = x, y = y))
    }
  }
  x <- y <- rep(NA_real_, n)
  ok <- len >= 29L
  if (!any(ok)) return(list(x = x, y = y))
  b <- unlist(blobs[ok], use.names = FALSE)
  lo <- len[ok]
  start <- c(0L, cumsum(lo)[-length(lo)])
  flags <- as.integer(b[start + 4L])
  env <- bitwAnd(bitwShiftR(flags, 1L), 7L)
  env_len <- c(0L, 32L, 48L, 48L, 64L, 0L, 0L, 0L)[env + 1L]
  empty <- bitwAnd(flags, 16L) > 0L
  wkb <- start + 8L + env_len
  little <- as.integer(b[wkb + 1L]) == 1L
  read_at <- function(off) {
    if (all(little) && length(off) && all(off - start == off[1] - start[1]) &&
        all(lo == lo[1])) {
      # The usual case: blobs of one layout, one after the other.
      m <- matrix(b, nrow = lo[1])
      return(readBin(as.vector(m[off[1] - start[1] + 1:8, ]), "double", length(off),
                     size = 8L, endian = "little"))
    }
    idx <- outer(0:7, off, "+") + 1L
    if (any(!little)) idx[, !little] <- idx[8:1, !little]
    readBin(b[idx], "double", length(off), size = 8L, endian = "little")
  }
  xo <- read_at(wkb + 5L)
  yo <- read_at(wkb + 13L)
  xo[empty | is.nan(xo)] <- NA_real_
  yo[empty | is.nan(yo)] <- NA_real_
  x[ok] <- xo
  y[ok] <- yo
  list(x = x, y = y)
}

# The features of a GeoPackage layer (described by `gpkg_layer_info()`)
# whose point lies in `box` (xmin, xmax, ymin, ymax, closed), found through
# the layer's R*Tree index and then tested exactly; `columns` the attribute
# columns to read. `unindexed`: also the features missing from the index
# (empty geometries), whose coordinates are NA.
gpkg_read_box <- function(g, box, columns, unindexed = FALSE) {
  con <- gpkg_connect(g$path)
  on.exit(RSQLite::dbDisconnect(con), add = TRUE)
  cols <- paste(c(paste0("t.", quote_id(g$fid)), paste0("t.", quote_id(g$geom)),
                  if (length(columns)) paste0("t.", quote_id(columns))), collapse = ", ")
  # The index stores single-precision boxes rounded outwards, so it finds
  # every point of the box (and perhaps a few more); the exact test is
  # made below, on the coordinates.
  where <- "r.maxx >= ? AND r.minx <= ? AND r.maxy >= ? AND r.miny <= ?"
  params <- unname(as.list(as.double(box[c(1, 2, 3, 4)])))
  d <- gpkg_read_ranges(con, g, cols, where, params)
  if (is.null(d)) {
    # Each entry's row fetched by fid, the index as the outer loop (CROSS
    # JOIN fixes that order in SQLite; a plain join may be planned as a
    # scan of the whole table).
    sql <- sprintf("SELECT %s FROM %s AS r CROSS JOIN %s AS t ON t.%s = r.id WHERE %s",
                   cols, quote_id(g$rtree), quote_id(g$layer), quote_id(g$fid), where)
    d <- RSQLite::dbGetQuery(con, sql, params = params)
  }
  out <- gpkg_rows_frame(d, columns, box)
  if (unindexed && g$unindexed > 0) {
    sql <- sprintf("SELECT %s FROM %s AS t WHERE t.%s NOT IN (SELECT id FROM %s)", cols,
                   quote_id(g$layer), quote_id(g$fid), quote_id(g$rtree))
    e <- RSQLite::dbGetQuery(con, sql)
    extra <- data.frame(.key = as.double(e[[1]]), .x = rep(NA_real_, nrow(e)),
                        .y = rep(NA_real_, nrow(e)))
    for (k in seq_along(columns)) extra[[columns[k]]] <- e[[k + 2L]]
    out <- rbind(out, extra)
  }
  out
}

# The rows of a query (fid, geometry, then `columns`) as a reader's table:
# .key, .x, .y and the columns; with a `box`, only the points in it.
gpkg_rows_frame <- function(d, columns, box = NULL) {
  xy <- gpkg_points_xy(d[[2]])
  out <- c(list(.key = as.double(d[[1]]), .x = xy$x, .y = xy$y), unclass(d)[-(1:2)])
  names(out) <- c(".key", ".x", ".y", columns)
  if (!is.null(box)) {
    keep <- which(!is.na(xy$x) & !is.na(xy$y) & xy$x >= box[1] & xy$x <= box[2] &
                    xy$y >= box[3] & xy$y <= box[4])
    if (length(keep) < nrow(d)) out <- lapply(out, function(v) v[keep])
  }
  as_plain_table(out)
}

# Every feature whose fid lies in [lo, hi], read in fid order; those
# without a point (empty or missing geometry) with NA coordinates.
gpkg_read_fids <- function(g, lo, hi, columns) {
  con <- gpkg_connect(g$path)
  on.exit(RSQLite::dbDisconnect(con), add = TRUE)
  cols <- paste(quote_id(c(g$fid, g$geom, columns)), collapse = ", ")
  d <- RSQLite::dbGetQuery(con, sprintf("SELECT %s FROM %s WHERE %s BETWEEN ? AND ?", cols,
                                        quote_id(g$layer), quote_id(g$fid)),
                           params = list(lo, hi))
  gpkg_rows_frame(d, columns)
}

# Whether the fids of the index entries matching `where` follow space at
# some scale, judged on the first `sample` of them (in the index's order, a
# corner of the box): a corner in few runs of fids (rows written in scan
# order), or within a small part of the table (blocks written tile by tile,
# in any order within a block). NA when fewer entries match.
gpkg_fids_near <- function(con, g, where, params, gap = 24, sample = 2000L) {
  ids_sql <- sprintf("SELECT r.id FROM %s AS r WHERE %s LIMIT %d", quote_id(g$rtree), where,
                     as.integer(sample))
  probe <- as.double(RSQLite::dbGetQuery(con, ids_sql, params = params)[[1]])
  if (length(probe) < sample) return(NA)
  diff(range(probe)) < g$n / 8 || nrow(fid_runs(probe, gap)) <= length(probe) / 4
}

# A box's rows read as runs of consecutive fids, when the layer's fids
# follow space (as in maps written lidar tile by lidar tile): SQLite then
# reads the table's pages in order instead of seeking each row, which costs
# about a quarter as much per row. Returns NULL, for the reader that seeks
# each row, when `gpkg_box_runs()` finds the fids scattered.
gpkg_read_ranges <- function(con, g, cols, where, params, gap = 24, sample = 2000L) {
  runs <- gpkg_box_runs(con, g, where, params, gap, sample)
  if (is.null(runs)) return(NULL)
  sql <- sprintf("SELECT %s FROM %s AS t WHERE t.%s BETWEEN ? AND ?", cols, quote_id(g$layer),
                 quote_id(g$fid))
  RSQLite::dbGetQuery(con, sql, params = list(runs$lo, runs$hi))
}

# The runs of fids (lo, hi) that hold the rows of the index entries
# matching `where`, runs fewer than `gap` fids apart read as one (the rows
# between them are dropped by the exact test like any other point outside
# the box); NULL when the fids are scattered. First judged on a sample of
# the entries (`gpkg_fids_near()`), so that a map in no spatial order pays
# almost nothing for the attempt; then on all of them, where the runs must
# read at most twice the box's rows (so memory follows the box) and cost
# less than the seeks by the measured costs per row read in order, per run
# and per row sought.
gpkg_box_runs <- function(con, g, where, params, gap = 24, sample = 2000L) {
  if (!isTRUE(gpkg_fids_near(con, g, where, params, gap, sample))) return(NULL)
  ids_sql <- sprintf("SELECT r.id FROM %s AS r WHERE %s", quote_id(g$rtree), where)
  ids <- as.double(RSQLite::dbGetQuery(con, ids_sql, params = params)[[1]])
  runs <- fid_runs(ids, gap)
  rows <- sum(runs$hi - runs$lo + 1)
  if (rows > 2 * length(ids) || 0.6 * rows + 16 * nrow(runs) > 2 * length(ids)) return(NULL)
  runs
}

# Sorted, merged runs [lo, hi] covering the fids `ids`, joining runs less
# than `gap` apart.
fid_runs <- function(ids, gap) {
  ids <- sort(unique(ids), method = "radix")
  if (!length(ids)) return(data.frame(lo = numeric(0), hi = numeric(0)))
  brk <- which(diff(ids) > gap)
  data.frame(lo = ids[c(1L, brk + 1L)], hi = ids[c(brk, length(ids))])
}

# The first `k` features of a GeoPackage layer (in the table's order).
gpkg_head <- function(g, columns, k) {
  con <- gpkg_connect(g$path)
  on.exit(RSQLite::dbDisconnect(con), add = TRUE)
  cols <- paste(quote_id(c(g$fid, g$geom, columns)), collapse = ", ")
  d <- RSQLite::dbGetQuery(con, sprintf("SELECT %s FROM %s LIMIT %d", cols, quote_id(g$layer),
                                        as.integer(k)))
  xy <- gpkg_points_xy(d[[2]])
  out <- data.frame(.key = as.double(d[[1]]), .x = xy$x, .y = xy$y)
  for (j in seq_along(columns)) out[[columns[j]]] <- d[[j + 2L]]
  out
}

# GeoPackage point blobs (list of raw vectors) for coordinates x, y: the
# header (little-endian, no envelope) and a little-endian WKB point; NULL
# for a tree without coordinates.
gpkg_point_blobs <- function(x, y, srs_id) {
  n <- length(x)
  if (!n) return(list())
  m <- matrix(as.raw(0L), 29L, n)
  m[1:8, ] <- c(as.raw(c(0x47, 0x50, 0x00, 0x01)),
                writeBin(as.integer(srs_id), raw(), size = 4L, endian = "little"))
  m[9:13, ] <- as.raw(c(1L, 1L, 0L, 0L, 0L))
  m[14:21, ] <- writeBin(as.double(x), raw(), size = 8L, endian = "little")
  m[22:29, ] <- writeBin(as.double(y), raw(), size = 8L, endian = "little")
  blobs <- lapply(seq_len(n), function(i) m[, i])
  blobs[is.na(x) | is.na(y)] <- list(NULL)
  blobs
}

# Writes a table of trees (coordinates in columns `x`, `y`) as a GeoPackage
# with one point layer "trees"; with `index`, with its R*Tree spatial index
# (a GIS makes one when it needs it, so the tile files go without). `crs`:
# list(srs_id, wkt, name, organization, organization_coordsys_id) or NULL
# for an undefined Cartesian system.
gpkg_write_points <- function(d, path, x, y, key, crs = NULL, index = FALSE) {
  con <- gpkg_connect(path, write = TRUE)
  on.exit(RSQLite::dbDisconnect(con), add = TRUE)
  srs_id <- if (is.null(crs)) -1L else crs$srs_id
  RSQLite::dbExecute(con, "PRAGMA application_id = 1196444487")
  RSQLite::dbExecute(con, "PRAGMA user_version = 10200")
  RSQLite::dbExecute(con, paste0(
    "CREATE TABLE gpkg_spatial_ref_sys (srs_name TEXT NOT NULL, srs_id INTEGER PRIMARY KEY, ",
    "organization TEXT NOT NULL, organization_coordsys_id INTEGER NOT NULL, ",
    "definition TEXT NOT NULL, description TEXT)"))
  srs <- data.frame(
    srs_name = c("Undefined cartesian SRS", "Undefined geographic SRS", "WGS 84 geodetic"),
    srs_id = c(-1L, 0L, 4326L), organization = c("NONE", "NONE", "EPSG"),
    organization_coordsys_id = c(-1L, 0L, 4326L),
    definition = c("undefined", "undefined", wgs84_wkt), description = NA_character_)
  if (!is.null(crs) && !crs$srs_id %in% srs$srs_id) {
    srs <- rbind(srs, data.frame(srs_name = crs$name, srs_id = crs$srs_id,
                                 organization = crs$organization,
                                 organization_coordsys_id = crs$organization_coordsys_id,
                                 definition = crs$wkt, description = NA_character_))
  }
  RSQLite::dbAppendTable(con, "gpkg_spatial_ref_sys", srs)
  RSQLite::dbExecute(con, paste0(
    "CREATE TABLE gpkg_contents (table_name TEXT NOT NULL PRIMARY KEY, data_type TEXT NOT ",
    "NULL, identifier TEXT UNIQUE, description TEXT DEFAULT '', last_change DATETIME NOT NULL ",
    "DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')), min_x DOUBLE, min_y DOUBLE, max_x DOUBLE, ",
    "max_y DOUBLE, srs_id INTEGER)"))
  RSQLite::dbExecute(con, paste0(
    "CREATE TABLE gpkg_geometry_columns (table_name TEXT NOT NULL, column_name TEXT NOT NULL, ",
    "geometry_type_name TEXT NOT NULL, srs_id INTEGER NOT NULL, z TINYINT NOT NULL, ",
    "m TINYINT NOT NULL, CONSTRAINT pk_geom_cols PRIMARY KEY (table_name, column_name))"))
  ok <- !is.na(d[[x]]) & !is.na(d[[y]])
  ext <- if (any(ok)) c(min(d[[x]][ok]), min(d[[y]][ok]), max(d[[x]][ok]), max(d[[y]][ok])) else
    rep(NA_real_, 4)
  RSQLite::dbExecute(con, paste0(
    "INSERT INTO gpkg_contents (table_name, data_type, identifier, min_x, min_y, max_x, ",
    "max_y, srs_id) VALUES ('trees', 'features', 'trees', ?, ?, ?, ?, ?)"),
    params = c(as.list(ext), list(srs_id)))
  RSQLite::dbExecute(con, paste0(
    "INSERT INTO gpkg_geometry_columns VALUES ('trees', 'geom', 'POINT', ?, 0, 0)"),
    params = list(srs_id))
  attrs <- setdiff(names(d), c(key, x, y))
  types <- vapply(attrs, function(a) {
    v <- d[[a]]
    if (is.logical(v)) "BOOLEAN" else if (is.integer(v) && !is.factor(v)) "INTEGER" else
      if (is.numeric(v)) "DOUBLE" else "TEXT"
  }, character(1))
  RSQLite::dbExecute(con, sprintf(
    "CREATE TABLE trees (fid INTEGER PRIMARY KEY, geom POINT%s)",
    paste0(", ", quote_id(attrs), " ", types, collapse = "")))
  body <- data.frame(fid = d[[key]])
  body$geom <- gpkg_point_blobs(d[[x]], d[[y]], srs_id)
  for (a in attrs) body[[a]] <- if (is.factor(d[[a]])) as.character(d[[a]]) else d[[a]]
  RSQLite::dbWithTransaction(con, RSQLite::dbAppendTable(con, "trees", body))
  if (index) {
    RSQLite::dbExecute(con, paste0(
      "CREATE TABLE gpkg_extensions (table_name TEXT, column_name TEXT, extension_name TEXT ",
      "NOT NULL, definition TEXT NOT NULL, scope TEXT NOT NULL, CONSTRAINT ge_tce UNIQUE ",
      "(table_name, column_name, extension_name))"))
    RSQLite::dbExecute(con, paste0(
      "INSERT INTO gpkg_extensions VALUES ('trees', 'geom', 'gpkg_rtree_index', ",
      "'http://www.geopackage.org/spec120/#extension_rtree', 'write-only')"))
    RSQLite::dbExecute(con, paste0(
      "CREATE VIRTUAL TABLE rtree_trees_geom USING rtree(id, minx, maxx, miny, maxy)"))
    box <- data.frame(id = d[[key]][ok], minx = d[[x]][ok], maxx = d[[x]][ok],
                      miny = d[[y]][ok], maxy = d[[y]][ok])
    RSQLite::dbWithTransaction(con, RSQLite::dbAppendTable(con, "rtree_trees_geom", box))
  }
  invisible(path)
}

wgs84_wkt <- paste0(
  "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],",
  "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]]")

# A GeoPackage written by `gpkg_write_points()` (or any one-layer point
# GeoPackage) as a data frame with the coordinates in `x`, `y`.
gpkg_read_points <- function(path, key, x, y) {
  con <- gpkg_connect(path)
  on.exit(RSQLite::dbDisconnect(con), add = TRUE)
  d <- RSQLite::dbGetQuery(con, "SELECT * FROM trees")
  xy <- gpkg_points_xy(d$geom)
  out <- data.frame(d$fid, xy$x, xy$y)
  names(out) <- c(key, x, y)
  cbind(out, d[setdiff(names(d), c("fid", "geom"))])
}

# ---- Tile files ------------------------------------------------------------

file_type <- function(path) {
  ext <- tolower(tools::file_ext(path))
  type <- c(gpkg = "gpkg", shp = "shp", csv = "csv", txt = "csv")[ext]
  bad <- is.na(type)
  if (any(bad)) {
    stop_arg(paste0("`source`: the file \"%s\" is none of the kinds read (GeoPackage .gpkg, ",
                    "shapefile .shp, CSV .csv with x and y columns)"), path[bad][1])
  }
  unname(type)
}

read_csv_file <- function(path, select = NULL) {
  if (requireNamespace("data.table", quietly = TRUE)) {
    d <- data.table::fread(path, select = select, data.table = FALSE, showProgress = FALSE)
  } else {
    d <- utils::read.csv(path, stringsAsFactors = FALSE)
    if (!is.null(select)) d <- d[select]
  }
  d
}

# The shapefile's bounding box from its header (bytes 36 to 67) and its
# number of records from the index file (.shx: 100-byte header, 8 bytes a
# record).
shp_header <- function(path) {
  con <- file(path, "rb")
  on.exit(close(con))
  h <- readBin(con, "raw", 100L)
  b <- readBin(h[37:68], "double", 4L, size = 8L, endian = "little")
  shx <- sub("\\.shp$", ".shx", path, ignore.case = TRUE)
  n <- if (file.exists(shx)) (file.size(shx) - 100) / 8 else NA_real_
  list(extent = b[c(1, 3, 2, 4)], n = n)
}

# The table of tile files: type, extent, the key offset of each file and,
# where a file is read to know its extent, a check of its columns.
files_info <- function(paths, layer, x, y, columns) {
  missing <- paths[!file.exists(paths)]
  if (length(missing)) stop_arg("`source`: there is no file \"%s\"", missing[1])
  type <- file_type(paths)
  k <- length(paths)
  ext <- matrix(NA_real_, k, 4)
  span <- numeric(k)
  layers <- vector("list", k)
  for (i in seq_len(k)) {
    if (type[i] == "gpkg") {
      g <- gpkg_layer_info(paths[i], layer)
      ext[i, ] <- g$extent
      con <- gpkg_connect(paths[i])
      span[i] <- RSQLite::dbGetQuery(con, sprintf("SELECT max(%s) AS m FROM %s",
                                                  quote_id(g$fid), quote_id(g$layer)))$m
      RSQLite::dbDisconnect(con)
      layers[[i]] <- g
    } else if (type[i] == "shp") {
      if (!requireNamespace("sf", quietly = TRUE)) {
        stop_arg("`source`: reading shapefiles needs the package sf")
      }
      h <- shp_header(paths[i])
      ext[i, ] <- h$extent
      span[i] <- h$n
    } else {
      d <- read_csv_file(paths[i], select = c(x, y))
      if (!all(c(x, y) %in% names(d))) {
        stop_arg("`source`: the CSV file \"%s\" has no columns \"%s\" and \"%s\" (give `x`, `y`)",
                 paths[i], x, y)
      }
      if (anyNA(d[[x]]) || anyNA(d[[y]])) {
        stop_arg("`source`: the CSV file \"%s\" has trees without coordinates", paths[i])
      }
      ext[i, ] <- if (nrow(d)) c(range(d[[x]]), range(d[[y]])) else NA_real_
      span[i] <- nrow(d)
    }
  }
  span[is.na(span)] <- 0
  out <- data.frame(path = normalizePath(paths), type = type, xmin = ext[, 1], xmax = ext[, 2],
                    ymin = ext[, 3], ymax = ext[, 4], offset = c(0, cumsum(span)[-k]),
                    size = file.size(paths), mtime = as.double(file.mtime(paths)),
                    stringsAsFactors = FALSE)
  # What is needed to read each GeoPackage, found once here.
  out$layer_info <- layers
  out
}

# The trees of the tile files that meet `box`, read file by file.
files_read_box <- function(files, box, layer, x, y, columns) {
  meet <- which(!is.na(files$xmin) & files$xmin <= box[2] & files$xmax >= box[1] &
                  files$ymin <= box[4] & files$ymax >= box[3])
  parts <- lapply(meet, function(i) {
    f <- files[i, ]
    if (f$type == "gpkg") {
      d <- gpkg_read_box(f$layer_info[[1]], box, columns)
    } else {
      if (f$type == "shp") {
        s <- sf::st_read(f$path, quiet = TRUE)
        xy <- sf::st_coordinates(sf::st_geometry(s))
        a <- sf::st_drop_geometry(s)
        d <- data.frame(.key = seq_len(nrow(a)), .x = unname(xy[, 1]), .y = unname(xy[, 2]))
      } else {
        a <- read_csv_file(f$path, select = unique(c(x, y, columns)))
        d <- data.frame(.key = seq_len(nrow(a)), .x = as.double(a[[x]]), .y = as.double(a[[y]]))
      }
      miss <- setdiff(columns, names(a))
      if (length(miss)) stop_arg("the file \"%s\" has no column \"%s\"", f$path, miss[1])
      for (cl in columns) d[[cl]] <- a[[cl]]
      d <- d[d$.x >= box[1] & d$.x <= box[2] & d$.y >= box[3] & d$.y <= box[4], , drop = FALSE]
    }
    d$.key <- d$.key + f$offset
    d
  })
  if (!length(parts)) return(NULL)
  do.call(rbind, parts)
}

# ---- Output files ----------------------------------------------------------

tile_formats <- c("rds", "csv", "gpkg")

# The columns of `d` given the types of `proto` (a zero-row table of the
# tile files' columns): a CSV file reads whole numbers back as integers and
# factors as text.
as_prototype <- function(d, proto) {
  for (nm in intersect(names(proto), names(d))) {
    p <- proto[[nm]]
    v <- d[[nm]]
    if (is.factor(p)) {
      d[[nm]] <- factor(as.character(v), levels = levels(p))
    } else if (!is.object(p) && typeof(p) != typeof(v)) {
      d[[nm]] <- switch(typeof(p), double = as.double(v), integer = as.integer(v),
                        logical = as.logical(v), character = as.character(v), v)
    }
  }
  d
}

write_tile_file <- function(d, path, format, key, x, y, crs) {
  switch(format,
    rds = saveRDS(d, path, compress = FALSE),
    # Numbers with 15 significant digits, as data.table and R write them:
    # whole numbers (counts) exactly. Writing 17 digits, to read back every
    # bit, made sprintf() cost five times the neighbour search.
    csv = {
      if (requireNamespace("data.table", quietly = TRUE)) {
        data.table::fwrite(d, path, na = "NA")
      } else {
        utils::write.csv(d, path, row.names = FALSE)
      }
    },
    gpkg = gpkg_write_points(d, path, x, y, key, crs)
  )
  invisible(path)
}

read_tile_file <- function(path, format, key, x, y) {
  switch(format,
    rds = readRDS(path),
    csv = read_csv_file(path),
    gpkg = gpkg_read_points(path, key, x, y)
  )
}
