// ranks: 1 3
// Pieces of the sparse product: the structure and norms of remote rows of B,
// the values of chosen remote blocks, and the table stamps of the phases.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstdint>
#include <complex>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "lorix/graph/dist_graph.hpp"
#include "lorix/matrix/block_spmat.hpp"
#include "lorix/products/spmm_phases.hpp"

namespace {

// Nine blocks, three per rank on three ranks. Row 4 stores the ghosts 0 and
// 8 besides its own block, so its owner's stored order (owned first) is not
// ascending; row 7 stores nothing; row 0 reaches rows 4 and 7.
const std::vector<int> kSizes = {2, 1, 3, 2, 4, 1, 2, 3, 1};
const std::vector<std::vector<int>> kAdj = {{0, 4, 7}, {0, 1}, {2}, {3}, {0, 4, 8}, {5}, {6}, {}, {8}};

template <typename T>
T value_at(int row, int col, int r, int c) {
  const double v = 1.0 + row + 10.0 * col + 0.25 * r - 0.125 * c;
  if constexpr (std::is_same_v<T, double>)
    return v;
  else
    return T(v, -0.5 * v);
}

template <typename T>
std::unique_ptr<lorix::BlockSpMat<T>> make_matrix() {
  auto g = std::make_shared<lorix::DistGraph>(MPI_COMM_WORLD);
  g->construct_serial(static_cast<int>(kSizes.size()), kSizes, kAdj);
  auto m = std::make_unique<lorix::BlockSpMat<T>>(g);
  for (int row : g->owned_global_indices)
    for (int col : kAdj[row]) {
      std::vector<T> v(static_cast<std::size_t>(kSizes[row] * kSizes[col]));
      for (int c = 0; c < kSizes[col]; ++c)
        for (int r = 0; r < kSizes[row]; ++r) v[r + c * kSizes[row]] = value_at<T>(row, col, r, c);
      m->add_block(row, col, v.data(), kSizes[row], kSizes[col]);
    }
  m->assemble();
  return m;
}

template <typename T>
double norm_of(int row, int col) {
  double s = 0.0;
  for (int c = 0; c < kSizes[col]; ++c)
    for (int r = 0; r < kSizes[row]; ++r) s += std::norm(value_at<T>(row, col, r, c));
  return std::sqrt(s);
}

template <typename T>
class SpmmExchanges : public ::testing::Test {};
using Scalars = ::testing::Types<double, std::complex<double>>;
TYPED_TEST_SUITE(SpmmExchanges, Scalars);

TYPED_TEST(SpmmExchanges, RemoteRowStructureInOwnerOrder) {
  using T = TypeParam;
  auto A = make_matrix<T>();
  const auto norms = A->compute_block_norms();
  const lorix::RemoteRowNorms rows = lorix::fetch_remote_row_structure(*A, *A, norms);
  const int size = A->graph->size, rank = A->graph->rank;
  if (size == 1) {
    EXPECT_TRUE(rows.empty());
    return;
  }
  ASSERT_EQ(size, 3);
  // Rows asked for: those A's stored blocks reach on other ranks.
  std::map<int, std::vector<int>> expect;  // row -> columns in owner order
  const std::vector<int> owner_order_of_4 = {4, 0, 8};
  if (rank == 0) expect = {{4, owner_order_of_4}, {7, {}}};
  if (rank == 1) expect = {{0, {0, 4, 7}}, {8, {8}}};
  if (rank == 2) expect = {};
  ASSERT_EQ(rows.size(), expect.size());
  for (const auto& [row, cols] : expect) {
    ASSERT_TRUE(rows.count(row)) << row;
    const auto& list = rows.at(row);
    ASSERT_EQ(list.size(), cols.size()) << row;
    for (std::size_t e = 0; e < cols.size(); ++e) {
      EXPECT_EQ(list[e].first, cols[e]);
      EXPECT_DOUBLE_EQ(list[e].second, norm_of<T>(row, cols[e]));
    }
  }
}

TYPED_TEST(SpmmExchanges, RemoteBlocksAreTheOwnersValues) {
  using T = TypeParam;
  auto B = make_matrix<T>();
  const int size = B->graph->size, rank = B->graph->rank;
  // (4, 5) is not stored; (1, 0) is rank 0's own row, answered by itself.
  std::vector<std::pair<int, int>> wanted;
  if (rank == 0) wanted = {{1, 0}, {4, 0}, {4, 5}, {4, 8}};
  const lorix::RemoteBlocks<T> got = lorix::fetch_remote_blocks(*B, wanted);
  if (size == 1 || rank != 0) {
    EXPECT_TRUE(got.blocks.empty());
    EXPECT_TRUE(got.col_block_sizes.empty());
    return;
  }
  ASSERT_EQ(got.blocks.size(), 3u);
  EXPECT_EQ(got.col_block_sizes, (std::map<int, int>{{0, kSizes[0]}, {8, kSizes[8]}}));
  for (const auto& [key, values] : got.blocks) {
    const auto [row, col] = key;
    EXPECT_TRUE((key == std::pair<int, int>{1, 0} || row == 4)) << row << " " << col;
    for (int c = 0; c < kSizes[col]; ++c)
      for (int r = 0; r < kSizes[row]; ++r) EXPECT_EQ(values[r + c * kSizes[row]], (value_at<T>(row, col, r, c)));
  }
}

// A row stamp that wraps to 0 releases every slot first: slots stamped by
// rows 2^32 rows ago must not count as occupied.
TEST(SpmmPhases, SymbolicStampWrapReleasesOldSlots) {
  auto g = std::make_shared<lorix::DistGraph>(MPI_COMM_SELF);
  g->construct_serial(3, {1, 2, 1}, {{0, 1}, {1, 2}, {2}});
  lorix::BlockSpMat<double> A(g);
  A.fill(1.0);
  const auto norms = A.compute_block_norms();
  std::vector<lorix::ProductTable> tables(1);
  for (auto& slot : tables[0].slots) {
    slot.key = 7;
    slot.stamp = 1;
    slot.estimate = 1.0;
  }
  tables[0].stamp = UINT32_MAX;
  std::vector<std::vector<int>> columns(3);
  lorix::spmm_symbolic(A, A, lorix::local_to_global(*A.graph), {}, 0.0, norms, norms, columns, tables);
  EXPECT_EQ(columns, (std::vector<std::vector<int>>{{0, 1, 2}, {1, 2}, {2}}));
  EXPECT_EQ(tables[0].stamp, 3u);
}

}  // namespace
