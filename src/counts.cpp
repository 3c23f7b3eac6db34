// Neighbour counts within a radius: all neighbours, or conspecific ones.
//
// A candidate j of record i is a neighbour when d2 = dx*dx + dy*dy <= r*r
// (a neighbour at exactly the radius counts; a NaN d2 also passes, since the
// test is "not greater than"). Record i is never its own neighbour; another
// record at the same position is, subject to the zero-distance policy.
#include <Rcpp.h>

#include "grid.h"
#include "species.h"

namespace mirel {
namespace {

struct RunCounts {
  int within = 0;  // candidates passing the radius test (of the wanted species)
  int zero = 0;    // of those, at squared distance exactly 0
  int zero_any = 0;  // candidates of any species at squared distance 0
};

// Counts, for each record, its candidates that pass the radius test and, of
// those, the ones at distance zero; the policy is applied per record. Counts
// do not depend on the order in which the candidates are met, so the runs are
// read as plain vectorisable loops. With `codes` null every candidate is of
// the wanted species.
void count_neighbours(const GridContext& ctx, const double* x, const double* y, double radius,
                      ZeroDistancePolicy policy, const int* codes, double* out, int n) {
  const SpatialGrid& g = ctx.grid;
  const double rr = radius * radius;
  const double* xs = g.xs.data();
  const double* ys = g.ys.data();
  std::vector<int> sorted_codes;
  if (codes != nullptr) sorted_codes = g.gather(codes);
  const int* cs = sorted_codes.data();

  for (int i = 0; i < n; ++i) {
    poll_interrupt(i);
    const double xi = x[i];
    const double yi = y[i];
    if (ctx.edge_correction == EdgeCorrection::safe && !passes_safe_edge(g, xi, yi, radius)) {
      out[i] = NA_REAL;
      continue;
    }
    RunCounts c;
    if (codes == nullptr) {
      for_each_candidate_run(g, i, [&](int begin, int end) {
        int within = 0;
        int zero = 0;
        for (int p = begin; p < end; ++p) {
          const double dx = xs[p] - xi;
          const double dy = ys[p] - yi;
          const double d2 = dx * dx + dy * dy;
          within += !(d2 > rr);
          zero += d2 == 0.0;
        }
        c.within += within;
        c.zero += zero;
      });
      c.zero_any = c.zero;
    } else {
      const int ci = codes[i];
      for_each_candidate_run(g, i, [&](int begin, int end) {
        int within = 0;
        int zero = 0;
        int zero_any = 0;
        for (int p = begin; p < end; ++p) {
          const double dx = xs[p] - xi;
          const double dy = ys[p] - yi;
          const double d2 = dx * dx + dy * dy;
          const int same = cs[p] == ci;
          within += same & !(d2 > rr);
          zero += same & (d2 == 0.0);
          zero_any += d2 == 0.0;
        }
        c.within += within;
        c.zero += zero;
        c.zero_any += zero_any;
      });
    }
    // d2 == 0 implies the radius test passed (r*r is never below 0), so the
    // zero-distance candidates are a subset of `within`.
    if (policy == ZeroDistancePolicy::error && c.zero_any > 0) stop_identical_coordinates();
    const int count = policy == ZeroDistancePolicy::exclude ? c.within - c.zero : c.within;
    out[i] = static_cast<double>(count);
  }
}

}  // namespace
}  // namespace mirel

//' Number of neighbours of every record within a radius
//'
//' @noRd
// [[Rcpp::export]]
Rcpp::NumericVector count_total_cpp(Rcpp::NumericVector x, Rcpp::NumericVector y, double radius,
                                    std::string edge_correction,
                                    Rcpp::Nullable<Rcpp::NumericVector> bounds,
                                    std::string zero_distance) {
  using namespace mirel;
  const int n = record_count(x.size(), "x");
  check_same_length(y.size(), n, "y", "x");
  Rcpp::NumericVector result = new_result_vector(n);
  const GridContext ctx = make_grid_context(x, y, radius, edge_correction, bounds);
  const ZeroDistancePolicy policy = parse_zero_distance(zero_distance);
  count_neighbours(ctx, x.begin(), y.begin(), radius, policy, nullptr, result.begin(), n);
  return result;
}

//' Number of conspecific neighbours of every record within a radius
//'
//' @noRd
// [[Rcpp::export]]
Rcpp::NumericVector count_con_cpp(Rcpp::CharacterVector species, Rcpp::NumericVector x,
                                  Rcpp::NumericVector y, double radius,
                                  std::string edge_correction,
                                  Rcpp::Nullable<Rcpp::NumericVector> bounds,
                                  std::string zero_distance) {
  using namespace mirel;
  const int n = record_count(species.size(), "species");
  check_same_length(x.size(), n, "x", "species");
  check_same_length(y.size(), n, "y", "species");
  Rcpp::NumericVector result = new_result_vector(n);
  const GridContext ctx = make_grid_context(x, y, radius, edge_correction, bounds);
  const ZeroDistancePolicy policy = parse_zero_distance(zero_distance);
  const std::vector<int> codes = species_codes_by_identity(species);
  count_neighbours(ctx, x.begin(), y.begin(), radius, policy, codes.data(), result.begin(), n);
  return result;
}
