// The interrupt-and-progress adapter: the Monitor (monitor.h) through which
// the core reaches R while it works. It checks for a user interrupt with
// R_CheckUserInterrupt() and hands the progress to the R function in the
// option "mirel.progress", which the R layer sets (R/progress.R decides
// whether a bar is shown and draws it, for its own loops and for the scans
// alike).
//
// Included by entries.cpp only, so that Rcpp's headers, and their
// debugging information, are compiled into one translation unit besides
// the generated RcppExports.cpp.
#ifndef MIREL_R_MONITOR_H
#define MIREL_R_MONITOR_H

#include <Rcpp.h>

#include "monitor.h"

namespace mirel {

class RMonitor final : public Monitor {
 public:
  RMonitor() = default;
  RMonitor(const RMonitor&) = delete;
  RMonitor& operator=(const RMonitor&) = delete;
  ~RMonitor() override { set_callback(R_NilValue); }

  // The progress of one statistic. When the option "mirel.progress" is a
  // function, it is called with the share of the work done (a number from
  // 0 to 1) each time that passes a whole percent, and with 1 at the end;
  // otherwise nothing is reported.
  void start(double planned) override {
    planned_ = planned;
    done_ = 0.0;
    percent_ = -1;
    SEXP opt = Rf_GetOption1(Rf_install("mirel.progress"));
    enabled_ = Rf_isFunction(opt) && planned > 0.0;
    set_callback(enabled_ ? opt : R_NilValue);
  }

  void report(double done) override {
    if (!enabled_) return;
    done_ += done;
    draw();
  }

  // An interrupt, or an R error raised there (a time limit set by
  // setTimeLimit() is checked there too), unwinds the call's C++ frames and
  // then reaches R as itself: an interrupt as an interrupt, a time limit as
  // R's "reached elapsed time limit" error.
  void check_interrupt() override { Rcpp::unwindProtect(check_interrupt_unprotected, nullptr); }

  // The callback is told 1.
  void finish() override {
    if (callback_ == R_NilValue) return;
    done_ = planned_;
    draw();
  }

 private:
  static SEXP check_interrupt_unprotected(void*) {
    R_CheckUserInterrupt();
    return R_NilValue;
  }

  struct Call {
    SEXP callback;
    double share;
  };

  // callback(share); an error there unwinds the call as an interrupt does.
  static SEXP call_unprotected(void* data) {
    const Call* c = static_cast<const Call*>(data);
    SEXP share = PROTECT(Rf_ScalarReal(c->share));
    SEXP call = PROTECT(Rf_lang2(c->callback, share));
    Rf_eval(call, R_GlobalEnv);
    UNPROTECT(2);
    return R_NilValue;
  }

  // Keeps the callback from being collected while the call runs, whatever
  // the callback does to the options.
  void set_callback(SEXP f) {
    if (callback_ != R_NilValue) R_ReleaseObject(callback_);
    callback_ = f;
    if (callback_ != R_NilValue) R_PreserveObject(callback_);
  }

  void draw() {
    const double share = done_ >= planned_ ? 1.0 : done_ / planned_;
    const int percent = static_cast<int>(share * 100.0);
    if (percent == percent_) return;
    percent_ = percent;
    Call c{callback_, share};
    Rcpp::unwindProtect(call_unprotected, &c);
  }

  SEXP callback_ = R_NilValue;
  bool enabled_ = false;
  int percent_ = -1;
  double planned_ = 0.0;
  double done_ = 0.0;
};

}  // namespace mirel

#endif
