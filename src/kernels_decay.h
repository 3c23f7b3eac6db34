// The decay kernels, one record at a time: the candidates within the radius
// are selected, their weights made by the exponential of vexp.cpp, and each
// pair added to the rows of both records. A fragment of kernels.cpp, built
// once per instruction set after kernels_simd.h (see there).

// The bit that marks a candidate position whose row is not to be updated.
constexpr int kOutside = -2147483647 - 1;

// The two steps of decay_record that run-time choices select, as tables of
// instantiations: the candidate selection (by zero rule) and the update of
// the rows by a chunk of pairs.
using DecaySelect = int (*)(const CellOrderData&, const PositionRanges&, const DecaySetup&, double,
                            double, DecayScratch&, bool&);
using DecayUpdate = void (*)(const DecaySetup&, const DecayRecord&, const int*, const double*, int,
                             int*, double*);

#if MIREL_AVX2
// For each 4-bit lane mask: the 32-bit lanes that bring the kept doubles of a
// 4-double vector to its front, and the numbers of the kept lanes.
struct CompressTable {
  int dbl[16][8];
  int lane[16][4];
};

constexpr CompressTable make_compress_table() {
  CompressTable t{};
  for (int mask = 0; mask < 16; ++mask) {
    int n = 0;
    for (int l = 0; l < 4; ++l) {
      if (mask & (1 << l)) {
        t.dbl[mask][2 * n] = 2 * l;
        t.dbl[mask][2 * n + 1] = 2 * l + 1;
        t.lane[mask][n] = l;
        ++n;
      }
    }
  }
  return t;
}

constexpr CompressTable kCompress = make_compress_table();
#endif

// Appends to pos/d2 the candidates of positions [b, e) that lie within the
// radius of (xi, yi), in order; candidates at squared distance 0 are kept,
// dropped or flagged by `zero`. Positions are stored or-ed with `mark` (0,
// or kOutside for candidates whose rows are not to be updated). pos and d2
// need room for 4 elements past the last candidate (8 for decay_run_wide).
template <ZeroRule zero>
MIREL_INLINE int decay_run(const CellOrderData& d, int b, int e, int mark, double xi, double yi,
                           double rr, int* pos, double* d2out, int count, bool& flagged) {
  int p = b;
#if MIREL_AVX2
  const vd vx = splat(xi);
  const vd vy = splat(yi);
  const vd vrr = splat(rr);
  int zero_bits = 0;
  for (; p + 4 <= e; p += 4) {
    const vd dx = vload(d.xs + p) - vx;
    const vd dy = vload(d.ys + p) - vy;
    const vd xx = dx * dx;
    const vd yy = dy * dy;
    const vd d2 = vadd(xx, yy);
    vm in = ~(d2 > vrr);
    if (zero != ZeroRule::keep) {
      const vm z = (d2 == vd{}) & in;
      zero_bits |= _mm256_movemask_pd((__m256d)z);
      in &= ~z;
    }
    const int mask = _mm256_movemask_pd((__m256d)in);
    const __m256i perm =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kCompress.dbl[mask]));
    _mm256_storeu_ps(reinterpret_cast<float*>(d2out + count),
                     _mm256_permutevar8x32_ps(_mm256_castpd_ps((__m256d)d2), perm));
    const __m128i lanes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompress.lane[mask]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pos + count),
                     _mm_add_epi32(_mm_set1_epi32(p | mark), lanes));
    count += __builtin_popcount(static_cast<unsigned>(mask));
  }
  if (zero == ZeroRule::flag && zero_bits != 0) flagged = true;
#endif
  for (; p < e; ++p) {
    const double dx = d.xs[p] - xi;
    const double dy = d.ys[p] - yi;
    const double xx = dx * dx;
    const double yy = dy * dy;
    const double d2 = sadd(xx, yy);
    bool in = !(d2 > rr);
    if (in && zero != ZeroRule::keep && d2 == 0.0) {
      if (zero == ZeroRule::flag) flagged = true;
      in = false;
    }
    pos[count] = p | mark;
    d2out[count] = d2;
    count += in;
  }
  return count;
}

#if MIREL_AVX2
// The AVX2 build also carries an AVX-512 version of the candidate
// selection, used when the kernel level is avx512: eight candidates at a
// time, the last block of a range masked, so no scalar tail. Each lane makes
// the operations of decay_run, in the same order.
#define MIREL_WIDE __attribute__((target("avx512f,avx512vl,avx512dq,avx2")))

// One block of eight positions from p, of which those in `live`.
// `at` holds the positions p .. p + 7, or-ed with the mark.
template <ZeroRule zero>
MIREL_WIDE inline __attribute__((always_inline)) int decay_block_wide(
    const double* xs, const double* ys, int p, __mmask8 live, __m256i at, __m512d vx,
    __m512d vy, __m512d vrr, int* pos, double* d2out, int count, unsigned& zero_bits) {
  const __m512d dx = _mm512_sub_pd(_mm512_maskz_loadu_pd(live, xs + p), vx);
  const __m512d dy = _mm512_sub_pd(_mm512_maskz_loadu_pd(live, ys + p), vy);
  const __m512d xx = _mm512_mul_pd(dx, dx);
  const __m512d yy = _mm512_mul_pd(dy, dy);
  // xx + yy with xx's NaN kept when both are NaN, as vadd does.
  __m512d d2;
  __asm__("vaddpd %2, %1, %0" : "=v"(d2) : "v"(xx), "v"(yy));
  // Not beyond the radius: NaN distances are kept, as in decay_run.
  __mmask8 in = _mm512_mask_cmp_pd_mask(live, d2, vrr, _CMP_NGT_UQ);
  if (zero != ZeroRule::keep) {
    const __mmask8 z = _mm512_mask_cmp_pd_mask(in, d2, _mm512_setzero_pd(), _CMP_EQ_OQ);
    zero_bits |= z;
    in = static_cast<__mmask8>(in & ~z);
  }
  _mm512_storeu_pd(d2out + count, _mm512_maskz_compress_pd(in, d2));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(pos + count), _mm256_maskz_compress_epi32(in, at));
  return count + __builtin_popcount(in);
}

template <ZeroRule zero>
MIREL_WIDE inline int decay_run_wide(const CellOrderData& d, int b, int e, int mark, double xi,
                                     double yi, double rr, int* pos, double* d2out, int count,
                                     bool& flagged) {
  const __m512d vx = _mm512_set1_pd(xi);
  const __m512d vy = _mm512_set1_pd(yi);
  const __m512d vrr = _mm512_set1_pd(rr);
  // Copied, since the stores below could otherwise alias d's members.
  const double* const xs = d.xs;
  const double* const ys = d.ys;
  const __m256i eight = _mm256_set1_epi32(8);
  __m256i at = _mm256_add_epi32(_mm256_set1_epi32(b | mark),
                                _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  unsigned zero_bits = 0;
  int p = b;
  for (; p + 8 <= e; p += 8) {
    count = decay_block_wide<zero>(xs, ys, p, 0xff, at, vx, vy, vrr, pos, d2out, count,
                                   zero_bits);
    at = _mm256_add_epi32(at, eight);
  }
  if (p < e) {
    const __mmask8 live = static_cast<__mmask8>((1u << (e - p)) - 1);
    count = decay_block_wide<zero>(xs, ys, p, live, at, vx, vy, vrr, pos, d2out, count,
                                   zero_bits);
  }
  if (zero == ZeroRule::flag && zero_bits != 0) flagged = true;
  return count;
}

// decay_run_wide over every range of a record; returns the number kept.
template <ZeroRule zero>
MIREL_WIDE int decay_select_wide(const CellOrderData& d, const PositionRanges& ranges, double xi,
                                 double yi, double rr, int* pos, double* d2out, bool& flagged) {
  int kept = 0;
  for (int k = 0; k < ranges.count; ++k) {
    kept = decay_run_wide<zero>(d, ranges.begin[k], ranges.end[k], ranges.outside[k] ? kOutside : 0,
                                xi, yi, rr, pos, d2out, kept, flagged);
  }
  return kept;
}

// a + b in the lanes of k, a elsewhere. Written out so that the compiler
// keeps a full-width store of the row rather than a slower masked one.
MIREL_WIDE inline __m512d add_lanes(__m512d a, __mmask8 k, __m512d b) {
  __m512d r = a;
  __asm__("vaddpd %2, %1, %0%{%3%}" : "+v"(r) : "v"(a), "v"(b), "Yk"(k));
  return r;
}

// The row update when a row is one 64-byte vector (four conspecific sums,
// then four totals) and no input is NaN: a pair adds its weighted basal
// area to all eight sums of a row, or, masked, to the four totals only, so
// both sums take the pair in one pass, with no branch on the species. With
// no NaN among the inputs the order of the operands of an addition or a
// product cannot change its bits (the only NaN that can arise is the
// default one), so here they are not pinned as in decay_update.
template <bool Own>
MIREL_WIDE void decay_update_row8(const DecaySetup& s, const DecayRecord& r, const int* pos,
                                  const double* weight, int len, int*, double* sums) {
  const double* ba = s.ba;
  const double* code = s.code;
  // The record's species code in the conspecific lanes and NaN in the
  // total lanes: "equal or unordered" then holds in the total lanes for
  // every neighbour, and in the conspecific lanes for the same species
  // (species codes are never NaN), so one comparison picks the lanes.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const __m512d code_i = _mm512_setr_pd(r.code, r.code, r.code, r.code, nan, nan, nan, nan);
  double* own = sums + 8 * static_cast<std::size_t>(r.self);
  // Read only when it is to be updated: another thread may own it.
  __m512d row_i = Own ? _mm512_load_pd(own) : _mm512_setzero_pd();
  const __m512d ba_i = _mm512_set1_pd(r.ba);
#pragma GCC unroll 2
  for (int q = 0; q < len; ++q) {
    const int at = pos[q];
    const std::size_t p = static_cast<unsigned>(at) & ~static_cast<unsigned>(kOutside);
    // The conspecific lanes are chosen by a vector comparison rather than a
    // branch, which the species of a mixed forest would often mispredict.
    __mmask8 lanes;
    __asm__("vcmpeq_uqpd %2%{1to8%}, %1, %0" : "=Yk"(lanes) : "v"(code_i), "m"(code[p]));
    // The zero-masked broadcast with every lane on: the plain one is built
    // on an "undefined" vector that GCC 12 warns about.
    const __m512d w = _mm512_maskz_broadcast_f64x4(
        0xff, _mm256_loadu_pd(weight + 4 * static_cast<std::size_t>(q)));
    if (Own) {
      row_i = add_lanes(row_i, lanes, _mm512_mul_pd(_mm512_set1_pd(ba[p]), w));
    }
    if (at >= 0) {
      double* row_j = sums + 8 * static_cast<std::size_t>(p);
      _mm512_store_pd(row_j, add_lanes(_mm512_load_pd(row_j), lanes, _mm512_mul_pd(w, ba_i)));
    }
  }
  if (Own) _mm512_store_pd(own, row_i);
}

#undef MIREL_WIDE
#endif

// The candidates of every range of a record, into scratch.pos and
// scratch.d2; returns the number kept.
template <ZeroRule zero>
MIREL_TARGET int decay_select(const CellOrderData& d, const PositionRanges& ranges,
                              const DecaySetup& s, double xi, double yi, DecayScratch& scratch,
                              bool& flagged) {
#if MIREL_AVX2
  if (s.wide) {
    return decay_select_wide<zero>(d, ranges, xi, yi, s.rr, scratch.pos, scratch.d2, flagged);
  }
#endif
  int kept = 0;
  for (int k = 0; k < ranges.count; ++k) {
    kept = decay_run<zero>(d, ranges.begin[k], ranges.end[k], ranges.outside[k] ? kOutside : 0,
                           xi, yi, s.rr, scratch.pos, scratch.d2, kept, flagged);
  }
  return kept;
}

// Adds the weighted pairs of a chunk of candidates to the rows, for the
// decay parameters of G vectors starting at vector kb of a half row.
template <int G, bool NanBa, bool Own>
MIREL_INLINE void decay_update(const DecaySetup& s, const DecayRecord& r, const int* pos,
                               const double* weight, int len, int kb, int* same_list,
                               double* sums) {
  // Everything read in the loop is copied first: the stores into the rows
  // could otherwise alias it.
  const std::size_t stride = 2 * static_cast<std::size_t>(s.mp);
  const int mp = s.mp;
  const double* ba = s.ba;
  const double* code = s.code;
  const double code_i = r.code;
  const bool open = r.open;
  double* own_row = sums + stride * static_cast<std::size_t>(r.self) + kb * MIREL_VL;
  double* base = sums + kb * MIREL_VL;
  vd rc[G];
  vd rt[G];
  if (Own) {
    for (int g = 0; g < G; ++g) {
      rc[g] = vload(own_row + g * MIREL_VL);
      rt[g] = vload(own_row + mp + g * MIREL_VL);
    }
  }
  const vd ba_i = splat(r.ba);
  // Totals first; the conspecific pairs, a few in a mixed forest, are listed
  // on the way and taken in a second pass. The conspecific and total sums
  // of a row are separate sums, so each still receives its additions in
  // the same order, and no branch on the species is mispredicted.
  int ns = 0;
  for (int q = 0; q < len; ++q) {
    const int p = pos[q] & ~kOutside;
    const bool same = code[p] == code_i;
    same_list[ns] = q;
    ns += same;
    vd w[G];
    for (int g = 0; g < G; ++g) w[g] = vload(weight + q * mp + (kb + g) * MIREL_VL);
    // The operand orders below only matter when both operands are NaN
    // (which NaN, NA or NaN, comes out); they are kept as they have always
    // been so that results stay bit-identical. When the record's basal area
    // is not NaN, w * ba_i and ba_i * w are the same bits.
    if (Own) {
      const vd ba_j = splat(ba[p]);
      for (int g = 0; g < G; ++g) rt[g] = vadd(rt[g], vmul(ba_j, w[g]));
    }
    if (pos[q] >= 0) {
      double* total_at = base + stride * static_cast<std::size_t>(p) + mp;
      for (int g = 0; g < G; ++g) {
        const vd bw = NanBa && !(open && !same) ? vmul(ba_i, w[g]) : vmul(w[g], ba_i);
        vstore(total_at + g * MIREL_VL, vadd(bw, vload(total_at + g * MIREL_VL)));
      }
    }
  }
  for (int k = 0; k < ns; ++k) {
    const int q = same_list[k];
    const int p = pos[q] & ~kOutside;
    vd w[G];
    for (int g = 0; g < G; ++g) w[g] = vload(weight + q * mp + (kb + g) * MIREL_VL);
    if (Own) {
      const vd ba_j = splat(ba[p]);
      for (int g = 0; g < G; ++g) rc[g] = vadd(vmul(ba_j, w[g]), rc[g]);
    }
    if (pos[q] >= 0) {
      double* con_at = base + stride * static_cast<std::size_t>(p);
      for (int g = 0; g < G; ++g) {
        vstore(con_at + g * MIREL_VL, vadd(vmul(w[g], ba_i), vload(con_at + g * MIREL_VL)));
      }
    }
  }
  if (Own) {
    for (int g = 0; g < G; ++g) {
      vstore(own_row + g * MIREL_VL, rc[g]);
      vstore(own_row + mp + g * MIREL_VL, rt[g]);
    }
  }
}

template <bool NanBa, bool Own>
MIREL_TARGET void decay_update_all(const DecaySetup& s, const DecayRecord& r, const int* pos,
                                   const double* weight, int len, int* same_list, double* sums) {
  const int nb = s.mp / MIREL_VL;
  for (int kb = 0; kb < nb; kb += 2) {
    if (nb - kb >= 2) {
      decay_update<2, NanBa, Own>(s, r, pos, weight, len, kb, same_list, sums);
    } else {
      decay_update<1, NanBa, Own>(s, r, pos, weight, len, kb, same_list, sums);
    }
  }
}

// out[q * mp + k] = weight[k * kDecayChunk + q] for the len candidates of a
// chunk and every k < mp: the weights of one pair side by side.
MIREL_INLINE void transpose_weights(const double* weight, int mp, int len, double* out) {
  int q = 0;
#if MIREL_AVX2
  for (; q + 4 <= len; q += 4) {
    for (int k = 0; k < mp; k += 4) {
      const double* w = weight + static_cast<std::size_t>(k) * kDecayChunk + q;
      const __m256d r0 = _mm256_loadu_pd(w);
      const __m256d r1 = _mm256_loadu_pd(w + kDecayChunk);
      const __m256d r2 = _mm256_loadu_pd(w + 2 * kDecayChunk);
      const __m256d r3 = _mm256_loadu_pd(w + 3 * kDecayChunk);
      const __m256d t0 = _mm256_unpacklo_pd(r0, r1);  // r0[0] r1[0] r0[2] r1[2]
      const __m256d t1 = _mm256_unpackhi_pd(r0, r1);  // r0[1] r1[1] r0[3] r1[3]
      const __m256d t2 = _mm256_unpacklo_pd(r2, r3);
      const __m256d t3 = _mm256_unpackhi_pd(r2, r3);
      double* o = out + static_cast<std::size_t>(q) * mp + k;
      _mm256_storeu_pd(o, _mm256_permute2f128_pd(t0, t2, 0x20));
      _mm256_storeu_pd(o + mp, _mm256_permute2f128_pd(t1, t3, 0x20));
      _mm256_storeu_pd(o + 2 * mp, _mm256_permute2f128_pd(t0, t2, 0x31));
      _mm256_storeu_pd(o + 3 * mp, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
  }
#endif
  for (; q < len; ++q) {
    for (int k = 0; k < mp; ++k) {
      out[static_cast<std::size_t>(q) * mp + k] =
          weight[static_cast<std::size_t>(k) * kDecayChunk + q];
    }
  }
}

MIREL_TARGET bool decay_record(const CellOrderData& d, const PositionRanges& ranges,
                               const DecaySetup& s, const DecayRecord& r, DecayScratch& scratch,
                               double* sums) {
  // By zero rule.
  static constexpr DecaySelect selects[3] = {decay_select<ZeroRule::keep>,
                                             decay_select<ZeroRule::drop>,
                                             decay_select<ZeroRule::flag>};
  // By [the record's basal area is NaN][its own row takes the pairs].
  static constexpr DecayUpdate updates[2][2] = {
      {decay_update_all<false, false>, decay_update_all<false, true>},
      {decay_update_all<true, false>, decay_update_all<true, true>}};
  DecayUpdate update = updates[r.ba != r.ba][r.own];
#if MIREL_AVX2
  // The whole-row update, by [its own row takes the pairs].
  static constexpr DecayUpdate row_updates[2] = {decay_update_row8<false>,
                                                 decay_update_row8<true>};
  if (s.row8) update = row_updates[r.own];
#endif
  bool flagged = false;
  const int kept =
      selects[static_cast<int>(s.zero)](d, ranges, s, d.xs[r.self], d.ys[r.self], scratch, flagged);
  if (flagged) return true;
  for (int q0 = 0; q0 < kept; q0 += kDecayChunk) {
    const int len = kept - q0 < kDecayChunk ? kept - q0 : kDecayChunk;
    double* d2 = scratch.d2 + q0;
    // The vector exponential takes whole blocks: the last one is filled
    // with a squared distance of 1, whose weights are never read.
    const int width = s.exp_width;
    const int blocks = width > 0 ? (len + width - 1) / width * width : len;
    for (int q = len; q < blocks; ++q) d2[q] = 1.0;
    // For the whole-row update the weights of a pair come side by side
    // straight out of the exponential when it can make them so; otherwise
    // they are made factor by factor and turned.
    if (!(s.row8 && exp_pairs(d2, s.normal, s.factor, s.m, blocks, scratch.pair_weight, width))) {
      exp_weights(d2, s.normal, s.factor, s.m, blocks, scratch.arg, scratch.weight, kDecayChunk,
                  width);
      transpose_weights(scratch.weight, s.mp, len, scratch.pair_weight);
    }
    update(s, r, scratch.pos + q0, scratch.pair_weight, len, scratch.same, sums);
  }
  return false;
}

#undef MIREL_INLINE
#undef MIREL_UNROLL_VECTORS
