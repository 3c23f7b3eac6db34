// The cell kernels: counts, basal areas within one radius, and counts and
// basal areas for several radii. A fragment of kernels.cpp, built once per
// instruction set after kernels_simd.h (see there).
//
// The kernels put up to kLanes focal records of one cell side by side, one
// per vector lane, and walk the cell's candidates once for all of them:
// every focal record of a cell has the same candidates in the same order, so
// each lane adds its own contributions in exactly the scan order. A lane whose
// candidate fails the tests adds +0.0 bits (or 0 to a count), which leaves the
// sum unchanged: a sum that starts at +0.0 is never -0.0, so adding +0.0 is an
// identity, NaN payloads included.
//
// Each loads a block of focal records, feeds every candidate to the
// statistic's Op in scan order and stores the Op's results: counts and
// basal areas through one skeleton (scan_cell), the multi-radius kernel in
// passes of kRadii radii per block (written out: GCC 12 fails with an
// internal error on that kernel in the skeleton's form). The run-time
// choices (species, zero rule, weights) select an instantiation from a
// table.

// Up to kLanes focal records of one cell, one per lane. Unused lanes hold NaN
// coordinates and a NaN species code: they never meet a squared distance of 0
// nor a conspecific, and their results are discarded.
struct FocalBlock {
  vd x[kVectors];
  vd y[kVectors];
  vd code[kVectors];
  int self[kLanes];
  int lanes;
};

MIREL_INLINE void load_block(const CellOrderData& d, const int* focal, int lanes,
                             FocalBlock& f) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Lane by lane into arrays first, then whole vectors: writing single
  // lanes of a vector not yet set would read it first.
  double x[kLanes];
  double y[kLanes];
  double code[kLanes];
  f.lanes = lanes;
  for (int q = 0; q < kLanes; ++q) {
    if (q < lanes) {
      const int p = focal[q];
      f.self[q] = p;
      x[q] = d.xs[p];
      y[q] = d.ys[p];
      code[q] = d.codes != nullptr ? d.codes[p] : 0.0;
    } else {
      x[q] = nan;
      y[q] = nan;
      code[q] = nan;
    }
  }
  for (int k = 0; k < kVectors; ++k) {
    f.x[k] = vload(x + k * MIREL_VL);
    f.y[k] = vload(y + k * MIREL_VL);
    f.code[k] = vload(code + k * MIREL_VL);
  }
}

// Feeds every candidate of the block to op.step, in scan order. In the
// centre run a focal record meets its own position: that candidate is fed
// with the focal record's lane switched off.
template <class Op>
MIREL_INLINE void scan_block(const CellRuns& runs, const FocalBlock& f, Op& op) {
  for (int r = 0; r < runs.count; ++r) {
    int b = runs.begin[r];
    const int e = runs.end[r];
    if (r == runs.center) {
      for (int q = 0; q < f.lanes; ++q) {
        const int s = f.self[q];
        for (int p = b; p < s; ++p) op.step(p, nullptr);
        vm allow[kVectors];
        for (int k = 0; k < kVectors; ++k) allow[k] = all_lanes();
        allow[q / MIREL_VL][q % MIREL_VL] = 0;
        op.step(s, allow);
        b = s + 1;
      }
    }
    for (int p = b; p < e; ++p) op.step(p, nullptr);
  }
}

// Squared distances from a candidate at (px, py) to the block's records.
struct BlockDistances {
  vd d2[kVectors];
};

MIREL_INLINE void distances(const FocalBlock& f, double cx, double cy, BlockDistances& out) {
  const vd px = splat(cx);
  const vd py = splat(cy);
  for (int k = 0; k < kVectors; ++k) {
    const vd dx = px - f.x[k];
    const vd dy = py - f.y[k];
    const vd xx = dx * dx;
    const vd yy = dy * dy;
    out.d2[k] = vadd(xx, yy);
  }
}

// What the count and basal-area kernels are asked: the squared radius.
struct CellParams {
  double rr;
};

// The skeleton of the count and basal-area kernels. The focal records are
// taken in blocks of kLanes; for each block an Op is made, fed every
// candidate in scan order and asked to store its results. Returns whether an
// Op flagged a lane.
template <class Op>
MIREL_INLINE bool scan_cell(const CellOrderData& d, const CellRuns& runs, const int* focal, int nf,
                            const CellParams& params, typename Op::Out& out) {
  vm flagged = no_lanes();
  for (int b = 0; b < nf; b += kLanes) {
    const int lanes = nf - b < kLanes ? nf - b : kLanes;
    FocalBlock f;
    load_block(d, focal + b, lanes, f);
    Op op(d, f, params);
    scan_block(runs, f, op);
    op.store(b, lanes, out);
    flagged |= op.flagged;
  }
  return any(flagged);
}

// ---------------------------------------------------------------------------
// Counts. `flagged` collects the lanes that met a candidate at squared
// distance 0 within the radius, of any species.

template <bool Species, bool Zeros>
struct CountOp {
  using Out = CountOut;
  const CellOrderData& d;
  const FocalBlock& f;
  vd rr;
  vm within[kVectors];
  vm zero[kVectors];
  vm flagged;

  MIREL_INLINE CountOp(const CellOrderData& data, const FocalBlock& block, const CellParams& p)
      : d(data), f(block), rr(splat(p.rr)), flagged(no_lanes()) {
    for (int k = 0; k < kVectors; ++k) {
      within[k] = no_lanes();
      zero[k] = no_lanes();
    }
  }

  MIREL_INLINE void step(int p, const vm* allow) {
    BlockDistances bd;
    distances(f, d.xs[p], d.ys[p], bd);
    vd pc;
    if (Species) pc = splat(d.codes[p]);
    MIREL_UNROLL_VECTORS
    for (int k = 0; k < kVectors; ++k) {
      const vd d2 = bd.d2[k];
      vm in = ~(d2 > rr);
      if (allow != nullptr) in &= allow[k];
      vm z = no_lanes();
      if (Zeros) {
        z = (d2 == vd{}) & in;
        flagged |= z;
      }
      if (Species) {
        const vm same = pc == f.code[k];
        in &= same;
        z &= same;
      }
      within[k] -= in;
      if (Zeros) zero[k] -= z;
    }
  }

  MIREL_INLINE void store(int b, int lanes, CountOut& out) const {
    for (int q = 0; q < lanes; ++q) {
      out.within[b + q] = within[q / MIREL_VL][q % MIREL_VL];
      out.zero[b + q] = zero[q / MIREL_VL][q % MIREL_VL];
    }
  }
};

// ---------------------------------------------------------------------------
// Neighbour tests shared by the basal-area kernels: the radius test, the
// lane mask, and the zero-distance rule. Returns the lanes that take the
// candidate; coincident lanes are dropped or, with `flag`, reported in
// `flagged` (`Inverse` makes coincident records an error under `keep` too).

template <ZeroRule Zero, bool Inverse>
MIREL_INLINE vm neighbours(vd d2, vd rr, const vm* allow, int k, vm& flagged) {
  vm in = ~(d2 > rr);
  if (allow != nullptr) in &= allow[k];
  if (Zero == ZeroRule::drop) {
    in &= ~(d2 == vd{});
  } else if (Zero == ZeroRule::flag || Inverse) {
    flagged |= (d2 == vd{}) & in;
  }
  return in;
}

// ---------------------------------------------------------------------------
// Basal area within one radius.

struct BasalOut {
  double* con;
  double* total;
};

template <bool Inverse, ZeroRule Zero>
struct BasalOp {
  using Out = BasalOut;
  const CellOrderData& d;
  const FocalBlock& f;
  vd rr;
  vd con[kVectors];
  vd total[kVectors];
  vm flagged;

  MIREL_INLINE BasalOp(const CellOrderData& data, const FocalBlock& block, const CellParams& p)
      : d(data), f(block), rr(splat(p.rr)), flagged(no_lanes()) {
    for (int k = 0; k < kVectors; ++k) con[k] = total[k] = vd{};
  }

  MIREL_INLINE void step(int p, const vm* allow) {
    BlockDistances bd;
    distances(f, d.xs[p], d.ys[p], bd);
    const vd ba = splat(d.bas[p]);
    const vd pc = splat(d.codes[p]);
    MIREL_UNROLL_VECTORS
    for (int k = 0; k < kVectors; ++k) {
      const vd d2 = bd.d2[k];
      const vm in = neighbours<Zero, Inverse>(d2, rr, allow, k, flagged);
      if (Inverse) {
        if (!any(in)) continue;
        const vd w = ba / vsqrt(d2);
        total[k] = vadd(total[k], keep(w, in));
        con[k] = vadd(con[k], keep(w, in & (pc == f.code[k])));
      } else {
        total[k] = vadd(total[k], keep(ba, in));
        con[k] = vadd(con[k], keep(ba, in & (pc == f.code[k])));
      }
    }
  }

  MIREL_INLINE void store(int b, int lanes, BasalOut& out) const {
    for (int q = 0; q < lanes; ++q) {
      out.con[b + q] = con[q / MIREL_VL][q % MIREL_VL];
      out.total[b + q] = total[q / MIREL_VL][q % MIREL_VL];
    }
  }
};

// ---------------------------------------------------------------------------
// Several radii at once. A candidate that passes the largest radius counts
// for radius t when !(d2 > limits[t]), which is the same as
// !(sqrt(d2) > radius[t]) for every d2, NaN included (see multi_radius_cell
// in kernels.h). Radii are taken kRadii at a time, one pass each; each pass
// rescans the candidates, so each accumulator still receives its
// contributions in scan order.

constexpr int kRadii = 4;

template <bool Inverse, ZeroRule Zero>
struct MultiOp {
  const CellOrderData& d;
  const FocalBlock& f;
  vd rr;
  const double* limits;
  int m;  // radii in this group, at most kRadii
  vd con_ba[kRadii][kVectors];
  vd total_ba[kRadii][kVectors];
  vm con_count[kRadii][kVectors];
  vm total_count[kRadii][kVectors];
  vm flagged;

  MIREL_INLINE void step(int p, const vm* allow) {
    BlockDistances bd;
    distances(f, d.xs[p], d.ys[p], bd);
    const vd ba = splat(d.bas[p]);
    const vd pc = splat(d.codes[p]);
    MIREL_UNROLL_VECTORS
    for (int k = 0; k < kVectors; ++k) {
      const vd d2 = bd.d2[k];
      const vm in = neighbours<Zero, Inverse>(d2, rr, allow, k, flagged);
      if (!any(in)) continue;
      const vd w = Inverse ? ba / vsqrt(d2) : ba;
      const vm same = pc == f.code[k];
      for (int t = 0; t < m; ++t) {
        const vm in_t = in & ~(d2 > splat(limits[t]));
        const vm con_t = in_t & same;
        total_ba[t][k] = vadd(total_ba[t][k], keep(w, in_t));
        total_count[t][k] -= in_t;
        con_ba[t][k] = vadd(con_ba[t][k], keep(w, con_t));
        con_count[t][k] -= con_t;
      }
    }
  }
};

template <bool Inverse, ZeroRule Zero>
MIREL_TARGET bool multi_radius_cell_impl(const CellOrderData& d, const CellRuns& runs,
                                         const int* focal, int nf, double rr,
                                         const double* limits, int m, double* con_ba,
                                         double* total_ba, std::int64_t* con_count,
                                         std::int64_t* total_count) {
  vm flagged = no_lanes();
  for (int b = 0; b < nf; b += kLanes) {
    const int lanes = nf - b < kLanes ? nf - b : kLanes;
    FocalBlock f;
    load_block(d, focal + b, lanes, f);
    for (int t0 = 0; t0 < m; t0 += kRadii) {
      const int mt = m - t0 < kRadii ? m - t0 : kRadii;
      MultiOp<Inverse, Zero> op{d, f, splat(rr), limits + t0, mt, {}, {}, {}, {}, no_lanes()};
      for (int t = 0; t < kRadii; ++t) {
        for (int k = 0; k < kVectors; ++k) {
          op.con_ba[t][k] = op.total_ba[t][k] = vd{};
          op.con_count[t][k] = op.total_count[t][k] = no_lanes();
        }
      }
      scan_block(runs, f, op);
      for (int q = 0; q < lanes; ++q) {
        const int k = q / MIREL_VL;
        const int l = q % MIREL_VL;
        for (int t = 0; t < mt; ++t) {
          const std::size_t e = static_cast<std::size_t>(b + q) * m + t0 + t;
          con_ba[e] = op.con_ba[t][k][l];
          total_ba[e] = op.total_ba[t][k][l];
          con_count[e] = op.con_count[t][k][l];
          total_count[e] = op.total_count[t][k][l];
        }
      }
      flagged |= op.flagged;
    }
  }
  return any(flagged);
}

// ---------------------------------------------------------------------------
// The kernels of kernels.h, each an instantiation of scan_cell picked from a
// table by the run-time choices.

template <class Op>
MIREL_TARGET bool cell_kernel(const CellOrderData& d, const CellRuns& runs, const int* focal,
                              int nf, const CellParams& params, typename Op::Out& out) {
  return scan_cell<Op>(d, runs, focal, nf, params, out);
}

template <class Out>
using CellKernel = bool (*)(const CellOrderData&, const CellRuns&, const int*, int,
                            const CellParams&, Out&);

MIREL_TARGET void count_cell(const CellOrderData& d, const CellRuns& runs, const int* focal, int nf,
                             double rr, bool species, bool zeros, CountOut& out) {
  // By [species][zeros].
  static constexpr CellKernel<CountOut> kernels[2][2] = {
      {cell_kernel<CountOp<false, false>>, cell_kernel<CountOp<false, true>>},
      {cell_kernel<CountOp<true, false>>, cell_kernel<CountOp<true, true>>}};
  if (kernels[species][zeros](d, runs, focal, nf, CellParams{rr}, out)) {
    out.any_zero = true;
  }
}

MIREL_TARGET bool basal_area_cell(const CellOrderData& d, const CellRuns& runs, const int* focal,
                                  int nf, double rr, ZeroRule zero, bool inverse, double* con,
                                  double* total) {
  // By [inverse][zero rule].
  static constexpr CellKernel<BasalOut> kernels[2][3] = {
      {cell_kernel<BasalOp<false, ZeroRule::keep>>, cell_kernel<BasalOp<false, ZeroRule::drop>>,
       cell_kernel<BasalOp<false, ZeroRule::flag>>},
      {cell_kernel<BasalOp<true, ZeroRule::keep>>, cell_kernel<BasalOp<true, ZeroRule::drop>>,
       cell_kernel<BasalOp<true, ZeroRule::flag>>}};
  BasalOut out{con, total};
  return kernels[inverse][static_cast<int>(zero)](d, runs, focal, nf, CellParams{rr},
                                                   out);
}

MIREL_TARGET bool multi_radius_cell(const CellOrderData& d, const CellRuns& runs, const int* focal,
                                    int nf, double rr, const double* limits, int m, ZeroRule zero,
                                    bool inverse, double* con_ba, double* total_ba,
                                    std::int64_t* con_count, std::int64_t* total_count) {
  // By [inverse][zero rule].
  using Kernel = bool (*)(const CellOrderData&, const CellRuns&, const int*, int, double,
                          const double*, int, double*, double*, std::int64_t*, std::int64_t*);
  static constexpr Kernel kernels[2][3] = {
      {multi_radius_cell_impl<false, ZeroRule::keep>, multi_radius_cell_impl<false, ZeroRule::drop>,
       multi_radius_cell_impl<false, ZeroRule::flag>},
      {multi_radius_cell_impl<true, ZeroRule::keep>, multi_radius_cell_impl<true, ZeroRule::drop>,
       multi_radius_cell_impl<true, ZeroRule::flag>}};
  return kernels[inverse][static_cast<int>(zero)](d, runs, focal, nf, rr, limits, m, con_ba,
                                                   total_ba, con_count, total_count);
}
