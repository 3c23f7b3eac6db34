// The five neighbourhood statistics, on plain C++ values: a call's grid
// (built from the coordinates and options by make_grid_context), species
// codes and basal areas as plain arrays in record order, and the result
// arrays to fill, which the entry routines (entries.cpp) allocate in R.
#ifndef MIREL_STATISTICS_H
#define MIREL_STATISTICS_H

#include <string>
#include <vector>

#include "grid.h"

namespace mirel {

// counts.cpp: neighbours of every record within `radius`, of the species
// code of the record when `codes` is not null. out[i] is NA for a record
// that fails the safe-edge test.
void count_neighbours(const GridContext& ctx, double radius, ZeroDistancePolicy policy,
                      const int* codes, double* out);

// basal_area.cpp: conspecific and total basal area of every record's
// neighbours within `radius`, weighted by ba or ba / distance.
void basal_area_sums(const GridContext& ctx, double radius, bool inverse, ZeroDistancePolicy policy,
                     const int* codes, const double* ba, double* con, double* total);

// multi_radius.cpp: the radii, sorted ascending, each with its column in
// input order.
struct RadiusEntry {
  double radius;
  int column;
};

// The radius table of `r_values` (m of them) for a result of n rows; raises
// the errors about `r_values`.
std::vector<RadiusEntry> radius_table(const double* r_values, std::int64_t m, int n);

// The n x m result matrices of the multi-radius statistic, column-major.
struct MultiRadiusOut {
  double* con_ba;
  double* total_ba;
  double* con_count;
  double* total_count;
};

// Counts and basal areas of every record's neighbours for every radius of
// `table`; the grid was built for the largest radius.
void multi_radius_sums(const GridContext& ctx, const std::vector<RadiusEntry>& table, bool inverse,
                       ZeroDistancePolicy policy, const int* codes, const double* ba,
                       const MultiRadiusOut& out);

// decay.cpp: the kernel of the decay sums, checked: factor[k] multiplies
// -d (exponential) or -d^2 (exponential-normal) for the k-th decay
// parameter. Raises the errors about `mu_values` and `decay_type`.
struct DecayKernel {
  std::vector<double> factor;
  bool normal;
};
DecayKernel decay_kernel(const double* mu_values, int m, const std::string& decay_type);

// Conspecific and total basal area of every record's neighbours within
// `radius`, weighted by the decay kernel, into the n x m matrices con and
// total (every element is written). x, y and ba in record order; species
// codes compare labels by their bytes.
void decay_sums(const GridContext& ctx, const double* x, const double* y, const double* ba,
                const int* codes, double radius, const DecayKernel& kernel,
                ZeroDistancePolicy policy, double* con, double* total);

}  // namespace mirel

#endif
