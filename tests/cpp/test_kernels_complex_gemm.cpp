// Complex gemm on its kernel paths: every table shape, 1 to 16 rows with inner
// sizes off the table, and blocks of more rows, bit for bit against a plain
// loop in the prescribed order on pairs of doubles, with the product rule's
// recovery of infinities written out here; special values, padding, column
// counts below one, overlapping columns, fused multiply-adds, threads.
#include <gtest/gtest.h>

#include <climits>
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

#include "kernel_isa.hpp"
#include "lorix/kernels/blas_kernel.hpp"

using lorix::BLASKernel;
using cplx = std::complex<double>;

namespace {

const int kInner[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
                      33, 34, 35, 36, 37, 38, 39, 40, 41, 44, 45, 46, 49, 54};
// Inner sizes without a fixed-size kernel, below and above the 64 whose
// packed copies of A the kernels keep on the stack.
const int kOffTable[] = {42, 43, 47, 50, 53, 55, 64, 65, 100};
// Rows: the tables' 1 to 16, and blocks beyond them (strips of 16 and the rest).
const int kBeyond[] = {17, 25, 40};
// Column counts: one (a column at a time), a partial group of columns, a
// full group then a partial one, two full groups.
const int kColumns[] = {1, 3, 5, 8};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kSentinel = -12345.6789;

struct Z {
  double re, im;
};

// The product rule: the plain formula, and when both parts are NaN the
// recovery of infinities (boxing infinite factors, zeroing NaN parts).
Z product(Z x, Z y) {
  double a = x.re, b = x.im, c = y.re, d = y.im;
  const double ac = a * c, bd = b * d, ad = a * d, bc = b * c;
  double u = ac - bd, v = ad + bc;
  if (std::isnan(u) && std::isnan(v)) {
    auto box = [](double& z) { z = std::copysign(std::isinf(z) ? 1.0 : 0.0, z); };
    auto clear_nan = [](double& z) {
      if (std::isnan(z)) z = std::copysign(0.0, z);
    };
    bool marked = false;
    if (std::isinf(a) || std::isinf(b)) {
      box(a);
      box(b);
      clear_nan(c);
      clear_nan(d);
      marked = true;
    }
    if (std::isinf(c) || std::isinf(d)) {
      box(c);
      box(d);
      clear_nan(a);
      clear_nan(b);
      marked = true;
    }
    if (!marked && (std::isinf(ac) || std::isinf(bd) || std::isinf(ad) || std::isinf(bc))) {
      for (double* z : {&a, &b, &c, &d}) clear_nan(*z);
      marked = true;
    }
    if (marked) {
      u = kInf * (a * c - b * d);
      v = kInf * (a * d + b * c);
    }
  }
  return {u, v};
}

// C = beta·C + A·(alpha·B) column by column: c_i = beta·C(i,j), then for p
// ascending t = alpha·B(p,j) and c_i = c_i + t·A(i,p), parts added
// separately. A column is read whole before it is written.
void reference(int m, int n, int k, const Z* A, const Z* B, int ldb, Z* C, int ldc, Z alpha,
               Z beta) {
  std::vector<Z> s(m);
  for (int j = 0; j < n; ++j) {
    Z* c = C + static_cast<std::ptrdiff_t>(j) * ldc;
    const Z* b = B + static_cast<std::ptrdiff_t>(j) * ldb;
    for (int i = 0; i < m; ++i) s[i] = product(beta, c[i]);
    for (int p = 0; p < k; ++p) {
      const Z t = product(alpha, b[p]);
      for (int i = 0; i < m; ++i) {
        const Z q = product(t, A[i + p * m]);
        s[i].re = s[i].re + q.re;
        s[i].im = s[i].im + q.im;
      }
    }
    for (int i = 0; i < m; ++i) c[i] = s[i];
  }
}

std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Equal bits, or both NaN (which NaN comes out is not fixed).
bool same(double x, double y) { return (std::isnan(x) && std::isnan(y)) || bits(x) == bits(y); }

void expect_same(const std::vector<Z>& got, const std::vector<Z>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t e = 0; e < got.size(); ++e)
    if (!same(got[e].re, want[e].re) || !same(got[e].im, want[e].im)) {
      ADD_FAILURE() << what << ": value " << e << " is (" << got[e].re << ", " << got[e].im
                    << "), expected (" << want[e].re << ", " << want[e].im << ")";
      return;
    }
}

// Values of mixed magnitudes and signs, so that another order of the sums or
// a fused multiply-add changes the last bits.
double random_double(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  std::uniform_int_distribution<int> expo(-12, 12);
  return std::ldexp(mant(rng), expo(rng));
}

// One in `rarity` values (0: none) is a special one: a signed zero or
// infinity, a NaN, or a value whose products overflow or underflow.
double value(std::mt19937_64& rng, int rarity) {
  static const double special[] = {0.0, -0.0, kInf, -kInf, kNaN, 1e300, -1e300, 1e-300};
  if (rarity > 0 && std::uniform_int_distribution<int>(0, rarity - 1)(rng) == 0)
    return special[std::uniform_int_distribution<int>(0, 7)(rng)];
  return random_double(rng);
}

Z random_z(std::mt19937_64& rng, int rarity = 0) { return {value(rng, rarity), value(rng, rarity)}; }

// rows x cols values with leading dimension ld, the rows from `rows` to ld-1
// and the tail holding `pad`.
std::vector<Z> block(int rows, int cols, int ld, std::mt19937_64& rng, Z pad, int rarity = 0) {
  std::vector<Z> v(static_cast<std::size_t>(ld) * cols + 2, pad);
  for (int j = 0; j < cols; ++j)
    for (int i = 0; i < rows; ++i) v[i + static_cast<std::size_t>(j) * ld] = random_z(rng, rarity);
  return v;
}

const cplx* as_cplx(const Z* z) { return reinterpret_cast<const cplx*>(z); }
cplx* as_cplx(Z* z) { return reinterpret_cast<cplx*>(z); }
cplx to_cplx(Z z) { return {z.re, z.im}; }

std::string shape(int m, int k, int n) {
  return "m " + std::to_string(m) + " k " + std::to_string(k) + " n " + std::to_string(n);
}

// Runs BLASKernel::gemm and the reference on copies of one case and expects
// the same values in all of C's buffer, padding included. With `odd`, A, B
// and C start one double into their buffers (aligned to a double only).
struct Case {
  int m, k, n, ldb, ldc;
  std::vector<Z> A, B, C;
  Z alpha, beta;
};

void check(const Case& c, bool odd, const std::string& what) {
  // A exactly as long as the block: a read past it shows under a sanitizer.
  const std::size_t a_size = static_cast<std::size_t>(c.m) * c.k;
  const int shift = odd ? 1 : 0;
  std::vector<double> a(2 * a_size + shift), b(2 * c.B.size() + 1), out(2 * c.C.size() + 1);
  std::memcpy(a.data() + shift, c.A.data(), a_size * sizeof(Z));
  std::memcpy(b.data() + shift, c.B.data(), c.B.size() * sizeof(Z));
  std::memcpy(out.data() + shift, c.C.data(), c.C.size() * sizeof(Z));
  BLASKernel::gemm(c.m, c.n, c.k, reinterpret_cast<const cplx*>(a.data() + shift), c.m,
                   reinterpret_cast<const cplx*>(b.data() + shift), c.ldb,
                   reinterpret_cast<cplx*>(out.data() + shift), c.ldc, to_cplx(c.alpha),
                   to_cplx(c.beta));
  std::vector<Z> got(c.C.size());
  std::memcpy(got.data(), out.data() + shift, got.size() * sizeof(Z));
  std::vector<Z> want = c.C;
  reference(c.m, c.n, c.k, c.A.data(), c.B.data(), c.ldb, want.data(), c.ldc, c.alpha, c.beta);
  expect_same(got, want, what + " (" + shape(c.m, c.k, c.n) + ")");
}

// Every kernel shape and column count, B's padding NaN and C's a sentinel:
// rows 1 to 16 with every inner size of the table and some off it, and, with
// `beyond`, blocks of more rows.
template <typename MakeCase>
void for_every_shape(unsigned seed, MakeCase make, bool beyond = true) {
  std::vector<int> rows, inner(std::begin(kInner), std::end(kInner));
  for (int m = 1; m <= 16; ++m) rows.push_back(m);
  if (beyond) rows.insert(rows.end(), std::begin(kBeyond), std::end(kBeyond));
  inner.insert(inner.end(), std::begin(kOffTable), std::end(kOffTable));
  for_each_kernel_isa([&] {
    std::mt19937_64 rng(seed);
    for (int m : rows)
      for (int k : inner)
        for (int n : kColumns) make(rng, m, k, n);
  });
}

TEST(ComplexGemm, EveryShapeMatchesStatedOrder) {
  for_every_shape(11, [](std::mt19937_64& rng, int m, int k, int n) {
    Case c{m, k, n, k + 2, m + 3, {}, {}, {}, random_z(rng), random_z(rng)};
    c.A = block(m, k, m, rng, {0, 0});
    c.B = block(k, n, c.ldb, rng, {kNaN, kNaN});
    c.C = block(m, n, c.ldc, rng, {kSentinel, kSentinel});
    check(c, (m + k + n) % 2 == 1, "random values");
  });
}

// beta = 0 multiplies the old C: a NaN or an infinity there gives NaN in that
// element, whatever A and B hold; the other elements are A·(alpha·B) from
// signed zeros.
TEST(ComplexGemm, BetaZeroStillMultipliesC) {
  for_every_shape(12, [](std::mt19937_64& rng, int m, int k, int n) {
    Case c{m, k, n, k + 1, m + 2, {}, {}, {}, random_z(rng), {0.0, 0.0}};
    c.A = block(m, k, m, rng, {0, 0});
    c.B = block(k, n, c.ldb, rng, {kNaN, kNaN});
    c.C = block(m, n, c.ldc, rng, {kSentinel, kSentinel});
    const int i = (k + n) % m, j = n - 1;
    c.C[i + static_cast<std::size_t>(j) * c.ldc] = {kNaN, 0.0};
    c.C[static_cast<std::size_t>(j / 2) * c.ldc] = {kInf, 0.0};
    check(c, false, "beta = 0");
  });
}

// Infinities, NaNs, signed zeros and overflowing products here and there in
// A, B, C, alpha and beta: the recovery applies where both parts of a
// product come out NaN, and the columns without a NaN keep the fast result.
TEST(ComplexGemm, SpecialValuesFollowTheProductRule) {
  for_every_shape(13, [](std::mt19937_64& rng, int m, int k, int n) {
    const int rarity = 4 * (m + k);  // a few special values per call
    Case c{m, k, n, k + 1, m + 1, {}, {}, {}, random_z(rng, 6), random_z(rng, 6)};
    c.A = block(m, k, m, rng, {0, 0}, rarity);
    c.B = block(k, n, c.ldb, rng, {kNaN, kNaN}, rarity);
    c.C = block(m, n, c.ldc, rng, {kSentinel, kSentinel}, rarity);
    check(c, false, "special values");
  });
}

// The product rule's cases on the smallest shape and on a wide one, one and
// several columns: (alpha, B(0,j), A(0,0), beta, C(0,j)) -> C(0,j).
TEST(ComplexGemm, ProductRuleCases) {
  struct Rule {
    const char* what;
    Z alpha, b, a, beta, c, want;
  };
  const double nan = kNaN, inf = kInf;
  const Rule rules[] = {
      {"inf + inf i times 1 is recovered", {1, 0}, {inf, inf}, {2, 0}, {1, 0}, {0, 0}, {inf, inf}},
      {"A of inf + inf i times 1", {1, 0}, {1, 0}, {inf, inf}, {1, 0}, {0, 0}, {inf, inf}},
      {"one NaN part stands", {1, 0}, {1, 0}, {inf, 0}, {1, 0}, {0, 0}, {inf, nan}},
      {"inf + inf i times 1 + i: NaN + inf i", {1, 0}, {1, 1}, {inf, inf}, {1, 0}, {0, 0}, {nan, inf}},
      {"beta = 0 times inf", {1, 0}, {1, 0}, {1, 0}, {0, 0}, {inf, 0}, {nan, nan}},
      {"beta = 1 times 1 + inf i", {1, 0}, {0, 0}, {1, 0}, {1, 0}, {1, inf}, {nan, inf}},
      {"alpha = inf times B = 0", {inf, 0}, {0, 0}, {1, 0}, {1, 0}, {1, 1}, {nan, nan}},
      {"alpha = inf times 1 + i, A = 1 + i", {inf, 0}, {1, 1}, {1, 1}, {1, 0}, {1, 1}, {nan, inf}},
      {"alpha = inf times 1 + i, A = 1", {inf, 0}, {1, 1}, {1, 0}, {1, 0}, {1, 1}, {inf, inf}},
      {"-1 times +0, zero products: +0", {0, 0}, {1, 0}, {1, 0}, {-1, 0}, {0, 0}, {0, 0}},
      {"NaN in B", {1, 0}, {nan, 0}, {1, 0}, {1, 0}, {1, 1}, {nan, nan}},
  };
  for_each_kernel_isa([&] {
    for (const Rule& r : rules)
      for (int m : {1, 7})
        for (int n : {1, 4}) {
          // A of m x 1 with every row r.a; C rows below 0 are 1 + i.
          std::vector<Z> A(m, r.a), B(n, r.b), C(static_cast<std::size_t>(m) * n, {1, 1});
          for (int j = 0; j < n; ++j) C[static_cast<std::size_t>(j) * m] = r.c;
          BLASKernel::gemm(m, n, 1, as_cplx(A.data()), m, as_cplx(B.data()), 1,
                           as_cplx(C.data()), m, to_cplx(r.alpha), to_cplx(r.beta));
          for (int j = 0; j < n; ++j) {
            const Z got = C[static_cast<std::size_t>(j) * m];
            EXPECT_TRUE(same(got.re, r.want.re) && same(got.im, r.want.im))
                << r.what << " (m " << m << ", n " << n << "): got (" << got.re << ", " << got.im
                << ")";
          }
        }
  });
}

TEST(ComplexGemm, SumsRunLeftToRight) {
  for_each_kernel_isa([&] {
    for (int n : {1, 3}) {
      // m = 2, k = 27: 1 + 1e16 rounds to 1e16 before -1e16 comes.
      std::vector<Z> A(2 * 27, {0, 0}), B(27 * n, {1, 0}), C(2 * n, {1, 0});
      A[0] = {1e16, 0};
      A[2] = {-1e16, 0};
      BLASKernel::gemm(2, n, 27, as_cplx(A.data()), 2, as_cplx(B.data()), 27, as_cplx(C.data()),
                       2, {1, 0}, {1, 0});
      for (int j = 0; j < n; ++j) {
        EXPECT_EQ(C[2 * j].re, 0.0);
        EXPECT_EQ(C[2 * j + 1].re, 1.0);
      }
      // k = 2, every row: 1 + 2^53 rounds to 2^53.
      const double big = std::ldexp(1.0, 53);
      for (int m : {1, 6}) {
        std::vector<Z> A2(2 * m, {big, 0}), B2(2 * n, {1, 0}), C2(m * n, {1, 0});
        for (int i = 0; i < m; ++i) A2[m + i] = {-big, 0};
        BLASKernel::gemm(m, n, 2, as_cplx(A2.data()), m, as_cplx(B2.data()), 2,
                         as_cplx(C2.data()), m, {1, 0}, {1, 0});
        for (const Z& z : C2) EXPECT_EQ(z.re, 0.0) << "m " << m;
      }
    }
  });
}

// With n < 1 nothing is read (null A and B) or written.
TEST(ComplexGemm, NoColumnsTouchNothing) {
  std::vector<Z> C(12, {kSentinel, kSentinel});
  const std::vector<Z> untouched = C;
  for_each_kernel_isa([&] {
    for (int n : {0, -1, INT_MIN})
      for (int m = 1; m <= 10; ++m)
        for (int k : kInner)
          BLASKernel::gemm(m, n, k, nullptr, m, nullptr, k, as_cplx(C.data()), m, {1, 0}, {0, 0});
  });
  expect_same(C, untouched, "n < 1");
}

// Strides below the sizes are used as given: columns of B and C overlap, and
// each column of C is finished before the next is read (up to 16 rows: with
// more, such a C goes to BLAS).
TEST(ComplexGemm, OverlappingColumnsInColumnOrder) {
  for_every_shape(14, [](std::mt19937_64& rng, int m, int k, int n) {
    Case c{m, k, n, k / 2, m - 1, {}, {}, {}, random_z(rng), random_z(rng)};
    const int b_span = c.ldb * (n - 1) + k, c_span = c.ldc * (n - 1) + m;
    c.A = block(m, k, m, rng, {0, 0});
    c.B = block(b_span, 1, b_span, rng, {kNaN, kNaN});
    c.C = block(c_span, 1, c_span, rng, {kSentinel, kSentinel});
    check(c, false, "overlapping columns");
  }, false);
}

// (1 + 2^-30)(1 - 2^-30) rounds to 1, so 1·1 subtracted from it leaves 0; a
// fused multiply-add anywhere in a product would leave -2^-60.
TEST(ComplexGemm, NoFusedMultiplyAdd) {
  const double up = 1.0 + std::ldexp(1.0, -30), down = 1.0 - std::ldexp(1.0, -30);
  for_every_shape(16, [&](std::mt19937_64&, int m, int k, int n) {
    // beta·C = (0, 2); t_0 = alpha·B(0,j) = (down, 1) and t_0·A(i,0) =
    // (0, 2); every later t is zero.
    std::vector<Z> A(static_cast<std::size_t>(m) * k, {1, 1}),
        B(static_cast<std::size_t>(k) * n, {0, 0}), C(static_cast<std::size_t>(m) * n, {up, 1});
    for (int i = 0; i < m; ++i) A[i] = {up, 1};
    for (int j = 0; j < n; ++j) B[static_cast<std::size_t>(j) * k] = {down, 1};
    BLASKernel::gemm(m, n, k, as_cplx(A.data()), m, as_cplx(B.data()), k, as_cplx(C.data()), m,
                     {1, 0}, {down, 1});
    for (const Z& z : C)
      ASSERT_TRUE(bits(z.re) == bits(0.0) && z.im == 4.0)
          << shape(m, k, n) << ": (" << z.re << ", " << z.im << ")";
  });
}

// Many threads at once on shared A and B, each with its own C, fixed-size,
// any-k and beyond-table shapes mixed: the bits of the serial calls.
TEST(ComplexGemm, ConcurrentCallsFromThreads) {
  struct Job {
    int m, k, n;
    std::vector<Z> A, B, C;
  };
  std::mt19937_64 rng(15);
  std::vector<Job> jobs;
  for (int rep = 0; rep < 3; ++rep)
    for (int m : {1, 4, 5, 9, 13, 25})
      for (int k : {1, 4, 13, 42, 54, 70})
        for (int n : {1, 6}) {
          Job j{m, k, n, block(m, k, m, rng, {0, 0}), block(k, n, k, rng, {0, 0}),
                block(m, n, m, rng, {0, 0})};
          jobs.push_back(std::move(j));
        }
  auto run = [](Job& j) {
    for (int r = 0; r < 10; ++r)
      BLASKernel::gemm(j.m, j.n, j.k, as_cplx(j.A.data()), j.m, as_cplx(j.B.data()), j.k,
                       as_cplx(j.C.data()), j.m, {0.5, -0.25}, {-0.75, 0.125});
  };
  std::vector<Job> serial = jobs;
  for (Job& j : serial) run(j);
  const int count = static_cast<int>(jobs.size());
#pragma omp parallel for schedule(dynamic, 1) num_threads(4)
  for (int i = 0; i < count; ++i) run(jobs[i]);
  for (int i = 0; i < count; ++i)
    expect_same(jobs[i].C, serial[i].C, "threads " + shape(jobs[i].m, jobs[i].k, jobs[i].n));
}

}  // namespace
