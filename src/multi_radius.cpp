// Counts and basal areas of every record's neighbourhood for several radii
// at once.
//
// Every sum starts at 0.0 and receives one double addition per contribution,
// in the order the candidate scan meets the neighbours, so the same input
// always gives bit-identical results.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "grid.h"
#include "scratch.h"
#include "statistics.h"

namespace mirel {
namespace {

// The largest squared distance d2 whose correctly rounded square root is at
// most r (r positive and finite). Square roots are monotone, so for every d2,
// NaN included, !(d2 > sqrt_limit(r)) holds exactly when !(sqrt(d2) > r):
// comparing squared distances with the limit picks the same radii as
// comparing the distances with the radii, without a square root per pair.
double sqrt_limit(double r) {
  const double largest = std::numeric_limits<double>::max();
  double t = r * r;
  if (!(t <= largest)) t = largest;
  while (t > 0.0 && std::sqrt(t) > r) t = std::nextafter(t, 0.0);
  while (t < largest) {
    const double up = std::nextafter(t, largest);
    if (std::sqrt(up) > r) break;
    t = up;
  }
  return t;
}

// Radii taken in one pass over the grid. A pass's scratch holds a value
// per focal record and radius, and the kernel rescans a cell's candidates
// for every 4 radii, so passes bound both the scratch and the work of one
// visit, however many radii there are.
constexpr int kPassRadii = 64;

}  // namespace

std::vector<RadiusEntry> radius_table(const double* r_values, std::int64_t m_len, int n) {
  if (m_len == 0) throw Error("`r_values` must contain at least one radius");
  check_matrix_size(n, m_len, "r_values");
  const int m = static_cast<int>(m_len);
  std::vector<RadiusEntry> table;
  table.reserve(static_cast<std::size_t>(m));
  const double largest = std::numeric_limits<double>::max();
  for (int k = 0; k < m; ++k) {
    const double r = r_values[k];
    if (!(std::fabs(r) <= largest) || r <= 0.0) {
      throw Error("`r_values` must be positive and finite");
    }
    table.push_back({r, k});
  }
  std::sort(table.begin(), table.end(),
            [](const RadiusEntry& a, const RadiusEntry& b) { return a.radius < b.radius; });
  return table;
}

void multi_radius_sums(const GridContext& ctx, const std::vector<RadiusEntry>& table, bool inverse,
                       ZeroDistancePolicy policy, const int* codes, const double* ba,
                       const MultiRadiusOut& out) {
  const SpatialGrid& g = ctx.grid;
  const int m = static_cast<int>(table.size());
  const double r_max = table.back().radius;
  const double rr = r_max * r_max;
  const std::vector<double> cs = g.gather<double>(codes);
  const std::vector<double> bas = g.gather(ba);
  const CellOrderData data{g.xs.data(), g.ys.data(), cs.data(), bas.data()};
  std::vector<double> limits(static_cast<std::size_t>(m));
  for (int t = 0; t < m; ++t) limits[t] = sqrt_limit(table[t].radius);
  const ZeroRule zero = zero_rule(policy);
  const std::size_t nn = g.cell_records.size();

  const bool safe = ctx.edge_correction == EdgeCorrection::safe;
  const int pass = std::min(m, kPassRadii);
  // The work of all passes, for the thread count and the progress bar.
  double work = 0.0;
  for (int t0 = 0; t0 < m; t0 += pass) {
    work += cell_scan_work(g, static_cast<std::size_t>((std::min(pass, m - t0) + 3) / 4));
  }
  const int threads = scan_threads(ctx, work);

  // Per-visit results, focal-major: element q * mt + t for the mt radii of
  // a pass, a block of them for each thread.
  const std::size_t most = std::min(static_cast<std::size_t>(largest_cell(g)), kMostFocal) * pass;
  const std::size_t room = most * static_cast<std::size_t>(threads);
  ScratchDoubles cell_con_ba(room), cell_total_ba(room);
  ScratchArray<std::int64_t> cell_con_count(room), cell_total_count(room);
  const double na = na_real();

  // Each radius gets its sums from the kernel in the same order whichever
  // pass it is in: the kernel treats the radii of a group independently.
  Monitor& monitor = *ctx.monitor;
  monitor.start(work);
  for (int t0 = 0; t0 < m; t0 += pass) {
    const int mt = std::min(pass, m - t0);
    const std::size_t cost = static_cast<std::size_t>((mt + 3) / 4);
    scan_cells(
        g, safe, r_max, cost, threads, cell_scan_work(g, cost), monitor,
        [&](int w, const CellRuns& runs, const int* focal, int nf) {
          const std::size_t at = most * static_cast<std::size_t>(w);
          double* const con_ba = cell_con_ba.data() + at;
          double* const total_ba = cell_total_ba.data() + at;
          std::int64_t* const con_count = cell_con_count.data() + at;
          std::int64_t* const total_count = cell_total_count.data() + at;
          if (multi_radius_cell(data, runs, focal, nf, rr, limits.data() + t0, mt, zero, inverse,
                                con_ba, total_ba, con_count, total_count)) {
            return true;
          }
          for (int q = 0; q < nf; ++q) {
            const std::size_t i = static_cast<std::size_t>(g.cell_records[focal[q]]);
            for (int t = 0; t < mt; ++t) {
              const std::size_t from = static_cast<std::size_t>(q) * mt + t;
              const std::size_t e = static_cast<std::size_t>(table[t0 + t].column) * nn + i;
              out.con_ba[e] = con_ba[from];
              out.total_ba[e] = total_ba[from];
              out.con_count[e] = static_cast<double>(con_count[from]);
              out.total_count[e] = static_cast<double>(total_count[from]);
            }
          }
          return false;
        },
        [&](int p) {
          const std::size_t i = static_cast<std::size_t>(g.cell_records[p]);
          for (int t = t0; t < t0 + mt; ++t) {
            const std::size_t e = static_cast<std::size_t>(table[t].column) * nn + i;
            out.con_ba[e] = out.total_ba[e] = out.con_count[e] = out.total_count[e] = na;
          }
        },
        [&] { stop_zero_distance(policy); });
  }
  monitor.finish();
}

}  // namespace mirel
