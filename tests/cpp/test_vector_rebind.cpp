// Rebinding vectors and multivectors to another graph with the same owned
// scalars, as the matrix products do.
#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <stdexcept>

#include "lorix/vector/dist_multivector.hpp"
#include "lorix/vector/dist_vector.hpp"

namespace {

using lorix::DistGraph;

// Blocks of 2 and 3 owned scalars, no ghosts.
std::shared_ptr<DistGraph> owned_only() {
  auto g = std::make_shared<DistGraph>(MPI_COMM_SELF);
  g->construct_serial(2, {2, 3}, {{0, 1}, {1}});
  return g;
}

// The same 5 owned scalars, and one ghost block of `ghost` scalars: only the
// layout fields that a rebinding reads are filled in.
std::shared_ptr<DistGraph> with_ghosts(int ghost, int owned_second = 3) {
  auto g = std::make_shared<DistGraph>(MPI_COMM_SELF);
  g->owned_global_indices = {0, 1};
  g->ghost_global_indices = {2};
  g->block_sizes = {2, owned_second, ghost};
  g->block_offsets = {0, 2, 2 + owned_second, 2 + owned_second + ghost};
  g->rank_offsets = {0, 2};
  g->send_scalar_offsets = {0, 0};
  g->recv_scalar_offsets = {0, ghost};
  return g;
}

TEST(VectorRebind, KeepsOwnedValuesAndOldStorage) {
  auto g1 = owned_only(), g2 = with_ghosts(4);
  lorix::DistVector<double> v(g1);
  for (int i = 0; i < 5; ++i) v.data[i] = i + 1.0;
  const double* old = v.data.data();

  v.bind_to_graph(g2);
  EXPECT_EQ(v.graph, g2);
  EXPECT_EQ(v.ghost_size, 4);
  ASSERT_EQ(v.data.size(), 9u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(v.data[i], i + 1.0);
  for (int i = 5; i < 9; ++i) EXPECT_EQ(v.data[i], 0.0);
  // The grown storage is new; the old one stays alive for views taken before.
  ASSERT_EQ(v.retired_storage.buffers.size(), 1u);
  EXPECT_EQ(v.retired_storage.buffers[0].data(), old);
  EXPECT_EQ(old[4], 5.0);

  // Back to the smaller layout: no reallocation, nothing more retired.
  const double* grown = v.data.data();
  v.bind_to_graph(g1);
  EXPECT_EQ(v.data.data(), grown);
  EXPECT_EQ(v.data.size(), 5u);
  EXPECT_EQ(v.ghost_size, 0);
  EXPECT_EQ(v.retired_storage.buffers.size(), 1u);

  // A copy starts without retired storage of its own.
  lorix::DistVector<double> copy(v);
  EXPECT_TRUE(copy.retired_storage.buffers.empty());
}

TEST(VectorRebind, DifferentOwnedStructureChangesNothing) {
  auto g1 = owned_only(), other = with_ghosts(4, 4);
  lorix::DistVector<std::complex<double>> v(g1);
  lorix::DistMultiVector<double> m(g1, 2);
  v.data[0] = {1.0, 2.0};
  m.data[0] = 3.0;
  try {
    v.bind_to_graph(other);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot bind to graph with different owned structure");
  }
  EXPECT_THROW(m.bind_to_graph(other), std::runtime_error);
  EXPECT_THROW(v.bind_to_graph(nullptr), std::invalid_argument);
  EXPECT_EQ(v.graph, g1);
  EXPECT_EQ(v.data.size(), 5u);
  EXPECT_EQ(v.data[0], std::complex<double>(1.0, 2.0));
  EXPECT_EQ(m.graph, g1);
  EXPECT_EQ(m.data.size(), 10u);
  EXPECT_EQ(m.data[0], 3.0);
}

// Owned rows of column j hold 10 j + i; ghost rows must be zero.
void expect_layout(const lorix::DistMultiVector<double>& m, int ghost) {
  const int ld = 5 + ghost;
  ASSERT_EQ(m.leading_dim(), ld);
  ASSERT_EQ(m.data.size(), static_cast<std::size_t>(ld) * m.num_vectors);
  for (int j = 0; j < m.num_vectors; ++j) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(m.data[i + j * ld], 10.0 * j + i);
    for (int i = 5; i < ld; ++i) EXPECT_EQ(m.data[i + j * ld], 0.0);
  }
}

TEST(MultiVectorRebind, RelaysColumnsAndKeepsOldStorage) {
  auto g1 = owned_only(), g2 = with_ghosts(4), g3 = with_ghosts(4);
  lorix::DistMultiVector<double> m(g1, 3);
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 5; ++i) m.data[i + j * 5] = 10.0 * j + i;
  const double* old = m.data.data();

  m.bind_to_graph(g2);
  EXPECT_EQ(m.ghost_rows, 4);
  expect_layout(m, 4);
  ASSERT_EQ(m.retired_storage.buffers.size(), 1u);
  EXPECT_EQ(m.retired_storage.buffers[0].data(), old);

  // Shrinking and growing again fit the storage: re-laid in place.
  const double* laid = m.data.data();
  m.bind_to_graph(g1);
  expect_layout(m, 0);
  for (int i = 0; i < 5; ++i) m.data[i] = i;  // no ghost rows to dirty here
  m.bind_to_graph(g2);
  expect_layout(m, 4);
  EXPECT_EQ(m.data.data(), laid);
  EXPECT_EQ(m.retired_storage.buffers.size(), 1u);

  // Another graph with the same ghost count: the ghost rows are zeroed.
  m.data[5] = 7.0;
  m.bind_to_graph(g3);
  expect_layout(m, 4);
}

TEST(MultiVectorRebind, RefusesStorageBeyondTheCounts) {
  auto g1 = owned_only();
  lorix::DistMultiVector<double> m(g1, 300);
  // 300 columns of 8000005 rows pass 2^31 entries: refused before allocating.
  EXPECT_THROW(m.bind_to_graph(with_ghosts(8000000)), std::length_error);
  EXPECT_EQ(m.graph, g1);
  EXPECT_THROW(lorix::DistMultiVector<double>(g1, -2), std::length_error);
}

}  // namespace
