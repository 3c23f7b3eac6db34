test_that("the five routines are registered in order, with dynamic lookup off", {
  routines <- getDLLRegisteredRoutines("mirel")$.Call
  expect_identical(
    names(routines),
    c(
      "_mirel_calculate_neighborhood_multi_radius", "_mirel_calculate_basal_area_simple",
      "_mirel_calculate_basal_area_decay", "_mirel_count_total_cpp", "_mirel_count_con_cpp"
    )
  )
  expect_identical(
    vapply(routines, function(r) r$numParameters, integer(1), USE.NAMES = FALSE),
    c(9L, 9L, 10L, 6L, 7L)
  )
  expect_false(unclass(getLoadedDLLs()[["mirel"]])$dynamicLookup)
})

test_that("a wrong number of arguments is refused by R before any routine code runs", {
  expect_error(.Call("_mirel_count_total_cpp", 1, 1, 1, PACKAGE = "mirel"), "6")
})

test_that("each badly typed argument gives its own conversion message", {
  cases <- list(
    list(args = list(0, 0, c(1, 2), "none", NULL, "include"),
         msg = "Expecting a single value: [extent=2]."),
    list(args = list(0, 0, "a", "none", NULL, "include"),
         msg = "Not compatible with requested type: [type=character; target=double]."),
    list(args = list(0, 0, 1, c("none", "safe"), NULL, "include"),
         msg = "Expecting a single string value: [type=character; extent=2]."),
    list(args = list(0, 0, 1, "none", NULL, 3),
         msg = "Expecting a single string value: [type=double; extent=1]."),
    list(args = list(list(1), 0, 1, "none", NULL, "include"),
         msg = "Not compatible with requested type: [type=list; target=double]."),
    list(args = list(0, 0, 1, "none", list(1, 2, 3, 4), "include"),
         msg = "Not compatible with requested type: [type=list; target=double].")
  )
  for (case in cases) {
    expect_error(do.call(count_total_cpp, case$args), case$msg, fixed = TRUE)
  }
})

test_that("with several bad arguments, the message is one of theirs", {
  # The glue converts the arguments while passing them to the function, in
  # the order the compiler evaluates a call's arguments, which C++ leaves
  # unspecified: GCC on x86-64 goes right to left, clang left to right.
  # Either message may come.
  err <- tryCatch(count_total_cpp(list(1), 0, 1, "none", NULL, 3), error = conditionMessage)
  expect_true(err %in% c(
    "Not compatible with requested type: [type=list; target=double].",
    "Expecting a single string value: [type=double; extent=1]."
  ), info = err)
})

test_that("integer coordinates and a factor species are accepted", {
  expect_identical(count_total_cpp(c(0L, 3L), c(0L, 4L), 5L, "none", NULL, "include"), c(1, 1))
  expect_identical(
    count_con_cpp(factor(c("a", "a", "b")), c(0, 1, 2), c(0, 0, 0), 5, "none", NULL, "include"),
    c(1, 1, 0)
  )
})

test_that("errors reach R as conditions of class Rcpp::exception", {
  err <- tryCatch(count_total_cpp(0, 0, 1, "Safe", NULL, "include"), error = identity)
  expect_identical(class(err), c("Rcpp::exception", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(err), "`edge_correction` must be either 'none' or 'safe'")
  err <- tryCatch(count_total_cpp("a", 0, 1, "none", NULL, "include"), error = identity)
  expect_identical(class(err)[1], "Rcpp::not_compatible")
})
