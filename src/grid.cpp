#include "grid.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace mirel {

void check_within_bounds(const double* x, const double* y, int n, const Bounds& bounds) {
  if (!bounds.provided) return;
  for (int i = 0; i < n; ++i) {
    // NaN compares false everywhere, so a missing coordinate passes.
    if (bounds.xmin > x[i] || x[i] > bounds.xmax || bounds.ymin > y[i] || y[i] > bounds.ymax) {
      throw Error("All coordinates must lie within the provided `bounds`");
    }
  }
}

EdgeCorrection parse_edge_correction(const std::string& text) {
  if (text == "none") return EdgeCorrection::none;
  if (text == "safe") return EdgeCorrection::safe;
  throw Error("`edge_correction` must be either 'none' or 'safe'");
}

ZeroDistancePolicy parse_zero_distance(const std::string& text) {
  if (text == "include") return ZeroDistancePolicy::include;
  if (text == "exclude") return ZeroDistancePolicy::exclude;
  if (text == "error") return ZeroDistancePolicy::error;
  throw Error("`zero_distance` must be one of 'include', 'exclude', or 'error'");
}

ZeroRule zero_rule(ZeroDistancePolicy policy) {
  switch (policy) {
    case ZeroDistancePolicy::exclude:
      return ZeroRule::drop;
    case ZeroDistancePolicy::error:
      return ZeroRule::flag;
    default:
      return ZeroRule::keep;
  }
}

void stop_zero_distance(ZeroDistancePolicy policy) {
  if (policy == ZeroDistancePolicy::error) stop_identical_coordinates();
  throw Error(
      "`zero_distance = 'include'` is undefined for inverse-distance weighting; use 'exclude'");
}

namespace {

// Number of cells along one axis for a span: floor(span / cell) + 1, or 1
// when that is negative, NaN or beyond the 32-bit range.
int axis_cells(double span, double cell_size) {
  const double f = std::floor(span / cell_size);
  if (f >= 0.0 && f <= 2147483646.0) return static_cast<int>(f) + 1;
  return 1;
}

// floor((v - origin) / cell) as a 32-bit integer, truncated, with NaN and
// out-of-range values mapped to INT_MIN, then clamped into [0, cells - 1].
int cell_coordinate(double v, double origin, double cell_size, int cells) {
  const double f = std::floor((v - origin) / cell_size);
  int k = INT_MIN;
  if (f >= -2147483648.0 && f < 2147483648.0) k = static_cast<int>(f);
  if (k < 0) return 0;
  if (k > cells - 1) return cells - 1;
  return k;
}

}  // namespace

SpatialGrid build_spatial_grid(const double* x, const double* y, int n, double radius,
                               const Bounds& bounds) {
  SpatialGrid g;
  g.cell_size = radius;
  g.nx = 1;
  g.ny = 1;
  if (bounds.provided) {
    g.xmin = bounds.xmin;
    g.xmax = bounds.xmax;
    g.ymin = bounds.ymin;
    g.ymax = bounds.ymax;
  } else {
    g.xmin = g.xmax = g.ymin = g.ymax = 0.0;
  }

  if (n == 0) {
    g.cell_start.assign(2, 0);
    return g;
  }

  if (!bounds.provided) {
    // A NaN in record 0 makes that axis's extent NaN; later NaNs are ignored
    // because every comparison with NaN is false.
    g.xmin = g.xmax = x[0];
    g.ymin = g.ymax = y[0];
    for (int i = 1; i < n; ++i) {
      if (x[i] < g.xmin) g.xmin = x[i];
      if (x[i] > g.xmax) g.xmax = x[i];
      if (y[i] < g.ymin) g.ymin = y[i];
      if (y[i] > g.ymax) g.ymax = y[i];
    }
  }

  const double w = g.xmax - g.xmin;
  const double h = g.ymax - g.ymin;
  double s = h > w ? h : w;
  // A NaN x extent would leave the cell size at the radius, so a tiny radius
  // over a long finite y span would ask for billions of rows. Size the cells
  // from the finite span instead, which bounds the cell count by O(n).
  if (std::isnan(w) && h > 0.0 && std::isfinite(h)) s = h;
  if (s > 0.0) {
    const double c = s / std::fmax(1.0, std::sqrt(static_cast<double>(n)));
    if (c > radius) g.cell_size = c;
  }
  g.nx = axis_cells(w, g.cell_size);
  g.ny = axis_cells(h, g.cell_size);

  // The rules above keep the grid at about (sqrt(n) + 2)^2 cells. Should they
  // ever fail to, refuse to allocate rather than exhaust memory.
  const long long ncells = static_cast<long long>(g.nx) * static_cast<long long>(g.ny);
  const long long max_cells = 4LL * (static_cast<long long>(n) + 1) + 16;
  if (ncells > max_cells || ncells >= static_cast<long long>(INT_MAX)) {
    throw Error(
        format_message("Internal error: the spatial grid would need %.0f cells for %d records",
                       static_cast<double>(ncells), n));
  }

  // Counting sort of the records by slot (column-major), stable in i.
  std::vector<int> slot(n);
  g.point_cell.resize(n);
  g.cell_start.assign(static_cast<std::size_t>(ncells) + 1, 0);
  for (int i = 0; i < n; ++i) {
    const int col = cell_coordinate(x[i], g.xmin, g.cell_size, g.nx);
    const int row = cell_coordinate(y[i], g.ymin, g.cell_size, g.ny);
    g.point_cell[i] = col + g.nx * row;
    slot[i] = col * g.ny + row;
    ++g.cell_start[static_cast<std::size_t>(slot[i]) + 1];
  }
  for (long long k = 0; k < ncells; ++k) g.cell_start[k + 1] += g.cell_start[k];

  g.cell_records.resize(n);
  g.position.resize(n);
  std::vector<int> next(g.cell_start.begin(), g.cell_start.end() - 1);
  for (int i = 0; i < n; ++i) {
    const int p = next[slot[i]]++;
    g.cell_records[p] = i;
    g.position[i] = p;
  }
  g.xs = g.gather(x);
  g.ys = g.gather(y);
  return g;
}

int largest_cell(const SpatialGrid& grid) {
  int most = 0;
  for (std::size_t s = 0; s + 1 < grid.cell_start.size(); ++s) {
    const int size = grid.cell_start[s + 1] - grid.cell_start[s];
    if (size > most) most = size;
  }
  return most;
}

int most_candidates(const SpatialGrid& grid) {
  int most = 0;
  for (int col = 0; col < grid.nx; ++col) {
    for (int row = 0; row < grid.ny; ++row) {
      const int size = cell_candidates(grid, col, row);
      if (size > most) most = size;
    }
  }
  return most;
}

double cell_scan_work(const SpatialGrid& grid, std::size_t cost) {
  double work = 0.0;
  for (int col = 0; col < grid.nx; ++col) {
    for (int row = 0; row < grid.ny; ++row) {
      const std::size_t slot = static_cast<std::size_t>(col) * grid.ny + row;
      const int size = grid.cell_start[slot + 1] - grid.cell_start[slot];
      if (size == 0) continue;
      const double candidates = cell_candidates(grid, col, row);
      work += size + static_cast<double>(size) * candidates * static_cast<double>(cost);
    }
  }
  return work;
}

std::vector<CellTask> cell_tasks(const SpatialGrid& grid, std::size_t cost, double target) {
  std::vector<CellTask> tasks;
  CellTask open{0, 0, 0};
  double held = 0.0;
  auto close = [&]() {
    if (open.end > open.begin) tasks.push_back(open);
    held = 0.0;
  };
  for (int col = 0; col < grid.nx; ++col) {
    for (int row = 0; row < grid.ny; ++row) {
      const int slot = col * grid.ny + row;
      const int begin = grid.cell_start[slot];
      const int end = grid.cell_start[slot + 1];
      if (begin == end) continue;
      const CellRuns runs = cell_runs(grid, col, row);
      double candidates = 0.0;
      for (int r = 0; r < runs.count; ++r) candidates += runs.end[r] - runs.begin[r];
      const double per_record = 1.0 + candidates * static_cast<double>(cost);
      const double work = per_record * (end - begin);
      if (work > target || end - begin > static_cast<int>(kMostFocal)) {
        // A cell of much work: pieces of its own.
        close();
        const double fit = std::floor(target / per_record);
        const int piece = fit < 1.0          ? 1
                          : fit > kMostFocal ? static_cast<int>(kMostFocal)
                                             : static_cast<int>(fit);
        for (int b = begin; b < end; b += piece) {
          tasks.push_back({slot, b, end - b < piece ? end : b + piece});
        }
        open = CellTask{slot + 1, end, end};
        continue;
      }
      if (held > 0.0 && held + work > target) {
        close();
        open = CellTask{slot, begin, begin};
      }
      if (open.end == open.begin) open = CellTask{slot, begin, begin};
      open.end = end;
      held += work;
    }
  }
  close();
  return tasks;
}

namespace {

// The cell scan of one piece (see scan_cells): visit for the chunks of
// focal records of each of its cells, skipped for the records that fail the
// safe-edge test. `focal` holds kMostFocal positions. Returns true as soon
// as a visit returns true, and early once the meter says stop.
bool scan_cell_task(const SpatialGrid& grid, const CellTask& task, bool safe, double radius,
                    std::size_t cost, int w, int* focal, WorkMeter& meter, CellVisit visit,
                    void* visit_data, CellSkipped skipped, void* skipped_data) {
  for (int s = task.slot; grid.cell_start[s] < task.end; ++s) {
    const int begin = std::max(grid.cell_start[s], task.begin);
    const int end = std::min(grid.cell_start[s + 1], task.end);
    if (begin >= end) continue;
    int nf = 0;
    for (int p = begin; p < end; ++p) {
      if (safe && !passes_safe_edge(grid, grid.xs[p], grid.ys[p], radius)) {
        skipped(skipped_data, p);
      } else {
        focal[nf++] = p;
      }
    }
    meter.add(static_cast<std::size_t>(end - begin));
    if (nf == 0) continue;
    const CellRuns runs = cell_runs(grid, s / grid.ny, s % grid.ny);
    std::size_t candidates = 0;
    for (int r = 0; r < runs.count; ++r) candidates += runs.end[r] - runs.begin[r];
    const std::size_t per_focal = candidates * cost;
    std::size_t chunk = per_focal > 0 ? kPollWork / per_focal : kMostFocal;
    chunk = std::min(kMostFocal, std::max(kFewestFocal, chunk));
    chunk -= chunk % kFewestFocal;
    for (int b = 0; b < nf; b += static_cast<int>(chunk)) {
      const int len = std::min(nf - b, static_cast<int>(chunk));
      if (visit(visit_data, w, runs, focal + b, len)) return true;
      meter.add(static_cast<std::size_t>(len) * per_focal);
      if (meter.stopped()) return false;
    }
  }
  return false;
}

}  // namespace

bool scan_cells_plain(const SpatialGrid& grid, bool safe, double radius, std::size_t cost,
                      int threads, double work, Monitor& monitor, CellVisit visit, void* visit_data,
                      CellSkipped skipped, void* skipped_data) {
  // About 16 pieces a thread, so that a thread that finishes early takes
  // over work; none so small that taking it costs more than doing it.
  const double target = threads <= 1 ? static_cast<double>(kPollWork)
                                     : std::min(static_cast<double>(kPollWork),
                                                std::max(65536.0, work / (16.0 * threads)));
  const std::vector<CellTask> tasks = cell_tasks(grid, cost, target);
  if (static_cast<std::size_t>(threads) > tasks.size()) threads = static_cast<int>(tasks.size());
  auto scan = [&](int w, std::size_t t, int* focal, WorkMeter& meter) {
    return scan_cell_task(grid, tasks[t], safe, radius, cost, w, focal, meter, visit, visit_data,
                          skipped, skipped_data);
  };
  if (threads <= 1) {
    WorkMeter meter(monitor);
    std::vector<int> focal(kMostFocal);
    for (std::size_t t = 0; t < tasks.size(); ++t) {
      if (scan(0, t, focal.data(), meter)) return true;
    }
    return false;
  }
  std::vector<int> focal(static_cast<std::size_t>(threads) * kMostFocal);
  return run_parallel(threads, tasks.size(), monitor, [&](int w, std::size_t t, WorkMeter& meter) {
    return scan(w, t, focal.data() + static_cast<std::size_t>(w) * kMostFocal, meter);
  });
}

GridContext make_grid_context(const double* x, const double* y, int n, double radius,
                              const std::string& edge_correction, const Bounds& bounds,
                              const CallSettings& settings, Monitor& monitor) {
  check_within_bounds(x, y, n, bounds);
  GridContext ctx{build_spatial_grid(x, y, n, radius, bounds), EdgeCorrection::none, settings,
                  &monitor};
  ctx.edge_correction = parse_edge_correction(edge_correction);
  return ctx;
}

}  // namespace mirel
