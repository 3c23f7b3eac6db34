#' Plan the tiles of a large tree map
#'
#' Cuts a tree map into square tiles for [add_neighbourhood_tiles()]. Each
#' tile has its own box, half-open (`[xmin, xmax) x [ymin, ymax)`, so that a
#' tree on an edge two tiles share belongs to exactly one of them), and a
#' read box: the own box widened by the halo. The trees of the own box get
#' values; every tree of the read box counts as a neighbour.
#'
#' The halo is the work a tile does twice: with tiles of side T and a halo
#' h, a tile reads a share 4h/T + 4h^2/T^2 more trees than it owns (8% for
#' 1 km tiles and a 20 m halo, 17% for 500 m tiles). The default tile size
#' gives tiles of about 250,000 trees, which keeps the halo small and a
#' worker's memory at a few hundred megabytes.
#'
#' @param source The tree map: a data frame, tibble or sf table of points in
#'   memory; the path of a GeoPackage with a point layer; or a character
#'   vector of tile files (GeoPackage, shapefile, or CSV with coordinate
#'   columns), one per lidar tile. Coordinates must be projected (metres); a
#'   geographic CRS is refused.
#' @param tile_size Side of the tiles in the unit of the coordinates, or
#'   `NULL` (the default) for tiles of about 250,000 trees.
#' @param halo The largest radius that will be computed. The read boxes
#'   are widened by it plus the small tolerance the statistics add to every
#'   radius (see [add_neighbourhood()]).
#' @param bounds The map's outer boundary (any form [add_neighbourhood()]
#'   takes), or `NULL`. When given, the tiles start at its lower left
#'   corner; otherwise at the lower left corner of the trees' extent.
#' @param layer For a GeoPackage: the point layer to read, needed when the
#'   file has several.
#' @param x,y For a data frame or CSV files: the names of the coordinate
#'   columns.
#' @return A data frame with one row per tile that holds trees: `tile` (its
#'   id), `col` and `row` (its place in the grid of tiles), the own box
#'   (`xmin`, `xmax`, `ymin`, `ymax`), the read box (`read_xmin`, ...,
#'   `read_ymax`) and `n`, its number of trees (for a GeoPackage as its
#'   spatial index counts them, which may count a tree on a shared edge in
#'   both tiles; `NA` for tile files).
#' @seealso [add_neighbourhood_tiles()]
#' @export
#' @examples
#' tiles <- tile_plan(example_plot, tile_size = 50, halo = 10)
#' tiles[, c("tile", "xmin", "xmax", "ymin", "ymax", "n")]
tile_plan <- function(source, tile_size = NULL, halo, bounds = NULL, layer = NULL,
                      x = "x", y = "y") {
  halo <- check_radius(halo, "halo")
  src <- tile_source(source, layer, x, y)
  shape <- if (!is.null(bounds)) as_plot_shape(bounds)
  plan_tiles(src, tile_size, halo, shape)
}

#' Neighbourhood covariates of a map too large for one session
#'
#' Computes the covariates of [add_neighbourhood()] for every tree of a
#' large map, tile by tile, each tile as one future of the
#' \pkg{future} framework, and writes one file per tile into `out`. Read the
#' whole map back with [read_tiles()].
#'
#' Each tile reads the trees of its read box (its own box widened by the
#' largest radius), computes with its own trees as the focal trees and every
#' tree read as a neighbour, and writes its own trees' rows. The map's
#' boundary (`bounds`) is the plot for the edge corrections, so they apply
#' at the map's outer boundary only, never at tile edges.
#'
#' @section Where the tiles run:
#' The tiles run wherever the user's [future::plan()] sends them:
#' sequentially (the default), on the cores of one machine
#' (`future::plan(future::multisession, workers = 4)`), on several machines
#' (`future::plan(future::cluster, workers = c("node1", "node2"))`) or on a
#' batch scheduler (`future.batchtools`). The package never sets the plan.
#' Every worker runs the statistics on one thread (`options(mirel.threads
#' = 1)`), so that workers times threads do not oversubscribe the cores;
#' when `mirel.threads` is set in the calling session, the workers use that
#' value instead. Progress (tiles done over tiles to do, after the chunks of
#' a GeoPackage read in chunks, see below) is reported through
#' \pkg{progressr} when it is installed: wrap the call in
#' `progressr::with_progress()` or set `progressr::handlers(global = TRUE)`;
#' nothing is shown otherwise.
#'
#' @section Faults and resuming:
#' A tile is written to a temporary file in `out` and renamed to its final
#' name when complete; only then is it done. `out` also holds a manifest
#' with a fingerprint of everything that changes the results (the source,
#' `radius`, the arguments in `...`, `id`, the tile plan and `format`). A
#' run stopped at any moment (Ctrl-C, a killed process, a lost node) is
#' resumed by calling again with the same arguments: the tiles whose file
#' exists are skipped (and the chunks of a GeoPackage already read),
#' leftover temporary files are removed, and no tree is lost or written
#' twice. An `out` that holds a run with other arguments is
#' refused, naming what differs, unless `resume = FALSE`, which removes its
#' tile files and starts over. A tile that fails does not stop the others:
#' when all have run, the call stops with an error that names each failed
#' tile and its error; the finished tiles are kept, and a call with
#' `resume = TRUE` runs only the failed ones.
#'
#' @section Same values as one call:
#' For every tree, counts and the `NA` pattern of the edge corrections are
#' those of one [add_neighbourhood()] call on the whole map with the same
#' arguments. Sums (basal area, decay, Hegyi, NCI) add the same
#' contributions, but a tile's grid lists a tree's neighbours in another
#' order than the whole map's grid, so a sum may differ from the one call's
#' in the last bits (a relative difference of about 1e-15). The values do
#' not depend on the number of workers, the backend, the order in which
#' tiles finish, or a resume. The radius tolerance (see
#' [add_neighbourhood()]) follows the largest coordinate of the tile's
#' trees rather than the map's; the two differ by less than a micrometre
#' even at coordinates of 10^7 m, and a pair of trees exactly `radius`
#' apart is a neighbour pair under both.
#'
#' Reading costs more than the statistics. A GeoPackage whose feature ids
#' follow space (a map written lidar tile by lidar tile) is read tile by
#' tile through its spatial index, each tile's rows as runs of consecutive
#' ids. A GeoPackage in no spatial order would make every tile look each of
#' its rows up by id, scattered over the whole file (four times the cost of
#' a row read in order); such a map is first read once, in chunks of about
#' 250,000 consecutive ids spread over the workers, and each chunk's trees
#' are written into `out` (in a folder `.spool`, removed when every tile is
#' done) as one piece per tile whose read box holds them. The tiles then
#' read their pieces: the same trees, so the same values, as through the
#' index. This is chosen when the tiles still to run hold most of the map;
#' the pieces take about as much disk space as the columns read. Tile files
#' in CSV are the cheapest source. Under a plan of persistent workers
#' (`multisession`, `cluster`), the workers load mirel and the reader's
#' package while the tiles are planned, and the largest tiles start first.
#'
#' Each future costs its worker some time besides its tile. On the
#' socket connections of `multisession` and `cluster` workers, a future of
#' a few kilobytes waits about 40 ms for the network's delayed
#' acknowledgement unless the main session opened them without delay:
#' set `options(socketOptions = "no-delay")` before `future::plan()`. With
#' two workers this took a tenth off a run of 10^6 trees here.
#'
#' Errors that depend on the data of one tile (a missing basal area under
#' `na_ba = "error"`, coincident trees under `zero_distance = "error"`) are
#' reported for that tile. Arguments are checked, and the warnings about
#' them given, once before any tile runs.
#'
#' @param source The tree map (see [tile_plan()]).
#' @param out Directory for the tile files and the manifest; created when
#'   absent.
#' @param radius Radii, as in [add_neighbourhood()].
#' @param ... Arguments of [add_neighbourhood()]: `species`, `ba`, `mu`,
#'   `decay`, `inverse_distance`, `size`, `index`, `alpha`, `na_ba`,
#'   `zero_distance`, `edge_correction`, `bounds` (the map's outer
#'   boundary) and `outside`, with the same meaning. `by`, `focal` and `neighbours` are
#'   not taken (a network of inventory plots is `add_neighbourhood(by = )`,
#'   which is already fast), nor is `edge_correction = "toroidal"`.
#' @param tiles A plan from [tile_plan()], or `NULL` (the default) to make
#'   one with `tile_size`.
#' @param tile_size See [tile_plan()].
#' @param id Name of a column that identifies the trees, or `NULL` (the
#'   default). The output always holds the source's key: `fid` for a
#'   GeoPackage, else `row` (the row number; for tile files, counted on
#'   through the files in the order given). A given `id` is written too,
#'   and must be unique and not missing: that is checked before any tile
#'   runs.
#' @param layer,x,y See [tile_plan()].
#' @param format Format of the tile files: `"rds"` (the default, the
#'   fastest, every bit kept), `"csv"` (plain text; numbers with 15
#'   significant digits, so counts are exact and sums within about 1e-15 of
#'   their value) or `"gpkg"` (a GeoPackage per tile, for a GIS, every bit
#'   kept; needs RSQLite).
#' @param resume `TRUE` (the default) to keep the tiles of an earlier run
#'   with the same arguments; `FALSE` to start over.
#' @return Invisibly, the tile plan with a column `status`: `"done"` or
#'   `"skipped"` (done by an earlier run).
#' @seealso [tile_plan()], [read_tiles()], and
#'   `vignette("tiles", package = "mirel")`.
#' @export
#' @examplesIf requireNamespace("future.apply", quietly = TRUE)
#' p <- example_plot
#' p$ba <- basal_area_m2(p$dbh, "mm")
#' out <- file.path(tempdir(), "mirel-tiles-example")
#' add_neighbourhood_tiles(p, out, radius = c(5, 10), ba = "ba",
#'                         edge_correction = "safe", bounds = c(0, 200, 0, 100),
#'                         tile_size = 50, resume = FALSE)
#' m <- read_tiles(out)
#' head(m)
#' # The same values as one call on the whole plot:
#' one <- add_neighbourhood(p, c(5, 10), ba = "ba", edge_correction = "safe",
#'                          bounds = c(0, 200, 0, 100))
#' all.equal(m$ba_con_r10, one$ba_con_r10)
#' identical(m$n_con_r10, one$n_con_r10)
#' unlink(out, recursive = TRUE)
add_neighbourhood_tiles <- function(source, out, radius, ..., tiles = NULL, tile_size = NULL,
                                    id = NULL, layer = NULL, x = "x", y = "y",
                                    format = c("rds", "csv", "gpkg"), resume = TRUE) {
  if (!requireNamespace("future.apply", quietly = TRUE)) {
    stop_arg("`add_neighbourhood_tiles()` runs its tiles through the package future.apply; install it")
  }
  args <- tile_args(list(...))
  # Radii as add_neighbourhood() takes them: duplicates dropped, names kept
  # as the column labels.
  lab <- labelled_values(radius, "radius")
  radius <- stats::setNames(lab$values, if (!is.null(names(radius))) lab$labels)
  format <- match_option(format, tile_formats,
                         "`format` must be one of 'rds', 'csv' or 'gpkg'")
  if (format == "gpkg") need_rsqlite("`format = \"gpkg\"`")
  resume <- check_flag(resume, "resume")
  if (!is.character(out) || length(out) != 1 || is.na(out) || !nzchar(out)) {
    stop_arg("`out` must be the path of a directory")
  }
  if (!is.null(id) && (!is.character(id) || length(id) != 1 || is.na(id))) {
    stop_arg("`id` must be the name of a column of `source`")
  }
  # Persistent workers load the packages a tile needs while this session
  # reads the source's description and plans the tiles.
  warming <- warm_workers(source)
  on.exit(collect_warming(warming), add = TRUE)
  src <- tile_source(source, layer, x, y)
  species <- if ("species" %in% names(args)) args$species else "species"
  columns <- unique(c(species, args$ba, args$size, id))
  missing <- setdiff(columns, src$columns)
  if (length(missing)) {
    which_arg <- c(species = species, ba = args$ba, size = args$size, id = id)
    arg <- names(which_arg)[match(missing[1], which_arg)]
    hint <- if (arg == "species" && !"species" %in% names(args)) {
      "; `species = NULL` gives totals only"
    } else {
      ""
    }
    stop_arg("`%s`: there is no column \"%s\" in `source` (its columns: %s)%s", arg,
             missing[1], paste(src$columns, collapse = ", "), hint)
  }
  src$read <- columns
  # The map's boundary, read once; edge corrections need it.
  edge <- match_edge(if (is.null(args$edge_correction)) "none" else args$edge_correction)
  if (edge == "toroidal") {
    stop_arg(paste0("`edge_correction = \"toroidal\"` wraps the whole map onto a torus, which ",
                    "tiles do not do; use \"safe\" or \"area\""))
  }
  if (!is.null(args$bounds)) {
    check_tile_crs(src, args$bounds)
    args$bounds <- as_plot_shape(args$bounds)
  } else if (edge != "none") {
    e <- src$extent
    check_edge_bounds(edge, e[1:2], e[3:4])
    args$bounds <- as_plot_shape(e)
  }
  if (is.null(tiles)) {
    tiles <- plan_tiles(src, tile_size, max(radius), args$bounds)
  } else {
    check_tiles(tiles, radius, src)
  }
  M <- abs_max(src$extent[1:2], src$extent[3:4])
  r_min <- min(radius)
  if (radius_tolerance(r_min, M) > TOLERANCE_SHARE_MAX * r_min) {
    stop_arg(paste0("the coordinates reach %s, too far from 0 to measure distances of the ",
                    "radius %s to a millionth of it; subtract the map's origin from them"),
             format(M, digits = 6), format(r_min, digits = 6))
  }
  check_tile_ids(src, id)

  # Arguments checked, and their warnings given, once: on a few trees.
  ctx <- list(src = worker_source(src), radius = radius, args = args,
              key = src$key, x = src$x_out, y = src$y_out, format = format, out = out,
              crs = if (format == "gpkg") src$crs, muffle = character(0),
              threads = if (!is.null(getOption("mirel.threads"))) getOption("mirel.threads") else 1L)
  warned <- character(0)
  proto <- withCallingHandlers(
    tile_compute(sample_trees(src), NULL, ctx)[0, , drop = FALSE],
    warning = function(w) warned <<- c(warned, conditionMessage(w))
  )
  ctx$muffle <- warned

  # The manifest: what this run is, and whether `out` holds the same run.
  parts <- fingerprint_parts(src, radius, args, id, tiles, format)
  dir.create(out, showWarnings = FALSE, recursive = TRUE)
  if (!dir.exists(out)) stop_arg("`out`: cannot create the directory \"%s\"", out)
  manifest_path <- file.path(out, "manifest.rds")
  if (file.exists(manifest_path)) {
    old <- readRDS(manifest_path)
    same <- identical(old$fingerprint, fingerprint_of(parts))
    if (!same && resume) {
      both <- union(names(parts), names(old$parts))
      differ <- both[!vapply(both, function(p) identical(old$parts[[p]], parts[[p]]),
                             logical(1))]
      stop_arg(paste0(
        "`out` (\"%s\") holds a run with other arguments (%s differ%s); give another `out`, ",
        "or `resume = FALSE` to remove its tiles and start over"), out,
        paste0("`", differ, "`", collapse = ", "), if (length(differ) == 1) "s" else "")
    }
    if (!resume || !same) {
      unlink(tile_files_in(out))
      unlink(spool_dir(out), recursive = TRUE)
    }
  }
  unlink(tile_files_in(out, temporary = TRUE))
  manifest <- list(fingerprint = fingerprint_of(parts), parts = parts, tiles = tiles,
                   format = format, key = src$key, id = id, x = src$x_out, y = src$y_out,
                   n = src$n, spatial = src$spatial, crs = src$crs, proto = proto,
                   version = as.character(utils::packageVersion("mirel")))
  save_atomic(manifest, manifest_path)

  files <- file.path(out, tile_file(tiles$tile, format))
  done <- resume & file.exists(files)
  todo <- which(!done)
  # The largest tiles first, so that the last tiles to start are small
  # and the workers finish close together (the order changes no result).
  if (length(todo) > 1 && !anyNA(tiles$n)) {
    todo <- todo[order(-tiles$n[todo], todo)]
  }
  jobs <- lapply(todo, function(k) list(tile = tiles[k, ], first = k == 1L))
  if (src$kind == "table" && length(todo)) {
    data <- table_read_set(src, src$read)
    for (j in seq_along(todo)) {
      t <- tiles[todo[j], ]
      keep <- data$.x >= t$read_xmin & data$.x <= t$read_xmax &
        data$.y >= t$read_ymin & data$.y <= t$read_ymax
      keep[is.na(keep)] <- FALSE
      if (todo[j] == 1L) keep <- keep | is.na(data$.x) | is.na(data$.y)
      jobs[[j]]$data <- data[which(keep), , drop = FALSE]
    }
    rm(data)
  }
  # A GeoPackage in no spatial order is first read once, in chunks of fids,
  # into pieces per tile (tile_spool.R).
  chunks <- spool_plan(src, tiles, todo)
  chunk_jobs <- if (!is.null(chunks)) spool_pending(spool_dir(out), chunks)
  p <- if (requireNamespace("progressr", quietly = TRUE) && length(todo)) {
    progressr::progressor(steps = length(todo) + length(chunk_jobs))
  } else {
    function(...) invisible()
  }
  collect_warming(warming)
  warming <- list()
  if (!is.null(chunks)) {
    ctx$spool <- spool_dir(out)
    jobs <- spool_run(chunk_jobs, chunks, src, tiles, todo, jobs, ctx$spool, p)
  }
  results <- future_jobs(jobs, tile_worker, ctx, p, 1L, paste0(
    "a worker failed (%s); the tiles written so far are kept: run the call again to resume"))
  ok <- vapply(results, function(r) isTRUE(r$ok), logical(1))
  if (!all(ok)) {
    bad <- results[!ok]
    shown <- utils::head(bad, 10)
    stop_arg(paste0("%d of %d tiles failed (the other tiles are written and kept; after a ",
                    "fix, the same call runs only the failed ones):\n%s%s"),
             length(bad), nrow(tiles),
             paste0("  tile ", vapply(shown, `[[`, numeric(1), "tile"), ": ",
                    vapply(shown, `[[`, character(1), "message"), collapse = "\n"),
             if (length(bad) > 10) sprintf("\n  and %d more", length(bad) - 10) else "")
  }
  if (!is.null(chunks)) unlink(spool_dir(out), recursive = TRUE)
  tiles$status <- ifelse(done, "skipped", "done")
  invisible(tiles)
}

#' Read back the tiles of a tiled run
#'
#' Reads the tile files that [add_neighbourhood_tiles()] wrote into `out`
#' and returns the whole map as one table, every tree exactly once, in the
#' source's order (by `fid` or `row`).
#'
#' @param out The directory given to [add_neighbourhood_tiles()].
#' @return A data frame with the key column (`fid` or `row`), the `id`
#'   column when one was given, the coordinates, the columns the run read
#'   (species, basal area, size) and the covariates. When the source was
#'   spatial (an sf table, a GeoPackage, shapefiles), an sf table of points
#'   in the source's CRS (when sf is installed). A run with missing tiles is
#'   an error that names them.
#' @seealso [add_neighbourhood_tiles()]
#' @export
#' @examplesIf requireNamespace("future.apply", quietly = TRUE)
#' out <- file.path(tempdir(), "mirel-read-tiles-example")
#' add_neighbourhood_tiles(example_plot, out, radius = 10, tile_size = 100,
#'                         resume = FALSE)
#' m <- read_tiles(out)
#' nrow(m) == nrow(example_plot)
#' unlink(out, recursive = TRUE)
read_tiles <- function(out) {
  manifest_path <- file.path(out, "manifest.rds")
  if (!is.character(out) || length(out) != 1 || !file.exists(manifest_path)) {
    stop_arg("`out` must be a directory written by add_neighbourhood_tiles() (it has no manifest)")
  }
  m <- readRDS(manifest_path)
  files <- file.path(out, tile_file(m$tiles$tile, m$format))
  absent <- !file.exists(files)
  if (any(absent)) {
    ids <- m$tiles$tile[absent]
    stop_arg("the run in `out` is incomplete: %d of %d tiles are missing (tile %s%s); run the same add_neighbourhood_tiles() call again to finish it",
             length(ids), length(files), paste(utils::head(ids, 10), collapse = ", "),
             if (length(ids) > 10) sprintf(" and %d more", length(ids) - 10) else "")
  }
  parts <- lapply(files, read_tile_file, format = m$format, key = m$key, x = m$x, y = m$y)
  if (m$format != "rds") parts <- lapply(parts, as_prototype, proto = m$proto)
  d <- if (requireNamespace("data.table", quietly = TRUE)) {
    as.data.frame(data.table::rbindlist(parts, use.names = TRUE))
  } else {
    do.call(rbind, parts)
  }
  d <- d[order(d[[m$key]], method = "radix"), , drop = FALSE]
  rownames(d) <- NULL
  twice <- anyDuplicated(d[[m$key]])
  if (twice || (!is.na(m$n) && nrow(d) != m$n)) {
    stop_arg("the tiles in `out` hold %d rows for %s trees%s", nrow(d), format(m$n),
             if (twice) sprintf(" (the %s %s is in several)", m$key, format(d[[m$key]][twice])) else "")
  }
  if (isTRUE(m$spatial) && requireNamespace("sf", quietly = TRUE)) {
    crs <- if (!is.null(m$crs)) crs_of(m$crs) else sf::NA_crs_
    d <- sf::st_as_sf(d, coords = c(m$x, m$y), crs = crs, na.fail = FALSE)
  }
  d
}

# ---- Internals -------------------------------------------------------------

tile_arg_names <- c("species", "ba", "mu", "decay", "inverse_distance", "size", "index",
                    "alpha", "na_ba", "edge_correction", "bounds", "zero_distance", "outside")

# The arguments in `...`, checked by name.
tile_args <- function(args) {
  nm <- names(args)
  if (length(args) && (is.null(nm) || any(nm == ""))) {
    stop_arg("the arguments in `...` must be named (species = , ba = , ...)")
  }
  refused <- intersect(nm, c("by", "neighbours", "focal"))
  if (length(refused)) {
    stop_arg(paste0(
      "`%s` is not taken by add_neighbourhood_tiles(): the tiles set the focal trees and ",
      "their neighbours themselves. A network of inventory plots or censuses is ",
      "add_neighbourhood(by = ), which is already fast"), refused[1])
  }
  if (any(nm == "data")) stop_arg("the tree map is `source`, not `data`")
  unknown <- setdiff(nm, tile_arg_names)
  if (length(unknown)) {
    stop_arg("`%s` is not an argument of add_neighbourhood_tiles() or add_neighbourhood()",
             unknown[1])
  }
  args
}

# The source as a description the workers can read from (see
# tile_sources.R), with its extent, number of trees, key, columns and CRS.
tile_source <- function(source, layer = NULL, x = "x", y = "y") {
  if (is.character(source) && !is.object(source)) {
    if (!length(source) || anyNA(source)) stop_arg("`source` must name one or more files")
    if (length(source) == 1 && file_type(source) == "gpkg") {
      g <- gpkg_layer_info(source, layer)
      return(list(kind = "gpkg", g = g, extent = g$extent, n = g$n, key = "fid",
                  x_out = "x", y_out = "y", columns = g$columns, spatial = TRUE,
                  crs = gpkg_crs(g), identity = list(g$path, file.size(g$path),
                                                     as.double(file.mtime(g$path)), g$layer)))
    }
    files <- files_info(source, layer, x, y)
    cols <- file_columns(files, layer)
    crs <- NULL
    g1 <- files$type == "gpkg"
    if (any(g1)) crs <- gpkg_crs(files$layer_info[[which(g1)[1]]])
    ext <- c(min(files$xmin, na.rm = TRUE), max(files$xmax, na.rm = TRUE),
             min(files$ymin, na.rm = TRUE), max(files$ymax, na.rm = TRUE))
    n <- files_count(files, layer)
    spatial <- all(files$type != "csv")
    return(list(kind = "files", files = files, layer = layer, x = x, y = y, extent = ext,
                n = n, key = "row", x_out = if (spatial) "x" else x,
                y_out = if (spatial) "y" else y, columns = cols, spatial = spatial, crs = crs,
                identity = files[c("path", "size", "mtime")]))
  }
  input <- as_stem_input(source, x, y, "source")
  d <- input$data
  xs <- column_of(d, input$x, "x", "source")
  ys <- column_of(d, input$y, "y", "source")
  check_coords(xs, ys)
  spatial <- inherits(source, "sf")
  ok <- !is.na(xs) & !is.na(ys)
  ext <- if (any(ok)) c(range(xs[ok]), range(ys[ok])) else c(0, 1, 0, 1)
  crs <- if (spatial) sf_crs_record(input$crs)
  list(kind = "table", data = d, x_col = input$x, y_col = input$y, extent = ext,
       n = nrow(d), key = "row", x_out = if (spatial) "x" else x, y_out = if (spatial) "y" else y,
       columns = setdiff(names(d), c(".mirel_x", ".mirel_y")), spatial = spatial, crs = crs)
}

# What a worker needs of the source to read it. Every future carries it:
# kept to a kilobyte or so (not the CRS's definition, twice in a
# GeoPackage's description), since a future's argument of a few kilobytes
# waits for the network's delayed acknowledgement on the sockets R opens
# by default (about 40 ms a future, measured).
worker_source <- function(src) {
  w <- src[setdiff(names(src), c("data", "crs", "identity", "extent", "columns"))]
  if (!is.null(w$g)) w$g <- gpkg_reader(w$g)
  w
}

gpkg_reader <- function(g) g[c("path", "layer", "geom", "fid", "rtree", "n", "unindexed")]

# The table source reduced to what the tiles read: key, coordinates and the
# columns in `columns`.
table_read_set <- function(src, columns) {
  d <- src$data
  out <- data.frame(.key = seq_len(nrow(d)), .x = as.double(d[[src$x_col]]),
                    .y = as.double(d[[src$y_col]]))
  for (cl in columns) out[[cl]] <- d[[cl]]
  out
}

file_columns <- function(files, layer) {
  cols <- NULL
  for (i in seq_len(nrow(files))) {
    ci <- switch(files$type[i],
      gpkg = files$layer_info[[i]]$columns,
      shp = {
        s <- sf::st_read(files$path[i], quiet = TRUE, query = NA)
        names(sf::st_drop_geometry(s))
      },
      csv = names(read_csv_file_head(files$path[i]))
    )
    cols <- if (is.null(cols)) ci else intersect(cols, ci)
  }
  cols
}

read_csv_file_head <- function(path) {
  if (requireNamespace("data.table", quietly = TRUE)) {
    data.table::fread(path, nrows = 5, data.table = FALSE, showProgress = FALSE)
  } else {
    utils::read.csv(path, nrows = 5)
  }
}

files_count <- function(files, layer) {
  n <- 0
  for (i in seq_len(nrow(files))) {
    n <- n + switch(files$type[i],
      gpkg = files$layer_info[[i]]$n,
      shp = shp_header(files$path[i])$n,
      csv = nrow(read_csv_file(files$path[i], select = 1L))
    )
  }
  n
}

# The CRS of a GeoPackage layer, as recorded for the output.
gpkg_crs <- function(g) {
  if (!nrow(g$srs) || g$srs_id %in% c(-1L, 0L)) return(NULL)
  list(srs_id = g$srs_id, wkt = g$wkt, name = g$srs$srs_name[1],
       organization = g$srs$organization[1],
       organization_coordsys_id = g$srs$organization_coordsys_id[1])
}

sf_crs_record <- function(crs) {
  if (is.null(crs) || is.na(crs)) return(NULL)
  epsg <- crs$epsg
  has_epsg <- !is.null(epsg) && !is.na(epsg)
  list(srs_id = if (has_epsg) as.integer(epsg) else 100000L, wkt = crs$wkt,
       name = if (!is.null(crs$Name)) crs$Name else "crs",
       organization = if (has_epsg) "EPSG" else "NONE",
       organization_coordsys_id = if (has_epsg) as.integer(epsg) else 100000L)
}

crs_of <- function(rec) {
  if (identical(rec$organization, "EPSG")) {
    return(sf::st_crs(as.integer(rec$organization_coordsys_id)))
  }
  sf::st_crs(rec$wkt)
}

# On a plan of persistent workers (multisession, cluster), one small
# future per worker that loads mirel and the package that reads the source,
# so that the first tiles do not wait for it. Other plans start a fresh
# process per future (callr, batchtools) or fork this session (multicore),
# where a warm-up would gain nothing, and are left alone.
warm_workers <- function(source) {
  if (!inherits(future::plan("next"), "cluster")) return(list())
  n <- tryCatch(future::nbrOfWorkers(), error = function(e) 1)
  if (!is.numeric(n) || !is.finite(n) || n < 2) return(list())
  pkgs <- "mirel"
  if (is.character(source) && !is.object(source)) {
    types <- vapply(source, function(p) tryCatch(file_type(p), error = function(e) ""),
                    character(1))
    pkgs <- c(pkgs, c(gpkg = "RSQLite", shp = "sf", csv = "data.table")[unique(types)])
  }
  pkgs <- unname(pkgs[!is.na(pkgs)])
  lapply(seq_len(min(n, 64)), function(i) {
    tryCatch(future::future({
      for (p in pkgs) requireNamespace(p, quietly = TRUE)
      NULL
    }, globals = list(pkgs = pkgs), packages = character(0), seed = NULL),
    error = function(e) NULL)
  })
}

collect_warming <- function(fs) {
  for (f in fs) if (!is.null(f)) tryCatch(future::value(f), error = function(e) NULL)
  invisible()
}

# sf bounds must be in the source's CRS.
check_tile_crs <- function(src, bounds) {
  if (is.null(src$crs) || !inherits(bounds, c("sf", "sfc"))) return(invisible())
  b <- sf::st_crs(bounds)
  if (is.na(b)) return(invisible())
  if (b != crs_of(src$crs)) {
    stop_arg(paste0("`bounds` is in another coordinate reference system than `source`; ",
                    "transform it first (sf::st_transform())"))
  }
  invisible()
}

# The grid of tiles over the map and the tiles that hold trees.
plan_tiles <- function(src, tile_size, halo, shape = NULL) {
  e <- src$extent
  origin <- if (!is.null(shape)) shape$bbox[c(1, 3)] else e[c(1, 3)]
  top <- if (!is.null(shape)) pmax(shape$bbox[c(2, 4)], e[c(2, 4)]) else e[c(2, 4)]
  if (is.null(tile_size)) {
    area <- max(top[1] - origin[1], 1) * max(top[2] - origin[2], 1)
    n <- if (is.na(src$n) || src$n < 1) 1 else src$n
    tile_size <- signif(sqrt(area * TILE_TREES / n), 2)
    tile_size <- min(tile_size, signif(max(top - origin) * 1.01, 2) + 1)
  } else {
    tile_size <- check_radius(tile_size, "tile_size")
  }
  nx <- floor((top[1] - origin[1]) / tile_size) + 1
  ny <- floor((top[2] - origin[2]) / tile_size) + 1
  if (nx * ny > 1e7) stop_arg("`tile_size` is too small for this map: %.0f tiles", nx * ny)
  xe <- origin[1] + (0:nx) * tile_size
  ye <- origin[2] + (0:ny) * tile_size
  grid <- expand.grid(col = seq_len(nx), row = seq_len(ny))
  tiles <- data.frame(tile = 0L, col = grid$col, row = grid$row,
                      xmin = xe[grid$col], xmax = xe[grid$col + 1L],
                      ymin = ye[grid$row], ymax = ye[grid$row + 1L])
  tiles$n <- tile_counts(src, tiles, xe, ye, nx)
  tiles <- tiles[is.na(tiles$n) | tiles$n > 0, , drop = FALSE]
  if (src$kind == "files") {
    f <- src$files
    meets <- vapply(seq_len(nrow(tiles)), function(k) {
      any(f$xmin < tiles$xmax[k] & f$xmax >= tiles$xmin[k] &
            f$ymin < tiles$ymax[k] & f$ymax >= tiles$ymin[k], na.rm = TRUE)
    }, logical(1))
    tiles <- tiles[meets, , drop = FALSE]
  }
  M <- abs_max(c(e[1:2], xe[c(1, nx + 1)]), c(e[3:4], ye[c(1, ny + 1)]))
  # The read boxes reach past the largest radius by the tolerance the
  # statistics add to it, with room for the rounding of the box's edges.
  reach <- halo + 4 * radius_tolerance(halo, M)
  tiles$read_xmin <- tiles$xmin - reach
  tiles$read_xmax <- tiles$xmax + reach
  tiles$read_ymin <- tiles$ymin - reach
  tiles$read_ymax <- tiles$ymax + reach
  tiles$tile <- seq_len(nrow(tiles))
  rownames(tiles) <- NULL
  tiles <- tiles[c("tile", "col", "row", "xmin", "xmax", "ymin", "ymax", "read_xmin",
                   "read_xmax", "read_ymin", "read_ymax", "n")]
  attr(tiles, "halo") <- halo
  attr(tiles, "tile_size") <- tile_size
  tiles
}

# Trees a tile aims at when `tile_size` is not given.
TILE_TREES <- 250000

tile_counts <- function(src, tiles, xe, ye, nx) {
  if (src$kind == "table") {
    xs <- src$data[[src$x_col]]
    ys <- src$data[[src$y_col]]
    ok <- !is.na(xs) & !is.na(ys)
    cell <- findInterval(xs[ok], xe) + nx * (findInterval(ys[ok], ye) - 1L)
    cnt <- tabulate(cell, nx * (length(ye) - 1L))
    cnt <- cnt[tiles$col + nx * (tiles$row - 1L)]
    return(with_unmapped(cnt, sum(!ok)))
  }
  if (src$kind == "gpkg") {
    g <- src$g
    con <- gpkg_connect(g$path)
    on.exit(RSQLite::dbDisconnect(con), add = TRUE)
    cnt <- tryCatch(gpkg_node_counts(con, g, xe, ye), error = function(e) NULL)
    if (!is.null(cnt)) return(with_unmapped(cnt[tiles$col + nx * (tiles$row - 1L)], g$unindexed))
    sql <- sprintf(paste0("SELECT count(*) AS n FROM %s WHERE maxx >= ? AND minx < ? AND ",
                          "maxy >= ? AND miny < ?"), quote_id(g$rtree))
    q <- RSQLite::dbSendQuery(con, sql)
    on.exit(RSQLite::dbClearResult(q), add = TRUE, after = FALSE)
    cnt <- numeric(nrow(tiles))
    for (k in seq_len(nrow(tiles))) {
      RSQLite::dbBind(q, list(tiles$xmin[k], tiles$xmax[k], tiles$ymin[k], tiles$ymax[k]))
      cnt[k] <- RSQLite::dbFetch(q)$n
    }
    return(with_unmapped(cnt, g$unindexed))
  }
  rep(NA_real_, nrow(tiles))
}

# Counts per tile with the `k` trees without coordinates (or missing from
# a spatial index) added to the first tile that holds trees, the tile that
# runs them.
with_unmapped <- function(cnt, k) {
  if (k > 0) {
    first <- which(cnt > 0)[1]
    if (is.na(first)) first <- 1L
    cnt[first] <- cnt[first] + k
  }
  cnt
}

# A plan given by the user must reach as far as the radius needs, and (for
# a table, where it is cheap to see) hold every tree.
check_tiles <- function(tiles, radius, src) {
  need <- c("tile", "xmin", "xmax", "ymin", "ymax", "read_xmin", "read_xmax", "read_ymin",
            "read_ymax")
  if (!is.data.frame(tiles) || !all(need %in% names(tiles)) || is.null(attr(tiles, "halo"))) {
    stop_arg("`tiles` must be a plan made by tile_plan()")
  }
  if (attr(tiles, "halo") < max(radius)) {
    stop_arg("`tiles` was planned with `halo = %s`, less than the largest radius (%s); plan it with `halo = %s`",
             format(attr(tiles, "halo")), format(max(radius)), format(max(radius)))
  }
  if (src$kind == "table") {
    xs <- src$data[[src$x_col]]
    ys <- src$data[[src$y_col]]
    ok <- which(!is.na(xs) & !is.na(ys))
    hit <- integer(length(ok))
    for (k in seq_len(nrow(tiles))) {
      t <- tiles[k, ]
      hit <- hit + (xs[ok] >= t$xmin & xs[ok] < t$xmax & ys[ok] >= t$ymin & ys[ok] < t$ymax)
    }
    if (any(hit != 1L)) {
      stop_arg("`tiles` does not fit `source`: %d trees lie in no tile or in several; plan it with tile_plan(source)",
               sum(hit != 1L))
    }
  }
  invisible()
}

# A given id column must be unique and complete: checked on the whole
# source before any tile runs (for a GeoPackage by one SQL query).
check_tile_ids <- function(src, id) {
  if (is.null(id)) return(invisible())
  v <- switch(src$kind,
    table = src$data[[id]],
    gpkg = {
      con <- gpkg_connect(src$g$path)
      on.exit(RSQLite::dbDisconnect(con), add = TRUE)
      r <- RSQLite::dbGetQuery(con, sprintf(
        "SELECT count(*) AS n, count(%s) AS k, count(DISTINCT %s) AS d FROM %s",
        quote_id(id), quote_id(id), quote_id(src$g$layer)))
      if (r$k < r$n) stop_arg("`id`: the column \"%s\" is missing for %d trees", id, r$n - r$k)
      if (r$d < r$k) stop_arg("`id`: the column \"%s\" has duplicated values", id)
      return(invisible())
    },
    files = unlist(lapply(seq_len(nrow(src$files)), function(i) {
      f <- src$files[i, ]
      switch(f$type,
        csv = read_csv_file(f$path, select = id)[[id]],
        shp = sf::st_drop_geometry(sf::st_read(f$path, quiet = TRUE))[[id]],
        gpkg = {
          gpkg_read_box(f$layer_info[[1]], c(-Inf, Inf, -Inf, Inf), id, unindexed = TRUE)[[id]]
        })
    }))
  )
  if (anyNA(v)) stop_arg("`id`: the column \"%s\" is missing for %d trees", id, sum(is.na(v)))
  if (anyDuplicated(v)) {
    stop_arg("`id`: the column \"%s\" has duplicated values (\"%s\" and more)", id,
             format(v[anyDuplicated(v)]))
  }
  invisible()
}

# A few trees of the source, to check the arguments on before any tile runs.
sample_trees <- function(src, k = 20L) {
  switch(src$kind,
    table = utils::head(table_read_set(src, src$read), k),
    gpkg = {
      gpkg_head(src$g, src$read, k)
    },
    files = {
      f <- src$files[1, ]
      box <- c(f$xmin, f$xmax, f$ymin, f$ymax)
      utils::head(files_read_box(src$files[1, ], box, src$layer, src$x, src$y, src$read), k)
    }
  )
}

# The covariates of the trees of one read set (`d`: .key, .x, .y and the
# columns read), of which `own` (logical, or NULL for all) get values.
# Returns the rows of the own trees: key, coordinates, the columns read and
# the covariates, in the order of the key.
tile_compute <- function(d, own, ctx) {
  if (is.null(own)) own <- rep(TRUE, nrow(d))
  # Columns are handled as plain vectors (data frame indexing cost more than
  # the statistics).
  o <- if (is.unsorted(d$.key)) order(d$.key, method = "radix")
  pick <- function(v) if (is.null(o)) v else v[o]
  own <- pick(own)
  cols <- setdiff(names(d), c(".key", ".x", ".y"))
  dd <- c(list(pick(d$.x), pick(d$.y)), lapply(cols, function(cl) pick(d[[cl]])))
  names(dd) <- c(ctx$x, ctx$y, cols)
  dd <- as_plain_table(dd)
  call_args <- c(list(data = dd, radius = ctx$radius, x = ctx$x, y = ctx$y, focal = own),
                 ctx$args)
  res <- do.call(add_neighbourhood, call_args)
  keep <- which(own)
  out <- c(list(pick(d$.key)[keep]), lapply(res, function(v) v[keep]))
  names(out) <- c(ctx$key, names(res))
  as_plain_table(out)
}

# A named list of columns of one length as a data frame, without the
# checks and copies of data.frame().
as_plain_table <- function(cols) {
  n <- if (length(cols)) length(cols[[1]]) else 0L
  structure(cols, class = "data.frame", row.names = if (n) c(NA_integer_, -n) else integer(0))
}

# One tile, in a worker: read its trees, compute, write to a temporary file
# and rename it into place. Returns list(tile, ok, message).
tile_worker <- function(job, ctx, p) {
  t <- job$tile
  on.exit(p(), add = TRUE)
  tryCatch({
    op <- options(mirel.threads = ctx$threads)
    on.exit(options(op), add = TRUE)
    box <- c(t$read_xmin, t$read_xmax, t$read_ymin, t$read_ymax)
    src <- ctx$src
    d <- if (!is.null(job$pieces)) spool_read_tile(job$pieces, ctx$spool) else switch(src$kind,
      table = job$data,
      gpkg = gpkg_read_box(src$g, box, src$read, unindexed = job$first),
      files = files_read_box(src$files, box, src$layer, src$x, src$y, src$read)
    )
    if (is.null(d)) d <- data.frame(.key = numeric(0), .x = numeric(0), .y = numeric(0))
    unmapped <- is.na(d$.x) | is.na(d$.y)
    own <- !unmapped & d$.x >= t$xmin & d$.x < t$xmax & d$.y >= t$ymin & d$.y < t$ymax
    if (job$first) own <- own | unmapped
    res <- withCallingHandlers(
      tile_compute(d, own, ctx),
      warning = function(w) {
        if (conditionMessage(w) %in% ctx$muffle) invokeRestart("muffleWarning")
      }
    )
    final <- file.path(ctx$out, tile_file(t$tile, ctx$format))
    tmp <- file.path(ctx$out, sprintf(".tile_%06d_%d.tmp", t$tile, Sys.getpid()))
    on.exit(unlink(tmp), add = TRUE)
    write_tile_file(res, tmp, ctx$format, ctx$key, ctx$x, ctx$y, ctx$crs)
    if (!file.rename(tmp, final)) stop("could not rename the tile's file into place")
    list(tile = t$tile, ok = TRUE, n = nrow(res))
  }, error = function(e) list(tile = t$tile, ok = FALSE, message = conditionMessage(e)))
}

# The jobs through future.apply, `size` jobs per future. A job's own error
# is its result (see tile_worker()); a worker lost, or another failure of
# the futures, stops with the message `lost` (a format for the error).
# `fun` is mirel's own: its environment is the namespace, which a worker
# loads, so the helpers it calls need not be searched for and sent, one by
# one, with every future as globals.
future_jobs <- function(jobs, fun, ctx, p, size, lost) {
  tryCatch(
    future.apply::future_lapply(jobs, fun, ctx = ctx, p = p, future.chunk.size = size,
                                future.seed = NULL, future.globals = FALSE,
                                future.packages = "mirel"),
    error = function(e) stop_arg(lost, conditionMessage(e))
  )
}

tile_file <- function(tile, format) sprintf("tile_%06d.%s", as.integer(tile), format)

# The tile files (or the temporary files) of a run in `out`.
tile_files_in <- function(out, temporary = FALSE) {
  pattern <- if (temporary) "^\\.tile_[0-9]+_[0-9]+\\.tmp$" else "^tile_[0-9]+\\.(rds|csv|gpkg)$"
  list.files(out, pattern = pattern, full.names = TRUE, all.files = TRUE)
}

save_atomic <- function(object, path) {
  tmp <- paste0(path, ".tmp")
  saveRDS(object, tmp)
  if (!file.rename(tmp, path)) stop_arg("cannot write \"%s\"", path)
}

# What changes results, one digest per part, so that a refused resume can
# name what differs.
fingerprint_parts <- function(src, radius, args, id, tiles, format) {
  source <- switch(src$kind,
    table = table_read_set(src, src$read),
    gpkg = src$identity,
    files = src$identity
  )
  parts <- list(source = source, radius = radius, id = id,
                tiles = as.data.frame(tiles)[c("tile", "xmin", "xmax", "ymin", "ymax",
                                               "read_xmin", "read_xmax", "read_ymin",
                                               "read_ymax")],
                format = format)
  for (a in tile_arg_names) parts[a] <- list(args[[a]])
  lapply(parts, digest_of)
}

digest_of <- function(object) {
  f <- tempfile()
  on.exit(unlink(f))
  con <- file(f, "wb")
  serialize(object, con, xdr = FALSE, version = 2)
  close(con)
  unname(tools::md5sum(f))
}

fingerprint_of <- function(parts) digest_of(parts)
