// Basal-area sums of every record's neighbourhood: for several radii at once,
// for one radius (plain or inverse-distance weights), and with an exponential
// or exponential-normal distance decay for several decay parameters.
//
// Every sum starts at 0.0 and receives one double addition per contribution,
// in the order the candidate scan meets the neighbours, so the same input
// always gives bit-identical results.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "grid.h"
#include "species.h"

namespace mirel {
namespace {

[[noreturn]] void stop_include_inverse() {
  Rcpp::stop(
      "`zero_distance = 'include'` is undefined for inverse-distance weighting; use 'exclude'");
}

// Per-record vectors of the basal-area statistics must all describe the n
// records of `x`.
int basal_area_records(const Rcpp::CharacterVector& species, const Rcpp::NumericVector& x,
                       const Rcpp::NumericVector& y, const Rcpp::NumericVector& ba) {
  const int n = record_count(x.size(), "x");
  check_same_length(y.size(), n, "y", "x");
  check_same_length(species.size(), n, "species", "x");
  check_same_length(ba.size(), n, "ba", "x");
  return n;
}

// The kernels' reading of the zero-distance policy.
ZeroRule zero_rule(ZeroDistancePolicy policy) {
  switch (policy) {
    case ZeroDistancePolicy::exclude:
      return ZeroRule::drop;
    case ZeroDistancePolicy::error:
      return ZeroRule::flag;
    default:
      return ZeroRule::keep;
  }
}

// Raised when a kernel met a coincident pair it could not take: under
// `error`, or under `include` with inverse-distance weights.
[[noreturn]] void stop_zero_distance(ZeroDistancePolicy policy) {
  if (policy == ZeroDistancePolicy::error) stop_identical_coordinates();
  stop_include_inverse();
}

// The largest squared distance d2 whose correctly rounded square root is at
// most r (r positive and finite). Square roots are monotone, so for every d2,
// NaN included, !(d2 > sqrt_limit(r)) holds exactly when !(sqrt(d2) > r):
// comparing squared distances with the limit picks the same radii as
// comparing the distances with the radii, without a square root per pair.
double sqrt_limit(double r) {
  const double largest = std::numeric_limits<double>::max();
  double t = r * r;
  if (!(t <= largest)) t = largest;
  while (t > 0.0 && std::sqrt(t) > r) t = std::nextafter(t, 0.0);
  while (t < largest) {
    const double up = std::nextafter(t, largest);
    if (std::sqrt(up) > r) break;
    t = up;
  }
  return t;
}

bool no_nan(const double* v, std::size_t n) {
  bool nan = false;
  for (std::size_t i = 0; i < n; ++i) nan |= v[i] != v[i];
  return !nan;
}

bool all_finite(const double* v, std::size_t n) {
  const double largest = std::numeric_limits<double>::max();
  bool finite = true;
  for (std::size_t i = 0; i < n; ++i) finite &= std::fabs(v[i]) <= largest;
  return finite;
}

// An array owned by one call, aligned to 64 bytes, zero-filled unless asked
// not to be. A large one is aligned to huge pages and advised to use them.
template <typename T>
class ScratchArray {
  static_assert(std::is_trivially_copyable<T>::value, "plain data only");

 public:
  ScratchArray() = default;
  explicit ScratchArray(std::size_t n, bool zero = true) {
    const std::size_t bytes = (n > 0 ? n : 1) * sizeof(T);
    const std::size_t align = MIREL_HUGE_PAGES && bytes >= kHugeFrom ? kHugePage : 64;
    const std::size_t size = (bytes + align - 1) / align * align;
    store_ = std::malloc(size + align);
    if (store_ == nullptr) throw std::bad_alloc();
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(store_);
    data_ = reinterpret_cast<T*>((at + align - 1) / align * align);
    advise_huge_pages(data_, size);
    if (zero) std::memset(static_cast<void*>(data_), 0, bytes);
  }
  ~ScratchArray() { std::free(store_); }
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;
  ScratchArray(ScratchArray&& other) noexcept : store_(other.store_), data_(other.data_) {
    other.store_ = nullptr;
    other.data_ = nullptr;
  }
  ScratchArray& operator=(ScratchArray&& other) noexcept {
    std::swap(store_, other.store_);
    std::swap(data_, other.data_);
    return *this;
  }
  T* data() { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  void* store_ = nullptr;
  T* data_ = nullptr;
};

using ScratchDoubles = ScratchArray<double>;

// Cells per tile for the decay sums: aimed at about this many records a
// tile, so that the rows a sweep updates (64 bytes a record with up to
// four decay parameters, 1 MB a tile) stay in a core's own cache. Smaller
// tiles fit closer caches but split more pairs between tiles.
constexpr double kTileRecords = 16384;

// The tile size: kTileRecords, or the R option "mirel.decay_tile_records"
// when it is a positive number. The option lets the tests and benchmarks cut
// small plots into many tiles; the sums do not depend on it.
double tile_records() {
  SEXP opt = Rf_GetOption1(Rf_install("mirel.decay_tile_records"));
  if ((TYPEOF(opt) == REALSXP || TYPEOF(opt) == INTSXP) && Rf_length(opt) == 1) {
    const double v = Rf_asReal(opt);
    if (v > 0.0) return v;
  }
  return kTileRecords;
}

// What a sweep needs to know about a record, gathered while the plan is
// made so that the sweep, which meets the records in an order unrelated to
// memory, reads them from one place.
struct Visit {
  int position;  // in cell order
  int cell;      // c + nx * r
  int open;      // its row is not closed by the edge correction
};

// Tiles of tw x th grid cells, numbered tc + tx * tr, and for each tile, in
// increasing index, the records its sweep visits: those of its cells and of
// the ring of cells around it.
struct TilePlan {
  int tw = 1;
  int th = 1;
  int tx = 1;
  int ty = 1;
  std::vector<std::size_t> start;  // tx * ty + 1 offsets into `visits`
  ScratchArray<Visit> visits;
};

// `open(i)` tells whether record i's row is open.
template <typename Open>
TilePlan plan_tiles(const SpatialGrid& g, double target, Open&& open) {
  TilePlan plan;
  const std::size_t n = g.cell_records.size();
  const double cells = static_cast<double>(g.nx) * g.ny;
  const double per_cell = static_cast<double>(n) / cells;
  // At least 3 x 3 cells: smaller tiles would not keep a record's cells
  // together and would split most pairs between tiles.
  const double want = per_cell > 0.0 ? std::max(9.0, target / per_cell) : cells;
  plan.th = static_cast<int>(std::min<double>(g.ny, std::max(1.0, std::floor(std::sqrt(want)))));
  plan.tw = static_cast<int>(std::min<double>(g.nx, std::max(1.0, std::floor(want / plan.th))));
  plan.tx = (g.nx + plan.tw - 1) / plan.tw;
  plan.ty = (g.ny + plan.th - 1) / plan.th;
  // Counting sort by tile, stable in the index; a record on a tile's border
  // also joins the tiles beside it. Which tiles a record joins depends only
  // on its cell, so it is worked out once per cell: the lowest tile, and
  // whether the record also joins the next tile across (bit 0) and up (bit 1).
  // A tile is at least 3 cells wide and high unless it spans the grid, so a
  // cell borders at most one other tile each way.
  const std::size_t cells_n = static_cast<std::size_t>(g.nx) * static_cast<std::size_t>(g.ny);
  std::vector<std::uint32_t> joins(cells_n);
  for (int row = 0; row < g.ny; ++row) {
    const int tr = row / plan.th;
    const int r_lo = tr > 0 && row == tr * plan.th ? tr - 1 : tr;
    const int r_hi = tr + 1 < plan.ty && row == (tr + 1) * plan.th - 1 ? tr + 1 : tr;
    const bool up = r_hi > r_lo;
    for (int col = 0; col < g.nx; ++col) {
      const int tc = col / plan.tw;
      const int c_lo = tc > 0 && col == tc * plan.tw ? tc - 1 : tc;
      const int c_hi = tc + 1 < plan.tx && col == (tc + 1) * plan.tw - 1 ? tc + 1 : tc;
      const bool across = c_hi > c_lo;
      // Tiles number far fewer than 2^30: each has at least 9 cells.
      const std::uint32_t first = static_cast<std::uint32_t>(c_lo + plan.tx * r_lo);
      joins[static_cast<std::size_t>(col) + static_cast<std::size_t>(g.nx) * row] =
          first << 2 | (across ? 1u : 0u) | (up ? 2u : 0u);
    }
  }
  const std::size_t tx = static_cast<std::size_t>(plan.tx);
  auto each_tile = [&](int i, auto&& add) {
    const std::uint32_t j = joins[static_cast<std::size_t>(g.point_cell[i])];
    const std::size_t t = j >> 2;
    add(t);
    if (j & 1u) add(t + 1);
    if (j & 2u) {
      add(t + tx);
      if (j & 1u) add(t + tx + 1);
    }
  };
  const std::size_t tiles = static_cast<std::size_t>(plan.tx) * plan.ty;
  std::vector<std::size_t> fill(tiles + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    each_tile(static_cast<int>(i), [&](std::size_t t) { ++fill[t + 1]; });
  }
  for (std::size_t t = 0; t < tiles; ++t) fill[t + 1] += fill[t];
  plan.start = fill;
  // Every element is written below.
  plan.visits = ScratchArray<Visit>(fill[tiles], false);
  for (std::size_t i = 0; i < n; ++i) {
    const int r = static_cast<int>(i);
    const Visit v{g.position[i], g.point_cell[i], open(r) ? 1 : 0};
    each_tile(r, [&](std::size_t t) { plan.visits[fill[t]++] = v; });
  }
  return plan;
}

struct RadiusEntry {
  double radius;
  int column;
};

}  // namespace
}  // namespace mirel

//' Counts and basal areas of every record's neighbourhood for several radii
//'
//' @noRd
// [[Rcpp::export]]
Rcpp::List calculate_neighborhood_multi_radius(Rcpp::CharacterVector species,
                                               Rcpp::NumericVector x, Rcpp::NumericVector y,
                                               Rcpp::NumericVector ba,
                                               Rcpp::NumericVector r_values,
                                               bool inverse_distance, std::string edge_correction,
                                               Rcpp::Nullable<Rcpp::NumericVector> bounds,
                                               std::string zero_distance) {
  using namespace mirel;
  const int n = basal_area_records(species, x, y, ba);
  const R_xlen_t m_len = r_values.size();
  if (m_len == 0) Rcpp::stop("`r_values` must contain at least one radius");
  check_matrix_size(n, m_len, "r_values");
  const int m = static_cast<int>(m_len);

  // Radii sorted ascending; each entry remembers its column in input order.
  std::vector<RadiusEntry> table;
  table.reserve(static_cast<std::size_t>(m));
  const double largest = std::numeric_limits<double>::max();
  for (int k = 0; k < m; ++k) {
    const double r = r_values[k];
    if (!(std::fabs(r) <= largest) || r <= 0.0) {
      Rcpp::stop("`r_values` must be positive and finite");
    }
    table.push_back({r, k});
  }
  std::sort(table.begin(), table.end(),
            [](const RadiusEntry& a, const RadiusEntry& b) { return a.radius < b.radius; });
  const double r_max = table.back().radius;

  const GridContext ctx = make_grid_context(x, y, r_max, edge_correction, bounds);
  const ZeroDistancePolicy policy = parse_zero_distance(zero_distance);

  Rcpp::NumericMatrix con_ba = new_result_matrix(n, m);
  Rcpp::NumericMatrix total_ba = new_result_matrix(n, m);
  Rcpp::NumericMatrix con_count = new_result_matrix(n, m);
  Rcpp::NumericMatrix total_count = new_result_matrix(n, m);
  double* out_con_ba = con_ba.begin();
  double* out_total_ba = total_ba.begin();
  double* out_con_count = con_count.begin();
  double* out_total_count = total_count.begin();

  const SpatialGrid& g = ctx.grid;
  const double rr = r_max * r_max;
  const std::vector<int> codes = species_codes_by_identity(species);
  const std::vector<double> cs = g.gather<double>(codes.data());
  const std::vector<double> bas = g.gather(ba.begin());
  const CellOrderData data{g.xs.data(), g.ys.data(), cs.data(), bas.data()};
  std::vector<double> limits(static_cast<std::size_t>(m));
  for (int t = 0; t < m; ++t) limits[t] = sqrt_limit(table[t].radius);
  const ZeroRule zero = zero_rule(policy);

  // Per-cell results, focal-major: element q * m + t.
  const std::size_t most = static_cast<std::size_t>(largest_cell(g)) * m;
  std::vector<double> cell_con_ba(most), cell_total_ba(most);
  std::vector<std::int64_t> cell_con_count(most), cell_total_count(most);
  const std::size_t nn = static_cast<std::size_t>(n);

  for_each_cell(
      g, ctx.edge_correction == EdgeCorrection::safe, r_max,
      [&](const CellRuns& runs, const int* focal, int nf) {
        const bool flagged = multi_radius_cell(
            data, runs, focal, nf, rr, limits.data(), m, zero, inverse_distance,
            cell_con_ba.data(), cell_total_ba.data(), cell_con_count.data(),
            cell_total_count.data());
        if (flagged) stop_zero_distance(policy);
        for (int q = 0; q < nf; ++q) {
          const std::size_t i = static_cast<std::size_t>(g.cell_records[focal[q]]);
          for (int t = 0; t < m; ++t) {
            const std::size_t from = static_cast<std::size_t>(q) * m + t;
            const std::size_t e = static_cast<std::size_t>(table[t].column) * nn + i;
            out_con_ba[e] = cell_con_ba[from];
            out_total_ba[e] = cell_total_ba[from];
            out_con_count[e] = static_cast<double>(cell_con_count[from]);
            out_total_count[e] = static_cast<double>(cell_total_count[from]);
          }
        }
      },
      [&](int p) {
        const std::size_t i = static_cast<std::size_t>(g.cell_records[p]);
        for (int k = 0; k < m; ++k) {
          const std::size_t e = static_cast<std::size_t>(k) * nn + i;
          out_con_ba[e] = out_total_ba[e] = out_con_count[e] = out_total_count[e] = NA_REAL;
        }
      });

  return Rcpp::List::create(Rcpp::Named("r_values") = without_factor_class(r_values),
                            Rcpp::Named("con_ba") = con_ba,
                            Rcpp::Named("total_ba") = total_ba,
                            Rcpp::Named("con_count") = con_count,
                            Rcpp::Named("total_count") = total_count);
}

//' Conspecific and total basal area of every record's neighbours
//'
//' @noRd
// [[Rcpp::export]]
Rcpp::List calculate_basal_area_simple(Rcpp::CharacterVector species, Rcpp::NumericVector x,
                                       Rcpp::NumericVector y, Rcpp::NumericVector ba,
                                       double radius, bool inverse_distance,
                                       std::string edge_correction,
                                       Rcpp::Nullable<Rcpp::NumericVector> bounds,
                                       std::string zero_distance) {
  using namespace mirel;
  const int n = basal_area_records(species, x, y, ba);
  Rcpp::NumericVector con_ba = new_result_vector(n);
  Rcpp::NumericVector total_ba = new_result_vector(n);
  const GridContext ctx = make_grid_context(x, y, radius, edge_correction, bounds);
  const ZeroDistancePolicy policy = parse_zero_distance(zero_distance);

  const SpatialGrid& g = ctx.grid;
  const double rr = radius * radius;
  const std::vector<int> codes = species_codes_by_identity(species);
  const std::vector<double> cs = g.gather<double>(codes.data());
  const std::vector<double> bas = g.gather(ba.begin());
  const CellOrderData data{g.xs.data(), g.ys.data(), cs.data(), bas.data()};
  const ZeroRule zero = zero_rule(policy);
  const std::size_t most = static_cast<std::size_t>(largest_cell(g));
  std::vector<double> cell_con(most), cell_total(most);
  double* out_con = con_ba.begin();
  double* out_total = total_ba.begin();

  for_each_cell(
      g, ctx.edge_correction == EdgeCorrection::safe, radius,
      [&](const CellRuns& runs, const int* focal, int nf) {
        if (basal_area_cell(data, runs, focal, nf, rr, zero, inverse_distance, cell_con.data(),
                            cell_total.data())) {
          stop_zero_distance(policy);
        }
        for (int q = 0; q < nf; ++q) {
          const int i = g.cell_records[focal[q]];
          out_con[i] = cell_con[q];
          out_total[i] = cell_total[q];
        }
      },
      [&](int p) {
        const int i = g.cell_records[p];
        out_con[i] = NA_REAL;
        out_total[i] = NA_REAL;
      });
  return Rcpp::List::create(Rcpp::Named("con_ba") = con_ba, Rcpp::Named("total_ba") = total_ba);
}

//' Basal area of every record's neighbours weighted by a distance decay
//'
//' @noRd
// [[Rcpp::export]]
Rcpp::List calculate_basal_area_decay(Rcpp::NumericVector mu_values,
                                      Rcpp::CharacterVector species, Rcpp::NumericVector x,
                                      Rcpp::NumericVector y, Rcpp::NumericVector ba,
                                      double radius, std::string decay_type,
                                      std::string edge_correction,
                                      Rcpp::Nullable<Rcpp::NumericVector> bounds,
                                      std::string zero_distance) {
  using namespace mirel;
  const int n = basal_area_records(species, x, y, ba);
  const R_xlen_t m_len = mu_values.size();
  check_matrix_size(n, m_len, "mu_values");
  const int m = static_cast<int>(m_len);
  // Every element is written when the sums are copied out at the end.
  Rcpp::NumericMatrix con_ba = new_result_matrix(n, m, false);
  Rcpp::NumericMatrix total_ba = new_result_matrix(n, m, false);

  if (m == 0) Rcpp::stop("`mu_values` must contain at least one value");
  bool normal = false;
  if (decay_type == "exponential-normal") {
    normal = true;
  } else if (decay_type != "exponential") {
    Rcpp::stop("Unknown decay type");
  }
  // Kernel factors: exp(-d / mu) = exp(f * -d) with f = 1 / mu, and
  // exp(-d^2 / mu^2) = exp(f * -d^2) with f = 1 / (mu * mu).
  std::vector<double> factor(static_cast<std::size_t>(m));
  const double largest = std::numeric_limits<double>::max();
  for (int k = 0; k < m; ++k) {
    const double mu = mu_values[k];
    if (mu <= 0.0 || !(std::fabs(mu) <= largest)) {
      Rcpp::stop("`mu_values` must be positive and finite");
    }
    factor[k] = normal ? 1.0 / (mu * mu) : 1.0 / mu;
  }

  const GridContext ctx = make_grid_context(x, y, radius, edge_correction, bounds);
  const ZeroDistancePolicy policy = parse_zero_distance(zero_distance);

  const SpatialGrid& g = ctx.grid;
  const double rr = radius * radius;
  const std::vector<int> codes = species_codes_by_bytes(species);
  const double* px = x.begin();
  const double* py = y.begin();
  const double* pba = ba.begin();
  // What the update of a pair reads about the neighbour, basal area and
  // species code, in cell order.
  ScratchDoubles attr_store(2 * static_cast<std::size_t>(n));
  double* const ba_at = attr_store.data();
  double* const code_at = ba_at + n;
  for (std::size_t p = 0; p < static_cast<std::size_t>(n); ++p) {
    const int i = g.cell_records[p];
    ba_at[p] = pba[i];
    code_at[p] = static_cast<double>(codes[i]);
  }
  const CellOrderData data{g.xs.data(), g.ys.data(), nullptr, nullptr};
  const std::size_t nn = static_cast<std::size_t>(n);
  const std::size_t mm = static_cast<std::size_t>(m);

  // The sums are kept in cell order, one row of 2 mp values (mp conspecific,
  // mp total, mp = m rounded up to a multiple of 4) per cell-order position;
  // they go to the result matrices, in record order, at the end.
  const std::size_t mp = (mm + 3) / 4 * 4;
  // A row of 2 mp doubles is a whole number of 64-byte cache lines; the
  // rows are aligned to them, so that updating a row touches as few lines
  // as it can.
  ScratchDoubles sums_store(2 * mp * nn);
  double* const sums = sums_store.data();
  const std::size_t most = static_cast<std::size_t>(most_candidates(g)) + 8;
  std::vector<int> pos(most);
  std::vector<double> d2s(most);
  std::vector<double> arg(kDecayChunk);
  std::vector<double> weight(static_cast<std::size_t>(kDecayChunk) * mp, 0.0);
  std::vector<double> pair_weight(static_cast<std::size_t>(kDecayChunk) * mp);
  std::vector<int> same(kDecayChunk);
  DecayScratch scratch{pos.data(),    d2s.data(),         arg.data(),
                       weight.data(), pair_weight.data(), same.data()};
  const KernelLevel level = kernel_level();
  // Whether every coordinate is finite, so neither NaN (which the whole-row
  // update must not meet) nor infinite (which stops cells being skipped).
  const bool finite_xy = all_finite(px, nn) && all_finite(py, nn);
  const DecaySetup setup{ba_at,
                         code_at,
                         factor.data(),
                         m,
                         static_cast<int>(mp),
                         normal,
                         vector_exp_width(level),
                         level == KernelLevel::avx512,
                         zero_rule(policy),
                         rr,
                         level == KernelLevel::avx512 && mp == 4 && finite_xy &&
                             no_nan(pba, nn)};
  const bool safe = ctx.edge_correction == EdgeCorrection::safe;

  // Records are visited in increasing index, so that every row receives its
  // contributions in the order the sums require. Visiting all of them in
  // one sweep would scatter each pair's update over the whole plot, so the
  // grid is cut into tiles of cells, swept one after the other: a sweep
  // visits, in increasing index, the records of the tile and of the ring of
  // cells around it, and only updates the rows of the tile, which stay in
  // cache. Each row still receives exactly the same additions in the same
  // order. A pair split between two tiles has its weights computed in both
  // sweeps.
  const TilePlan plan = plan_tiles(g, tile_records(), [&](int i) {
    return !(safe && !passes_safe_edge(g, px[i], py[i], radius));
  });
  // For each cell, the first of its positions whose record has a higher
  // index than the record visited. A sweep visits every record of the cells
  // it reads, in increasing index, and a cell holds its records in
  // increasing index, so visiting the record at position p moves its cell's
  // cursor to p + 1, and that keeps every cursor right. They are reset for
  // the cells a tile reads when its sweep starts.
  std::vector<int> cursor(g.cell_start.begin(), g.cell_start.end() - 1);
  // The column and row of each cell number, looked up rather than divided
  // out for every visit.
  std::vector<int> cell_col(static_cast<std::size_t>(g.nx) * g.ny);
  std::vector<int> cell_row(cell_col.size());
  for (std::size_t c = 0; c < cell_col.size(); ++c) {
    cell_col[c] = static_cast<int>(c % static_cast<std::size_t>(g.nx));
    cell_row[c] = static_cast<int>(c / static_cast<std::size_t>(g.nx));
  }
  const double* const xs = g.xs.data();
  const double* const ys = g.ys.data();
  // Cells are only skipped when every coordinate is finite: a NaN
  // coordinate lies in the first cell whatever its place, and an infinite
  // one stretches the grid to no finite size.
  const bool prune = finite_xy;
  const double beyond = rr * (1.0 + 1e-9);
  std::size_t visited = 0;
  for (int tr = 0; tr < plan.ty; ++tr) {
    for (int tc = 0; tc < plan.tx; ++tc) {
      const std::size_t tile =
          static_cast<std::size_t>(tc) + plan.tx * static_cast<std::size_t>(tr);
      const int c0 = tc * plan.tw;
      const int c1 = std::min(g.nx, c0 + plan.tw);
      const int r0 = tr * plan.th;
      const int r1 = std::min(g.ny, r0 + plan.th);
      for (int cx = std::max(0, c0 - 1); cx < std::min(g.nx, c1 + 1); ++cx) {
        for (int cy = std::max(0, r0 - 1); cy < std::min(g.ny, r1 + 1); ++cy) {
          const std::size_t slot = static_cast<std::size_t>(cx) * g.ny + cy;
          cursor[slot] = g.cell_start[slot];
        }
      }
      for (std::size_t t = plan.start[tile]; t < plan.start[tile + 1]; ++t) {
        poll_interrupt(visited++);
        const Visit& v = plan.visits[t];
        const int col = cell_col[static_cast<std::size_t>(v.cell)];
        const int row = cell_row[static_cast<std::size_t>(v.cell)];
        const bool home = col >= c0 && col < c1 && row >= r0 && row < r1;
        const bool open = v.open != 0;
        const int self = v.position;
        cursor[static_cast<std::size_t>(col) * g.ny + row] = self + 1;
        // A closed row ends NA, but the record is still scanned: its basal
        // area belongs to the sums of its open neighbours.
        if (home && !open) {
          double* out = sums + 2 * mp * static_cast<std::size_t>(self);
          std::fill(out, out + 2 * mp, NA_REAL);
        }
        // The pairs are taken from the lower index, so only the candidates
        // with a higher index are wanted: in each neighbour cell, whose
        // records are in ascending index, those after i. A record of the
        // ring only meets the cells inside the tile; the rows of cells
        // outside it are marked as not to be updated.
        const int row_lo = row > 0 ? row - 1 : 0;
        const int row_hi = row + 1 < g.ny ? row + 1 : g.ny - 1;
        const int col_lo = col > 0 ? col - 1 : 0;
        const int col_hi = col + 1 < g.nx ? col + 1 : g.nx - 1;
        // A neighbour cell that lies wholly beyond the radius, as a corner
        // cell often does, has no pairs and is not scanned. The gaps to the
        // cell borders are shortened by far more than the rounding of the
        // cell assignment and of the squared distances.
        double gap_x[3] = {0.0, 0.0, 0.0};
        double gap_y[3] = {0.0, 0.0, 0.0};
        if (prune) {
          const double xi = xs[self];
          const double yi = ys[self];
          const double left = g.xmin + col * g.cell_size;
          const double bottom = g.ymin + row * g.cell_size;
          const double tol_x = 1e-9 * (std::fabs(xi) + std::fabs(left) + g.cell_size);
          const double tol_y = 1e-9 * (std::fabs(yi) + std::fabs(bottom) + g.cell_size);
          gap_x[0] = std::max(0.0, xi - left - tol_x);
          gap_x[2] = std::max(0.0, left + g.cell_size - xi - tol_x);
          gap_y[0] = std::max(0.0, yi - bottom - tol_y);
          gap_y[2] = std::max(0.0, bottom + g.cell_size - yi - tol_y);
        }
        PositionRanges ranges;
        ranges.count = 0;
        for (int cx = col_lo; cx <= col_hi; ++cx) {
          for (int cy = row_lo; cy <= row_hi; ++cy) {
            const bool inside = cx >= c0 && cx < c1 && cy >= r0 && cy < r1;
            if (!home && !inside) continue;
            const double gx = gap_x[cx - col + 1];
            const double gy = gap_y[cy - row + 1];
            if (gx * gx + gy * gy > beyond) continue;
            const std::size_t slot = static_cast<std::size_t>(cx) * g.ny + cy;
            const int last = g.cell_start[slot + 1];
            const int after = cursor[slot];
            if (after == last) continue;
            ranges.begin[ranges.count] = after;
            ranges.end[ranges.count] = last;
            ranges.outside[ranges.count] = !inside;
            ++ranges.count;
          }
        }
        const DecayRecord rec{self, open, home && open, ba_at[self], code_at[self]};
        if (decay_record(data, ranges, setup, rec, scratch, sums)) {
          stop_identical_coordinates();
        }
      }
    }
  }
  // Copied in record order: each record reads one row and the writes run
  // along the result columns. The rows are met in no order the hardware
  // could foresee, so each is fetched a few records ahead.
  double* con = con_ba.begin();
  double* total = total_ba.begin();
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < nn; ++i) {
    if (i + kAhead < nn) {
      __builtin_prefetch(sums + 2 * mp * static_cast<std::size_t>(g.position[i + kAhead]));
    }
    const double* row = sums + 2 * mp * static_cast<std::size_t>(g.position[i]);
    for (std::size_t k = 0; k < mm; ++k) {
      con[k * nn + i] = row[k];
      total[k * nn + i] = row[mp + k];
    }
  }
  return Rcpp::List::create(Rcpp::Named("con_ba_matrix") = con_ba,
                            Rcpp::Named("total_ba_matrix") = total_ba);
}
