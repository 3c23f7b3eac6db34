#' @keywords internal
"_PACKAGE"

#' @useDynLib mirel, .registration = TRUE
#' @importFrom Rcpp sourceCpp
NULL
