// Conspecific and total basal area of every record's neighbours within one
// radius, with plain or inverse-distance weights.
//
// Every sum starts at 0.0 and receives one double addition per contribution,
// in the order the candidate scan meets the neighbours, so the same input
// always gives bit-identical results.
#include <Rcpp.h>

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
  const std::size_t most = std::min(static_cast<std::size_t>(largest_cell(g)), kMostFocal);
  std::vector<double> cell_con(most), cell_total(most);

  InterruptPoll poll;
  for_each_cell(
      g, ctx.edge_correction == EdgeCorrection::safe, radius, 1, poll,
      [&](const CellRuns& runs, const int* focal, int nf) {
        if (basal_area_cell(data, runs, focal, nf, rr, zero, inverse, cell_con.data(),
                            cell_total.data())) {
          stop_zero_distance(policy);
        }
        for (int q = 0; q < nf; ++q) {
          const int i = g.cell_records[focal[q]];
          con[i] = cell_con[q];
          total[i] = cell_total[q];
        }
      },
      [&](int p) {
        const int i = g.cell_records[p];
        con[i] = NA_REAL;
        total[i] = NA_REAL;
      });
}

}  // namespace mirel
