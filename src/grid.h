// Shared neighbourhood machinery: option parsing, the uniform spatial grid
// and the per-record rules (safe-edge test, 3 x 3 candidate scan) that every
// statistic uses.
#ifndef MIREL_GRID_H
#define MIREL_GRID_H

#include <Rcpp.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "scan.h"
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

struct GridContext {
  SpatialGrid grid;
  EdgeCorrection edge_correction;
  int threads;           // the most threads the call may use (requested_threads())
  double parallel_from;  // work from which it uses them (parallel_from())
};

// Record counts and lengths of per-record vectors. Record indices are 32-bit,
// and every per-record vector must hold exactly one element per record, so
// that nothing is ever read past its end.
int record_count(R_xlen_t length, const char* arg);
void check_same_length(R_xlen_t length, int n, const char* arg, const char* reference);
// The record count of the basal-area statistics: every per-record vector
// describes the n records of `x`.
int basal_area_records(const Rcpp::CharacterVector& species, const Rcpp::NumericVector& x,
                       const Rcpp::NumericVector& y, const Rcpp::NumericVector& ba);
// Refuses an n x m result that R cannot represent as a matrix.
void check_matrix_size(int n, R_xlen_t m, const char* arg);

#if defined(__linux__) && defined(MADV_HUGEPAGE)
#define MIREL_HUGE_PAGES 1
#else
#define MIREL_HUGE_PAGES 0
#endif

// Large arrays are placed on huge pages where Linux offers them: memory
// fresh from the system costs a page fault per page at its first touch,
// which on some systems takes longer than the arithmetic done on the page,
// and a 2 MiB page takes one fault where 4 KiB pages take 512. Arrays of
// kHugeFrom bytes or more qualify.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeFrom = kHugePage;

// Asks for huge pages for the whole 2 MiB pages within [p, p + bytes) when
// bytes is at least kHugeFrom: a hint that changes nothing but the size of
// the pages the system maps there at their first touch.
void advise_huge_pages(void* p, std::size_t bytes);

// Result vectors and matrices, filled with 0.0 (a matrix left unfilled when
// `zero` is false, for a caller that writes every element); large ones are
// advised to use huge pages before they are touched. When memory runs
// out R raises its own error ("cannot allocate vector of size ..."); it is
// carried through the C++ frames as an exception, so that every object of
// the call is released, and raised again once the call has unwound.
Rcpp::NumericVector new_result_vector(int n);
Rcpp::NumericMatrix new_result_matrix(int n, int m, bool zero = true);

// A numeric argument handed back to R in a result. Converting an integer
// factor to doubles keeps its "levels" and "class", and R refuses to print or
// convert such a double "factor", so those two attributes are dropped.
Rcpp::NumericVector without_factor_class(const Rcpp::NumericVector& v);

Bounds parse_bounds(Rcpp::Nullable<Rcpp::NumericVector> bounds);
void ensure_coords_within_bounds(const Rcpp::NumericVector& x, const Rcpp::NumericVector& y,
                                 const Bounds& bounds);
EdgeCorrection parse_edge_correction(const std::string& text);
ZeroDistancePolicy parse_zero_distance(const std::string& text);
SpatialGrid build_spatial_grid(const double* x, const double* y, int n, double radius,
                               const Bounds& bounds);
// The grid and edge correction of one call. Every routine makes it once,
// before any kernel runs, so it also sets the kernels' instruction set for
// the call: the best the CPU has, or lower when the R option "mirel.kernels"
// is "portable" or "avx2". Every level gives the same results; the option
// lets the tests check that, and the benchmarks compare levels. It also
// reads the call's thread count (requested_threads()), on the calling
// thread, before the bounds are parsed.
GridContext make_grid_context(const Rcpp::NumericVector& x, const Rcpp::NumericVector& y,
                              double radius, const std::string& edge_correction,
                              const Rcpp::Nullable<Rcpp::NumericVector>& bounds);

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

// The candidate runs of record i's cell.
inline CellRuns record_runs(const SpatialGrid& grid, int i) {
  const int cell = grid.point_cell[i];
  return cell_runs(grid, cell % grid.nx, cell / grid.nx);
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

// The threads a call of `work` uses: one below ctx.parallel_from, where
// starting threads would cost more than it saves, else ctx.threads.
inline int scan_threads(const GridContext& ctx, double work) {
  return work < ctx.parallel_from ? 1 : ctx.threads;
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
                      int threads, double work, Progress& progress, CellVisit visit,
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
                double work, Progress& progress, Visit&& visit, Skipped&& skipped,
                Raise&& raise) {
  using V = typename std::remove_reference<Visit>::type;
  using S = typename std::remove_reference<Skipped>::type;
  const bool flagged = scan_cells_plain(
      grid, safe, radius, cost, threads, work, progress,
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

// Calls visit(j) for every candidate record j of record i, in scan order:
// columns left to right, rows bottom to top, ascending index inside a cell.
// Record i itself is skipped by its index; another record at the same
// position is a candidate.
template <typename Visit>
inline void for_each_candidate(const SpatialGrid& grid, int i, Visit&& visit) {
  const CellRuns runs = record_runs(grid, i);
  for (int r = 0; r < runs.count; ++r) {
    for (int p = runs.begin[r]; p < runs.end[r]; ++p) {
      const int j = grid.cell_records[p];
      if (j != i) visit(j);
    }
  }
}

// Raised when the zero-distance policy is `error` and a coincident pair is met.
[[noreturn]] void stop_identical_coordinates();

// The kernels' reading of the zero-distance policy.
ZeroRule zero_rule(ZeroDistancePolicy policy);

// Raised when a kernel met a coincident pair it could not take: under
// `error`, or under `include` with inverse-distance weights.
[[noreturn]] void stop_zero_distance(ZeroDistancePolicy policy);

// Raises R's error for an allocation of `bytes` that failed, in R's words
// ("cannot allocate memory block of size ..."), so that running out of
// memory reads the same as it does in R rather than as a bare
// "std::bad_alloc".
[[noreturn]] void stop_cannot_allocate(double bytes);

}  // namespace mirel

#endif
