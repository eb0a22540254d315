// ranks: 1 2
// A vector rebound to the graph of a matrix that owns it (a duplicate with a
// graph copy) stays usable after that matrix is gone; the products give the
// bits of their stated order: one kernel call per stored block, in stored
// order, straight into the output. The adjoint products give those bits on
// every thread count: each output block row is summed by one thread, in
// ascending block row order, on the fixed-size kernels and on BLAS alike.
#include <gtest/gtest.h>
#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "lorix/graph/dist_graph.hpp"
#include "lorix/kernels/blas_kernel.hpp"
#include "lorix/parallel/serial_blas_scope.hpp"
#include "lorix/matrix/block_spmat.hpp"
#include "lorix/matrix/thread_split.hpp"
#include "lorix/vector/dist_multivector.hpp"
#include "lorix/vector/dist_vector.hpp"

using lorix::BLASKernel;
using lorix::DistGraph;

// Every piece is taken exactly once, whether the team has as many threads as
// queues, fewer (the others' queues are emptied by whoever is there), or
// more than there can be queues.
TEST(StealingQueues, EveryPieceOnceOnAnyTeam) {
  struct Case {
    int queues, per_queue, team;
  };
  for (const Case c : {Case{1, 1, 1}, Case{4, 8, 4}, Case{8, 3, 2}, Case{3, 5, 7}, Case{100, 2, 70}}) {
    lorix::StealingQueues pieces(c.queues, c.per_queue);
    std::vector<std::atomic<int>> taken(static_cast<std::size_t>(pieces.count()));
    for (auto& t : taken) t = 0;
#pragma omp parallel num_threads(c.team)
    pieces.drain([&](int p) { ++taken[static_cast<std::size_t>(p)]; });
    int wrong = 0;
    for (auto& t : taken) wrong += t != 1;
    EXPECT_EQ(wrong, 0) << c.queues << " queues of " << c.per_queue << " pieces on " << c.team << " threads";
  }
  // Pieces of a range cover it once, empty pieces (more pieces than items) skipped.
  for (const std::int64_t n : {1, 5, 1000}) {
    std::vector<std::atomic<int>> seen(static_cast<std::size_t>(n));
    for (auto& t : seen) t = 0;
    lorix::parallel_pieces(n, 8, [&](std::int64_t b, std::int64_t e) {
      EXPECT_LT(b, e);
      for (std::int64_t i = b; i < e; ++i) ++seen[static_cast<std::size_t>(i)];
    });
    int wrong = 0;
    for (auto& t : seen) wrong += t != 1;
    EXPECT_EQ(wrong, 0) << n << " items";
  }
}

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

// Runs f with BLAS on one thread, as every call in the products' regions
// runs: the OpenMP build of OpenBLAS follows the OpenMP thread count outside
// a parallel region, and the scope pins any other build.
template <typename F>
void on_one_thread(F&& f) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  {
    const lorix::SerialBlasScope serial_blas;
    f();
  }
  omp_set_num_threads(saved);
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
    on_one_thread([&] {
      for (int i = 0; i < n; ++i) {
        for (int k = A.row_ptr[i]; k < A.row_ptr[i + 1]; ++k) {
          const int j = A.col_ind[k];
          gemm(sizes[i], nvec, sizes[j], A.block_data(k), X.data.data() + off[j], ld, plain.data() + off[i], ld);
          gemm_adjoint(sizes[i], nvec, sizes[j], A.block_data(k), X.data.data() + off[i], ld,
                         adjoint.data() + off[j], ld);
        }
      }
    });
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
  on_one_thread([&] {
    for (int i = 0; i < n; ++i) {
      for (int k = A.row_ptr[i]; k < A.row_ptr[i + 1]; ++k) {
        const int j = A.col_ind[k];
        gemv(sizes[i], sizes[j], A.block_data(k), x.data.data() + off[j], plain.data() + off[i]);
        gemv_adjoint(sizes[i], sizes[j], A.block_data(k), x.data.data() + off[i], adjoint.data() + off[j]);
      }
    }
  });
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

namespace {

struct SizeCase {
  const char* name;
  std::vector<int> cycle;  // block sizes repeat this cycle
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

// 40 block rows of about 7 blocks each, some far from the diagonal, every
// tenth row empty and column 37 in no row: the thread ranges cut through
// columns of very different lengths.
std::vector<std::vector<int>> adjacency(int n) {
  std::vector<std::vector<int>> adj(n);
  std::mt19937 rng(5);
  for (int i = 0; i < n; ++i) {
    if (i % 10 == 9) continue;
    for (int j : {i, (i + 1) % n, (i + n - 3) % n}) adj[i].push_back(j);
    for (int r = 0; r < 4; ++r) adj[i].push_back(static_cast<int>(rng() % n));
    adj[i].erase(std::remove(adj[i].begin(), adj[i].end(), 37), adj[i].end());
    std::sort(adj[i].begin(), adj[i].end());
    adj[i].erase(std::unique(adj[i].begin(), adj[i].end()), adj[i].end());
  }
  return adj;
}

class AdjointThreads : public ::testing::TestWithParam<SizeCase> {};

// With `reversed`, every row stores its blocks by descending column (as a
// row may after its columns were renumbered), which the products must not
// mind.
template <typename T>
void check_adjoint_bits_on_every_thread_count(const std::vector<int>& cycle, bool reversed) {
  const int n = 40;
  std::vector<int> sizes(n);
  for (int i = 0; i < n; ++i) sizes[i] = cycle[static_cast<std::size_t>(i) % cycle.size()];
  auto graph = std::make_shared<DistGraph>(MPI_COMM_SELF);
  graph->construct_serial(n, sizes, adjacency(n));
  lorix::BlockSpMat<T> A(graph);
  std::mt19937_64 rng(17);
  for (std::int64_t k = 0; k < A.num_blocks(); ++k)
    for (std::uint64_t e = 0; e < A.block_lengths[k]; ++e) A.block_data(k)[e] = random_value(rng, T());
  if (reversed) {
    for (int i = 0; i < n; ++i) {
      std::reverse(A.col_ind.begin() + A.row_ptr[i], A.col_ind.begin() + A.row_ptr[i + 1]);
      std::reverse(A.block_handles.begin() + A.row_ptr[i], A.block_handles.begin() + A.row_ptr[i + 1]);
      std::reverse(A.block_lengths.begin() + A.row_ptr[i], A.block_lengths.begin() + A.row_ptr[i + 1]);
    }
  }
  const int* off = graph->block_offsets.data();
  const int saved_threads = omp_get_max_threads();

  for (const int nvec : {1, 4, 16}) {
    lorix::DistMultiVector<T> X(graph, nvec), Y(graph, nvec);
    for (auto& v : X.data) v = random_value(rng, T());
    const int ld = static_cast<int>(X.leading_dim());
    std::vector<T> reference(X.data.size(), T(0));
    for (int i = 0; i < n; ++i)
      for (int k = A.row_ptr[i]; k < A.row_ptr[i + 1]; ++k) {
        const int j = A.col_ind[k];
        gemm_adjoint(sizes[i], nvec, sizes[j], A.block_data(k), X.data.data() + off[i], ld,
                       reference.data() + off[j], ld);
      }
    for (const int threads : {1, 2, 3, 8}) {
      omp_set_num_threads(threads);
      std::fill(Y.data.begin(), Y.data.end(), T(std::nan("")));
      A.mult_dense_adjoint(X, Y);
      EXPECT_TRUE(same_bits(Y.data, reference)) << "mult_dense_adjoint, " << nvec << " vectors, " << threads
                                                << " threads" << (reversed ? ", reversed rows" : "");
    }
    omp_set_num_threads(saved_threads);
  }

  lorix::DistVector<T> x(graph), y(graph);
  for (auto& v : x.data) v = random_value(rng, T());
  std::vector<T> reference(y.data.size(), T(0));
  for (int i = 0; i < n; ++i)
    for (int k = A.row_ptr[i]; k < A.row_ptr[i + 1]; ++k) {
      const int j = A.col_ind[k];
      gemv_adjoint(sizes[i], sizes[j], A.block_data(k), x.data.data() + off[i], reference.data() + off[j]);
    }
  for (const int threads : {1, 2, 3, 8}) {
    omp_set_num_threads(threads);
    std::fill(y.data.begin(), y.data.end(), T(std::nan("")));
    A.mult_adjoint(x, y);
    EXPECT_TRUE(same_bits(y.data, reference))
        << "mult_adjoint, " << threads << " threads" << (reversed ? ", reversed rows" : "");
  }
  omp_set_num_threads(saved_threads);
}

}  // namespace

TEST_P(AdjointThreads, RealAdjointsGiveTheSameBitsOnEveryThreadCount) {
  for (const bool reversed : {false, true})
    check_adjoint_bits_on_every_thread_count<double>(GetParam().cycle, reversed);
}

TEST_P(AdjointThreads, ComplexAdjointsGiveTheSameBitsOnEveryThreadCount) {
  for (const bool reversed : {false, true})
    check_adjoint_bits_on_every_thread_count<cplx>(GetParam().cycle, reversed);
}

// Fixed kernels only (up to 10 rows and columns for gemm, 16 for gemv); 5
// and 13 mixed, as in an atomistic model with two kinds of atoms; sizes past
// the gemv tables too (17, 24).
INSTANTIATE_TEST_SUITE_P(Sizes, AdjointThreads,
                         ::testing::Values(SizeCase{"fixed", {1, 4, 5, 9, 10, 2, 7, 3}},
                                           SizeCase{"mixed_5_13", {5, 13, 13, 5, 5, 13, 5}},
                                           SizeCase{"past_the_tables", {17, 3, 24, 13, 1}}));

// The column index follows structure changes: after filter_blocks and after
// a sum that adds blocks, the adjoint equals the reference of the new
// structure (a stale index would miss or misplace blocks).
TEST(AdjointThreads, ColumnIndexFollowsStructureChanges) {
  const int n = 12;
  std::vector<int> sizes(n);
  for (int i = 0; i < n; ++i) sizes[i] = i % 2 ? 13 : 5;
  std::vector<std::vector<int>> band(n), wide(n);
  for (int i = 0; i < n; ++i) {
    band[i] = {i};
    for (int j = 0; j < n; j += 3) wide[i].push_back(j);
    wide[i].push_back(i);
    std::sort(wide[i].begin(), wide[i].end());
    wide[i].erase(std::unique(wide[i].begin(), wide[i].end()), wide[i].end());
  }
  auto g_band = std::make_shared<DistGraph>(MPI_COMM_SELF);
  g_band->construct_serial(n, sizes, band);
  auto g_wide = std::make_shared<DistGraph>(MPI_COMM_SELF);
  g_wide->construct_serial(n, sizes, wide);
  lorix::BlockSpMat<double> A(g_band), W(g_wide);
  std::mt19937_64 rng(3);
  for (auto* M : {&A, &W})
    for (std::int64_t k = 0; k < M->num_blocks(); ++k)
      for (std::uint64_t e = 0; e < M->block_lengths[k]; ++e) M->block_data(k)[e] = random_value(rng, 0.0);

  const auto check = [&](const char* when) {
    const DistGraph& g = *A.graph;
    lorix::DistMultiVector<double> X(A.graph, 3), Y(A.graph, 3);
    for (auto& v : X.data) v = random_value(rng, 0.0);
    const int ld = static_cast<int>(X.leading_dim());
    std::vector<double> reference(X.data.size(), 0.0);
    for (int i = 0; i < n; ++i)
      for (int k = A.row_ptr[i]; k < A.row_ptr[i + 1]; ++k) {
        const int j = A.col_ind[k];
        gemm_adjoint(sizes[i], 3, g.block_sizes[j], A.block_data(k), X.data.data() + g.block_offsets[i], ld,
                     reference.data() + g.block_offsets[j], ld);
      }
    omp_set_num_threads(3);
    A.mult_dense_adjoint(X, Y);
    EXPECT_TRUE(same_bits(Y.data, reference)) << when;
  };
  const int saved_threads = omp_get_max_threads();
  check("first call");
  A.axpy(1.0, W);  // A takes W's blocks: a new structure on a new graph
  ASSERT_EQ(A.num_blocks(), W.num_blocks());
  EXPECT_FALSE(A.column_index.valid);  // even an index of the same size would be stale
  check("after a sum with more blocks");
  // Drop the diagonal blocks of the even rows (scaled far down).
  for (int i = 0; i < n; i += 2) {
    const std::int64_t k = A.find_block(i, i);
    for (std::uint64_t e = 0; e < A.block_lengths[k]; ++e) A.block_data(k)[e] *= 1e-9;
  }
  A.norms_valid = false;
  A.filter_blocks(1e-6);
  ASSERT_EQ(A.num_blocks(), W.num_blocks() - n / 2);
  EXPECT_FALSE(A.column_index.valid);
  check("after filter_blocks");
  lorix::BlockSpMat<double> moved(std::move(A));
  EXPECT_FALSE(A.column_index.valid);
  A = std::move(moved);
  check("after moves");
  // A duplicate has its own index, built for its own structure.
  lorix::BlockSpMat<double> copy = A.duplicate(true);
  EXPECT_FALSE(copy.column_index.valid);
  omp_set_num_threads(saved_threads);
}
