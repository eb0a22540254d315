// ranks: 1 3
// Ghost exchanges of storage laid out for an earlier build of the graph: the
// exchange would write past the storage, so it is refused, on every rank even
// when only one rank's layout changed.
#include <gtest/gtest.h>
#include <mpi.h>

#include <complex>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lorix/vector/dist_multivector.hpp"
#include "lorix/vector/dist_vector.hpp"

namespace {

using lorix::DistGraph;

// Two blocks per rank in a ring where row i couples to i + 1: block 2r + 1 is
// a ghost of no rank, so its size changes rank r's layout alone.
void build_ring(DistGraph& g, int nranks, int odd_block_of_rank0_size) {
  const int n = 2 * nranks;
  std::vector<int> sizes(static_cast<std::size_t>(n), 2);
  sizes[1] = odd_block_of_rank0_size;
  std::vector<std::vector<int>> adj;
  for (int i = 0; i < n; ++i) adj.push_back({i, (i + 1) % n});
  g.construct_serial(n, sizes, adj);
}

void expect_refused(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("does not match the graph"), std::string::npos) << e.what();
  }
}

TEST(VectorExchangeChecks, StorageOfAnEarlierBuildIsRefusedOnEveryRank) {
  int nranks = 1, rank = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &nranks);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  if (nranks < 2) GTEST_SKIP() << "one process exchanges nothing";
  auto g = std::make_shared<DistGraph>(MPI_COMM_WORLD);
  build_ring(*g, nranks, 2);
  lorix::DistVector<double> v(g);
  lorix::DistMultiVector<std::complex<double>> m(g, 2);
  v.data.assign(v.data.size(), 1.0);
  const std::vector<double> before = v.data;

  build_ring(*g, nranks, 5);  // C++ callers can still rebuild in place
  EXPECT_EQ(g->owned_scalars() != v.local_size, rank == 0);
  expect_refused([&] { v.sync_ghosts(); });
  expect_refused([&] { v.reduce_ghosts(); });
  expect_refused([&] { m.sync_ghosts(); });
  expect_refused([&] { m.reduce_ghosts(); });
  EXPECT_EQ(v.data, before);

  // Still in step: a vector on the current layout exchanges normally.
  lorix::DistVector<double> w(g);
  w.data.assign(w.data.size(), 3.0);
  w.sync_ghosts();
  for (double x : w.data) EXPECT_EQ(x, 3.0);
}

}  // namespace
