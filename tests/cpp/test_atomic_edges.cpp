// ranks: 1 3
// The edges of AtomicData::from_points against a plain loop over every atom
// pair and every lattice image, gathered over all ranks; the argument checks
// of the serial builder; the cap on the bin counts; the memory a cgroup leaves.
#include <gtest/gtest.h>
#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lorix/atomic/atomic_data.hpp"
#include "lorix/atomic/neighbor_list.hpp"

namespace {

using lorix::atomic::AtomicData;
using Edge = std::array<int, 5>;  // input i, input j, shift

// One input structure: pos has three Cartesian coordinates per atom, cell has the three lattice
// vectors one after another, and pbc has one flag per lattice vector.
struct Structure {
  std::vector<double> pos, cell;
  std::vector<int> z;
  std::vector<bool> pbc;
  std::vector<double> r_max;  // by type (ascending atomic number)
};

int world_rank() {
  int r = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &r);
  return r;
}

int world_size() {
  int s = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &s);
  return s;
}

// Finds the radius through the position of zi among the distinct atomic numbers. With z = {8, 1,
// 8} the species are {1, 8}, so zi = 8 reads r_max[1]. The number has to occur in s.z, or the
// index would point at another species or past the end.
double type_radius(const Structure& s, int zi) {
  std::vector<int> species(s.z);
  std::sort(species.begin(), species.end());
  species.erase(std::unique(species.begin(), species.end()), species.end());
  return s.r_max[std::lower_bound(species.begin(), species.end(), zi) - species.begin()];
}

// Every (i, j, shift) with |p_j - p_i + shift . cell| <= r_i + r_j + 1e-9,
// over enough images to cover the atoms' spread along each periodic axis.
std::vector<Edge> brute_force(const Structure& s) {
  const int n = static_cast<int>(s.z.size());
  double rmax = 0;
  for (double r : s.r_max) rmax = std::max(rmax, r);
  // Images to visit per periodic axis: the atoms' spread in fractions of
  // the cell plus the cutoff over the face distance, and one more.
  auto cross = [&](int u, int v, int x) {
    // Component x of the cross product of lattice vectors u and v. Taking the next two axes
    // cyclically gets the signs right without cases: x = 1 gives y = 2 and w = 0, hence u2 v0 - u0
    // v2.
    const int y = (x + 1) % 3, w = (x + 2) % 3;
    return s.cell[3 * u + y] * s.cell[3 * v + w] - s.cell[3 * u + w] * s.cell[3 * v + y];
  };
  // normal[k] is perpendicular to the two lattice vectors other than k, and its length is the area
  // of the face they span. det is the signed cell volume.
  double normal[3][3], det = 0;
  for (int k = 0; k < 3; ++k)
    for (int x = 0; x < 3; ++x) normal[k][x] = cross((k + 1) % 3, (k + 2) % 3, x);
  for (int x = 0; x < 3; ++x) det += s.cell[x] * normal[0][x];
  int reach[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    // An axis that is not periodic keeps a reach of 0, so only the unshifted copy is visited along
    // it.
    if (!s.pbc[k]) continue;
    double lo = 1e300, hi = -1e300;
    for (int i = 0; i < n; ++i) {
      double f = 0;
      // Projecting on the normal and dividing by the signed determinant gives the fractional
      // coordinate along axis k. In a left-handed cell both change sign, so the fraction still
      // comes out right.
      for (int x = 0; x < 3; ++x) f += normal[k][x] * s.pos[3 * i + x] / det;
      lo = std::min(lo, f);
      hi = std::max(hi, f);
    }
    // Volume over face area is the distance between opposite faces, which for a skewed cell is
    // less than the length of the lattice vector. The absolute value is needed for left-handed
    // cells.
    const double width = std::fabs(det) / std::sqrt(normal[k][0] * normal[k][0] + normal[k][1] * normal[k][1] +
                                                    normal[k][2] * normal[k][2]);
    // For example, a spread of 0.9 cells, a largest radius of 1 and a width of 4 give 0.9 + 2 / 4
    // = 1.4, rounded up to 2, plus one: images -3 to 3. Too small a reach would drop edges from
    // the reference itself.
    reach[k] = static_cast<int>(std::ceil(hi - lo + 2 * rmax / width)) + 1;
  }
  std::vector<double> radius(n);
  for (int i = 0; i < n; ++i) radius[i] = type_radius(s, s.z[i]);
  std::vector<Edge> out;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int a = -reach[0]; a <= reach[0]; ++a)
        for (int b = -reach[1]; b <= reach[1]; ++b)
          for (int c = -reach[2]; c <= reach[2]; ++c) {
            // An atom is no neighbour of itself, but its periodic images are, so only the zero
            // shift is left out.
            if (i == j && a == 0 && b == 0 && c == 0) continue;
            double d2 = 0;
            for (int x = 0; x < 3; ++x) {
              const double d = s.pos[3 * j + x] - s.pos[3 * i + x] + a * s.cell[x] + b * s.cell[3 + x] + c * s.cell[6 + x];
              d2 += d * d;
            }
            // The slack admits pairs whose distance rounds to just above the sum of the two radii.
            // Both directions of a pair are listed, as i and j each run over all atoms.
            if (std::sqrt(d2) <= radius[i] + radius[j] + 1e-9) out.push_back({i, j, a, b, c});
          }
  std::sort(out.begin(), out.end());
  return out;
}

// The edges of every rank, by input indices, on every rank.
std::vector<Edge> gathered_edges(const AtomicData& d) {
  std::vector<int> mine;
  // Local numbers mean nothing on another rank, so both ends are translated to input indices
  // before they are sent. Each edge becomes five integers, in the order of Edge.
  for (const auto& e : d.edges)
    for (int v : {d.atom_indices[e.src], d.atom_indices[e.dst], e.sx, e.sy, e.sz}) mine.push_back(v);
  const int P = world_size(), count = static_cast<int>(mine.size());
  // The extra last entry of displs is the total: counts of 10, 5 and 0 give 0, 10, 15, 15. A rank
  // without edges takes part with a count of 0.
  std::vector<int> counts(P), displs(P + 1, 0);
  MPI_Allgather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
  for (int p = 0; p < P; ++p) displs[p + 1] = displs[p] + counts[p];
  std::vector<int> all(displs[P]);
  MPI_Allgatherv(mine.data(), count, MPI_INT, all.data(), counts.data(), displs.data(), MPI_INT, MPI_COMM_WORLD);
  std::vector<Edge> out;
  for (std::size_t k = 0; k < all.size(); k += 5) out.push_back({all[k], all[k + 1], all[k + 2], all[k + 3], all[k + 4]});
  // Ranks deliver their edges in their own order; sorting makes the list comparable with
  // brute_force. Duplicates stay in, so an edge reported by two ranks shows up as a difference.
  std::sort(out.begin(), out.end());
  return out;
}

// Turns fractional into Cartesian coordinates, each triple weighting the three lattice vectors:
// {0.5, 0, 0} in kCube becomes {2, 0, 0}.
std::vector<double> times(const std::vector<double>& frac, const std::vector<double>& cell) {
  std::vector<double> out(frac.size());
  for (std::size_t i = 0; i < frac.size(); i += 3)
    for (int x = 0; x < 3; ++x) out[i + x] = frac[i] * cell[x] + frac[i + 1] * cell[3 + x] + frac[i + 2] * cell[6 + x];
  return out;
}

struct Case {
  // Used as a test name by the parameterised suite, where googletest accepts only letters, digits
  // and underscores and wants each name once.
  const char* name;
  std::vector<double> cell;
  std::vector<bool> pbc;
  int n;
  std::vector<double> r_max;
  // Fractional offsets added to a few atoms (whole cells on periodic axes
  // move them outside the cell; on other axes anything).
  std::vector<std::array<double, 3>> moves;
};

// Builds a random structure from a case. The fixed seed gives all ranks the same atoms, which
// matters because each rank works out its own reference from them.
Structure make(const Case& c, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0, 1);
  Structure s;
  s.cell = c.cell;
  s.pbc = c.pbc;
  s.r_max = c.r_max;
  std::vector<double> frac(3 * c.n);
  for (double& f : frac) f = u(gen);
  // Move k goes to atom k, so a case may not list more moves than it has atoms.
  for (std::size_t k = 0; k < c.moves.size(); ++k)
    for (int x = 0; x < 3; ++x) frac[3 * k + x] += c.moves[k][x];
  s.pos = times(frac, s.cell);
  const int species[3] = {1, 8, 26};
  // Species are dealt out in turn, so two radii give 1, 8, 1, 8 and so on. The array is ascending,
  // which makes entry t of r_max the radius of species[t]; it has room for three radii at most,
  // and n has to be at least their number for each type to occur.
  for (int i = 0; i < c.n; ++i) s.z.push_back(species[i % c.r_max.size()]);
  return s;
}

const std::vector<double> kCube = {4, 0, 0, 0, 4, 0, 0, 0, 4};
const std::vector<double> kTriclinic = {6.1, 0.4, -0.3, 0.8, 5.2, 0.2, -0.5, 0.6, 7.3};
// The same lattice with a and b swapped: a negative determinant.
const std::vector<double> kLeftHanded = {0.8, 5.2, 0.2, 6.1, 0.4, -0.3, -0.5, 0.6, 7.3};

// The fixture has no state of its own; the parameter carries the whole setup.
class EdgesMatchPlainLoop : public ::testing::TestWithParam<Case> {};

TEST_P(EdgesMatchPlainLoop, OverAllRanks) {
  const Case& c = GetParam();
  const Structure s = make(c, 7);
  // The orbital counts differ by type, so a block size taken from the wrong type is noticed below.
  // Cases with two radii pass one count more than they have types.
  const auto d = AtomicData::from_points(s.pos, s.z, s.cell, s.pbc, s.r_max, {1, 2, 3}, MPI_COMM_WORLD);
  const std::vector<Edge> ref = brute_force(s);
  // Two empty lists would compare equal and prove nothing, so a case without edges fails here.
  ASSERT_GT(ref.size(), 0u);
  EXPECT_EQ(gathered_edges(*d), ref);
  EXPECT_EQ(d->n_global_edges, static_cast<std::int64_t>(ref.size()));
  // Positions stay as given; the graph's blocks are the type orbital counts.
  for (int i = 0; i < d->n_local + d->n_ghost(); ++i) {
    // The loop covers ghosts too, and the comparison is exact: a position that had been wrapped
    // into the cell or shifted to an image would fail.
    const int k = d->atom_indices[i];
    EXPECT_EQ(d->pos_x[i], s.pos[3 * k]);
    EXPECT_EQ(d->pos_z[i], s.pos[3 * k + 2]);
    EXPECT_EQ(d->graph->block_sizes[i], d->type_norb[d->atom_types[i]]);
  }
}

// The cases vary which axes are periodic, the handedness of the cell and how far atoms lie outside
// it. Whole-cell moves on a periodic axis change only the shifts of an atom's edges, while moves
// on other axes change the distances.
INSTANTIATE_TEST_SUITE_P(
    Cells, EdgesMatchPlainLoop,
    ::testing::Values(
        Case{"triclinic_periodic", kTriclinic, {true, true, true}, 60, {1.2, 1.7, 2.1}, {}},
        Case{"two_periodic_outside", kTriclinic, {true, true, false}, 50, {1.4, 2.0}, {{0, 0, -0.4}, {0, 0, 1.6}}},
        Case{"one_periodic", kTriclinic, {false, true, false}, 50, {1.5, 1.9}, {{-0.3, 0, 0}}},
        Case{"not_periodic", kTriclinic, {false, false, false}, 40, {1.6, 2.2}, {{2.5, 0, 0}}},
        Case{"left_handed", kLeftHanded, {true, true, true}, 50, {1.3, 1.8, 2.0}, {{1, 0, 0}, {0, -2, 0}}},
        // Whole cells away, and one atom whose fraction wraps to exactly 1.0.
        Case{"outside_and_wrap_to_one", kTriclinic, {true, true, true}, 50, {1.3, 1.9},
             {{1, 0, 0}, {-1, 2, 0}, {0, 0, -3}, {-1e-17, 0, 0}}},
        // Radii sums longer than the cell: many images of every atom.
        Case{"images", {2.1, 0, 0, 0.3, 2.4, 0, 0.1, 0.2, 2.2}, {true, true, true}, 6, {1.6, 2.3}, {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(AtomicEdges, WrapToOneIsTheAtomAtTheOrigin) {
  // f = -1e-17 wraps to 1.0 in floating point; the atom lies at the origin.
  Structure s;
  s.cell = {3, 0, 0, 0, 3, 0, 0, 0, 3};
  s.pbc = {true, true, true};
  s.r_max = {0.8};
  // Divided by the cell edge of 3, the first x is the -1e-17 in question. The third atom is about
  // 0.245 from the first through the boundary, well inside the cutoff of 1.6, so placing the first
  // atom in the wrong cell would show in the shifts.
  s.pos = {-3e-17, 0, 0, 0.5, 0.5, 0.5, 2.9, 0.2, 0.1};
  s.z = {1, 1, 1};
  const auto d = AtomicData::from_points(s.pos, s.z, s.cell, s.pbc, s.r_max, {}, MPI_COMM_WORLD);
  EXPECT_EQ(gathered_edges(*d), brute_force(s));
}

TEST(AtomicEdges, SingleAtomSeesItsFirstAndSecondNeighbourImages) {
  // Cubic cell of 1: images at distance 1 (6) and sqrt(2) (12) within 1.5.
  const auto d = AtomicData::from_points({0.2, 0.3, 0.4}, {6}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {true, true, true},
                                         {0.75}, {}, MPI_COMM_WORLD);
  std::vector<Edge> want;
  // The corner images at sqrt(3), about 1.73, and those two cells away are out of range, so one
  // image each way is enough. The loops run in ascending order, which is already the order
  // gathered_edges sorts into.
  for (int a = -1; a <= 1; ++a)
    for (int b = -1; b <= 1; ++b)
      for (int c = -1; c <= 1; ++c) {
        const int n2 = a * a + b * b + c * c;
        if (n2 == 1 || n2 == 2) want.push_back({0, 0, a, b, c});
      }
  ASSERT_EQ(want.size(), 18u);
  EXPECT_EQ(gathered_edges(*d), want);
  EXPECT_EQ(d->n_global, 1);
  EXPECT_EQ(d->n_global_edges, 18);
}

TEST(AtomicEdges, BlocksFollowTheMortonSplit) {
  const Structure s = make(Case{"split", kTriclinic, {true, true, true}, 31, {1.0, 1.5}, {}}, 3);
  const auto d = AtomicData::from_points(s.pos, s.z, s.cell, s.pbc, s.r_max, {}, MPI_COMM_WORLD);
  const int P = world_size(), r = world_rank();
  // The first 31 % P ranks take one atom more. On three ranks that is 11, 10 and 10 atoms,
  // starting at 0, 11 and 21.
  EXPECT_EQ(d->n_local, 31 / P + (r < 31 % P ? 1 : 0));
  EXPECT_EQ(d->first_global_index, r * (31 / P) + std::min(r, 31 % P));
  EXPECT_EQ(d->rank, r);
  EXPECT_EQ(d->size, P);
  // No orbital counts were passed, so each of the two types gets one orbital.
  EXPECT_EQ(d->type_norb, (std::vector<int>{1, 1}));
  // Global scalar offsets: the owned block sizes summed over lower ranks.
  for (int i = 1; i < d->n_local; ++i)
    EXPECT_EQ(d->global_orbital_offsets[i] - d->global_orbital_offsets[i - 1], d->graph->block_sizes[i - 1]);
}

TEST(AtomicEdges, NoAtomsGiveTheEmptyObjectEverywhere) {
  const auto d = AtomicData::from_points({}, {}, kCube, {true, true, true}, {}, {}, MPI_COMM_WORLD);
  EXPECT_TRUE(d->empty());
  // Even when several ranks run the test, the empty object calls itself rank 0 of 1, and it drops
  // the cell it was given.
  EXPECT_EQ(d->rank, 0);
  EXPECT_EQ(d->size, 1);
  EXPECT_TRUE(d->cell.empty());
}

// Arguments for the serial builder together with the text of the refusal. The message is compared
// whole, so a change of wording in the builder has to be repeated here.
struct Refusal {
  const char* name;
  std::vector<double> pos, cell;
  std::vector<int> z;
  std::vector<bool> pbc;
  std::vector<double> r_max;
  std::vector<int> type_norb;
  std::string message;
};

class BuilderRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(BuilderRefuses, WithItsMessage) {
  const Refusal& c = GetParam();
  try {
    lorix::atomic::build_neighbor_lists(1, c.pos, c.z, c.cell, c.pbc, c.r_max, c.type_norb);
    // Reached only when the call returns. An exception of another type is not caught below and
    // fails the test as well.
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The cell_size and pbc_size cases have no atoms, which pins that these sizes are checked even for
// an empty structure. The flat cell has a volume of 4 * 4 * 1e-12 = 1.6e-11, small but not zero.
INSTANTIATE_TEST_SUITE_P(
    Arguments, BuilderRefuses,
    ::testing::Values(
        Refusal{"pos_not_triples", {0, 0}, kCube, {}, {true, true, true}, {}, {},
                "Positions vector size must be a multiple of 3."},
        Refusal{"cell_size", {}, {1, 0, 0}, {}, {true, true, true}, {}, {}, "Cell vector size must be 9."},
        Refusal{"pbc_size", {}, kCube, {}, {true}, {}, {}, "PBC vector size must be 3."},
        Refusal{"z_short", {0, 0, 0, 1, 1, 1}, kCube, {1}, {true, true, true}, {1.0}, {},
                "Atomic numbers and positions differ in count: 1 atomic numbers for 2 positions."},
        Refusal{"z_long", {0, 0, 0}, kCube, {1, 1}, {true, true, true}, {1.0}, {},
                "Atomic numbers and positions differ in count: 2 atomic numbers for 1 positions."},
        Refusal{"nan_position", {0, 0, 0, 1, kNaN, 1}, kCube, {1, 1}, {true, true, true}, {1.0}, {},
                "Position of atom 1 is not finite."},
        Refusal{"inf_cell", {0, 0, 0}, {4, 0, 0, 0, kInf, 0, 0, 0, 4}, {1}, {true, true, true}, {1.0}, {},
                "Cell values must be finite."},
        Refusal{"nan_radius", {0, 0, 0}, kCube, {1}, {true, true, true}, {kNaN}, {}, "r_max[0] is not finite."},
        Refusal{"few_radii", {0, 0, 0, 1, 1, 1}, kCube, {1, 8}, {true, true, true}, {1.0}, {},
                "r_max has 1 entries for 2 atom types (one radius per distinct atomic number)."},
        Refusal{"few_orbital_counts", {0, 0, 0, 1, 1, 1}, kCube, {1, 8}, {true, true, true}, {1.0, 1.0}, {4},
                "type_norb has 1 entries for 2 atom types (one orbital count per distinct atomic number)."},
        Refusal{"negative_orbitals", {0, 0, 0}, kCube, {1}, {true, true, true}, {1.0}, {-1},
                "type_norb[0] = -1 is negative."},
        Refusal{"flat_cell", {0, 0, 0}, {4, 0, 0, 0, 4, 0, 0, 0, 1e-12}, {1}, {true, true, true}, {1.0}, {},
                "Cell volume is too small or negative."}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST(AtomicEdges, RankZeroRefusalReachesEveryRank) {
  // Only rank 0's arguments are read; every rank raises its message.
  const std::vector<int> z = world_rank() == 0 ? std::vector<int>{1, 8} : std::vector<int>{};
  try {
    // The other ranks pass no atomic numbers for two positions, which would be refused with a
    // different message if their arguments were looked at. Getting the r_max message on them shows
    // that it came from rank 0.
    AtomicData::from_points({0, 0, 0, 1, 1, 1}, z, kCube, {true, true, true}, {1.0}, {}, MPI_COMM_WORLD);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "r_max has 1 entries for 2 atom types (one radius per distinct atomic number).");
  }
}

TEST(BinCounts, CappedByTheAtomCountOnly) {
  const double normal[3] = {10, 12, 30};
  // Widths over the cutoff are 5, 6 and 15. Their product of 450 is below the bound of 2000 tested
  // further down for 1000 atoms, so nothing is cut.
  EXPECT_EQ(lorix::atomic::bin_counts(normal, 2.0, 1000), (std::vector<int>{5, 6, 15}));
  const double huge[3] = {1e9, 1e9, 1e300};
  for (long long n : {1LL, 3LL, 1000LL}) {
    const std::vector<int> nb = lorix::atomic::bin_counts(huge, 1e-6, n);
    // Multiplied as double, because the product of uncapped counts would overflow an int and could
    // slip under the bound.
    const double product = double(nb[0]) * nb[1] * nb[2];
    // For 1 and 3 atoms the constant 27 is the bound, for 1000 atoms it is 2000.
    EXPECT_LE(product, std::max(27.0, 2.0 * n));
    for (int v : nb) EXPECT_GE(v, 1);
  }
}

TEST(AtomicEdges, TinyCutoffInAHugeCellStillFindsThePair) {
  // Bin counts from the cutoff alone would be ~1e27; the cap keeps the
  // search cheap and the edges the same.
  Structure s;
  s.cell = {1e9, 0, 0, 0, 1e9, 0, 0, 0, 1e9};
  s.pbc = {true, true, true};
  s.r_max = {1e-3};
  // The first two atoms are 0.0015 apart, within the cutoff of 0.002; the third is far from both,
  // also through the boundaries. That leaves one pair, listed in both directions.
  s.pos = {5, 5, 5, 5.0015, 5, 5, 9e8, 1, 1};
  s.z = {1, 1, 1};
  const auto d = AtomicData::from_points(s.pos, s.z, s.cell, s.pbc, s.r_max, {}, MPI_COMM_WORLD);
  EXPECT_EQ(gathered_edges(*d), (std::vector<Edge>{{0, 1, 0, 0, 0}, {1, 0, 0, 0, 0}}));
}

// A fake /proc/self/cgroup, /proc/self/mountinfo and cgroup files, under a
// directory of this rank's own; mount points are named relative to it.
struct CgroupCase {
  const char* name;
  std::string proc_cgroup;
  std::vector<std::string> mounts;                          // "root point type options"
  std::vector<std::pair<std::string, std::string>> files;   // path, content
  // Expected result in bytes, infinity where no limit applies.
  double left;
};

TEST(CgroupMemory, LeastLimitLessUsageOverTheCgroupAndItsAncestors) {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  // Inactive file pages count as free: the first case is 1000 - 300 + 100 = 800, while active ones
  // are not added back. In the second the step's 400 - 250 = 150 beats the job's 700. The v1 case
  // gives 500 - 200 + 50 = 350 from total_inactive_file, and the cpu hierarchy's smaller numbers
  // must be ignored. Where the mount starts at /job, that cgroup's files lie directly in the mount
  // point, giving 700 - 100 = 600.
  const std::vector<CgroupCase> cases = {
      {"unified, the job's limit above its step", "0::/job/step\n", {"/ v2 cgroup2 rw"},
       {{"v2/job/memory.max", "1000\n"}, {"v2/job/memory.current", "300\n"},
        {"v2/job/memory.stat", "anon 100\ninactive_file 100\nactive_file 50\n"},
        {"v2/job/step/memory.max", "max\n"}, {"v2/job/step/memory.current", "250\n"}},
       800},
      {"unified, the step's own limit is lower", "0::/job/step\n", {"/ v2 cgroup2 rw"},
       {{"v2/job/memory.max", "1000\n"}, {"v2/job/memory.current", "300\n"},
        {"v2/job/step/memory.max", "400\n"}, {"v2/job/step/memory.current", "250\n"}},
       150},
      {"unified, no limit", "0::/job\n", {"/ v2 cgroup2 rw"},
       {{"v2/job/memory.max", "max\n"}, {"v2/job/memory.current", "300\n"}}, kNone},
      {"usage past the limit leaves nothing", "0::/job\n", {"/ v2 cgroup2 rw"},
       {{"v2/job/memory.max", "1000\n"}, {"v2/job/memory.current", "1200\n"}}, 0},
      {"v1 memory controller beside an unlimited unified hierarchy",
       "12:cpu,cpuacct:/job\n4:memory:/job\n0::/job\n",
       {"/ v1cpu cgroup rw,cpu,cpuacct", "/ v1mem cgroup rw,memory", "/ v2 cgroup2 rw"},
       {{"v1cpu/job/memory.limit_in_bytes", "10\n"}, {"v1cpu/job/memory.usage_in_bytes", "0\n"},
        {"v1mem/memory.limit_in_bytes", "9223372036854771712\n"}, {"v1mem/memory.usage_in_bytes", "900\n"},
        {"v1mem/job/memory.limit_in_bytes", "500\n"}, {"v1mem/job/memory.usage_in_bytes", "200\n"},
        {"v1mem/job/memory.stat", "inactive_file 5\ntotal_inactive_file 50\n"}},
       350},
      {"a mount that shows the hierarchy from the job down", "0::/job/step\n", {"/job v2 cgroup2 rw"},
       {{"v2/memory.max", "700\n"}, {"v2/memory.current", "100\n"}}, 600},
      {"a cgroup outside the mounted part", "0::/other\n", {"/job v2 cgroup2 rw"},
       {{"v2/memory.max", "700\n"}, {"v2/memory.current", "100\n"}}, kNone},
      {"no cgroup files", "0::/\n", {"/ v2 cgroup2 rw"}, {}, kNone},
  };
  namespace fs = std::filesystem;
  const auto write = [](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  };
  std::string pattern = (fs::temp_directory_path() / "lorix-cgroup-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs a writable string, and top
  // can be set only afterwards. The unique name keeps ranks on one machine apart.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path top = pattern;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const CgroupCase& c = cases[k];
    const fs::path dir = top / std::to_string(k);
    std::string mountinfo;
    for (std::size_t m = 0; m < c.mounts.size(); ++m) {
      std::istringstream f(c.mounts[m]);
      std::string root, point, type, options;
      // Extraction stops at blanks, so the options have to be one word joined by commas, such as
      // rw,memory.
      f >> root >> point >> type >> options;
      fs::create_directories(dir / point);
      // Follows the kernel's mountinfo layout: ids, device, root, mount point, options and an
      // optional field, then a lone dash before type, source and the file system's own options.
      // The v1 controller name appears only in that last field.
      mountinfo += std::to_string(30 + m) + " 1 0:" + std::to_string(m) + " " + root + " " + (dir / point).string() +
                   " rw,relatime shared:" + std::to_string(m) + " - " + type + " cgroup " + options + "\n";
    }
    for (const auto& [path, text] : c.files) write(dir / path, text);
    write(dir / "cgroup", c.proc_cgroup);
    write(dir / "mountinfo", mountinfo);
    // Exact comparison works here: the byte counts are small whole numbers, and infinity equals
    // itself.
    EXPECT_EQ(lorix::atomic::cgroup_memory_left((dir / "cgroup").string(), (dir / "mountinfo").string()), c.left)
        << c.name;
  }
  fs::remove_all(top);
}

}  // namespace

// The serial builder's output, atoms, edges and their order, on 1, 2 and 8
// threads: byte for byte the same.
TEST(NeighborLists, SameOnEveryThreadCount) {
  std::vector<Structure> structures;
  // The cells are chosen for their shapes: the slab has an open axis with an atom outside it, the
  // thin cell is only about 1.1 high against a cutoff of 2.6, and the last one is smaller than its
  // cutoff in all directions.
  const Case cases[] = {
      {"random", kTriclinic, {true, true, true}, 600, {0.9, 1.3, 1.6}, {{1, 0, 0}, {-1, 2, 0}, {0, 0, -3}}},
      {"slab", {30, 0, 0, 3, 28, 0, 0, 0, 12}, {true, true, false}, 4000, {1.0, 1.6}, {{0, 0, 1.5}}},
      {"thin", {40, 0, 0, 0.5, 35, 0, 0.2, 0.1, 1.1}, {true, true, true}, 2000, {1.3}, {}},
      {"images", {2.1, 0, 0, 0.3, 2.4, 0, 0.1, 0.2, 2.2}, {true, true, true}, 40, {1.6, 2.3}, {}},
  };
  for (const Case& c : cases) structures.push_back(make(c, 11));
  // An fcc crystal, slightly shaken.
  {
    Structure s;
    std::mt19937 gen(3);
    std::normal_distribution<double> shake(0, 0.02);
    const int k = 8;
    const double a = 4.0, basis[4][3] = {{0, 0, 0}, {0.5, 0.5, 0}, {0.5, 0, 0.5}, {0, 0.5, 0.5}};
    // Four basis atoms in each of 8 * 8 * 8 cubes make 2048 atoms.
    for (int x = 0; x < k; ++x)
      for (int y = 0; y < k; ++y)
        for (int w = 0; w < k; ++w)
          for (const auto& b : basis) {
            s.pos.push_back((x + b[0]) * a + shake(gen));
            s.pos.push_back((y + b[1]) * a + shake(gen));
            s.pos.push_back((w + b[2]) * a + shake(gen));
            s.z.push_back(29);
          }
    s.cell = {a * k, 0, 0, 0, a * k, 0, 0, 0, a * k};
    s.pbc = {true, true, true};
    // The cutoff of 5.3 takes in the shells at about 2.83, 4.00 and 4.90, which hold 12, 6 and 24
    // atoms, and ends well before the next at 5.66. The shake is too small to move atoms across
    // it.
    s.r_max = {2.65};
    structures.push_back(s);
  }
  // The thread count is a setting that outlives the test, so it is put back at the end for the
  // tests that follow.
  const int before = omp_get_max_threads();
  for (const Structure& s : structures) {
    std::vector<lorix::atomic::NeighborLists> runs;
    for (int threads : {1, 2, 8}) {
      omp_set_num_threads(threads);
      runs.push_back(lorix::atomic::build_neighbor_lists(3, s.pos, s.z, s.cell, s.pbc, s.r_max, {}));
    }
    // The single-threaded run is the reference. It is bound after the last push_back, which could
    // otherwise move the element away.
    const auto& one = runs[0];
    // Demands more than ten edges per atom, so that the comparison covers a substantial list.
    ASSERT_GT(one.edges.size(), 10 * s.z.size());
    for (std::size_t r = 1; r < runs.size(); ++r) {
      const auto& other = runs[r];
      EXPECT_EQ(other.positions, one.positions);
      EXPECT_EQ(other.types, one.types);
      EXPECT_EQ(other.input_indices, one.input_indices);
      EXPECT_EQ(other.counts, one.counts);
      EXPECT_EQ(other.edge_counts, one.edge_counts);
      // Has to stop the test on a difference, because memcmp below reads the reference's length
      // from both lists and would run past the end of a shorter one.
      ASSERT_EQ(other.edges.size(), one.edges.size());
      EXPECT_EQ(std::memcmp(other.edges.data(), one.edges.data(), one.edges.size() * sizeof(one.edges[0])), 0);
    }
  }
  omp_set_num_threads(before);
}
