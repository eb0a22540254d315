// Results of the complex gemv, gemv_adjoint and gemm_adjoint operations on
// their fixed-size path, bit for bit against plain loops on pairs of doubles
// in the prescribed order with the product rule written out here (plain
// formula, Annex G recovery when both parts are NaN), for every table shape,
// with finite data and with infinities, NaNs and signed zeros mixed in, with
// the kernels of every instruction set the CPU has.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kernel_isa.hpp"
#include "lorix/kernels/blas_kernel.hpp"

using lorix::BLASKernel;
using cplx = std::complex<double>;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// Marks the values a call must not write.
const cplx kSentinel(-12345.6789, 9876.54321);

struct Z {
  double re, im;
};

Z z(cplx v) { return {v.real(), v.imag()}; }
Z conj(Z v) { return {v.re, -v.im}; }
Z add(Z u, Z v) { return {u.re + v.re, u.im + v.im}; }

double unit_or_zero(double v) { return std::copysign(std::isinf(v) ? 1.0 : 0.0, v); }
double nan_to_zero(double v) { return std::isnan(v) ? std::copysign(0.0, v) : v; }

// The product rule: (a + bi)(c + di) = (ac − bd, ad + bc); when both parts
// are NaN, infinities are recovered as C99 Annex G (G.5.1) does.
Z mul(Z u, Z v) {
  double a = u.re, b = u.im, c = v.re, d = v.im;
  const double ac = a * c, bd = b * d, ad = a * d, bc = b * c;
  const Z p{ac - bd, ad + bc};
  if (!(std::isnan(p.re) && std::isnan(p.im))) return p;
  bool recalc = false;
  if (std::isinf(a) || std::isinf(b)) {
    a = unit_or_zero(a);
    b = unit_or_zero(b);
    c = nan_to_zero(c);
    d = nan_to_zero(d);
    recalc = true;
  }
  if (std::isinf(c) || std::isinf(d)) {
    c = unit_or_zero(c);
    d = unit_or_zero(d);
    a = nan_to_zero(a);
    b = nan_to_zero(b);
    recalc = true;
  }
  if (!recalc && (std::isinf(ac) || std::isinf(bd) || std::isinf(ad) || std::isinf(bc))) {
    a = nan_to_zero(a);
    b = nan_to_zero(b);
    c = nan_to_zero(c);
    d = nan_to_zero(d);
    recalc = true;
  }
  if (!recalc) return p;
  return {kInf * (a * c - b * d), kInf * (a * d + b * c)};
}

// gemv: y_i = beta·y_i, then y_i = y_i + (alpha·x_j)·A(i,j) for j ascending.
void ref_gemv(int m, int n, const cplx* A, const cplx* x, cplx* y, cplx alpha, cplx beta) {
  for (int i = 0; i < m; ++i) {
    Z v = mul(z(beta), z(y[i]));
    for (int j = 0; j < n; ++j) v = add(v, mul(mul(z(alpha), z(x[j])), z(A[i + j * m])));
    y[i] = cplx(v.re, v.im);
  }
}

// gemv_adjoint: s = +0 + Σ_i x_i·conj(A(i,j)) (i ascending), y_j = s·alpha + beta·y_j.
void ref_gemv_adjoint(int m, int n, const cplx* A, const cplx* x, cplx* y, cplx alpha,
                      cplx beta) {
  for (int j = 0; j < n; ++j) {
    Z s{0.0, 0.0};
    for (int i = 0; i < m; ++i) s = add(s, mul(z(x[i]), conj(z(A[i + j * m]))));
    const Z v = add(mul(s, z(alpha)), mul(z(beta), z(y[j])));
    y[j] = cplx(v.re, v.im);
  }
}

std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// NaN equals any NaN; everything else, signed zeros included, bit for bit.
bool same(double a, double b) { return std::isnan(a) ? std::isnan(b) : bits(a) == bits(b); }

std::string show(cplx v) {
  std::ostringstream os;
  os.precision(17);
  os << v;
  return os.str();
}

void expect_same(const std::vector<cplx>& got, const std::vector<cplx>& want,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    if (!same(got[i].real(), want[i].real()) || !same(got[i].imag(), want[i].imag())) {
      ADD_FAILURE() << what << ": element " << i << " is " << show(got[i]) << ", expected "
                    << show(want[i]);
      return;
    }
}

// Random complex values of mixed magnitudes (so that another order of
// operations or a fused multiply-add shows in the last bits); with `special`
// about one part in twelve is an infinity, a NaN, a signed zero or huge.
struct Values {
  std::mt19937_64 rng;
  bool special = false;

  double part() {
    static const double specials[] = {kInf, -kInf, kNaN, 0.0, -0.0, 1e300, -1e300};
    if (special && std::uniform_int_distribution<int>(0, 11)(rng) == 0)
      return specials[std::uniform_int_distribution<int>(0, 6)(rng)];
    return std::ldexp(std::uniform_real_distribution<double>(-1.0, 1.0)(rng),
                      std::uniform_int_distribution<int>(-12, 12)(rng));
  }
  cplx value() {
    const double re = part();
    return cplx(re, part());
  }
  // count values followed by `pad` copies of fill.
  std::vector<cplx> vec(int count, int pad = 0, cplx fill = cplx(kNaN, kNaN)) {
    std::vector<cplx> v(count + pad, fill);
    for (int i = 0; i < count; ++i) v[i] = value();
    return v;
  }
  // alpha and beta: random, or one of 1, 0, i.
  cplx factor(int pick) {
    switch (pick % 4) {
      case 1: return cplx(1.0, 0.0);
      case 2: return cplx(0.0, 0.0);
      case 3: return cplx(0.0, 1.0);
      default: return value();
    }
  }
};

std::string shape(const char* op, int s1, int s2, bool special) {
  return std::string(op) + " (" + std::to_string(s1) + ", " + std::to_string(s2) + ")" +
         (special ? " with special values" : "");
}

using VectorOp = void (*)(int, int, const cplx*, int, const cplx*, cplx*, cplx, cplx);
using VectorRef = void (*)(int, int, const cplx*, const cplx*, cplx*, cplx, cplx);

// Every (m, n) of 1..16 x 1..16, finite and with special values; x is
// followed by NaNs (a read past its end would show) and y by sentinels.
void check_every_vector_pair(VectorOp op, VectorRef ref, bool adjoint, const char* name) {
  Values val{std::mt19937_64(adjoint ? 21 : 11)};
  for (bool special : {false, true}) {
    val.special = special;
    for (int m = 1; m <= 16; ++m)
      for (int n = 1; n <= 16; ++n) {
        const int in = adjoint ? m : n, out = adjoint ? n : m;
        const std::vector<cplx> A = val.vec(m * n, 2), x = val.vec(in, 2);
        std::vector<cplx> y = val.vec(out, 3, kSentinel), want = y;
        const cplx alpha = val.factor(m + 2 * n), beta = val.factor(m * n + 1);
        ref(m, n, A.data(), x.data(), want.data(), alpha, beta);
        op(m, n, A.data(), m, x.data(), y.data(), alpha, beta);
        expect_same(y, want, shape(name, m, n, special));
      }
  }
}

TEST(KernelsComplex, GemvEveryPairMatchesReference) {
  for_each_kernel_isa([] {
    check_every_vector_pair(static_cast<VectorOp>(&BLASKernel::gemv), ref_gemv, false, "gemv");
  });
}

TEST(KernelsComplex, GemvAdjointEveryPairMatchesReference) {
  for_each_kernel_isa([] {
    check_every_vector_pair(static_cast<VectorOp>(&BLASKernel::gemv_adjoint), ref_gemv_adjoint,
                            true, "gemv_adjoint");
  });
}

// Sizes of gemm_adjoint's tests: every k and m of the table (1 to 16), and
// beyond it: more rows than the table (chunks of rows), inner sizes that
// the run-time kernel packs (up to 64) and larger ones.
std::vector<int> gemm_adjoint_sizes() {
  std::vector<int> sizes;
  for (int s = 1; s <= 16; ++s) sizes.push_back(s);
  for (int s : {17, 24, 33, 64, 70}) sizes.push_back(s);
  return sizes;
}

// gemm_adjoint(k, n, m): C (m x n, ldc) = beta·C + alpha·Aᴴ·B, A of k x m,
// column by column; rows m..ldc-1 of C keep their sentinels.
TEST(KernelsComplex, GemmAdjointEveryPairMatchesReference) {
  const std::vector<int> sizes = gemm_adjoint_sizes();
  for_each_kernel_isa([&] {
    Values val{std::mt19937_64(31)};
    for (bool special : {false, true}) {
      val.special = special;
      for (int k : sizes)
        for (int m : sizes) {
          const int n = 1 + (k + 2 * m) % 4, ldb = k + 2, ldc = m + 3;
          const std::vector<cplx> A = val.vec(k * m, 2);
          std::vector<cplx> B(static_cast<std::size_t>(ldb) * n + 2, cplx(kNaN, kNaN));
          std::vector<cplx> C(static_cast<std::size_t>(ldc) * n + 2, kSentinel);
          for (int j = 0; j < n; ++j) {
            for (int p = 0; p < k; ++p) B[p + j * ldb] = val.value();
            for (int i = 0; i < m; ++i) C[i + j * ldc] = val.value();
          }
          const cplx alpha = val.factor(k + m), beta = val.factor(k * m + 1);
          std::vector<cplx> want = C;
          for (int j = 0; j < n; ++j)
            ref_gemv_adjoint(k, m, A.data(), B.data() + j * ldb, want.data() + j * ldc, alpha,
                             beta);
          BLASKernel::gemm_adjoint(k, n, m, A.data(), k, B.data(), ldb, C.data(), ldc, alpha, beta);
          expect_same(C, want, shape("gemm_adjoint", k, m, special));
        }
    }
  });
}

// gemm_adjoint over many columns, as the products with a multivector call it:
// every (k, m) of the table and some beyond, column counts that fill passes
// of several columns and leave some over (1 to 9, 16, 37), strides above
// the sizes, blocks at every alignment, against gemv_adjoint's reference applied to each column in
// turn. Finite values; special values everywhere; one special value in a
// finite call (its pass alone leaves the fast path); and columns of C that
// overlap (ldc < m), which must come out in column order.
TEST(KernelsComplex, GemmAdjointManyColumnsMatchesReference) {
  enum class Mode { finite, special, one_special, overlapping };
  const Mode modes[] = {Mode::finite, Mode::special, Mode::one_special, Mode::overlapping};
  const char* names[] = {"finite", "special values", "one special value", "overlapping columns"};
  const int columns[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 37};
  const std::vector<int> sizes = gemm_adjoint_sizes();
  for_each_kernel_isa([&] {
    Values val{std::mt19937_64(51)};
    for (Mode mode : modes) {
      val.special = mode == Mode::special;
      for (int k : sizes)
        for (int m : sizes)
          for (int n : columns) {
            const int ldb = k + 1 + n % 3;
            const int ldc = mode == Mode::overlapping ? (k + n) % m : m + 1 + k % 2;
            const int shift = (k + m + n) % 4;  // values before B and C in their buffers
            const std::size_t b_size = shift + static_cast<std::size_t>(ldb) * n + 2;
            const std::size_t c_size = shift + static_cast<std::size_t>(ldc) * (n - 1) + m + 2;
            std::vector<cplx> A = val.vec(k * m, 2), B(b_size, cplx(kNaN, kNaN)),
                C(c_size, kSentinel);
            for (int j = 0; j < n; ++j) {
              for (int p = 0; p < k; ++p) B[shift + p + j * ldb] = val.value();
              for (int i = 0; i < m; ++i) C[shift + i + j * ldc] = val.value();
            }
            if (mode == Mode::one_special) {
              const cplx specials[] = {{kNaN, 0.0}, {kInf, 0.0}, {0.0, -kInf}, {1e300, 1e300}};
              const cplx v = specials[std::uniform_int_distribution<int>(0, 3)(val.rng)];
              auto pick = [&](int count) {
                return std::uniform_int_distribution<int>(0, count - 1)(val.rng);
              };
              switch (pick(3)) {
                case 0: A[pick(k * m)] = v; break;
                case 1: B[shift + pick(k) + pick(n) * ldb] = v; break;
                default: C[shift + pick(m) + pick(n) * ldc] = v; break;
              }
            }
            const cplx alpha = val.factor(k + m + n), beta = val.factor(k * m + n + 1);
            std::vector<cplx> want = C;
            for (int j = 0; j < n; ++j)
              ref_gemv_adjoint(k, m, A.data(), B.data() + shift + j * ldb,
                               want.data() + shift + j * ldc, alpha, beta);
            BLASKernel::gemm_adjoint(k, n, m, A.data(), k, B.data() + shift, ldb,
                                     C.data() + shift, ldc, alpha, beta);
            expect_same(C, want,
                        std::string("gemm_adjoint (") + std::to_string(k) + ", " +
                            std::to_string(m) + ") n " + std::to_string(n) + ", " +
                            names[static_cast<int>(mode)]);
          }
    }
  });
}

// With n < 1 the fixed-size path of gemm_adjoint reads nothing (null A and
// B) and writes nothing.
TEST(KernelsComplex, GemmAdjointWithoutColumnsTouchesNothing) {
  std::vector<cplx> C(12, kSentinel);
  const std::vector<cplx> untouched = C;
  const cplx one(1.0, 0.0);
  for (int n : {0, -1})
    for (int k = 1; k <= 16; ++k)
      for (int m = 1; m <= 16; ++m)
        BLASKernel::gemm_adjoint(k, n, m, nullptr, k, nullptr, k, C.data(), m, one, one);
  expect_same(C, untouched, "n < 1");
}

// a = 1 + 2^-30: the real part of (a + ai)(a + ai) is a·a − a·a, exactly +0
// unless the two products are fused. One case per family and per row count,
// so that every lane layout of the kernels is covered.
TEST(KernelsComplex, NoFusedMultiplyAdd) {
  for_each_kernel_isa([&] {
    const double a = 1.0 + std::ldexp(1.0, -30);
    const cplx one(1.0, 0.0), zero(0.0, 0.0), aa(a, a), ac(a, -a);  // ac = conj(aa)
    for (int s = 1; s <= 16; ++s) {
      // gemv: t = 1·(a + ai), y_i = 0·y_i + t·(a + ai)
      const std::vector<cplx> A(s, aa), x(1, aa);
      std::vector<cplx> y(s, cplx(3.0, 3.0));
      BLASKernel::gemv(s, 1, A.data(), s, x.data(), y.data(), one, zero);
      for (const cplx& v : y) EXPECT_EQ(bits(v.real()), bits(0.0)) << "gemv m = " << s;
      // gemv_adjoint: y_j = (+0 + x_0·conj(a − ai))·1 + 0·y_j
      const std::vector<cplx> At(s, ac), xt(1, aa);
      std::vector<cplx> yt(s, cplx(3.0, 3.0));
      BLASKernel::gemv_adjoint(1, s, At.data(), 1, xt.data(), yt.data(), one, zero);
      for (const cplx& v : yt) EXPECT_EQ(bits(v.real()), bits(0.0)) << "gemv_adjoint n = " << s;
      // the same for every row count of gemv_adjoint: x = (a + ai, 0, 0, ...)
      std::vector<cplx> Ar(s, zero), xr(s, zero), yr(1, cplx(3.0, 3.0));
      Ar[0] = ac;
      xr[0] = aa;
      BLASKernel::gemv_adjoint(s, 1, Ar.data(), s, xr.data(), yr.data(), one, zero);
      EXPECT_EQ(bits(yr[0].real()), bits(0.0)) << "gemv_adjoint m = " << s;
      if (s > 10) continue;
      std::vector<cplx> C(s * 2, cplx(3.0, 3.0));
      const std::vector<cplx> B(2, aa);
      BLASKernel::gemm_adjoint(1, 2, s, At.data(), 1, B.data(), 1, C.data(), s, one, zero);
      for (const cplx& v : C) EXPECT_EQ(bits(v.real()), bits(0.0)) << "gemm_adjoint m = " << s;
    }
  });
}

// The special values the operations' definitions single out, each on a small
// and a large shape.
TEST(KernelsComplex, SpecialValues) {
  for_each_kernel_isa([&] {
    const cplx one(1.0, 0.0), zero(0.0, 0.0);
    auto is_nan_nan = [](cplx v) { return std::isnan(v.real()) && std::isnan(v.imag()); };
    for (int s : {1, 3, 9, 16}) {
      SCOPED_TRACE("size " + std::to_string(s));
      // beta = 0 turns (NaN + 1i), (+inf + 0i) into NaN + NaN i; finite y gives A·x.
      {
        const std::vector<cplx> A(s * 2, cplx(1.0, 1.0)), x(std::max(s, 2), cplx(0.5, 0.0));
        std::vector<cplx> y(s, cplx(7.0, 7.0));
        y[0] = cplx(kNaN, 1.0);
        y[s - 1] = cplx(kInf, 0.0);
        std::vector<cplx> yt = y;
        BLASKernel::gemv(s, 2, A.data(), s, x.data(), y.data(), one, zero);
        BLASKernel::gemv_adjoint(2, s, A.data(), 2, x.data(), yt.data(), one, zero);
        EXPECT_TRUE(is_nan_nan(y[0]) && is_nan_nan(y[s - 1]));
        EXPECT_TRUE(is_nan_nan(yt[0]) && is_nan_nan(yt[s - 1]));
        if (s > 2) {
          EXPECT_EQ(y[1], cplx(1.0, 1.0));
          EXPECT_EQ(yt[1], cplx(1.0, -1.0));
        }
      }
      // beta = 1 is no identity for infinite parts: 1·(+inf + 0i) = +inf + NaN i,
      // 1·(0 + inf i) = NaN + inf i (one NaN part stands).
      {
        const std::vector<cplx> A(s * 2, one), x(s, zero);
        std::vector<cplx> y = {cplx(kInf, 0.0), cplx(0.0, kInf)};
        BLASKernel::gemv_adjoint(s, 2, A.data(), s, x.data(), y.data(), one, one);
        EXPECT_TRUE(y[0].real() == kInf && std::isnan(y[0].imag())) << show(y[0]);
        EXPECT_TRUE(std::isnan(y[1].real()) && y[1].imag() == kInf) << show(y[1]);
      }
      // alpha = inf + inf i, x_0 = 2, A(i, 0) = 1: every y_i = inf + inf i (recovered).
      {
        const std::vector<cplx> A(s, one), x(1, cplx(2.0, 0.0));
        std::vector<cplx> y(s, zero);
        BLASKernel::gemv(s, 1, A.data(), s, x.data(), y.data(), cplx(kInf, kInf), one);
        for (const cplx& v : y) EXPECT_EQ(v, cplx(kInf, kInf));
      }
      // A(i, 0) = inf + inf i, x_0 = 1 + i: (1 + i)(inf + inf i) = NaN + inf i stands.
      {
        const std::vector<cplx> A(s, cplx(kInf, kInf)), x(1, cplx(1.0, 1.0));
        std::vector<cplx> y(s, zero);
        BLASKernel::gemv(s, 1, A.data(), s, x.data(), y.data(), one, one);
        for (const cplx& v : y) EXPECT_TRUE(std::isnan(v.real()) && v.imag() == kInf);
      }
      // x_0 = +inf: y_i = inf + NaN i; an infinity in A(0, 0) reaches y_0 alone.
      {
        std::vector<cplx> A(s, one);
        const std::vector<cplx> x(1, cplx(kInf, 0.0));
        std::vector<cplx> y(s, zero);
        BLASKernel::gemv(s, 1, A.data(), s, x.data(), y.data(), one, one);
        for (const cplx& v : y) EXPECT_TRUE(v.real() == kInf && std::isnan(v.imag()));
        A[0] = cplx(kInf, 0.0);
        const std::vector<cplx> x1(1, one);
        std::vector<cplx> y1(s, zero);
        BLASKernel::gemv(s, 1, A.data(), s, x1.data(), y1.data(), one, one);
        EXPECT_TRUE(y1[0].real() == kInf && std::isnan(y1[0].imag()));
        for (int i = 1; i < s; ++i) EXPECT_EQ(y1[i], one);
      }
      // No term is skipped for a zero factor: x_0 = 0 with column 0 of A NaN.
      {
        std::vector<cplx> A(s * 2, one);
        for (int i = 0; i < s; ++i) A[i] = cplx(kNaN, 0.0);
        const std::vector<cplx> x = {zero, one};
        std::vector<cplx> y(s, cplx(5.0, 5.0));
        BLASKernel::gemv(s, 2, A.data(), s, x.data(), y.data(), one, one);
        for (const cplx& v : y) EXPECT_TRUE(is_nan_nan(v));
      }
      // gemv_adjoint: A(0, 0) = +inf − inf i, x_i = 1: the term and s·alpha are
      // recovered, y_0 = inf + inf i; A(0, 0) = +inf + 0i gives inf + NaN i.
      {
        std::vector<cplx> A(s, zero);
        A[0] = cplx(kInf, -kInf);
        const std::vector<cplx> x(s, one);
        std::vector<cplx> y(1, zero);
        BLASKernel::gemv_adjoint(s, 1, A.data(), s, x.data(), y.data(), one, zero);
        EXPECT_EQ(y[0], cplx(kInf, kInf));
        A[0] = cplx(kInf, 0.0);
        y[0] = zero;
        BLASKernel::gemv_adjoint(s, 1, A.data(), s, x.data(), y.data(), one, zero);
        EXPECT_TRUE(y[0].real() == kInf && std::isnan(y[0].imag())) << show(y[0]);
      }
      // Signed zeros: every term −0 + 0i, the sum starts at +0: y_j = +0 + 0i.
      {
        const std::vector<cplx> A(s * 2, cplx(0.0, -0.0)), x(s, cplx(-1.0, 1.0));
        std::vector<cplx> y(2, cplx(-0.0, 0.0));
        BLASKernel::gemv_adjoint(s, 2, A.data(), s, x.data(), y.data(), one, one);
        for (const cplx& v : y) {
          EXPECT_EQ(bits(v.real()), bits(0.0));
          EXPECT_EQ(bits(v.imag()), bits(0.0));
        }
      }
    }
    // Order of terms of gemv_adjoint: x = (1e16, 1, 1) gives 1e16, (1, 1, 1e16) gives 1e16 + 2.
    {
      const std::vector<cplx> A(3, cplx(1.0, 0.0));
      std::vector<cplx> x = {1e16, 1.0, 1.0}, y(1, 0.0);
      BLASKernel::gemv_adjoint(3, 1, A.data(), 3, x.data(), y.data(), one, zero);
      EXPECT_EQ(y[0], cplx(1e16, 0.0));
      x = {1.0, 1.0, 1e16};
      BLASKernel::gemv_adjoint(3, 1, A.data(), 3, x.data(), y.data(), one, zero);
      EXPECT_EQ(y[0], cplx(1e16 + 2, 0.0));
    }
    // Order of columns of gemv: x = (1, 1e16, −1e16) with A = 1 gives 0.
    {
      const std::vector<cplx> A(6, cplx(1.0, 0.0)), x = {1.0, 1e16, -1e16};
      std::vector<cplx> y(2, 0.0);
      BLASKernel::gemv(2, 3, A.data(), 2, x.data(), y.data(), one, one);
      EXPECT_EQ(y[0], zero);
      EXPECT_EQ(y[1], zero);
    }
    // The worked example: A = (1 + 2i, 3 − i), x = (1 + i, 2), y = 1: 10 + i.
    {
      const std::vector<cplx> A = {{1.0, 2.0}, {3.0, -1.0}}, x = {{1.0, 1.0}, {2.0, 0.0}};
      std::vector<cplx> y(1, one);
      BLASKernel::gemv_adjoint(2, 1, A.data(), 2, x.data(), y.data(), one, one);
      EXPECT_EQ(y[0], cplx(10.0, 1.0));
    }
    // gemm_adjoint: k = 9, B(p, 0) = −0 + 0i, A(p, 0) = 1 − i, C = −0 + 0i: +0 + 0i.
    {
      const std::vector<cplx> A(9, cplx(1.0, -1.0)), B(9, cplx(-0.0, 0.0));
      cplx c(-0.0, 0.0);
      BLASKernel::gemm_adjoint(9, 1, 1, A.data(), 9, B.data(), 9, &c, 1, one, one);
      EXPECT_EQ(bits(c.real()), bits(0.0));
      EXPECT_EQ(bits(c.imag()), bits(0.0));
    }
  });
}

// Many threads at once, each with its own output: the same bits as serial calls.
TEST(KernelsComplex, ConcurrentCallsFromThreads) {
  struct Job {
    int m, n;
    std::vector<cplx> A, x, xt, y, yt, C;
  };
  Values val{std::mt19937_64(41)};
  std::vector<Job> jobs;
  for (int rep = 0; rep < 3; ++rep)
    for (int m : {1, 2, 5, 8, 9, 13, 16})
      for (int n : {1, 3, 10, 16})
        jobs.push_back(Job{m, n, val.vec(m * n), val.vec(n), val.vec(m * 2), val.vec(m),
                           val.vec(n), val.vec(n * 2)});
  const cplx alpha(0.75, -0.5), beta(1.0, 0.25);
  auto run = [&](Job& j) {
    BLASKernel::gemv(j.m, j.n, j.A.data(), j.m, j.x.data(), j.y.data(), alpha, beta);
    BLASKernel::gemv_adjoint(j.m, j.n, j.A.data(), j.m, j.xt.data(), j.yt.data(), alpha, beta);
    BLASKernel::gemm_adjoint(j.m, 2, j.n, j.A.data(), j.m, j.xt.data(), j.m, j.C.data(), j.n,
                             alpha, beta);
  };
  std::vector<Job> serial = jobs;
  for (Job& j : serial)
    for (int r = 0; r < 10; ++r) run(j);
  const int count = static_cast<int>(jobs.size());
#pragma omp parallel for schedule(dynamic, 1) num_threads(4)
  for (int i = 0; i < count; ++i)
    for (int r = 0; r < 10; ++r) run(jobs[i]);
  for (int i = 0; i < count; ++i) {
    const std::string what = shape("threads", jobs[i].m, jobs[i].n, false);
    expect_same(jobs[i].y, serial[i].y, what);
    expect_same(jobs[i].yt, serial[i].yt, what);
    expect_same(jobs[i].C, serial[i].C, what);
  }
}

}  // namespace
