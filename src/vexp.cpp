// The exponential of the decay weights, exp(factor * arg), for blocks of
// arguments: one scalar version, used on every platform, and vector
// versions with AVX2 and FMA, or with AVX-512, that give the same bits.
//
// The algorithm is the table-driven one of current C libraries (glibc 2.28
// and later, as built for x86-64 CPUs with FMA): exp(x) = 2^(k/128) *
// exp(r) with x = k ln2/128 + r, |r| <= ln2/256, exp(r) - 1 by a degree-5
// polynomial, 2^(k/128) = scale * (1 + tail) from a table. Every operation,
// each fused multiply-add included, is written out here in a fixed order,
// so the results depend neither on the C library nor on the instruction
// set: a fused multiply-add is one instruction where the CPU has one, and
// emulated exactly in double arithmetic elsewhere (SoftFma), and every
// other operation is a plain rounded one (fp_contract.h forbids fusing
// them). Tiny arguments, results that are subnormal, underflow to 0 or
// overflow, and NaN and infinite arguments are handled by the scalar
// version; the vector versions hand it every lane of a block that holds
// such an argument. The error stays within about half an ulp (0.505 ulp at
// most over a sample of 300,000 arguments, where about one result in 1,500
// was not the correctly rounded one).
//
// The vector versions, and a copy of the scalar one for CPUs with FMA, are
// the only functions built with FMA enabled; they compute nothing but the
// exponential.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels.h"

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define MIREL_VEXP 1
#else
#define MIREL_VEXP 0
#endif

#if defined(__GNUC__) || defined(__clang__)
#define MIREL_EXP_INLINE inline __attribute__((always_inline))
#else
#define MIREL_EXP_INLINE inline
#endif

namespace mirel {
namespace {

// For k = 0..127: the bits of tail_k, then the bits of scale_k minus k << 45,
// where scale_k is 2^(k/128) rounded to double and tail_k is
// (2^(k/128) - scale_k) / scale_k rounded to double (tools/exp_table.py).
const std::uint64_t kExpTable[256] = {
    0x0000000000000000, 0x3ff0000000000000, 0x3c9b3b4f1a88bf6e, 0x3feff63da9fb3335,
    0xbc7160139cd8dc5d, 0x3fefec9a3e778061, 0xbc905e7a108766d1, 0x3fefe315e86e7f85,
    0x3c8cd2523567f613, 0x3fefd9b0d3158574, 0xbc8bce8023f98efa, 0x3fefd06b29ddf6de,
    0x3c60f74e61e6c861, 0x3fefc74518759bc8, 0x3c90a3e45b33d399, 0x3fefbe3ecac6f383,
    0x3c979aa65d837b6d, 0x3fefb5586cf9890f, 0x3c8eb51a92fdeffc, 0x3fefac922b7247f7,
    0x3c3ebe3d702f9cd1, 0x3fefa3ec32d3d1a2, 0xbc6a033489906e0b, 0x3fef9b66affed31b,
    0xbc9556522a2fbd0e, 0x3fef9301d0125b51, 0xbc5080ef8c4eea55, 0x3fef8abdc06c31cc,
    0xbc91c923b9d5f416, 0x3fef829aaea92de0, 0x3c80d3e3e95c55af, 0x3fef7a98c8a58e51,
    0xbc801b15eaa59348, 0x3fef72b83c7d517b, 0xbc8f1ff055de323d, 0x3fef6af9388c8dea,
    0x3c8b898c3f1353bf, 0x3fef635beb6fcb75, 0xbc96d99c7611eb26, 0x3fef5be084045cd4,
    0x3c9aecf73e3a2f60, 0x3fef54873168b9aa, 0xbc8fe782cb86389d, 0x3fef4d5022fcd91d,
    0x3c8a6f4144a6c38d, 0x3fef463b88628cd6, 0x3c807a05b0e4047d, 0x3fef3f49917ddc96,
    0x3c968efde3a8a894, 0x3fef387a6e756238, 0x3c875e18f274487d, 0x3fef31ce4fb2a63f,
    0x3c80472b981fe7f2, 0x3fef2b4565e27cdd, 0xbc96b87b3f71085e, 0x3fef24dfe1f56381,
    0x3c82f7e16d09ab31, 0x3fef1e9df51fdee1, 0xbc3d219b1a6fbffa, 0x3fef187fd0dad990,
    0x3c8b3782720c0ab4, 0x3fef1285a6e4030b, 0x3c6e149289cecb8f, 0x3fef0cafa93e2f56,
    0x3c834d754db0abb6, 0x3fef06fe0a31b715, 0x3c864201e2ac744c, 0x3fef0170fc4cd831,
    0x3c8fdd395dd3f84a, 0x3feefc08b26416ff, 0xbc86a3803b8e5b04, 0x3feef6c55f929ff1,
    0xbc924aedcc4b5068, 0x3feef1a7373aa9cb, 0xbc9907f81b512d8e, 0x3feeecae6d05d866,
    0xbc71d1e83e9436d2, 0x3feee7db34e59ff7, 0xbc991919b3ce1b15, 0x3feee32dc313a8e5,
    0x3c859f48a72a4c6d, 0x3feedea64c123422, 0xbc9312607a28698a, 0x3feeda4504ac801c,
    0xbc58a78f4817895b, 0x3feed60a21f72e2a, 0xbc7c2c9b67499a1b, 0x3feed1f5d950a897,
    0x3c4363ed60c2ac11, 0x3feece086061892d, 0x3c9666093b0664ef, 0x3feeca41ed1d0057,
    0x3c6ecce1daa10379, 0x3feec6a2b5c13cd0, 0x3c93ff8e3f0f1230, 0x3feec32af0d7d3de,
    0x3c7690cebb7aafb0, 0x3feebfdad5362a27, 0x3c931dbdeb54e077, 0x3feebcb299fddd0d,
    0xbc8f94340071a38e, 0x3feeb9b2769d2ca7, 0xbc87deccdc93a349, 0x3feeb6daa2cf6642,
    0xbc78dec6bd0f385f, 0x3feeb42b569d4f82, 0xbc861246ec7b5cf6, 0x3feeb1a4ca5d920f,
    0x3c93350518fdd78e, 0x3feeaf4736b527da, 0x3c7b98b72f8a9b05, 0x3feead12d497c7fd,
    0x3c9063e1e21c5409, 0x3feeab07dd485429, 0x3c34c7855019c6ea, 0x3feea9268a5946b7,
    0x3c9432e62b64c035, 0x3feea76f15ad2148, 0xbc8ce44a6199769f, 0x3feea5e1b976dc09,
    0xbc8c33c53bef4da8, 0x3feea47eb03a5585, 0xbc845378892be9ae, 0x3feea34634ccc320,
    0xbc93cedd78565858, 0x3feea23882552225, 0x3c5710aa807e1964, 0x3feea155d44ca973,
    0xbc93b3efbf5e2228, 0x3feea09e667f3bcd, 0xbc6a12ad8734b982, 0x3feea012750bdabf,
    0xbc6367efb86da9ee, 0x3fee9fb23c651a2f, 0xbc80dc3d54e08851, 0x3fee9f7df9519484,
    0xbc781f647e5a3ecf, 0x3fee9f75e8ec5f74, 0xbc86ee4ac08b7db0, 0x3fee9f9a48a58174,
    0xbc8619321e55e68a, 0x3fee9feb564267c9, 0x3c909ccb5e09d4d3, 0x3feea0694fde5d3f,
    0xbc7b32dcb94da51d, 0x3feea11473eb0187, 0x3c94ecfd5467c06b, 0x3feea1ed0130c132,
    0x3c65ebe1abd66c55, 0x3feea2f336cf4e62, 0xbc88a1c52fb3cf42, 0x3feea427543e1a12,
    0xbc9369b6f13b3734, 0x3feea589994cce13, 0xbc805e843a19ff1e, 0x3feea71a4623c7ad,
    0xbc94d450d872576e, 0x3feea8d99b4492ed, 0x3c90ad675b0e8a00, 0x3feeaac7d98a6699,
    0x3c8db72fc1f0eab4, 0x3feeace5422aa0db, 0xbc65b6609cc5e7ff, 0x3feeaf3216b5448c,
    0x3c7bf68359f35f44, 0x3feeb1ae99157736, 0xbc93091fa71e3d83, 0x3feeb45b0b91ffc6,
    0xbc5da9b88b6c1e29, 0x3feeb737b0cdc5e5, 0xbc6c23f97c90b959, 0x3feeba44cbc8520f,
    0xbc92434322f4f9aa, 0x3feebd829fde4e50, 0xbc85ca6cd7668e4b, 0x3feec0f170ca07ba,
    0x3c71affc2b91ce27, 0x3feec49182a3f090, 0x3c6dd235e10a73bb, 0x3feec86319e32323,
    0xbc87c50422622263, 0x3feecc667b5de565, 0x3c8b1c86e3e231d5, 0x3feed09bec4a2d33,
    0xbc91bbd1d3bcbb15, 0x3feed503b23e255d, 0x3c90cc319cee31d2, 0x3feed99e1330b358,
    0x3c8469846e735ab3, 0x3feede6b5579fdbf, 0xbc82dfcd978e9db4, 0x3feee36bbfd3f37a,
    0x3c8c1a7792cb3387, 0x3feee89f995ad3ad, 0xbc907b8f4ad1d9fa, 0x3feeee07298db666,
    0xbc55c3d956dcaeba, 0x3feef3a2b84f15fb, 0xbc90a40e3da6f640, 0x3feef9728de5593a,
    0xbc68d6f438ad9334, 0x3feeff76f2fb5e47, 0xbc91eee26b588a35, 0x3fef05b030a1064a,
    0x3c74ffd70a5fddcd, 0x3fef0c1e904bc1d2, 0xbc91bdfbfa9298ac, 0x3fef12c25bd71e09,
    0x3c736eae30af0cb3, 0x3fef199bdd85529c, 0x3c8ee3325c9ffd94, 0x3fef20ab5fffd07a,
    0x3c84e08fd10959ac, 0x3fef27f12e57d14b, 0x3c63cdaf384e1a67, 0x3fef2f6d9406e7b5,
    0x3c676b2c6c921968, 0x3fef3720dcef9069, 0xbc808a1883ccb5d2, 0x3fef3f0b555dc3fa,
    0xbc8fad5d3ffffa6f, 0x3fef472d4a07897c, 0xbc900dae3875a949, 0x3fef4f87080d89f2,
    0x3c74a385a63d07a7, 0x3fef5818dcfba487, 0xbc82919e2040220f, 0x3fef60e316c98398,
    0x3c8e5a50d5c192ac, 0x3fef69e603db3285, 0x3c843a59ac016b4b, 0x3fef7321f301b460,
    0xbc82d52107b43e1f, 0x3fef7c97337b9b5f, 0xbc892ab93b470dc9, 0x3fef864614f5a129,
    0x3c74b604603a88d3, 0x3fef902ee78b3ff6, 0x3c83c5ec519d7271, 0x3fef9a51fbc74c83,
    0xbc8ff7128fd391f0, 0x3fefa4afa2a490da, 0xbc8dae98e223747d, 0x3fefaf482d8e67f1,
    0x3c8ec3bc41aa2008, 0x3fefba1bee615a27, 0x3c842b94c3a9eb32, 0x3fefc52b376bba97,
    0x3c8a64a931d185ee, 0x3fefd0765b6e4540, 0xbc8e37bae43be3ed, 0x3fefdbfdad9cbe14,
    0x3c77893b4d91cd9d, 0x3fefe7c1819e90d8, 0x3c5305c14160cc89, 0x3feff3c22b8f71f1,
};

constexpr double kInvLn2N = 1.4426950408889634 * 128;  // 128 / ln 2
constexpr double kNegLn2HiN = -0.005415212348111709;    // -ln 2 / 128, leading bits
constexpr double kNegLn2LoN = -1.2864023111638346e-14;   // and the rest
constexpr double kShift = 6755399441055744.0;
constexpr double kC2 = 0.49999999999996786;
constexpr double kC3 = 0.16666666666665886;
constexpr double kC4 = 0.0416666808410674;
constexpr double kC5 = 0.008333335853059549;
// Powers of two, exactly (hexadecimal literals are not C++14).
constexpr double kTwoTo1009 = 5.486124068793689e+303;
constexpr double kTwoToMinus1022 = 2.2250738585072014e-308;

MIREL_EXP_INLINE std::uint64_t bits_of(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

MIREL_EXP_INLINE double double_of(std::uint64_t u) {
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

// Fused multiply-add, a * b + c rounded once, two ways that give the same
// bits: std::fma, one instruction where the code is built for a CPU that
// has it, and an emulation in plain double arithmetic for the others (the C
// library's fma is exact there too, but a hundred times slower). fma_exact
// is for a product a * b known to be exact, which needs no emulation.
struct HardFma {
  static MIREL_EXP_INLINE double fma(double a, double b, double c) { return std::fma(a, b, c); }
  static MIREL_EXP_INLINE double fma_exact(double a, double b, double c) {
    return std::fma(a, b, c);
  }
};

struct SoftFma {
  // a = hi + lo, each of at most 26 significant bits (Veltkamp).
  static MIREL_EXP_INLINE void split(double a, double& hi, double& lo) {
    const double t = 134217729.0 * a;  // 2^27 + 1
    hi = t - (t - a);
    lo = a - hi;
  }
  // s + e = a + b exactly, s = a + b rounded (Knuth).
  static MIREL_EXP_INLINE double two_sum(double a, double b, double& e) {
    const double s = a + b;
    const double bb = s - a;
    e = (a - (s - bb)) + (b - bb);
    return s;
  }
  // The product exactly, as uh + ul (Dekker); then c + uh exactly, as
  // th + tl; tl + ul rounded to odd (toward zero, then the last bit set
  // when inexact); and th plus that, rounded to nearest. Rounding to odd
  // first makes the last rounding the correct rounding of the whole sum
  // (Boldo and Melquiond, 2008). Exact for the operands of exp_one: finite,
  // below 2^996 in magnitude, with products that are zero or above 2^-969
  // in magnitude, so that no partial product underflows.
  static inline double exact(double a, double b, double c) {
    double ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    const double uh = a * b;
    const double ul = ((ah * bh - uh) + ah * bl + al * bh) + al * bl;
    double tl;
    const double th = two_sum(c, uh, tl);
    double err;
    const double v = two_sum(tl, ul, err);
    const std::uint64_t vb = bits_of(v);
    const std::uint64_t inexact = err != 0.0 ? 1 : 0;
    // One step toward zero when v was rounded away from it (err and v of
    // opposite signs; v is not 0 when inexact).
    const std::uint64_t away = inexact & ((vb ^ bits_of(err)) >> 63);
    return th + double_of((vb - away) | inexact);
  }
  // Most multiply-adds of exp_one add a product to a much larger addend,
  // |a * b| <= |c| / 8. Then c + a * b rounded, s, with its exact error t,
  // is already the rounded a * b + c, unless c + a * b lies halfway between
  // two doubles, where the bits a * b lost decide: t is then a power of
  // two (half the spacing of the doubles at s), and so are a few other
  // cases, all left to the exact emulation.
  static MIREL_EXP_INLINE double fma(double a, double b, double c) {
    const double p = a * b;
    if (std::fabs(p) <= 0.125 * std::fabs(c)) {
      const double s = c + p;
      const double t = p - (s - c);
      if (t == 0.0 || (bits_of(t) & 0x000fffffffffffffu) != 0) return s;
    }
    return exact(a, b, c);
  }
  static MIREL_EXP_INLINE double fma_exact(double a, double b, double c) { return c + a * b; }
};

// The multiply-add of the scalar path: the instruction where the build
// targets a CPU with FMA (arm64, say, or x86-64 built for such CPUs),
// else the emulation.
#if defined(__FP_FAST_FMA) || defined(FP_FAST_FMA)
typedef HardFma ScalarFma;
#else
typedef SoftFma ScalarFma;
#endif

// The end of exp_one for 512 <= |x| < 1024, where scale = 2^(k/128) is
// not a normal double: tmp and sbits as there, ki the integer that holds k.
template <class F>
inline double exp_outer(double tmp, std::uint64_t sbits, std::uint64_t ki) {
  if ((ki & 0x80000000u) == 0) {
    // k > 0: the exponent of scale is too large by at most 460 (the result
    // may overflow to infinity).
    const double scale = double_of(sbits - (std::uint64_t{1009} << 52));
    return kTwoTo1009 * F::fma(scale, tmp, scale);
  }
  // k < 0: the result is subnormal or 0 for x below about -708. It is
  // rounded to the precision left to it before it is scaled down, so that
  // it is not rounded twice. Here, unlike everywhere else, scale * tmp is
  // a rounded product, shared by both sums: that build of the C library
  // fuses no multiply-add in this branch.
  const double scale = double_of(sbits + (std::uint64_t{1022} << 52));
  // Through a volatile, so that no compiler fuses the product into the
  // sums below, even where it may contract (in the vector versions, built
  // with FMA, which fp_contract.h does not cover with GCC).
  volatile double st_rounded = scale * tmp;
  const double st = st_rounded;
  double y = scale + st;
  if (y < 1.0) {
    double lo = scale - y + st;
    const double hi = 1.0 + y;
    lo = 1.0 - hi + y + lo;
    y = (hi + lo) - 1.0;
    if (y == 0.0) y = 0.0;  // never -0.0
  }
  return kTwoToMinus1022 * y;
}

// exp(x) for any double x: the scalar exponential of every path.
template <class F>
MIREL_EXP_INLINE double exp_one(double x) {
  // The sign and exponent of |x|: the table method holds for |x| in
  // [2^-54, 512), exponents 0x3c9 to 0x407.
  const std::uint32_t abstop = static_cast<std::uint32_t>(bits_of(x) >> 52) & 0x7ff;
  const bool outer = abstop - 0x3c9u >= 0x408u - 0x3c9u;
  if (outer) {
    if (abstop < 0x3c9u) return 1.0 + x;  // |x| < 2^-54, zero included
    if (abstop >= 0x409u) {                // |x| >= 1024, NaN included
      if (x == -HUGE_VAL) return 0.0;
      if (abstop == 0x7ffu) return 1.0 + x;  // +Inf, and NaN with its payload
      return x < 0.0 ? 0.0 : HUGE_VAL;
    }
  }
  // x = k ln2/128 + r: k rounded to the nearest integer by adding kShift,
  // whose last bits then hold k.
  double kd = F::fma(x, kInvLn2N, kShift);
  const std::uint64_t ki = bits_of(kd);
  kd -= kShift;
  // kd * kNegLn2HiN is exact for |k| < 2^17, so for |x| < 512 (kNegLn2HiN
  // has 36 significant bits).
  double r = outer ? F::fma(kd, kNegLn2HiN, x) : F::fma_exact(kd, kNegLn2HiN, x);
  r = F::fma(kd, kNegLn2LoN, r);
  const std::size_t idx = 2 * static_cast<std::size_t>(ki & 127);
  const std::uint64_t top = ki << 45;
  const double tail = double_of(kExpTable[idx]);
  const std::uint64_t sbits = kExpTable[idx + 1] + top;
  // exp(x) = scale * (1 + tmp), with the operations in the order of the
  // vector versions.
  const double a = F::fma(r, kC3, kC2);
  const double t = r + tail;
  const double r2 = r * r;
  const double b = F::fma(r, kC5, kC4);
  const double t2 = F::fma(a, r2, t);
  const double r4 = r2 * r2;
  const double tmp = F::fma(r4, b, t2);
  if (outer) return exp_outer<F>(tmp, sbits, ki);
  const double scale = double_of(sbits);
  return F::fma(scale, tmp, scale);
}

#if MIREL_VEXP

__attribute__((target("avx2,fma"))) void exp_scaled_fma(const double* arg, double factor,
                                                        int count, double* out) {
  const __m256d f = _mm256_set1_pd(factor);
  const __m256d inv_ln2n = _mm256_set1_pd(kInvLn2N);
  const __m256d shift = _mm256_set1_pd(kShift);
  const __m256d hi = _mm256_set1_pd(kNegLn2HiN);
  const __m256d lo = _mm256_set1_pd(kNegLn2LoN);
  const __m256d c2 = _mm256_set1_pd(kC2);
  const __m256d c3 = _mm256_set1_pd(kC3);
  const __m256d c4 = _mm256_set1_pd(kC4);
  const __m256d c5 = _mm256_set1_pd(kC5);
  const __m256i abs_mask = _mm256_set1_epi64x(0x7fffffffffffffffLL);
  // |x| in [2^-54, 512): bits of |x| from 0x3c90... up to below 0x4080....
  const __m256i low = _mm256_set1_epi64x(0x3c8fffffffffffffLL);
  const __m256i high = _mm256_set1_epi64x(0x4080000000000000LL);
  const __m256i index_mask = _mm256_set1_epi64x(127);
  const long long* table = reinterpret_cast<const long long*>(kExpTable);
  int q = 0;
  for (; q + 4 <= count; q += 4) {
    const __m256d x = _mm256_mul_pd(f, _mm256_loadu_pd(arg + q));
    const __m256i ax = _mm256_and_si256(_mm256_castpd_si256(x), abs_mask);
    const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi64(ax, low) ^ _mm256_set1_epi64x(-1),
                                            _mm256_cmpgt_epi64(high, ax) ^ _mm256_set1_epi64x(-1));
    __m256d kd = _mm256_fmadd_pd(x, inv_ln2n, shift);
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift);
    __m256d r = _mm256_fmadd_pd(kd, hi, x);
    r = _mm256_fmadd_pd(kd, lo, r);
    const __m256i idx = _mm256_slli_epi64(_mm256_and_si256(ki, index_mask), 1);
    const __m256i top = _mm256_slli_epi64(ki, 45);
    // The (tail, scale) pair of each lane is one 16-byte load: four loads
    // and two shuffles cost less than two gathers.
    alignas(32) long long at[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), idx);
    const __m128i e0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + at[0]));
    const __m128i e1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + at[1]));
    const __m128i e2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + at[2]));
    const __m128i e3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + at[3]));
    const __m256i e02 = _mm256_inserti128_si256(_mm256_castsi128_si256(e0), e2, 1);
    const __m256i e13 = _mm256_inserti128_si256(_mm256_castsi128_si256(e1), e3, 1);
    const __m256d tail = _mm256_castsi256_pd(_mm256_unpacklo_epi64(e02, e13));
    const __m256i sbits = _mm256_add_epi64(_mm256_unpackhi_epi64(e02, e13), top);
    const __m256d a = _mm256_fmadd_pd(r, c3, c2);
    const __m256d t = _mm256_add_pd(r, tail);
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d b = _mm256_fmadd_pd(r, c5, c4);
    const __m256d t2 = _mm256_fmadd_pd(a, r2, t);
    const __m256d r4 = _mm256_mul_pd(r2, r2);
    const __m256d tmp = _mm256_fmadd_pd(r4, b, t2);
    const __m256d scale = _mm256_castsi256_pd(sbits);
    _mm256_storeu_pd(out + q, _mm256_fmadd_pd(scale, tmp, scale));
    if (!_mm256_testz_si256(outside, outside)) {
      for (int l = 0; l < 4; ++l) out[q + l] = exp_one<HardFma>(factor * arg[q + l]);
    }
  }
  for (; q < count; ++q) out[q] = exp_one<HardFma>(factor * arg[q]);
}

// The same, eight lanes at a time; the operations of each lane are those of
// exp_scaled_fma.
#define MIREL_EXP512 __attribute__((target("avx512f,avx512vl,avx512dq,avx2,fma")))

// The first half of exp8: x = k ln2/128 + r, the low 32 bits of the
// integer that holds k (k mod 128 picks the table entry), and the exponent
// bits k << 45.
struct Reduced8 {
  __m512d r;
  __m256i k;
  __m512i top;
};

// The zero-masked forms of the shifts, conversions and unpacks below, with
// every lane on, give the same bits as the plain ones, which GCC 12's
// headers build on an "undefined" vector it then warns about.
MIREL_EXP512 inline Reduced8 exp8_reduce(__m512d x) {
  const __mmask8 all = 0xff;
  __m512d kd = _mm512_fmadd_pd(x, _mm512_set1_pd(kInvLn2N), _mm512_set1_pd(kShift));
  const __m512i ki = _mm512_castpd_si512(kd);
  kd = _mm512_sub_pd(kd, _mm512_set1_pd(kShift));
  __m512d r = _mm512_fmadd_pd(kd, _mm512_set1_pd(kNegLn2HiN), x);
  r = _mm512_fmadd_pd(kd, _mm512_set1_pd(kNegLn2LoN), r);
  return Reduced8{r, _mm512_maskz_cvtepi64_epi32(all, ki), _mm512_maskz_slli_epi64(all, ki, 45)};
}

// The second half: the table entries of the k in memory at `k`, and the
// polynomial.
MIREL_EXP512 inline __m512d exp8_finish(__m512d r, const int* k, __m512i top) {
  const __mmask8 all = 0xff;
  const long long* table = reinterpret_cast<const long long*>(kExpTable);
  // The (tail, scale) pairs of lanes 0, 2, 4, 6 in one vector and of
  // lanes 1, 3, 5, 7 in another: unpacking them puts the tails, and the
  // scales, in lane order.
#define MIREL_E(l) _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 2 * (k[l] & 127)))
  __m512i ea = _mm512_castsi128_si512(MIREL_E(0));
  ea = _mm512_inserti64x2(ea, MIREL_E(2), 1);
  ea = _mm512_inserti64x2(ea, MIREL_E(4), 2);
  ea = _mm512_inserti64x2(ea, MIREL_E(6), 3);
  __m512i eb = _mm512_castsi128_si512(MIREL_E(1));
  eb = _mm512_inserti64x2(eb, MIREL_E(3), 1);
  eb = _mm512_inserti64x2(eb, MIREL_E(5), 2);
  eb = _mm512_inserti64x2(eb, MIREL_E(7), 3);
#undef MIREL_E
  const __m512d tail = _mm512_castsi512_pd(_mm512_maskz_unpacklo_epi64(all, ea, eb));
  const __m512i sbits = _mm512_add_epi64(_mm512_maskz_unpackhi_epi64(all, ea, eb), top);
  const __m512d a = _mm512_fmadd_pd(r, _mm512_set1_pd(kC3), _mm512_set1_pd(kC2));
  const __m512d t = _mm512_add_pd(r, tail);
  const __m512d r2 = _mm512_mul_pd(r, r);
  const __m512d b = _mm512_fmadd_pd(r, _mm512_set1_pd(kC5), _mm512_set1_pd(kC4));
  const __m512d t2 = _mm512_fmadd_pd(a, r2, t);
  const __m512d r4 = _mm512_mul_pd(r2, r2);
  const __m512d tmp = _mm512_fmadd_pd(r4, b, t2);
  const __m512d scale = _mm512_castsi512_pd(sbits);
  return _mm512_fmadd_pd(scale, tmp, scale);
}

// exp(x) in each lane of x, x in the range of the table method, with the
// table positions of x already stored at k.
MIREL_EXP512 inline __m512d exp8_finish_at(__m512d x, const int* k) {
  const Reduced8 red = exp8_reduce(x);
  return exp8_finish(red.r, k, red.top);
}

// exp(factor * arg[l]) for the eight arguments at arg: by the table method
// when every product lies in the range it covers, else by exp_one.
MIREL_EXP512 inline __m512d exp8(double factor, const double* arg) {
  const __m512d x = _mm512_mul_pd(_mm512_set1_pd(factor), _mm512_loadu_pd(arg));
  const __m512i ax =
      _mm512_and_si512(_mm512_castpd_si512(x), _mm512_set1_epi64(0x7fffffffffffffffLL));
  const __mmask8 inside = _mm512_cmpgt_epi64_mask(ax, _mm512_set1_epi64(0x3c8fffffffffffffLL)) &
                          _mm512_cmpgt_epi64_mask(_mm512_set1_epi64(0x4080000000000000LL), ax);
  if (inside != 0xff) {
    alignas(64) double slow[8];
    for (int l = 0; l < 8; ++l) slow[l] = exp_one<HardFma>(factor * arg[l]);
    return _mm512_load_pd(slow);
  }
  const Reduced8 red = exp8_reduce(x);
  alignas(32) int k[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(k), red.k);
  return exp8_finish(red.r, k, red.top);
}

// The weights of a block of pairs for every factor at once: arg[q] is
// -sqrt(d2[q]) (or -d2[q] when `normal`), made once, and out[k * stride + q]
// = exp(factor[k] * arg[q]). Taking the factors together lets the square
// roots of the next block run beside the exponentials of this one.
MIREL_EXP512 void exp_all_512(const double* d2, bool normal, const double* factor, int m,
                              int count, double* arg, double* out, std::size_t stride) {
  const __m512d sign = _mm512_set1_pd(-0.0);
  int q = 0;
  for (; q + 8 <= count; q += 8) {
    const __m512d v = _mm512_loadu_pd(d2 + q);
    const __m512d a = _mm512_xor_pd(normal ? v : _mm512_maskz_sqrt_pd(0xff, v), sign);
    _mm512_storeu_pd(arg + q, a);
    for (int k = 0; k < m; ++k) _mm512_storeu_pd(out + k * stride + q, exp8(factor[k], arg + q));
  }
  for (; q < count; ++q) {
    arg[q] = normal ? -d2[q] : -std::sqrt(d2[q]);
    for (int k = 0; k < m; ++k) out[k * stride + q] = exp_one<HardFma>(factor[k] * arg[q]);
  }
}

// Stores the weights w0 .. w3 of eight pairs pair by pair: o[4 * q + k]
// = wk[q]. Lanes of 128 bits: t0 holds (w0, w1) of pairs 0, 2, 4, 6, t1
// those of pairs 1, 3, 5, 7, t2 and t3 the same for (w2, w3).
MIREL_EXP512 inline void store_pairs(__m512d w0, __m512d w1, __m512d w2, __m512d w3, double* o) {
  const __mmask8 all = 0xff;
  const __m512d t0 = _mm512_maskz_unpacklo_pd(all, w0, w1);
  const __m512d t1 = _mm512_maskz_unpackhi_pd(all, w0, w1);
  const __m512d t2 = _mm512_maskz_unpacklo_pd(all, w2, w3);
  const __m512d t3 = _mm512_maskz_unpackhi_pd(all, w2, w3);
  const __m512d u0 = _mm512_maskz_shuffle_f64x2(all, t0, t2, 0x44);  // pairs 0, 2
  const __m512d u1 = _mm512_maskz_shuffle_f64x2(all, t1, t3, 0x44);  // pairs 1, 3
  const __m512d u2 = _mm512_maskz_shuffle_f64x2(all, t0, t2, 0xee);  // pairs 4, 6
  const __m512d u3 = _mm512_maskz_shuffle_f64x2(all, t1, t3, 0xee);  // pairs 5, 7
  _mm512_storeu_pd(o, _mm512_maskz_shuffle_f64x2(all, u0, u1, 0x88));
  _mm512_storeu_pd(o + 8, _mm512_maskz_shuffle_f64x2(all, u0, u1, 0xdd));
  _mm512_storeu_pd(o + 16, _mm512_maskz_shuffle_f64x2(all, u2, u3, 0x88));
  _mm512_storeu_pd(o + 24, _mm512_maskz_shuffle_f64x2(all, u2, u3, 0xdd));
}

// A block of eight pairs whose arguments a may lie outside the range of the
// table method: each product is checked, and taken by exp_one if needed.
MIREL_EXP512 __attribute__((noinline)) void exp_pairs_checked(const double* a, const double* factor,
                                                              int m, double* o) {
  __m512d w[4];
  for (int k = 0; k < 4; ++k) w[k] = k < m ? exp8(factor[k], a) : _mm512_setzero_pd();
  store_pairs(w[0], w[1], w[2], w[3], o);
}

// The weights of a block of pairs, pair by pair: out[4 * q + k] =
// exp(factor[k] * arg[q]) for k < M <= 4, and 0.0 for M <= k < 4, with
// arg[q] as in exp_all_512. The four weights of eight pairs are turned
// into pair order in registers, so they are stored once, where the row
// update reads them. count is a multiple of 8.
template <int M>
MIREL_EXP512 void exp_pairs_512(const double* d2, bool normal, const double* factor, int count,
                                double* out) {
  const __m512d sign = _mm512_set1_pd(-0.0);
  const __mmask8 all = 0xff;
  // Arguments a with lo <= |a| < hi give every product factor[k] * a a
  // magnitude within [2^-52, 256], well inside the range of the table
  // method whatever the rounding, so whole blocks of them skip the check
  // of each product. A factor of 0, or quotients that overflow, make the
  // bounds fail every comparison, and the products are checked one by one.
  double fmin = factor[0];
  double fmax = factor[0];
  for (int k = 1; k < M; ++k) {
    fmin = factor[k] < fmin ? factor[k] : fmin;
    fmax = factor[k] > fmax ? factor[k] : fmax;
  }
  const __m512d lo = _mm512_set1_pd(2.220446049250313e-16 / fmin);  // 2^-52 / fmin
  const __m512d hi = _mm512_set1_pd(256.0 / fmax);
  const __m512d f0 = _mm512_set1_pd(factor[0]);
  const __m512d f1 = _mm512_set1_pd(factor[M > 1 ? 1 : 0]);
  const __m512d f2 = _mm512_set1_pd(factor[M > 2 ? 2 : 0]);
  const __m512d f3 = _mm512_set1_pd(factor[M > 3 ? 3 : 0]);
  const __m512d zero = _mm512_setzero_pd();
  // The exponentials go in two passes over groups of kGroup pairs: the
  // first reduces the arguments only to store which table entries they
  // need, the second reduces them again, reads the table and evaluates the
  // polynomial. Reading the table positions back long after they were
  // stored, rather than straight away, keeps the table loads from waiting
  // on the store, which would otherwise hold up each block of eight.
  constexpr int kGroup = 64;
  alignas(64) double args[kGroup];
  alignas(64) int ks[4][kGroup];
  bool safe[kGroup / 8];
  for (int g = 0; g < count; g += kGroup) {
    const int len = count - g < kGroup ? count - g : kGroup;
    for (int q = 0; q < len; q += 8) {
      const __m512d v = _mm512_loadu_pd(d2 + g + q);
      const __m512d a = _mm512_xor_pd(normal ? v : _mm512_maskz_sqrt_pd(all, v), sign);
      _mm512_store_pd(args + q, a);
      const __m512d mag = _mm512_abs_pd(a);
      safe[q / 8] = (_mm512_cmp_pd_mask(mag, lo, _CMP_GE_OQ) &
                     _mm512_cmp_pd_mask(mag, hi, _CMP_LT_OQ)) == all;
#define MIREL_K(j, f) \
  _mm256_store_si256(reinterpret_cast<__m256i*>(ks[j] + q), exp8_reduce(_mm512_mul_pd(f, a)).k)
      MIREL_K(0, f0);
      if (M > 1) MIREL_K(1, f1);
      if (M > 2) MIREL_K(2, f2);
      if (M > 3) MIREL_K(3, f3);
#undef MIREL_K
    }
    for (int q = 0; q < len; q += 8) {
      double* o = out + 4 * static_cast<std::size_t>(g + q);
      if (!safe[q / 8]) {
        exp_pairs_checked(args + q, factor, M, o);
        continue;
      }
      // Named vectors rather than an array indexed in a loop, which GCC
      // keeps in memory, at the cost of a store and a load per vector.
      const __m512d a = _mm512_load_pd(args + q);
#define MIREL_W(j, f) exp8_finish_at(_mm512_mul_pd(f, a), ks[j] + q)
      const __m512d w0 = MIREL_W(0, f0);
      const __m512d w1 = M > 1 ? MIREL_W(1, f1) : zero;
      const __m512d w2 = M > 2 ? MIREL_W(2, f2) : zero;
      const __m512d w3 = M > 3 ? MIREL_W(3, f3) : zero;
#undef MIREL_W
      store_pairs(w0, w1, w2, w3, o);
    }
  }
}

#undef MIREL_EXP512

// arg[q] = -sqrt(d2[q]), four at a time.
__attribute__((target("avx2"))) void sqrt_args_avx2(const double* d2, int count, double* arg) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  int q = 0;
  for (; q + 4 <= count; q += 4) {
    _mm256_storeu_pd(arg + q, _mm256_xor_pd(_mm256_sqrt_pd(_mm256_loadu_pd(d2 + q)), sign));
  }
  for (; q < count; ++q) arg[q] = -std::sqrt(d2[q]);
}

// The scalar exponential built for CPUs with FMA, picked at run time where
// the build does not assume FMA: one instruction per multiply-add rather
// than the emulation (the bits are the same).
__attribute__((target("fma"))) void exp_scaled_scalar_fma(const double* arg, double factor,
                                                         int count, double* out) {
  for (int q = 0; q < count; ++q) out[q] = exp_one<HardFma>(factor * arg[q]);
}

bool cpu_has_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma");
}

#endif

// out[q] = exp(factor * arg[q]), four lanes at a time when `width` is 4.
void exp_scaled(const double* arg, double factor, int count, double* out, int width) {
#if MIREL_VEXP
  if (width == 4) {
    exp_scaled_fma(arg, factor, count, out);
    return;
  }
  static const bool fma = cpu_has_fma();
  if (fma) {
    exp_scaled_scalar_fma(arg, factor, count, out);
    return;
  }
#endif
  (void)width;
  for (int q = 0; q < count; ++q) out[q] = exp_one<ScalarFma>(factor * arg[q]);
}

}  // namespace

int vector_exp_width(KernelLevel level) {
#if MIREL_VEXP
  // The kernel level is only granted on CPUs that have AVX2 and FMA (avx2),
  // and AVX-512 F, VL and DQ besides (avx512).
  switch (level) {
    case KernelLevel::avx512:
      return 8;
    case KernelLevel::avx2:
      return 4;
    default:
      return 0;
  }
#else
  (void)level;
  return 0;
#endif
}

bool exp_pairs(const double* d2, bool normal, const double* factor, int m, int count,
               double* out, int width) {
#if MIREL_VEXP
  static void (*const kPairs[4])(const double*, bool, const double*, int, double*) = {
      exp_pairs_512<1>, exp_pairs_512<2>, exp_pairs_512<3>, exp_pairs_512<4>};
  if (width == 8 && m >= 1 && m <= 4) {
    kPairs[m - 1](d2, normal, factor, count, out);
    return true;
  }
#endif
  (void)d2, (void)normal, (void)factor, (void)m, (void)count, (void)out, (void)width;
  return false;
}

void exp_weights(const double* d2, bool normal, const double* factor, int m, int count,
                 double* arg, double* out, std::size_t stride, int width) {
#if MIREL_VEXP
  if (width == 8) {
    exp_all_512(d2, normal, factor, m, count, arg, out, stride);
    return;
  }
  if (width == 4 && !normal) {
    sqrt_args_avx2(d2, count, arg);
  } else
#endif
  if (normal) {
    for (int q = 0; q < count; ++q) arg[q] = -d2[q];
  } else {
    for (int q = 0; q < count; ++q) arg[q] = -std::sqrt(d2[q]);
  }
  for (int k = 0; k < m; ++k) exp_scaled(arg, factor[k], count, out + k * stride, width);
}

}  // namespace mirel
