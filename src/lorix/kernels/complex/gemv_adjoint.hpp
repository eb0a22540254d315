// Kernels of the complex gemv_adjoint, the fast path of
// BLASKernel::gemv_adjoint for complex blocks:
//   gemv_adjoint_fixed<cplx, M, N>   M, N in 1..16   y (N) = alpha·Aᴴ·x + beta·y
// A is M x N, packed (leading dimension M); x holds M values. The complex
// gemm_adjoint (gemm_adjoint.hpp) runs this order on every column.
//
// Order of operations, per output element, every product and sum rounded:
//   s = +0; s = s + x_i·conj(A(i,j)) for i = 0, 1, ...;
//   y_j = s·alpha + beta·y_j (the old y_j)
// Sums add real and imaginary parts separately. Every product follows
// complex_product.hpp (plain formula; the Annex G recovery when a part is
// NaN); alpha and beta are never tested, so beta = 0 still multiplies y.
//
// Why the order is fixed: as for the complex gemv (gemv.hpp, whose vector
// helpers serve here), results are reproducible bit for bit and comparable
// with a plain loop. Vector lanes hold whole complex values of different
// outputs (columns of A), so no sum is split or reordered; only separate
// multiplies and adds. One template over the vector width W serves every
// instruction set, as for gemv: two-lane SSE2, AVX2 (complex_avx2) and
// AVX-512F (complex_avx512), all with the same results.
//
// NaN test: a NaN part of any product reaches the output it feeds (a NaN
// part of s spoils both parts of s·alpha, and sums keep a NaN), so the
// kernels test only the finished outputs; an output with a NaN part is
// recomputed alone, out of line, by the scalar rule from the inputs, which
// are still untouched.
#pragma once

#include <utility>

#include "lorix/kernels/complex/gemv.hpp"

namespace lorix {

namespace complex_fixed_detail {


// Single outputs J0 .. N − 1, four at a time so that four independent sums
// are in flight. xre[i] = (xr, −xr) and xim[i] = (xi, xi), so that
// x_i·conj(A) = (xr·ar + xi·ai, −xr·ai + xi·ar) = xre·A + xim·swap(A).
template <int M, int N, int J0>
LORIX_ZINLINE void adjoint_single_outputs(const double* A, const double* x, const v1* xre,
                                          const v1* xim, double* y, cplx alpha, cplx beta) {
  constexpr int G = N - J0 < 4 ? N - J0 : 4;
  v1 s[G];
  for (int g = 0; g < G; ++g) s[g] = v1{0.0, 0.0};
  for (int i = 0; i < M; ++i)
    for (int g = 0; g < G; ++g) {
      const v1 a = load<v1>(A + 2 * ((J0 + g) * M + i));
      s[g] = s[g] + (xre[i] * a + xim[i] * swap_parts(a));
    }
  const Factor<v1> al = factor<v1>(value(alpha)), be = factor<v1>(value(beta));
  for (int g = 0; g < G; ++g) {
    double* yj = y + 2 * (J0 + g);
    const v1 out = times(al, s[g]) + times(be, load<v1>(yj));
    if (__builtin_expect(any_nan(out), 0))
      complex_adjoint_output_by_rule(M, A + 2 * (J0 + g) * M, x, yj, complex_parts(alpha),
                                     complex_parts(beta));
    else store(yj, out);
  }
  if constexpr (J0 + G < N)
    adjoint_single_outputs<M, N, J0 + G>(A, x, xre, xim, y, alpha, beta);
}

// The first C values at p in a vector of W, zeros after them; nothing
// beyond them is read or written.
template <int W, int C>
LORIX_ZINLINE typename Lanes<W>::type load_head(const double* p) {
  using V = typename Lanes<W>::type;
  if constexpr (C == W) {
    return load<V>(p);
  } else if constexpr (W == 2) {
    return __builtin_shufflevector(load<v1>(p), v1{0.0, 0.0}, 0, 1, 2, 3);
  } else {
    v2 lo, hi = v2{0.0, 0.0, 0.0, 0.0};
    if constexpr (C >= 2) lo = load<v2>(p);
    else lo = load_head<2, 1>(p);
    if constexpr (C == 3) hi = load_head<2, 1>(p + 4);
    return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
  }
}
template <int C, typename V>
LORIX_ZINLINE void store_head(double* p, V v) {
  if constexpr (C == lanes_of<V>) {
    store(p, v);
  } else {
    if constexpr (C >= 2) store(p, low<v2>(v));
    else store(p, low<v1>(v));
    if constexpr (C == 3) store(p + 4, __builtin_shufflevector(v, v, 4, 5));
  }
}

// Column j + c of A from row i on, read W rows at a time; zeros for the
// columns c >= C, which are not there.
template <int W, int M, int C>
LORIX_ZINLINE typename Lanes<W>::type column_rows(const double* A, int i, int j, int c) {
  using V = typename Lanes<W>::type;
  return c < C ? load<V>(A + 2 * ((j + c) * M + i)) : V{};
}
template <int M, int C>
LORIX_ZINLINE v1 column_row(const double* A, int i, int j, int c) {
  return c < C ? load<v1>(A + 2 * ((j + c) * M + i)) : v1{0.0, 0.0};
}

// Element i of columns j .. j + C − 1 in one vector of W.
template <int W, int M, int C>
LORIX_ZINLINE typename Lanes<W>::type row_of_columns(const double* A, int i, int j) {
  if constexpr (M == 1) return load_head<W, C>(A + 2 * j);  // one row: the columns are adjacent
  const v1 c0 = column_row<M, C>(A, i, j, 0), c1 = column_row<M, C>(A, i, j, 1);
  const v2 c01 = __builtin_shufflevector(c0, c1, 0, 1, 2, 3);
  if constexpr (W == 2) {
    return c01;
  } else {
    const v1 c2 = column_row<M, C>(A, i, j, 2), c3 = column_row<M, C>(A, i, j, 3);
    return __builtin_shufflevector(c01, __builtin_shufflevector(c2, c3, 0, 1, 2, 3), 0, 1, 2, 3,
                                   4, 5, 6, 7);
  }
}

// W rows i .. i + W − 1 of columns j .. j + C − 1, transposed in registers:
// T[q] holds row i + q of the columns.
template <int W, int M, int C, typename V>
LORIX_ZINLINE void transpose_rows(const double* A, int i, int j, V* T) {
  const V r0 = column_rows<W, M, C>(A, i, j, 0), r1 = column_rows<W, M, C>(A, i, j, 1);
  if constexpr (W == 2) {
    T[0] = __builtin_shufflevector(r0, r1, 0, 1, 4, 5);
    T[1] = __builtin_shufflevector(r0, r1, 2, 3, 6, 7);
  } else {
    const V r2 = column_rows<W, M, C>(A, i, j, 2), r3 = column_rows<W, M, C>(A, i, j, 3);
    const V t0 = __builtin_shufflevector(r0, r1, 0, 1, 8, 9, 2, 3, 10, 11);
    const V t1 = __builtin_shufflevector(r0, r1, 4, 5, 12, 13, 6, 7, 14, 15);
    const V t2 = __builtin_shufflevector(r2, r3, 0, 1, 8, 9, 2, 3, 10, 11);
    const V t3 = __builtin_shufflevector(r2, r3, 4, 5, 12, 13, 6, 7, 14, 15);
    T[0] = __builtin_shufflevector(t0, t2, 0, 1, 2, 3, 8, 9, 10, 11);
    T[1] = __builtin_shufflevector(t0, t2, 4, 5, 6, 7, 12, 13, 14, 15);
    T[2] = __builtin_shufflevector(t1, t3, 0, 1, 2, 3, 8, 9, 10, 11);
    T[3] = __builtin_shufflevector(t1, t3, 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// Outputs J0 .. J0 + W·P − 1 in the lanes of P vectors of W (P independent
// sums in flight); the last vector holds C outputs. Rows are read W at a
// time down each column and transposed in registers.
template <int W, int M, int N, int J0, int P, int C, typename V>
LORIX_ZINLINE void adjoint_lane_outputs(const double* A, const double* x, const V* xre,
                                        const V* xim, double* y, cplx alpha, cplx beta) {
  V s[P];
  for (int p = 0; p < P; ++p) s[p] = V{};
  for (int i = 0; i + W <= M; i += W) {
    V T[P][W];
    for (int p = 0; p + 1 < P; ++p) transpose_rows<W, M, W>(A, i, J0 + W * p, T[p]);
    transpose_rows<W, M, C>(A, i, J0 + W * (P - 1), T[P - 1]);
    for (int q = 0; q < W; ++q)
      for (int p = 0; p < P; ++p)
        s[p] = s[p] + (xre[i + q] * T[p][q] + xim[i + q] * swap_parts(T[p][q]));
  }
  for (int i = M - M % W; i < M; ++i) {
    V a[P];
    for (int p = 0; p + 1 < P; ++p) a[p] = row_of_columns<W, M, W>(A, i, J0 + W * p);
    a[P - 1] = row_of_columns<W, M, C>(A, i, J0 + W * (P - 1));
    for (int p = 0; p < P; ++p) s[p] = s[p] + (xre[i] * a[p] + xim[i] * swap_parts(a[p]));
  }
  const Factor<V> al = factor<V>(value(alpha)), be = factor<V>(value(beta));
  for (int p = 0; p < P; ++p) {
    constexpr int last = P - 1;
    const int count = p == last ? C : W;
    double* yp = y + 2 * (J0 + W * p);
    const V old = p == last ? load_head<W, C>(yp) : load<V>(yp);
    const V out = times(al, s[p]) + times(be, old);
    if (__builtin_expect(any_nan(out), 0)) {
      store_checked(
          yp, out, J0 + W * p,
          [&](int j) {
            complex_adjoint_output_by_rule(M, A + 2 * j * M, x, y + 2 * j, complex_parts(alpha),
                                           complex_parts(beta));
          },
          count);
    } else if (p == last) {
      store_head<C>(yp, out);
    } else {
      store(yp, out);
    }
  }
}

// Outputs from J0 on in groups of at most eight (the last vector may hold
// fewer than W), the groups as even as possible.
template <int W, int M, int N, int J0, typename V>
LORIX_ZINLINE void adjoint_groups(const double* A, const double* x, const V* xre, const V* xim,
                                  double* y, cplx alpha, cplx beta) {
  constexpr int left = N - J0;
  if constexpr (left > 0) {
    constexpr int kMaxVectors = 8 / W;
    constexpr int vectors = (left + W - 1) / W;
    constexpr int groups = (vectors + kMaxVectors - 1) / kMaxVectors;
    constexpr int P = (vectors + groups - 1) / groups;
    constexpr int C = left >= W * P ? W : left - W * (P - 1);
    adjoint_lane_outputs<W, M, N, J0, P, C>(A, x, xre, xim, y, alpha, beta);
    adjoint_groups<W, M, N, J0 + W * P>(A, x, xre, xim, y, alpha, beta);
  }
}

// xre[i] and xim[i] in every lane: from lane i % W of x read W values at a
// time, or widened past the last full W.
template <int W, int M, typename V, int... I>
LORIX_ZINLINE void spread_x(std::integer_sequence<int, I...>, const double* x, const v1* xre,
                            const v1* xim, V* xrew, V* ximw) {
  const auto one = [&](auto index) {
    constexpr int i = decltype(index)::value;
    if constexpr (i < W * (M / W)) {
      const Spread<V> k = lane_spread<i % W>(load<V>(x + 2 * W * (i / W)));
      xrew[i] = flip_signs(k.re, v1{0.0, -0.0});
      ximw[i] = k.im;
    } else {
      xrew[i] = broadcast<V>(xre[i]);
      ximw[i] = broadcast<V>(xim[i]);
    }
  };
  (one(std::integral_constant<int, I>{}), ...);
}

// W = 1: single outputs, four at a time. Wider: outputs in the lanes of
// vectors, except for one column alone, which runs single.
template <int W, int M, int N>
LORIX_ZINLINE void gemv_adjoint_body(const double* A, const double* x, double* y, cplx alpha,
                                     cplx beta) {
  v1 xre[M], xim[M];
  for (int i = 0; i < M; ++i) {
    const v1 v = load<v1>(x + 2 * i);
    xre[i] = flip_signs(low_twice(v), v1{0.0, -0.0});
    xim[i] = high_twice(v);
  }
  if constexpr (W > 1 && N > 1) {
    using V = typename Lanes<W>::type;
    V xrew[M], ximw[M];
    spread_x<W, M>(std::make_integer_sequence<int, M>{}, x, xre, xim, xrew, ximw);
    adjoint_groups<W, M, N, 0>(A, x, xrew, ximw, y, alpha, beta);
  } else {
    adjoint_single_outputs<M, N, 0>(A, x, xre, xim, y, alpha, beta);
  }
}
}  // namespace complex_fixed_detail

//   gemv_adjoint_fixed<T, M, N>   y (N values) = alpha·Aᴴ·x + beta·y, x of M values
LORIX_COMPLEX_GEMV_ENTRIES(gemv_adjoint_fixed, gemv_adjoint_body)

}  // namespace lorix
