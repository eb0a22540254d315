// ranks: 1 2
// A vector rebound to the graph of a matrix that owns it (a duplicate with a
// graph copy) stays usable after that matrix is gone; the products give the
// bits of their stated order: one kernel call per stored block, in stored
// order, straight into the output.
#include <gtest/gtest.h>
#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <complex>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "lorix/graph/dist_graph.hpp"
#include "lorix/kernels/blas_kernel.hpp"
#include "lorix/matrix/block_spmat.hpp"
#include "lorix/vector/dist_multivector.hpp"
#include "lorix/vector/dist_vector.hpp"

using lorix::BLASKernel;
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

namespace {

using cplx = std::complex<double>;

double random_value(std::mt19937_64& rng, double) { return std::uniform_real_distribution<double>(-1, 1)(rng); }
cplx random_value(std::mt19937_64& rng, cplx) {
  std::uniform_real_distribution<double> u(-1, 1);
  const double re = u(rng);
  return {re, u(rng)};
}

// The kernel calls of the stated order, alpha = beta = 1.
void gemv(int m, int n, const double* A, const double* x, double* y) { BLASKernel::gemv(m, n, A, m, x, y); }
void gemv(int m, int n, const cplx* A, const cplx* x, cplx* y) { BLASKernel::gemv(m, n, A, m, x, y, 1.0, 1.0); }
void gemv_adjoint(int m, int n, const double* A, const double* x, double* y) {
  BLASKernel::gemv_adjoint(m, n, A, m, x, y);
}
void gemv_adjoint(int m, int n, const cplx* A, const cplx* x, cplx* y) {
  BLASKernel::gemv_adjoint(m, n, A, m, x, y, 1.0, 1.0);
}
void gemm(int m, int n, int k, const double* A, const double* B, int ldb, double* C, int ldc) {
  BLASKernel::gemm(m, n, k, A, m, B, ldb, C, ldc, 1.0);
}
void gemm(int m, int n, int k, const cplx* A, const cplx* B, int ldb, cplx* C, int ldc) {
  BLASKernel::gemm(m, n, k, A, m, B, ldb, C, ldc, 1.0, 1.0);
}
void gemm_adjoint(int k, int n, int m, const double* A, const double* B, int ldb, double* C, int ldc) {
  BLASKernel::gemm_adjoint(k, n, m, A, k, B, ldb, C, ldc);
}
void gemm_adjoint(int k, int n, int m, const cplx* A, const cplx* B, int ldb, cplx* C, int ldc) {
  BLASKernel::gemm_adjoint(k, n, m, A, k, B, ldb, C, ldc, 1.0, 1.0);
}

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Rows through the fixed-size kernels (1 to 10 rows), rows past them into
// BLAS (11, 13, 17), and an inner size past the gemm tables (60); row 3
// stores no block. A 2048 x 2048 block fills a page to its last element, so
// a value stream ends exactly at the end of a mapping.
struct OrderCase {
  std::vector<int> sizes;
};
void PrintTo(const OrderCase& c, std::ostream* os) {
  *os << "block sizes";
  for (int s : c.sizes) *os << ' ' << s;
}

std::vector<std::vector<int>> order_adjacency(int n) {
  std::vector<std::vector<int>> adj(n);
  for (int i = 0; i < n; ++i) {
    if (i == 3) continue;
    for (int j : {i, (i + 1) % n, (2 * i + 3) % n, (5 * i + 1) % n}) adj[i].push_back(j);
    std::sort(adj[i].begin(), adj[i].end());
    adj[i].erase(std::unique(adj[i].begin(), adj[i].end()), adj[i].end());
  }
  return adj;
}

class ProductOrder : public ::testing::TestWithParam<OrderCase> {};

template <typename T>
void check_products_follow_stated_order(const std::vector<int>& sizes, int threads) {
  const int n = static_cast<int>(sizes.size());
  auto graph = std::make_shared<DistGraph>(MPI_COMM_SELF);
  graph->construct_serial(n, sizes, order_adjacency(n));
  lorix::BlockSpMat<T> A(graph);
  std::mt19937_64 rng(11);
  for (std::int64_t k = 0; k < A.num_blocks(); ++k)
    for (std::uint64_t e = 0; e < A.block_lengths[k]; ++e) A.block_data(k)[e] = random_value(rng, T());
  const int* off = graph->block_offsets.data();
  const int rows = graph->local_scalars();

  const int saved_threads = omp_get_max_threads();
  omp_set_num_threads(threads);
  for (const int nvec : {1, 3, 16}) {
    lorix::DistMultiVector<T> X(graph, nvec), Y(graph, nvec);
    for (auto& v : X.data) v = random_value(rng, T());
    const int ld = static_cast<int>(X.leading_dim());
    std::vector<T> plain(X.data.size(), T(0)), adjoint(X.data.size(), T(0));
    for (int i = 0; i < n; ++i) {
      for (int k = A.row_ptr[i]; k < A.row_ptr[i + 1]; ++k) {
        const int j = A.col_ind[k];
        gemm(sizes[i], nvec, sizes[j], A.block_data(k), X.data.data() + off[j], ld, plain.data() + off[i], ld);
        gemm_adjoint(sizes[i], nvec, sizes[j], A.block_data(k), X.data.data() + off[i], ld,
                     adjoint.data() + off[j], ld);
      }
    }
    A.mult_dense(X, Y);
    EXPECT_TRUE(same_bits(Y.data, plain)) << "mult_dense, " << nvec << " vectors";
    if (threads == 1) {  // threads add their sums in no fixed order
      A.mult_dense_adjoint(X, Y);
      EXPECT_TRUE(same_bits(Y.data, adjoint)) << "mult_dense_adjoint, " << nvec << " vectors";
    }
  }

  lorix::DistVector<T> x(graph), y(graph);
  for (auto& v : x.data) v = random_value(rng, T());
  std::vector<T> plain(static_cast<std::size_t>(rows), T(0)), adjoint(plain);
  for (int i = 0; i < n; ++i) {
    for (int k = A.row_ptr[i]; k < A.row_ptr[i + 1]; ++k) {
      const int j = A.col_ind[k];
      gemv(sizes[i], sizes[j], A.block_data(k), x.data.data() + off[j], plain.data() + off[i]);
      gemv_adjoint(sizes[i], sizes[j], A.block_data(k), x.data.data() + off[i], adjoint.data() + off[j]);
    }
  }
  A.mult(x, y);
  EXPECT_TRUE(same_bits(y.data, plain)) << "mult";
  if (threads == 1) {
    A.mult_adjoint(x, y);
    EXPECT_TRUE(same_bits(y.data, adjoint)) << "mult_adjoint";
  }
  omp_set_num_threads(saved_threads);
}

}  // namespace

TEST_P(ProductOrder, RealProductsGiveTheStatedOrdersBits) {
  for (const int threads : {1, 3}) check_products_follow_stated_order<double>(GetParam().sizes, threads);
}

TEST_P(ProductOrder, ComplexProductsGiveTheStatedOrdersBits) {
  for (const int threads : {1, 3}) check_products_follow_stated_order<cplx>(GetParam().sizes, threads);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ProductOrder,
                         ::testing::Values(OrderCase{{1, 4, 5, 9, 10, 2, 7, 3}},             // fixed kernels
                                           OrderCase{{13, 11, 17, 13, 5, 13, 60, 1, 10}},    // BLAS rows
                                           OrderCase{{2048, 1}}));  // a full page
