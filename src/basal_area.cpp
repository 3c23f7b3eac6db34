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
  const std::vector<int> cs = g.gather(codes.data());
  const std::vector<double> bas = g.gather(ba.begin());
  std::vector<double> radii(static_cast<std::size_t>(m));
  for (int t = 0; t < m; ++t) radii[t] = table[t].radius;

  // Row accumulators of the record being scanned, indexed by sorted position.
  std::vector<double> acc_con_ba(m), acc_total_ba(m);
  std::vector<long long> acc_con_count(m), acc_total_count(m);
  const double* px = x.begin();
  const double* py = y.begin();

  for (int i = 0; i < n; ++i) {
    poll_interrupt(i);
    const double xi = px[i];
    const double yi = py[i];
    if (ctx.edge_correction == EdgeCorrection::safe && !passes_safe_edge(g, xi, yi, r_max)) {
      for (int k = 0; k < m; ++k) {
        const std::size_t e = static_cast<std::size_t>(k) * n + i;
        out_con_ba[e] = out_total_ba[e] = out_con_count[e] = out_total_count[e] = NA_REAL;
      }
      continue;
    }
    std::fill(acc_con_ba.begin(), acc_con_ba.end(), 0.0);
    std::fill(acc_total_ba.begin(), acc_total_ba.end(), 0.0);
    std::fill(acc_con_count.begin(), acc_con_count.end(), 0);
    std::fill(acc_total_count.begin(), acc_total_count.end(), 0);
    const int ci = codes[i];
    for_each_candidate_run(g, i, [&](int begin, int end) {
      for (int p = begin; p < end; ++p) {
        const double dx = g.xs[p] - xi;
        const double dy = g.ys[p] - yi;
        const double d2 = dx * dx + dy * dy;
        if (d2 > rr) continue;
        const double dist = std::sqrt(d2);
        double w = bas[p];
        if (d2 == 0.0) {
          if (policy == ZeroDistancePolicy::exclude) continue;
          if (policy == ZeroDistancePolicy::error) stop_identical_coordinates();
          if (inverse_distance) stop_include_inverse();
        } else if (inverse_distance) {
          w = bas[p] / dist;
        }
        // First radius not below the distance; a NaN distance gives 0.
        const int first = static_cast<int>(
            std::lower_bound(radii.begin(), radii.end(), dist,
                             [](double r, double d) { return r < d; }) -
            radii.begin());
        const bool same = cs[p] == ci;
        for (int t = first; t < m; ++t) {
          acc_total_ba[t] += w;
          acc_total_count[t] += 1;
          if (same) {
            acc_con_ba[t] += w;
            acc_con_count[t] += 1;
          }
        }
      }
    });
    for (int t = 0; t < m; ++t) {
      const std::size_t e = static_cast<std::size_t>(table[t].column) * n + i;
      out_con_ba[e] = acc_con_ba[t];
      out_total_ba[e] = acc_total_ba[t];
      out_con_count[e] = static_cast<double>(acc_con_count[t]);
      out_total_count[e] = static_cast<double>(acc_total_count[t]);
    }
  }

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
  const std::vector<int> cs = g.gather(codes.data());
  const std::vector<double> bas = g.gather(ba.begin());
  const double* px = x.begin();
  const double* py = y.begin();

  for (int i = 0; i < n; ++i) {
    poll_interrupt(i);
    const double xi = px[i];
    const double yi = py[i];
    if (ctx.edge_correction == EdgeCorrection::safe && !passes_safe_edge(g, xi, yi, radius)) {
      con_ba[i] = NA_REAL;
      total_ba[i] = NA_REAL;
      continue;
    }
    const int ci = codes[i];
    double con = 0.0;
    double total = 0.0;
    for_each_candidate_run(g, i, [&](int begin, int end) {
      for (int p = begin; p < end; ++p) {
        const double dx = g.xs[p] - xi;
        const double dy = g.ys[p] - yi;
        const double d2 = dx * dx + dy * dy;
        if (d2 > rr) continue;
        double w = bas[p];
        if (d2 == 0.0) {
          if (policy == ZeroDistancePolicy::exclude) continue;
          if (policy == ZeroDistancePolicy::error) stop_identical_coordinates();
          if (inverse_distance) stop_include_inverse();
        } else if (inverse_distance) {
          w = bas[p] / std::sqrt(d2);
        }
        total += w;
        if (cs[p] == ci) con += w;
      }
    });
    con_ba[i] = con;
    total_ba[i] = total;
  }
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
  const std::vector<int> cs = g.gather(codes.data());
  const std::vector<double> bas = g.gather(ba.begin());
  const double* px = x.begin();
  const double* py = y.begin();
  const double* pba = ba.begin();
  double* con = con_ba.begin();
  double* total = total_ba.begin();
  const std::size_t nn = static_cast<std::size_t>(n);

  for (int i = 0; i < n; ++i) {
    poll_interrupt(i);
    const double xi = px[i];
    const double yi = py[i];
    // A closed row ends NA, but the record is still scanned: its basal area
    // belongs to the sums of its open neighbours.
    const bool open =
        !(ctx.edge_correction == EdgeCorrection::safe && !passes_safe_edge(g, xi, yi, radius));
    if (!open) {
      for (int k = 0; k < m; ++k) con[k * nn + i] = total[k * nn + i] = NA_REAL;
    }
    const int ci = codes[i];
    const double ba_i = pba[i];
    // Each unordered pair is weighted once, from its lower index, and both
    // rows are updated; row i has already received its j < i contributions.
    for_each_candidate_run(g, i, [&](int begin, int end) {
      for (int p = begin; p < end; ++p) {
        const double dx = g.xs[p] - xi;
        const double dy = g.ys[p] - yi;
        const double d2 = dx * dx + dy * dy;
        if (d2 > rr) continue;
        const int j = g.cell_records[p];
        if (j <= i) continue;
        if (d2 == 0.0) {
          if (policy == ZeroDistancePolicy::exclude) continue;
          if (policy == ZeroDistancePolicy::error) stop_identical_coordinates();
        }
        const bool same = cs[p] == ci;
        const double arg = normal ? -d2 : -std::sqrt(d2);
        const double ba_j = bas[p];
        for (int k = 0; k < m; ++k) {
          const double w = std::exp(factor[k] * arg);
          const std::size_t ei = k * nn + i;
          const std::size_t ej = k * nn + j;
          if (open) {
            total[ei] += ba_j * w;
            if (same) con[ei] += ba_j * w;
          }
          total[ej] += ba_i * w;
          if (same) con[ej] += ba_i * w;
        }
      }
    });
  }
  return Rcpp::List::create(Rcpp::Named("con_ba_matrix") = con_ba,
                            Rcpp::Named("total_ba_matrix") = total_ba);
}
