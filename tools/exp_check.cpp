// Entry points for tools/exp_check.R: the exponential of src/vexp.cpp by
// each of its paths, built into this file (nothing here is part of the
// package).
#include <Rcpp.h>

#include <cstring>
#include <vector>

// Through a macro, so that sourceCpp does not build src/ beside it.
#define MIREL_VEXP_SOURCE "../src/vexp.cpp"
#include MIREL_VEXP_SOURCE

// exp(x[q]) for every q by one path: "scalar" (the portable kernel level:
// on a CPU with FMA, the scalar exponential built for it), "soft" (the
// scalar exponential with the multiply-adds emulated, as on CPUs without
// FMA),
// "avx2" (four lanes), "avx512" (eight lanes, factor by factor) or "pairs"
// (eight lanes, the weights of a pair side by side, m = 4 factors of which
// the first is the one tested). The vector paths are only run when the CPU
// has the instructions. The vector paths see the arguments as a factor times
// a negated squared distance, as in the decay sums: x = f * -d2 with d2 =
// |x| and f = -1 or 1 by the sign of x, both exact; NaN and NA go to the
// scalar-entry paths only.
// [[Rcpp::export]]
Rcpp::NumericVector exp_path(Rcpp::NumericVector x, std::string path) {
  const int n = x.size();
  Rcpp::NumericVector out(n);
  const double* px = x.begin();
  double* po = out.begin();
  constexpr int kBlock = 512;
  std::vector<double> d2(kBlock + 8), arg(kBlock + 8), w(4 * (kBlock + 8));
  for (int b = 0; b < n; b += kBlock) {
    const int len = n - b < kBlock ? n - b : kBlock;
    if (path == "scalar") {
      mirel::exp_scaled(px + b, 1.0, len, po + b, 0);
      continue;
    }
    if (path == "soft") {
      for (int q = 0; q < len; ++q) po[b + q] = mirel::exp_one<mirel::SoftFma>(px[b + q]);
      continue;
    }
#if MIREL_VEXP
    if (path == "avx2") {
      mirel::exp_scaled_fma(px + b, 1.0, len, po + b);
      continue;
    }
    // One sign of argument at a time, in runs.
    int q = 0;
    while (q < len) {
      const bool neg = !(px[b + q] > 0.0);
      int e = q;
      while (e < len && !(px[b + e] > 0.0) == neg) ++e;
      const int run = e - q;
      const int padded = (run + 7) / 8 * 8;
      for (int k = 0; k < padded; ++k) d2[k] = k < run ? std::fabs(px[b + q + k]) : 1.0;
      const double f[4] = {neg ? 1.0 : -1.0, 0.5, 0.25, 2.0};
      if (path == "avx512") {
        mirel::exp_weights(d2.data(), true, f, 1, padded, arg.data(), w.data(), kBlock + 8, 8);
        for (int k = 0; k < run; ++k) po[b + q + k] = w[k];
      } else if (path == "pairs") {
        mirel::exp_pairs(d2.data(), true, f, 4, padded, w.data(), 8);
        for (int k = 0; k < run; ++k) po[b + q + k] = w[4 * k];
      } else {
        Rcpp::stop("unknown path");
      }
      q = e;
    }
#else
    Rcpp::stop("no vector paths on this platform");
#endif
  }
  return out;
}

// The number of elements whose bits differ, and the largest difference in
// units in the last place among those that are finite and of one sign.
// NaNs count as equal when they are after quieting: R's exp() returns a NaN
// argument as it is, so NA (a signalling NaN) stays unquieted, where the C
// library's exp, and ours, quiet it as any arithmetic does. (In the decay
// sums the argument of the exponential is a product, never NA itself.)
// [[Rcpp::export]]
Rcpp::NumericVector bit_diff(Rcpp::NumericVector a, Rcpp::NumericVector b) {
  double count = 0;
  double worst = 0;
  for (R_xlen_t i = 0; i < a.size(); ++i) {
    std::int64_t ia, ib;
    std::memcpy(&ia, &a[i], 8);
    std::memcpy(&ib, &b[i], 8);
    if (a[i] != a[i] && b[i] != b[i]) {
      ia |= std::int64_t{1} << 51;
      ib |= std::int64_t{1} << 51;
    }
    if (ia == ib) continue;
    ++count;
    if ((ia ^ ib) >= 0) {
      const double d = static_cast<double>(ia > ib ? ia - ib : ib - ia);
      worst = d > worst ? d : worst;
    } else {
      worst = R_PosInf;
    }
  }
  return Rcpp::NumericVector::create(count, worst);
}

// Compares the emulated multiply-add with std::fma on n random triples
// (a, b, c): a and b with random significands and exponents within 2^-40
// .. 2^40, c at a random scale relative to a * b (from 2^-110 to 2^110
// times it, either sign), or nearly cancelling it, or putting a * b + c
// next to a tie, with c small or large. Returns the number of differences, and the number of
// triples where the plain a * b + c differs from std::fma (how hard the
// cases are). Only meaningful where std::fma is exact, as on this machine.
// [[Rcpp::export]]
Rcpp::NumericVector fma_check(double n) {
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&state]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto uniform = [&]() { return static_cast<double>(next() >> 11) * 1.1102230246251565e-16; };  // 2^-53
  auto signif = [&]() { return 1.0 + uniform(); };
  double bad = 0;
  double unfused = 0;
  for (double i = 0; i < n; ++i) {
    const double a = std::ldexp(signif(), static_cast<int>(next() % 81) - 40) *
                     (next() & 1 ? -1.0 : 1.0);
    double b = std::ldexp(signif(), static_cast<int>(next() % 81) - 40) *
               (next() & 1 ? -1.0 : 1.0);
    const double p = a * b;
    double c;
    switch (next() % 5) {
      case 4: {
        // c much larger than a * b, with half its last bit at the lowest
        // set bit of a * b: c + a * b, rounded, lands on a tie.
        std::uint64_t pb;
        std::memcpy(&pb, &p, 8);
        const int tz = __builtin_ctzll(pb | (std::uint64_t{1} << 52));
        const double m = static_cast<double>((next() >> 11) | (std::uint64_t{1} << 52));
        c = std::ldexp(m, std::ilogb(p) - 51 + (tz < 3 ? 3 : tz)) * (next() & 1 ? -1.0 : 1.0);
        break;
      }
      case 0:
        c = std::ldexp(signif(), std::ilogb(p) + static_cast<int>(next() % 221) - 110) *
            (next() & 1 ? -1.0 : 1.0);
        break;
      case 1:
        c = -p * (1.0 + std::ldexp(uniform() - 0.5, -static_cast<int>(next() % 60)));
        break;
      case 2: {
        // c with its last bit at half the weight of the last bit of p, so
        // that p + c rounds at a tie unless the low part of a * b decides.
        const int e = std::ilogb(p) - 52;
        c = std::ldexp(static_cast<double>((next() >> 12) | 1), e - 1) *
            (next() & 1 ? -1.0 : 1.0);
        break;
      }
      default:
        b = std::ldexp(1.0, static_cast<int>(next() % 11) - 5) + std::ldexp(uniform(), -40);
        c = std::ldexp(signif(), std::ilogb(a * b) + static_cast<int>(next() % 11) - 5);
        break;
    }
    const double hard = std::fma(a, b, c);
    const double soft = mirel::SoftFma::fma(a, b, c);
    if (std::memcmp(&hard, &soft, sizeof hard) != 0) ++bad;
    const double plain = a * b + c;
    if (std::memcmp(&hard, &plain, sizeof hard) != 0) ++unfused;
  }
  return Rcpp::NumericVector::create(bad, unfused);
}
