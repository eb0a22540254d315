// ranks: 1 2
// A vector rebound to the graph of a matrix that owns it (a duplicate with a
// graph copy) stays usable after that matrix is gone.
#include <gtest/gtest.h>
#include <mpi.h>

#include <memory>
#include <vector>

#include "lorix/graph/dist_graph.hpp"
#include "lorix/matrix/block_spmat.hpp"
#include "lorix/vector/dist_vector.hpp"

using lorix::DistGraph;

TEST(BlockProducts, RebindingToAnOwnedGraphKeepsItAlive) {
  const int n = 6;
  const std::vector<int> sizes = {2, 3, 1, 4, 2, 3};
  std::vector<std::vector<int>> adj(n);
  for (int i = 0; i < n; ++i) adj[i] = {(i + n - 1) % n, i, (i + 1) % n};
  auto graph = std::make_shared<DistGraph>(MPI_COMM_WORLD);
  graph->construct_serial(n, sizes, adj);

  lorix::BlockSpMat<double> A(graph);
  A.fill(1.0);
  auto owner = std::make_unique<lorix::BlockSpMat<double>>(A.duplicate(true));
  ASSERT_TRUE(owner->owns_graph);
  ASSERT_NE(owner->graph.get(), graph.get());

  lorix::DistVector<double> x(graph), y(graph);
  for (int s = 0; s < x.local_size; ++s) x.data[s] = 1.0;
  owner->mult(x, y);
  std::weak_ptr<DistGraph> owned_graph = owner->graph;
  owner.reset();
  ASSERT_FALSE(owned_graph.expired());
  EXPECT_EQ(x.graph.get(), owned_graph.lock().get());

  // Row i of the all-ones matrix times ones: the sum of its three column sizes.
  x.sync_ghosts();
  A.mult(x, y);  // moves both back onto A's graph
  EXPECT_TRUE(owned_graph.expired());
  const std::vector<int>& owned = graph->owned_global_indices;
  int at = 0;
  for (int gid : owned) {
    const int expect = sizes[(gid + n - 1) % n] + sizes[gid] + sizes[(gid + 1) % n];
    for (int s = 0; s < sizes[gid]; ++s) EXPECT_EQ(y.data[at + s], expect);
    at += sizes[gid];
  }
}
