#include "lorix/atomic/neighbor_list.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <exception>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <sstream>
#include <string>
#include <utility>

#include <parallel/algorithm>
#include <sys/resource.h>
#include <unistd.h>

#include "lorix/parallel/fresh_storage.hpp"
#include "lorix/parallel/team_size.hpp"
#include "lorix/vector/vector_support.hpp"

namespace lorix::atomic {

namespace {

// Added to the radii sum of a pair: the edge rule's own tolerance.
constexpr double kEdgeSlack = 1e-9;
// Wrap counts beyond this would not leave room for the shifts in int32.
constexpr double kMaxWrap = 1 << 29;

struct Vec3 {
  double x, y, z;
};

Vec3 row(const std::vector<double>& cell, int r) { return {cell[3 * r], cell[3 * r + 1], cell[3 * r + 2]}; }
Vec3 cross(const Vec3& u, const Vec3& v) {
  return {u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
}
double dot(const Vec3& u, const Vec3& v) { return u.x * v.x + u.y * v.y + u.z * v.z; }
// Without the overflow of the squares: cells up to about 1e100 keep finite widths.
double norm(const Vec3& u) { return std::hypot(u.x, u.y, u.z); }

// A finite distance within the bound: false for NaN and infinity.
inline bool within(double distance, double bound) { return std::isfinite(distance) && distance <= bound; }

// The squared candidate bound of a pair type: its final bound widened by
// slack, or -1 for a pair type that is never a neighbour (negative bound).
inline double squared_search_bound(double bound, double slack) {
  const double widened = bound >= 0 ? bound + slack : -1;
  return widened >= 0 ? widened * widened : -1;
}

std::string str(std::int64_t v) { return std::to_string(v); }
std::string approx(double v) {
  std::ostringstream s;
  s.precision(3);
  s << v;
  return s.str();
}

void check_arguments(const std::vector<double>& pos, const std::vector<int>& z, const std::vector<double>& cell,
                     const std::vector<bool>& pbc, const std::vector<double>& r_max,
                     const std::vector<int>& type_norb, std::size_t n_types) {
  if (pos.size() % 3 != 0) throw std::invalid_argument("Positions vector size must be a multiple of 3.");
  if (cell.size() != 9) throw std::invalid_argument("Cell vector size must be 9.");
  if (pbc.size() != 3) throw std::invalid_argument("PBC vector size must be 3.");
  const std::size_t n = pos.size() / 3;
  if (z.size() != n)
    throw std::invalid_argument("Atomic numbers and positions differ in count: " + str(z.size()) +
                                " atomic numbers for " + str(n) + " positions.");
  if (n > static_cast<std::size_t>(INT_MAX))
    throw std::overflow_error(str(n) + " atoms exceed the 32-bit index range.");
  for (std::size_t k = 0; k < pos.size(); ++k)
    if (!std::isfinite(pos[k])) throw std::invalid_argument("Position of atom " + str(k / 3) + " is not finite.");
  for (double v : cell)
    if (!std::isfinite(v)) throw std::invalid_argument("Cell values must be finite.");
  for (std::size_t t = 0; t < r_max.size(); ++t)
    if (!std::isfinite(r_max[t])) throw std::invalid_argument("r_max[" + str(t) + "] is not finite.");
  if (r_max.size() < n_types)
    throw std::invalid_argument("r_max has " + str(r_max.size()) + " entries for " + str(n_types) +
                                " atom types (one radius per distinct atomic number).");
  if (!type_norb.empty() && type_norb.size() < n_types)
    throw std::invalid_argument("type_norb has " + str(type_norb.size()) + " entries for " + str(n_types) +
                                " atom types (one orbital count per distinct atomic number).");
  for (std::size_t t = 0; t < type_norb.size(); ++t)
    if (type_norb[t] < 0)
      throw std::invalid_argument("type_norb[" + str(t) + "] = " + str(type_norb[t]) + " is negative.");
}

// Runs f(i) for i in [0, n), on all threads from kParallelItems items.
template <typename F>
void for_each_atom(std::int64_t n, F&& f) {
  if (n >= kParallelItems) return parallel_for_index(n, std::forward<F>(f));
  for (std::int64_t i = 0; i < n; ++i) f(i);
}

// The distinct values, ascending: each thread sorts its share of them
// without repeats, and the union of those is sorted once.
std::vector<int> distinct_values(const std::vector<int>& v) {
  const auto n = static_cast<std::int64_t>(v.size());
  const int threads = threads_for(n);
  std::vector<std::vector<int>> part(static_cast<std::size_t>(threads));
  std::vector<std::exception_ptr> failed(static_cast<std::size_t>(threads));
#pragma omp parallel num_threads(threads)
  {
    const int t = omp_get_thread_num();
    try {
      const ItemRange r = static_split(n, t, omp_get_num_threads());
      std::vector<int>& mine = part[static_cast<std::size_t>(t)];
      mine.assign(v.begin() + r.begin, v.begin() + r.end);
      std::sort(mine.begin(), mine.end());
      mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
    } catch (...) {
      failed[static_cast<std::size_t>(t)] = std::current_exception();
    }
  }
  for (const std::exception_ptr& f : failed)
    if (f) std::rethrow_exception(f);
  std::vector<int> all;
  for (const std::vector<int>& p : part) all.insert(all.end(), p.begin(), p.end());
  if (threads > 1 && static_cast<std::int64_t>(all.size()) >= kParallelItems)
    __gnu_parallel::sort(all.begin(), all.end());
  else
    std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

// Spreads the low 21 bits of v to every third bit.
std::uint64_t spread_bits(std::uint64_t v) {
  v &= 0x1fffffULL;
  v = (v | v << 32) & 0x1f00000000ffffULL;
  v = (v | v << 16) & 0x1f0000ff0000ffULL;
  v = (v | v << 8) & 0x100f00f00f00f00fULL;
  v = (v | v << 4) & 0x10c30c30c30c30c3ULL;
  v = (v | v << 2) & 0x1249249249249249ULL;
  return v;
}

// The cell as the search sees it: lattice rows, the reciprocal rows divided by
// the signed determinant (so a left-handed cell gives the right fractional
// coordinates) and the distances between opposite faces.
struct CellGeometry {
  Vec3 a, b, c;
  Vec3 recip[3];
  double widths[3];
};

CellGeometry cell_geometry(const std::vector<double>& cell) {
  CellGeometry g;
  g.a = row(cell, 0);
  g.b = row(cell, 1);
  g.c = row(cell, 2);
  const Vec3 n[3] = {cross(g.b, g.c), cross(g.c, g.a), cross(g.a, g.b)};
  const double det = dot(g.a, n[0]);
  if (!std::isfinite(det))
    throw std::invalid_argument("Cell determinant is not finite (" + approx(det) +
                                "): the cell vectors are too large for a neighbour search.");
  if (std::fabs(det) < 1e-8) throw std::invalid_argument("Cell volume is too small or negative.");
  for (int k = 0; k < 3; ++k) {
    g.recip[k] = {n[k].x / det, n[k].y / det, n[k].z / det};
    g.widths[k] = std::fabs(det) / norm(n[k]);
    const Vec3& r = g.recip[k];
    if (!(g.widths[k] > 0) || !std::isfinite(g.widths[k]) || !std::isfinite(r.x + r.y + r.z))
      throw std::invalid_argument("Cell width along axis " + str(k) + " is not a finite positive number (" +
                                  approx(g.widths[k]) +
                                  "): the cell is too large or too flat for a neighbour search.");
  }
  return g;
}

// A bound on the relative rounding of the sums and products of the search,
// far above the few units of 2^-53 that each of them adds.
constexpr double kRound = 1e-12;

// Magnitudes the rounding of the search scales with: |recip[k][m]| widened
// by the rounding of the reciprocal rows themselves (their cross products and
// the determinant), and the absolute components and 1-norms of the cell rows.
struct RoundingBounds {
  double recip_abs[3][3];
  double cell_comp_abs[3][3];
  double cell_abs[3];
};

RoundingBounds rounding_bounds(const CellGeometry& g) {
  RoundingBounds rb;
  const Vec3 rows[3] = {g.a, g.b, g.c};
  double(&c)[3][3] = rb.cell_comp_abs;
  for (int n = 0; n < 3; ++n) {
    c[n][0] = std::fabs(rows[n].x);
    c[n][1] = std::fabs(rows[n].y);
    c[n][2] = std::fabs(rows[n].z);
    rb.cell_abs[n] = c[n][0] + c[n][1] + c[n][2];
  }
  // |u| x |v| bounds the rounding of u x v component by component.
  double cross_abs[3][3];
  for (int k = 0; k < 3; ++k) {
    const double* u = c[(k + 1) % 3];
    const double* v = c[(k + 2) % 3];
    cross_abs[k][0] = u[1] * v[2] + u[2] * v[1];
    cross_abs[k][1] = u[2] * v[0] + u[0] * v[2];
    cross_abs[k][2] = u[0] * v[1] + u[1] * v[0];
  }
  const Vec3 n0 = cross(g.b, g.c);
  const double det = std::fabs(dot(g.a, n0));
  const double det_condition = (c[0][0] * cross_abs[0][0] + c[0][1] * cross_abs[0][1] + c[0][2] * cross_abs[0][2]) / det;
  for (int k = 0; k < 3; ++k)
    for (int m = 0; m < 3; ++m) rb.recip_abs[k][m] = cross_abs[k][m] * (1 + det_condition) / det;
  return rb;
}

// Refuses, before any table is sized, a search whose lattice images or edges
// cannot be counted in 32 bits or held in memory: such a search would
// otherwise run for hours or die when memory runs out. The refusal names
// what widens the search: the radii, or the rounding of an atom's
// coordinates or of the cell vectors.
constexpr double kMaxImages = 1 << 30;  // leaves room for the wraps in 32-bit shifts

double image_count(const bool periodic[3], const int nb[3], const double layers[3]) {
  double images = 1;
  for (int k = 0; k < 3; ++k)
    if (periodic[k]) images *= std::floor((nb[k] - 1 + layers[k]) / nb[k]) - std::floor(-layers[k] / nb[k]) + 1;
  return images;
}

void check_search_size(const bool periodic[3], const int nb[3], double reach, const double radii_layers[3],
                       const double layers[3], const double frac_error[3], const int frac_error_atom[3],
                       const double shift_error[3]) {
  const double images = image_count(periodic, nb, layers);
  if (images <= kMaxImages) return;
  const std::string limit = " lattice images of the cell, which exceed the " +
                            str(static_cast<std::int64_t>(kMaxImages)) + " that 32-bit lattice shifts and counts allow";
  if (!(image_count(periodic, nb, radii_layers) <= kMaxImages))
    throw std::invalid_argument("The radii (search reach " + approx(reach) + ") span " + approx(images) + limit +
                                "; use smaller radii or a larger cell.");
  // The periodic axis whose rounding widens the search most.
  int k = -1;
  for (int a = 0; a < 3; ++a)
    if (periodic[a] && (k < 0 || !(layers[a] / radii_layers[a] <= layers[k] / radii_layers[k]))) k = a;
  if (frac_error_atom[k] >= 0 && 2 * frac_error[k] >= shift_error[k])
    throw std::invalid_argument("The rounding of the coordinates of atom " + str(frac_error_atom[k]) +
                                " (up to " + approx(frac_error[k]) + " cells along periodic axis " + str(k) +
                                ") widens the search to " + approx(images) + limit +
                                "; move the atom nearer the cell.");
  throw std::invalid_argument("The rounding of the cell vectors (up to " + approx(shift_error[k]) +
                              " cells along periodic axis " + str(k) + ") widens the search to " + approx(images) +
                              limit + "; give a reduced cell.");
}

// A lower bound on the edge count. For any set S of periodic axes, the images
// of an atom j within distance b of an atom i are at least the p-volume of a
// ball of radius sqrt(b^2 - h^2) - D over the volume of the p-cell spanned by
// S (h bounds the distance of the two atoms, D the diameter of the p-cell):
// the cells of the images inside that smaller ball cover it.
double edge_lower_bound(const CellGeometry& g, const bool periodic[3], const std::vector<double>& bound,
                        const std::vector<std::int64_t>& type_count, double diameter) {
  const int T = static_cast<int>(type_count.size());
  const Vec3 axes[3] = {g.a, g.b, g.c};
  constexpr double kPi = 3.14159265358979323846;
  const double ball[4] = {1.0, 2.0, kPi, 4.0 * kPi / 3.0};  // unit-ball volumes in 0 to 3 dimensions
  double best = 0;
  for (int set = 0; set < 8; ++set) {
    int p = 0, in[3];
    double span = 0;
    bool usable = true;
    for (int k = 0; k < 3; ++k)
      if (set >> k & 1) {
        usable = usable && periodic[k];
        span += norm(axes[k]);
        in[p++] = k;
      }
    if (!usable) continue;
    double volume = 1;
    if (p == 1) volume = norm(axes[in[0]]);
    if (p == 2) volume = norm(cross(axes[in[0]], axes[in[1]]));
    if (p == 3) volume = std::fabs(dot(g.a, cross(g.b, g.c)));
    double edges = 0;
    for (int s = 0; s < T; ++s)
      for (int t = 0; t < T; ++t) {
        const double b = bound[s * T + t] * (1 - 1e-9);
        if (!(b > diameter)) continue;
        const double radius = std::sqrt((b - diameter) * (b + diameter)) - span;
        if (radius > 0)
          edges += static_cast<double>(type_count[s]) * static_cast<double>(type_count[t]) * ball[p] *
                   std::pow(radius, p) / volume;
      }
    std::int64_t n = 0;
    for (std::int64_t c : type_count) n += c;
    best = std::max(best, edges - static_cast<double>(n));  // no atom is its own neighbour at zero shift
  }
  return best;
}

// The first number in a file; false when it is missing or holds none
// ("max": no limit).
bool read_number(const std::string& path, double& value) {
  std::ifstream in(path);
  return static_cast<bool>(in >> value);
}

// The value of `key` in a flat "key value" file such as memory.stat; 0 when absent.
double read_key(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string k;
  double v = 0;
  while (in >> k >> v)
    if (k == key) return v;
  return 0;
}

// The bytes this process can still take, and what sets that amount: the
// physical memory, or what the address-space limit (ulimit -v) or a cgroup
// memory limit (as batch schedulers set) leaves when that is lower.
struct Memory {
  double bytes;
  const char* source;
};

Memory available_memory() {
  const double page = static_cast<double>(sysconf(_SC_PAGE_SIZE));
  const double pages = static_cast<double>(sysconf(_SC_PHYS_PAGES));
  Memory m{pages > 0 && page > 0 ? pages * page : INFINITY, "its physical memory"};
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    double mapped = 0;  // the address space in use now, in pages
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%lf", &mapped) != 1) mapped = 0;
      std::fclose(statm);
    }
    const double left = std::max(0.0, static_cast<double>(limit.rlim_cur) - mapped * page);
    if (left < m.bytes) m = {left, "what its address-space limit, ulimit -v, leaves"};
  }
  const double left = cgroup_memory_left("/proc/self/cgroup", "/proc/self/mountinfo");
  if (left < m.bytes) m = {left, "what its cgroup memory limit leaves"};
  return m;
}

// The most edges rank 0 takes on: what its memory and 32-bit edge counts per
// process allow, and the advice that fits the bound that binds.
struct EdgeLimit {
  double edges;
  std::string reason;
};

EdgeLimit edge_limit(int nranks) {
  // An edge costs rank 0 far more than its record on its way into the graph
  // (the growing list, the scatter, the copies of the atoms and the graph).
  constexpr double kBytesPerEdge = 128;
  const double counts = static_cast<double>(nranks) * INT_MAX;
  const Memory m = available_memory();
  if (counts <= m.bytes / kBytesPerEdge)
    return {counts, "32-bit edge counts on " + str(nranks) + " process" + (nranks > 1 ? "es" : "") +
                        " allow; use smaller radii or more processes."};
  // The search runs on rank 0 alone, whatever the process count.
  return {m.bytes / kBytesPerEdge, std::string("the memory of rank 0 allows (set by ") + m.source +
                                       "). The search runs on rank 0, so more processes do not raise this limit; "
                                       "use smaller radii or give rank 0 more memory."};
}

// `at_least` edges (a bound, or the edges found so far) exceed the limit.
[[noreturn]] void refuse_edge_count(const std::string& at_least, const EdgeLimit& limit) {
  throw std::invalid_argument("The radii give at least " + at_least + " edges (pairs of an atom and an image of " +
                              "an atom), more than the " + str(static_cast<std::int64_t>(limit.edges)) + " that " +
                              limit.reason);
}

// Bin index and lattice shift of bin h + d along one axis; false when a
// non-periodic axis has no such bin.
inline bool axis_step(int h, int d, int n, bool periodic, int& bin, int& shift) {
  const int v = h + d;
  if (periodic) {
    shift = v >= 0 ? v / n : -((-v + n - 1) / n);
    bin = v - shift * n;
    return true;
  }
  if (v < 0 || v >= n) return false;
  bin = v;
  shift = 0;
  return true;
}

// What the search of one source reads: the cell, the bins and their members,
// and the per type-pair bounds (row-major T x T).
struct Member {
  double px, py, pz;  // stored position
  int wrap[3];        // whole cells removed when wrapping
  int atom;
  int global;
};

struct SearchTables {
  Vec3 a, b, c;
  int T;
  int nb[3], layers[3];
  bool periodic[3];
  const int* bin_start;
  const double *xs, *ys, *zs;  // wrapped positions in bin order
  const int* ts;               // types in bin order
  const Member* members;
  const double* search2;  // squared candidate bound, widened by table_slack
  const double* bound;    // final bound on the distance
  const double *sure_in, *sure_out;
  // The candidate slack of a pair: base_slack + the two atoms' magnitudes
  // (mags, bounded per bin by bin_mag) + the shifted cell rows' 1-norms
  // (cell_mag); all scaled by the rounding bound.
  const double *mags, *bin_mag;
  double cell_mag[3];
  double base_slack, table_slack;
  double* wide_row;  // T entries: the squared candidate bounds of a wider visit
};

constexpr int kShortRowBins = 5;

// The edge limit shared by the threads of one search. Each thread adds its
// edges to `found` in steps of kPublishStep, so the total held never passes
// the cap by more than that per thread (and one row of bins); on one thread
// the test is exactly the count of edges found.
struct EdgeBudget {
  std::int64_t cap;
  std::atomic<std::int64_t> found{0};
};
constexpr std::size_t kPublishStep = 4096;

// One thread's share of the budget while it fills `edges` (a fresh buffer:
// `published` of its records are counted in found).
struct BudgetShare {
  EdgeBudget* budget;
  std::size_t published = 0;

  bool over(std::size_t held) {
    if (held - published >= kPublishStep) {
      budget->found.fetch_add(static_cast<std::int64_t>(held - published), std::memory_order_relaxed);
      published = held;
    }
    return budget->found.load(std::memory_order_relaxed) + static_cast<std::int64_t>(held - published) > budget->cap;
  }
  void flush(std::size_t held) {
    budget->found.fetch_add(static_cast<std::int64_t>(held - published), std::memory_order_relaxed);
    published = held;
  }
};

// Appends the edges of source `l` (global index; member `si`, home bin `h`).
// Candidates are first collected without branching on the test, then only
// they are tested on the stored positions. Returns false, the source's
// search unfinished, once the edges found pass the budget's cap: checked
// after each row of bins, and with kEachBin after each bin as well. Rows of
// more than kShortRowBins bins take kEachBin: one row can span thousands of
// images of a bin (a thin periodic cell), while a check per bin would cost
// the ordinary search, whose rows are short, about 2%. Past the cap, `edges`
// then holds at most kShortRowBins bins' worth more.
template <bool kEachBin>
bool search_source(const SearchTables& t, int l, int si, const int* h, int* candidates, BudgetShare& budget,
                   std::vector<AtomEdge>& edges) {
  const Member mi = t.members[si];
  const int ti = t.ts[si];
  const double rx = t.xs[si], ry = t.ys[si], rz = t.zs[si];
  const std::size_t row = static_cast<std::size_t>(ti) * t.T;
  const double source_slack = t.base_slack + t.mags[si];
  const Vec3 a = t.a, b = t.b, c = t.c;
  for (int dc = -t.layers[2]; dc <= t.layers[2]; ++dc) {
    int bc, sc;
    if (!axis_step(h[2], dc, t.nb[2], t.periodic[2], bc, sc)) continue;
    for (int db = -t.layers[1]; db <= t.layers[1]; ++db) {
      int bb, sb;
      if (!axis_step(h[1], db, t.nb[1], t.periodic[1], bb, sb)) continue;
      for (int da = -t.layers[0]; da <= t.layers[0]; ++da) {
        int ba, sa;
        if (!axis_step(h[0], da, t.nb[0], t.periodic[0], ba, sa)) continue;
        const std::size_t bin = static_cast<std::size_t>(ba) + t.nb[0] * (bb + static_cast<std::size_t>(t.nb[1]) * bc);
        const int j0 = t.bin_start[bin], j1 = t.bin_start[bin + 1];
        if (j0 == j1) continue;
        // The table covers ordinary pairs; far atoms and far images get
        // bounds widened by their own rounding.
        const double slack = source_slack + t.bin_mag[bin] + std::abs(sa) * t.cell_mag[0] +
                             std::abs(sb) * t.cell_mag[1] + std::abs(sc) * t.cell_mag[2];
        const double* cut2 = t.search2 + row;
        if (!(slack <= t.table_slack)) {
          for (int u = 0; u < t.T; ++u) t.wide_row[u] = squared_search_bound(t.bound[row + u], slack);
          cut2 = t.wide_row;
        }
        // d = wrapped_j + o - wrapped_i, o the image offset of the bin.
        const double ox = sa * a.x + sb * b.x + sc * c.x - rx;
        const double oy = sa * a.y + sb * b.y + sc * c.y - ry;
        const double oz = sa * a.z + sb * b.z + sc * c.z - rz;
        int k = 0;
        for (int s = j0; s < j1; ++s) {
          const double dx = t.xs[s] + ox, dy = t.ys[s] + oy, dz = t.zs[s] + oz;
          candidates[k] = s;
          k += dx * dx + dy * dy + dz * dz <= cut2[t.ts[s]];
        }
        for (int q = 0; q < k; ++q) {
          const int s = candidates[q];
          const Member& mj = t.members[s];
          // The shift between the stored positions.
          const std::int64_t S0 = std::int64_t(sa) + mi.wrap[0] - mj.wrap[0];
          const std::int64_t S1 = std::int64_t(sb) + mi.wrap[1] - mj.wrap[1];
          const std::int64_t S2 = std::int64_t(sc) + mi.wrap[2] - mj.wrap[2];
          if (s == si && S0 == 0 && S1 == 0 && S2 == 0) continue;
          const double s0 = static_cast<double>(S0), s1 = static_cast<double>(S1), s2 = static_cast<double>(S2);
          const double ex = (mj.px - mi.px) + s0 * a.x + s1 * b.x + s2 * c.x;
          const double ey = (mj.py - mi.py) + s0 * a.y + s1 * b.y + s2 * c.y;
          const double ez = (mj.pz - mi.pz) + s0 * a.z + s1 * b.z + s2 * c.z;
          const double d2 = ex * ex + ey * ey + ez * ez;
          const std::size_t pair = row + t.ts[s];
          // |d| <= bound, with the square root taken only where it can matter;
          // a square that overflows is measured without squaring. Written as
          // an acceptance so that NaN fails it, and an infinite distance is
          // refused even against an infinite bound.
          if (!(std::isinf(d2) ? within(std::hypot(ex, ey, ez), t.bound[pair])
                               : d2 <= t.sure_in[pair] || (d2 <= t.sure_out[pair] && std::sqrt(d2) <= t.bound[pair])))
            continue;
          edges.push_back({l, mj.global, static_cast<std::int32_t>(S0), static_cast<std::int32_t>(S1),
                           static_cast<std::int32_t>(S2)});
        }
        if (kEachBin && budget.over(edges.size())) return false;
      }
      if (budget.over(edges.size())) return false;
    }
  }
  return true;
}

// Fewer sources than this per thread are searched on fewer threads: the
// team would cost more than it saves.
constexpr int kSourcesPerThread = 64;

using SearchFn = bool (*)(const SearchTables&, int, int, const int*, int*, BudgetShare&, std::vector<AtomEdge>&);

// Searches the sources on `threads` threads: runs of consecutive sources,
// each into a buffer of its own, handed out in turn and joined in source
// order, so that the edges and their order are those of one thread. Returns
// false, leaving `out` without edges, where the budget or a process's 32-bit
// edge count was passed.
bool search_on_threads(int threads, int N, const SearchTables& tab, SearchFn search, const std::vector<int>& slot_of,
                       const std::vector<int>& home, int largest_bin, EdgeBudget& budget, NeighborLists& out) {
  const int runs = static_cast<int>(std::min<std::int64_t>(N, 32 * static_cast<std::int64_t>(threads)));
  std::vector<std::vector<AtomEdge>> parts(static_cast<std::size_t>(runs));
  std::vector<std::int64_t> per_source = zeros_on_threads<std::int64_t>(static_cast<std::size_t>(N));
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(runs));
  std::atomic<bool> stop{false};
#pragma omp parallel num_threads(threads)
  {
    SearchTables mine = tab;
    std::vector<double> wide_row;
    std::vector<int> candidates;
    try {
      wide_row.resize(static_cast<std::size_t>(tab.T));
      candidates.resize(static_cast<std::size_t>(largest_bin));
    } catch (...) {
      stop = true;
    }
    mine.wide_row = wide_row.data();
#pragma omp for schedule(dynamic, 1)
    for (int r = 0; r < runs; ++r) {
      if (stop.load(std::memory_order_relaxed)) continue;
      const ItemRange range = static_split(N, r, runs);
      std::vector<AtomEdge>& edges = parts[static_cast<std::size_t>(r)];
      BudgetShare share{&budget};
      try {
        for (auto l = static_cast<int>(range.begin); l < range.end; ++l) {
          const std::size_t before = edges.size();
          const int i = out.input_indices[l];
          if (!search(mine, l, slot_of[i], &home[3 * i], candidates.data(), share, edges)) {
            stop = true;
            break;
          }
          per_source[l] = static_cast<std::int64_t>(edges.size() - before);
        }
        share.flush(edges.size());
      } catch (...) {
        failures[static_cast<std::size_t>(r)] = std::current_exception();
        stop = true;
      }
    }
  }
  for (const std::exception_ptr& f : failures)
    if (f) std::rethrow_exception(f);
  if (stop) return false;
  int owner = 0;
  for (int l = 0; l < N; ++l) {
    while (l >= out.displacements[owner + 1]) ++owner;
    out.edge_counts[owner] += static_cast<std::uint64_t>(per_source[l]);
  }
  for (std::uint64_t c : out.edge_counts)
    if (c > static_cast<std::uint64_t>(INT_MAX)) {
      std::fill(out.edge_counts.begin(), out.edge_counts.end(), 0);
      return false;
    }
  per_source = {};
  std::vector<std::size_t> at(static_cast<std::size_t>(runs) + 1, 0);
  for (int r = 0; r < runs; ++r) at[r + 1] = at[r] + parts[r].size();
  out.edges.resize(at[runs]);
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
  for (int r = 0; r < runs; ++r) {
    std::copy(parts[r].begin(), parts[r].end(), out.edges.begin() + static_cast<std::ptrdiff_t>(at[r]));
    parts[r] = {};
  }
  return true;
}

}  // namespace

double cgroup_memory_left(const std::string& proc_cgroup, const std::string& mountinfo) {
  // The process's cgroup in the unified hierarchy and in v1's memory controller.
  std::string v2, v1, line;
  {
    std::ifstream in(proc_cgroup);
    while (std::getline(in, line)) {
      const auto a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
      if (b == std::string::npos) continue;
      const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
      if (line.compare(0, a, "0") == 0 && controllers == ",,") v2 = line.substr(b + 1);
      if (controllers.find(",memory,") != std::string::npos) v1 = line.substr(b + 1);
    }
  }
  double left = INFINITY;
  std::ifstream in(mountinfo);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, word, type, source, options;
    fields >> id >> parent >> device >> root >> point;
    while (fields >> word && word != "-") {
    }
    fields >> type >> source >> options;
    const bool unified = type == "cgroup2";
    if (!unified && !(type == "cgroup" && ("," + options + ",").find(",memory,") != std::string::npos)) continue;
    const std::string& path = unified ? v2 : v1;
    // The mount shows the hierarchy from `root` down; a cgroup outside it cannot be read.
    if (path.empty() || (root != "/" && path != root && path.compare(0, root.size() + 1, root + "/") != 0))
      continue;
    std::string dir = point + (root == "/" ? path : path.substr(root.size()));
    while (dir.size() > point.size() && dir.back() == '/') dir.pop_back();
    const std::string max_file = unified ? "/memory.max" : "/memory.limit_in_bytes";
    const std::string usage_file = unified ? "/memory.current" : "/memory.usage_in_bytes";
    // Inactive file cache is counted in the usage, but the kernel drops it first.
    const std::string cache_key = unified ? "inactive_file" : "total_inactive_file";
    // A limit set on an ancestor (a batch job's cgroup above its steps and
    // tasks) binds as well: the least that any of them leaves.
    for (;;) {
      double limit = 0, usage = 0;
      // v1 shows no limit as about 2^63.
      if (read_number(dir + max_file, limit) && limit < 0x1p62 && read_number(dir + usage_file, usage)) {
        usage -= read_key(dir + "/memory.stat", cache_key);
        left = std::min(left, std::max(0.0, limit - std::max(0.0, usage)));
      }
      if (dir.size() <= point.size()) break;
      dir.erase(dir.rfind('/'));
    }
  }
  return left;
}

std::uint64_t morton_key(const double p[3], const double lo[3], const double extent[3], double scale) {
  std::uint64_t key = 0;
  for (int k = 0; k < 3; ++k) {
    double q = (p[k] - lo[k]) / extent[k] * scale;
    // A coordinate span too wide for the 1e-9 of the extent can reach the top.
    // Written to take NaN (from an overflowing span) to 0.
    q = q > 0 ? std::min(q, 2097151.0) : 0.0;
    key |= spread_bits(static_cast<std::uint64_t>(q)) << k;
  }
  return key;
}

std::vector<int> bin_counts(const double widths[3], double bin_width, std::int64_t n_atoms) {
  double n[3];
  for (int k = 0; k < 3; ++k) n[k] = std::max(1.0, std::min(std::trunc(widths[k] / bin_width), 1073741824.0));
  // More bins than about two per atom buy nothing: they are empty. Larger
  // bins only mean more layers are searched, so the edges stay the same.
  const double cap = std::max(27.0, 2.0 * static_cast<double>(n_atoms));
  while (n[0] * n[1] * n[2] > cap) {
    const int k = static_cast<int>(std::max_element(n, n + 3) - n);
    n[k] = std::ceil(n[k] / 2);
  }
  return {static_cast<int>(n[0]), static_cast<int>(n[1]), static_cast<int>(n[2])};
}

NeighborLists build_neighbor_lists(int nranks, const std::vector<double>& pos, const std::vector<int>& z,
                                   const std::vector<double>& cell, const std::vector<bool>& pbc,
                                   const std::vector<double>& r_max, std::vector<int> type_norb) {
  if (nranks < 1) throw std::invalid_argument("build_neighbor_lists: nranks must be at least 1");
  const std::vector<int> species = distinct_values(z);
  const int T = static_cast<int>(species.size());
  check_arguments(pos, z, cell, pbc, r_max, type_norb, species.size());

  NeighborLists out;
  out.type_norb = type_norb.empty() ? std::vector<int>(static_cast<std::size_t>(T), 1) : std::move(type_norb);
  out.counts.assign(static_cast<std::size_t>(nranks), 0);
  out.displacements.assign(static_cast<std::size_t>(nranks) + 1, 0);
  out.edge_counts.assign(static_cast<std::size_t>(nranks), 0);
  const int N = static_cast<int>(z.size());
  if (N == 0) return out;

  std::vector<int> type_of = zeros_on_threads<int>(static_cast<std::size_t>(N));
  for_each_atom(N, [&](std::int64_t i) {
    type_of[i] = static_cast<int>(std::lower_bound(species.begin(), species.end(), z[i]) - species.begin());
  });

  double rc = 0;
  for (double r : r_max) rc = std::max(rc, r);
  rc *= 2;
  CellGeometry geo{};
  if (rc > 0) geo = cell_geometry(cell);

  // Morton order of the input positions and the block split.
  double lo[3] = {1e30, 1e30, 1e30}, hi[3] = {-1e30, -1e30, -1e30};
  {
    // Minima and maxima are exact in any order of the threads.
    std::vector<std::array<double, 6>> part(static_cast<std::size_t>(omp_get_max_threads()),
                                            {1e30, 1e30, 1e30, -1e30, -1e30, -1e30});
#pragma omp parallel if (N >= kParallelItems)
    {
      std::array<double, 6>& m = part[static_cast<std::size_t>(omp_get_thread_num())];
      const ItemRange r = static_split(N, omp_get_thread_num(), omp_get_num_threads());
      for (std::int64_t i = r.begin; i < r.end; ++i)
        for (int k = 0; k < 3; ++k) {
          m[k] = std::min(m[k], pos[3 * i + k]);
          m[3 + k] = std::max(m[3 + k], pos[3 * i + k]);
        }
    }
    for (const auto& m : part)
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], m[k]);
        hi[k] = std::max(hi[k], m[3 + k]);
      }
  }
  const double extent[3] = {hi[0] - lo[0] + 1e-9, hi[1] - lo[1] + 1e-9, hi[2] - lo[2] + 1e-9};
  // Key and input index: no two alike, so any sort gives the one order.
  std::vector<std::pair<std::uint64_t, int>> keys(static_cast<std::size_t>(N));
  for_each_atom(N, [&](std::int64_t i) {
    keys[i] = {morton_key(&pos[3 * i], lo, extent, 2097152.0), static_cast<int>(i)};
  });
  __gnu_parallel::sort(keys.begin(), keys.end());

  const int base = N / nranks, rem = N % nranks;
  for (int p = 0; p < nranks; ++p) {
    out.counts[p] = base + (p < rem ? 1 : 0);
    out.displacements[p + 1] = out.displacements[p] + out.counts[p];
  }
  zeroed_on_threads(out.positions, 3 * static_cast<std::size_t>(N));
  zeroed_on_threads(out.types, static_cast<std::size_t>(N));
  zeroed_on_threads(out.input_indices, static_cast<std::size_t>(N));
  std::vector<int> new_index = zeros_on_threads<int>(static_cast<std::size_t>(N));
  for_each_atom(N, [&](std::int64_t l) {
    const int i = keys[l].second;
    new_index[i] = static_cast<int>(l);
    for (int k = 0; k < 3; ++k) out.positions[3 * l + k] = pos[3 * i + k];
    out.types[l] = type_of[i];
    out.input_indices[l] = i;
  });
  keys = {};
  if (rc <= 0) return out;

  // Accepted pairs: |d| <= r_i + r_j + 1e-9 on the stored positions (the
  // final test). The search reads wrapped positions and bins of rounded
  // fractional coordinates, which differ from the exact geometry by rounding
  // only. It is widened by bounds on that rounding taken from the magnitudes
  // that enter it: per pair for the candidate test, per lattice axis for the
  // bins. A far atom or a long cell vector then widens only what its own
  // rounding can reach.
  std::vector<double> bound(static_cast<std::size_t>(T) * T), search2(static_cast<std::size_t>(T) * T);
  double reach = 0;
  for (int s = 0; s < T; ++s)
    for (int t = 0; t < T; ++t) {
      const double bd = r_max[s] + r_max[t] + kEdgeSlack;
      bound[s * T + t] = bd;
      reach = std::max(reach, bd);
    }
  const bool periodic[3] = {pbc[0], pbc[1], pbc[2]};
  const RoundingBounds rb = rounding_bounds(geo);
  // The candidate slack of the table, enough for atoms in or near the cell and
  // next-neighbour images; a wider pair gets its own (search_source).
  const double table_slack = kRound * (reach + 5 * (rb.cell_abs[0] + rb.cell_abs[1] + rb.cell_abs[2]));
  for (std::size_t k = 0; k < bound.size(); ++k) search2[k] = squared_search_bound(bound[k], table_slack);

  // Fractional coordinates; periodic axes wrapped into [0, 1), keeping the
  // whole cells removed so that shifts found on wrapped positions can be
  // turned into shifts between the stored ones.
  const double bin_width = rc < 1e-5 ? 1.0 : reach;
  const std::vector<int> nb = bin_counts(geo.widths, bin_width, N);
  std::vector<double> wrapped = zeros_on_threads<double>(3 * static_cast<std::size_t>(N));
  std::vector<int> wraps = zeros_on_threads<int>(3 * static_cast<std::size_t>(N));
  std::vector<int> bin_of = zeros_on_threads<int>(static_cast<std::size_t>(N));
  std::vector<int> home = zeros_on_threads<int>(3 * static_cast<std::size_t>(N));
  std::vector<double> magnitude = zeros_on_threads<double>(static_cast<std::size_t>(N));
  // Per axis: the largest rounding of a fractional coordinate that can move a
  // bin (an atom surely beyond a non-periodic face stays in the face's bin),
  // the atom that has it, and the largest wrap count.
  // Each thread scans a run of atoms; the runs are joined in atom order, so
  // that the atom named is the first one with the largest rounding, as on
  // one thread.
  struct AxisScan {
    double frac_error[3] = {0, 0, 0}, max_wrap[3] = {0, 0, 0};
    int frac_error_atom[3] = {-1, -1, -1};
    std::int64_t too_far = -1;  // 3 i + k of the first coordinate beyond kMaxWrap cells
  };
  std::vector<AxisScan> scans(static_cast<std::size_t>(omp_get_max_threads()));
  const auto scan_atom = [&](int i, AxisScan& sc) {
    double (&frac_error)[3] = sc.frac_error;
    double (&max_wrap)[3] = sc.max_wrap;
    int (&frac_error_atom)[3] = sc.frac_error_atom;
    const Vec3 r{pos[3 * i], pos[3 * i + 1], pos[3 * i + 2]};
    const double ar[3] = {std::fabs(r.x), std::fabs(r.y), std::fabs(r.z)};
    double f[3];
    int bin[3];
    for (int k = 0; k < 3; ++k) {
      f[k] = dot(geo.recip[k], r);
      const double err = kRound * (rb.recip_abs[k][0] * ar[0] + rb.recip_abs[k][1] * ar[1] + rb.recip_abs[k][2] * ar[2]);
      double w = 0;
      if (periodic[k]) {
        w = std::floor(f[k]);
        f[k] -= w;
        if (f[k] >= 1.0) {  // -tiny wraps to exactly 1.0
          f[k] = 0.0;
          w += 1;
        }
        if (!(std::fabs(w) <= kMaxWrap)) {
          sc.too_far = 3 * static_cast<std::int64_t>(i) + k;
          return false;
        }
        max_wrap[k] = std::max(max_wrap[k], std::fabs(w));
      }
      const bool surely_outside = !periodic[k] && (f[k] - err >= 1.0 || f[k] + err < 0.0);
      if (!surely_outside && err > frac_error[k]) {
        frac_error[k] = err;
        frac_error_atom[k] = i;
      }
      wraps[3 * i + k] = static_cast<int>(w);
      // Written to take NaN (a coordinate beyond the double range) to bin 0.
      const double fb = std::floor(f[k] * nb[k]);
      bin[k] = fb > 0 ? static_cast<int>(std::min(fb, static_cast<double>(nb[k] - 1))) : 0;
      home[3 * i + k] = bin[k];
    }
    // Whole cells taken off the stored position: exact for atoms inside.
    const double w0 = wraps[3 * i], w1 = wraps[3 * i + 1], w2 = wraps[3 * i + 2];
    wrapped[3 * i] = r.x - (w0 * geo.a.x + w1 * geo.b.x + w2 * geo.c.x);
    wrapped[3 * i + 1] = r.y - (w0 * geo.a.y + w1 * geo.b.y + w2 * geo.c.y);
    wrapped[3 * i + 2] = r.z - (w0 * geo.a.z + w1 * geo.b.z + w2 * geo.c.z);
    // What the rounding of this atom's wrapped and stored coordinates and of
    // its wraps scales with, for the candidate test of its pairs.
    magnitude[i] = kRound * (ar[0] + ar[1] + ar[2] + std::fabs(wrapped[3 * i]) + std::fabs(wrapped[3 * i + 1]) +
                             std::fabs(wrapped[3 * i + 2]) + std::fabs(w0) * rb.cell_abs[0] +
                             std::fabs(w1) * rb.cell_abs[1] + std::fabs(w2) * rb.cell_abs[2]);
    bin_of[i] = bin[0] + nb[0] * (bin[1] + nb[1] * bin[2]);
    return true;
  };
#pragma omp parallel if (N >= kParallelItems)
  {
    AxisScan& sc = scans[static_cast<std::size_t>(omp_get_thread_num())];
    const ItemRange r = static_split(N, omp_get_thread_num(), omp_get_num_threads());
    for (auto i = static_cast<int>(r.begin); i < r.end; ++i)
      if (!scan_atom(i, sc)) break;
  }
  double frac_error[3] = {0, 0, 0}, max_wrap[3] = {0, 0, 0};
  int frac_error_atom[3] = {-1, -1, -1};
  for (const AxisScan& sc : scans) {
    if (sc.too_far >= 0)
      throw std::invalid_argument("Atom " + str(sc.too_far / 3) +
                                  " lies more than 2^29 cells outside the cell along periodic axis " +
                                  str(sc.too_far % 3) + ".");
    for (int k = 0; k < 3; ++k) {
      if (sc.frac_error[k] > frac_error[k]) {
        frac_error[k] = sc.frac_error[k];
        frac_error_atom[k] = sc.frac_error_atom[k];
      }
      max_wrap[k] = std::max(max_wrap[k], sc.max_wrap[k]);
    }
  }

  // Layers per axis: the radii in bins, widened by the rounding of both
  // atoms' fractional coordinates and of the final test's shifted
  // difference. The latter grows with the shifts searched, so it is taken
  // again until the layers cover the shifts it assumed.
  double radii_layers[3], reach_layers[3], shift_error[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) radii_layers[k] = std::max(1.0, std::ceil(reach / (geo.widths[k] / nb[k]) * (1 + 1e-12)));
  double shifts[3] = {1, 1, 1};
  for (int pass = 0; pass < 8; ++pass) {
    double term[3];  // per Cartesian component: the shifted terms of the final test
    for (int m = 0; m < 3; ++m) {
      term[m] = reach;
      for (int n = 0; n < 3; ++n)
        if (periodic[n]) term[m] += (shifts[n] + 2 * max_wrap[n]) * rb.cell_comp_abs[n][m];
    }
    bool covered = true;
    for (int k = 0; k < 3; ++k) {
      shift_error[k] = kRound * (rb.recip_abs[k][0] * term[0] + rb.recip_abs[k][1] * term[1] + rb.recip_abs[k][2] * term[2]);
      const double widen = 2 * frac_error[k] + shift_error[k];
      reach_layers[k] = std::max(1.0, std::ceil((reach / geo.widths[k] + widen) * nb[k] * (1 + 1e-12)));
      const double needed = periodic[k] ? std::ceil(reach_layers[k] / nb[k]) + 1 : 0;
      if (needed > shifts[k]) {
        covered = false;
        shifts[k] = 2 * needed;
      }
    }
    if (covered || !std::isfinite(shifts[0] + shifts[1] + shifts[2])) break;
  }
  for (int k = 0; k < 3; ++k)  // shifts that never settled: a cell too skewed to bound its rounding
    if (periodic[k] && !(std::ceil(reach_layers[k] / nb[k]) + 1 <= shifts[k])) reach_layers[k] = INFINITY;
  check_search_size(periodic, nb.data(), reach, radii_layers, reach_layers, frac_error, frac_error_atom, shift_error);
  const EdgeLimit limit = edge_limit(nranks);
  {
    std::vector<std::int64_t> type_count(static_cast<std::size_t>(T), 0);
    for (int t : type_of) ++type_count[t];
    const double extent_norm = std::hypot(hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]);
    const double at_least = edge_lower_bound(geo, periodic, bound, type_count, extent_norm);
    if (at_least > limit.edges) refuse_edge_count(approx(at_least), limit);
  }
  int layers[3];
  for (int k = 0; k < 3; ++k) {
    layers[k] = static_cast<int>(std::min(reach_layers[k], 1073741824.0));
    if (!periodic[k]) layers[k] = std::min(layers[k], nb[k] - 1);
  }

  // Bins as one array in bin order (input order inside a bin). What the
  // candidate test reads lies in separate arrays; what an accepted candidate
  // needs lies in one record beside it.
  const std::size_t n_bins = static_cast<std::size_t>(nb[0]) * nb[1] * nb[2];
  std::vector<int> bin_start = zeros_on_threads<int>(n_bins + 1);
  // Counted and filled in place by threads that each own a range of bins and
  // read every atom in input order: the one order, without a sort.
  const int bin_threads = threads_for(N);
#pragma omp parallel num_threads(bin_threads)
  {
    const auto t = static_cast<std::size_t>(omp_get_thread_num()), nt = static_cast<std::size_t>(omp_get_num_threads());
    const std::size_t lo = n_bins * t / nt, hi = n_bins * (t + 1) / nt;
    for (int i = 0; i < N; ++i) {
      const auto b = static_cast<std::size_t>(bin_of[i]);
      if (b >= lo && b < hi) ++bin_start[b + 1];
    }
  }
  for (std::size_t b = 0; b < n_bins; ++b) bin_start[b + 1] += bin_start[b];
  std::vector<int> bin_type = zeros_on_threads<int>(static_cast<std::size_t>(N));
  std::vector<int> slot_of = zeros_on_threads<int>(static_cast<std::size_t>(N));
  std::vector<double> bx = zeros_on_threads<double>(static_cast<std::size_t>(N));
  std::vector<double> by = zeros_on_threads<double>(static_cast<std::size_t>(N));
  std::vector<double> bz = zeros_on_threads<double>(static_cast<std::size_t>(N));
  std::vector<Member> members = zeros_on_threads<Member>(static_cast<std::size_t>(N));
  std::vector<double> mags = zeros_on_threads<double>(static_cast<std::size_t>(N));
  std::vector<double> bin_mag = zeros_on_threads<double>(n_bins);
  {
    // Slot of each atom: its place when sorted by bin, then input index.
    // The fill splits the bins by the atoms they hold.
    std::vector<int> by_bin = zeros_on_threads<int>(static_cast<std::size_t>(N));
    std::vector<int> fill(bin_start.begin(), bin_start.end() - 1);
#pragma omp parallel num_threads(bin_threads)
    {
      const int t = omp_get_thread_num(), nt = omp_get_num_threads();
      const auto cut = [&](int u) {
        return static_cast<std::size_t>(std::lower_bound(bin_start.begin(), bin_start.end() - 1,
                                                         static_cast<int>(std::int64_t{N} * u / nt)) -
                                        bin_start.begin());
      };
      const std::size_t lo = t == 0 ? 0 : cut(t), hi = t + 1 == nt ? n_bins : cut(t + 1);
      for (int i = 0; i < N; ++i) {
        const auto b = static_cast<std::size_t>(bin_of[i]);
        if (b >= lo && b < hi) by_bin[fill[b]++] = i;
      }
    }
    fill = {};
    for_each_atom(N, [&](std::int64_t s) {
      const int i = by_bin[s];
      slot_of[i] = static_cast<int>(s);
      mags[s] = magnitude[i];
      bin_type[s] = type_of[i];
      bx[s] = wrapped[3 * i];
      by[s] = wrapped[3 * i + 1];
      bz[s] = wrapped[3 * i + 2];
      members[s] = {pos[3 * i], pos[3 * i + 1], pos[3 * i + 2], {wraps[3 * i], wraps[3 * i + 1], wraps[3 * i + 2]},
                    i, new_index[i]};
    });
    for_each_atom(static_cast<std::int64_t>(n_bins), [&](std::int64_t b) {
      for (int s = bin_start[b]; s < bin_start[b + 1]; ++s) bin_mag[b] = std::max(bin_mag[b], mags[s]);
    });
  }
  wrapped = {};
  wraps = {};
  magnitude = {};
  bin_of = {};

  SearchTables tab;
  tab.a = geo.a;
  tab.b = geo.b;
  tab.c = geo.c;
  tab.T = T;
  for (int k = 0; k < 3; ++k) {
    tab.nb[k] = nb[k];
    tab.layers[k] = layers[k];
    tab.periodic[k] = periodic[k];
  }
  tab.bin_start = bin_start.data();
  tab.xs = bx.data();
  tab.ys = by.data();
  tab.zs = bz.data();
  tab.ts = bin_type.data();
  tab.members = members.data();
  tab.search2 = search2.data();
  tab.bound = bound.data();
  std::vector<double> sure_in(bound.size()), sure_out(bound.size());
  for (std::size_t k = 0; k < bound.size(); ++k) {
    // Squared distances that the square root cannot move across the bound.
    const double b2 = bound[k] * bound[k];
    sure_in[k] = bound[k] >= 0 ? b2 * (1 - 1e-14) : -1;
    sure_out[k] = bound[k] >= 0 ? b2 * (1 + 1e-14) : -1;
  }
  tab.sure_in = sure_in.data();
  tab.sure_out = sure_out.data();
  tab.mags = mags.data();
  tab.bin_mag = bin_mag.data();
  for (int n = 0; n < 3; ++n) tab.cell_mag[n] = kRound * rb.cell_abs[n];
  tab.base_slack = kRound * reach;
  tab.table_slack = table_slack;
  int largest_bin = 0;
  for (std::size_t k = 0; k < n_bins; ++k) largest_bin = std::max(largest_bin, bin_start[k + 1] - bin_start[k]);

  // Sources in global (Morton) order, so that each process's edges form one
  // run and consecutive sources touch the same bins.
  EdgeBudget budget;
  budget.cap = static_cast<std::int64_t>(limit.edges);  // below 2^62
  const auto search = 2 * static_cast<std::int64_t>(layers[0]) + 1 > kShortRowBins ? &search_source<true>
                                                                                     : &search_source<false>;
  const int threads = static_cast<int>(
      std::min<std::int64_t>(omp_get_max_threads(), std::max<std::int64_t>(1, N / kSourcesPerThread)));
  if (threads > 1 && search_on_threads(threads, N, tab, search, slot_of, home, largest_bin, budget, out)) return out;
  // One thread: also where the threads met a limit, so that the search stops
  // where it stops without threads and says so in the same words.
  std::vector<double> wide_row(static_cast<std::size_t>(T));
  tab.wide_row = wide_row.data();
  std::vector<int> candidates(static_cast<std::size_t>(largest_bin));
  budget.found = 0;
  BudgetShare share{&budget};
  int owner = 0;
  for (int l = 0; l < N; ++l) {
    while (l >= out.displacements[owner + 1]) ++owner;
    const std::size_t before = out.edges.size();
    const int i = out.input_indices[l];
    // Where no bound saw it coming (a dense cloud), the edge limit is met
    // here: the search stops there, with memory bounded by the limit.
    if (!search(tab, l, slot_of[i], &home[3 * i], candidates.data(), share, out.edges))
      refuse_edge_count(str(static_cast<std::int64_t>(out.edges.size())), limit);
    out.edge_counts[owner] += out.edges.size() - before;
    // A process indexes its edges in 32 bits: stop before memory runs out.
    if (out.edge_counts[owner] > static_cast<std::uint64_t>(INT_MAX))
      throw std::overflow_error("Process " + str(owner) + " would hold more than 2147483647 edges; use more " +
                                "processes or smaller radii.");
  }
  return out;
}

}  // namespace lorix::atomic
