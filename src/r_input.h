// What the entry routines (entries.cpp) do on the R side before the core
// runs: the lengths of the per-record vectors, the result vectors and
// matrices allocated in R, `bounds`, and the call's settings read from R's
// options and the environment (CallSettings, the kernels' instruction set).
//
// Included by entries.cpp only, so that Rcpp's headers, and their
// debugging information, are compiled into one translation unit besides
// the generated RcppExports.cpp.
#ifndef MIREL_R_INPUT_H
#define MIREL_R_INPUT_H

#include <Rcpp.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "core.h"
#include "grid.h"
#include "kernels.h"
#include "scratch.h"
#include "threads.h"

namespace mirel {

// Record counts and lengths of per-record vectors. Record indices are 32-bit,
// and every per-record vector must hold exactly one element per record, so
// that nothing is ever read past its end.
inline int record_count(R_xlen_t length, const char* arg) {
  if (length > static_cast<R_xlen_t>(INT_MAX)) {
    Rcpp::stop("`%s` has more than 2147483647 records, more than this package can index", arg);
  }
  return static_cast<int>(length);
}

inline void check_same_length(R_xlen_t length, int n, const char* arg, const char* reference) {
  if (length != static_cast<R_xlen_t>(n)) {
    Rcpp::stop("`%s` must have the same length as `%s`", arg, reference);
  }
}

// The record count of the basal-area statistics: every per-record vector
// describes the n records of `x`.
inline int basal_area_records(const Rcpp::CharacterVector& species, const Rcpp::NumericVector& x,
                              const Rcpp::NumericVector& y, const Rcpp::NumericVector& ba) {
  const int n = record_count(x.size(), "x");
  check_same_length(y.size(), n, "y", "x");
  check_same_length(species.size(), n, "species", "x");
  check_same_length(ba.size(), n, "ba", "x");
  return n;
}

struct ResultShape {
  int n;
  int m;
};

inline SEXP allocate_vector(void* data) {
  return Rf_allocVector(REALSXP, static_cast<const ResultShape*>(data)->n);
}

inline SEXP allocate_matrix(void* data) {
  const ResultShape* shape = static_cast<const ResultShape*>(data);
  return Rf_allocMatrix(REALSXP, shape->n, shape->m);
}

// Result vectors and matrices, filled with 0.0 (a matrix left unfilled when
// `zero` is false, for a caller that writes every element); large ones are
// advised to use huge pages before they are touched. When memory runs
// out R raises its own error ("cannot allocate vector of size ..."); it is
// carried through the C++ frames as an exception, so that every object of
// the call is released, and raised again once the call has unwound.
inline Rcpp::NumericVector new_result_vector(int n) {
  ResultShape shape{n, 1};
  Rcpp::Shield<SEXP> s(Rcpp::unwindProtect(allocate_vector, &shape));
  Rcpp::NumericVector v(s);
  advise_huge_pages(v.begin(), static_cast<std::size_t>(v.size()) * sizeof(double));
  std::fill(v.begin(), v.end(), 0.0);
  return v;
}

inline Rcpp::NumericMatrix new_result_matrix(int n, int m, bool zero = true) {
  ResultShape shape{n, m};
  Rcpp::Shield<SEXP> s(Rcpp::unwindProtect(allocate_matrix, &shape));
  Rcpp::NumericMatrix v(s);
  advise_huge_pages(v.begin(), static_cast<std::size_t>(v.size()) * sizeof(double));
  if (zero) std::fill(v.begin(), v.end(), 0.0);
  return v;
}

// A numeric argument handed back to R in a result. Converting an integer
// factor to doubles keeps its "levels" and "class", and R refuses to print or
// convert such a double "factor", so those two attributes are dropped.
inline Rcpp::NumericVector without_factor_class(const Rcpp::NumericVector& v) {
  if (!Rf_inherits(v, "factor")) return v;
  Rcpp::NumericVector out = Rcpp::clone(v);
  out.attr("class") = R_NilValue;
  out.attr("levels") = R_NilValue;
  return out;
}

inline Bounds parse_bounds(const Rcpp::Nullable<Rcpp::NumericVector>& bounds) {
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

// Thread counts. The option "mirel.threads" and the variable MIREL_THREADS
// take the same values: a whole number of 1 or more, and numbers above
// kMostThreads mean kMostThreads. The option holds it as an R number (not a
// factor, whose codes are not the numbers it shows); the variable as text,
// read as R reads a number (as.numeric(): surrounding white space ignored,
// "4", "4.0" and "1e3" alike).

// The threads of a whole number of 1 or more, capped; 0 for any other value.
inline int whole_threads(double v) {
  if (!(v >= 1.0) || !std::isfinite(v) || v != std::floor(v)) return 0;
  return v > kMostThreads ? kMostThreads : static_cast<int>(v);
}

// The value of an environment variable with surrounding white space removed;
// empty when the variable is unset.
inline std::string env_text(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::string();
  std::string s(text);
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.back())) s.pop_back();
  std::size_t first = 0;
  while (first < s.size() && space(s[first])) ++first;
  return s.substr(first);
}

// The threads of an environment variable's text (white space removed,
// not empty), or 0 when it is not a whole number of 1 or more.
inline int threads_from_text(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  if (end == begin || *end != '\0') return 0;
  return whole_threads(v);
}

// The threads a call may use: the option "mirel.threads", else the
// environment variable MIREL_THREADS (unless it is empty or blank), else
// every core the system reports; at most 2 under R CMD check
// (_R_CHECK_LIMIT_CORES_ set to anything but false, or
// _R_CHECK_PACKAGE_NAME_ set) and at most OMP_THREAD_LIMIT where that is
// set. Raises the same error for a value of either that is not a whole
// number of threads.
inline int requested_threads() {
  int n = 0;
  SEXP opt = Rf_GetOption1(Rf_install("mirel.threads"));
  if (opt != R_NilValue) {
    const bool number = (TYPEOF(opt) == REALSXP || TYPEOF(opt) == INTSXP) && Rf_length(opt) == 1 &&
                        !Rf_inherits(opt, "factor");
    n = number ? whole_threads(Rf_asReal(opt)) : 0;
    if (n == 0) {
      Rcpp::stop(
          "Option `mirel.threads` must be a single whole number of threads, 1 or more; "
          "set it with `options(mirel.threads = 2)`, or to NULL for the default");
    }
  } else {
    const std::string text = env_text("MIREL_THREADS");
    if (!text.empty()) {
      n = threads_from_text(text);
      if (n == 0) {
        Rcpp::stop(
            "Environment variable `MIREL_THREADS` must be a single whole number of threads, 1 "
            "or more; set it with `Sys.setenv(MIREL_THREADS = 2)`, or unset it for the "
            "default");
      }
    } else {
      const unsigned cores = std::thread::hardware_concurrency();
      n = cores == 0                                    ? 1
          : cores > static_cast<unsigned>(kMostThreads) ? kMostThreads
                                                        : static_cast<int>(cores);
    }
  }
  // R CMD check allows at most two cores to a package's examples and tests.
  const std::string limit_cores = env_text("_R_CHECK_LIMIT_CORES_");
  const bool checking =
      (!limit_cores.empty() && limit_cores != "false" && limit_cores != "FALSE") ||
      !env_text("_R_CHECK_PACKAGE_NAME_").empty();
  if (checking && n > 2) n = 2;
  const std::string omp = env_text("OMP_THREAD_LIMIT");
  const int omp_limit = omp.empty() ? 0 : threads_from_text(omp);
  if (omp_limit > 0 && n > omp_limit) n = omp_limit;
  return n;
}

// A number of 0 or more from the R option `name`, or `otherwise`.
inline double option_number(const char* name, double otherwise, bool positive) {
  SEXP opt = Rf_GetOption1(Rf_install(name));
  if ((TYPEOF(opt) == REALSXP || TYPEOF(opt) == INTSXP) && Rf_length(opt) == 1) {
    const double v = Rf_asReal(opt);
    if (positive ? v > 0.0 : v >= 0.0) return v;
  }
  return otherwise;
}

// Limits the kernels of this call to the instruction set named by the R
// option "mirel.kernels" ("portable" or "avx2"); any other value, or none,
// lets them use the best the CPU has. Every level gives the same results;
// the option lets the tests check that, and the benchmarks compare levels.
inline void apply_kernel_option() {
  KernelLevel level = KernelLevel::avx512;
  SEXP opt = Rf_GetOption1(Rf_install("mirel.kernels"));
  if (TYPEOF(opt) == STRSXP && Rf_length(opt) == 1 && STRING_ELT(opt, 0) != NA_STRING) {
    const std::string name = CHAR(STRING_ELT(opt, 0));
    if (name == "portable") level = KernelLevel::portable;
    if (name == "avx2") level = KernelLevel::avx2;
  }
  limit_kernels(level);
}

// The settings of one call, read on the calling thread: the kernels'
// instruction set (the CPU's level is looked up here, before any worker asks
// for it), the thread count, the size from which threads are used (the
// option "mirel.parallel_from", which lets the tests and benchmarks run
// small plots on several threads) and the decay sums' tile size.
inline CallSettings read_call_settings() {
  apply_kernel_option();
  kernel_level();
  CallSettings s;
  s.threads = requested_threads();
  s.parallel_from = option_number("mirel.parallel_from", kParallelFrom, false);
  s.decay_tile_records = option_number("mirel.decay_tile_records", 0.0, true);
  return s;
}

}  // namespace mirel

#endif
