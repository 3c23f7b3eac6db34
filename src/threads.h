// Threads for the statistics, the interrupt checks and the progress bar.
//
// A call splits its focal records over worker threads (by cells, or by tiles
// of cells for the decay sums), never one record's sum, so each sum is still
// added by one thread in the fixed order and every thread count gives the
// same bytes. Workers touch no R API: they write into result arrays
// allocated beforehand, count the work they have done, and report a
// coincident pair through a shared flag. The calling thread waits for them,
// checks for a user interrupt and draws the progress bar every few
// milliseconds; on an interrupt, an R error or a flagged pair it stops the
// workers, joins them and only then raises, as a single-threaded run would.
#ifndef MIREL_THREADS_H
#define MIREL_THREADS_H

#include <Rcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace mirel {

// The threads a call may use: the R option "mirel.threads", else the
// environment variable MIREL_THREADS, else every core the system reports;
// at most 2 under R CMD check (_R_CHECK_LIMIT_CORES_ or
// _R_CHECK_PACKAGE_NAME_ set) and at most OMP_THREAD_LIMIT where that is
// set. Raises an error for a value that is not a whole number of threads.
// Read by the calling thread.
int requested_threads();

// Work, in candidate tests, below which a call stays on one thread: about
// 3 ms of work on one core, a plot of some 10,000 stems at a 10 m radius.
// Starting and joining the threads costs some 0.1 ms on an idle machine,
// but on a busy one each thread can wait milliseconds for a core, and below
// this size two threads were measured slower than one.
constexpr double kParallelFrom = 1 << 22;

// kParallelFrom, or the R option "mirel.parallel_from" when it is a number
// of 0 or more. The option lets the tests and benchmarks run small plots
// on several threads; the results do not depend on it. Read by the calling
// thread.
double parallel_from();

// Checks for a user interrupt. An interrupt, or an R error raised there (a
// time limit set by setTimeLimit() is checked there too), unwinds the call's
// C++ frames and then reaches R as itself: an interrupt as an interrupt, a
// time limit as R's "reached elapsed time limit" error.
void check_interrupt();

// The progress bar of one call, drawn by the calling thread on the R
// console: shown only in an interactive session, unless the option
// "mirel.progress" is FALSE, and only once the call has run for a second and
// looks set to take several seconds in all. `planned` is the work of the
// whole call, in the unit later passed to update().
class Progress {
 public:
  explicit Progress(double planned);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  // `done` more work has been done since the last call.
  void add(double done) {
    if (!enabled_) return;
    done_ += done;
    draw();
  }
  // The call has done all its work: a bar that is shown is filled.
  void finish() {
    if (!shown_) return;
    done_ = planned_;
    draw();
  }

 private:
  void draw();
  bool enabled_;
  bool shown_ = false;
  int percent_ = -1;
  double planned_;
  double done_ = 0.0;
  std::chrono::steady_clock::time_point start_;
};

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

// A worker's view of the run: counts its work (handed on in batches, so the
// shared counter is touched rarely) and tells it when to stop. The
// single-threaded path uses InterruptPoll (grid.h) in its place.
class WorkerMeter {
 public:
  explicit WorkerMeter(TeamState& state) : state_(state) {}
  ~WorkerMeter() { flush(); }
  WorkerMeter(const WorkerMeter&) = delete;
  WorkerMeter& operator=(const WorkerMeter&) = delete;
  void add(std::size_t work) {
    local_ += work;
    if (local_ >= kBatch) flush();
  }
  bool stopped() const { return state_.stop.load(std::memory_order_relaxed); }
  void flush() {
    if (local_ > 0) state_.done.fetch_add(local_, std::memory_order_relaxed);
    local_ = 0;
  }

 private:
  static constexpr std::size_t kBatch = std::size_t{1} << 20;
  TeamState& state_;
  std::size_t local_ = 0;
};

// How often the calling thread checks for an interrupt while workers run.
constexpr std::chrono::milliseconds kPollInterval{20};

// Runs work(w, t, meter) for the tasks t = 0 .. tasks - 1 on `threads`
// workers numbered w = 0 .. threads - 1, each taking the next task in
// order when it is free. work() returns true when it met a coincident pair
// its statistic cannot take; the run then stops, and run_parallel returns
// true for the caller to raise the error. work() must not call R; it
// should return early once meter.stopped(). `progress` counts the work
// the meters report.
template <typename Work>
bool run_parallel(int threads, std::size_t tasks, Progress& progress, Work&& work) {
  TeamState state;
  auto body = [&state, &work, tasks](int w) {
    {
      WorkerMeter meter(state);
      while (!state.stop.load(std::memory_order_relaxed)) {
        const std::size_t t = state.next.fetch_add(1, std::memory_order_relaxed);
        if (t >= tasks) break;
        try {
          if (work(w, t, meter)) {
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
    WorkerMeter meter(state);
    for (std::size_t t = 0; t < tasks; ++t) {
      if (work(0, t, meter)) return true;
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

}  // namespace mirel

#endif
