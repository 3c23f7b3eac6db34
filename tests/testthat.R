library(testthat)
library(mirel)

test_check("mirel")
