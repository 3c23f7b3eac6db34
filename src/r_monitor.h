// The interrupt-and-progress adapter: the Monitor (monitor.h) through which
// the core reaches R while it works. It checks for a user interrupt with
// R_CheckUserInterrupt() and draws the progress bar on R's console, or hands
// the progress to an R function that shows it.
//
// Included by entries.cpp only, so that Rcpp's headers, and their
// debugging information, are compiled into one translation unit besides
// the generated RcppExports.cpp.
#ifndef MIREL_R_MONITOR_H
#define MIREL_R_MONITOR_H

#include <Rcpp.h>

#include <chrono>

#include "monitor.h"

namespace mirel {

class RMonitor final : public Monitor {
 public:
  RMonitor() = default;
  RMonitor(const RMonitor&) = delete;
  RMonitor& operator=(const RMonitor&) = delete;
  ~RMonitor() override {
    // A call stopped by an error or an interrupt leaves its bar where it was.
    if (shown_) REprintf("\n");
    set_callback(R_NilValue);
  }

  // The progress of one statistic. When the option "mirel.progress" is a
  // function, it is called with the share of the work done (a number from
  // 0 to 1) each time that passes a whole percent, and with 1 at the end, so
  // that R code can show one progress bar (a progressr handler, say) for its
  // own work and the compiled scans. Otherwise a text bar is drawn on the
  // console: only in an interactive session, unless the option is FALSE,
  // and only once the call has run for a second and looks set to take
  // several seconds in all.
  void start(double planned) override {
    planned_ = planned;
    done_ = 0.0;
    percent_ = -1;
    SEXP opt = Rf_GetOption1(Rf_install("mirel.progress"));
    if (Rf_isFunction(opt) && planned > 0.0) {
      set_callback(opt);
      enabled_ = true;
      return;
    }
    set_callback(R_NilValue);
    const bool off = TYPEOF(opt) == LGLSXP && Rf_length(opt) == 1 && LOGICAL(opt)[0] == FALSE;
    enabled_ = !off && planned > 0.0 && interactive_session();
    if (enabled_) start_ = steady_seconds();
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

  // A bar that is shown is filled; a callback is told 1.
  void finish() override {
    if (!shown_ && callback_ == R_NilValue) return;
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

  static bool interactive_session() {
    Rcpp::Shield<SEXP> call(Rf_lang1(Rf_install("interactive")));
    SEXP v = Rf_eval(call, R_BaseEnv);
    return TYPEOF(v) == LGLSXP && Rf_length(v) == 1 && LOGICAL(v)[0] == TRUE;
  }

  // Seconds on a clock that only moves forward.
  static double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void draw() {
    const double share = done_ >= planned_ ? 1.0 : done_ / planned_;
    if (callback_ != R_NilValue) {
      const int percent = static_cast<int>(share * 100.0);
      if (percent == percent_) return;
      percent_ = percent;
      Call c{callback_, share};
      Rcpp::unwindProtect(call_unprotected, &c);
      return;
    }
    const double elapsed = steady_seconds() - start_;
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

  SEXP callback_ = R_NilValue;
  bool enabled_ = false;
  bool shown_ = false;
  int percent_ = -1;
  double planned_ = 0.0;
  double done_ = 0.0;
  double start_ = 0.0;  // seconds on a steady clock
};

}  // namespace mirel

#endif
