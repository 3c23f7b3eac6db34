test_that("the map draws with a statistic, NA values and a focal disc", {
  p <- add_neighbourhood(example_plot[1:300, ], 10, edge_correction = "safe",
                         bounds = c(xmin = 0, xmax = 200, ymin = 0, ymax = 100))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  breaks <- plot_map(p, "n_con_r10", focal = 150, radius = 10)
  expect_true(all(range(p$n_con_r10, na.rm = TRUE) >= min(breaks)))
  expect_true(all(range(p$n_con_r10, na.rm = TRUE) <= max(breaks)))
  expect_null(plot_map(p))
  # Axis labels are arguments, so a map in feet can say so.
  expect_null(plot_map(p, xlab = "x (ft)", ylab = "y (ft)", cex.axis = 0.8))
})

test_that("the map takes an sf result and no dbh, and labels its legend in plain numbers", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  p <- add_neighbourhood(example_plot[1:300, ], 10)
  expect_identical(plot_map(p, "n_con_r10", dbh = NULL), plot_map(p, "n_con_r10"))
  expect_identical(mirel:::break_labels(c(0, 500, 1000, 1500)),
                   c("[0,500]", "(500,1000]", "(1000,1500]"))
  expect_identical(mirel:::break_labels(c(0.1, 0.2)), "[0.1,0.2]")
  skip_if_not_installed("sf")
  s <- add_neighbourhood(sf::st_as_sf(example_plot[1:300, ], coords = c("x", "y")), 10)
  expect_identical(plot_map(s, "n_con_r10", focal = 3, radius = 10),
                   plot_map(p, "n_con_r10", focal = 3, radius = 10))
})
