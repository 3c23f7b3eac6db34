// Threads for the statistics, the interrupt checks and the progress bar
// (defined in grid.cpp, which already includes Rcpp: a source file of their
// own would repeat all of its debugging information in the library).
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
#include <cstddef>
#include <type_traits>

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

// Work between two checks for a user interrupt on the calling thread, in
// candidate tests: one focal record meeting one candidate, times the decay
// parameters or radius groups that each test serves. A few milliseconds of
// work at most.
constexpr std::size_t kPollWork = std::size_t{1} << 24;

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
  double start_ = 0.0;  // seconds on a steady clock
};

// Counts the work done and tells a scan when to stop, in one of two roles.
// On a worker (the first constructor) it hands the work on in batches to
// the run's shared counter, so that counter is touched rarely, and says
// stop once the run is stopping. On the calling thread working alone (the
// second) it checks for a user interrupt, and moves the progress bar, each
// time kPollWork more has been done, so that Ctrl-C stops a call within a
// fraction of a second however the work falls into cells or records (a
// cell can hold a whole plot); the interrupt unwinds the call, and no
// partial result is returned.
class WorkMeter {
 public:
  WorkMeter(std::atomic<std::size_t>& done, const std::atomic<bool>& stop)
      : done_(&done), stop_(&stop), batch_(std::size_t{1} << 20) {}
  explicit WorkMeter(Progress& progress) : progress_(&progress), batch_(kPollWork) {}
  ~WorkMeter() {
    if (done_ != nullptr) flush();
  }
  WorkMeter(const WorkMeter&) = delete;
  WorkMeter& operator=(const WorkMeter&) = delete;
  void add(std::size_t work) {
    local_ += work;
    if (local_ >= batch_) flush();
  }
  bool stopped() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }
  // Hands on the work counted so far; on the calling thread, checks for an
  // interrupt.
  void flush();

 private:
  std::atomic<std::size_t>* done_ = nullptr;
  const std::atomic<bool>* stop_ = nullptr;
  Progress* progress_ = nullptr;
  std::size_t batch_;
  std::size_t local_ = 0;
};

// One task of a run: does task t as worker w; returns true for a coincident
// pair the statistic cannot take.
using TaskFunction = bool (*)(void* work, int w, std::size_t t, WorkMeter& meter);

// run_parallel with the work behind a plain function pointer, so that the
// threads, locks and waits are compiled once, in grid.cpp.
bool run_tasks(int threads, std::size_t tasks, Progress& progress, TaskFunction task, void* work);

// Runs work(w, t, meter) for the tasks t = 0 .. tasks - 1 on `threads`
// workers numbered w = 0 .. threads - 1, each taking the next task in
// order when it is free, while the calling thread checks for interrupts
// and moves `progress` every 20 ms. work() returns true when it
// met a coincident pair its statistic cannot take; the run then stops, and
// run_parallel returns true for the caller to raise the error. work() must
// not call R; it should return early once meter.stopped(). An interrupt or
// R error met by the calling thread, or an exception thrown by a worker,
// stops the workers, and is raised once they have all been joined.
template <typename Work>
bool run_parallel(int threads, std::size_t tasks, Progress& progress, Work&& work) {
  using Plain = typename std::remove_reference<Work>::type;
  return run_tasks(
      threads, tasks, progress,
      [](void* w_ptr, int w, std::size_t t, WorkMeter& meter) {
        return (*static_cast<Plain*>(w_ptr))(w, t, meter);
      },
      const_cast<void*>(static_cast<const void*>(&work)));
}

}  // namespace mirel

#endif
