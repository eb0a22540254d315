// Which calls of the kernel operations reach BLAS, and with which arguments.
// This program defines the four CBLAS routines itself: its definitions take
// precedence over the BLAS library's, record every call and compute nothing.
#include <gtest/gtest.h>

#include <cblas.h>

#include <complex>
#include <ostream>
#include <string>
#include <vector>

#include "lorix/kernels/blas_kernel.hpp"
#include "kernel_isa.hpp"

using lorix::BLASKernel;
using cplx = std::complex<double>;

namespace {

// One BLAS call; gemv has no transb and no k, and x/incx, y/incy take the
// places of b/ldb, c/ldc.
struct Call {
  const char* fn;
  int order, transa, transb, m, n, k;
  cplx alpha;
  const void* a;
  int lda;
  const void* b;
  int ldb;
  cplx beta;
  const void* c;
  int ldc;

  bool operator==(const Call& o) const {
    return std::string(fn) == o.fn && order == o.order && transa == o.transa &&
           transb == o.transb && m == o.m && n == o.n && k == o.k && alpha == o.alpha &&
           a == o.a && lda == o.lda && b == o.b && ldb == o.ldb && beta == o.beta && c == o.c &&
           ldc == o.ldc;
  }
};

std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << c.fn << "(order " << c.order << ", trans " << c.transa << "/" << c.transb
            << ", m " << c.m << ", n " << c.n << ", k " << c.k << ", alpha " << c.alpha << ", a "
            << c.a << ", lda " << c.lda << ", b " << c.b << ", ldb " << c.ldb << ", beta "
            << c.beta << ", c " << c.c << ", ldc " << c.ldc << ")";
}

std::vector<Call> recorded;

cplx as_cplx(const void* p) { return *static_cast<const cplx*>(p); }

}  // namespace

extern "C" {

void cblas_dgemv(const enum CBLAS_ORDER order, const enum CBLAS_TRANSPOSE trans, const blasint m,
                 const blasint n, const double alpha, const double* a, const blasint lda,
                 const double* x, const blasint incx, const double beta, double* y,
                 const blasint incy) {
  recorded.push_back(
      Call{"dgemv", order, trans, 0, m, n, 0, alpha, a, lda, x, incx, beta, y, incy});
}

void cblas_zgemv(const enum CBLAS_ORDER order, const enum CBLAS_TRANSPOSE trans, const blasint m,
                 const blasint n, const void* alpha, const void* a, const blasint lda,
                 const void* x, const blasint incx, const void* beta, void* y,
                 const blasint incy) {
  recorded.push_back(Call{"zgemv", order, trans, 0, m, n, 0, as_cplx(alpha), a, lda, x, incx,
                          as_cplx(beta), y, incy});
}

void cblas_dgemm(const enum CBLAS_ORDER order, const enum CBLAS_TRANSPOSE transa,
                 const enum CBLAS_TRANSPOSE transb, const blasint m, const blasint n,
                 const blasint k, const double alpha, const double* a, const blasint lda,
                 const double* b, const blasint ldb, const double beta, double* c,
                 const blasint ldc) {
  recorded.push_back(
      Call{"dgemm", order, transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc});
}

void cblas_zgemm(const enum CBLAS_ORDER order, const enum CBLAS_TRANSPOSE transa,
                 const enum CBLAS_TRANSPOSE transb, const blasint m, const blasint n,
                 const blasint k, const void* alpha, const void* a, const blasint lda,
                 const void* b, const blasint ldb, const void* beta, void* c,
                 const blasint ldc) {
  recorded.push_back(Call{"zgemm", order, transa, transb, m, n, k, as_cplx(alpha), a, lda, b,
                          ldb, as_cplx(beta), c, ldc});
}

}  // extern "C"

namespace {

constexpr int kColMajor = 102, kNoTrans = 111, kConjTrans = 113;

// Large enough for any block used here, so that a call wrongly taking the
// fixed-size path still stays inside memory.
struct Buffers {
  std::vector<double> A = std::vector<double>(4096, 0.0);
  std::vector<double> B = std::vector<double>(4096, 0.0);
  std::vector<double> C = std::vector<double>(4096, 0.0);
  std::vector<cplx> zA = std::vector<cplx>(4096), zB = std::vector<cplx>(4096),
                    zC = std::vector<cplx>(4096);
};

class KernelsRouting : public ::testing::Test {
 protected:
  void SetUp() override { recorded.clear(); }
  Buffers buf;
  const double* A() const { return buf.A.data(); }
  const double* B() const { return buf.B.data(); }
  double* C() { return buf.C.data(); }

  // Runs one call and expects exactly `want` to reach BLAS (none if empty).
  template <typename F>
  void expect_blas(F call, const std::vector<Call>& want, const char* what) {
    recorded.clear();
    call();
    EXPECT_EQ(recorded, want) << what;
  }
};

Call dgemv(int trans, int m, int n, const double* a, int lda, const double* x, const double* y) {
  return Call{"dgemv", kColMajor, trans, 0, m, n, 0, 1.0, a, lda, x, 1, 1.0, y, 1};
}
Call dgemm(int transa, int m, int n, int k, const double* a, int lda, const double* b, int ldb,
           double beta, const double* c, int ldc) {
  return Call{"dgemm", kColMajor, transa, kNoTrans, m, n, k, 1.0, a, lda, b, ldb, beta, c, ldc};
}

TEST_F(KernelsRouting, InTableSizesNeverReachBlas) {
  for (int m = 1; m <= 16; ++m)
    for (int n = 1; n <= 16; ++n) {
      BLASKernel::gemv(m, n, A(), m, B(), C());
      BLASKernel::gemv_adjoint(m, n, A(), m, B(), C());
    }
  for (int k = 1; k <= 16; ++k)
    for (int m = 1; m <= 16; ++m)
      for (int n : {-1, 0, 1, 3, 4}) BLASKernel::gemm_adjoint(k, n, m, A(), k, B(), k + 1, C(), m + 1);
  // Packed real blocks beyond the table run the run-time-size kernel.
  struct Beyond {
    int k, m;
  };
  for (const Beyond& b : {Beyond{17, 1}, Beyond{1, 17}, Beyond{11, 40}, Beyond{25, 25},
                          Beyond{512, 2}})
    for (int n : {1, 3}) BLASKernel::gemm_adjoint(b.k, n, b.m, A(), b.k, B(), b.k, C(), b.m);
  for (int m = 1; m <= 10; ++m)
    for (int k = 1; k <= 54; ++k) {
      if (!lorix::kernel_tables::gemm_has_kernel(k)) continue;
      for (int n : {-1, 0, 1, 3}) BLASKernel::gemm(m, n, k, A(), m, B(), k + 2, C(), m + 1, 0.5);
    }
  EXPECT_TRUE(recorded.empty()) << recorded.size() << " calls, first " << recorded.front();
}

// Packed real gemm blocks of 1 to 16 rows with any inner size k >= 1 and at
// least one column run the kernels with k at run time; larger blocks run the
// kernel of any size up to its volume, where the instruction set has one.
TEST_F(KernelsRouting, RealGemmOffTableNeverReachesBlas) {
  namespace kt = lorix::kernel_tables;
  for_each_kernel_isa([&] {
    for (int m = 1; m <= 16; ++m)
      for (int k : {1, 5, 13, 41, 42, 43, 47, 48, 50, 51, 52, 53, 54, 55, 60, 100})
        for (int n : {0, 1, 3, 16}) BLASKernel::gemm(m, n, k, A(), m, B(), k + 2, C(), m + 1, 0.5);
    if (*kt::kernels().gemm_beyond) {
      for (int m : {17, 25, 40, 64})
        for (int k : {1, 13, 25})
          for (int n : {1, 16}) BLASKernel::gemm(m, n, k, A(), m, B(), k + 2, C(), m + 1, 0.5);
      // Just inside the volume; (41, 40, 40) is past it (RealGemmFallbackArguments).
      BLASKernel::gemm(40, 40, 40, A(), 40, B(), 40, C(), 40, 1.0);
    }
    EXPECT_TRUE(recorded.empty()) << recorded.size() << " calls, first " << recorded.front();
  });
}

TEST_F(KernelsRouting, GemvFallbackArguments) {
  struct Case {
    int m, n, lda;
  };
  const Case cases[] = {{2, 2, 3},   {16, 17, 16}, {17, 3, 17},  {17, 17, 17},
                        {1, 1, 2},   {-1, 3, -1},  {4, -1, 4},   {40, 1, 40}};
  for (const Case& c : cases) {
    expect_blas([&] { BLASKernel::gemv(c.m, c.n, A(), c.lda, B(), C()); },
                {dgemv(kNoTrans, c.m, c.n, A(), c.lda, B(), C())}, "gemv");
    expect_blas([&] { BLASKernel::gemv_adjoint(c.m, c.n, A(), c.lda, B(), C()); },
                {dgemv(kConjTrans, c.m, c.n, A(), c.lda, B(), C())}, "gemv_adjoint");
  }
}

TEST_F(KernelsRouting, GemmAdjointFallbackArguments) {
  struct Case {
    int k, n, m, lda;
  };
  // A not packed, in and beyond the table; k past the run-time kernel's
  // bound; negative sizes (n < 0 beyond the table).
  const Case cases[] = {{3, 2, 5, 4},   {16, 2, 3, 17},  {10, 1, 10, 11}, {17, 2, 3, 18},
                        {513, 2, 3, 513}, {3, -1, 17, 3}, {-2, 2, 3, -2},  {3, 2, -1, 3},
                        {-1, 2, 17, -1}};
  for (const Case& c : cases)
    expect_blas([&] { BLASKernel::gemm_adjoint(c.k, c.n, c.m, A(), c.lda, B(), 20, C(), 30); },
                {dgemm(kConjTrans, c.m, c.n, c.k, A(), c.lda, B(), 20, 1.0, C(), 30)},
                "gemm_adjoint");
}

// gemm shapes off the fixed-size table: the gaps and k above 54 for every m,
// more than 10 rows, A not packed, negative sizes (which reach BLAS
// unchanged).
struct GemmShape {
  int m, n, k, lda;
};
std::vector<GemmShape> gemm_shapes_off_table() {
  std::vector<GemmShape> cases;
  for (int m = 1; m <= 10; ++m)
    for (int k : {42, 43, 47, 48, 50, 51, 52, 53, 55, 60}) cases.push_back({m, 3, k, m});
  for (int k : {1, 5, 41, 54}) cases.push_back({11, 2, k, 11});
  cases.push_back({17, 2, 3, 17});
  cases.push_back({2, 2, 2, 3});
  cases.push_back({2, 4, 27, 3});
  cases.push_back({10, 1, 54, 11});
  cases.push_back({-2, 2, 3, -2});
  cases.push_back({2, 2, -1, 2});
  cases.push_back({2, -1, 42, 2});
  return cases;
}

// Real gemm calls that still reach BLAS: A not packed, negative sizes (a
// negative n too, off the fixed-size table), blocks past the volume of the
// kernel of any size, and every block of more than 16 rows where the
// instruction set has no such kernel.
TEST_F(KernelsRouting, RealGemmFallbackArguments) {
  namespace kt = lorix::kernel_tables;
  const std::vector<GemmShape> cases = {{2, 2, 2, 3},   {2, 4, 27, 3},  {10, 1, 54, 11}, {11, 2, 5, 12},
                                  {16, 3, 42, 17}, {17, 2, 3, 18}, {-2, 2, 3, -2},  {2, 2, -1, 2},
                                  {2, -1, 42, 2}, {13, -1, 5, 13}, {17, -1, 3, 17}, {41, 40, 40, 41},
                                  {100, 16, 100, 100}};
  for_each_kernel_isa([&] {
    std::vector<GemmShape> all = cases;
    if (!*kt::kernels().gemm_beyond) all.push_back({17, 2, 3, 17});
    for (const GemmShape& c : all)
      for (double beta : {0.0, 1.0})
        expect_blas([&] { BLASKernel::gemm(c.m, c.n, c.k, A(), c.lda, B(), 60, C(), 70, beta); },
                    {dgemm(kNoTrans, c.m, c.n, c.k, A(), c.lda, B(), 60, beta, C(), 70)}, "gemm");
  });
}

// A block of zero rows or columns would pass a leading dimension of 0.
TEST_F(KernelsRouting, ZeroSizesNeverReachBlas) {
  const cplx one(1.0, 0.0);
  for (int s : {2, 12}) {
    BLASKernel::gemv(0, s, A(), 0, B(), C());
    BLASKernel::gemv(s, 0, A(), s, B(), C());
    BLASKernel::gemv_adjoint(0, s, A(), 0, B(), C());
    BLASKernel::gemv_adjoint(s, 0, A(), s, B(), C());
    BLASKernel::gemm_adjoint(0, 2, s, A(), 0, B(), 0, C(), s);
    BLASKernel::gemm_adjoint(s, 0, s, A(), s + 1, B(), s, C(), s);
    BLASKernel::gemm_adjoint(s, 2, 0, A(), s, B(), s, C(), 0);
    BLASKernel::gemm(0, 2, s, A(), 0, B(), s, C(), 0, 0.0);
    BLASKernel::gemm(s, 0, 42, A(), s, B(), 42, C(), s, 0.0);
    BLASKernel::gemm(s, 2, 0, A(), s, B(), 0, C(), s, 1.0);
    BLASKernel::gemv(0, s, buf.zA.data(), 0, buf.zB.data(), buf.zC.data(), one, one);
    BLASKernel::gemv_adjoint(s, 0, buf.zA.data(), s, buf.zB.data(), buf.zC.data(), one, one);
    BLASKernel::gemm_adjoint(0, 2, s, buf.zA.data(), 0, buf.zB.data(), 0, buf.zC.data(), s, one,
                             one);
    BLASKernel::gemm(s, 2, 0, buf.zA.data(), s, buf.zB.data(), 0, buf.zC.data(), s, one, one);
    BLASKernel::gemm(s, 0, 3, buf.zA.data(), s, buf.zB.data(), 3, buf.zC.data(), s, one, one);
  }
  EXPECT_TRUE(recorded.empty()) << recorded.size() << " calls, first " << recorded.front();
}

// Complex gemm reaches BLAS only with A not packed, a negative size, or
// overlapping columns of C (ldc < m) beyond 16 rows; the rest is covered below.
TEST_F(KernelsRouting, ComplexGemmReachesBlasOnlyOffItsKernels) {
  const cplx alpha(0.5, -2.0), beta(0.0, 1.0);
  const cplx* a = buf.zA.data();
  const cplx* b = buf.zB.data();
  cplx* c = buf.zC.data();
  struct Case {
    int m, n, k, lda, ldc;
  };
  const Case cases[] = {{2, 3, 2, 3, 2},    {10, 1, 54, 11, 10}, {11, 2, 5, 12, 11}, {17, 2, 3, 18, 17},
                        {2, -1, 42, 2, 2},  {13, -1, 5, 13, 13}, {17, -1, 3, 17, 17}, {-2, 2, 3, -2, 2},
                        {2, 2, -1, 2, 2},   {17, 3, 4, 17, 16},  {40, 2, 3, 40, 39}};
  for (const Case& t : cases)
    expect_blas([&] { BLASKernel::gemm(t.m, t.n, t.k, a, t.lda, b, t.k + 1, c, t.ldc, alpha, beta); },
                {Call{"zgemm", kColMajor, kNoTrans, kNoTrans, t.m, t.n, t.k, alpha, a, t.lda, b, t.k + 1,
                      beta, c, t.ldc}},
                "complex gemm");
}

Call zgemv(int trans, int m, int n, const cplx* a, int lda, const cplx* x, const cplx* y,
           cplx alpha, cplx beta) {
  return Call{"zgemv", kColMajor, trans, 0, m, n, 0, alpha, a, lda, x, 1, beta, y, 1};
}

TEST_F(KernelsRouting, ComplexInTableSizesNeverReachBlas) {
  const cplx alpha(0.5, -2.0), beta(0.0, 1.0);
  const cplx* a = buf.zA.data();
  const cplx* b = buf.zB.data();
  cplx* c = buf.zC.data();
  for (int m = 1; m <= 16; ++m)
    for (int n = 1; n <= 16; ++n) {
      BLASKernel::gemv(m, n, a, m, b, c, alpha, beta);
      BLASKernel::gemv_adjoint(m, n, a, m, b, c, alpha, beta);
    }
  for (int k = 1; k <= 16; ++k)
    for (int m = 1; m <= 16; ++m)
      for (int n : {-1, 0, 1, 3})
        BLASKernel::gemm_adjoint(k, n, m, a, k, b, k + 1, c, m + 1, alpha, beta);
  // Beyond the table: packed blocks with positive sizes, columns of C apart
  // or overlapping.
  for (int k : {1, 16, 17, 40, 65})
    for (int m : {1, 16, 17, 40})
      for (int ldc : {m, 1}) {
        if (k <= 16 && m <= 16) continue;
        BLASKernel::gemm_adjoint(k, 3, m, a, k, b, k + 1, c, ldc, alpha, beta);
        BLASKernel::gemm_adjoint(k, 0, m, a, k, b, k + 1, c, ldc, alpha, beta);
      }
  EXPECT_TRUE(recorded.empty()) << recorded.size() << " calls, first " << recorded.front();
}

// Everything else reaches BLAS with the arguments as given, alpha and beta
// included.
TEST_F(KernelsRouting, ComplexFallbackArguments) {
  const cplx alpha(0.5, -2.0), beta(0.0, 1.0);
  const cplx* a = buf.zA.data();
  const cplx* b = buf.zB.data();
  cplx* c = buf.zC.data();
  struct Gemv {
    int m, n, lda;
  };
  const Gemv gemv_cases[] = {{3, 3, 4},   {2, 2, 3},   {16, 17, 16}, {17, 3, 17}, {17, 17, 17},
                             {1, 1, 2},   {-1, 3, -1}, {4, -1, 4},   {40, 1, 40}, {3, 2, 2}};
  for (const Gemv& g : gemv_cases) {
    expect_blas([&] { BLASKernel::gemv(g.m, g.n, a, g.lda, b, c, alpha, beta); },
                {zgemv(kNoTrans, g.m, g.n, a, g.lda, b, c, alpha, beta)}, "complex gemv");
    expect_blas([&] { BLASKernel::gemv_adjoint(g.m, g.n, a, g.lda, b, c, alpha, beta); },
                {zgemv(kConjTrans, g.m, g.n, a, g.lda, b, c, alpha, beta)},
                "complex gemv_adjoint");
  }
  struct GemmAdjoint {
    int k, n, m, lda;
  };
  const GemmAdjoint gemm_cases[] = {{3, 2, 3, 4},   {17, 2, 3, 18},  {3, 2, 17, 4},
                                    {3, -1, 17, 3}, {17, -1, 3, 17}, {-2, 2, 3, -2},
                                    {3, 2, -1, 3},  {2, 2, 2, 1},    {16, 3, 16, 17}};
  // gemm_adjoint(k, n, m): BLAS sizes M = m, N = n, K = k
  for (const GemmAdjoint& g : gemm_cases)
    expect_blas(
        [&] { BLASKernel::gemm_adjoint(g.k, g.n, g.m, a, g.lda, b, 20, c, 30, alpha, beta); },
        {Call{"zgemm", kColMajor, kConjTrans, kNoTrans, g.m, g.n, g.k, alpha, a, g.lda, b, 20,
              beta, c, 30}},
        "complex gemm_adjoint");
}

Call zgemm(int m, int n, int k, const cplx* a, int lda, const cplx* b, int ldb, cplx alpha,
           cplx beta, const cplx* c, int ldc) {
  return Call{"zgemm", kColMajor, kNoTrans, kNoTrans, m, n, k, alpha, a, lda, b, ldb, beta, c,
              ldc};
}

// Every packed block runs kernel code, whatever n (n < 0 with a fixed-size
// kernel only), ldb, ldc, alpha and beta: 1 to 10 rows with an inner size of
// the table, 1 to 16 rows with any inner size, and more rows with columns of C
// that do not overlap.
TEST_F(KernelsRouting, ComplexGemmKernelsNeverReachBlas) {
  const cplx* a = buf.zA.data();
  const cplx* b = buf.zB.data();
  cplx* c = buf.zC.data();
  for (int m = 1; m <= 16; ++m)
    for (int k = 1; k <= 70; ++k) {
      const bool fixed = m <= 10 && lorix::kernel_tables::gemm_has_kernel(k);
      for (int n : {-1, 0, 1, 3})
        if (n >= 0 || fixed) BLASKernel::gemm(m, n, k, a, m, b, k + 2, c, m + 1, {0.0, 0.0}, {0.0, 0.0});
    }
  for (int m : {17, 25, 40})
    for (int k : {1, 5, 42, 60})
      for (int n : {0, 1, 3}) BLASKernel::gemm(m, n, k, a, m, b, k, c, m, {0.0, 0.0}, {0.0, 0.0});
  EXPECT_TRUE(recorded.empty()) << recorded.size() << " calls, first " << recorded.front();
}

// Where the call reaches cblas_zgemm, it does with its own arguments, alpha
// and beta by address.
TEST_F(KernelsRouting, ComplexGemmFallbackArguments) {
  const cplx* a = buf.zA.data();
  const cplx* b = buf.zB.data();
  cplx* c = buf.zC.data();
  const cplx alphas[] = {{1.0, 0.0}, {0.5, -2.0}}, betas[] = {{0.0, 0.0}, {-0.25, 3.0}};
  for (const GemmShape& t : gemm_shapes_off_table()) {
    // Packed blocks with sizes of at least one run kernels (tested above).
    if (t.lda == t.m && t.m > 0 && t.n > 0 && t.k > 0) continue;
    for (int s = 0; s < 2; ++s)
      expect_blas([&] { BLASKernel::gemm(t.m, t.n, t.k, a, t.lda, b, 60, c, 70, alphas[s], betas[s]); },
                  {zgemm(t.m, t.n, t.k, a, t.lda, b, 60, alphas[s], betas[s], c, 70)},
                  "complex gemm");
  }
}

}  // namespace
