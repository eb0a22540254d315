// ranks: 1 3
// add_block from several OpenMP threads at once, local and remote, with the
// per-thread staging growing while other threads stage into their slots;
// modes that name no member refused.
#include <gtest/gtest.h>
#include <mpi.h>
#include <omp.h>

#include <climits>
#include <complex>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lorix/matrix/block_spmat.hpp"
#include "refusal.hpp"

using lorix::AssemblyMode;
using lorix::BlockSpMat;
using lorix::DistGraph;

namespace {

constexpr int kBlocks = 12;
constexpr int kThreads = 6;

int block_size(int g) { return g % 3 + 1; }

// Block (g, c) in column-major order, as every rank adds it (times rank + 1).
std::vector<double> block_values(int g, int c) {
  std::vector<double> v(static_cast<std::size_t>(block_size(g) * block_size(c)));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1000.0 * g + 10.0 * c + static_cast<double>(i);
  return v;
}

std::vector<int> columns_of(int g) { return {g, (g + 1) % kBlocks, (g + 5) % kBlocks}; }

// kBlocks blocks of size 2 over MPI_COMM_WORLD, each row storing its diagonal block only.
std::shared_ptr<DistGraph> diagonal_graph() {
  auto graph = std::make_shared<DistGraph>(MPI_COMM_WORLD);
  std::vector<std::vector<int>> adj(kBlocks);
  for (int g = 0; g < kBlocks; ++g) adj[g] = {g};
  graph->construct_serial(kBlocks, std::vector<int>(kBlocks, 2), adj);
  return graph;
}

}  // namespace

TEST(PendingStaging, GrowingNeverMovesASlotInUse) {
  lorix::PendingStaging<double> staging(1);
#pragma omp parallel num_threads(kThreads)
  {
    const int t = omp_get_thread_num();
    for (int i = 0; i < 2000; ++i) {
      auto& slot = staging.slot(t);
      lorix::PendingBlock<double> pb;
      pb.row = t;
      pb.col = i;
      slot[i % 3].emplace(std::make_pair(t, i), std::move(pb));
    }
  }
  ASSERT_GE(staging.size(), kThreads);
  for (int t = 0; t < kThreads; ++t) {
    std::size_t n = 0;
    for (const auto& [dest, blocks] : staging[t]) {
      n += blocks.size();
      for (const auto& entry : blocks) EXPECT_EQ(entry.second.row, t);
    }
    EXPECT_EQ(n, 2000u);
  }
  staging.clear();
  EXPECT_TRUE(staging.empty());
  EXPECT_GE(staging.size(), kThreads);
}

TEST(BlockAssembly, ThreadsAddLocalAndRemoteBlocks) {
  int rank = 0, nranks = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &nranks);
  std::vector<int> sizes(kBlocks);
  std::vector<std::vector<int>> adj(kBlocks);
  for (int g = 0; g < kBlocks; ++g) {
    sizes[g] = block_size(g);
    adj[g] = columns_of(g);
  }
  auto graph = std::make_shared<DistGraph>(MPI_COMM_WORLD);
  graph->construct_serial(kBlocks, sizes, adj);

  // Build with a single staging slot so that the threads below grow it.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  BlockSpMat<double> A(graph);
  omp_set_num_threads(saved);
  ASSERT_EQ(A.pending_blocks.size(), 1);

  // Thread t adds every row g with g % kThreads == t (so no two threads write
  // one local block); rows of other ranks are also added by thread t + 1, so
  // the same remote key travels from two slots.
#pragma omp parallel num_threads(kThreads)
  {
    const int t = omp_get_thread_num();
    for (int g = 0; g < kBlocks; ++g) {
      const bool mine = g % kThreads == t;
      const bool remote = graph->find_owner(g) != rank;
      if (!mine && !(remote && g % kThreads == (t + kThreads - 1) % kThreads)) continue;
      for (int c : columns_of(g)) {
        std::vector<double> v = block_values(g, c);
        for (double& x : v) x *= rank + 1;
        A.add_block(g, c, v.data(), block_size(g), block_size(c), AssemblyMode::ADD, 1);
      }
    }
  }
  if (nranks > 1) EXPECT_GE(A.pending_blocks.size(), kThreads);  // grown by the threads
  A.assemble();
  EXPECT_TRUE(A.pending_blocks.empty());

  double others = 0;
  for (int r = 0; r < nranks; ++r)
    if (r != rank) others += r + 1;
  const double factor = (rank + 1) + 2 * others;
  for (int i = 0; i < graph->n_owned(); ++i) {
    const int g = graph->owned_global_indices[i];
    for (int k = A.row_ptr[i]; k < A.row_ptr[i + 1]; ++k) {
      const int c = graph->global_index(A.col_ind[k]);
      const std::vector<double> expect = block_values(g, c);
      const double* got = A.block_data(k);
      for (std::size_t e = 0; e < expect.size(); ++e) ASSERT_EQ(got[e], expect[e] * factor) << g << "," << c;
    }
  }
}

TEST(BlockAssembly, RowMajorInputIsStoredColumnMajor) {
  auto graph = std::make_shared<DistGraph>(MPI_COMM_SELF);
  graph->construct_serial(2, {2, 3}, {{1}, {}});
  BlockSpMat<std::complex<double>> A(graph);
  const std::vector<std::complex<double>> rm = {1, 2, 3, 4, 5, 6};
  A.add_block(0, 1, rm.data(), 2, 3, AssemblyMode::INSERT, 0);
  const std::vector<std::complex<double>> cm = {1, 4, 2, 5, 3, 6};
  EXPECT_EQ(std::vector<std::complex<double>>(A.block_data(0), A.block_data(0) + 6), cm);
  EXPECT_FALSE(A.update_local_block(0, 0, rm.data(), 2, 2, AssemblyMode::ADD, 1));
  EXPECT_THROW(A.update_local_block(0, 1, rm.data(), 3, 2, AssemblyMode::ADD, 1), std::runtime_error);
}

TEST(BlockAssembly, InsertsFromTwoSlotsApplyInSlotOrder) {
  int rank = 0, nranks = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &nranks);
  const auto graph = diagonal_graph();
  BlockSpMat<double> A(graph);
  // Thread 1 stages before thread 0, so only slot order can make slot 1's
  // INSERT the one that wins at the owner.
  const int saved_dynamic = omp_get_dynamic();
  omp_set_dynamic(0);
#pragma omp parallel num_threads(2)
  for (int t = 0; t < 2; ++t) {
#pragma omp barrier
    if (omp_get_num_threads() == 2 && omp_get_thread_num() == 1 - t) {
      for (int g = 0; g < kBlocks; ++g)
        if (graph->find_owner(g) != rank) {
          const std::vector<double> v(4, 10.0 * rank + (1 - t));
          A.add_block(g, g, v.data(), 2, 2, AssemblyMode::INSERT, 1);
        }
    }
  }
  omp_set_dynamic(saved_dynamic);
  A.assemble();
  const int last_sender = rank == nranks - 1 ? nranks - 2 : nranks - 1;
  for (int i = 0; i < graph->n_owned(); ++i) {
    const double expect = nranks > 1 ? 10.0 * last_sender + 1 : 0.0;
    for (int e = 0; e < 4; ++e) EXPECT_EQ(A.block_data(A.row_ptr[i])[e], expect) << i;
  }
  // Nothing staged anywhere: the exchange still runs and the cache is cleared.
  A.norms_valid = true;
  A.assemble();
  EXPECT_FALSE(A.norms_valid);
}

TEST(BlockAssembly, ModesOtherThanInsertAndAddAreRefused) {
  const auto graph = diagonal_graph();
  BlockSpMat<double> A(graph);
  const std::vector<double> v(4, 1.0);
  // A row owned here, one owned elsewhere (on one rank, another owned one)
  // and one outside the graph, which would be warned about.
  const int owned = graph->owned_global_indices[0];
  const int remote = (owned + kBlocks / 2) % kBlocks;
  for (const int number : {2, 7, -1, INT_MIN}) {
    const auto mode = static_cast<AssemblyMode>(number);
    const std::string message = "AssemblyMode: " + std::to_string(number) +
                                " is not a valid value; use AssemblyMode.INSERT (0) or AssemblyMode.ADD (1)";
    testing::internal::CaptureStderr();
    for (const int g : {owned, remote, kBlocks})
      EXPECT_EQ(invalid_argument_message([&] { A.add_block(g, g, v.data(), 2, 2, mode, 1); }), message) << "row " << g;
    EXPECT_EQ(invalid_argument_message([&] { A.update_local_block(0, 0, v.data(), 2, 2, mode, 1); }), message);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_TRUE(A.pending_blocks.empty());
  A.assemble();
  EXPECT_EQ(A.get_values(), std::vector<double>(A.get_values().size(), 0.0));
}
