// Rebinding vectors and multivectors to another graph with the same owned
// scalars, as the matrix products do.
#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <stdexcept>
#include <vector>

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

TEST(VectorRebind, KeepsOwnedValuesAndViewedStorage) {
  auto g1 = owned_only(), g2 = with_ghosts(4);
  lorix::DistVector<double> v(g1);
  for (int i = 0; i < 5; ++i) v.data[i] = i + 1.0;
  const double* old = v.data.data();
  std::shared_ptr<const void> view = v.storage_views.view_token();

  v.bind_to_graph(g2);
  EXPECT_EQ(v.graph, g2);
  EXPECT_EQ(v.ghost_size, 4);
  ASSERT_EQ(v.data.size(), 9u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(v.data[i], i + 1.0);
  for (int i = 5; i < 9; ++i) EXPECT_EQ(v.data[i], 0.0);
  // The grown storage is new; the old one stays alive for the view taken before.
  EXPECT_EQ(v.storage_views.kept(), 1u);
  EXPECT_FALSE(v.storage_views.viewed());
  EXPECT_EQ(old[4], 5.0);

  // Back to the smaller layout: the grown storage has no view, so it is
  // re-laid in place and nothing more is kept.
  const double* grown = v.data.data();
  v.bind_to_graph(g1);
  EXPECT_EQ(v.data.data(), grown);
  EXPECT_EQ(v.data.size(), 5u);
  EXPECT_EQ(v.ghost_size, 0);
  EXPECT_EQ(v.storage_views.kept(), 1u);

  // A copy starts without views or kept storage of its own.
  v.storage_views.view_token();
  lorix::DistVector<double> copy(v);
  EXPECT_EQ(copy.storage_views.kept(), 0u);
  EXPECT_FALSE(copy.storage_views.viewed());

  // Once its view is released, the old storage goes at the next move.
  view.reset();
  v.bind_to_graph(g2);
  EXPECT_EQ(v.data.data(), grown);
  EXPECT_EQ(v.storage_views.kept(), 0u);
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

TEST(MultiVectorRebind, RelaysColumnsAndKeepsViewedStorage) {
  auto g1 = owned_only(), g2 = with_ghosts(4), g3 = with_ghosts(4);
  lorix::DistMultiVector<double> m(g1, 3);
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 5; ++i) m.data[i + j * 5] = 10.0 * j + i;
  const double* old = m.data.data();
  const std::shared_ptr<const void> view = m.storage_views.view_token();

  m.bind_to_graph(g2);
  EXPECT_EQ(m.ghost_rows, 4);
  expect_layout(m, 4);
  EXPECT_EQ(m.storage_views.kept(), 1u);
  EXPECT_EQ(old[14], 24.0);

  // Shrinking and growing again fit the storage, which has no view: re-laid
  // in place.
  const double* laid = m.data.data();
  m.bind_to_graph(g1);
  expect_layout(m, 0);
  for (int i = 0; i < 5; ++i) m.data[i] = i;  // no ghost rows to dirty here
  m.bind_to_graph(g2);
  expect_layout(m, 4);
  EXPECT_EQ(m.data.data(), laid);
  EXPECT_EQ(m.storage_views.kept(), 1u);

  // Another graph with the same ghost count: the ghost rows are zeroed.
  m.data[5] = 7.0;
  m.bind_to_graph(g3);
  expect_layout(m, 4);
}

// Moves of a viewed storage, by the ghost scalars before and after: it is
// never re-laid in place, so the view keeps what it showed and writing
// through it changes nothing of the vector.
struct ViewedMove {
  const char* name;
  int ghost_before;
  int ghost_after;
};
const ViewedMove kViewedMoves[] = {{"shrinks", 4, 0}, {"same_layout", 4, 4}, {"grows", 0, 4}};

class ViewedStorageMove : public ::testing::TestWithParam<ViewedMove> {};

std::shared_ptr<DistGraph> graph_with(int ghost) { return ghost == 0 ? owned_only() : with_ghosts(ghost); }

// Moves the filled x onto `to` with a view of its storage held; check(before)
// looks at x's new storage, before and after the writes through the view.
template <typename V, typename Check>
void move_viewed(V& x, std::shared_ptr<DistGraph> to, Check&& check) {
  const std::vector<double> before = x.data;
  double* old = x.data.data();
  const std::shared_ptr<const void> view = x.storage_views.view_token();

  x.bind_to_graph(std::move(to));
  EXPECT_NE(x.data.data(), old);
  EXPECT_EQ(x.storage_views.kept(), 1u);
  check(before);
  for (std::size_t e = 0; e < before.size(); ++e) {
    EXPECT_EQ(old[e], before[e]);
    old[e] = 99.0;
  }
  check(before);
}

TEST_P(ViewedStorageMove, VectorKeepsTheStorageTheViewShows) {
  const ViewedMove move = GetParam();
  lorix::DistVector<double> v(graph_with(move.ghost_before));
  for (std::size_t i = 0; i < v.data.size(); ++i) v.data[i] = i + 1.0;
  move_viewed(v, graph_with(move.ghost_after), [&](const std::vector<double>& before) {
    // Owned scalars and kept ghost entries as before, new ones zero.
    ASSERT_EQ(v.data.size(), 5u + move.ghost_after);
    for (std::size_t i = 0; i < v.data.size(); ++i) EXPECT_EQ(v.data[i], i < before.size() ? before[i] : 0.0);
  });
}

TEST_P(ViewedStorageMove, MultiVectorKeepsTheStorageTheViewShows) {
  const ViewedMove move = GetParam();
  lorix::DistMultiVector<double> m(graph_with(move.ghost_before), 3);
  for (std::size_t e = 0; e < m.data.size(); ++e) m.data[e] = -(e + 1.0);  // the ghost rows too
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 5; ++i) m.data[i + j * m.leading_dim()] = 10.0 * j + i;
  move_viewed(m, graph_with(move.ghost_after), [&](const std::vector<double>&) { expect_layout(m, move.ghost_after); });
}

INSTANTIATE_TEST_SUITE_P(Moves, ViewedStorageMove, ::testing::ValuesIn(kViewedMoves),
                         [](const ::testing::TestParamInfo<ViewedMove>& info) { return info.param.name; });

TEST(MultiVectorRebind, StorageOfReleasedViewsIsNotKept) {
  // Moved back and forth with a view taken and released each time, as a
  // script that reads the multivector between products does: at most the
  // storage of the last move is kept.
  auto a = with_ghosts(4), b = with_ghosts(2);
  lorix::DistMultiVector<std::complex<double>> m(a, 2);
  for (int step = 0; step < 10; ++step) {
    std::shared_ptr<const void> view = m.storage_views.view_token();
    m.bind_to_graph(step % 2 == 0 ? b : a);
    view.reset();
    EXPECT_EQ(m.storage_views.kept(), 1u);
  }
  // Without a view, moves re-lay in place and the last kept storage goes.
  const std::complex<double>* laid = m.data.data();
  m.bind_to_graph(b);
  m.bind_to_graph(a);
  EXPECT_EQ(m.data.data(), laid);
  EXPECT_EQ(m.storage_views.kept(), 0u);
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
