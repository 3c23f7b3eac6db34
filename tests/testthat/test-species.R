# Species labels: factors and numbers become labels, encodings are unified,
# and every statistic groups the stems the same way.

x <- c(0, 1, 2, 3)
y <- c(0, 0, 0, 0)
ba <- c(1, 2, 4, 8)

con_everywhere <- function(species) {
  list(
    count = neighbour_count(x, y, 5, species)$con,
    basal_area = neighbour_basal_area(x, y, ba, 5, species)$con,
    decay = neighbour_decay(x, y, ba, mu = 1, radius = 5, species = species)$con[, 1] > 0,
    summary = neighbour_summary(x, y, 5, species, ba)$ba_con[, 1]
  )
}

test_that("a factor or numbers group stems by their labels", {
  labels <- c("b", "a", "b", "c")
  expected <- con_everywhere(labels)
  expect_identical(expected$count, c(1, 0, 1, 0))
  expect_identical(con_everywhere(factor(labels, levels = c("c", "b", "a", "unused"))), expected)
  expect_identical(con_everywhere(c(2, 1, 2, 3)), expected)
  expect_identical(con_everywhere(c(2L, 1L, 2L, 3L)), expected)
})

test_that("one name in two encodings is one species", {
  utf8 <- "\u00e9rable"
  latin1 <- iconv(utf8, "UTF-8", "latin1")
  expect_identical(Encoding(latin1), "latin1")
  got <- con_everywhere(c(utf8, latin1, "erable", utf8))
  expect_identical(got$count, c(2, 2, 0, 2))
  expect_identical(got$basal_area, c(10, 9, 0, 3))
  expect_identical(got$decay, c(TRUE, TRUE, FALSE, TRUE))
})

test_that("a missing species is one species of its own in every statistic", {
  got <- con_everywhere(c(NA, "NA", NA, "a"))
  expect_identical(got$count, c(1, 0, 1, 0))
  expect_identical(got$basal_area, c(4, 0, 1, 0))
  expect_identical(got$decay, c(TRUE, FALSE, TRUE, FALSE))
  expect_identical(got$summary, got$basal_area)
})

test_that("ASCII labels, missing ones and named vectors group by their text", {
  for (case in list(list(species = c(NA, "b", NA, "a"), count = c(1, 0, 1, 0),
                         basal_area = c(4, 0, 1, 0)),
                    list(species = c(p = "a", q = "b", r = "a", s = "a"), count = c(2, 0, 2, 2),
                         basal_area = c(12, 0, 9, 5)),
                    list(species = factor(c("a", NA, "a", NA)), count = c(1, 1, 1, 1),
                         basal_area = c(4, 8, 1, 2)))) {
    got <- con_everywhere(case$species)
    expect_identical(got$count, case$count)
    expect_identical(got$basal_area, case$basal_area)
    expect_identical(got$decay, case$count > 0)
    expect_identical(got$summary, case$basal_area)
  }
})
