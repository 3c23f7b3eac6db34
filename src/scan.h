// Vectorised neighbourhood kernels on plain arrays in cell order.
//
// The kernels know nothing of R. They read the coordinates (and, where a
// statistic needs them, species codes and basal areas) copied into the
// grid's cell order, and are called once per cell, or once per record for
// the decay sums. Two builds of every kernel exist: a portable one and, on
// x86-64 with GCC or clang, one for AVX2 picked at run time. Both make the
// same floating-point operations in the same order, so they give
// bit-identical results.
#ifndef MIREL_SCAN_H
#define MIREL_SCAN_H

#include <cstdint>

#include "fp_contract.h"

namespace mirel {

// a + b and a * b, made so that when both operands are NaN the result carries
// a's NaN (R tells NA from NaN by the payload). x86 returns the first source
// operand's NaN, but a compiler may swap the operands of a commutative
// operation; these keep them in the written order.
inline double add_in_order(double a, double b) {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__) && \
    (defined(__GNUC__) || defined(__clang__))
  __asm__("addsd %1, %0" : "+x"(a) : "x"(b));
  return a;
#else
  return a + b;
#endif
}

inline double mul_in_order(double a, double b) {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__) && \
    (defined(__GNUC__) || defined(__clang__))
  __asm__("mulsd %1, %0" : "+x"(a) : "x"(b));
  return a;
#else
  return a * b;
#endif
}

// Arrays in cell order (position p of the grid's `cell_records`).
struct CellOrderData {
  const double* xs;
  const double* ys;
  const double* codes;  // species codes as doubles, exact small integers
  const double* bas;    // basal areas
  const int* records;   // record index at each position
};

// The candidate runs of one cell: up to three [begin, end) ranges of
// positions, in scan order. Run `center` is the column of the cell itself,
// the one that holds the focal records.
struct CellRuns {
  int begin[3];
  int end[3];
  int count;
  int center;
};

// What a kernel does with candidates at squared distance exactly 0.
enum class ZeroRule : std::int32_t {
  keep = 0,   // counted like any other neighbour
  drop = 1,   // not a neighbour
  flag = 2,   // reported: the caller raises the error
};

// Per-focal results of `count_cell`: neighbours passing the radius test
// (only conspecific ones when `species`), and of those the ones at squared
// distance 0. `any_zero` tells whether any candidate, of any species, lay at
// squared distance 0.
struct CountOut {
  std::int64_t* within;
  std::int64_t* zero;
  bool any_zero;
};

// Counts for the focal positions focal[0 .. nf), ascending, all in the one
// cell whose candidate runs are `runs`. A focal position is never its own
// candidate.
void count_cell(const CellOrderData& d, const CellRuns& runs, const int* focal, int nf, double rr,
                bool species, bool zeros, CountOut& out);

// Conspecific and total basal area of the focal positions (one sum each per
// focal, added in scan order). Weights are ba or ba / sqrt(d2). Returns true
// when a candidate at squared distance 0 was met and `zero` is `flag`.
bool basal_area_cell(const CellOrderData& d, const CellRuns& runs, const int* focal, int nf,
                     double rr, ZeroRule zero, bool inverse, double* con, double* total);

// Multi-radius sums and counts. `limits` holds, for each radius of the
// sorted table, the largest squared distance whose correctly rounded square
// root does not exceed the radius; the outputs are nf x m, focal-major.
bool multi_radius_cell(const CellOrderData& d, const CellRuns& runs, const int* focal, int nf,
                       double rr, const double* limits, int m, ZeroRule zero, bool inverse,
                       double* con_ba, double* total_ba, std::int64_t* con_count,
                       std::int64_t* total_count);

// Candidates of focal record i (at position `self`) that lie within the
// radius and have a higher record index, in scan order: their positions and
// squared distances are appended to `pos` and `d2`, which must have room for
// every candidate. Returns how many were written.
int decay_candidates(const CellOrderData& d, const CellRuns& runs, int self, int i, double rr,
                     int* pos, double* d2);

// out[q] = exp(factor * arg[q]) for q in [0, count): the product rounded,
// then the exponential. With `vector` the AVX2 exponential of vexp.cpp is
// used, which only vector_exp_matches() may allow: it is true when the CPU
// has AVX2 and FMA and the vector exponential gives the bits of std::exp on
// sample arguments.
void exp_scaled(const double* arg, double factor, int count, double* out, bool vector);
bool vector_exp_matches();

}  // namespace mirel

#endif
