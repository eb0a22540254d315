// Kernels of the complex gemv, the fast path of BLASKernel::gemv for complex
// blocks, and the vector helpers that the complex gemv_adjoint
// (gemv_adjoint.hpp) shares:
//   gemv_fixed<cplx, M, N>   M, N in 1..16   y (M) = beta·y + alpha·A·x
// A is M x N, packed (leading dimension M); x holds N values.
//
// Order of operations, per output element, every product and sum rounded:
//   y_i = beta·y_i; then for j = 0, 1, ...: t_j = alpha·x_j,
//   y_i = y_i + t_j·A(i,j)
// Sums add real and imaginary parts separately. Every product follows
// complex_product.hpp (plain formula; the Annex G recovery when a part is
// NaN); alpha and beta are never tested, so beta = 0 still multiplies y.
//
// Why the order is fixed: results must be reproducible bit for bit and
// comparable with a plain loop. Vector lanes hold whole complex values of
// different outputs (rows of y), so a vector multiply or add is the scalar
// operation of several outputs and no sum is split or reordered. Only
// separate multiplies and adds are used, never fused multiply-adds
// (-ffp-contract=off, and targets without FMA). One template over the
// vector width W serves every instruction set: two-lane SSE2 (one complex
// value per register, the default target), AVX2 (two per register,
// namespace complex_avx2) and AVX-512F (up to four, namespace
// complex_avx512), the wide ones with their own target attribute and run
// when the CPU has them, all with the same results.
//
// NaN test: a NaN part of any product reaches every output it feeds (a NaN
// factor t_j spoils both parts of the next product, and sums keep a NaN), so
// the kernels test only the finished outputs; an output with a NaN part is
// recomputed alone, out of line, by the scalar rule from the inputs, which
// are still untouched.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "lorix/kernels/complex_product.hpp"

#ifndef LORIX_TARGET_AVX512F
#define LORIX_TARGET_AVX512F __attribute__((target("avx512f")))
#endif
#ifndef LORIX_TARGET_AVX2
#define LORIX_TARGET_AVX2 __attribute__((target("avx2")))
#endif

namespace lorix {

namespace complex_fixed_detail {

using cplx = std::complex<double>;
// Always inlined into the entry kernels, which carry the target (here and in
// gemv_adjoint.hpp).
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

// ---- gemv: rows of y in the lanes --------------------------------------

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

}  // namespace complex_fixed_detail

// The entry kernel NAME of one vector width W, which runs BODY<W, M, N> under
// the target attribute of its instruction set (none for the default):
//   NAME<T, M, N>(A, x, y, alpha, beta), A of M x N packed.
#define LORIX_COMPLEX_GEMV_ENTRY(TARGET, W, NAME, BODY)              \
  template <typename T, int M, int N>                               \
  TARGET void NAME(const T* A, const T* x, T* y, T alpha, T beta) { \
    using namespace complex_fixed_detail;                           \
    require_complex<T>();                                           \
    BODY<W, M, N>(parts(A), parts(x), parts(y), alpha, beta);       \
  }

// The entry kernels of every instruction set, for gemv here and for
// gemv_adjoint (gemv_adjoint.hpp): one complex value per register (the
// default target), two (complex_avx2) and up to four (complex_avx512).
#define LORIX_COMPLEX_GEMV_ENTRIES(NAME, BODY)                  \
  LORIX_COMPLEX_GEMV_ENTRY(, 1, NAME, BODY)                     \
  namespace complex_avx2 {                                      \
  LORIX_COMPLEX_GEMV_ENTRY(LORIX_TARGET_AVX2, 2, NAME, BODY)    \
  }                                                             \
  namespace complex_avx512 {                                    \
  LORIX_COMPLEX_GEMV_ENTRY(LORIX_TARGET_AVX512F, 4, NAME, BODY) \
  }

//   gemv_fixed<T, M, N>   y (M values) = beta·y + alpha·A·x, x of N values
LORIX_COMPLEX_GEMV_ENTRIES(gemv_fixed, gemv_body)

}  // namespace lorix
