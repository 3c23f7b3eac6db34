// What every file of the C++ core shares: R's missing value as a bit
// pattern of our own, the core's error type, and the messages of the errors
// raised in more than one place. Nothing here needs R: the core compiles
// in a plain C++ translation unit (tools/check-core.sh), and the entry
// routines (entries.cpp) turn an Error into R's error with the same message.
#ifndef MIREL_CORE_H
#define MIREL_CORE_H

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace mirel {

// R's NA for doubles (NA_real_): a NaN whose low 32 bits are 1954. R tells
// NA from NaN by that payload, so the core writes exactly these bits.
constexpr std::uint64_t kNaRealBits = 0x7FF00000000007A2ULL;

inline double na_real() {
  double v;
  std::memcpy(&v, &kNaRealBits, sizeof v);
  return v;
}

// The largest length of an R vector (R_XLEN_T_MAX, 2^52 on 64-bit R): no
// matrix may hold more elements.
constexpr double kMostVectorElements = 4503599627370496.0;

// An error of the core, with the message R shows. Thrown on the calling
// thread only (workers report through flags), caught by the entry routines.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// A message made with printf's rules.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((format(printf, 1, 2)))
#endif
std::string
format_message(const char* format, ...);

// Raised when the zero-distance policy is `error` and a coincident pair is met.
[[noreturn]] void stop_identical_coordinates();

// Raises the error of an allocation of `bytes` that failed, in R's words
// ("cannot allocate memory block of size ..."), so that running out of
// memory reads the same as it does in R rather than as a bare
// "std::bad_alloc".
[[noreturn]] void stop_cannot_allocate(double bytes);

// Refuses an n x m result that R cannot represent as a matrix.
void check_matrix_size(int n, std::int64_t m, const char* arg);

}  // namespace mirel

#endif
