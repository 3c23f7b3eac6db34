#include "threads.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace mirel {
namespace {

// How often the calling thread checks for an interrupt while workers run.
constexpr std::chrono::milliseconds kPollInterval{20};

// How often a task waiting for another checks whether the run is stopping.
constexpr std::chrono::milliseconds kLatchPoll{2};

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
    monitor_->report(static_cast<double>(local_));
    monitor_->check_interrupt();
  }
  local_ = 0;
}

TaskLatches::TaskLatches(std::size_t tasks) : done_(new std::atomic<bool>[tasks]) {
  for (std::size_t t = 0; t < tasks; ++t) done_[t].store(false, std::memory_order_relaxed);
}

void TaskLatches::open(std::size_t t) {
  done_[t].store(true, std::memory_order_release);
  // A waiter checks the flag holding the mutex and only then sleeps, so
  // taking the mutex here before waking them makes sure none is missed.
  { std::lock_guard<std::mutex> lock(mutex_); }
  opened_.notify_all();
}

bool TaskLatches::wait(std::size_t t, const WorkMeter& meter) {
  if (done_[t].load(std::memory_order_acquire)) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!done_[t].load(std::memory_order_acquire)) {
    // A stopping run does not open the latches of the tasks it cut short:
    // the stop flag is looked at every few milliseconds.
    if (meter.stopped()) return false;
    opened_.wait_for(lock, kLatchPoll);
  }
  return true;
}

bool run_tasks(int threads, std::size_t tasks, Monitor& monitor, TaskFunction task, void* work) {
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
      monitor.check_interrupt();
      const std::size_t done = state.done.load();
      monitor.report(static_cast<double>(done - reported));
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
        monitor.check_interrupt();
        const std::size_t done = state.done.load(std::memory_order_relaxed);
        monitor.report(static_cast<double>(done - reported));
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
