// How the core reaches the user while it works: checks for an interrupt and
// reports its progress through this interface. The entry routines hand in
// R's adapter (r_monitor.h: Ctrl-C, time limits, the console's progress
// bar); plain C++ callers can use QuietMonitor.
//
// Every method is called by the calling thread only, never by a worker.
#ifndef MIREL_MONITOR_H
#define MIREL_MONITOR_H

namespace mirel {

class Monitor {
 public:
  virtual ~Monitor() = default;
  // A statistic starts: `planned` is its whole work, in the unit later
  // passed to report().
  virtual void start(double planned) = 0;
  // `done` more work has been done since the last report.
  virtual void report(double done) = 0;
  // Checks for a user interrupt. An interrupt, or an error raised there,
  // leaves by an exception that unwinds the core's frames; the core lets it
  // pass and returns no partial result.
  virtual void check_interrupt() = 0;
  // The statistic has done all its work.
  virtual void finish() = 0;
};

// A monitor that never interrupts and shows nothing.
class QuietMonitor final : public Monitor {
 public:
  void start(double) override {}
  void report(double) override {}
  void check_interrupt() override {}
  void finish() override {}
};

}  // namespace mirel

#endif
