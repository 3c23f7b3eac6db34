// The kernels of kernels.h, built for each instruction set from the
// fragments kernels_simd.h, kernels_cell.h and kernels_decay.h, and the
// choice between them at run time.
#include "kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

// The AVX2 build and the choice at run time: x86-64 with GCC or clang.
#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define MIREL_X86_DISPATCH 1
#else
#define MIREL_X86_DISPATCH 0
#endif

// The portable build uses SSE2 intrinsics wherever the compiler's baseline
// has them (x86-64, and 32-bit x86 built for SSE2) and it is GCC or clang,
// as for the instructions of add_in_order.
#if MIREL_ASM_SSE2
#include <emmintrin.h>
#endif

namespace mirel {

namespace portable {
#define MIREL_TARGET
#define MIREL_VL 2
#define MIREL_AVX2 0
#define MIREL_SSE2 MIREL_ASM_SSE2
#include "kernels_simd.h"
#include "kernels_cell.h"
#include "kernels_decay.h"
#undef MIREL_TARGET
#undef MIREL_VL
#undef MIREL_AVX2
#undef MIREL_SSE2
}  // namespace portable

#if MIREL_X86_DISPATCH
namespace avx2 {
#define MIREL_TARGET __attribute__((target("avx2")))
#define MIREL_VL 4
#define MIREL_AVX2 1
#define MIREL_SSE2 0
#include "kernels_simd.h"
#include "kernels_cell.h"
#include "kernels_decay.h"
#undef MIREL_TARGET
#undef MIREL_VL
#undef MIREL_AVX2
#undef MIREL_SSE2
}  // namespace avx2
#endif

namespace {

KernelLevel cpu_level() {
#if MIREL_X86_DISPATCH
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
    return KernelLevel::portable;
  }
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512dq")) {
    return KernelLevel::avx512;
  }
  return KernelLevel::avx2;
#else
  return KernelLevel::portable;
#endif
}

KernelLevel limit = KernelLevel::avx512;

#if MIREL_X86_DISPATCH
bool use_avx2() { return kernel_level() != KernelLevel::portable; }
#endif

}  // namespace

KernelLevel kernel_level() {
  static const KernelLevel cpu = cpu_level();
  return cpu < limit ? cpu : limit;
}

void limit_kernels(KernelLevel highest) { limit = highest; }

#if MIREL_X86_DISPATCH
#define MIREL_DISPATCH(call) return use_avx2() ? avx2::call : portable::call
#else
#define MIREL_DISPATCH(call) return portable::call
#endif

void count_cell(const CellOrderData& d, const CellRuns& runs, const int* focal, int nf, double rr,
                bool species, bool zeros, CountOut& out) {
  MIREL_DISPATCH(count_cell(d, runs, focal, nf, rr, species, zeros, out));
}

bool basal_area_cell(const CellOrderData& d, const CellRuns& runs, const int* focal, int nf,
                     double rr, ZeroRule zero, bool inverse, double* con, double* total) {
  MIREL_DISPATCH(basal_area_cell(d, runs, focal, nf, rr, zero, inverse, con, total));
}

bool multi_radius_cell(const CellOrderData& d, const CellRuns& runs, const int* focal, int nf,
                       double rr, const double* limits, int m, ZeroRule zero, bool inverse,
                       double* con_ba, double* total_ba, std::int64_t* con_count,
                       std::int64_t* total_count) {
  MIREL_DISPATCH(multi_radius_cell(d, runs, focal, nf, rr, limits, m, zero, inverse, con_ba,
                                   total_ba, con_count, total_count));
}

bool decay_record(const CellOrderData& d, const PositionRanges& ranges, const DecaySetup& s,
                  const DecayRecord& r, DecayScratch& scratch, double* sums) {
  MIREL_DISPATCH(decay_record(d, ranges, s, r, scratch, sums));
}

}  // namespace mirel
