// Shared neighbourhood machinery: the call's options as plain values, the
// uniform spatial grid, the per-record rules (safe-edge test, 3 x 3
// candidate runs) and the cell scan that every statistic but the decay sums
// drives. Part of the core: no R here.
#ifndef MIREL_GRID_H
#define MIREL_GRID_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core.h"
#include "kernels.h"
#include "monitor.h"
#include "threads.h"

#include "fp_contract.h"

namespace mirel {

struct Bounds {
  bool provided;
  double xmin;
  double xmax;
  double ymin;
  double ymax;
};

enum class EdgeCorrection : std::uint8_t { none = 0, safe = 1 };

enum class ZeroDistancePolicy : std::int32_t { include = 0, exclude = 1, error = 2 };

// A uniform grid of square cells over the records.
//
// The cell in column c and row r is numbered c + nx * r (`point_cell` holds
// that number for each record). In memory the cells are stored compressed and
// column-major: slot = c * ny + r, `cell_start[slot]` .. `cell_start[slot + 1]`
// delimits the slot's records in `cell_records`, in ascending index. The cells
// (c, r - 1), (c, r), (c, r + 1) are therefore one contiguous run, and the
// 3 x 3 neighbourhood of a record is three runs, met left to right, bottom to
// top, ascending index inside a cell. `xs` and `ys` hold the coordinates in
// the order of `cell_records`, so a run reads contiguous memory.
struct SpatialGrid {
  double xmin;
  double ymin;
  double xmax;
  double ymax;
  double cell_size;
  int nx;
  int ny;
  std::vector<int> cell_start;    // nx * ny + 1 offsets, by slot
  std::vector<int> cell_records;  // record indices grouped by slot
  std::vector<int> point_cell;    // cell number c + nx * r of each record
  std::vector<int> position;      // where record i sits in `cell_records`
  std::vector<double> xs;         // x in `cell_records` order
  std::vector<double> ys;         // y in `cell_records` order

  // Copies a per-record vector into `cell_records` order, converted to Out.
  template <typename Out = void, typename T,
            typename R = typename std::conditional<std::is_void<Out>::value, T, Out>::type>
  std::vector<R> gather(const T* values) const {
    std::vector<R> out(cell_records.size());
    for (std::size_t p = 0; p < cell_records.size(); ++p) {
      out[p] = static_cast<R>(values[cell_records[p]]);
    }
    return out;
  }
};

// What a call asks beyond its data and options, read from R by the entry
// routines: the most threads it may use (the R option "mirel.threads" or
// the variable MIREL_THREADS), the work from which it uses them
// (kParallelFrom or the option "mirel.parallel_from") and the records a
// tile of the decay sums aims at (the option "mirel.decay_tile_records",
// 0 for the default). None of them changes a result.
struct CallSettings {
  int threads;
  double parallel_from;
  double decay_tile_records;
};

struct GridContext {
  SpatialGrid grid;
  EdgeCorrection edge_correction;
  CallSettings settings;
  Monitor* monitor;  // the call's interrupt checks and progress bar
};

// Raises the error for a coordinate outside `bounds`; NaN passes.
void check_within_bounds(const double* x, const double* y, int n, const Bounds& bounds);
EdgeCorrection parse_edge_correction(const std::string& text);
ZeroDistancePolicy parse_zero_distance(const std::string& text);
SpatialGrid build_spatial_grid(const double* x, const double* y, int n, double radius,
                               const Bounds& bounds);
// The grid and edge correction of one call, made once before any kernel
// runs: the coordinates are checked against the bounds (when given), the
// grid is built, then the edge correction is read, in that order of errors.
GridContext make_grid_context(const double* x, const double* y, int n, double radius,
                              const std::string& edge_correction, const Bounds& bounds,
                              const CallSettings& settings, Monitor& monitor);

// True when the disc of radius r around (xi, yi) lies inside the grid extent
// (touching it counts as inside). Any NaN makes it false.
inline bool passes_safe_edge(const SpatialGrid& grid, double xi, double yi, double r) {
  return xi - r >= grid.xmin && xi + r <= grid.xmax && yi - r >= grid.ymin &&
         yi + r <= grid.ymax;
}

// The candidate runs of the cell in column `col` and row `row`, in scan
// order; a record of that cell meets itself inside run `center`.
inline CellRuns cell_runs(const SpatialGrid& grid, int col, int row) {
  CellRuns runs;
  runs.count = 0;
  runs.center = 0;
  const int row_lo = row > 0 ? row - 1 : 0;
  const int row_hi = row + 1 < grid.ny ? row + 1 : grid.ny - 1;
  const int col_lo = col > 0 ? col - 1 : 0;
  const int col_hi = col + 1 < grid.nx ? col + 1 : grid.nx - 1;
  for (int cx = col_lo; cx <= col_hi; ++cx) {
    const std::size_t base = static_cast<std::size_t>(cx) * static_cast<std::size_t>(grid.ny);
    if (cx == col) runs.center = runs.count;
    runs.begin[runs.count] = grid.cell_start[base + row_lo];
    runs.end[runs.count] = grid.cell_start[base + row_hi + 1];
    ++runs.count;
  }
  return runs;
}

// The number of candidates of the cell in column `col` and row `row`: the
// records of its runs (itself and its neighbouring cells).
inline int cell_candidates(const SpatialGrid& grid, int col, int row) {
  const CellRuns runs = cell_runs(grid, col, row);
  int candidates = 0;
  for (int r = 0; r < runs.count; ++r) candidates += runs.end[r] - runs.begin[r];
  return candidates;
}

// The most focal records the cell scan hands to one visit, and the fewest
// it hands when a cell has more (a multiple of every kernel's block of focal
// records, so that a chunk fills whole blocks).
constexpr std::size_t kMostFocal = 4096;
constexpr std::size_t kFewestFocal = 16;

// The work of the cell scan, in its units: every record of a cell, plus
// every focal record times its candidates times `cost`.
// The safe-edge test is not applied: an estimate for the thread count and
// the progress bar.
double cell_scan_work(const SpatialGrid& grid, std::size_t cost);

// The threads a call of `work` uses: one below its settings.parallel_from, where
// starting threads would cost more than it saves, else settings.threads.
inline int scan_threads(const GridContext& ctx, double work) {
  return work < ctx.settings.parallel_from ? 1 : ctx.settings.threads;
}

// A piece of the cell scan for one worker: the positions [begin, end) of
// `cell_records`, starting in slot `slot`. Pieces hold whole cells, except
// that a cell with much work is cut into several pieces.
struct CellTask {
  int slot;
  int begin;
  int end;
};

// The pieces of the cell scan, in storage order, each about `target` work
// (or one cell with less), none with more than kMostFocal records of a
// cut cell.
std::vector<CellTask> cell_tasks(const SpatialGrid& grid, std::size_t cost, double target);

// The statistic's part of the cell scan, behind plain function pointers
// so that the scan itself is compiled once (grid.cpp): visit(data, w, runs,
// focal, nf) and skipped(data, p), as for scan_cells.
using CellVisit = bool (*)(void* data, int w, const CellRuns& runs, const int* focal, int nf);
using CellSkipped = void (*)(void* data, int p);

// scan_cells without the raise: returns true when a visit met a coincident
// pair the statistic cannot take, once every worker has stopped.
bool scan_cells_plain(const SpatialGrid& grid, bool safe, double radius, std::size_t cost,
                      int threads, double work, Monitor& monitor, CellVisit visit,
                      void* visit_data, CellSkipped skipped, void* skipped_data);

// The cell scan of a statistic on `threads` threads, the cells taken in
// pieces (cell_tasks): in storage order by the calling thread alone on
// one, which checks for interrupts as it goes, or by workers on several,
// while the calling thread polls. visit(w, runs, focal, nf) receives the
// positions (ascending) of the records of one cell that are scanned, in
// chunks of at most kMostFocal, fewer when they have many candidates, so
// that one visit makes about kPollWork candidate tests at most (`cost` is
// the work of one test, 1 for a plain test); w is the worker (0 on one
// thread) whose scratch it may use. It returns true for a coincident pair
// the statistic cannot take; raise() then raises the statistic's error, on
// the calling thread, once every worker has stopped. skipped(p) is called
// for each record that fails the safe-edge test with `radius` when `safe`
// is set. Each focal record is visited once, and the kernels give it
// results of its own, so neither the chunks nor the thread count change
// them.
template <typename Visit, typename Skipped, typename Raise>
void scan_cells(const SpatialGrid& grid, bool safe, double radius, std::size_t cost, int threads,
                double work, Monitor& monitor, Visit&& visit, Skipped&& skipped,
                Raise&& raise) {
  using V = typename std::remove_reference<Visit>::type;
  using S = typename std::remove_reference<Skipped>::type;
  const bool flagged = scan_cells_plain(
      grid, safe, radius, cost, threads, work, monitor,
      [](void* data, int w, const CellRuns& runs, const int* focal, int nf) {
        return (*static_cast<V*>(data))(w, runs, focal, nf);
      },
      const_cast<void*>(static_cast<const void*>(&visit)),
      [](void* data, int p) { (*static_cast<S*>(data))(p); },
      const_cast<void*>(static_cast<const void*>(&skipped)));
  if (flagged) raise();
}

// Size of the largest cell, and the largest number of candidates of a record.
int largest_cell(const SpatialGrid& grid);
int most_candidates(const SpatialGrid& grid);

// The kernels' reading of the zero-distance policy.
ZeroRule zero_rule(ZeroDistancePolicy policy);

// Raised when a kernel met a coincident pair it could not take: under
// `error`, or under `include` with inverse-distance weights.
[[noreturn]] void stop_zero_distance(ZeroDistancePolicy policy);

}  // namespace mirel

#endif
