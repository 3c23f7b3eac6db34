// Vector helpers of the kernels. kernels.cpp includes this file, then
// kernels_cell.h and kernels_decay.h, once per instruction set, inside a
// namespace of its own, with
//   MIREL_TARGET  a function attribute selecting the instruction set, or empty;
//   MIREL_VL      doubles per vector (2 or 4);
//   MIREL_AVX2    1 when the AVX2 intrinsics may be used;
//   MIREL_SSE2    1 when the SSE2 intrinsics and instructions may be used
//                 (the portable build on x86 with GCC or clang).
// No header may be included from these fragments: everything they define
// must be compiled for its own instruction set only. kernels.cpp includes
// what they use (<cmath>, <cstring>, <limits>, and the intrinsics) before.
// kernels_decay.h ends by undefining the helper macros defined here.
//
// Distances are formed as in the scalar rule, dx = x_j - x_i, dy = y_j - y_i,
// d2 = dx * dx + dy * dy, with the products rounded before the sum: neither
// instruction set enabled here has a fused multiply-add.

typedef double vd __attribute__((vector_size(MIREL_VL * 8)));
typedef decltype(vd{} > vd{}) vm;

#define MIREL_INLINE inline __attribute__((always_inline)) MIREL_TARGET

// Unrolls a loop over a block's vectors, so that the per-vector sums of a
// block stay in registers: when the loop body grows (the zero-distance test
// of `exclude` is enough), GCC otherwise keeps them in memory and every
// candidate waits on a store and a reload.
#if defined(__GNUC__) && !defined(__clang__)
#define MIREL_UNROLL_VECTORS _Pragma("GCC unroll 4")
#else
#define MIREL_UNROLL_VECTORS
#endif

constexpr int kVectors = 2;                   // vectors per block
constexpr int kLanes = kVectors * MIREL_VL;  // focal records per block

MIREL_INLINE vd splat(double s) {
#if MIREL_AVX2
  return (vd)_mm256_set1_pd(s);
#else
  vd v = {};
  for (int l = 0; l < MIREL_VL; ++l) v[l] = s;
  return v;
#endif
}

MIREL_INLINE vm no_lanes() { return vm{}; }

MIREL_INLINE vm all_lanes() { return ~vm{}; }

// a + b, keeping a's NaN when both are NaN (see add_in_order in kernels.h).
// The VEX form wherever the compiler may use AVX, the legacy SSE one only
// where it may not.
MIREL_INLINE vd vadd(vd a, vd b) {
#if MIREL_AVX2 || (MIREL_SSE2 && defined(__AVX__))
  vd r;
  __asm__("vaddpd %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
  return r;
#elif MIREL_SSE2
  __asm__("addpd %1, %0" : "+x"(a) : "x"(b));
  return a;
#else
  return a + b;
#endif
}

MIREL_INLINE double sadd(double a, double b) {
#if MIREL_AVX2
  double r;
  __asm__("vaddsd %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
  return r;
#else
  return add_in_order(a, b);
#endif
}

// a * b, keeping a's NaN when both are NaN.
MIREL_INLINE vd vmul(vd a, vd b) {
#if MIREL_AVX2 || (MIREL_SSE2 && defined(__AVX__))
  vd r;
  __asm__("vmulpd %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
  return r;
#elif MIREL_SSE2
  __asm__("mulpd %1, %0" : "+x"(a) : "x"(b));
  return a;
#else
  return a * b;
#endif
}

MIREL_INLINE vd vload(const double* p) {
  vd v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

MIREL_INLINE void vstore(double* p, vd v) { std::memcpy(p, &v, sizeof v); }

// a where m is set, b elsewhere.
MIREL_INLINE vd blend(vm m, vd a, vd b) { return (vd)(((vm)a & m) | ((vm)b & ~m)); }

// The bits of w where m is set, +0.0 elsewhere.
MIREL_INLINE vd keep(vd w, vm m) { return (vd)((vm)w & m); }

MIREL_INLINE bool any(vm m) {
#if MIREL_AVX2
  return _mm256_movemask_pd((__m256d)m) != 0;
#elif MIREL_SSE2
  return _mm_movemask_pd((__m128d)m) != 0;
#else
  vm acc = m;
  long long bits = 0;
  for (int l = 0; l < MIREL_VL; ++l) bits |= acc[l];
  return bits != 0;
#endif
}

MIREL_INLINE vd vsqrt(vd v) {
#if MIREL_AVX2
  return (vd)_mm256_sqrt_pd((__m256d)v);
#elif MIREL_SSE2
  return (vd)_mm_sqrt_pd((__m128d)v);
#else
  for (int l = 0; l < MIREL_VL; ++l) v[l] = std::sqrt(v[l]);
  return v;
#endif
}
