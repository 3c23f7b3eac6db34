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

// Counts, for each record, its candidates that pass the radius test and, of
// those, the ones at squared distance 0; the policy is applied per record.
// Counts do not depend on the order in which the candidates are met, so the
// records are taken cell by cell, where neighbouring records share their
// candidates. With `codes` null every candidate is of the wanted species.
void count_neighbours(const GridContext& ctx, double radius, ZeroDistancePolicy policy,
                      const int* codes, double* out) {
  const SpatialGrid& g = ctx.grid;
  const double rr = radius * radius;
  std::vector<double> sorted_codes;
  if (codes != nullptr) sorted_codes = g.gather<double>(codes);
  const CellOrderData data{g.xs.data(), g.ys.data(),
                           codes != nullptr ? sorted_codes.data() : nullptr, nullptr};
  const bool zeros = policy != ZeroDistancePolicy::include;
  const std::size_t most = static_cast<std::size_t>(largest_cell(g));
  std::vector<std::int64_t> within(most), zero(most);
  for_each_cell(
      g, ctx.edge_correction == EdgeCorrection::safe, radius,
      [&](const CellRuns& runs, const int* focal, int nf) {
        CountOut counts{within.data(), zero.data(), false};
        count_cell(data, runs, focal, nf, rr, codes != nullptr, zeros, counts);
        // d2 == 0 implies the radius test passed (r*r is never below 0), so
        // the zero-distance candidates are a subset of `within`.
        if (policy == ZeroDistancePolicy::error && counts.any_zero) stop_identical_coordinates();
        const bool exclude = policy == ZeroDistancePolicy::exclude;
        for (int q = 0; q < nf; ++q) {
          const std::int64_t count = exclude ? within[q] - zero[q] : within[q];
          out[g.cell_records[focal[q]]] = static_cast<double>(count);
        }
      },
      [&](int p) { out[g.cell_records[p]] = NA_REAL; });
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
  count_neighbours(ctx, radius, policy, nullptr, result.begin());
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
  count_neighbours(ctx, radius, policy, codes.data(), result.begin());
  return result;
}
