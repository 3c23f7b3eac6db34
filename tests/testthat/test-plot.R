test_that("the map draws with a statistic, NA values and a focal disc", {
  p <- add_neighbourhood(example_plot[1:300, ], 10, edge_correction = "safe",
                         bounds = c(xmin = 0, xmax = 200, ymin = 0, ymax = 100))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  breaks <- plot_map(p, "n_con_r10", focal = 150, radius = 10)
  expect_true(all(range(p$n_con_r10, na.rm = TRUE) >= min(breaks)))
  expect_true(all(range(p$n_con_r10, na.rm = TRUE) <= max(breaks)))
  expect_null(plot_map(p))
})
