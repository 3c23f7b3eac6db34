// Basal area of every record's neighbours weighted by an exponential or
// exponential-normal distance decay, for several decay parameters at once.
//
// Each unordered pair of neighbours is weighted once, from its lower index,
// and added to the rows of both records. Every sum starts at 0.0 and
// receives one double addition per contribution: first those of the
// neighbours of lower index, in increasing index, then those of higher
// index in the order the candidate scan meets them, so the same input always
// gives bit-identical results.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "grid.h"
#include "scratch.h"
#include "statistics.h"

namespace mirel {
namespace {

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

// Cells per tile for the decay sums: aimed at about this many records a
// tile, so that the rows a sweep updates (64 bytes a record with up to
// four decay parameters, 1 MB a tile) stay in a core's own cache. Smaller
// tiles fit closer caches but split more pairs between tiles.
constexpr double kTileRecords = 16384;

// The fewest records a tile is aimed at when the tiles are made smaller to
// give several threads work.
constexpr double kFewestTileRecords = 2048;

// The tile size: `asked` (the R option "mirel.decay_tile_records") when it
// is positive, else kTileRecords, or less on several threads, so that each
// thread has about four tiles to take. The option lets the tests and
// benchmarks cut small plots into many tiles; the sums do not depend on it.
double tile_records(double asked, std::size_t n, int threads) {
  if (asked > 0.0) return asked;
  if (threads <= 1) return kTileRecords;
  const double share = static_cast<double>(n) / (4.0 * threads);
  return std::max(kFewestTileRecords, std::min(kTileRecords, share));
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

// Decay parameters taken in one sweep. The scratch of a sweep (a row of
// sums per record, the weights of a chunk of pairs) grows with the
// parameters it takes, so more are taken in several sweeps, each for its
// own columns of the result; a sum's additions do not depend on the other
// parameters, so the results are the same.
constexpr int kSweepParameters = 64;

// The fewest candidate positions a piece of a record's pairs holds.
constexpr std::size_t kFewestPiece = 4096;

// decay_record for the candidate ranges of one record, in pieces of at most
// `piece` positions; the work of each piece is added to `meter`. Returns
// true, at once, when a coincident pair was met under the `error` policy.
template <typename Meter>
bool take_pairs(const CellOrderData& data, const PositionRanges& ranges, const DecaySetup& setup,
                const DecayRecord& rec, DecayScratch& scratch, double* sums, std::size_t piece,
                std::size_t per_position, Meter& meter) {
  std::size_t positions = 0;
  for (int k = 0; k < ranges.count; ++k) positions += ranges.end[k] - ranges.begin[k];
  if (positions <= piece) {
    if (decay_record(data, ranges, setup, rec, scratch, sums)) return true;
    meter.add(positions * per_position + 1);
    return false;
  }
  PositionRanges part;
  part.count = 0;
  std::size_t held = 0;
  auto flush = [&]() {
    if (decay_record(data, part, setup, rec, scratch, sums)) return true;
    meter.add(held * per_position + 1);
    part.count = 0;
    held = 0;
    return false;
  };
  for (int k = 0; k < ranges.count; ++k) {
    int b = ranges.begin[k];
    while (b < ranges.end[k]) {
      const int len =
          static_cast<int>(std::min(static_cast<std::size_t>(ranges.end[k] - b), piece - held));
      part.begin[part.count] = b;
      part.end[part.count] = b + len;
      part.outside[part.count] = ranges.outside[k];
      ++part.count;
      held += static_cast<std::size_t>(len);
      b += len;
      if (held == piece && flush()) return true;
    }
  }
  return part.count > 0 && flush();
}

// No task: an unused entry of TileTask::after.
constexpr std::size_t kNoTask = static_cast<std::size_t>(-1);

// A task of the sweeps: for the rows of tile `tile` whose positions lie in
// [lo, hi) (a part of the tile's rows, or all of them), the pairs met by the
// visits [first, last) of `plan.visits` (a band of the tile's visits, or
// all of them); see TileSweep. The tasks in `after` must be done before it.
struct TileTask {
  std::size_t tile;
  int lo;
  int hi;
  std::size_t first;
  std::size_t last;
  bool zero;  // the first band of its part: sets the part's rows to 0.0
  std::size_t after[2];
};

// The fewest rows a part of a tile holds.
constexpr int kFewestPartRows = 64;

// The most parts a tile is cut into: its tasks number the square of it.
constexpr int kMostParts = 64;

// Parts a tile is cut into for each core's share of the work it holds.
constexpr double kPartsPerShare = 8.0;

// The tasks of the sweeps. On one thread each tile is one task, in tile
// order. On several, a tile that holds more than a thread's share of the
// pairs, as the tile of a dense patch of stems does, is cut into k parts of
// an equal number of its rows, and its visits into k bands, at the records
// that start the parts; the tile becomes k x k tasks, one for each band and
// part (see TileSweep). The task of band b and part q waits for band b - 1
// of part q (the pairs of the earlier visits with the part's rows) and for
// part q - 1 of band b (the pairs of the rows the band visits with the
// candidates before part q). The tasks are listed by b + q, so that each
// comes after those it waits for and those that can run at once are close
// together. k is kPartsPerShare for each core's share of the pairs that the
// tile holds: with its rows in one cell the bands below the diagonal (b > q)
// have almost no pairs, and a chain of tasks that must run one after
// another holds about 4 / k of the tile's pairs, so on two cores a tile with
// all of them is cut into 16 parts and its longest chain holds a quarter.
// The cut tiles' tasks come first and the whole tiles after them, so that
// the cores left idle by a chain's last tasks have tiles to sweep.
std::vector<TileTask> tile_tasks(const SpatialGrid& g, const TilePlan& plan, int threads) {
  const std::size_t tiles = static_cast<std::size_t>(plan.tx) * plan.ty;
  std::vector<TileTask> tasks;
  tasks.reserve(tiles);
  const int whole_hi = static_cast<int>(g.cell_records.size());
  auto whole = [&](std::size_t t) {
    return TileTask{t, 0, whole_hi, plan.start[t], plan.start[t + 1], true, {kNoTask, kNoTask}};
  };
  if (threads <= 1) {
    for (std::size_t t = 0; t < tiles; ++t) tasks.push_back(whole(t));
    return tasks;
  }
  // Pairs of each tile, counted by cell: the records of a cell times its
  // candidates.
  std::vector<double> pairs(tiles, 0.0);
  double all = 0.0;
  for (int col = 0; col < g.nx; ++col) {
    for (int row = 0; row < g.ny; ++row) {
      const std::size_t slot = static_cast<std::size_t>(col) * g.ny + row;
      const int size = g.cell_start[slot + 1] - g.cell_start[slot];
      if (size == 0) continue;
      const double candidates = cell_candidates(g, col, row);
      const std::size_t t =
          static_cast<std::size_t>(col / plan.tw) +
          static_cast<std::size_t>(plan.tx) * static_cast<std::size_t>(row / plan.th);
      pairs[t] += size * candidates;
      all += size * candidates;
    }
  }
  // The threads that can run at once.
  const unsigned cores = std::thread::hardware_concurrency();
  const int ways =
      cores > 1 && cores < static_cast<unsigned>(threads) ? static_cast<int>(cores) : threads;
  const double share = all / threads;
  std::vector<TileTask> rest;
  for (std::size_t t = 0; t < tiles; ++t) {
    int parts = 1;
    if (pairs[t] > share) {
      parts = static_cast<int>(
          std::min<double>(kMostParts, std::ceil(kPartsPerShare * ways * pairs[t] / all)));
    }
    // The tile's rows, in position order: a run of positions per column.
    const int tc = static_cast<int>(t % static_cast<std::size_t>(plan.tx));
    const int tr = static_cast<int>(t / static_cast<std::size_t>(plan.tx));
    const int c0 = tc * plan.tw;
    const int c1 = std::min(g.nx, c0 + plan.tw);
    const int r0 = tr * plan.th;
    const int r1 = std::min(g.ny, r0 + plan.th);
    auto run = [&](int cx, int r) { return g.cell_start[static_cast<std::size_t>(cx) * g.ny + r]; };
    long long rows = 0;
    for (int cx = c0; cx < c1; ++cx) rows += run(cx, r1) - run(cx, r0);
    if (rows / kFewestPartRows < parts)
      parts = static_cast<int>(std::max(1LL, rows / kFewestPartRows));
    if (parts <= 1) {
      rest.push_back(whole(t));
      continue;
    }
    // Part k starts at the row of ordinal k * rows / parts, band k at the
    // visit of that row's record. Visits are in increasing index; in one
    // cell so are the positions, but across cells the bands' starts may
    // come out of order and are sorted (any bands give the same sums).
    const std::size_t k = static_cast<std::size_t>(parts);
    std::vector<int> cut(k + 1);
    std::vector<std::size_t> band(k + 1);
    cut[0] = 0;
    cut[k] = whole_hi;
    band[0] = plan.start[t];
    band[k] = plan.start[t + 1];
    int cx = c0;
    long long before = 0;  // rows in the columns before cx
    for (std::size_t q = 1; q < k; ++q) {
      const long long at = rows * static_cast<long long>(q) / parts;
      while (before + (run(cx, r1) - run(cx, r0)) <= at) {
        before += run(cx, r1) - run(cx, r0);
        ++cx;
      }
      cut[q] = run(cx, r0) + static_cast<int>(at - before);
      // The first visit of a record of index at least that of the row.
      const int index = g.cell_records[static_cast<std::size_t>(cut[q])];
      std::size_t lo = plan.start[t];
      std::size_t hi = plan.start[t + 1];
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (g.cell_records[static_cast<std::size_t>(plan.visits[mid].position)] < index) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      band[q] = lo;
    }
    std::sort(band.begin() + 1, band.end() - 1);
    // The task of band b and part q is tasks[at[b * k + q]].
    std::vector<std::size_t> at(k * k);
    for (std::size_t d = 0; d + 1 < 2 * k; ++d) {
      for (std::size_t b = d < k ? 0 : d - k + 1; b <= d && b < k; ++b) {
        const std::size_t q = d - b;
        at[b * k + q] = tasks.size();
        tasks.push_back(TileTask{t,
                                 cut[q],
                                 cut[q + 1],
                                 band[b],
                                 band[b + 1],
                                 b == 0,
                                 {b > 0 ? at[(b - 1) * k + q] : kNoTask,
                                  q > 0 ? at[b * k + q - 1] : kNoTask}});
      }
    }
  }
  tasks.insert(tasks.end(), rest.begin(), rest.end());
  return tasks;
}

// The sweeps of the tiles: each adds every pair's weighted basal areas, for
// the decay parameters of `setup`, to the rows of its tile in `sums` (one
// row of 2 mp values per cell-order position), and sets the rows closed by
// the edge correction to NA.
//
// Records are visited in increasing index, so that every row receives its
// contributions in the order the sums require. Visiting all of them in
// one sweep would scatter each pair's update over the whole plot, so the
// grid is cut into tiles of cells, swept one after the other: a sweep
// visits, in increasing index, the records of the tile and of the ring of
// cells around it, and only updates the rows of the tile, which stay in
// cache. Each row still receives exactly the same additions in the same
// order. A pair split between two tiles has its weights computed in both
// sweeps. Neighbour cells wholly beyond the radius are skipped when `prune`.
//
// Since a sweep writes only the rows of its own tile and reads nothing
// another sweep writes, the tiles may be swept in any order, or at the
// same time by several threads, each with its own cursors and scratch: every
// row gets the same additions in the same order.
//
// A tile may also be swept in tasks (TileTask), by parts of its rows and
// bands of its visits, so that several threads share a tile that holds
// most of the pairs. A sum's additions fall into two runs: first, at the
// visits of the records of lower index, one for each such neighbour, in
// visit order; then, at its own record's visit, one for each candidate, in
// the order the scan meets them, which is increasing position (cells and
// the positions in a cell both run column by column, bottom to top). The
// parts are ranges of positions [lo, hi), and part q takes every pair whose
// candidate lies in its range, and the pairs of its own records with the
// candidates before it: a pair is weighed once, by the part of the later of
// its two positions, which adds it to both rows when both are its rows or
// the candidate's row is its own. Otherwise it adds to the one row it holds:
// the visited record's, when its candidate lies in an earlier part (the
// visit comes before the candidate in index but after it in position, which
// only happens between cells), and that part weighs the pair again for the
// candidate's row.
//
// So a row of part q receives its first run from part q alone, band after
// band in visit order (band b of q waits for band b - 1), and its second run
// from parts q, q + 1, ... in turn, each taking the candidates of its range
// in increasing position (band b of part q waits for band b of part q - 1).
// Each row thus receives exactly the additions of the whole sweep, in the
// same order, whatever the parts and the bands, and no two tasks that may
// run at once write the same row: a row is written by the bands of its own
// part up to its own visit's band, then only by that band of later parts.
// A task of a band starts with its cursors where the visits before the band
// leave them: in each cell, at the first record of index at least that of
// the band's first visit.
class TileSweep {
 public:
  TileSweep(const SpatialGrid& g, const TilePlan& plan, const CellOrderData& data,
            const DecaySetup& setup, bool prune, double* sums)
      : g_(g),
        plan_(plan),
        data_(data),
        setup_(setup),
        prune_(prune),
        sums_(sums),
        cell_col_(static_cast<std::size_t>(g.nx) * g.ny),
        cell_row_(cell_col_.size()) {
    // The column and row of each cell number, looked up rather than divided
    // out for every visit.
    for (std::size_t c = 0; c < cell_col_.size(); ++c) {
      cell_col_[c] = static_cast<int>(c % static_cast<std::size_t>(g.nx));
      cell_row_[c] = static_cast<int>(c / static_cast<std::size_t>(g.nx));
    }
    // Candidate positions of one call of decay_record: a record with more
    // is taken in pieces, so that the work between two interrupt checks
    // stays bounded. The pieces meet the candidates in the same order, and
    // every row takes the same additions in the same order.
    per_position_ = static_cast<std::size_t>(setup.m) + 1;
    piece_ = std::max<std::size_t>(kFewestPiece, kPollWork / per_position_);
  }

  // The cursors of a thread's sweeps: for each cell, the first of its
  // positions whose record has a higher index than the record visited. A
  // sweep visits every record of the cells it reads, in increasing index,
  // and a cell holds its records in increasing index, so visiting the
  // record at position p moves its cell's cursor to p + 1, and that keeps
  // every cursor right. They are reset for the cells a tile reads when its
  // sweep starts.
  // The cursors of `threads` threads, one block of a cursor per cell each.
  std::vector<int> cursors(std::size_t threads) const {
    std::vector<int> all;
    all.reserve(threads * (g_.cell_start.size() - 1));
    for (std::size_t k = 0; k < threads; ++k) {
      all.insert(all.end(), g_.cell_start.begin(), g_.cell_start.end() - 1);
    }
    return all;
  }

  // The sweep of a task: for the rows of tile `task.tile` whose positions
  // lie in [task.lo, task.hi), the pairs of the visits [task.first,
  // task.last). Returns true, at once, when a coincident pair was met under
  // the `error` policy, and false early once `meter` says stop.
  template <typename Meter>
  bool sweep(const TileTask& task, int* cursor, DecayScratch& scratch, Meter& meter) const {
    const std::size_t tile = task.tile;
    const int lo = task.lo;
    const int hi = task.hi;
    const int tc = static_cast<int>(tile % static_cast<std::size_t>(plan_.tx));
    const int tr = static_cast<int>(tile / static_cast<std::size_t>(plan_.tx));
    const double* const xs = g_.xs.data();
    const double* const ys = g_.ys.data();
    const double rr = setup_.rr;
    const double beyond = rr * (1.0 + 1e-9);
    const std::size_t mp = static_cast<std::size_t>(setup_.mp);
    const bool prune = prune_;
    const int c0 = tc * plan_.tw;
    const int c1 = std::min(g_.nx, c0 + plan_.tw);
    const int r0 = tr * plan_.th;
    const int r1 = std::min(g_.ny, r0 + plan_.th);
    // The cursors of the cells the visits read: for a band after the first,
    // at the first record of each cell whose index is at least that of the
    // band's first visit, as the visits before it would leave them.
    const bool from_start = task.first == plan_.start[tile] || task.first >= task.last;
    const int first_index =
        from_start ? 0
                   : g_.cell_records[static_cast<std::size_t>(plan_.visits[task.first].position)];
    const int* const records = g_.cell_records.data();
    for (int cx = std::max(0, c0 - 1); cx < std::min(g_.nx, c1 + 1); ++cx) {
      for (int cy = std::max(0, r0 - 1); cy < std::min(g_.ny, r1 + 1); ++cy) {
        const std::size_t slot = static_cast<std::size_t>(cx) * g_.ny + cy;
        cursor[slot] = from_start ? g_.cell_start[slot]
                                  : static_cast<int>(std::lower_bound(
                                                         records + g_.cell_start[slot],
                                                         records + g_.cell_start[slot + 1],
                                                         first_index) -
                                                     records);
      }
    }
    // The part's rows start at 0.0: in each column of the tile, its cells'
    // positions are one run.
    if (task.zero) {
      for (int cx = c0; cx < c1; ++cx) {
        const std::size_t base = static_cast<std::size_t>(cx) * g_.ny;
        const int from = std::max(lo, g_.cell_start[base + r0]);
        const int to = std::min(hi, g_.cell_start[base + r1]);
        if (from < to) {
          std::fill(sums_ + 2 * mp * static_cast<std::size_t>(from),
                    sums_ + 2 * mp * static_cast<std::size_t>(to), 0.0);
        }
      }
    }
    for (std::size_t t = task.first; t < task.last; ++t) {
      const Visit& v = plan_.visits[t];
      const int col = cell_col_[static_cast<std::size_t>(v.cell)];
      const int row = cell_row_[static_cast<std::size_t>(v.cell)];
      const int self = v.position;
      const bool in_tile = col >= c0 && col < c1 && row >= r0 && row < r1;
      // The record's row is the part's own (home), or of an earlier part
      // (its pairs with the part's range then go to its row too): either
      // way the task takes the pairs with its candidates from `from` to hi,
      // adding them to its row. Any other record, of the ring or of a later
      // part, only meets the part's rows.
      const bool leads = in_tile && self < hi;
      const bool home = leads && self >= lo;
      const int from = home ? 0 : lo;
      const bool open = v.open != 0;
      cursor[static_cast<std::size_t>(col) * g_.ny + row] = self + 1;
      // A closed row ends NA, but the record is still scanned: its basal
      // area belongs to the sums of its open neighbours.
      if (home && !open) {
        double* out = sums_ + 2 * mp * static_cast<std::size_t>(self);
        std::fill(out, out + 2 * mp, na_);
      }
      // The pairs are taken from the lower index, so only the candidates
      // with a higher index are wanted: in each neighbour cell, whose
      // records are in ascending index, those after i. Of the candidates a
      // record takes, those whose rows are not the part's are marked as not
      // to be updated.
      const int row_lo = row > 0 ? row - 1 : 0;
      const int row_hi = row + 1 < g_.ny ? row + 1 : g_.ny - 1;
      const int col_lo = col > 0 ? col - 1 : 0;
      const int col_hi = col + 1 < g_.nx ? col + 1 : g_.nx - 1;
      // A neighbour cell that lies wholly beyond the radius, as a corner
      // cell often does, has no pairs and is not scanned. The gaps to the
      // cell borders are shortened by far more than the rounding of the
      // cell assignment and of the squared distances.
      double gap_x[3] = {0.0, 0.0, 0.0};
      double gap_y[3] = {0.0, 0.0, 0.0};
      if (prune) {
        const double xi = xs[self];
        const double yi = ys[self];
        const double left = g_.xmin + col * g_.cell_size;
        const double bottom = g_.ymin + row * g_.cell_size;
        const double tol_x = 1e-9 * (std::fabs(xi) + std::fabs(left) + g_.cell_size);
        const double tol_y = 1e-9 * (std::fabs(yi) + std::fabs(bottom) + g_.cell_size);
        gap_x[0] = std::max(0.0, xi - left - tol_x);
        gap_x[2] = std::max(0.0, left + g_.cell_size - xi - tol_x);
        gap_y[0] = std::max(0.0, yi - bottom - tol_y);
        gap_y[2] = std::max(0.0, bottom + g_.cell_size - yi - tol_y);
      }
      PositionRanges ranges;
      ranges.count = 0;
      auto add_range = [&ranges](int begin, int end, bool outside) {
        if (begin >= end) return;
        ranges.begin[ranges.count] = begin;
        ranges.end[ranges.count] = end;
        ranges.outside[ranges.count] = outside;
        ++ranges.count;
      };
      for (int cx = col_lo; cx <= col_hi; ++cx) {
        for (int cy = row_lo; cy <= row_hi; ++cy) {
          const bool inside = cx >= c0 && cx < c1 && cy >= r0 && cy < r1;
          if (!leads && !inside) continue;
          const double gx = gap_x[cx - col + 1];
          const double gy = gap_y[cy - row + 1];
          if (gx * gx + gy * gy > beyond) continue;
          const std::size_t slot = static_cast<std::size_t>(cx) * g_.ny + cy;
          const int last = g_.cell_start[slot + 1];
          const int after = cursor[slot];
          if (after == last) continue;
          if (!leads) {
            add_range(std::max(after, lo), std::min(last, hi), false);
          } else if (!inside) {
            add_range(std::max(after, from), std::min(last, hi), true);
          } else {
            // The rows of a cell of the tile before lo are earlier parts'.
            add_range(std::max(after, from), std::min(last, lo), true);
            add_range(std::max(after, lo), std::min(last, hi), false);
          }
        }
      }
      if (ranges.count == 0) continue;
      const DecayRecord rec{self, open, leads && open, setup_.ba[self], setup_.code[self]};
      if (take_pairs(data_, ranges, setup_, rec, scratch, sums_, piece_, per_position_, meter)) {
        return true;
      }
      if (meter.stopped()) return false;
    }
    return false;
  }

 private:
  const SpatialGrid& g_;
  const TilePlan& plan_;
  const CellOrderData& data_;
  const DecaySetup& setup_;
  bool prune_;
  double* sums_;
  std::vector<int> cell_col_;
  std::vector<int> cell_row_;
  std::size_t per_position_;
  std::size_t piece_;
  const double na_ = na_real();
};

}  // namespace

DecayKernel decay_kernel(const double* mu_values, int m, const std::string& decay_type) {
  if (m == 0) throw Error("`mu_values` must contain at least one value");
  DecayKernel kernel{std::vector<double>(static_cast<std::size_t>(m)), false};
  if (decay_type == "exponential-normal") {
    kernel.normal = true;
  } else if (decay_type != "exponential") {
    throw Error("Unknown decay type");
  }
  // Kernel factors: exp(-d / mu) = exp(f * -d) with f = 1 / mu, and
  // exp(-d^2 / mu^2) = exp(f * -d^2) with f = 1 / (mu * mu).
  const double largest = std::numeric_limits<double>::max();
  for (int k = 0; k < m; ++k) {
    const double mu = mu_values[k];
    if (mu <= 0.0 || !(std::fabs(mu) <= largest)) {
      throw Error("`mu_values` must be positive and finite");
    }
    kernel.factor[k] = kernel.normal ? 1.0 / (mu * mu) : 1.0 / mu;
  }
  return kernel;
}

void decay_sums(const GridContext& ctx, const double* x, const double* y, const double* ba,
                const int* codes, double radius, const DecayKernel& kernel,
                ZeroDistancePolicy policy, double* con, double* total) {
  const SpatialGrid& g = ctx.grid;
  const std::size_t nn = g.cell_records.size();
  const int m = static_cast<int>(kernel.factor.size());
  const double rr = radius * radius;
  // What the update of a pair reads about the neighbour, basal area and
  // species code, in cell order.
  ScratchDoubles attr_store(2 * nn);
  double* const ba_at = attr_store.data();
  double* const code_at = ba_at + nn;
  for (std::size_t p = 0; p < nn; ++p) {
    const int i = g.cell_records[p];
    ba_at[p] = ba[i];
    code_at[p] = static_cast<double>(codes[i]);
  }
  const CellOrderData data{g.xs.data(), g.ys.data(), nullptr, nullptr};
  const KernelLevel level = kernel_level();
  // Whether every coordinate is finite, so neither NaN (which the whole-row
  // update must not meet) nor infinite (which stops cells being skipped).
  const bool finite_xy = all_finite(x, nn) && all_finite(y, nn);
  const bool no_nan_ba = no_nan(ba, nn);
  const bool safe = ctx.edge_correction == EdgeCorrection::safe;
  // Each pair is weighted once for every decay parameter.
  const double work = cell_scan_work(g, 1) / 2.0 * (m + 1);
  int threads = scan_threads(ctx, work);
  const TilePlan plan =
      plan_tiles(g, tile_records(ctx.settings.decay_tile_records, nn, threads),
                 [&](int i) { return !(safe && !passes_safe_edge(g, x[i], y[i], radius)); });
  const std::vector<TileTask> tasks = tile_tasks(g, plan, threads);
  if (static_cast<std::size_t>(threads) > tasks.size()) threads = static_cast<int>(tasks.size());

  // Scratch of each thread, for the pairs of one record at a time.
  const std::size_t most = static_cast<std::size_t>(most_candidates(g)) + 8;
  const std::size_t team = static_cast<std::size_t>(threads);
  // One block of each array per thread; blocks start on 64-byte lines.
  const std::size_t most_block = (most + 15) / 16 * 16;
  ScratchArray<int> pos(team * most_block);
  ScratchDoubles d2s(team * most_block);
  ScratchDoubles arg(team * kDecayChunk);
  ScratchArray<int> same(team * kDecayChunk);
  Monitor& monitor = *ctx.monitor;
  monitor.start(work);

  for (int k0 = 0; k0 < m; k0 += kSweepParameters) {
    const int mb = std::min(kSweepParameters, m - k0);
    // The sums are kept in cell order, one row of 2 mp values (mp
    // conspecific, mp total, mp = the sweep's parameters rounded up to a
    // multiple of 4) per cell-order position; they go to the result
    // matrices, in record order, at the end of the sweep.
    const std::size_t mp = (static_cast<std::size_t>(mb) + 3) / 4 * 4;
    // A row of 2 mp doubles is a whole number of 64-byte cache lines; the
    // rows are aligned to them, so that updating a row touches as few lines
    // as it can.
    // Every row is set to 0.0 by the sweep of its tile.
    ScratchDoubles sums_store(2 * mp * nn, false);
    double* const sums = sums_store.data();
    const std::size_t chunk_block = static_cast<std::size_t>(kDecayChunk) * mp;
    ScratchDoubles weight(team * chunk_block);
    ScratchDoubles pair_weight(team * chunk_block);
    auto scratch = [&](std::size_t w) {
      return DecayScratch{pos.data() + w * most_block,          d2s.data() + w * most_block,
                          arg.data() + w * kDecayChunk,         weight.data() + w * chunk_block,
                          pair_weight.data() + w * chunk_block, same.data() + w * kDecayChunk};
    };
    const DecaySetup setup{ba_at,
                           code_at,
                           kernel.factor.data() + k0,
                           mb,
                           static_cast<int>(mp),
                           kernel.normal,
                           vector_exp_width(level),
                           level == KernelLevel::avx512,
                           zero_rule(policy),
                           rr,
                           level == KernelLevel::avx512 && mp == 4 && finite_xy && no_nan_ba};
    // Cells are only skipped when every coordinate is finite: a NaN
    // coordinate lies in the first cell whatever its place, and an infinite
    // one stretches the grid to no finite size.
    const TileSweep sweep(g, plan, data, setup, finite_xy, sums);
    if (threads <= 1) {
      WorkMeter poll(monitor);
      std::vector<int> cursor = sweep.cursors(1);
      DecayScratch one = scratch(0);
      for (const TileTask& task : tasks) {
        if (sweep.sweep(task, cursor.data(), one, poll)) stop_identical_coordinates();
      }
    } else {
      std::vector<int> cursors = sweep.cursors(team);
      const std::size_t cells = g.cell_start.size() - 1;
      TaskLatches latches(tasks.size());
      const bool flagged =
          run_parallel(threads, tasks.size(), monitor, [&](int w, std::size_t t, WorkMeter& meter) {
            const std::size_t k = static_cast<std::size_t>(w);
            DecayScratch own = scratch(k);
            // Each thread's cursors are its own block of `cursors`.
            int* const cursor = cursors.data() + k * cells;
            for (const std::size_t before : tasks[t].after) {
              if (before != kNoTask && !latches.wait(before, meter)) return false;
            }
            if (sweep.sweep(tasks[t], cursor, own, meter)) return true;
            if (!meter.stopped()) latches.open(t);
            return false;
          });
      if (flagged) stop_identical_coordinates();
    }

    // Copied in record order: each record reads one row and the writes run
    // along the result columns. The rows are met in no order the hardware
    // could foresee, so each is fetched a few records ahead. On several
    // threads each takes blocks of records.
    auto copy = [&](std::size_t begin, std::size_t end) {
      constexpr std::size_t kAhead = 16;
      for (std::size_t i = begin; i < end; ++i) {
        if (i + kAhead < end) {
          __builtin_prefetch(sums + 2 * mp * static_cast<std::size_t>(g.position[i + kAhead]));
        }
        const double* row = sums + 2 * mp * static_cast<std::size_t>(g.position[i]);
        for (std::size_t k = 0; k < static_cast<std::size_t>(mb); ++k) {
          const std::size_t e = (static_cast<std::size_t>(k0) + k) * nn + i;
          con[e] = row[k];
          total[e] = row[mp + k];
        }
      }
    };
    if (threads <= 1) {
      copy(0, nn);
    } else {
      constexpr std::size_t kCopyBlock = 16384;
      run_parallel(threads, (nn + kCopyBlock - 1) / kCopyBlock, monitor,
                   [&](int, std::size_t t, WorkMeter&) {
                     copy(t * kCopyBlock, std::min(nn, (t + 1) * kCopyBlock));
                     return false;
                   });
    }
  }
  monitor.finish();
}

}  // namespace mirel
