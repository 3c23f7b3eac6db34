// A plain C++ program that runs the core without R (tools/check-core.sh):
// the grid, the cell scan on two threads, the kernels and the decay sums on
// a few stems, with a QuietMonitor. It checks the counts and that the sums
// are the same on one thread and on two.
#include <cstdio>
#include <string>
#include <vector>

#include "grid.h"
#include "monitor.h"
#include "statistics.h"

int main() {
  using namespace mirel;
  const std::vector<double> x = {0.0, 1.0, 5.0, 5.5, 9.0};
  const std::vector<double> y = {0.0, 0.0, 0.0, 0.5, 9.0};
  const std::vector<int> codes = {0, 1, 0, 0, 1};
  const std::vector<double> ba = {0.1, 0.2, 0.3, 0.4, 0.5};
  const int n = static_cast<int>(x.size());
  QuietMonitor monitor;
  const Bounds none{false, 0.0, 0.0, 0.0, 0.0};
  int failures = 0;
  for (int threads = 1; threads <= 2; ++threads) {
    const CallSettings settings{threads, 0.0, 0.0};
    const GridContext ctx =
        make_grid_context(x.data(), y.data(), n, 2.0, "none", none, settings, monitor);
    std::vector<double> total(n), con(n);
    count_neighbours(ctx, 2.0, ZeroDistancePolicy::include, nullptr, total.data());
    count_neighbours(ctx, 2.0, ZeroDistancePolicy::include, codes.data(), con.data());
    const std::vector<double> want_total = {1, 1, 1, 1, 0};
    const std::vector<double> want_con = {0, 0, 1, 1, 0};
    if (total != want_total || con != want_con) {
      std::printf("counts differ on %d thread(s)\n", threads);
      ++failures;
    }
    const std::vector<double> mu = {1.0, 2.0, 3.0, 4.0, 5.0};
    const DecayKernel kernel = decay_kernel(mu.data(), static_cast<int>(mu.size()), "exponential");
    std::vector<double> dc(n * mu.size()), dt(n * mu.size());
    decay_sums(ctx, x.data(), y.data(), ba.data(), codes.data(), 2.0, kernel,
               ZeroDistancePolicy::include, dc.data(), dt.data());
    static std::vector<double> first;
    if (threads == 1) first = dt;
    if (dt != first || !(dt[0] > 0.0)) {
      std::printf("decay sums differ on %d thread(s)\n", threads);
      ++failures;
    }
  }
  try {
    parse_edge_correction("sometimes");
    ++failures;
  } catch (const Error& e) {
    if (std::string(e.what()) != "`edge_correction` must be either 'none' or 'safe'") ++failures;
  }
  std::printf("core driver: %s\n", failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}
