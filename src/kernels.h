// Vectorised neighbourhood kernels on plain arrays in cell order.
//
// The kernels know nothing of R. They read the coordinates (and, where a
// statistic needs them, species codes and basal areas) copied into the
// grid's cell order, and are called once per cell, or once per record for
// the decay sums. Two builds of every kernel exist: a portable one and, on
// x86-64 with GCC or clang, one for AVX2 picked at run time, which also
// selects the decay sums' candidates with AVX-512 where the CPU has it. All
// make the same floating-point operations in the same order, so they give
// bit-identical results.
#ifndef MIREL_KERNELS_H
#define MIREL_KERNELS_H

#include <cstdint>

#include "fp_contract.h"

namespace mirel {

// a + b and a * b, made so that when both operands are NaN the result carries
// a's NaN (R tells NA from NaN by the payload). x86 returns the first source
// operand's NaN, but a compiler may swap the operands of a commutative
// operation; these keep them in the written order. Where the compiler may
// use AVX, the VEX forms are written: mixing legacy SSE instructions with
// AVX code costs a state transition on many CPUs.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__) && \
    (defined(__GNUC__) || defined(__clang__))
#define MIREL_ASM_SSE2 1
#else
#define MIREL_ASM_SSE2 0
#endif

inline double add_in_order(double a, double b) {
#if MIREL_ASM_SSE2 && defined(__AVX__)
  double r;
  __asm__("vaddsd %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
  return r;
#elif MIREL_ASM_SSE2
  __asm__("addsd %1, %0" : "+x"(a) : "x"(b));
  return a;
#else
  return a + b;
#endif
}

inline double mul_in_order(double a, double b) {
#if MIREL_ASM_SSE2 && defined(__AVX__)
  double r;
  __asm__("vmulsd %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
  return r;
#elif MIREL_ASM_SSE2
  __asm__("mulsd %1, %0" : "+x"(a) : "x"(b));
  return a;
#else
  return a * b;
#endif
}

// The instruction sets the kernels may use. Every level gives the same bits;
// the higher ones are faster.
enum class KernelLevel : std::int32_t {
  portable = 0,  // no assumption beyond the compiler's baseline
  avx2 = 1,      // AVX2 and FMA
  avx512 = 2,    // AVX2, FMA and AVX-512 F, VL, DQ
};

// The level used by the kernels: the highest the CPU supports, or lower when
// limit_kernels asked for it. The limit lasts until the next call of
// limit_kernels; the routines set it at every call.
KernelLevel kernel_level();
void limit_kernels(KernelLevel highest);

// Arrays in cell order (position p of the grid's `cell_records`).
struct CellOrderData {
  const double* xs;
  const double* ys;
  const double* codes;  // species codes as doubles, exact small integers
  const double* bas;    // basal areas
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

// Decay sums, computed record by record: each unordered pair of neighbours
// is weighted once, from its lower index, and both rows take the pair.
// A row is 2 mp doubles (mp = m rounded up to a multiple of 4): mp
// conspecific sums, then mp totals; the sums array holds one row per
// cell-order position.
constexpr int kDecayChunk = 512;

struct DecaySetup {
  const double* ba;      // basal area of each position
  const double* code;    // species code of each position
  const double* factor;  // m kernel factors
  int m;
  int mp;
  bool normal;    // exponential-normal: the exponent is factor * -d2
  int exp_width;  // see exp_weights
  bool wide;      // candidates selected with AVX-512
  ZeroRule zero;
  double rr;
  bool row8;  // rows updated by decay_update_row8: AVX-512, mp 4, finite coordinates,
              // no NaN basal area
};

struct DecayRecord {
  int self;     // the record's position
  bool open;    // its row is not closed by the edge correction
  bool own;     // its own row is to take the pairs
  double ba;    // its basal area
  double code;  // its species code
};

// Scratch owned by the caller: pos and d2 with room for every candidate of
// a record plus 8, arg for kDecayChunk values, weight for kDecayChunk * mp
// values with rows m .. mp - 1 set to 0.0, pair_weight for as many, same for
// kDecayChunk values.
struct DecayScratch {
  int* pos;
  double* d2;
  double* arg;
  double* weight;
  double* pair_weight;
  int* same;
};

// Ranges [begin, end) of positions, in scan order: the candidates of one
// record that have a higher index, cell by cell. The rows of the candidates
// of a range marked `outside` do not take the pairs.
// At most 9 cells, of which the two that hold the ends of a part of a tile
// (see decay.cpp) may each be cut in up to three ranges.
constexpr int kMostRanges = 16;

struct PositionRanges {
  int begin[kMostRanges];
  int end[kMostRanges];
  bool outside[kMostRanges];
  int count;
};

// Pairs of the record at r.self with the candidates of `ranges` that lie
// within the radius, in order. Of `d` only the coordinates are read; what a
// pair needs about the neighbour comes from s.ba and s.code. Returns true, before
// touching any row, when a coincident pair was met and `zero` is `flag`.
bool decay_record(const CellOrderData& d, const PositionRanges& ranges, const DecaySetup& s,
                  const DecayRecord& r, DecayScratch& scratch, double* sums);

// The weights of `count` pairs for the m factors: arg[q] = -d2[q] when
// `normal`, else -sqrt(d2[q]), and out[k * stride + q] =
// exp(factor[k] * arg[q]), the product rounded, then the exponential of
// vexp.cpp, which gives the same bits on every platform and at every
// width. `width` is the number of lanes of its vector versions: 4 (AVX2
// and FMA), 8 (AVX-512) or 0 (scalar); vector_exp_width gives the one for a
// kernel level, which must be one the CPU has.
void exp_weights(const double* d2, bool normal, const double* factor, int m, int count,
                 double* arg, double* out, std::size_t stride, int width);
int vector_exp_width(KernelLevel level);

// The weights of `count` pairs (a multiple of 8), pair by pair:
// out[4 * q + k] as out[k * stride + q] of exp_weights for k < m, and 0.0
// for m <= k < 4. Only made when `width` is 8 and m <= 4; returns whether
// it was.
bool exp_pairs(const double* d2, bool normal, const double* factor, int m, int count,
               double* out, int width);

}  // namespace mirel

#endif
