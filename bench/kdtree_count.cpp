// Neighbour counts with a nanoflann kd-tree, the C++ peer of the benchmark.
//
//   kdtree_count IN RADIUS REPS OUT
//
// IN holds n (as a double) followed by n x and n y coordinates (native
// doubles). For every point counts the other points within RADIUS (squared
// distance <= RADIUS^2, as mirel counts), REPS times; prints the median wall
// time of one complete run (tree build plus all queries) in seconds, and
// writes the counts of the last run to OUT as native 32-bit integers.
#include <nanoflann.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

struct Cloud {
  std::vector<double> x, y;
  std::size_t kdtree_get_point_count() const { return x.size(); }
  double kdtree_get_pt(std::size_t i, std::size_t dim) const { return dim == 0 ? x[i] : y[i]; }
  template <class Box>
  bool kdtree_get_bbox(Box&) const {
    return false;
  }
};

// Counts the points offered; nanoflann offers those with squared distance
// strictly below worstDist(), so the limit is the next double above r^2.
struct CountResult {
  double limit;
  std::size_t count = 0;
  explicit CountResult(double r2) : limit(std::nextafter(r2, std::numeric_limits<double>::infinity())) {}
  void init() { count = 0; }
  std::size_t size() const { return count; }
  bool full() const { return true; }
  bool addPoint(double, std::size_t) {
    ++count;
    return true;
  }
  double worstDist() const { return limit; }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Cloud>,
                                                 Cloud, 2>;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: kdtree_count IN RADIUS REPS OUT\n");
    return 2;
  }
  const double radius = std::atof(argv[2]);
  const int reps = std::atoi(argv[3]);
  std::FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr) return 1;
  double nd = 0;
  if (std::fread(&nd, sizeof nd, 1, in) != 1) return 1;
  const std::size_t n = static_cast<std::size_t>(nd);
  Cloud cloud;
  cloud.x.resize(n);
  cloud.y.resize(n);
  if (std::fread(cloud.x.data(), sizeof(double), n, in) != n) return 1;
  if (std::fread(cloud.y.data(), sizeof(double), n, in) != n) return 1;
  std::fclose(in);

  std::vector<int> counts(n);
  std::vector<double> times;
  const double r2 = radius * radius;
  for (int rep = 0; rep < reps; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    Tree tree(2, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    tree.buildIndex();
    nanoflann::SearchParams params;
    params.sorted = false;
    for (std::size_t i = 0; i < n; ++i) {
      const double q[2] = {cloud.x[i], cloud.y[i]};
      CountResult result(r2);
      tree.findNeighbors(result, q, params);
      counts[i] = static_cast<int>(result.count) - 1;  // the point itself
    }
    const auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%.6f\n", times[times.size() / 2]);
  std::FILE* out = std::fopen(argv[4], "wb");
  if (out == nullptr) return 1;
  std::fwrite(counts.data(), sizeof(int), n, out);
  std::fclose(out);
  return 0;
}
