// Storage and norm-cache effects of the element-wise operations and of block
// filtering that Python cannot see.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "lorix/graph/dist_graph.hpp"
#include "lorix/matrix/block_spmat.hpp"

using lorix::BlockSpMat;
using lorix::DistGraph;

namespace {

// Three block rows of sizes 2, 1, 2, each with its diagonal block and a block
// in the next column.
std::shared_ptr<DistGraph> three_rows() {
  auto g = std::make_shared<DistGraph>(MPI_COMM_SELF);
  g->construct_serial(3, {2, 1, 2}, {{0, 1}, {1, 2}, {0, 2}});
  return g;
}

template <typename T>
void set_block(BlockSpMat<T>& m, std::int64_t k, T value) {
  T* p = m.block_data(k);
  for (std::uint64_t x = 0; x < m.block_lengths[k]; ++x) p[x] = value;
}

}  // namespace

TEST(MatrixTransformStorage, ScaleKeepsAValidCacheAndLeavesAnInvalidOne) {
  BlockSpMat<std::complex<double>> m(three_rows());
  m.fill({1.0, 1.0});
  m.scale({0.0, 2.0});
  EXPECT_FALSE(m.norms_valid);
  EXPECT_TRUE(m.block_norms.empty());

  m.block_norms = m.compute_block_norms();
  m.norms_valid = true;
  m.scale({3.0, -4.0});
  ASSERT_TRUE(m.norms_valid);
  const std::vector<double> fresh = m.compute_block_norms();
  for (std::size_t k = 0; k < fresh.size(); ++k) EXPECT_NEAR(m.block_norms[k], fresh[k], 1e-12 * fresh[k]);

  m.conjugate();
  EXPECT_TRUE(m.norms_valid);
  m.shift({1.0, 0.0});
  EXPECT_FALSE(m.norms_valid);
}

TEST(MatrixTransformStorage, DroppedStorageIsZeroedAndReused) {
  auto g = three_rows();
  BlockSpMat<double> m(g);
  m.fill(1.0);
  // Block 1 is (0, 1): 2 x 1; block 4 is (2, 0): 2 x 2.
  set_block(m, 1, 1e-3);
  set_block(m, 4, 1e-3);
  const std::uint64_t h1 = m.block_handles[1], h4 = m.block_handles[4];
  const std::uint64_t kept_h = m.block_handles[5];
  m.filter_blocks(0.5);

  EXPECT_EQ(m.row_ptr, (std::vector<int>{0, 1, 3, 4}));
  EXPECT_EQ(m.block_handles[3], kept_h);  // kept values stay where they were
  EXPECT_TRUE(m.norms_valid);
  EXPECT_EQ(m.block_norms, m.compute_block_norms());
  EXPECT_TRUE(m.owns_graph);
  EXPECT_NE(m.graph, g);
  EXPECT_EQ(m.graph->adj_ptr, m.row_ptr);
  EXPECT_EQ(m.graph->adj_ind, m.col_ind);
  // The shared graph is as it was.
  EXPECT_EQ(g->adj_ind, (std::vector<int>{0, 1, 1, 2, 0, 2}));

  ASSERT_EQ(m.free_blocks[2], (std::vector<std::uint64_t>{h1}));
  ASSERT_EQ(m.free_blocks[4], (std::vector<std::uint64_t>{h4}));
  const std::uint32_t page_used = m.page_used;
  EXPECT_EQ(m.allocate_block(4), h4);
  EXPECT_EQ(m.page_used, page_used);
  const double* p = m.pages[lorix::handle_page(h4)].data.get() + lorix::handle_offset(h4);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(p[x], 0.0);
}

TEST(MatrixTransformStorage, RealPartSharesTheGraph) {
  auto g = three_rows();
  BlockSpMat<std::complex<double>> m(g);
  m.fill({2.0, -3.0});
  const BlockSpMat<double> re = m.real(), im = m.imag();
  EXPECT_EQ(re.graph, g);
  EXPECT_FALSE(re.owns_graph);
  EXPECT_FALSE(im.norms_valid);
  EXPECT_EQ(g.use_count(), 4);
  EXPECT_EQ(re.block_data(5)[3], 2.0);
  EXPECT_EQ(im.block_data(5)[3], -3.0);
}

TEST(MatrixTransformStorage, NormCacheAfterSumsDuplicatesAndTranspose) {
  auto g = three_rows();
  BlockSpMat<std::complex<double>> a(g);
  a.fill({1.0, -2.0});
  a.filter_blocks(1e-300);  // a valid cache, and a new graph, from here on
  ASSERT_TRUE(a.norms_valid);
  BlockSpMat<std::complex<double>> x(a.graph);
  x.fill({0.5, 0.0});
  const std::vector<double> n0 = a.block_norms;  // every block of a: sqrt(5 * length)
  auto expect_norms = [&](const BlockSpMat<std::complex<double>>& m, double factor) {
    ASSERT_TRUE(m.norms_valid);
    ASSERT_EQ(m.block_norms.size(), n0.size());
    for (std::size_t k = 0; k < n0.size(); ++k) EXPECT_NEAR(m.block_norms[k], factor * n0[k], 1e-14 * n0[k]);
  };

  a.axpy({0.0, 0.0}, x);  // a scaling by one
  expect_norms(a, 1.0);
  a.axpy({2.0, 0.0}, a);  // a scaling by 3
  expect_norms(a, 3.0);
  expect_norms(a.duplicate(true), 3.0);
  expect_norms(a.add(x, -2.0, 0.0), 6.0);
  EXPECT_FALSE(a.add(x, 1.0, 1.0).norms_valid);

  const BlockSpMat<std::complex<double>> t = a.transpose();
  EXPECT_FALSE(t.norms_valid);
  EXPECT_TRUE(t.owns_graph);
  expect_norms(a, 3.0);  // the source is only read

  BlockSpMat<std::complex<double>> b = a.duplicate(false);
  b.axpy({1.0, 0.0}, a.duplicate(true));  // another graph with the same pattern: contained
  EXPECT_FALSE(b.norms_valid);
  EXPECT_EQ(b.graph, a.graph);
  EXPECT_FALSE(b.owns_graph);
  b.filter_blocks(1e-300);  // valid again, on a graph of its own
  const auto filtered = b.graph;
  b.axpy({1.0, 0.0}, t);  // the transposed pattern adds blocks: the union
  EXPECT_FALSE(b.norms_valid);
  EXPECT_TRUE(b.owns_graph);
  EXPECT_NE(b.graph, filtered);
  EXPECT_GT(b.num_blocks(), a.num_blocks());
  a.axpy({1.0, 0.0}, x);  // same graph and structure
  EXPECT_FALSE(a.norms_valid);
}
