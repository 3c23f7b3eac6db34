// Neighbour counts within a radius: all neighbours, or conspecific ones.
//
// A candidate j of record i is a neighbour when d2 = dx*dx + dy*dy <= r*r
// (a neighbour at exactly the radius counts; a NaN d2 also passes, since the
// test is "not greater than"). Record i is never its own neighbour; another
// record at the same position is, subject to the zero-distance policy.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "grid.h"
#include "statistics.h"

namespace mirel {

// Counts, for each record, its candidates that pass the radius test and, of
// those, the ones at squared distance 0; the policy is applied per record.
// Counts do not depend on the order in which the candidates are met, so the
// records are taken cell by cell, where neighbouring records share their
// candidates. With `codes` null every candidate is of the wanted species.
void count_neighbours(const GridContext& ctx, double radius, ZeroDistancePolicy policy,
                      const int* codes, double* out) {
  const SpatialGrid& g = ctx.grid;
  const double rr = radius * radius;
  std::vector<double> sorted_codes;
  if (codes != nullptr) sorted_codes = g.gather<double>(codes);
  const CellOrderData data{g.xs.data(), g.ys.data(),
                           codes != nullptr ? sorted_codes.data() : nullptr, nullptr};
  const bool zeros = policy != ZeroDistancePolicy::include;
  const bool safe = ctx.edge_correction == EdgeCorrection::safe;
  const double work = cell_scan_work(g, 1);
  const int threads = scan_threads(ctx, work);
  // Scratch for each thread's chunk of focal records.
  const std::size_t most = std::min(static_cast<std::size_t>(largest_cell(g)), kMostFocal);
  std::vector<std::int64_t> within(most * threads), zero(most * threads);
  const double na = na_real();
  Monitor& monitor = *ctx.monitor;
  monitor.start(work);
  scan_cells(
      g, safe, radius, 1, threads, work, monitor,
      [&](int w, const CellRuns& runs, const int* focal, int nf) {
        const std::size_t at = most * static_cast<std::size_t>(w);
        CountOut counts{within.data() + at, zero.data() + at, false};
        count_cell(data, runs, focal, nf, rr, codes != nullptr, zeros, counts);
        // d2 == 0 implies the radius test passed (r*r is never below 0), so
        // the zero-distance candidates are a subset of `within`.
        if (policy == ZeroDistancePolicy::error && counts.any_zero) return true;
        const bool exclude = policy == ZeroDistancePolicy::exclude;
        for (int q = 0; q < nf; ++q) {
          const std::int64_t count =
              exclude ? counts.within[q] - counts.zero[q] : counts.within[q];
          out[g.cell_records[focal[q]]] = static_cast<double>(count);
        }
        return false;
      },
      [&](int p) { out[g.cell_records[p]] = na; }, [] { stop_identical_coordinates(); });
  monitor.finish();
}

}  // namespace mirel
