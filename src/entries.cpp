// The five routines R calls, in the order of their registration. Each checks
// that its per-record vectors describe the same records, allocates its
// result in R, reads the call's settings, builds the call's grid and
// options, and hands plain C++ values to its statistic (statistics.h).
// Errors are raised in a fixed order: the statistic's own early checks, the
// thread settings, the bounds, the coordinates within them, the edge
// correction, the zero-distance policy, then whatever the scan meets. The
// core raises its errors as mirel::Error; they reach R here, with the same
// message, as R errors.
#include <Rcpp.h>

#include <string>
#include <utility>
#include <vector>

#include "core.h"
#include "grid.h"
#include "r_input.h"
#include "r_monitor.h"
#include "species.h"
#include "statistics.h"

namespace mirel {
namespace {

// Runs the body of a routine, raising an error of the core as R's error.
template <typename Body>
auto raising_in_r(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const Error& e) {
    Rcpp::stop(std::string(e.what()));
  }
}

// The grid and settings of a call: the settings first (a wrong thread
// setting is raised before anything about the data), then the bounds.
GridContext grid_context(const Rcpp::NumericVector& x, const Rcpp::NumericVector& y, double radius,
                         const std::string& edge_correction,
                         const Rcpp::Nullable<Rcpp::NumericVector>& bounds, Monitor& monitor) {
  const CallSettings settings = read_call_settings();
  const Bounds b = parse_bounds(bounds);
  return make_grid_context(x.begin(), y.begin(), static_cast<int>(x.size()), radius,
                           edge_correction, b, settings, monitor);
}

}  // namespace
}  // namespace mirel

//' Counts and basal areas of every record's neighbourhood for several radii
//'
//' @noRd
// [[Rcpp::export]]
Rcpp::List calculate_neighborhood_multi_radius(Rcpp::CharacterVector species, Rcpp::NumericVector x,
                                               Rcpp::NumericVector y, Rcpp::NumericVector ba,
                                               Rcpp::NumericVector r_values, bool inverse_distance,
                                               std::string edge_correction,
                                               Rcpp::Nullable<Rcpp::NumericVector> bounds,
                                               std::string zero_distance) {
  using namespace mirel;
  return raising_in_r([&] {
    RMonitor monitor;
    const int n = basal_area_records(species, x, y, ba);
    const std::vector<RadiusEntry> table = radius_table(r_values.begin(), r_values.size(), n);
    const GridContext ctx =
        grid_context(x, y, table.back().radius, edge_correction, bounds, monitor);
    const ZeroDistancePolicy policy = parse_zero_distance(zero_distance);
    const int m = static_cast<int>(table.size());
    // Every element is written: a value or, for a record closed by the edge
    // correction, NA.
    Rcpp::NumericMatrix con_ba = new_result_matrix(n, m, false);
    Rcpp::NumericMatrix total_ba = new_result_matrix(n, m, false);
    Rcpp::NumericMatrix con_count = new_result_matrix(n, m, false);
    Rcpp::NumericMatrix total_count = new_result_matrix(n, m, false);
    const std::vector<int> codes = species_codes_by_identity(species);
    multi_radius_sums(ctx, table, inverse_distance, policy, codes.data(), ba.begin(),
                      {con_ba.begin(), total_ba.begin(), con_count.begin(), total_count.begin()});
    return Rcpp::List::create(Rcpp::Named("r_values") = without_factor_class(r_values),
                              Rcpp::Named("con_ba") = con_ba, Rcpp::Named("total_ba") = total_ba,
                              Rcpp::Named("con_count") = con_count,
                              Rcpp::Named("total_count") = total_count);
  });
}

//' Conspecific and total basal area of every record's neighbours
//'
//' @noRd
// [[Rcpp::export]]
Rcpp::List calculate_basal_area_simple(Rcpp::CharacterVector species, Rcpp::NumericVector x,
                                       Rcpp::NumericVector y, Rcpp::NumericVector ba, double radius,
                                       bool inverse_distance, std::string edge_correction,
                                       Rcpp::Nullable<Rcpp::NumericVector> bounds,
                                       std::string zero_distance) {
  using namespace mirel;
  return raising_in_r([&] {
    RMonitor monitor;
    const int n = basal_area_records(species, x, y, ba);
    Rcpp::NumericVector con_ba = new_result_vector(n);
    Rcpp::NumericVector total_ba = new_result_vector(n);
    const GridContext ctx = grid_context(x, y, radius, edge_correction, bounds, monitor);
    const ZeroDistancePolicy policy = parse_zero_distance(zero_distance);
    const std::vector<int> codes = species_codes_by_identity(species);
    basal_area_sums(ctx, radius, inverse_distance, policy, codes.data(), ba.begin(), con_ba.begin(),
                    total_ba.begin());
    return Rcpp::List::create(Rcpp::Named("con_ba") = con_ba, Rcpp::Named("total_ba") = total_ba);
  });
}

//' Basal area of every record's neighbours weighted by a distance decay
//'
//' @noRd
// [[Rcpp::export]]
Rcpp::List calculate_basal_area_decay(Rcpp::NumericVector mu_values, Rcpp::CharacterVector species,
                                      Rcpp::NumericVector x, Rcpp::NumericVector y,
                                      Rcpp::NumericVector ba, double radius, std::string decay_type,
                                      std::string edge_correction,
                                      Rcpp::Nullable<Rcpp::NumericVector> bounds,
                                      std::string zero_distance) {
  using namespace mirel;
  return raising_in_r([&] {
    RMonitor monitor;
    const int n = basal_area_records(species, x, y, ba);
    check_matrix_size(n, mu_values.size(), "mu_values");
    const int m = static_cast<int>(mu_values.size());
    // Every element is written when the sums are copied out.
    Rcpp::NumericMatrix con_ba = new_result_matrix(n, m, false);
    Rcpp::NumericMatrix total_ba = new_result_matrix(n, m, false);
    const DecayKernel kernel = decay_kernel(mu_values.begin(), m, decay_type);
    const GridContext ctx = grid_context(x, y, radius, edge_correction, bounds, monitor);
    const ZeroDistancePolicy policy = parse_zero_distance(zero_distance);
    const std::vector<int> codes = species_codes_by_bytes(species);
    decay_sums(ctx, x.begin(), y.begin(), ba.begin(), codes.data(), radius, kernel, policy,
               con_ba.begin(), total_ba.begin());
    return Rcpp::List::create(Rcpp::Named("con_ba_matrix") = con_ba,
                              Rcpp::Named("total_ba_matrix") = total_ba);
  });
}

//' Number of neighbours of every record within a radius
//'
//' @noRd
// [[Rcpp::export]]
Rcpp::NumericVector count_total_cpp(Rcpp::NumericVector x, Rcpp::NumericVector y, double radius,
                                    std::string edge_correction,
                                    Rcpp::Nullable<Rcpp::NumericVector> bounds,
                                    std::string zero_distance) {
  using namespace mirel;
  return raising_in_r([&] {
    RMonitor monitor;
    const int n = record_count(x.size(), "x");
    check_same_length(y.size(), n, "y", "x");
    Rcpp::NumericVector result = new_result_vector(n);
    const GridContext ctx = grid_context(x, y, radius, edge_correction, bounds, monitor);
    const ZeroDistancePolicy policy = parse_zero_distance(zero_distance);
    count_neighbours(ctx, radius, policy, nullptr, result.begin());
    return result;
  });
}

//' Number of conspecific neighbours of every record within a radius
//'
//' @noRd
// [[Rcpp::export]]
Rcpp::NumericVector count_con_cpp(Rcpp::CharacterVector species, Rcpp::NumericVector x,
                                  Rcpp::NumericVector y, double radius, std::string edge_correction,
                                  Rcpp::Nullable<Rcpp::NumericVector> bounds,
                                  std::string zero_distance) {
  using namespace mirel;
  return raising_in_r([&] {
    RMonitor monitor;
    const int n = record_count(species.size(), "species");
    check_same_length(x.size(), n, "x", "species");
    check_same_length(y.size(), n, "y", "species");
    Rcpp::NumericVector result = new_result_vector(n);
    const GridContext ctx = grid_context(x, y, radius, edge_correction, bounds, monitor);
    const ZeroDistancePolicy policy = parse_zero_distance(zero_distance);
    const std::vector<int> codes = species_codes_by_identity(species);
    count_neighbours(ctx, radius, policy, codes.data(), result.begin());
    return result;
  });
}
