// Paged value storage of BlockSpMat: placement of blocks in pages, pages of
// their own for large blocks, reuse through the free lists, lazily zeroed pages.
#include <gtest/gtest.h>
#include <mpi.h>

#include <complex>
#include <fstream>
#include <memory>
#include <unistd.h>
#include <vector>

#include "lorix/matrix/block_spmat.hpp"

using lorix::BlockSpMat;
using lorix::DistGraph;
using lorix::handle_offset;
using lorix::handle_page;

namespace {

std::shared_ptr<DistGraph> serial_graph(const std::vector<int>& sizes, const std::vector<std::vector<int>>& adj) {
  auto g = std::make_shared<DistGraph>(MPI_COMM_SELF);
  g->construct_serial(static_cast<int>(sizes.size()), sizes, adj);
  return g;
}

long resident_bytes() {
  long pages_total = 0, resident = 0;
  std::ifstream statm("/proc/self/statm");
  statm >> pages_total >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace

TEST(BlockStorage, BlocksFillPagesInOrderAndNeverSpanTwo) {
  // Two blocks of 2048 x 1024 fill page 0 exactly; the next block opens page 1.
  auto g = serial_graph({2048, 1024, 1}, {{1}, {0}, {2}});
  BlockSpMat<double> A(g);
  ASSERT_EQ(A.pages.size(), 2u);
  EXPECT_EQ(A.pages[0].capacity, lorix::kPageElements);
  EXPECT_EQ(A.block_handles[0], 0u);
  EXPECT_EQ(handle_page(A.block_handles[1]), 0u);
  EXPECT_EQ(handle_offset(A.block_handles[1]), 2097152u);
  EXPECT_EQ(A.block_handles[2], 1ull << 32);
  EXPECT_EQ(A.current_page, 1u);
  EXPECT_EQ(A.page_used, 1u);
  EXPECT_EQ(A.count_scalars(), 2 * 2097152 + 1);
}

TEST(BlockStorage, SmallBlocksShareAPage) {
  auto g = serial_graph({3, 2, 4}, {{0, 1}, {0, 2}, {2}});
  BlockSpMat<std::complex<double>> A(g);
  ASSERT_EQ(A.pages.size(), 1u);
  const std::vector<std::uint64_t> lengths = {9, 6, 6, 8, 16};
  EXPECT_EQ(A.block_lengths, lengths);
  std::uint64_t at = 0;
  for (std::size_t k = 0; k < lengths.size(); ++k) {
    EXPECT_EQ(A.block_handles[k], at);
    at += lengths[k];
  }
  EXPECT_EQ(A.page_used, at);
}

TEST(BlockStorage, LargeBlockGetsAPageOfItsOwnLength) {
  // Exactly one page length, and one past it; the next block opens a new page.
  for (const std::uint64_t side : {2048u, 2049u}) {
    auto g = serial_graph({1, static_cast<int>(side), 1}, {{0}, {1}, {2}});
    BlockSpMat<double> A(g);
    ASSERT_EQ(A.pages.size(), 3u) << side;
    EXPECT_EQ(A.pages[1].capacity, side * side);
    EXPECT_EQ(A.block_handles[1], 1ull << 32);
    EXPECT_EQ(A.block_handles[2], 2ull << 32);
    EXPECT_EQ(A.pages[2].capacity, lorix::kPageElements);
    // Writing the last value of the large block stays inside its page.
    A.block_data(1)[side * side - 1] = 3.0;
    EXPECT_EQ(A.pages[1].data[side * side - 1], 3.0);
  }
}

TEST(BlockStorage, ZeroLengthBlocksGetValidHandles) {
  auto g = serial_graph({0, 2}, {{0, 1}, {1}});
  BlockSpMat<double> A(g);
  ASSERT_EQ(A.pages.size(), 1u);
  EXPECT_EQ(A.block_lengths[0], 0u);
  EXPECT_EQ(A.block_lengths[1], 0u);
  EXPECT_EQ(A.block_handles[0], 0u);
  EXPECT_EQ(A.block_handles[2], 0u);
  EXPECT_EQ(A.compute_block_norms(), std::vector<double>({0.0, 0.0, 0.0}));
}

TEST(BlockStorage, FreedStorageIsReusedLastInFirstOut) {
  auto g = serial_graph({2, 3}, {{0, 1}, {0, 1}});
  BlockSpMat<double> A(g);
  const auto pages = A.pages.size();
  const auto used = A.page_used;
  // Release the two blocks of length 6 as block filtering does.
  A.free_blocks[6].push_back(A.block_handles[1]);
  A.free_blocks[6].push_back(A.block_handles[2]);
  EXPECT_EQ(A.allocate_block(6), A.block_handles[2]);
  EXPECT_EQ(A.allocate_block(6), A.block_handles[1]);
  EXPECT_EQ(A.pages.size(), pages);
  EXPECT_EQ(A.page_used, used);
  // An empty list falls back to fresh page space.
  EXPECT_EQ(A.allocate_block(6), used);
  EXPECT_EQ(A.page_used, used + 6);
}

TEST(BlockStorage, PagesAreZeroWithoutBeingWritten) {
  // 16 pages of 4194304 doubles (512 MiB of address space): resident memory
  // must not grow by anything near that while the matrix is built.
  std::vector<int> sizes(16, 2048);
  std::vector<std::vector<int>> adj(16);
  for (int i = 0; i < 16; ++i) adj[i] = {i};
  auto g = serial_graph(sizes, adj);
  const long before = resident_bytes();
  BlockSpMat<double> A(g);
  const long grown = resident_bytes() - before;
  ASSERT_EQ(A.pages.size(), 16u);
  EXPECT_LT(grown, 64L << 20);
  EXPECT_EQ(A.block_data(7)[12345], 0.0);
  EXPECT_EQ(A.block_data(15)[4194303], 0.0);
}

TEST(BlockStorage, PagesStartOnHugePagesAndGrowResidentOnlyWhereWritten) {
  std::vector<int> sizes(16, 2048);
  std::vector<std::vector<int>> adj(16);
  for (int i = 0; i < 16; ++i) adj[i] = {i};
  auto g = serial_graph(sizes, adj);
  BlockSpMat<double> A(g);
  for (const auto& page : A.pages)
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(page.data.get()) % lorix::kHugePageBytes, 0u);
  // One value in each of the 16 pages: at most one huge page each becomes
  // resident, not the 512 MiB the pages span.
  const long before = resident_bytes();
  for (int k = 0; k < 16; ++k) A.block_data(k)[1000 * k] = 1.0 + k;
  const long grown = resident_bytes() - before;
  EXPECT_LT(grown, 16 * static_cast<long>(lorix::kHugePageBytes) + (8L << 20));
  for (int k = 0; k < 16; ++k) EXPECT_EQ(A.block_data(k)[1000 * k], 1.0 + k);
}

TEST(BlockStorage, FillNormsCopyAndDuplicate) {
  auto g = serial_graph({2, 1, 3}, {{0, 2}, {1}, {0, 2}});
  BlockSpMat<std::complex<double>> A(g);
  A.fill({3.0, 4.0});
  const auto norms = A.compute_block_norms();
  for (std::size_t k = 0; k < norms.size(); ++k)
    EXPECT_DOUBLE_EQ(norms[k], 5.0 * std::sqrt(static_cast<double>(A.block_lengths[k])));
  // The region body leaves the rest of the output alone.
  std::vector<double> inside(norms.size(), -1.0);
#pragma omp parallel num_threads(3)
  A.compute_block_norms(inside.data(), static_cast<std::int64_t>(inside.size()));
  EXPECT_EQ(inside, norms);

  A.block_norms = norms;
  A.norms_valid = true;
  BlockSpMat<std::complex<double>> same = A.duplicate(false);
  BlockSpMat<std::complex<double>> own = A.duplicate(true);
  EXPECT_EQ(same.graph, g);
  EXPECT_FALSE(same.owns_graph);
  EXPECT_NE(own.graph, g);
  EXPECT_TRUE(own.owns_graph);
  EXPECT_TRUE(own.norms_valid);
  EXPECT_EQ(own.get_values(), A.get_values());

  auto other = serial_graph({2, 2, 3}, {{0, 2}, {1}, {0, 2}});
  BlockSpMat<std::complex<double>> B(other);
  const auto before = B.get_values();
  try {
    B.copy_from(A);
    FAIL() << "copy_from accepted another structure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Incompatible graph structure in copy_from");
  }
  EXPECT_EQ(B.get_values(), before);
}

TEST(BlockStorage, MoveLeavesTheSourceEmpty) {
  auto g = serial_graph({2, 2}, {{0, 1}, {1}});
  BlockSpMat<double> A(g);
  A.fill(1.5);
  A.norms_valid = true;
  A.free_blocks[4].push_back(0);
  BlockSpMat<double> B(std::move(A));
  EXPECT_EQ(A.graph, nullptr);
  EXPECT_FALSE(A.owns_graph);
  EXPECT_TRUE(A.pages.empty());
  EXPECT_TRUE(A.col_ind.empty());
  EXPECT_TRUE(A.free_blocks.empty());
  EXPECT_EQ(A.current_page, 0u);
  EXPECT_EQ(A.page_used, 0u);
  EXPECT_EQ(B.graph, g);
  EXPECT_TRUE(B.norms_valid);
  EXPECT_EQ(B.get_values(), std::vector<double>(12, 1.5));
}

TEST(BlockStorage, BlockDensity) {
  // 10 block rows, 25 stored blocks.
  std::vector<std::vector<int>> adj(10);
  for (int i = 0; i < 10; ++i) adj[i] = i < 5 ? std::vector<int>{0, 1, 2, 3} : std::vector<int>{i};
  auto g = serial_graph(std::vector<int>(10, 1), adj);
  EXPECT_DOUBLE_EQ(BlockSpMat<double>(g).get_block_density(), 0.25);
  auto empty = serial_graph({}, {});
  EXPECT_EQ(BlockSpMat<double>(empty).get_block_density(), 0.0);
}
