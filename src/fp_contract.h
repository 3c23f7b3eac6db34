// Squared distances and weighted sums are exact sequences of rounded
// operations (dx*dx + dy*dy is two rounded products and one addition), so
// the compiler must not fuse a product and a sum into one multiply-add.
// Include this before any arithmetic. On x86-64 without an FMA target
// nothing can be fused; where fused multiply-add is part of the baseline
// (aarch64, ppc64le, s390x) GCC would fuse by default, and clang fuses within
// an expression, so both are told not to. With GCC this leaves out the
// functions that a build without FMA compiles for FMA or AVX-512 CPUs by a
// target attribute: those of vexp.cpp write their multiply-adds out and
// keep the one product that must not be fused behind a volatile, and those
// of kernels_decay.h make the sums that follow products in inline assembly.
#ifndef MIREL_FP_CONTRACT_H
#define MIREL_FP_CONTRACT_H

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__) && defined(__FP_FAST_FMA)
#pragma GCC optimize("fp-contract=off")
#endif

#endif
