// Conspecific and total basal area of every record's neighbours within one
// radius, with plain or inverse-distance weights.
//
// Every sum starts at 0.0 and receives one double addition per contribution,
// in the order the candidate scan meets the neighbours, so the same input
// always gives bit-identical results.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "grid.h"
#include "statistics.h"

namespace mirel {

void basal_area_sums(const GridContext& ctx, double radius, bool inverse, ZeroDistancePolicy policy,
                     const int* codes, const double* ba, double* con, double* total) {
  const SpatialGrid& g = ctx.grid;
  const double rr = radius * radius;
  const std::vector<double> cs = g.gather<double>(codes);
  const std::vector<double> bas = g.gather(ba);
  const CellOrderData data{g.xs.data(), g.ys.data(), cs.data(), bas.data()};
  const ZeroRule zero = zero_rule(policy);
  const bool safe = ctx.edge_correction == EdgeCorrection::safe;
  const double work = cell_scan_work(g, 1);
  const int threads = scan_threads(ctx, work);
  // Scratch for each thread's chunk of focal records.
  const std::size_t most = std::min(static_cast<std::size_t>(largest_cell(g)), kMostFocal);
  std::vector<double> cell_con(most * threads), cell_total(most * threads);
  const double na = na_real();
  Monitor& monitor = *ctx.monitor;
  monitor.start(work);
  scan_cells(
      g, safe, radius, 1, threads, work, monitor,
      [&](int w, const CellRuns& runs, const int* focal, int nf) {
        double* const c = cell_con.data() + most * static_cast<std::size_t>(w);
        double* const t = cell_total.data() + most * static_cast<std::size_t>(w);
        if (basal_area_cell(data, runs, focal, nf, rr, zero, inverse, c, t)) return true;
        for (int q = 0; q < nf; ++q) {
          const int i = g.cell_records[focal[q]];
          con[i] = c[q];
          total[i] = t[q];
        }
        return false;
      },
      [&](int p) {
        const int i = g.cell_records[p];
        con[i] = na;
        total[i] = na;
      },
      [&] { stop_zero_distance(policy); });
  monitor.finish();
}

}  // namespace mirel
