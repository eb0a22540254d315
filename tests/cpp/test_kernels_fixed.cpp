// Results of the real kernel operations (fixed-size path bit for bit against
// plain loops in the prescribed order, fallbacks against BLAS-order loops),
// their special values, zero sizes, threads, and the complex operations.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lorix/kernels/blas_kernel.hpp"
#include "lorix/kernels/fixed_kernel_tables.hpp"
#include "lorix/kernels/real/gemm_avx2.hpp"
#include "kernel_isa.hpp"

using lorix::BLASKernel;
namespace kt = lorix::kernel_tables;

namespace {

const int kGemmInner[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
                          33, 34, 35, 36, 37, 38, 39, 40, 41, 44, 45, 46, 49, 54};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// Marks the doubles a call must not write.
const double kSentinel = -12345.6789;

std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Values of mixed magnitudes, so that a different order of summation or a
// fused multiply-add changes the last bits.
std::vector<double> random_values(std::size_t count, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  std::uniform_int_distribution<int> expo(-12, 12);
  std::vector<double> v(count);
  for (double& e : v) e = std::ldexp(mant(rng), expo(rng));
  return v;
}

// A column-major m x n block with leading dimension ld inside a buffer; the
// rows m..ld-1 and the tail hold `pad`.
std::vector<double> padded_block(int m, int n, int ld, std::mt19937_64& rng, double pad) {
  std::vector<double> buf(static_cast<std::size_t>(ld) * n + 3, pad);
  const std::vector<double> v = random_values(static_cast<std::size_t>(m) * n, rng);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i) buf[i + j * ld] = v[i + j * m];
  return buf;
}

// Expects got to equal want bit for bit everywhere (padding included).
void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want,
                      const char* what, int s1, int s2) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    if (bits(got[i]) != bits(want[i])) {
      ADD_FAILURE() << what << " sizes (" << s1 << ", " << s2 << "): element " << i << " is "
                    << got[i] << ", expected " << want[i];
      return;
    }
}

// The gemm kernels of every instruction set this CPU has.
template <typename Body>
void for_each_gemm_isa(Body body) {
  for_each_kernel_isa(body);
}

// Reference loops, in the order each operation prescribes.
void ref_gemv(int m, int n, const double* A, const double* x, double* y) {
  for (int i = 0; i < m; ++i) {
    double s = y[i];
    for (int j = 0; j < n; ++j) s = s + A[i + j * m] * x[j];
    y[i] = s;
  }
}

void ref_gemv_adjoint(int m, int n, const double* A, const double* x, double* y) {
  for (int j = 0; j < n; ++j) {
    double s_even = 0.0, s_odd = 0.0;
    for (int i = 0; i < m; i += 2) s_even = s_even + A[i + j * m] * x[i];
    for (int i = 1; i < m; i += 2) s_odd = s_odd + A[i + j * m] * x[i];
    const double d = m == 1 ? s_even : s_even + s_odd;
    y[j] = y[j] + d;
  }
}

void ref_gemm(int m, int n, int k, const double* A, const double* B, int ldb, double* C,
              int ldc, double beta) {
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i) {
      double s = beta * C[i + j * ldc];
      for (int p = 0; p < k; ++p) s = s + A[i + p * m] * B[p + j * ldb];
      C[i + j * ldc] = s;
    }
}

using VectorOp = void (*)(int, int, const double*, int, const double*, double*);
using VectorRef = void (*)(int, int, const double*, const double*, double*);

// Every (m, n) of 1..16 x 1..16, x followed by NaN (read past its end would
// show) and y by sentinels; x has `in(m, n)` values and y `out(m, n)`.
void check_every_vector_pair(VectorOp op, VectorRef ref, bool adjoint, const char* name,
                             unsigned seed) {
  std::mt19937_64 rng(seed);
  for (int m = 1; m <= 16; ++m)
    for (int n = 1; n <= 16; ++n) {
      const int in = adjoint ? m : n, out = adjoint ? n : m;
      const std::vector<double> A = random_values(m * n, rng);
      const std::vector<double> x = padded_block(in, 1, in, rng, kNaN);
      std::vector<double> y = padded_block(out, 1, out, rng, kSentinel);
      std::vector<double> want = y;
      ref(m, n, A.data(), x.data(), want.data());
      op(m, n, A.data(), m, x.data(), y.data());
      expect_same_bits(y, want, name, m, n);
    }
}

TEST(KernelsFixed, GemvEveryPairMatchesReference) {
  for_each_kernel_isa([] {
    check_every_vector_pair(static_cast<VectorOp>(&BLASKernel::gemv), ref_gemv, false, "gemv", 1);
  });
}

TEST(KernelsFixed, GemvAdjointEveryPairMatchesReference) {
  for_each_kernel_isa([] {
    check_every_vector_pair(static_cast<VectorOp>(&BLASKernel::gemv_adjoint), ref_gemv_adjoint,
                            true, "gemv_adjoint", 2);
  });
}

// gemm_adjoint against gemv_adjoint's reference on each column in turn (so
// columns of C that overlap see the earlier columns' results), B padded with
// NaN and C with sentinels.
void check_gemm_adjoint(int k, int m, int n, int ldc, std::mt19937_64& rng) {
  const int ldb = k + 3;
  const std::vector<double> A = random_values(static_cast<std::size_t>(k) * m, rng);
  const std::vector<double> B = padded_block(k, n, ldb, rng, kNaN);
  std::vector<double> C(static_cast<std::size_t>(ldc) * (n - 1) + m + 3, kSentinel);
  const std::vector<double> c0 = random_values(C.size() - 3, rng);
  std::copy(c0.begin(), c0.end(), C.begin());
  std::vector<double> want = C;
  for (int j = 0; j < n; ++j)
    ref_gemv_adjoint(k, m, A.data(), B.data() + j * ldb, want.data() + j * ldc);
  BLASKernel::gemm_adjoint(k, n, m, A.data(), k, B.data(), ldb, C.data(), ldc);
  expect_same_bits(C, want, "gemm_adjoint", k, m);
}

// Every pair of the table with column counts on both sides of the switch to
// packed rows (4) and past a pass's columns, C's columns apart and
// overlapping; then blocks beyond the table.
TEST(KernelsFixed, GemmAdjointEveryPairMatchesReference) {
  for_each_kernel_isa([] {
    std::mt19937_64 rng(3);
    for (int k = 1; k <= 16; ++k)
      for (int m = 1; m <= 16; ++m)
        for (int n : {1 + (k + m) % 3, 4 + (k + m) % 4, 16}) {
          check_gemm_adjoint(k, m, n, m + 2, rng);
          if (m > 1 && n == 16) check_gemm_adjoint(k, m, n, m - 1, rng);
        }
    for (int k : {1, 2, 7, 16, 17, 25, 40, 200})
      for (int m : {1, 3, 16, 17, 25, 33, 48})
        if (k > 16 || m > 16)
          for (int n : {1, 5, 16}) {
            check_gemm_adjoint(k, m, n, m, rng);
            if (m > 1 && n == 5) check_gemm_adjoint(k, m, n, m - 1, rng);
          }
  });
}

// Column counts 1 to 4 and 11 to 15 cover every split into the kernels'
// blocks of 8, 4, 2 and 1 columns. Rows 1 to 16 with the inner sizes of the
// fixed-size table and off it (run-time k), and blocks of more rows where
// the instruction set has a kernel for them.
TEST(KernelsFixed, GemmEveryPairMatchesReference) {
  const double betas[] = {0.0, 1.0, -0.6875};
  std::vector<int> inner(std::begin(kGemmInner), std::end(kGemmInner));
  for (int k : {42, 43, 47, 48, 50, 51, 52, 53, 55, 60, 100}) inner.push_back(k);
  for_each_gemm_isa([&] {
    std::mt19937_64 rng(4);
    std::vector<int> rows;
    for (int m = 1; m <= 16; ++m) rows.push_back(m);
    if (*kt::kernels().gemm_beyond)
      for (int m : {17, 19, 20, 25, 33, 40}) rows.push_back(m);
    for (int m : rows)
      for (int k : inner)
        for (int n : {1 + (m + k) % 4, 11 + (m + k) % 5}) {
          if (m > 16 && static_cast<long long>(m) * n * k > BLASKernel::kGemmBeyondVolume) continue;
          const int ldb = k + 2, ldc = m + 3;
          const double beta = betas[(m + k + n) % 3];
          const std::vector<double> A = random_values(m * k, rng);
          const std::vector<double> B = padded_block(k, n, ldb, rng, kNaN);
          std::vector<double> C = padded_block(m, n, ldc, rng, kSentinel);
          std::vector<double> want = C;
          ref_gemm(m, n, k, A.data(), B.data(), ldb, want.data(), ldc, beta);
          BLASKernel::gemm(m, n, k, A.data(), m, B.data(), ldb, C.data(), ldc, beta);
          expect_same_bits(C, want, "gemm", m, k);
        }
  });
}

// The kernel templates of one instruction set, called directly.
using AnyKKernel = void (*)(int n, int k, const double* A, const double* B, int ldb, double* C,
                             int ldc, double beta);

// One gemm call of m x k times k x n (one of the column counts that cover
// every split into column groups), B padded with NaN and C with sentinels,
// bit for bit against the reference loop.
template <typename Call>
void check_gemm_call(int m, int k, int n, std::mt19937_64& rng, Call call, const char* what) {
  const double betas[] = {0.0, 1.0, -0.6875};
  const int ldb = k + 2, ldc = m + 3;
  const double beta = betas[(m + k + n) % 3];
  const std::vector<double> A = random_values(static_cast<std::size_t>(m) * k, rng);
  const std::vector<double> B = padded_block(k, n, ldb, rng, kNaN);
  std::vector<double> C = padded_block(m, n, ldc, rng, kSentinel);
  std::vector<double> want = C;
  ref_gemm(m, n, k, A.data(), B.data(), ldb, want.data(), ldc, beta);
  call(n, A.data(), B.data(), ldb, C.data(), ldc, beta);
  expect_same_bits(C, want, what, m, k);
}

// Column counts 1 to 4 and 11 to 15 (8, 4, 3, 2 and 1 columns per group), and
// 16 as the products pass it.
const int kGemmColumns[] = {1, 2, 3, 4, 11, 12, 13, 14, 15, 16};

// Inner sizes of the table, the gaps in it, and beyond it.
const int kAnyInner[] = {1,  2,  3,  4,  5,  7,  8,  9,  13, 16, 17, 25, 41, 42,
                         43, 47, 48, 50, 51, 52, 53, 55, 60, 64, 100};

template <int... M>
std::array<AnyKKernel, sizeof...(M)> two_lane_any_k(std::integer_sequence<int, M...>) {
  return {{&lorix::gemm_any_k<M + 1>...}};
}
template <int... M>
std::array<AnyKKernel, sizeof...(M)> avx2_any_k(std::integer_sequence<int, M...>) {
  return {{&lorix::fixed_avx2::gemm_any_k<M + 4>...}};
}

void check_any_k(const AnyKKernel* kernels, int first, int last, const char* what) {
  std::mt19937_64 rng(12);
  for (int m = first; m <= last; ++m)
    for (int k : kAnyInner)
      for (int n : kGemmColumns)
        check_gemm_call(m, k, n, rng,
                        [&](int nn, const double* A, const double* B, int ldb, double* C, int ldc,
                            double beta) { kernels[m - first](nn, k, A, B, ldb, C, ldc, beta); },
                        what);
}

TEST(KernelsFixed, AnyInnerSizeKernelsMatchReference) {
  const auto two_lane = two_lane_any_k(std::make_integer_sequence<int, 16>{});
  check_any_k(two_lane.data(), 1, 16, "two-lane any k");
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "CPU lacks AVX2";
  const auto avx2 = avx2_any_k(std::make_integer_sequence<int, 13>{});
  check_any_k(avx2.data(), 4, 16, "avx2 any k");
}

// Blocks of more rows than the tables: every split into panels.
TEST(KernelsFixed, AnySizeKernelMatchesReference) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "CPU lacks AVX2";
  std::mt19937_64 rng(13);
  for (int m : {4, 5, 16, 17, 18, 19, 20, 21, 23, 24, 25, 26, 27, 31, 32, 33, 35, 36, 39, 40, 52, 100})
    for (int k : {1, 3, 13, 25, 100})
      for (int n : kGemmColumns)
        check_gemm_call(m, k, n, rng,
                        [&](int nn, const double* A, const double* B, int ldb, double* C, int ldc,
                            double beta) {
                          lorix::fixed_avx2::gemm_any(m, nn, k, A, B, ldb, C, ldc, beta);
                        },
                        "avx2 any size");
}

// With n < 1 the fixed-size path reads nothing (null A and B) and writes nothing.
TEST(KernelsFixed, NoColumnsTouchNothing) {
  std::vector<double> C(8, kSentinel);
  const std::vector<double> untouched = C;
  for (int n : {0, -1}) {
    for_each_kernel_isa([&] {
      for (int k = 1; k <= 16; ++k)
        for (int m = 1; m <= 16; ++m)
          BLASKernel::gemm_adjoint(k, n, m, nullptr, k, nullptr, k, C.data(), m);
    });
    for_each_gemm_isa([&] {
      for (int m = 1; m <= 10; ++m)
        for (int k : kGemmInner)
          BLASKernel::gemm(m, n, k, nullptr, m, nullptr, k, C.data(), m, 0.0);
    });
  }
  expect_same_bits(C, untouched, "n < 1", 0, 0);
}

// (1 + 2^-30)(1 - 2^-30) rounds to 1, so -1 + product is exactly 0; a fused
// multiply-add would leave -2^-60.
TEST(KernelsFixed, NoFusedMultiplyAdd) {
  const double a = 1.0 + std::ldexp(1.0, -30), b = 1.0 - std::ldexp(1.0, -30);
  for (int s = 1; s <= 16; ++s) {
    std::vector<double> A(s, a), x(s, b), y(s, -1.0);
    BLASKernel::gemv(s, 1, A.data(), s, x.data(), y.data());
    for (double v : y) EXPECT_EQ(bits(v), bits(0.0)) << "gemv m = " << s;
    std::vector<double> yt(s, -1.0);
    BLASKernel::gemv_adjoint(1, s, A.data(), 1, x.data(), yt.data());
    for (double v : yt) EXPECT_EQ(bits(v), bits(0.0)) << "gemv_adjoint n = " << s;
    // gemm: C (s x 3) = -1 + A·B, A's column 0 and B's row 0 the factors, the
    // other products zero (k = 4 on the fixed-size table, 42 off it).
    for_each_gemm_isa([&] {
      for (int k : {4, 42}) {
        std::vector<double> Ag(s * k, 0.0), Bg(k * 3, 0.0), C(s * 3, -1.0);
        for (int i = 0; i < s; ++i) Ag[i] = a;
        for (int j = 0; j < 3; ++j) Bg[k * j] = b;
        BLASKernel::gemm(s, 3, k, Ag.data(), s, Bg.data(), k, C.data(), s, 1.0);
        for (double v : C) EXPECT_EQ(bits(v), bits(0.0)) << "gemm m = " << s << ", k = " << k;
      }
    });
    if (s > 10) continue;
    std::vector<double> Ct(s, -1.0);
    BLASKernel::gemm_adjoint(1, 1, s, A.data(), 1, x.data(), 1, Ct.data(), s);
    for (double v : Ct) EXPECT_EQ(bits(v), bits(0.0)) << "gemm_adjoint m = " << s;
  }
}

TEST(KernelsFixed, OrderOfSummation) {
  const double big = 1e16;
  {  // each 1 added to 1e16 in turn rounds away
    const double A[] = {1, 1}, x[] = {1, 1};
    double y = big;
    BLASKernel::gemv(1, 2, A, 1, x, &y);
    EXPECT_EQ(y, big);
    double c = big;
    BLASKernel::gemm(1, 1, 2, A, 1, x, 2, &c, 1, 1.0);
    EXPECT_EQ(c, big);
    // gemv_adjoint sums the products before adding y
    double yt = big;
    BLASKernel::gemv_adjoint(2, 1, A, 2, x, &yt);
    EXPECT_EQ(yt, big + 2);
  }
  {  // two interleaved partial sums: 1e16 and -1e16 cancel in s_even
    const double A[] = {big, 1, -big}, x[] = {1, 1, 1};
    double y = 0.0, c = 0.0;
    BLASKernel::gemv_adjoint(3, 1, A, 3, x, &y);
    BLASKernel::gemm_adjoint(3, 1, 1, A, 3, x, 3, &c, 1);
    EXPECT_EQ(y, 1.0);
    EXPECT_EQ(c, 1.0);
    double yv = 0.0;  // one running sum: (1e16 + 1) - 1e16
    BLASKernel::gemv(1, 3, A, 1, x, &yv);
    EXPECT_EQ(yv, 0.0);
  }
  {  // beta·C comes first: (1 + 1e16) - 1e16 + 1
    const double A[] = {big, 0, -big, 0, 1, 0}, B[] = {1, 1, 1};
    double C[] = {1, 0};
    BLASKernel::gemm(2, 1, 3, A, 2, B, 3, C, 2, 1.0);
    EXPECT_EQ(C[0], 1.0);
  }
}

TEST(KernelsFixed, SpecialValues) {
  const double one = 1.0, zero = 0.0;
  // beta = 0 multiplies a NaN or an infinity on the fixed path
  for (double c0 : {kNaN, kInf}) {
    double c = c0;
    BLASKernel::gemm(1, 1, 1, &one, 1, &one, 1, &c, 1, 0.0);
    EXPECT_TRUE(std::isnan(c));
    for_each_gemm_isa([&] {
      std::vector<double> A(5 * 7, 1.0), B(7 * 3, 1.0), C(5 * 3, 2.0);
      C[3] = C[14] = c0;
      BLASKernel::gemm(5, 3, 7, A.data(), 5, B.data(), 7, C.data(), 5, 0.0);
      EXPECT_TRUE(std::isnan(C[3]));
      EXPECT_TRUE(std::isnan(C[14]));
      EXPECT_EQ(C[2], 7.0);
      EXPECT_EQ(C[13], 7.0);
    });
  }
  {  // the BLAS fallback (A not packed) does not read C when beta = 0; the
     // kernels of inner sizes off the table multiply it
    std::vector<double> A(2 * 42, 1.0), B(42, 0.5);
    double c = kNaN;
    BLASKernel::gemm(1, 1, 42, A.data(), 2, B.data(), 42, &c, 1, 0.0);
    EXPECT_EQ(c, 21.0);
    for_each_gemm_isa([&] {
      for (int m : {1, 5, 13}) {
        const std::vector<double> Am(m * 42, 1.0);
        std::vector<double> C(m, 2.0);
        C[m - 1] = kNaN;
        BLASKernel::gemm(m, 1, 42, Am.data(), m, B.data(), 42, C.data(), m, 0.0);
        EXPECT_TRUE(std::isnan(C[m - 1])) << "m = " << m;
        if (m > 1) EXPECT_EQ(C[0], 21.0) << "m = " << m;
      }
    });
  }
  {  // signed zeros: (-0) + (+0) and the +0 start of the partial sums
    double c = -5.0;
    BLASKernel::gemm(1, 1, 1, &zero, 1, &one, 1, &c, 1, 0.0);
    EXPECT_EQ(bits(c), bits(0.0));
    const double minus_one = -1.0;
    double y = -0.0;
    BLASKernel::gemv_adjoint(1, 1, &minus_one, 1, &zero, &y);
    EXPECT_EQ(bits(y), bits(0.0));
  }
  {  // 0·inf is NaN: nothing is skipped for zeros
    const double A[] = {1, kInf}, x[] = {1, 0};
    double y = 1.0;
    BLASKernel::gemv(1, 2, A, 1, x, &y);
    EXPECT_TRUE(std::isnan(y));
  }
  {  // y is never cleared
    const std::vector<double> A(9, 0.0), x(3, 1.0);
    std::vector<double> y(3, 1.0);
    BLASKernel::gemv(3, 3, A.data(), 3, x.data(), y.data());
    BLASKernel::gemv_adjoint(3, 3, A.data(), 3, x.data(), y.data());
    EXPECT_EQ(y, std::vector<double>(3, 1.0));
  }
  {  // small cases of the definitions
    const double A[] = {1, 2, 3, 4, 5, 6}, ones[] = {1, 1, 1};
    double y[] = {1, 1};
    BLASKernel::gemv(2, 3, A, 2, ones, y);
    EXPECT_EQ(y[0], 10.0);
    EXPECT_EQ(y[1], 13.0);
    double yt[] = {0, 0, 0};
    BLASKernel::gemv_adjoint(2, 3, A, 2, ones, yt);
    EXPECT_EQ(std::vector<double>(yt, yt + 3), (std::vector<double>{3, 7, 11}));
    const double I[] = {1, 0, 0, 1};
    double C[] = {0, 0, 0, 7, 0, 0, 0};
    BLASKernel::gemm_adjoint(2, 2, 3, A, 2, I, 2, C, 4);
    EXPECT_EQ(std::vector<double>(C, C + 7), (std::vector<double>{1, 3, 5, 7, 2, 4, 6}));
  }
}

// Sizes off the tables and other leading dimensions go to BLAS, whose order
// of summation is its own: compare with a tolerance.
TEST(KernelsFixed, FallbackResults) {
  std::mt19937_64 rng(5);
  auto near = [](const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], want[i], 1e-12 * (1.0 + std::abs(want[i]))) << "element " << i;
  };
  {  // m = n = 2 read with column stride 3
    const double A[] = {1, 2, 99, 3, 4, 99}, x[] = {1, 10};
    double y[] = {0, 0, kSentinel};
    BLASKernel::gemv(2, 2, A, 3, x, y);
    EXPECT_EQ(y[0], 31.0);
    EXPECT_EQ(y[1], 42.0);
    EXPECT_EQ(y[2], kSentinel);
  }
  for (int m : {17, 5}) {
    const int n = m == 17 ? 3 : 17;
    const std::vector<double> A = random_values(m * n, rng), x = random_values(17, rng);
    std::vector<double> y = random_values(17, rng), want = y;
    ref_gemv(m, n, A.data(), x.data(), want.data());
    BLASKernel::gemv(m, n, A.data(), m, x.data(), y.data());
    near(y, want);
    std::vector<double> yt = random_values(17, rng), want_t = yt;
    ref_gemv_adjoint(m, n, A.data(), x.data(), want_t.data());
    BLASKernel::gemv_adjoint(m, n, A.data(), m, x.data(), yt.data());
    near(yt, want_t);
  }
  for (int k : {42, 55}) {
    const int m = 3, n = 2, ldb = k + 1, ldc = m + 1;
    const std::vector<double> A = random_values(m * k, rng);
    const std::vector<double> B = padded_block(k, n, ldb, rng, kNaN);
    std::vector<double> C = padded_block(m, n, ldc, rng, kSentinel), want = C;
    ref_gemm(m, n, k, A.data(), B.data(), ldb, want.data(), ldc, -0.5);
    BLASKernel::gemm(m, n, k, A.data(), m, B.data(), ldb, C.data(), ldc, -0.5);
    near(C, want);
  }
  {  // gemm_adjoint with A of 11 x 4 inside rows of 12
    const int k = 11, m = 4, n = 3, lda = 12;
    const std::vector<double> A = padded_block(k, m, lda, rng, kNaN), B = random_values(k * n, rng);
    std::vector<double> Ap(k * m);
    for (int j = 0; j < m; ++j)
      for (int i = 0; i < k; ++i) Ap[i + j * k] = A[i + j * lda];
    std::vector<double> C = random_values(m * n, rng), want = C;
    for (int j = 0; j < n; ++j) ref_gemv_adjoint(k, m, Ap.data(), B.data() + j * k, want.data() + j * m);
    BLASKernel::gemm_adjoint(k, n, m, A.data(), lda, B.data(), k, C.data(), m);
    near(C, want);
  }
}

// A zero size never reaches BLAS (lda = 0 would be reported) and leaves the
// output as it is, except gemm with k = 0, which makes C = beta·C.
TEST(KernelsFixed, ZeroSizes) {
  std::vector<double> y(4, kSentinel);
  const std::vector<double> untouched = y;
  const double A[] = {1, 2, 3, 4};
  BLASKernel::gemv(0, 3, A, 0, A, y.data());
  BLASKernel::gemv(3, 0, A, 3, A, y.data());
  BLASKernel::gemv_adjoint(0, 3, A, 0, A, y.data());
  BLASKernel::gemv_adjoint(3, 0, A, 3, A, y.data());
  BLASKernel::gemm(0, 2, 2, A, 0, A, 2, y.data(), 1, 0.0);
  BLASKernel::gemm(2, 0, 42, A, 2, A, 42, y.data(), 2, 0.0);
  BLASKernel::gemm_adjoint(0, 2, 2, A, 0, A, 1, y.data(), 2);
  BLASKernel::gemm_adjoint(2, 2, 0, A, 2, A, 2, y.data(), 1);
  BLASKernel::gemm_adjoint(12, 0, 2, A, 12, A, 12, y.data(), 2);
  expect_same_bits(y, untouched, "zero size", 0, 0);

  for (int m : {2, 12}) {  // in a table row and beyond it
    const int ldc = m + 1;
    std::vector<double> C(ldc * 2, kSentinel);
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < m; ++i) C[i + j * ldc] = i == 1 && j == 1 ? kInf : i - 2.0 * j;
    std::vector<double> want = C;
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < m; ++i) want[i + j * ldc] *= 0.5;
    BLASKernel::gemm(m, 2, 0, nullptr, m, nullptr, 0, C.data(), ldc, 0.5);
    expect_same_bits(C, want, "gemm k = 0", m, 0);
  }
  BLASKernel::gemm_adjoint(0, 2, 2, nullptr, 0, nullptr, 0, y.data(), 2);
  expect_same_bits(y, untouched, "gemm_adjoint k = 0", 0, 0);
}

// Many threads at once, fixed and BLAS paths mixed, each with its own output:
// the same bits as the serial calls.
TEST(KernelsFixed, ConcurrentCallsFromThreads) {
  // A is m x k; gemv and gemm read B (k x 3) and write C (m x 3);
  // gemv_adjoint and gemm_adjoint read X (m x 3) and write D (k x 3).
  struct Job {
    int m, k;
    std::vector<double> A, B, X, C, D;
  };
  std::mt19937_64 rng(6);
  std::vector<Job> jobs;
  for (int rep = 0; rep < 4; ++rep)
    for (int m : {1, 4, 5, 9, 13, 17})
      for (int k : {1, 4, 13, 42})
        jobs.push_back(Job{m, k, random_values(m * k, rng), random_values(k * 3, rng),
                           random_values(m * 3, rng), random_values(m * 3, rng),
                           random_values(k * 3, rng)});
  auto run = [](Job& j) {
    BLASKernel::gemv(j.m, j.k, j.A.data(), j.m, j.B.data(), j.C.data());
    BLASKernel::gemv_adjoint(j.m, j.k, j.A.data(), j.m, j.X.data(), j.D.data());
    BLASKernel::gemm(j.m, 3, j.k, j.A.data(), j.m, j.B.data(), j.k, j.C.data(), j.m, 0.75);
    BLASKernel::gemm_adjoint(j.m, 3, j.k, j.A.data(), j.m, j.X.data(), j.m, j.D.data(), j.k);
  };
  std::vector<Job> serial = jobs;
  for (Job& j : serial)
    for (int r = 0; r < 20; ++r) run(j);
  const int count = static_cast<int>(jobs.size());
#pragma omp parallel for schedule(dynamic, 1) num_threads(4)
  for (int i = 0; i < count; ++i)
    for (int r = 0; r < 20; ++r) run(jobs[i]);
  for (int i = 0; i < count; ++i) {
    expect_same_bits(jobs[i].C, serial[i].C, "threads C", jobs[i].m, jobs[i].k);
    expect_same_bits(jobs[i].D, serial[i].D, "threads D", jobs[i].m, jobs[i].k);
  }
}

// Complex operations on their BLAS path (leading dimensions beyond the sizes)
// against plain loops.
TEST(KernelsFixed, ComplexOperations) {
  using cplx = std::complex<double>;
  std::mt19937_64 rng(7);
  auto values = [&rng](int count) {
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<cplx> v(count);
    for (cplx& e : v) e = cplx(d(rng), d(rng));
    return v;
  };
  auto near = [](const std::vector<cplx>& got, const std::vector<cplx>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_LT(std::abs(got[i] - want[i]), 1e-12) << "element " << i;
  };
  const cplx alpha(0.5, -1.25), beta(-0.75, 0.5);
  for (int m : {1, 3, 10, 17})
    for (int n : {1, 4, 16, 42}) {
      const int ld = m + 1;  // lda, ldb, ldc beyond the sizes
      const std::vector<cplx> A = values(ld * n), x = values(std::max(m, n));
      std::vector<cplx> y = values(std::max(m, n)), want = y;
      for (int i = 0; i < m; ++i) {
        cplx s = 0;
        for (int j = 0; j < n; ++j) s += A[i + j * ld] * x[j];
        want[i] = beta * y[i] + alpha * s;
      }
      BLASKernel::gemv(m, n, A.data(), ld, x.data(), y.data(), alpha, beta);
      near(y, want);

      std::vector<cplx> yt = values(std::max(m, n)), want_t = yt;
      for (int j = 0; j < n; ++j) {
        cplx s = 0;
        for (int i = 0; i < m; ++i) s += std::conj(A[i + j * ld]) * x[i];
        want_t[j] = beta * yt[j] + alpha * s;
      }
      BLASKernel::gemv_adjoint(m, n, A.data(), ld, x.data(), yt.data(), alpha, beta);
      near(yt, want_t);

      // gemm: A (m x k) with k = n, B (k x 3), C (m x 3)
      const int k = n, cols = 3, ldb = k + 2;
      const std::vector<cplx> B = values(ldb * cols);
      std::vector<cplx> C = values(ld * cols), want_c = C;
      for (int j = 0; j < cols; ++j)
        for (int i = 0; i < m; ++i) {
          cplx s = 0;
          for (int p = 0; p < k; ++p) s += A[i + p * ld] * B[p + j * ldb];
          want_c[i + j * ld] = beta * C[i + j * ld] + alpha * s;
        }
      BLASKernel::gemm(m, cols, k, A.data(), ld, B.data(), ldb, C.data(), ld, alpha, beta);
      near(C, want_c);

      // gemm_adjoint: A (m rows = inner size) x n, B (m x 3), C (n x 3)
      const std::vector<cplx> Bt = values(ld * cols);
      std::vector<cplx> Ct = values((n + 1) * cols), want_ct = Ct;
      for (int j = 0; j < cols; ++j)
        for (int i = 0; i < n; ++i) {
          cplx s = 0;
          for (int p = 0; p < m; ++p) s += std::conj(A[p + i * ld]) * Bt[p + j * ld];
          want_ct[i + j * (n + 1)] = beta * Ct[i + j * (n + 1)] + alpha * s;
        }
      BLASKernel::gemm_adjoint(m, cols, n, A.data(), ld, Bt.data(), ld, Ct.data(), n + 1, alpha,
                               beta);
      near(Ct, want_ct);
    }
  // inner size 0: C = beta·C; any other zero size: untouched
  std::vector<cplx> C = values(4), want = C;
  for (cplx& c : want) c = beta * c;
  BLASKernel::gemm(2, 2, 0, nullptr, 2, nullptr, 0, C.data(), 2, alpha, beta);
  near(C, want);
  for (cplx& c : want) c = beta * c;
  BLASKernel::gemm_adjoint(0, 2, 2, nullptr, 0, nullptr, 0, C.data(), 2, alpha, beta);
  near(C, want);
  BLASKernel::gemv(0, 2, nullptr, 0, nullptr, C.data(), alpha, beta);
  BLASKernel::gemv_adjoint(2, 0, nullptr, 2, nullptr, C.data(), alpha, beta);
  BLASKernel::gemm(2, 0, 2, nullptr, 2, nullptr, 2, C.data(), 2, alpha, beta);
  near(C, want);
}

}  // namespace
