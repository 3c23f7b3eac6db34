/*
 * Formats error texts with printf rules and throws them as Error, so the helpers that raise an
 * error never return to their caller.
 */
#include "core.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace mirel {

std::string format_message(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  // The measuring pass consumes `args`, so the writing pass needs its own copy.
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  // A negative size (formatting failed) or zero gives an empty string.
  if (size > 0) {
    std::vector<char> text(static_cast<std::size_t>(size) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    out.assign(text.data(), static_cast<std::size_t>(size));
  }
  va_end(again);
  return out;
}

void stop_identical_coordinates() {
  throw Error(
      "Distinct records have identical coordinates; set `zero_distance` to 'include' or "
      "'exclude'");
}

void stop_cannot_allocate(double bytes) {
  // As R words it, in units of 1024.
  const double kb = bytes / 1024.0;
  // Strict comparisons keep a boundary value in the smaller unit: 1048576 bytes is 1024 Kb, not
  // 1.0 Mb.
  if (kb > 1024.0 * 1024.0) {
    throw Error(
        format_message("cannot allocate memory block of size %0.1f Gb", kb / 1024.0 / 1024.0));
  }
  if (kb > 1024.0) {
    throw Error(format_message("cannot allocate memory block of size %0.1f Mb", kb / 1024.0));
  }
  throw Error(format_message("cannot allocate memory block of size %0.f Kb", kb));
}

void check_matrix_size(int n, std::int64_t m, const char* arg) {
  // Matrix dimensions are ints, and the product is taken in double because n * m could overflow
  // int.
  if (m > static_cast<std::int64_t>(INT_MAX) ||
      static_cast<double>(n) * static_cast<double>(m) > kMostVectorElements) {
    throw Error(format_message(
        "The result would have more rows times `%s` values than an R matrix can hold", arg));
  }
}

}  // namespace mirel
