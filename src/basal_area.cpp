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
#include <cstring>
#include <limits>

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

// a when `pick`, else b, chosen without a branch.
inline double select(bool pick, double a, double b) {
  std::uint64_t ua;
  std::uint64_t ub;
  std::memcpy(&ua, &a, sizeof ua);
  std::memcpy(&ub, &b, sizeof ub);
  const std::uint64_t mask = 0 - static_cast<std::uint64_t>(pick);
  const std::uint64_t u = (ua & mask) | (ub & ~mask);
  double out;
  std::memcpy(&out, &u, sizeof out);
  return out;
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
  const CellOrderData data{g.xs.data(), g.ys.data(), cs.data(), bas.data(),
                           g.cell_records.data()};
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
  const CellOrderData data{g.xs.data(), g.ys.data(), cs.data(), bas.data(),
                           g.cell_records.data()};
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
  Rcpp::NumericMatrix con_ba = new_result_matrix(n, m);
  Rcpp::NumericMatrix total_ba = new_result_matrix(n, m);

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
  const std::vector<double> cs = g.gather<double>(codes.data());
  const std::vector<double> bas = g.gather(ba.begin());
  const CellOrderData data{g.xs.data(), g.ys.data(), cs.data(), bas.data(),
                           g.cell_records.data()};
  const double* px = x.begin();
  const double* py = y.begin();
  const double* pba = ba.begin();
  const std::size_t nn = static_cast<std::size_t>(n);
  const std::size_t mm = static_cast<std::size_t>(m);

  // The sums are kept in cell order, one row of 2 m values (m conspecific,
  // m total) per cell-order position, so that the rows a record updates lie
  // in three short runs of memory; they go to the result matrices, in record
  // order, at the end.
  std::vector<double> sums(2 * mm * nn);
  // Scratch for one record: its kept candidates (position, squared distance),
  // the kernel argument of each, and the weights of a chunk of them, one
  // chunk of kChunk candidates per decay parameter.
  constexpr int kChunk = 256;
  constexpr int kAhead = 8;
  const std::size_t most = static_cast<std::size_t>(most_candidates(g)) + 1;
  std::vector<int> pos(most);
  std::vector<double> d2s(most);
  std::vector<double> arg(kChunk);
  std::vector<double> weight(static_cast<std::size_t>(kChunk) * m);
  std::vector<double> row_con(m), row_total(m);
  const bool vector_exp = vector_exp_matches();

  for (int i = 0; i < n; ++i) {
    poll_interrupt(i);
    // A closed row ends NA, but the record is still scanned: its basal area
    // belongs to the sums of its open neighbours.
    const std::size_t self = static_cast<std::size_t>(g.position[i]);
    const bool open = !(ctx.edge_correction == EdgeCorrection::safe &&
                        !passes_safe_edge(g, px[i], py[i], radius));
    if (!open) {
      double* row = sums.data() + 2 * mm * self;
      std::fill(row, row + 2 * mm, NA_REAL);
    }
    // Each unordered pair is weighted once, from its lower index, and both
    // rows are updated; row i has already received its j < i contributions.
    int kept = decay_candidates(data, record_runs(g, i), g.position[i], i, rr, pos.data(),
                                d2s.data());
    if (policy != ZeroDistancePolicy::include) {
      int w = 0;
      for (int q = 0; q < kept; ++q) {
        if (d2s[q] == 0.0) {
          if (policy == ZeroDistancePolicy::error) stop_identical_coordinates();
          continue;
        }
        pos[w] = pos[q];
        d2s[w] = d2s[q];
        ++w;
      }
      kept = w;
    }
    if (kept == 0) continue;
    const double ci = cs[g.position[i]];
    const double ba_i = pba[i];
    for (int k = 0; k < m; ++k) {
      row_con[k] = sums[2 * mm * self + k];
      row_total[k] = sums[2 * mm * self + mm + k];
    }
    for (int q0 = 0; q0 < kept; q0 += kChunk) {
      const int len = kept - q0 < kChunk ? kept - q0 : kChunk;
      for (int q = 0; q < len; ++q) {
        const double d2 = d2s[q0 + q];
        arg[q] = normal ? -d2 : -std::sqrt(d2);
      }
      for (int k = 0; k < m; ++k) {
        exp_scaled(arg.data(), factor[k], len, &weight[k * kChunk], vector_exp);
      }
      for (int q = 0; q < len; ++q) {
        // The rows of later neighbours are fetched ahead: a record's
        // neighbours are scattered over its three runs.
#if defined(__GNUC__) || defined(__clang__)
        if (q + kAhead < len) __builtin_prefetch(&sums[2 * mm * pos[q0 + q + kAhead]], 1);
#endif
        const int p = pos[q0 + q];
        const bool same = cs[p] == ci;
        const double ba_j = bas[p];
        for (int k = 0; k < m; ++k) {
          const double w = weight[k * kChunk + q];
          double* con_j_at = &sums[2 * mm * static_cast<std::size_t>(p) + k];
          double* total_j_at = con_j_at + mm;
          // The operand orders below only matter when both operands are NaN
          // (which NaN, NA or NaN, comes out); they are the ones the plain
          // per-pair loop of the first implementation compiled to, kept so
          // that results stay bit-identical to it.
          // Whether a pair is conspecific is unpredictable, so the
          // conspecific sums are updated by selection, not by a branch.
          if (open) {
            const double bw = mul_in_order(ba_j, w);
            row_total[k] = add_in_order(row_total[k], bw);
            row_con[k] = select(same, add_in_order(bw, row_con[k]), row_con[k]);
          }
          const double total_j = *total_j_at;
          const double con_j = *con_j_at;
          const double bw = open && !same ? mul_in_order(w, ba_i) : mul_in_order(ba_i, w);
          *total_j_at = add_in_order(bw, total_j);
          *con_j_at = select(same, add_in_order(mul_in_order(w, ba_i), con_j), con_j);
        }
      }
    }
    if (open) {
      for (int k = 0; k < m; ++k) {
        sums[2 * mm * self + k] = row_con[k];
        sums[2 * mm * self + mm + k] = row_total[k];
      }
    }
  }
  double* con = con_ba.begin();
  double* total = total_ba.begin();
  for (std::size_t p = 0; p < nn; ++p) {
    const std::size_t i = static_cast<std::size_t>(g.cell_records[p]);
    for (std::size_t k = 0; k < mm; ++k) {
      con[k * nn + i] = sums[2 * mm * p + k];
      total[k * nn + i] = sums[2 * mm * p + mm + k];
    }
  }
  return Rcpp::List::create(Rcpp::Named("con_ba_matrix") = con_ba,
                            Rcpp::Named("total_ba_matrix") = total_ba);
}
