// ranks: 1 3
// ImageContainer on hand-made atoms: the position phase in lattice
// coordinates (f = d C^-1 for a non-symmetric cell, the Cartesian difference
// without a cell), batched additions under several thread counts against a
// serial add_block loop, results that outlive their container, and modes and
// conventions that name no member refused.
#include <gtest/gtest.h>
#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <complex>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lorix/atomic/atomic_data.hpp"
#include "lorix/atomic/image_container.hpp"
#include "lorix/kernels/blas_kernel.hpp"
#include "refusal.hpp"

using lorix::AssemblyMode;
using lorix::atomic::AtomEdge;
using lorix::atomic::AtomicData;
using lorix::atomic::ImageBlock;
using lorix::atomic::PhaseConvention;
using Container = lorix::atomic::ImageContainer<double, lorix::BLASKernel>;

namespace {

struct Atoms {
  std::vector<double> xyz;       // 3 per atom
  std::vector<int> types;        // per atom
  std::vector<AtomEdge> edges;   // global src, dst
  std::vector<int> type_norb;
  std::vector<double> cell;
};

// The atoms split evenly in rank order (the first n % P ranks take one more).
std::shared_ptr<const AtomicData> distribute(const Atoms& a) {
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const int n = static_cast<int>(a.types.size());
  const int first = rank * (n / size) + std::min(rank, n % size);
  const int count = n / size + (rank < n % size ? 1 : 0);
  std::vector<int> indices, types;
  std::vector<double> pos;
  for (int g = first; g < first + count; ++g) {
    indices.push_back(g);
    types.push_back(a.types[g]);
    pos.insert(pos.end(), a.xyz.begin() + 3 * g, a.xyz.begin() + 3 * g + 3);
  }
  std::vector<AtomEdge> mine;
  for (const AtomEdge& e : a.edges)
    if (e.src >= first && e.src < first + count) mine.push_back(e);
  return std::make_shared<AtomicData>(count, n, first, indices, types, mine, a.type_norb, a.cell, pos,
                                      MPI_COMM_WORLD);
}

// Block (i, j) of the result as complex values, column-major; empty when i
// is not owned here or the block is not stored.
std::vector<std::complex<double>> result_block(const Container::BlochMatrix& m, int g_row, int g_col) {
  const auto r = m.graph->global_to_local.find(g_row), c = m.graph->global_to_local.find(g_col);
  if (r == m.graph->global_to_local.end() || r->second >= m.graph->n_owned() || c == m.graph->global_to_local.end())
    return {};
  const std::int64_t k = m.find_block(r->second, c->second);
  if (k < 0) return {};
  const auto* v = m.block_data(k);
  return {v, v + m.block_rows(r->second) * m.block_cols(k)};
}

std::complex<double> phase(double cycles) { return std::polar(1.0, -2.0 * M_PI * cycles); }

// Two one-orbital atoms, 0 at the origin and 1 at `p1`, joined through
// shift (0, 0, 0) and atom 0 to its own image through (1, 0, 0).
Atoms pair(const std::vector<double>& cell, const std::vector<double>& p1) {
  Atoms a;
  a.xyz = {0.0, 0.0, 0.0, p1[0], p1[1], p1[2]};
  a.types = {0, 0};
  a.type_norb = {1};
  a.cell = cell;
  a.edges = {{0, 1, 0, 0, 0}, {1, 0, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, -1, 0, 0}};
  return a;
}

// Rank 0 adds every block (the others' rows through assembly).
void fill_pair(Container& ic) {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  const double one = 1.0, two = 2.0;
  if (rank == 0)
    ic.add_blocks({{0, 0, 0}, {0, 0, 0}, {1, 0, 0}}, {0, 1, 0}, {1, 0, 0},
                  {ImageBlock{&one, 1, 1, 1}, ImageBlock{&one, 1, 1, 1}, ImageBlock{&two, 1, 1, 1}}, AssemblyMode::ADD);
  else
    ic.add_blocks({}, {}, {}, {}, AssemblyMode::ADD);
  ic.assemble();
}

}  // namespace

TEST(ImageContainer, PositionPhaseUsesRowsOfTheCell) {
  // Rows a = (1, 0, 0), b = (0.5, 1, 0), c = (0, 0, 1); atom 1 sits at b,
  // so its fractional difference is (0, 1, 0) (C^-1 d would give (0.5, 0.75, 0)).
  const Atoms a = pair({1.0, 0.0, 0.0, 0.5, 1.0, 0.0, 0.0, 0.0, 1.0}, {0.5, 1.0, 0.0});
  Container ic(distribute(a));
  fill_pair(ic);
  const std::vector<double> k = {0.1, 0.25, 0.0};
  const auto h = ic.sample_k(k, PhaseConvention::R_AND_POSITION);
  const auto b01 = result_block(h, 0, 1), b10 = result_block(h, 1, 0), b00 = result_block(h, 0, 0);
  if (!b01.empty()) {
    EXPECT_NEAR(std::abs(b01[0] - phase(0.25)), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(b00[0] - 2.0 * phase(0.1)), 0.0, 1e-15);  // the on-site image adds nothing (zero)
  }
  if (!b10.empty()) EXPECT_NEAR(std::abs(b10[0] - phase(-0.25)), 0.0, 1e-15);
}

TEST(ImageContainer, WithoutACellThePositionPhaseIsCartesian) {
  const Atoms a = pair(std::vector<double>(9, 0.0), {0.3, -0.2, 0.7});
  Container ic(distribute(a));
  fill_pair(ic);
  const std::vector<double> k = {0.4, 0.1, -0.2};
  const auto h = ic.sample_k(k, PhaseConvention::R_AND_POSITION);
  const auto b01 = result_block(h, 0, 1);
  if (!b01.empty()) EXPECT_NEAR(std::abs(b01[0] - phase(0.4 * 0.3 - 0.1 * 0.2 - 0.2 * 0.7)), 0.0, 1e-15);
  const auto b00 = result_block(h, 0, 0);
  if (!b00.empty()) EXPECT_NEAR(std::abs(b00[0] - 2.0 * phase(0.4)), 0.0, 1e-15);
}

TEST(ImageContainer, BatchesEqualASerialLoopForAnyThreadCount) {
  // A ring of five atoms of 1 to 3 orbitals, each joined to both neighbours
  // through shift (0, 0, 0) and to its own image through (0, 0, +-1).
  Atoms a;
  const int n = 5;
  for (int g = 0; g < n; ++g) {
    a.xyz.insert(a.xyz.end(), {1.0 * g, 0.0, 0.0});
    a.types.push_back(g % 3);
    for (const int d : {(g + 1) % n, (g + n - 1) % n}) a.edges.push_back({g, d, 0, 0, 0});
    a.edges.push_back({g, g, 0, 0, 1});
    a.edges.push_back({g, g, 0, 0, -1});
  }
  a.type_norb = {1, 2, 3};
  a.cell = {5.0, 0.0, 0.0, 0.0, 5.0, 0.0, 0.0, 0.0, 1.0};
  const auto atoms = distribute(a);
  const auto norb = [&](int g) { return a.type_norb[a.types[g]]; };

  // Every block of every row (owned here or not) three times, far apart.
  std::vector<std::vector<int>> R;
  std::vector<int> rows, cols;
  std::vector<std::vector<double>> values;
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  for (int copy = 0; copy < 3; ++copy)
    for (int g = 0; g < n; ++g)
      for (const auto& [s, d] : std::vector<std::pair<int, int>>{{0, g}, {0, (g + 1) % n}, {0, (g + n - 1) % n}, {1, g}, {-1, g}}) {
        R.push_back({0, 0, s});
        rows.push_back(g);
        cols.push_back(d);
        std::vector<double> v(static_cast<std::size_t>(norb(g) * norb(d)));
        for (std::size_t e = 0; e < v.size(); ++e) v[e] = 100.0 * copy + 10.0 * g + d + 0.125 * e + rank;
        values.push_back(v);
      }
  std::vector<ImageBlock> blocks;
  for (std::size_t i = 0; i < values.size(); ++i)
    blocks.push_back({values[i].data(), norb(rows[i]), norb(cols[i]), static_cast<int>(i % 2)});

  for (const AssemblyMode mode : {AssemblyMode::ADD, AssemblyMode::INSERT}) {
    Container looped(atoms);
    for (std::size_t i = 0; i < blocks.size(); ++i)
      looped.image(R[i]).add_block(rows[i], cols[i], blocks[i].values, blocks[i].rows, blocks[i].cols, mode,
                                   blocks[i].col_major);
    looped.assemble();
    for (const int threads : {1, 2, 4}) {
      omp_set_num_threads(threads);
      Container batched(atoms);
      batched.add_blocks(R, rows, cols, blocks, mode);
      batched.add_blocks(R, rows, cols, blocks, mode);  // a second call repeats every block again
      for (std::size_t i = 0; i < blocks.size(); ++i)
        looped.image(R[i]).add_block(rows[i], cols[i], blocks[i].values, blocks[i].rows, blocks[i].cols, mode,
                                     blocks[i].col_major);
      looped.assemble();
      batched.assemble();
      for (const auto& [key, m] : batched.image_matrices)
        EXPECT_EQ(m->get_values(), looped.image_matrices.at(key)->get_values()) << "threads " << threads;
      // Reset the loop's images to one call's worth for the next thread count.
      for (auto& entry : looped.image_matrices) entry.second->fill(0.0);
      for (std::size_t i = 0; i < blocks.size(); ++i)
        looped.image(R[i]).add_block(rows[i], cols[i], blocks[i].values, blocks[i].rows, blocks[i].cols, mode,
                                     blocks[i].col_major);
      looped.assemble();
    }
    omp_set_num_threads(omp_get_num_procs());
  }
}

TEST(ImageContainer, ResultsOutliveTheContainerAndTheAtoms) {
  auto atoms = distribute(pair({1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0}, {0.5, 0.0, 0.0}));
  auto ic = std::make_unique<Container>(atoms);
  fill_pair(*ic);
  atoms.reset();
  auto h = ic->sample_k({0.0, 0.0, 0.0}, PhaseConvention::R_ONLY);
  ic.reset();
  const auto b00 = result_block(h, 0, 0);
  if (!b00.empty()) EXPECT_EQ(b00[0], std::complex<double>(2.0, 0.0));
}

TEST(ImageContainer, ModesAndConventionsThatNameNoMemberAreRefused) {
  Container ic(distribute(pair({1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0}, {0.5, 0.0, 0.0})));
  fill_pair(ic);
  std::vector<std::vector<double>> before;
  for (const auto& entry : ic.image_matrices) before.push_back(entry.second->get_values());
  const double one = 1.0;
  for (const int number : {2, 7, -1}) {
    const std::string value = ": " + std::to_string(number) + " is not a valid value; use ";
    // Rows 0 and 1: owned here on some ranks, elsewhere on the others.
    EXPECT_EQ(invalid_argument_message([&] {
                ic.add_blocks({{0, 0, 0}, {1, 0, 0}, {0, 0, 0}}, {0, 0, 1}, {1, 0, 0},
                              {ImageBlock{&one, 1, 1, 1}, ImageBlock{&one, 1, 1, 1}, ImageBlock{&one, 1, 1, 1}},
                              static_cast<AssemblyMode>(number));
              }),
              "AssemblyMode" + value + "AssemblyMode.INSERT (0) or AssemblyMode.ADD (1)");
    EXPECT_EQ(invalid_argument_message([&] { ic.sample_k({0.1, 0.2, 0.0}, static_cast<PhaseConvention>(number)); }),
              "PhaseConvention" + value + "PhaseConvention.R_ONLY (0) or PhaseConvention.R_AND_POSITION (1)");
  }
  ic.assemble();
  std::size_t i = 0;
  for (const auto& entry : ic.image_matrices) EXPECT_EQ(entry.second->get_values(), before[i++]);
}

// Each image stores exactly the blocks its shift reaches (a repeated edge
// once, the on-site blocks in (0, 0, 0) only), on the atoms' own graph.
TEST(ImageContainer, ImagesHoldOnlyTheirOwnBlocks) {
  Atoms a = pair({2.0, 0.0, 0.0, 0.0, 5.0, 0.0, 0.0, 0.0, 5.0}, {1.0, 0.0, 0.0});
  a.edges.push_back({0, 1, 0, 0, 0});  // repeated
  a.edges.push_back({1, 0, 1, 0, 0});
  const auto atoms = distribute(a);
  const Container ic(atoms);
  std::map<lorix::atomic::ImageKey, std::vector<std::pair<int, int>>> expected = {
      {{-1, 0, 0}, {{0, 0}}}, {{0, 0, 0}, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}}, {{1, 0, 0}, {{0, 0}, {1, 0}}}};
  ASSERT_EQ(ic.image_matrices.size(), expected.size());
  for (const auto& [R, m] : ic.image_matrices) {
    EXPECT_EQ(m->graph, atoms->graph);
    std::vector<std::pair<int, int>> held;
    for (int i = 0; i < m->graph->n_owned(); ++i)
      for (int k = m->row_ptr[i]; k < m->row_ptr[i + 1]; ++k)
        held.emplace_back(m->graph->global_index(i), m->graph->global_index(m->col_ind[k]));
    std::vector<std::pair<int, int>> want;
    for (const auto& block : expected.at(R))
      if (m->graph->find_owner(block.first) == m->graph->rank) want.push_back(block);
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, want) << "image " << lorix::atomic::image_name(R);
  }
}
