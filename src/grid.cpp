#include "grid.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace mirel {

int record_count(R_xlen_t length, const char* arg) {
  if (length > static_cast<R_xlen_t>(INT_MAX)) {
    Rcpp::stop("`%s` has more than 2147483647 records, more than this package can index", arg);
  }
  return static_cast<int>(length);
}

void check_same_length(R_xlen_t length, int n, const char* arg, const char* reference) {
  if (length != static_cast<R_xlen_t>(n)) {
    Rcpp::stop("`%s` must have the same length as `%s`", arg, reference);
  }
}

int basal_area_records(const Rcpp::CharacterVector& species, const Rcpp::NumericVector& x,
                       const Rcpp::NumericVector& y, const Rcpp::NumericVector& ba) {
  const int n = record_count(x.size(), "x");
  check_same_length(y.size(), n, "y", "x");
  check_same_length(species.size(), n, "species", "x");
  check_same_length(ba.size(), n, "ba", "x");
  return n;
}

void check_matrix_size(int n, R_xlen_t m, const char* arg) {
  if (m > static_cast<R_xlen_t>(INT_MAX) ||
      static_cast<double>(n) * static_cast<double>(m) > static_cast<double>(R_XLEN_T_MAX)) {
    Rcpp::stop("The result would have more rows times `%s` values than an R matrix can hold", arg);
  }
}

void advise_huge_pages(void* p, std::size_t bytes) {
#if MIREL_HUGE_PAGES
  if (bytes < kHugeFrom) return;
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (at + kHugePage - 1) / kHugePage * kHugePage;
  const std::uintptr_t end = (at + bytes) / kHugePage * kHugePage;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p, (void)bytes;
#endif
}

namespace {

struct ResultShape {
  int n;
  int m;
};

SEXP allocate_vector(void* data) {
  return Rf_allocVector(REALSXP, static_cast<const ResultShape*>(data)->n);
}

SEXP allocate_matrix(void* data) {
  const ResultShape* shape = static_cast<const ResultShape*>(data);
  return Rf_allocMatrix(REALSXP, shape->n, shape->m);
}

}  // namespace

Rcpp::NumericVector new_result_vector(int n) {
  ResultShape shape{n, 1};
  Rcpp::Shield<SEXP> s(Rcpp::unwindProtect(allocate_vector, &shape));
  Rcpp::NumericVector v(s);
  advise_huge_pages(v.begin(), static_cast<std::size_t>(v.size()) * sizeof(double));
  std::fill(v.begin(), v.end(), 0.0);
  return v;
}

Rcpp::NumericMatrix new_result_matrix(int n, int m, bool zero) {
  ResultShape shape{n, m};
  Rcpp::Shield<SEXP> s(Rcpp::unwindProtect(allocate_matrix, &shape));
  Rcpp::NumericMatrix v(s);
  advise_huge_pages(v.begin(), static_cast<std::size_t>(v.size()) * sizeof(double));
  if (zero) std::fill(v.begin(), v.end(), 0.0);
  return v;
}

Rcpp::NumericVector without_factor_class(const Rcpp::NumericVector& v) {
  if (!Rf_inherits(v, "factor")) return v;
  Rcpp::NumericVector out = Rcpp::clone(v);
  out.attr("class") = R_NilValue;
  out.attr("levels") = R_NilValue;
  return out;
}

Bounds parse_bounds(Rcpp::Nullable<Rcpp::NumericVector> bounds) {
  Bounds b{false, 0.0, 0.0, 0.0, 0.0};
  if (bounds.isNull()) return b;
  const Rcpp::NumericVector v(bounds.get());
  if (v.size() != 4) {
    Rcpp::stop("`bounds` must be a numeric vector of length 4: xmin, xmax, ymin, ymax");
  }
  const double largest = std::numeric_limits<double>::max();
  for (int k = 0; k < 4; ++k) {
    if (!(std::fabs(v[k]) <= largest)) Rcpp::stop("`bounds` must contain only finite values");
  }
  b.xmin = v[0];
  b.xmax = v[1];
  b.ymin = v[2];
  b.ymax = v[3];
  if (!(b.xmin < b.xmax && b.ymin < b.ymax)) {
    Rcpp::stop("`bounds` must satisfy xmin < xmax and ymin < ymax");
  }
  b.provided = true;
  return b;
}

void ensure_coords_within_bounds(const Rcpp::NumericVector& x, const Rcpp::NumericVector& y,
                                 const Bounds& bounds) {
  if (!bounds.provided) return;
  const R_xlen_t n = x.size();
  const double* px = x.begin();
  const double* py = y.begin();
  for (R_xlen_t i = 0; i < n; ++i) {
    // NaN compares false everywhere, so a missing coordinate passes.
    if (bounds.xmin > px[i] || px[i] > bounds.xmax || bounds.ymin > py[i] ||
        py[i] > bounds.ymax) {
      Rcpp::stop("All coordinates must lie within the provided `bounds`");
    }
  }
}

EdgeCorrection parse_edge_correction(const std::string& text) {
  if (text == "none") return EdgeCorrection::none;
  if (text == "safe") return EdgeCorrection::safe;
  Rcpp::stop("`edge_correction` must be either 'none' or 'safe'");
}

ZeroDistancePolicy parse_zero_distance(const std::string& text) {
  if (text == "include") return ZeroDistancePolicy::include;
  if (text == "exclude") return ZeroDistancePolicy::exclude;
  if (text == "error") return ZeroDistancePolicy::error;
  Rcpp::stop("`zero_distance` must be one of 'include', 'exclude', or 'error'");
}

void stop_identical_coordinates() {
  Rcpp::stop(
      "Distinct records have identical coordinates; set `zero_distance` to 'include' or "
      "'exclude'");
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
  Rcpp::stop(
      "`zero_distance = 'include'` is undefined for inverse-distance weighting; use 'exclude'");
}

void stop_cannot_allocate(double bytes) {
  // As R words it, in units of 1024.
  const double kb = bytes / 1024.0;
  if (kb > 1024.0 * 1024.0) {
    Rcpp::stop("cannot allocate memory block of size %0.1f Gb", kb / 1024.0 / 1024.0);
  }
  if (kb > 1024.0) Rcpp::stop("cannot allocate memory block of size %0.1f Mb", kb / 1024.0);
  Rcpp::stop("cannot allocate memory block of size %0.f Kb", kb);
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
    Rcpp::stop("Internal error: the spatial grid would need %.0f cells for %d records",
               static_cast<double>(ncells), n);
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
      const CellRuns runs = cell_runs(grid, col, row);
      int size = 0;
      for (int r = 0; r < runs.count; ++r) size += runs.end[r] - runs.begin[r];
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
      const CellRuns runs = cell_runs(grid, col, row);
      double candidates = 0.0;
      for (int r = 0; r < runs.count; ++r) candidates += runs.end[r] - runs.begin[r];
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
        const int piece = fit < 1.0 ? 1 : fit > kMostFocal ? static_cast<int>(kMostFocal)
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
                      int threads, double work, Progress& progress, CellVisit visit,
                      void* visit_data, CellSkipped skipped, void* skipped_data) {
  // About 16 pieces a thread, so that a thread that finishes early takes
  // over work; none so small that taking it costs more than doing it.
  const double target =
      threads <= 1 ? static_cast<double>(kPollWork)
                   : std::min(static_cast<double>(kPollWork),
                              std::max(65536.0, work / (16.0 * threads)));
  const std::vector<CellTask> tasks = cell_tasks(grid, cost, target);
  if (static_cast<std::size_t>(threads) > tasks.size()) threads = static_cast<int>(tasks.size());
  auto scan = [&](int w, std::size_t t, int* focal, WorkMeter& meter) {
    return scan_cell_task(grid, tasks[t], safe, radius, cost, w, focal, meter, visit, visit_data,
                          skipped, skipped_data);
  };
  if (threads <= 1) {
    WorkMeter meter(progress);
    std::vector<int> focal(kMostFocal);
    for (std::size_t t = 0; t < tasks.size(); ++t) {
      if (scan(0, t, focal.data(), meter)) return true;
    }
    return false;
  }
  std::vector<int> focal(static_cast<std::size_t>(threads) * kMostFocal);
  return run_parallel(threads, tasks.size(), progress, [&](int w, std::size_t t, WorkMeter& meter) {
    return scan(w, t, focal.data() + static_cast<std::size_t>(w) * kMostFocal, meter);
  });
}

namespace {

// Limits the kernels of this call to the instruction set named by the R
// option "mirel.kernels" ("portable" or "avx2"); any other value, or none,
// lets them use the best the CPU has.
void apply_kernel_option() {
  KernelLevel level = KernelLevel::avx512;
  SEXP opt = Rf_GetOption1(Rf_install("mirel.kernels"));
  if (TYPEOF(opt) == STRSXP && Rf_length(opt) == 1 && STRING_ELT(opt, 0) != NA_STRING) {
    const std::string name = CHAR(STRING_ELT(opt, 0));
    if (name == "portable") level = KernelLevel::portable;
    if (name == "avx2") level = KernelLevel::avx2;
  }
  limit_kernels(level);
}

}  // namespace

GridContext make_grid_context(const Rcpp::NumericVector& x, const Rcpp::NumericVector& y,
                              double radius, const std::string& edge_correction,
                              const Rcpp::Nullable<Rcpp::NumericVector>& bounds) {
  apply_kernel_option();
  // The CPU's level is looked up here, on the calling thread, before any
  // worker asks for it.
  kernel_level();
  const int threads = requested_threads();
  const Bounds b = parse_bounds(bounds);
  if (b.provided) ensure_coords_within_bounds(x, y, b);
  const int n = static_cast<int>(x.size());
  GridContext ctx{build_spatial_grid(x.begin(), y.begin(), n, radius, b), EdgeCorrection::none,
                  threads, parallel_from()};
  ctx.edge_correction = parse_edge_correction(edge_correction);
  return ctx;
}

// Threads, interrupts and progress (threads.h).
namespace {

// More threads than this are never started, whatever is asked: far more
// than any machine has cores, and few enough that starting them is cheap.
constexpr int kMostThreads = 1024;

// A positive whole number of threads from an environment variable, or 0
// when the variable is unset or empty. `valid` is false for anything else.
int threads_from_env(const char* name, bool& valid) {
  valid = true;
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return 0;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 1) {
    valid = false;
    return 0;
  }
  return v > kMostThreads ? kMostThreads : static_cast<int>(v);
}

bool env_set(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0';
}

SEXP check_interrupt_unprotected(void*) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

bool interactive_session() {
  Rcpp::Shield<SEXP> call(Rf_lang1(Rf_install("interactive")));
  SEXP v = Rf_eval(call, R_BaseEnv);
  return TYPEOF(v) == LGLSXP && Rf_length(v) == 1 && LOGICAL(v)[0] == TRUE;
}

// Seconds on a clock that only moves forward.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// How often the calling thread checks for an interrupt while workers run.
constexpr std::chrono::milliseconds kPollInterval{20};

// State shared by the workers of one run and the calling thread.
struct TeamState {
  std::atomic<std::size_t> next{0};  // the next task to take
  std::atomic<std::size_t> done{0};  // work reported by the workers
  std::atomic<bool> stop{false};     // workers leave at their next check
  std::atomic<bool> flagged{false};  // a worker met a coincident pair
  std::mutex mutex;
  std::condition_variable finished;
  int running = 0;
  std::exception_ptr error;
};

}  // namespace

void WorkMeter::flush() {
  if (done_ != nullptr) {
    if (local_ > 0) done_->fetch_add(local_, std::memory_order_relaxed);
  } else {
    progress_->add(static_cast<double>(local_));
    check_interrupt();
  }
  local_ = 0;
}

bool run_tasks(int threads, std::size_t tasks, Progress& progress, TaskFunction task, void* work) {
  TeamState state;
  auto body = [&state, task, work, tasks](int w) {
    {
      WorkMeter meter(state.done, state.stop);
      while (!state.stop.load(std::memory_order_relaxed)) {
        const std::size_t t = state.next.fetch_add(1, std::memory_order_relaxed);
        if (t >= tasks) break;
        try {
          if (task(work, w, t, meter)) {
            state.flagged.store(true);
            state.stop.store(true);
          }
        } catch (...) {
          std::lock_guard<std::mutex> lock(state.mutex);
          if (!state.error) state.error = std::current_exception();
          state.stop.store(true);
        }
      }
    }
    std::lock_guard<std::mutex> lock(state.mutex);
    --state.running;
    state.finished.notify_one();
  };

  std::vector<std::thread> team;
  team.reserve(static_cast<std::size_t>(threads));
  auto join_all = [&team]() {
    for (std::thread& t : team) {
      if (t.joinable()) t.join();
    }
  };
  for (int w = 0; w < threads; ++w) {
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      ++state.running;
    }
    try {
      team.emplace_back(body, w);
    } catch (const std::system_error&) {
      // The system refused another thread: the ones started take every task.
      std::lock_guard<std::mutex> lock(state.mutex);
      --state.running;
      break;
    }
  }
  std::size_t reported = 0;
  if (team.empty()) {
    // Not even one thread: the calling thread does the work itself, checking
    // for an interrupt between tasks.
    WorkMeter meter(state.done, state.stop);
    for (std::size_t t = 0; t < tasks; ++t) {
      if (task(work, 0, t, meter)) return true;
      meter.flush();
      check_interrupt();
      const std::size_t done = state.done.load();
      progress.add(static_cast<double>(done - reported));
      reported = done;
    }
    return false;
  }

  try {
    std::unique_lock<std::mutex> lock(state.mutex);
    while (state.running > 0) {
      state.finished.wait_for(lock, kPollInterval);
      lock.unlock();
      if (!state.stop.load()) {
        check_interrupt();
        const std::size_t done = state.done.load(std::memory_order_relaxed);
        progress.add(static_cast<double>(done - reported));
        reported = done;
      }
      lock.lock();
    }
  } catch (...) {
    state.stop.store(true);
    join_all();
    throw;
  }
  join_all();
  if (state.error) std::rethrow_exception(state.error);
  return state.flagged.load();
}

int requested_threads() {
  int n = 0;
  SEXP opt = Rf_GetOption1(Rf_install("mirel.threads"));
  if (opt != R_NilValue) {
    const bool number = (TYPEOF(opt) == REALSXP || TYPEOF(opt) == INTSXP) && Rf_length(opt) == 1;
    const double v = number ? Rf_asReal(opt) : NA_REAL;
    if (!(v >= 1.0) || !std::isfinite(v) || v != std::floor(v)) {
      Rcpp::stop(
          "Option `mirel.threads` must be a single whole number of threads, 1 or more; "
          "set it with `options(mirel.threads = 2)`, or to NULL for the default");
    }
    n = v > kMostThreads ? kMostThreads : static_cast<int>(v);
  } else {
    bool valid = true;
    n = threads_from_env("MIREL_THREADS", valid);
    if (!valid) {
      Rcpp::stop(
          "Environment variable `MIREL_THREADS` must be a whole number of threads, 1 or more; "
          "unset it for the default");
    }
    if (n == 0) {
      const unsigned cores = std::thread::hardware_concurrency();
      n = cores == 0 ? 1 : cores > static_cast<unsigned>(kMostThreads) ? kMostThreads
                                                                        : static_cast<int>(cores);
    }
  }
  // R CMD check allows at most two cores to a package's examples and tests.
  const char* limit_cores = std::getenv("_R_CHECK_LIMIT_CORES_");
  const bool checking = (limit_cores != nullptr && *limit_cores != '\0' &&
                         std::strcmp(limit_cores, "false") != 0 &&
                         std::strcmp(limit_cores, "FALSE") != 0) ||
                        env_set("_R_CHECK_PACKAGE_NAME_");
  if (checking && n > 2) n = 2;
  bool valid = true;
  const int omp_limit = threads_from_env("OMP_THREAD_LIMIT", valid);
  if (omp_limit > 0 && n > omp_limit) n = omp_limit;
  return n;
}

double parallel_from() {
  SEXP opt = Rf_GetOption1(Rf_install("mirel.parallel_from"));
  if ((TYPEOF(opt) == REALSXP || TYPEOF(opt) == INTSXP) && Rf_length(opt) == 1) {
    const double v = Rf_asReal(opt);
    if (v >= 0.0) return v;
  }
  return kParallelFrom;
}

void check_interrupt() { Rcpp::unwindProtect(check_interrupt_unprotected, nullptr); }

Progress::Progress(double planned) : enabled_(false), planned_(planned) {
  SEXP opt = Rf_GetOption1(Rf_install("mirel.progress"));
  const bool off = TYPEOF(opt) == LGLSXP && Rf_length(opt) == 1 && LOGICAL(opt)[0] == FALSE;
  enabled_ = !off && planned > 0.0 && interactive_session();
  if (enabled_) start_ = steady_seconds();
}

Progress::~Progress() {
  // A call stopped by an error or an interrupt leaves its bar where it was.
  if (shown_) REprintf("\n");
}

void Progress::draw() {
  const double elapsed = steady_seconds() - start_;
  const double share = done_ >= planned_ ? 1.0 : done_ / planned_;
  if (!shown_) {
    // Shown once a second has passed and the whole call looks set to take
    // three seconds or more.
    if (elapsed < 1.0 || share <= 0.0 || elapsed / share < 3.0) return;
    shown_ = true;
  }
  const int percent = static_cast<int>(share * 100.0);
  if (percent == percent_) return;
  percent_ = percent;
  constexpr int kWidth = 40;
  char bar[kWidth + 1];
  const int filled = percent * kWidth / 100;
  for (int k = 0; k < kWidth; ++k) bar[k] = k < filled ? '=' : ' ';
  bar[kWidth] = '\0';
  REprintf("\r|%s| %3d%%", bar, percent);
}

}  // namespace mirel
