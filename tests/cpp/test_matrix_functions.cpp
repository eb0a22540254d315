// ranks: 1
// The dense eigendecomposition function and block Lanczos on small matrices
// with known functions.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "lorix/functions/block_lanczos.hpp"
#include "lorix/functions/dense_matrix_function.hpp"
#include "lorix/functions/graph_matrix_function.hpp"
#include "lorix/functions/lapack.hpp"
#include "lorix/parallel/serial_blas_scope.hpp"
#include "lorix/vector/dist_multivector.hpp"

namespace {

using cplx = std::complex<double>;
using lorix::block_lanczos;

// BLAS on one thread, as the per-atom evaluation runs it.
class OneBlasThread : public ::testing::Environment {
 public:
  void SetUp() override { scope_ = std::make_unique<lorix::SerialBlasScope>(); }
  void TearDown() override { scope_.reset(); }

 private:
  std::unique_ptr<lorix::SerialBlasScope> scope_;
};
::testing::Environment* const kOneBlasThread = ::testing::AddGlobalTestEnvironment(new OneBlasThread);

using lorix::dense_matrix_function;
using lorix::matrix_function_by_name;

// f([[a, b], [conj b, a]]) = (f+ + f-)/2 I + (f+ - f-)/2 (M - a I)/|b|,
// f± = f(a ± |b|); column-major.
template <typename T>
std::vector<T> two_by_two(double a, T b, const std::function<T(double)>& f) {
  const double r = std::abs(b);
  const T fp = f(a + r), fm = f(a - r);
  const T even = (fp + fm) / 2.0, odd = (fp - fm) / 2.0;
  return {even, odd * lorix::conj_if_complex(b) / r, odd * b / r, even};
}

// Laplacian of order n (2 on the diagonal, -1 beside it), column-major.
std::vector<double> laplacian(int n) {
  std::vector<double> m(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) {
    m[i + i * n] = 2.0;
    if (i + 1 < n) m[i + 1 + i * n] = m[i + (i + 1) * n] = -1.0;
  }
  return m;
}

std::shared_ptr<lorix::DistGraph> one_block(int n) {
  auto g = std::make_shared<lorix::DistGraph>(MPI_COMM_SELF);
  g->construct_serial(1, {n}, {{0}});
  return g;
}

template <typename T>
void expect_near(const std::vector<T>& got, const std::vector<T>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_LE(std::abs(got[i] - want[i]), tol) << "element " << i;
}

TEST(DenseMatrixFunction, OrderOneIsFOfTheValue) {
  std::vector<double> m = {5.0};
  EXPECT_EQ(dense_matrix_function<double>(1, m, matrix_function_by_name<double>("sqrt"), 1, 0), 0);
  expect_near(m, {std::sqrt(5.0)}, 1e-15);
}

TEST(DenseMatrixFunction, InverseOfIdentityKeepsTheOffset) {
  std::vector<double> m = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  dense_matrix_function<double>(3, m, matrix_function_by_name<double>("inv"), 0, 0);
  const double d = 1.0 / (1.0 + 1e-10);
  expect_near(m, {d, 0, 0, 0, d, 0, 0, 0, d}, 1e-16);
}

TEST(DenseMatrixFunction, ColumnBandsAndUpperTriangle) {
  const auto f = matrix_function_by_name<double>("exp");
  const std::vector<double> whole = two_by_two<double>(1.5, 0.5, f);
  // All columns (ncols <= 0), then only the second; the lower triangle is
  // not read.
  for (int ncols : {0, -3}) {
    std::vector<double> m = {1.5, 99.0, 0.5, 1.5};
    dense_matrix_function<double>(2, m, f, ncols, 0);
    expect_near(m, whole, 1e-14);
  }
  std::vector<double> m = {1.5, -7.0, 0.5, 1.5};
  dense_matrix_function<double>(2, m, f, 1, 1);
  expect_near(m, {whole[2], whole[3]}, 1e-14);
}

TEST(DenseMatrixFunction, OrderZeroLeavesTheArray) {
  std::vector<double> m = {3.0, 4.0};
  EXPECT_EQ(dense_matrix_function<double>(0, m, matrix_function_by_name<double>("exp"), 0, 0), 0);
  EXPECT_EQ(m, (std::vector<double>{3.0, 4.0}));
}

TEST(DenseMatrixFunction, ComplexHermitianAndNegativeSquareRoot) {
  const auto f = matrix_function_by_name<cplx>("isqrt");
  const cplx b(0.3, -0.4);
  std::vector<cplx> m = {2.0, std::conj(b), b, 2.0};
  dense_matrix_function<cplx>(2, m, f, 2, 0);
  expect_near(m, two_by_two<cplx>(2.0, b, f), 1e-14);

  std::vector<cplx> neg = {-4.0};
  dense_matrix_function<cplx>(1, neg, matrix_function_by_name<cplx>("sqrt"), 1, 0);
  expect_near(neg, {cplx(0.0, 2.0)}, 1e-15);
  std::vector<double> real_neg = {-4.0};
  dense_matrix_function<double>(1, real_neg, matrix_function_by_name<double>("sqrt"), 1, 0);
  EXPECT_TRUE(std::isnan(real_neg[0]));
}

TEST(DenseMatrixFunction, BadBandIsRefused) {
  std::vector<double> m = {1, 0, 0, 1};
  EXPECT_THROW(dense_matrix_function<double>(2, m, matrix_function_by_name<double>("exp"), 2, 1),
               std::invalid_argument);
  std::vector<double> short_array = {1, 0, 0};
  EXPECT_THROW(dense_matrix_function<double>(2, short_array, matrix_function_by_name<double>("exp"), 1, 0),
               std::invalid_argument);
}

// The Hermitian eigensolver on a matrix whose spare columns end right at an
// inaccessible page: the vectorised complex kernels of its tridiagonal
// reduction read past the last column for these orders, but no further than
// the spare room.
TEST(DenseMatrixFunction, EigensolverStaysWithinTheSpareColumns) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (int n : {100, 200, 257}) {
    const std::size_t bytes = static_cast<std::size_t>(n) * (n + lorix::lapack::kSpareColumns) * sizeof(cplx);
    const std::size_t span = (bytes + page - 1) / page * page;
    void* base = mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(base, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char*>(base) + span, page, PROT_NONE), 0);
    cplx* a = reinterpret_cast<cplx*>(static_cast<char*>(base) + span - bytes);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) a[i + static_cast<std::size_t>(j) * n] = i == j ? cplx(n) : cplx(1.0, i < j ? 1.0 : -1.0);
    std::vector<double> w(static_cast<std::size_t>(n));
    cplx work_query = 0.0;
    double rwork_query = 0.0;
    int iwork_query = 0;
    lorix::lapack::heevd(n, a, n, w.data(), &work_query, -1, &rwork_query, -1, &iwork_query, -1);
    std::vector<cplx> work(static_cast<std::size_t>(work_query.real()));
    std::vector<double> rwork(static_cast<std::size_t>(rwork_query));
    std::vector<int> iwork(static_cast<std::size_t>(iwork_query));
    EXPECT_EQ(lorix::lapack::heevd(n, a, n, w.data(), work.data(), static_cast<int>(work.size()), rwork.data(),
                                   static_cast<int>(rwork.size()), iwork.data(), static_cast<int>(iwork.size())),
              0);
    munmap(base, span + page);
  }
}

// Column bands of f(M) without the eigenvectors (the tridiagonal form and
// plane rotations) against the full eigendecomposition, on matrices whose
// tridiagonal forms split, repeat eigenvalues or span many magnitudes.
template <typename T>
std::vector<T> hermitian_case(const std::string& kind, int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  const auto value = [&] {
    if constexpr (std::is_same_v<T, cplx>) return cplx(normal(gen), normal(gen));
    else return normal(gen);
  };
  std::vector<T> m(static_cast<std::size_t>(n) * n, T(0));
  for (int c = 0; c < n; ++c) {
    for (int r = 0; r < c; ++r) {
      const T v = kind == "diagonal" ? T(0) : value() / 4.0;
      m[r + c * n] = v;
      m[c + r * n] = lorix::conj_if_complex(v);
    }
    // Positive definite: the off-diagonal part's spectrum lies within
    // about 0.7 √n of zero.
    m[c + c * n] = kind == "diagonal" ? T(1.0 + 0.25 * c) : T(1.0 + std::sqrt(n) + 0.01 * c);
  }
  if (kind == "repeated") {  // 2 I + u uᴴ: one eigenvalue n - 1 times
    std::vector<T> u(static_cast<std::size_t>(n));
    for (T& x : u) x = value() / 3.0;
    for (int c = 0; c < n; ++c)
      for (int r = 0; r < n; ++r) m[r + c * n] = (r == c ? T(2) : T(0)) + u[r] * lorix::conj_if_complex(u[c]);
  }
  if (kind == "blocks")  // two decoupled halves
    for (int c = 0; c < n; ++c)
      for (int r = 0; r < n; ++r)
        if ((r < n / 2) != (c < n / 2)) m[r + c * n] = T(0);
  if (kind == "huge" || kind == "tiny")
    for (T& x : m) x *= kind == "huge" ? 1e250 : 1e-250;
  return m;
}

template <typename T>
void expect_columns_as_full_decomposition(const std::string& kind, int n, const std::string& name, double scale) {
  const std::vector<T> m = hermitian_case<T>(kind, n, 11u + static_cast<unsigned>(n));
  const auto base = matrix_function_by_name<T>(name);
  const std::function<T(double)> f = [&](double x) { return base(x / scale); };
  for (const auto& [off, b] : {std::pair{0, 1}, std::pair{n / 3, std::min(7, n - n / 3)}, std::pair{n - 1, 1}}) {
    std::vector<T> full(m);
    ASSERT_EQ(dense_matrix_function<T>(n, full, f, b, off), 0);
    std::vector<T> got;
    ASSERT_EQ(lorix::columns_of_f<T>(n, m.data(), static_cast<std::size_t>(n), f, b, off, got), 0);
    double largest = 0.0;
    for (const T& v : full) largest = std::max(largest, std::abs(v));
    expect_near(got, full, 1e-12 * largest);
  }
}

TEST(ColumnsOfF, MatchTheFullDecomposition) {
  for (const char* kind : {"random", "diagonal", "repeated", "blocks"})
    for (int n : {1, 2, 9, 130})
      for (const char* name : {"exp", "isqrt", "inv"}) {
        SCOPED_TRACE(std::string(kind) + " " + std::to_string(n) + " " + name);
        expect_columns_as_full_decomposition<double>(kind, n, name, 1.0);
        expect_columns_as_full_decomposition<cplx>(kind, n, name, 1.0);
      }
}

TEST(ColumnsOfF, ScaledFarFromOneMatchTheFullDecomposition) {
  // Entries near 1e250 and 1e-250: the rotations must neither overflow nor
  // underflow (f is taken of the eigenvalue scaled back near one).
  for (const auto& [kind, scale] : {std::pair{"huge", 1e250}, std::pair{"tiny", 1e-250}})
    for (int n : {2, 40}) {
      SCOPED_TRACE(std::string(kind) + " " + std::to_string(n));
      expect_columns_as_full_decomposition<double>(kind, n, "exp", scale);
      expect_columns_as_full_decomposition<cplx>(kind, n, "sqrt", scale);
    }
}

TEST(BlockLanczos, WholeBlockEndsAfterOneIterationExactly) {
  // b0 = N: Q_0 = I, W = 0, the SVD keeps nothing, Tm = M.
  const auto f = matrix_function_by_name<cplx>("exp");
  const cplx b(0.2, 0.7);
  const std::vector<cplx> m = {1.0, std::conj(b), b, 1.0};
  auto g = one_block(2);
  lorix::DistMultiVector<cplx> X(g, 2);
  const lorix::LanczosOutcome out = block_lanczos<cplx>(m, X, f, 2, g, false, 0);
  EXPECT_TRUE(out.converged);
  EXPECT_EQ(out.lapack_info, 0);
  EXPECT_EQ(out.iterations, 1);
  expect_near(X.data, two_by_two<cplx>(1.0, b, f), 1e-14);
}

TEST(BlockLanczos, SlowCaseStopsWhereItWouldSpanTheMatrix) {
  // inv of a Laplacian from one column converges slowly: at the rate of its
  // error estimate between two checks the basis would reach all 250
  // dimensions first, so the run stops at a check long before that,
  // unconverged, for the caller to take the dense method.
  const int n = 250;
  const std::vector<double> m = laplacian(n);
  auto g = one_block(n);
  lorix::DistMultiVector<double> X(g, 1);
  testing::internal::CaptureStdout();
  const lorix::LanczosOutcome out =
      block_lanczos<double>(m, X, matrix_function_by_name<double>("inv"), 1, g, true, 0);
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(out.converged);
  EXPECT_TRUE(out.spans_neighbourhood);
  EXPECT_LT(out.iterations, 50);
  // Checks at k = 0, 1, 2, then further apart; the first has no change to
  // show.
  EXPECT_NE(text.find("  Iter 1 Rel Err: "), std::string::npos);
  EXPECT_NE(text.find("  Iter 2 Rel Err: "), std::string::npos);
  EXPECT_EQ(text.find("  Iter 0 Rel Err: "), std::string::npos);
  EXPECT_EQ(text.find("  Iter 4 Rel Err: "), std::string::npos);
  EXPECT_EQ(text.find("  Converged"), std::string::npos);
}

TEST(BlockLanczos, ConcurrentCallsMatchSequentialOnes) {
  const int n = 60;
  std::vector<double> m = laplacian(n);
  for (int i = 0; i < n; ++i) m[i + i * n] += 1.0;
  auto run = [&](int off, std::vector<double>& out) {
    auto g = one_block(n);
    lorix::DistMultiVector<double> X(g, 3);
    block_lanczos<double>(m, X, matrix_function_by_name<double>("isqrt"), 3, g, false, off);
    out = X.data;
  };
  std::vector<double> a1, b1, a2, b2;
  run(0, a1);
  run(30, b1);
  std::thread t1([&] { run(0, a2); });
  std::thread t2([&] { run(30, b2); });
  t1.join();
  t2.join();
  EXPECT_EQ(a1, a2);
  EXPECT_EQ(b1, b2);
}

TEST(BlockLanczos, ExhaustedKrylovSpaceDeflatesAndIsExact) {
  // Two decoupled copies of one 3 x 3 block: from a column of the first,
  // the Krylov space has dimension 3 of 6; the block of width 2 falls to 1
  // and the run stops there, with the exact result.
  const int n = 6;
  std::vector<double> m(n * n, 0.0);
  const double block[3][3] = {{2.0, 0.5, 0.1}, {0.5, 1.5, 0.3}, {0.1, 0.3, 1.0}};
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) m[r + c * n] = m[r + 3 + (c + 3) * n] = block[r][c];
  auto g = one_block(n);
  lorix::DistMultiVector<double> X(g, 2);
  const auto f = matrix_function_by_name<double>("exp");
  testing::internal::CaptureStdout();
  const lorix::LanczosOutcome out = block_lanczos<double>(m, X, f, 2, g, true, 0);
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.converged);
  EXPECT_EQ(out.dimension, 3);
  EXPECT_NE(text.find("Lanczos Iter 0 Block Size: 2\nLanczos Iter 1 Block Size: 1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Lanczos Iter 2 "), std::string::npos) << text;
  std::vector<double> whole = m;
  ASSERT_EQ(dense_matrix_function(n, whole, f, 2, 0), 0);
  expect_near(X.data, whole, 1e-14);
}

TEST(GraphMatrixFunction, SameBitsForAnyBatchSize) {
  // 40 atoms of 1 to 5 orbitals on a band of neighbours: batches of one
  // atom, of a few, of one per byte budget and of all give the same bits.
  const int atoms = 40;
  std::vector<int> sizes(atoms);
  std::vector<std::vector<int>> adj(atoms);
  for (int i = 0; i < atoms; ++i) {
    sizes[i] = 1 + (i * 7) % 5;
    for (int j = std::max(0, i - 3); j <= std::min(atoms - 1, i + 3); ++j) adj[i].push_back(j);
  }
  auto g = std::make_shared<lorix::DistGraph>(MPI_COMM_SELF);
  g->construct_serial(atoms, sizes, adj);
  lorix::BlockSpMat<double> A(g);
  for (int i = 0; i < atoms; ++i)
    for (int j : adj[i]) {
      std::vector<double> b(static_cast<std::size_t>(sizes[i]) * sizes[j]);
      for (int c = 0; c < sizes[j]; ++c)
        for (int r = 0; r < sizes[i]; ++r) {
          const int gr = 5 * i + r, gc = 5 * j + c;  // symmetric in (gr, gc)
          b[r + static_cast<std::size_t>(c) * sizes[i]] =
              gr == gc ? 4.0 : 0.3 * std::cos(0.7 * (gr + gc)) / (1.0 + std::abs(gr - gc));
        }
      A.add_block(i, j, b.data(), sizes[i], sizes[j], lorix::AssemblyMode::ADD, 1);
    }
  A.assemble();
  for (const char* method : {"dense", "lanczos"}) {
    std::vector<std::vector<double>> runs;
    for (const lorix::BatchLimits limits :
         {lorix::BatchLimits{}, lorix::BatchLimits{1, std::size_t(1) << 30, 0},
          lorix::BatchLimits{3, std::size_t(1) << 30, 0}, lorix::BatchLimits{8, 1, 0},
          lorix::BatchLimits{8, 2000, 0}, lorix::BatchLimits{1, std::size_t(1) << 30, 5}}) {
      lorix::BlockSpMat<double> result(g);
      lorix::graph_matrix_function<double>(A, result, matrix_function_by_name<double>("isqrt"), method, false,
                                           limits);
      std::vector<double> values;
      for (int r = 0; r < atoms; ++r)
        for (int k = result.row_ptr[r]; k < result.row_ptr[r + 1]; ++k) {
          const double* b = result.block_data(k);
          values.insert(values.end(), b, b + sizes[r] * sizes[result.col_ind[k]]);
        }
      runs.push_back(values);
    }
    for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_EQ(runs[i], runs[0]) << method << " limits " << i;
  }
}

TEST(GraphMatrixFunction, AnAtomsExceptionLeavesTheRegionAsAnError) {
  // The result's graph gives block 0 one scalar where A has two: the
  // write-back of every atom meets a shape mismatch inside the threaded
  // region, and the call raises it instead of ending the process.
  auto make = [](std::vector<int> sizes) {
    auto g = std::make_shared<lorix::DistGraph>(MPI_COMM_SELF);
    g->construct_serial(2, sizes, {{0, 1}, {0, 1}});
    return g;
  };
  lorix::BlockSpMat<double> A(make({2, 1}));
  A.fill(0.0);
  A.shift(1.0);
  lorix::BlockSpMat<double> result(make({1, 1}));
  try {
    lorix::graph_matrix_function<double>(A, result, matrix_function_by_name<double>("exp"), "dense", false);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("graph_matrix_function: atom 0: ", 0), 0u) << e.what();
  }
}

}  // namespace
