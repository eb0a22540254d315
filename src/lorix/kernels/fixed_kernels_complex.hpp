// Fixed-size kernels for complex blocks, the fast path of BLASKernel.
//
// Sizes (both compile-time; one instance per pair, M and N in 1..16):
//   gemv_fixed<cplx, M, N>          y (M) = beta·y + alpha·A·x,   x of N values
//   gemv_adjoint_fixed<cplx, M, N>  y (N) = alpha·Aᴴ·x + beta·y,  x of M values
// A is M x N, packed (leading dimension M). gemm_adjoint runs
// gemv_adjoint_fixed<K, M> (K, M up to 10) on each column in turn.
//
// Order of operations, per output element, every product and sum rounded:
//   gemv:          y_i = beta·y_i; then for j = 0, 1, ...: t_j = alpha·x_j,
//                  y_i = y_i + t_j·A(i,j)
//   gemv_adjoint:  s = +0; s = s + x_i·conj(A(i,j)) for i = 0, 1, ...;
//                  y_j = s·alpha + beta·y_j (the old y_j)
// Sums add real and imaginary parts separately. Every product follows
// complex_product.hpp (plain formula; the Annex G recovery when a part is
// NaN); alpha and beta are never tested, so beta = 0 still multiplies y.
//
// Why the order is fixed: results must be reproducible bit for bit and
// comparable with a plain loop. The kernels evaluate the plain formula with
// one complex value per two-lane register, separate SSE2 multiplies and adds
// (default target, -ffp-contract=off: never a fused multiply-add). They test
// only the finished outputs for NaN: a NaN part of any product reaches every
// output it feeds (a NaN factor t_j or s spoils both parts of the next
// product, and sums keep a NaN), so an output without NaN had no product that
// needed the recovery. An output with a NaN part is recomputed alone, out of
// line, by the scalar rule from the inputs, which are still untouched.
#pragma once

#include <complex>
#include <cstddef>
#include <type_traits>

#include "lorix/kernels/complex_kernel_tables.hpp"
#include "lorix/kernels/complex_product.hpp"
#include "lorix/kernels/fixed_kernels.hpp"

namespace lorix {

namespace complex_fixed_detail {

using cplx = std::complex<double>;
using fixed_detail::load2;
using fixed_detail::store2;
using fixed_detail::v2d;
typedef long long v2i __attribute__((vector_size(16)));

template <typename T>
constexpr void require_complex() {
  static_assert(std::is_same<T, cplx>::value,
                "complex fixed-size kernels exist for std::complex<double> only");
}

// std::complex<double> is two doubles, real part first.
inline const double* parts(const cplx* p) { return reinterpret_cast<const double*>(p); }
inline double* parts(cplx* p) { return reinterpret_cast<double*>(p); }

inline v2d vec(cplx z) { return v2d{z.real(), z.imag()}; }
inline v2d swap2(v2d v) { return __builtin_shufflevector(v, v, 1, 0); }
inline v2d low2(v2d v) { return __builtin_shufflevector(v, v, 0, 0); }
inline v2d high2(v2d v) { return __builtin_shufflevector(v, v, 1, 1); }
// Sign-bit flips, exact for every value.
inline v2d negate_lane0(v2d v) { return (v2d)((v2i)v ^ (v2i)v2d{-0.0, 0.0}); }
inline v2d negate_lane1(v2d v) { return (v2d)((v2i)v ^ (v2i)v2d{0.0, -0.0}); }
inline bool has_nan(v2d v) {
  const v2i m = v != v;
  return (m[0] | m[1]) != 0;
}

// The first factor k of products k·z, z = (zr, zi) in a register:
// k·z = (kr·zr − ki·zi, kr·zi + ki·zr) = re·z + im·swap(z).
struct Factor {
  v2d re, im;  // (kr, kr) and (−ki, ki)
};
inline Factor factor(v2d k) { return {low2(k), negate_lane0(high2(k))}; }
inline v2d times(const Factor& k, v2d z) { return k.re * z + k.im * swap2(z); }

// Row i of gemv by the scalar rule, after the fast path met a NaN there.
__attribute__((noinline, cold)) inline void gemv_row_by_rule(int M, int N, const double* A,
                                                             const double* x, double* y, int i,
                                                             cplx alpha, cplx beta) {
  ComplexParts v = complex_product(beta.real(), beta.imag(), y[2 * i], y[2 * i + 1]);
  for (int j = 0; j < N; ++j) {
    const ComplexParts t = complex_product(alpha.real(), alpha.imag(), x[2 * j], x[2 * j + 1]);
    const double* a = A + 2 * (static_cast<std::ptrdiff_t>(j) * M + i);
    const ComplexParts p = complex_product(t.re, t.im, a[0], a[1]);
    v.re = v.re + p.re;
    v.im = v.im + p.im;
  }
  y[2 * i] = v.re;
  y[2 * i + 1] = v.im;
}

// Output y_j of gemv_adjoint by the scalar rule; a is column j of A.
__attribute__((noinline, cold)) inline void gemv_adjoint_output_by_rule(int M, const double* a,
                                                                        const double* x,
                                                                        double* yj, cplx alpha,
                                                                        cplx beta) {
  double sr = 0.0, si = 0.0;
  for (int i = 0; i < M; ++i) {
    const ComplexParts p = complex_product(x[2 * i], x[2 * i + 1], a[2 * i], -a[2 * i + 1]);
    sr = sr + p.re;
    si = si + p.im;
  }
  const ComplexParts t = complex_product(sr, si, alpha.real(), alpha.imag());
  const ComplexParts u = complex_product(beta.real(), beta.imag(), yj[0], yj[1]);
  yj[0] = t.re + u.re;
  yj[1] = t.im + u.im;
}

// Rows R0 .. R0 + RC − 1 of gemv_fixed<M, N>: their running values stay in
// registers and are stored at the end.
template <int M, int N, int R0, int RC>
inline void gemv_rows(const double* A, const double* x, double* y, cplx alpha, cplx beta) {
  const Factor al = factor(vec(alpha)), be = factor(vec(beta));
  v2d acc[RC];
  for (int r = 0; r < RC; ++r) acc[r] = times(be, load2(y + 2 * (R0 + r)));
  for (int j = 0; j < N; ++j) {
    const Factor t = factor(times(al, load2(x + 2 * j)));
    const double* a = A + 2 * (j * M + R0);
    for (int r = 0; r < RC; ++r) acc[r] = acc[r] + times(t, load2(a + 2 * r));
  }
  v2d any = acc[0];
  for (int r = 1; r < RC; ++r) any = any + acc[r];  // NaN if any part is
  if (__builtin_expect(has_nan(any), 0)) {
    for (int r = 0; r < RC; ++r) {
      if (has_nan(acc[r])) gemv_row_by_rule(M, N, A, x, y, R0 + r, alpha, beta);
      else store2(y + 2 * (R0 + r), acc[r]);
    }
    return;
  }
  for (int r = 0; r < RC; ++r) store2(y + 2 * (R0 + r), acc[r]);
}

// Rows in passes of at most eight (sixteen registers), as even as possible.
template <int M, int N, int R0>
inline void gemv_passes(const double* A, const double* x, double* y, cplx alpha, cplx beta) {
  constexpr int kPasses = (M + 7) / 8;
  constexpr int kRows = (M + kPasses - 1) / kPasses;
  constexpr int RC = M - R0 < kRows ? M - R0 : kRows;
  gemv_rows<M, N, R0, RC>(A, x, y, alpha, beta);
  if constexpr (R0 + RC < M) gemv_passes<M, N, R0 + RC>(A, x, y, alpha, beta);
}

// Outputs J0 .. of gemv_adjoint_fixed<M, N>, four at a time so that four
// independent sums are in flight. xre[i] = (xr, −xr) and xim[i] = (xi, xi),
// so that x_i·conj(A) = (xr·ar + xi·ai, −xr·ai + xi·ar) = xre·A + xim·swap(A).
template <int M, int N, int J0>
inline void gemv_adjoint_outputs(const double* A, const double* x, const v2d* xre,
                                 const v2d* xim, double* y, cplx alpha, cplx beta) {
  constexpr int G = N - J0 < 4 ? N - J0 : 4;
  v2d s[G];
  for (int g = 0; g < G; ++g) s[g] = v2d{0.0, 0.0};
  for (int i = 0; i < M; ++i)
    for (int g = 0; g < G; ++g) {
      const v2d a = load2(A + 2 * ((J0 + g) * M + i));
      s[g] = s[g] + (xre[i] * a + xim[i] * swap2(a));
    }
  const Factor al = factor(vec(alpha)), be = factor(vec(beta));
  for (int g = 0; g < G; ++g) {
    double* yj = y + 2 * (J0 + g);
    const v2d out = times(al, s[g]) + times(be, load2(yj));
    if (__builtin_expect(has_nan(out), 0))
      gemv_adjoint_output_by_rule(M, A + 2 * (J0 + g) * M, x, yj, alpha, beta);
    else store2(yj, out);
  }
  if constexpr (J0 + G < N) gemv_adjoint_outputs<M, N, J0 + G>(A, x, xre, xim, y, alpha, beta);
}

}  // namespace complex_fixed_detail

// y (M values) = beta·y + alpha·A·x, A of M x N packed, x of N values.
template <typename T, int M, int N>
void gemv_fixed(const T* A, const T* x, T* y, T alpha, T beta) {
  using namespace complex_fixed_detail;
  require_complex<T>();
  gemv_passes<M, N, 0>(parts(A), parts(x), parts(y), alpha, beta);
}

// y (N values) = alpha·Aᴴ·x + beta·y, A of M x N packed, x of M values.
template <typename T, int M, int N>
void gemv_adjoint_fixed(const T* A, const T* x, T* y, T alpha, T beta) {
  using namespace complex_fixed_detail;
  require_complex<T>();
  const double* xd = parts(x);
  v2d xre[M], xim[M];
  for (int i = 0; i < M; ++i) {
    const v2d v = load2(xd + 2 * i);
    xre[i] = negate_lane1(low2(v));
    xim[i] = high2(v);
  }
  gemv_adjoint_outputs<M, N, 0>(parts(A), xd, xre, xim, parts(y), alpha, beta);
}

// Builders of the complex dispatch-table rows (see complex_kernel_tables.hpp).
namespace kernel_tables {

template <int M, int N>
struct ZGemvEntry {
  static constexpr ZGemvFn get() {
    if constexpr (N >= 1) return &gemv_fixed<std::complex<double>, M, N>;
    else return nullptr;
  }
};
template <int M, int N>
struct ZGemvAdjointEntry {
  static constexpr ZGemvFn get() {
    if constexpr (N >= 1) return &gemv_adjoint_fixed<std::complex<double>, M, N>;
    else return nullptr;
  }
};

}  // namespace kernel_tables
}  // namespace lorix
