# Reading GeoPackages for the tiled path: point blobs, the layer's extent
# and count, and the CRS check.

# A GeoPackage point blob in any of the layouts the format allows: header
# byte order, envelope (0: none, 1: xy), empty flag, WKB byte order.
point_blob <- function(x, y, little = TRUE, envelope = 0L, empty = FALSE, header_little = TRUE) {
  endian <- if (little) "little" else "big"
  hend <- if (header_little) "little" else "big"
  flags <- as.integer(header_little) + 2L * envelope + 16L * empty
  env <- if (envelope == 1L) writeBin(c(x, x, y, y), raw(), size = 8L, endian = hend)
  c(as.raw(c(0x47, 0x50, 0x00, flags)), writeBin(32633L, raw(), size = 4L, endian = hend), env,
    as.raw(as.integer(little)), writeBin(1L, raw(), size = 4L, endian = endian),
    writeBin(c(x, y), raw(), size = 8L, endian = endian))
}

test_that("point blobs of every layout give their coordinates", {
  xs <- c(500000.125, -3.5, 1e-300, 6200000.75)
  ys <- c(6200000.5, 0, -2.25, 12)
  layouts <- list(
    list(),                                   # the common layout, all alike
    list(little = FALSE),                     # big-endian WKB
    list(envelope = 1L),                      # an xy envelope before the point
    list(header_little = FALSE, little = FALSE)
  )
  for (lay in layouts) {
    blobs <- lapply(seq_along(xs), function(i) do.call(point_blob, c(list(xs[i], ys[i]), lay)))
    xy <- mirel:::gpkg_points_xy(blobs)
    expect_identical(xy$x, xs, info = deparse(lay))
    expect_identical(xy$y, ys, info = deparse(lay))
  }
  # Layouts mixed in one read, with an empty point, a missing geometry and
  # an empty point written as NaN coordinates.
  blobs <- list(point_blob(1, 2), point_blob(3, 4, little = FALSE), point_blob(0, 0, empty = TRUE),
                NULL, point_blob(NaN, NaN), point_blob(5, 6, envelope = 1L))
  xy <- mirel:::gpkg_points_xy(blobs)
  expect_identical(xy$x, c(1, 3, NA, NA, NA, 5))
  expect_identical(xy$y, c(2, 4, NA, NA, NA, 6))
  # All of one length but one of them empty, or NaN: the common layout's
  # shortcut must not read them as points.
  xy <- mirel:::gpkg_points_xy(list(point_blob(1, 2), point_blob(7, 8, empty = TRUE),
                                    point_blob(NaN, 3)))
  expect_identical(xy$x, c(1, NA, NA))
  expect_identical(xy$y, c(2, NA, 3))
})

test_that("a layer's extent is that of its points, and its count includes empty ones", {
  skip_if_not_installed("RSQLite")
  skip_if_not_installed("sf")
  set.seed(3)
  n <- 400
  # Northings where single precision rounds by a quarter metre or more.
  d <- data.frame(x = 500000 + runif(n, 0, 900), y = 6200000 + runif(n, 0, 700),
                  ba = runif(n))
  path <- tempfile(fileext = ".gpkg")
  s <- sf::st_as_sf(d, coords = c("x", "y"), crs = 32633)
  empty <- sf::st_sf(ba = c(1, 2), geometry = sf::st_sfc(sf::st_point(), sf::st_point(),
                                                          crs = 32633))
  sf::st_write(rbind(s, empty), path, quiet = TRUE)
  g <- mirel:::gpkg_layer_info(path)
  expect_identical(g$n, n + 2)
  expect_identical(g$unindexed, 2)
  expect_identical(g$extent, c(range(d$x), range(d$y)))

  # After the outermost points are deleted the index's boxes shrink and the
  # extent follows; in any case it holds every point.
  con <- RSQLite::dbConnect(RSQLite::SQLite(), path)
  drop <- c(which.max(d$x), which.min(d$y))
  RSQLite::dbExecute(con, sprintf("DELETE FROM %s WHERE fid IN (%s)", g$layer,
                                  paste(drop, collapse = ",")))
  RSQLite::dbDisconnect(con)
  g <- mirel:::gpkg_layer_info(path)
  e <- c(range(d$x[-drop]), range(d$y[-drop]))
  expect_identical(g$n, n)
  expect_true(g$extent[1] <= e[1] && g$extent[2] >= e[2] && g$extent[3] <= e[3] &&
                g$extent[4] >= e[4])
  expect_identical(g$extent, e)

  # A box read finds exactly the points in it (closed), whatever the index
  # returns around it.
  box <- c(500200, 500600, 6200100, 6200400)
  r <- mirel:::gpkg_read_box(g, box, "ba")
  keep <- setdiff(which(d$x >= box[1] & d$x <= box[2] & d$y >= box[3] & d$y <= box[4]), drop)
  r <- r[order(r$.key), ]
  expect_identical(r$.key, as.double(keep))
  expect_identical(r$.x, d$x[keep])
  expect_identical(r$ba, d$ba[keep])
})

test_that("a CRS's WKT says whether it is geographic", {
  cases <- list(
    list("PROJCS[\"WGS 84 / UTM zone 33N\",GEOGCS[\"WGS 84\"]]", FALSE),
    list("PROJCRS[\"ETRS89 / UTM zone 32N\",BASEGEOGCRS[\"ETRS89\"]]", FALSE),
    list("GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\"]]", TRUE),
    list("  GEOGCRS[\"ETRS89\",DATUM[\"x\"]]", TRUE),
    list("", FALSE),
    list("undefined", FALSE)
  )
  for (cs in cases) expect_identical(mirel:::is_geographic_wkt(cs[[1]]), cs[[2]], info = cs[[1]])
  # EPSG:4326 by its number, whatever the text.
  srs <- data.frame(organization = "EPSG", organization_coordsys_id = 4326L)
  expect_true(mirel:::is_geographic_wkt("", srs))
})

test_that("boxes read the same points whether the fids follow space or not", {
  skip_if_not_installed("RSQLite")
  set.seed(11)
  n <- 6000
  d <- data.frame(x = 500000 + runif(n, 0, 400), y = 6200000 + runif(n, 0, 300),
                  ba = round(runif(n), 6))
  # In blocks of 100 m (as written lidar tile by lidar tile, in any order
  # within a block), and shuffled; a tree without coordinates in the middle.
  block <- floor((d$x - 500000) / 100) * 10 + floor((d$y - 6200000) / 100)
  orders <- list(blocks = order(block, runif(n)), shuffled = sample(n))
  for (k in names(orders)) {
    m <- d[orders[[k]], ]
    m$x[3000] <- NA
    m$fid <- seq_len(n)
    path <- tempfile(fileext = ".gpkg")
    mirel:::gpkg_write_points(m, path, "x", "y", "fid", index = TRUE)
    g <- mirel:::gpkg_layer_info(path)
    expect_identical(g$unindexed, 1, info = k)
    boxes <- list(c(500000, 500400, 6200000, 6200300), c(500050, 500350, 6200020, 6200290),
                  c(500100, 500200, 6200100, 6200200))
    for (box in boxes) {
      r <- mirel:::gpkg_read_box(g, box, "ba")
      inside <- which(!is.na(m$x) & m$x >= box[1] & m$x <= box[2] & m$y >= box[3] &
                        m$y <= box[4])
      r <- r[order(r$.key), ]
      expect_identical(r$.key, as.double(inside), info = k)
      expect_identical(r$.y, m$y[inside], info = k)
      expect_identical(r$ba, m$ba[inside], info = k)
    }
    # The tree without coordinates comes only when asked for.
    r <- mirel:::gpkg_read_box(g, boxes[[1]], "ba", unindexed = TRUE)
    expect_identical(sum(r$.key == 3000), 1L, info = k)
    expect_true(is.na(r$.x[r$.key == 3000]), info = k)

    # Which reader runs on one block: runs of fids for the blocks, seeks for
    # the shuffle (a box over the whole map is one run in either order).
    con <- mirel:::gpkg_connect(path)
    where <- "r.maxx >= ? AND r.minx <= ? AND r.maxy >= ? AND r.miny <= ?"
    runs <- mirel:::gpkg_read_ranges(con, g, "t.fid", where, as.list(boxes[[3]]), sample = 200L)
    RSQLite::dbDisconnect(con)
    expect_identical(is.null(runs), k == "shuffled", info = k)
  }
})

test_that("tile counts read from the index's nodes are those of range queries", {
  skip_if_not_installed("RSQLite")
  set.seed(4)
  # Small (the root is a leaf) to deep trees; points on a 1 m lattice, so
  # that many lie exactly on the lines of the grids below.
  for (n in c(30, 3000, 20000)) {
    d <- data.frame(x = 500000 + round(runif(n, 0, 400)), y = 6200000 + round(runif(n, 0, 300)))
    d$fid <- seq_len(n)
    path <- tempfile(fileext = ".gpkg")
    mirel:::gpkg_write_points(d, path, "x", "y", "fid", index = TRUE)
    g <- mirel:::gpkg_layer_info(path)
    con <- mirel:::gpkg_connect(path)
    sql <- sprintf(paste0("SELECT count(*) AS n FROM %s WHERE maxx >= ? AND minx < ? AND ",
                          "maxy >= ? AND miny < ?"), g$rtree)
    for (size in c(50, 77.5, 1000)) {
      # A grid starting left of and below the points, and one inside them.
      for (origin in list(c(499990, 6199990), c(500100, 6200050))) {
        xe <- origin[1] + (0:ceiling(420 / size)) * size
        ye <- origin[2] + (0:ceiling(320 / size)) * size
        cells <- expand.grid(col = seq_len(length(xe) - 1), row = seq_len(length(ye) - 1))
        want <- vapply(seq_len(nrow(cells)), function(k) {
          RSQLite::dbGetQuery(con, sql, params = list(
            xe[cells$col[k]], xe[cells$col[k] + 1], ye[cells$row[k]], ye[cells$row[k] + 1]))$n
        }, numeric(1))
        got <- mirel:::gpkg_node_counts(con, g, xe, ye)
        expect_identical(got, as.double(want), info = paste(n, size, origin[1]))
      }
    }
    RSQLite::dbDisconnect(con)
  }
})
