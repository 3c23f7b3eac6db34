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

// The first element above i in the ascending range [first, last), found by
// a binary search without branches on the data.
inline const int* first_above(const int* first, const int* last, int i) {
  std::ptrdiff_t n = last - first;
  while (n > 0) {
    const std::ptrdiff_t half = n >> 1;
    const bool right = first[half] <= i;
    first = right ? first + half + 1 : first;
    n = right ? n - half - 1 : half;
  }
  return first;
}

// Columns per stripe for the decay sums: aimed at about this many records a
// stripe, so that the rows a sweep updates, and the coordinates it reads,
// stay in cache (about 100 bytes a record with three decay parameters).
constexpr double kStripeRecords = 32768;

// The stripe size: kStripeRecords, or the R option
// "mirel.decay_stripe_records" when it is a positive number. The option lets
// the tests and benchmarks cut small plots into many stripes; the sums do not
// depend on it.
double stripe_records() {
  SEXP opt = Rf_GetOption1(Rf_install("mirel.decay_stripe_records"));
  if ((TYPEOF(opt) == REALSXP || TYPEOF(opt) == INTSXP) && Rf_length(opt) == 1) {
    const double v = Rf_asReal(opt);
    if (v > 0.0) return v;
  }
  return kStripeRecords;
}

// The stripes of whole columns, and for each stripe, in increasing index,
// the records it sweeps: those of its columns and of the column on either
// side.
struct StripePlan {
  int width = 1;
  int count = 0;
  std::vector<std::size_t> start;  // count + 1 offsets into `records`
  std::vector<int> records;
};

StripePlan plan_stripes(const SpatialGrid& g, double target) {
  StripePlan plan;
  const std::size_t n = g.cell_records.size();
  const double per_column = static_cast<double>(n) / g.nx;
  const double width = per_column > 0.0 ? std::floor(target / per_column) : g.nx;
  plan.width = static_cast<int>(std::max(1.0, std::min<double>(g.nx, width)));
  plan.count = (g.nx + plan.width - 1) / plan.width;
  const int last = plan.count - 1;
  // Counting sort by stripe, stable in the index; a record of a stripe's
  // first or last column also joins the stripe before or after it.
  std::vector<std::size_t> fill(static_cast<std::size_t>(plan.count) + 1, 0);
  auto each_stripe = [&](int i, auto&& add) {
    const int col = g.point_cell[i] % g.nx;
    const int s = col / plan.width;
    add(s);
    if (s > 0 && col == s * plan.width) add(s - 1);
    if (s < last && col == (s + 1) * plan.width - 1) add(s + 1);
  };
  for (std::size_t i = 0; i < n; ++i) {
    each_stripe(static_cast<int>(i), [&](int s) { ++fill[s + 1]; });
  }
  for (int s = 0; s < plan.count; ++s) fill[s + 1] += fill[s];
  plan.start = fill;
  plan.records.resize(fill[plan.count]);
  for (std::size_t i = 0; i < n; ++i) {
    each_stripe(static_cast<int>(i), [&](int s) { plan.records[fill[s]++] = static_cast<int>(i); });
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

  // The sums are kept in cell order, one row of 2 mp values (mp conspecific,
  // mp total, mp = m rounded up to a multiple of 4) per cell-order position;
  // they go to the result matrices, in record order, at the end.
  const std::size_t mp = (mm + 3) / 4 * 4;
  std::vector<double> sums(2 * mp * nn);
  const std::size_t most = static_cast<std::size_t>(most_candidates(g)) + 4;
  std::vector<int> pos(most);
  std::vector<double> d2s(most);
  std::vector<double> arg(kDecayChunk);
  std::vector<double> weight(static_cast<std::size_t>(kDecayChunk) * mp, 0.0);
  std::vector<double> pair_weight(static_cast<std::size_t>(kDecayChunk) * mp);
  DecayScratch scratch{pos.data(), d2s.data(), arg.data(), weight.data(), pair_weight.data()};
  const DecaySetup setup{factor.data(), m, static_cast<int>(mp), normal, vector_exp_matches(),
                         zero_rule(policy), rr};
  const bool safe = ctx.edge_correction == EdgeCorrection::safe;

  // Records are visited in increasing index, so that every row receives its
  // contributions in the order the sums require. Visiting all of them in
  // one sweep would scatter each pair's update over the whole plot, so the
  // plot is cut into stripes of whole columns (a contiguous range of cell
  // order) and swept once per stripe: a sweep visits, in increasing index,
  // the records of the stripe and of the column on either side of it, and
  // only updates the rows of the stripe, which stay in cache. Each row still
  // receives exactly the same additions in the same order. A pair split
  // between two stripes has its weights computed in both sweeps.
  const StripePlan plan = plan_stripes(g, stripe_records());
  std::int64_t visited = 0;
  for (int s = 0; s < plan.count; ++s) {
    const int c0 = s * plan.width;
    const int c1 = std::min(g.nx, c0 + plan.width);
    const int p0 = g.cell_start[static_cast<std::size_t>(c0) * g.ny];
    const int p1 = g.cell_start[static_cast<std::size_t>(c1) * g.ny];
    for (std::size_t t = plan.start[s]; t < plan.start[s + 1]; ++t) {
      if ((++visited & 1023) == 0) Rcpp::checkUserInterrupt();
      const int i = plan.records[t];
      const int col = g.point_cell[i] % g.nx;
      const bool home = col >= c0 && col < c1;
      const bool open = !(safe && !passes_safe_edge(g, px[i], py[i], radius));
      const int self = g.position[i];
      // A closed row ends NA, but the record is still scanned: its basal
      // area belongs to the sums of its open neighbours.
      if (home && !open) {
        double* row = sums.data() + 2 * mp * static_cast<std::size_t>(self);
        std::fill(row, row + 2 * mp, NA_REAL);
      }
      // The pairs are taken from the lower index, so only the candidates
      // with a higher index are wanted: in each neighbour cell, whose
      // records are in ascending index, those after i. A record beside the
      // stripe only meets the cells of its one column inside the stripe.
      const int cell = g.point_cell[i];
      const int row = cell / g.nx;
      const int row_lo = row > 0 ? row - 1 : 0;
      const int row_hi = row + 1 < g.ny ? row + 1 : g.ny - 1;
      int col_lo = col > 0 ? col - 1 : 0;
      int col_hi = col + 1 < g.nx ? col + 1 : g.nx - 1;
      if (!home) col_lo = col_hi = col < c0 ? c0 : c1 - 1;
      PositionRanges ranges;
      ranges.count = 0;
      for (int cx = col_lo; cx <= col_hi; ++cx) {
        for (int cy = row_lo; cy <= row_hi; ++cy) {
          const std::size_t slot = static_cast<std::size_t>(cx) * g.ny + cy;
          const int* first = g.cell_records.data() + g.cell_start[slot];
          const int* last = g.cell_records.data() + g.cell_start[slot + 1];
          const int* after = first_above(first, last, i);
          if (after == last) continue;
          ranges.begin[ranges.count] = static_cast<int>(after - g.cell_records.data());
          ranges.end[ranges.count] = static_cast<int>(last - g.cell_records.data());
          ++ranges.count;
        }
      }
      const DecayRecord rec{self, open, home && open, pba[i], cs[self], p0, p1};
      if (decay_record(data, ranges, setup, rec, scratch, sums.data())) {
        stop_identical_coordinates();
      }
    }
  }
  double* con = con_ba.begin();
  double* total = total_ba.begin();
  for (std::size_t p = 0; p < nn; ++p) {
    const std::size_t i = static_cast<std::size_t>(g.cell_records[p]);
    for (std::size_t k = 0; k < mm; ++k) {
      con[k * nn + i] = sums[2 * mp * p + k];
      total[k * nn + i] = sums[2 * mp * p + mp + k];
    }
  }
  return Rcpp::List::create(Rcpp::Named("con_ba_matrix") = con_ba,
                            Rcpp::Named("total_ba_matrix") = total_ba);
}
