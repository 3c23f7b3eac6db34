#include "threads.h"

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace mirel {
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

bool run_tasks(int threads, std::size_t tasks, Progress& progress, TaskFunction task, void* work) {
  TeamState state;
  auto body = [&state, task, work, tasks](int w) {
    {
      WorkerMeter meter(state.done, state.stop);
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
    WorkerMeter meter(state.done, state.stop);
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
  if (enabled_) start_ = std::chrono::steady_clock::now();
}

Progress::~Progress() {
  // A call stopped by an error or an interrupt leaves its bar where it was.
  if (shown_) REprintf("\n");
}

void Progress::draw() {
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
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
