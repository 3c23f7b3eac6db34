# Arguments are checked in R, before any compiled code runs, and every
# message names the argument the user passed.

p <- list(x = c(1, 2, 4), y = c(1, 3, 2), species = c("a", "b", "a"), ba = c(0.1, 0.2, 0.3))
census <- data.frame(x = p$x, y = p$y, species = p$species, ba = p$ba, dbh = c(10, 20, 30))

test_that("bad arguments stop in R with a message naming them", {
  len4 <- paste("`bounds` must be a numeric vector c(xmin, xmax, ymin, ymax), a bounding box",
                "(sf::st_bbox() or a 2 x 2 matrix), a two-column matrix or data frame of polygon",
                "vertices, a spatstat `owin` or an sf polygon")
  radius <- "`radius` must be a single positive finite number"
  edge <- "`edge_correction` must be one of 'none', 'safe', 'area' or 'toroidal'"
  na_ba <- paste0("`ba` is NA for 1 of 3 stems. Choose what such a stem is with `na_ba`: ",
                  "\"omit\" (nobody's neighbour), \"zero\" (a neighbour without basal area) ",
                  "or \"propagate\" (NA in the sums of every stem that has it as a neighbour)")
  cases <- list(
    list(quote(neighbour_count(factor(p$x), p$y, 5)), "`x` must be a numeric vector"),
    list(quote(neighbour_count(p$x, as.character(p$y), 5)), "`y` must be a numeric vector"),
    list(quote(neighbour_count(p$x, p$y[1:2], 5)), "`y` must have the same length as `x`"),
    list(quote(neighbour_count(c(1, Inf, 2), p$y, 5)), "`x` must contain only finite values or NA"),
    list(quote(neighbour_count(p$x, p$y, NA)), radius),
    list(quote(neighbour_count(p$x, p$y, -1)), radius),
    list(quote(neighbour_count(p$x, p$y, Inf)), radius),
    list(quote(neighbour_count(p$x, p$y, c(5, 10))), radius),
    list(quote(neighbour_count(p$x, p$y, "5")), radius),
    list(quote(neighbour_count(p$x, p$y, 5, species = as.list(p$species))),
         "`species` must be a character vector, a factor or a numeric vector"),
    list(quote(neighbour_count(p$x, p$y, 5, species = c("a", "b"))),
         "`species` must have the same length as `x`"),
    list(quote(neighbour_count(p$x, p$y, 5, bounds = c(0, 10, 0))), len4),
    list(quote(neighbour_count(p$x, p$y, 5, bounds = "0 10 0 10")), len4),
    list(quote(neighbour_count(p$x, p$y, 5, bounds = c(xmin = 0, xmax = 9, ymin = 0, ymx = 9))),
         "`bounds` names must be xmin, xmax, ymin and ymax"),
    list(quote(neighbour_count(p$x, p$y, 5, edge_correction = "Safe")),
         edge),
    list(quote(neighbour_count(p$x, p$y, 5, edge_correction = "")),
         edge),
    list(quote(neighbour_count(p$x, p$y, 5, zero_distance = "e")),
         "`zero_distance` must be one of 'include', 'exclude', or 'error'"),
    list(quote(neighbour_count(p$x, p$y, 5, zero_distance = c("include", "error"))),
         "`zero_distance` must be one of 'include', 'exclude', or 'error'"),
    list(quote(neighbour_basal_area(p$x, p$y, c(0.1, -1, 0.2), 5)),
         "`ba` must not be negative or infinite"),
    list(quote(neighbour_basal_area(p$x, p$y, c(0.1, Inf, 0.2), 5)),
         "`ba` must not be negative or infinite"),
    list(quote(neighbour_basal_area(p$x, p$y, c(0.1, NA, 0.2), 5)), na_ba),
    list(quote(neighbour_summary(p$x, p$y, 5, ba = c(0.1, NA, 0.2))), na_ba),
    list(quote(add_neighbourhood(transform(census, ba = c(NA, 1, 2)), 5, ba = "ba")),
         sub("stems.", "stems of `data`.", na_ba, fixed = TRUE)),
    list(quote(neighbour_decay(p$x, p$y, c(NA, 1, 2), 1, 5, na_ba = "drop")),
         "`na_ba` must be one of 'error', 'omit', 'zero' or 'propagate'"),
    list(quote(neighbour_basal_area(p$x, p$y, p$ba[1:2], 5)), "`ba` must have the same length as `x`"),
    list(quote(neighbour_basal_area(p$x, p$y, p$ba, 5, inverse_distance = NA)),
         "`inverse_distance` must be TRUE or FALSE"),
    list(quote(neighbour_decay(p$x, p$y, p$ba, mu = c(1, 0), 5)),
         "`mu` must be a non-empty vector of positive finite numbers"),
    list(quote(neighbour_decay(p$x, p$y, p$ba, mu = numeric(0), 5)),
         "`mu` must be a non-empty vector of positive finite numbers"),
    list(quote(neighbour_decay(p$x, p$y, p$ba, mu = 2, 5, decay = "Exponential")),
         "`decay` must be either 'exponential' or 'exponential-normal'"),
    list(quote(neighbour_summary(p$x, p$y, radii = c(5, NA))),
         "`radii` must be a non-empty vector of positive finite numbers"),
    list(quote(basal_area_m2(100)), "`dbh_unit` must be one of 'mm', 'cm', 'm' or 'in'"),
    list(quote(basal_area_m2(100, "inch")), "`dbh_unit` must be one of 'mm', 'cm', 'm' or 'in'"),
    list(quote(basal_area_m2(-1, "mm")), "`dbh` must not be negative"),
    list(quote(add_neighbourhood(as.list(census), 5)),
         "`data` must be a data frame, a spatstat point pattern (ppp) or an sf table of points"),
    list(quote(add_neighbourhood(census, 5, species = "sp")),
         paste("`species`: there is no column \"sp\" in `data` (its columns: x, y, species, ba,",
               "dbh); `species = NULL` gives totals only")),
    list(quote(add_neighbourhood(census, 5, x = "gx")),
         "`x`: there is no column \"gx\" in `data` (its columns: x, y, species, ba, dbh)"),
    list(quote(add_neighbourhood(census, 5, x = 1)), "`x` must be the name of a column of `data`"),
    list(quote(add_neighbourhood(census, 5, focal = "dbh")),
         "`focal` must be NULL, the name of a logical column of `data` or a logical vector with one value per row"),
    list(quote(add_neighbourhood(census, 5, focal = c(TRUE, NA, FALSE))), "`focal` must not contain NA"),
    list(quote(add_neighbourhood(census, 5, neighbours = TRUE)),
         paste("`neighbours` must be NULL, the name of a logical column of `data` or a logical",
               "vector with one value per row, or a data frame of other stems")),
    list(quote(add_neighbourhood(census, 5, neighbours = census[-1])),
         "`x`: there is no column \"x\" in `neighbours` (its columns: y, species, ba, dbh)"),
    list(quote(add_neighbourhood(census, 0)),
         "`radius` must be a non-empty vector of positive finite numbers"),
    list(quote(add_neighbourhood(census, 5, mu = 2)), "`mu` needs `ba`, the name of the basal-area column"),
    list(quote(add_neighbourhood(census, 5, by = "census")),
         "`by`: there is no column \"census\" in `data`"),
    list(quote(add_neighbourhood(census, 5, by = "species", bounds = data.frame(species = "a"))),
         paste("`bounds` as a data frame must have the columns species, xmin, xmax, ymin, ymax",
               "(rectangles) or species, x0, y0, radius (circles)")),
    list(quote(add_neighbourhood(census, 5, by = "species",
                                 bounds = data.frame(species = "a", xmin = 0, xmax = 9, ymin = 0, ymax = 9))),
         "`bounds` has no row for 1 of the 2 groups: b (`by` columns matched: species)"),
    list(quote(add_neighbourhood(census, 5, bounds = c(0, 3, 0, 3))),
         paste("1 of 3 stems lie outside the plot given by `bounds`: row 3 (1 beyond the",
               "boundary). Correct their coordinates or `bounds`, or give `outside =",
               "\"neighbours\"` to keep them as neighbours only or `outside = \"drop\"` to",
               "leave them out")),
    list(quote(neighbour_count(p$x, p$y, 5, outside = "keep")),
         "`outside` must be one of 'error', 'neighbours' or 'drop'"),
    list(quote(neighbour_count(c(1e200, -1e200), c(0, 0), 1e195)), paste(
      "`x` reaches 1e+200; coordinates beyond 1e+150 cannot be squared in double precision",
      "(distances would overflow). Give coordinates and radii in a larger unit (km instead of m,",
      "say) or relative to a local origin")),
    list(quote(neighbour_basal_area(p$x, c(1, -2e151, 3), p$ba, 5)),
         "^`y` reaches 2e\\+151; coordinates beyond 1e\\+150 cannot be squared"),
    list(quote(neighbour_count(p$x, p$y, 1e195)),
         "^`radius` reaches 1e\\+195; radii beyond 1e\\+150 cannot be squared"),
    list(quote(neighbour_summary(p$x, p$y, c(5, 1e160))),
         "^`radii` reaches 1e\\+160; radii beyond 1e\\+150 cannot be squared"),
    list(quote(add_neighbourhood(census, c(5, 1e160))),
         "^`radius` reaches 1e\\+160; radii beyond 1e\\+150 cannot be squared"),
    list(quote(neighbour_decay(c(0, 0, 1), c(0, 0, 0), c(1, 1, 1), mu = 1e-160, radius = 2,
                               decay = "exponential-normal", zero_distance = "include")),
         paste("`mu` = 1e-160 is too small for the exponential-normal kernel: 1 / mu^2",
               "overflows; the smallest usable `mu` is 7.46e-155")),
    list(quote(neighbour_decay(p$x, p$y, p$ba, mu = c(1, 1e-310), radius = 2)),
         paste("`mu` = 1e-310 is too small for the exponential kernel: 1 / mu overflows; the",
               "smallest usable `mu` is 5.57e-309")),
    list(quote(add_neighbourhood(census, 5, ba = "ba", mu = 1e-160, decay = "exponential-n")),
         "^`mu` = 1e-160 is too small for the exponential-normal kernel"),
    list(quote(add_neighbourhood(census, c(a = 3, 4))),
         "`radius` has names for some values but not for all; name every value or none"),
    list(quote(neighbour_summary(p$x, p$y, c(small = 3, `large r` = 4))), paste(
      "`radii`: the name \"large r\" cannot be a column suffix; names must be made of letters,",
      "digits and dots (no spaces or underscores), as in `c(small = 3, large = 6)`")),
    list(quote(neighbour_index(p$x, p$y, p$ba, c(r_3 = 3, r_4 = 4))),
         "^`radius`: the name \"r_3\" cannot be a column suffix"),
    list(quote(neighbour_decay(p$x, p$y, p$ba, c(a = 1, a = 2), 5)),
         "`mu` has the name \"a\" twice; names must be distinct"),
    list(quote(add_neighbourhood(census, c(a = 3, b = 3))),
         "`radius` has the value 3 twice, named \"a\" and \"b\"; give each value once"),
    list(quote(plot_map(census, "n_con_r5")), "`colour` must be the name of a column of `data`"),
    list(quote(plot_map(census, focal = 4)), "`focal` must be a single row number of `data`")
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    label <- deparse(case[[1]])
    expect_s3_class(err, "error")
    if (startsWith(case[[2]], "^")) {
      expect_match(conditionMessage(err), case[[2]], label = label)
    } else {
      expect_identical(conditionMessage(err), case[[2]], label = label)
    }
    expect_false(inherits(err, "Rcpp::exception"), label = label)
  }
})

test_that("options match like match.arg: defaults, exact words and unique prefixes", {
  x <- c(0, 0, 3)
  y <- c(0, 0, 4)
  expect_identical(neighbour_count(x, y, 5)$total, c(1, 1, 2))
  expect_identical(neighbour_count(x, y, 5, zero_distance = "inc")$total, c(2, 2, 2))
  expect_error(neighbour_count(x, y, 5, zero_distance = "err"), "identical coordinates")
  expect_identical(
    neighbour_count(x, y, 5, edge_correction = "s", bounds = c(0, 10, 0, 10))$total,
    c(NA, NA, NA_real_)
  )
  dec <- neighbour_decay(c(0, 2), c(0, 0), c(1, 3), mu = 2, radius = 10, decay = "exponential")
  expect_equal(dec$total[, 1], c(3, 1) * exp(-1))
  dec <- neighbour_decay(c(0, 2), c(0, 0), c(1, 3), mu = 4, radius = 10, decay = "exponential-n")
  expect_equal(dec$total[, 1], c(3, 1) * exp(-0.25))
})

test_that("named bounds are read by their names, in any order", {
  x <- c(1, 5, 9, 5)
  y <- c(5, 5, 5, 18)
  by_position <- neighbour_count(x, y, 4, edge_correction = "safe", bounds = c(0, 10, 0, 20))
  expect_identical(by_position$total, c(NA, 2, NA, NA))
  for (b in list(c(xmin = 0, xmax = 10, ymin = 0, ymax = 20),
                 c(ymin = 0, xmax = 10, ymax = 20, xmin = 0))) {
    expect_identical(neighbour_count(x, y, 4, edge_correction = "safe", bounds = b), by_position)
  }
})

test_that("errors met during the computation read like the argument checks", {
  err <- tryCatch(neighbour_basal_area(c(1, 1), c(1, 1), c(1, 2), 5, zero_distance = "error"),
                  error = identity)
  expect_match(conditionMessage(err), "identical coordinates")
  expect_null(conditionCall(err))
  expect_false(inherits(err, "Rcpp::exception"))
})

test_that("messages name the argument, the problem and the fix", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  na_dbh <- transform(census, dbh = c(NA, 20, 30))
  na_ba <- transform(census, ba = c(NA, 0.2, 0.3))
  # One line per bad input: the call and the texts its message must hold.
  cases <- list(
    list(quote(add_neighbourhood(na_dbh, 5, size = "dbh", index = "hegyi")),
         c("`size` is NA for 1 of 3 stems", "with `na_ba`")),
    list(quote(add_neighbourhood(census, 5, size = "dbh", index = "hegyi", neighbours = na_dbh)),
         c("`size` is NA for 1 of 3 stems of `neighbours`", "with `na_ba`")),
    list(quote(add_neighbourhood(census, 5, ba = "ba", neighbours = na_ba)),
         c("`ba` is NA for 1 of 3 stems of `neighbours`", "`na_ba`")),
    list(quote(neighbour_summary(p$x, p$y, c(2, 6), edge_correction = "toroidal",
                                 bounds = c(0, 10, 0, 10))),
         c("`radii` must be less than half the plot's width and height")),
    list(quote(neighbour_index(p$x, p$y, c(1, 2, 3), 5, index = c("hegyi", "ncx"))),
         c("`index` must be 'hegyi', 'nci' or 'bal'")),
    list(quote(neighbour_count(p$x, p$y, 5, edge_correction = "area")),
         c("`edge_correction = \"area\"` needs the plot", "`bounds = c(xmin, xmax, ymin, ymax)`")),
    list(quote(add_neighbourhood(census, 5, edge_correction = "toroidal")),
         c("`edge_correction = \"toroidal\"` needs the plot", "as `bounds`")),
    list(quote(add_neighbourhood(transform(census, n_total_r5 = 1), 5, y = "n_total_r5")),
         c("`y` names the column \"n_total_r5\"", "rename that column")),
    list(quote(add_neighbourhood(transform(census, n_con_r5 = "a"), 5, by = "n_con_r5")),
         c("`by` names the column \"n_con_r5\"", "rename")),
    list(quote(plot_map(census, dbh = "d")), c("`dbh` must be the name of a column of `data`")),
    list(quote(plot_map(list(1))), c("`data` must be a data frame or an sf table of points"))
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    label <- deparse(case[[1]])
    expect_s3_class(err, "error")
    for (text in case[[2]]) expect_match(conditionMessage(err), text, fixed = TRUE, label = label)
  }
})
