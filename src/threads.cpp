#include "threads.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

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

}  // namespace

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
