// Fixed-size kernels for complex blocks, the fast path of BLASKernel.
//
// Sizes (both compile-time; one instance per pair, M and N in 1..16):
//   gemv_fixed<cplx, M, N>          y (M) = beta·y + alpha·A·x,   x of N values
//   gemv_adjoint_fixed<cplx, M, N>  y (N) = alpha·Aᴴ·x + beta·y,  x of M values
// A is M x N, packed (leading dimension M). gemm_adjoint has kernels of its
// own, in the same order per column (fixed_kernels_complex_gemm_adjoint.hpp).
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
// comparable with a plain loop. Vector lanes hold whole complex values of
// different outputs (rows of y for gemv, columns of A for gemv_adjoint), so a
// vector multiply or add is the scalar operation of several outputs and no
// sum is split or reordered. Only separate multiplies and adds are used,
// never fused multiply-adds (-ffp-contract=off, and targets without FMA).
// Each family has one template over the vector width W: two-lane SSE2 (one
// complex value per register, the default target), AVX2 (two per register)
// and AVX-512F (four per register), the wide ones with their own target
// attribute and run when the CPU has them, all with the same results.
//
// NaN test: a NaN part of any product reaches every output it feeds (a NaN
// factor t_j or s spoils both parts of the next product, and sums keep a
// NaN), so the kernels test only the finished outputs; an output with a NaN
// part is recomputed alone, out of line, by the scalar rule from the inputs,
// which are still untouched.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "lorix/kernels/complex_product.hpp"
#include "lorix/kernels/real/gemm.hpp"

#ifndef LORIX_TARGET_AVX512F
#define LORIX_TARGET_AVX512F __attribute__((target("avx512f")))
#endif
#ifndef LORIX_TARGET_AVX2
#define LORIX_TARGET_AVX2 __attribute__((target("avx2")))
#endif

namespace lorix {

namespace complex_fixed_detail {

using cplx = std::complex<double>;
#define LORIX_ZINLINE __attribute__((always_inline)) inline

// L complex values, real and imaginary parts interleaved.
template <int L>
struct Lanes {
  typedef double type __attribute__((vector_size(16 * L)));
  typedef long long mask __attribute__((vector_size(16 * L)));
};
using v1 = Lanes<1>::type;
using v2 = Lanes<2>::type;
using v4 = Lanes<4>::type;

template <typename V>
constexpr int lanes_of = static_cast<int>(sizeof(V) / 16);

template <typename T>
constexpr void require_complex() {
  static_assert(std::is_same<T, cplx>::value,
                "complex fixed-size kernels exist for std::complex<double> only");
}

// std::complex<double> is two doubles, real part first.
inline const double* parts(const cplx* p) { return reinterpret_cast<const double*>(p); }
inline double* parts(cplx* p) { return reinterpret_cast<double*>(p); }

// Blocks start at any element of a page or a vector: unaligned accesses.
template <typename V>
LORIX_ZINLINE V load(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename V>
LORIX_ZINLINE void store(double* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// (re, im) of every value becomes (im, re).
template <typename V>
LORIX_ZINLINE V swap_parts(V v) {
  if constexpr (lanes_of<V> == 1) return __builtin_shufflevector(v, v, 1, 0);
  else if constexpr (lanes_of<V> == 2) return __builtin_shufflevector(v, v, 1, 0, 3, 2);
  else return __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6);
}

// The one complex value p in every lane of V, by concatenations.
template <typename V>
LORIX_ZINLINE V broadcast(v1 p) {
  if constexpr (lanes_of<V> == 1) {
    return p;
  } else {
    const v2 d = __builtin_shufflevector(p, p, 0, 1, 2, 3);
    if constexpr (lanes_of<V> == 2) return d;
    else return __builtin_shufflevector(d, d, 0, 1, 2, 3, 4, 5, 6, 7);
  }
}

// The first values of v, as many as To holds.
template <typename To, typename V>
LORIX_ZINLINE To low(V v) {
  if constexpr (lanes_of<To> == lanes_of<V>) return v;
  else if constexpr (lanes_of<To> == 1) return __builtin_shufflevector(v, v, 0, 1);
  else return __builtin_shufflevector(v, v, 0, 1, 2, 3);
}

LORIX_ZINLINE v1 low_twice(v1 v) { return __builtin_shufflevector(v, v, 0, 0); }
LORIX_ZINLINE v1 high_twice(v1 v) { return __builtin_shufflevector(v, v, 1, 1); }
// The sign bits of v flipped where pattern (repeated in every lane) has
// them: exact for every value.
template <typename V>
LORIX_ZINLINE V flip_signs(V v, v1 pattern) {
  using mask = typename Lanes<lanes_of<V>>::mask;
  return (V)((mask)v ^ (mask)broadcast<V>(pattern));
}

// Whether a part of any value is NaN (the halves are added first: a NaN
// stays NaN; inf − inf makes a false alarm, which the caller's per-value
// test then clears).
template <typename V>
LORIX_ZINLINE bool any_nan(V v) {
  if constexpr (lanes_of<V> == 1) {
    const Lanes<1>::mask m = v != v;
    return (m[0] | m[1]) != 0;
  } else if constexpr (lanes_of<V> == 2) {
    return any_nan(__builtin_shufflevector(v, v, 0, 1) + __builtin_shufflevector(v, v, 2, 3));
  } else {
    return any_nan(__builtin_shufflevector(v, v, 0, 1, 2, 3) +
                   __builtin_shufflevector(v, v, 4, 5, 6, 7));
  }
}
LORIX_ZINLINE bool is_nan(const double* z) { return std::isnan(z[0]) || std::isnan(z[1]); }

// The first factor k of products k·z, z = (zr, zi) in the lanes:
// k·z = (kr·zr − ki·zi, kr·zi + ki·zr) = re·z + im·swap(z).
template <typename V>
struct Factor {
  V re, im;  // (kr, kr) and (−ki, ki) in every lane
};
// Both are built in a two-lane register and then widened by concatenation:
// GCC keeps that in registers, where a vector initialiser or a splat of a
// scalar goes through memory.
template <typename V>
LORIX_ZINLINE Factor<V> factor(v1 k) {
  return {broadcast<V>(low_twice(k)), broadcast<V>(flip_signs(high_twice(k), v1{-0.0, 0.0}))};
}
template <typename V>
LORIX_ZINLINE V times(const Factor<V>& k, V z) {
  return k.re * z + k.im * swap_parts(z);
}
LORIX_ZINLINE v1 value(cplx z) { return v1{z.real(), z.imag()}; }

// Stores the first `count` values of v at y (outputs first, first + 1, ...),
// except that an output with a NaN part is recomputed by redo(output).
template <typename V, typename Redo>
LORIX_ZINLINE void store_checked(double* y, V v, int first, Redo redo,
                                 int count = lanes_of<V>) {
  double out[2 * lanes_of<V>];
  std::memcpy(out, &v, sizeof v);
  for (int l = 0; l < count; ++l) {
    if (is_nan(out + 2 * l)) redo(first + l);
    else std::memcpy(y + 2 * l, out + 2 * l, 2 * sizeof(double));
  }
}

// ---- gemv: rows of y in the lanes --------------------------------------

// The real and the imaginary part of lane L of v, each in every double.
template <typename V>
struct Spread {
  V re, im;
};
template <int L, typename V>
LORIX_ZINLINE Spread<V> lane_spread(V v) {
  constexpr int r = 2 * L, i = 2 * L + 1;
  if constexpr (lanes_of<V> == 2) {
    return {__builtin_shufflevector(v, v, r, r, r, r), __builtin_shufflevector(v, v, i, i, i, i)};
  } else {
    return {__builtin_shufflevector(v, v, r, r, r, r, r, r, r, r),
            __builtin_shufflevector(v, v, i, i, i, i, i, i, i, i)};
  }
}

// The factor of one lane of a vector, in its width and the narrower ones.
template <typename V>
struct LaneFactors {
  Factor<V> fw;
  Factor<v2> f2;
  Factor<v1> f1;
};
template <int L, typename V>
LORIX_ZINLINE LaneFactors<V> lane_factors(V v) {
  const Spread<V> k = lane_spread<L>(v);
  const V re = k.re, im = flip_signs(k.im, v1{-0.0, 0.0});
  return {{re, im}, {low<v2>(re), low<v2>(im)}, {low<v1>(re), low<v1>(im)}};
}

// t·A(i, j) added to the running values of rows R0 .. (a points at A(R0, j)):
// CW vectors of W rows, then C2 of two (at most one), then C1 single rows.
template <int W, int CW, int C2, int C1, typename V>
LORIX_ZINLINE void add_column(const double* a, const Factor<V>& tw, const Factor<v2>& t2,
                              const Factor<v1>& t1, V* aw, v2* a2, v1* a1) {
  for (int r = 0; r < CW; ++r) aw[r] = aw[r] + times(tw, load<V>(a + 2 * W * r));
  if constexpr (C2 > 0) a2[0] = a2[0] + times(t2, load<v2>(a + 2 * W * CW));
  for (int r = 0; r < C1; ++r)
    a1[r] = a1[r] + times(t1, load<v1>(a + 2 * W * CW + 4 * C2 + 2 * r));
}

// Column J of the wide gemv: t_J from lane J % W of tq[J / W] (or formed
// alone past the last full W), added to every row vector.
template <int W, int M, int N, int R0, int CW, int C2, int C1, int J, typename V>
LORIX_ZINLINE void gemv_column(const double* A, const double* x, const Factor<v1>& fa,
                               const V* tq, V* aw, v2* a2, v1* a1) {
  Factor<V> tw;
  Factor<v2> t2;
  Factor<v1> t1;
  if constexpr (J < W * (N / W)) {
    const LaneFactors<V> f = lane_factors<J % W>(tq[J / W]);
    tw = f.fw;
    t2 = f.f2;
    t1 = f.f1;
  } else {
    const v1 t = times(fa, load<v1>(x + 2 * J));
    if constexpr (CW > 0) tw = factor<V>(t);
    if constexpr (C2 > 0) t2 = factor<v2>(t);
    t1 = factor<v1>(t);
  }
  add_column<W, CW, C2, C1>(A + 2 * (J * M + R0), tw, t2, t1, aw, a2, a1);
}

template <int W, int M, int N, int R0, int CW, int C2, int C1, typename V, int... J>
LORIX_ZINLINE void gemv_columns(std::integer_sequence<int, J...>, const double* A,
                                const double* x, const Factor<v1>& fa, const V* tq, V* aw,
                                v2* a2, v1* a1) {
  (gemv_column<W, M, N, R0, CW, C2, C1, J>(A, x, fa, tq, aw, a2, a1), ...);
}

// Column W·q + L, its t_j in lane L of t.
template <int W, int M, int R0, int CW, int C2, int C1, int L, typename V>
LORIX_ZINLINE void gemv_lane_column(const double* A, int q, V t, V* aw, v2* a2, v1* a1) {
  const LaneFactors<V> f = lane_factors<L>(t);
  add_column<W, CW, C2, C1>(A + 2 * ((W * q + L) * M + R0), f.fw, f.f2, f.f1, aw, a2, a1);
}
template <int W, int M, int R0, int CW, int C2, int C1, typename V, int... L>
LORIX_ZINLINE void gemv_lane_columns(std::integer_sequence<int, L...>, const double* A, int q,
                                     V t, V* aw, v2* a2, v1* a1) {
  (gemv_lane_column<W, M, R0, CW, C2, C1, L>(A, q, t, aw, a2, a1), ...);
}

// Rows R0 .. R0 + Rows − 1 of gemv_fixed<M, N> in one sweep over the columns:
// CW vectors of W rows (W > 1), then at most one of two (W = 4), then single
// rows. Their running values stay in registers and are stored at the end.
template <int W, int M, int N, int R0, int Rows>
LORIX_ZINLINE void gemv_rows(const double* A, const double* x, double* y, cplx alpha,
                             cplx beta) {
  using V = typename Lanes<W>::type;
  constexpr int CW = W > 1 ? Rows / W : 0;
  constexpr int C2 = W == 4 ? (Rows - 4 * CW) / 2 : 0;
  constexpr int C1 = Rows - W * CW - 2 * C2;
  constexpr int R2 = R0 + W * CW, R1 = R2 + 2 * C2;  // first rows of each kind
  const v1 al = value(alpha), be = value(beta);
  V aw[CW > 0 ? CW : 1];
  v2 a2[1];
  v1 a1[C1 > 0 ? C1 : 1];
  if constexpr (CW > 0) {
    const Factor<V> bw = factor<V>(be);
    for (int r = 0; r < CW; ++r) aw[r] = times(bw, load<V>(y + 2 * (R0 + W * r)));
  }
  if constexpr (C2 > 0) a2[0] = times(factor<v2>(be), load<v2>(y + 2 * R2));
  {
    const Factor<v1> b1 = factor<v1>(be);
    for (int r = 0; r < C1; ++r) a1[r] = times(b1, load<v1>(y + 2 * (R1 + r)));
  }
  const Factor<v1> fa = factor<v1>(al);
  if constexpr (W > 1) {
    // t_j of W columns at a time, then each spread over the lanes.
    constexpr int Q = N / W;
    V tq[Q > 0 ? Q : 1];
    if constexpr (Q > 0) {
      const Factor<V> faw = factor<V>(al);
      for (int q = 0; q < Q; ++q) tq[q] = times(faw, load<V>(x + 2 * W * q));
    }
    if constexpr (W == 2) {
      // A loop over the pairs of columns: with every column unrolled, the
      // factors of all columns were formed first and spilled (sixteen
      // registers).
      for (int q = 0; q < Q; ++q)
        gemv_lane_columns<W, M, R0, CW, C2, C1>(std::make_integer_sequence<int, W>{}, A, q, tq[q],
                                                aw, a2, a1);
      if constexpr (N % W != 0)
        gemv_columns<W, M, N, R0, CW, C2, C1>(std::integer_sequence<int, N - 1>{}, A, x, fa, tq,
                                              aw, a2, a1);
    } else {
      gemv_columns<W, M, N, R0, CW, C2, C1>(std::make_integer_sequence<int, N>{}, A, x, fa, tq,
                                            aw, a2, a1);
    }
  } else {
    for (int j = 0; j < N; ++j) {
      const Factor<v1> t1 = factor<v1>(times(fa, load<v1>(x + 2 * j)));
      const double* a = A + 2 * (j * M);
      for (int r = 0; r < C1; ++r) a1[r] = a1[r] + times(t1, load<v1>(a + 2 * (R1 + r)));
    }
  }
  bool bad = false;
  if constexpr (CW > 0)
    for (int r = 0; r < CW; ++r) bad = bad || any_nan(aw[r]);
  if constexpr (C2 > 0) bad = bad || any_nan(a2[0]);
  for (int r = 0; r < C1; ++r) bad = bad || any_nan(a1[r]);
  if (__builtin_expect(bad, 0)) {
    const auto redo = [&](int i) {
      complex_rows_by_rule(M, N, A, x, y, i, i + 1, complex_parts(alpha), complex_parts(beta));
    };
    if constexpr (CW > 0)
      for (int r = 0; r < CW; ++r) store_checked(y + 2 * (R0 + W * r), aw[r], R0 + W * r, redo);
    if constexpr (C2 > 0) store_checked(y + 2 * R2, a2[0], R2, redo);
    for (int r = 0; r < C1; ++r) store_checked(y + 2 * (R1 + r), a1[r], R1 + r, redo);
    return;
  }
  if constexpr (CW > 0)
    for (int r = 0; r < CW; ++r) store(y + 2 * (R0 + W * r), aw[r]);
  if constexpr (C2 > 0) store(y + 2 * R2, a2[0]);
  for (int r = 0; r < C1; ++r) store(y + 2 * (R1 + r), a1[r]);
}

// W = 1: passes of at most eight rows (sixteen registers), as even as
// possible. W = 2 and 4: every row in one pass (at most eight registers of
// running values).
template <int W, int M, int N, int R0 = 0>
LORIX_ZINLINE void gemv_body(const double* A, const double* x, double* y, cplx alpha,
                             cplx beta) {
  constexpr int kPasses = W > 1 ? 1 : (M + 7) / 8;
  constexpr int kRows = (M + kPasses - 1) / kPasses;
  constexpr int Rows = M - R0 < kRows ? M - R0 : kRows;
  gemv_rows<W, M, N, R0, Rows>(A, x, y, alpha, beta);
  if constexpr (R0 + Rows < M) gemv_body<W, M, N, R0 + Rows>(A, x, y, alpha, beta);
}

// ---- gemv_adjoint: columns of A (outputs y_j) in the lanes -------------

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

#undef LORIX_ZINLINE

}  // namespace complex_fixed_detail

// The kernels of one vector width W, with the target attribute of their
// instruction set (none for the default):
//   gemv_fixed<T, M, N>          y (M values) = beta·y + alpha·A·x, x of N values
//   gemv_adjoint_fixed<T, M, N>  y (N values) = alpha·Aᴴ·x + beta·y, x of M values
// A of M x N packed.
#define LORIX_COMPLEX_GEMV_KERNELS(TARGET, W)                                     \
  template <typename T, int M, int N>                                            \
  TARGET void gemv_fixed(const T* A, const T* x, T* y, T alpha, T beta) {        \
    using namespace complex_fixed_detail;                                        \
    require_complex<T>();                                                        \
    gemv_body<W, M, N>(parts(A), parts(x), parts(y), alpha, beta);               \
  }                                                                              \
  template <typename T, int M, int N>                                            \
  TARGET void gemv_adjoint_fixed(const T* A, const T* x, T* y, T alpha, T beta) { \
    using namespace complex_fixed_detail;                                        \
    require_complex<T>();                                                        \
    gemv_adjoint_body<W, M, N>(parts(A), parts(x), parts(y), alpha, beta);       \
  }

// One complex value per register (the default target).
LORIX_COMPLEX_GEMV_KERNELS(, 1)

// Two per register.
namespace complex_avx2 {
LORIX_COMPLEX_GEMV_KERNELS(LORIX_TARGET_AVX2, 2)
}  // namespace complex_avx2

// Up to four per register.
namespace complex_avx512 {
LORIX_COMPLEX_GEMV_KERNELS(LORIX_TARGET_AVX512F, 4)
}  // namespace complex_avx512

#undef LORIX_COMPLEX_GEMV_KERNELS

}  // namespace lorix
