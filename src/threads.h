// The thread pool of the statistics and the work meter of their scans.
//
// A call splits its focal records over worker threads (by cells, or by tiles
// of cells for the decay sums) so that each sum still receives its
// additions in the fixed order and every thread count gives the same bytes:
// a sum is added by one thread or, in the decay sums' tile of a dense patch,
// by several in turn, each adding its stretch of the order once the one
// before it is done (see TaskLatches). Workers touch no R API: they write
// into result arrays allocated beforehand, count the work they have done,
// and report a coincident pair through a shared flag. The calling thread
// waits for them, checks for a user interrupt and moves the progress bar
// every few milliseconds through the call's Monitor; on an interrupt, an
// error or a flagged pair it stops the workers, joins them and only then
// raises, as a single-threaded run would.
#ifndef MIREL_THREADS_H
#define MIREL_THREADS_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>

#include "monitor.h"

namespace mirel {

// More threads than this are never started, whatever is asked: far more
// than any machine has cores, and few enough that starting them is cheap.
constexpr int kMostThreads = 1024;

// Work, in candidate tests, below which a call stays on one thread: about
// 3 ms of work on one core, a plot of some 10,000 stems at a 10 m radius.
// Starting and joining the threads costs some 0.1 ms on an idle machine,
// but on a busy one each thread can wait milliseconds for a core, and below
// this size two threads were measured slower than one.
constexpr double kParallelFrom = 1 << 22;

// Work between two checks for a user interrupt on the calling thread, in
// candidate tests: one focal record meeting one candidate, times the decay
// parameters or radius groups that each test serves. A few milliseconds of
// work at most.
constexpr std::size_t kPollWork = std::size_t{1} << 24;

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
  explicit WorkMeter(Monitor& monitor) : monitor_(&monitor), batch_(kPollWork) {}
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
  Monitor* monitor_ = nullptr;
  std::size_t batch_;
  std::size_t local_ = 0;
};

// One task of a run: does task t as worker w; returns true for a coincident
// pair the statistic cannot take.
using TaskFunction = bool (*)(void* work, int w, std::size_t t, WorkMeter& meter);

// run_parallel with the work behind a plain function pointer, so that the
// threads, locks and waits are compiled once, in threads.cpp.
bool run_tasks(int threads, std::size_t tasks, Monitor& monitor, TaskFunction task, void* work);

// Runs work(w, t, meter) for the tasks t = 0 .. tasks - 1 on `threads`
// workers numbered w = 0 .. threads - 1, each taking the next task in
// order when it is free and running it to its end (so a task may wait for
// tasks of lower numbers, see TaskLatches), while the calling thread checks
// for interrupts and reports progress to `monitor` every 20 ms. work()
// returns true when it met a coincident pair its statistic cannot take; the
// run then stops, and run_parallel returns true for the caller to raise the
// error. work() must not call R; it should return early once
// meter.stopped(). An interrupt or error met by the calling thread, or an
// exception thrown by a worker, stops the workers, and is raised once they
// have all been joined.
template <typename Work>
bool run_parallel(int threads, std::size_t tasks, Monitor& monitor, Work&& work) {
  using Plain = typename std::remove_reference<Work>::type;
  return run_tasks(
      threads, tasks, monitor,
      [](void* w_ptr, int w, std::size_t t, WorkMeter& meter) {
        return (*static_cast<Plain*>(w_ptr))(w, t, meter);
      },
      const_cast<void*>(static_cast<const void*>(&work)));
}

// The tasks of a run that are done, for tasks that must wait for others.
// run_parallel starts its tasks in increasing order, each on a worker that
// runs it to its end, so a task that waits only for tasks of lower numbers
// waits for tasks that are running or done: the lowest unfinished task
// waits for none, and the run cannot deadlock, whatever the number of
// workers (on one, the tasks simply run in order). A waiting worker sleeps.
class TaskLatches {
 public:
  explicit TaskLatches(std::size_t tasks);
  // Task t is done: what it wrote is seen by the tasks that waited for it.
  void open(std::size_t t);
  // Waits until task t is done; returns false instead once the run is
  // stopping (`meter` says stop), as t may then never be done.
  bool wait(std::size_t t, const WorkMeter& meter);

 private:
  std::unique_ptr<std::atomic<bool>[]> done_;
  std::mutex mutex_;
  std::condition_variable opened_;
};

}  // namespace mirel

#endif
