// AVX-512F variant of the real gemm fixed-size kernels: the same results,
// bit for bit, as the two-lane kernels of gemm.hpp (same order of
// operations per output element), eight lanes at a time.
//
// Each lane holds one row of C, so a vector multiply and a vector add are the
// scalar products and sums of eight different elements: no sum is split or
// reordered. Only multiplies and adds are used, never fused multiply-adds
// (the target is "avx512f" alone and the build has -ffp-contract=off). These
// functions carry their own target attribute, the rest of the build stays
// generic, and they are only called when the CPU reports AVX-512F.
//
// Lanes beyond M rows are zero, and nothing is read or written outside A, B
// and C. No masked loads or stores: C was often just written by the previous
// call, and a masked store does not forward to a later load. Columns are
// taken eight at a time (four above eight rows) so that several independent
// sums are in flight. The two-lane kernels are as fast below five
// rows (this set's table takes its rows 1 to 4 from theirs), below four
// inner products and for one or two columns, so those run them.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <type_traits>

#include "lorix/kernels/real/gemm.hpp"

#define LORIX_TARGET_AVX512F __attribute__((target("avx512f")))

namespace lorix {
namespace fixed_avx512 {

// Vectors of eight rows covering M rows, and the lanes in use of vector r.
template <int M>
constexpr int kVectors = (M + 7) / 8;

template <int M>
constexpr int lanes(int r) {
  return r + 1 < kVectors<M> || M % 8 == 0 ? 8 : M % 8;
}

// The first L doubles at p in the low lanes of a vector, zeros above. Plain
// loads and stores of 1, 2 and 4 doubles, not masked ones: C was often just
// written by the previous call, and a masked store does not forward to a
// load.
template <int L>
LORIX_TARGET_AVX512F inline __m256d load_quarter_head(const double* p) {
  const __m128d zero = _mm_setzero_pd();
  if constexpr (L == 0) return _mm256_setzero_pd();
  else if constexpr (L == 1) return __builtin_shufflevector(_mm_load_sd(p), zero, 0, 1, 2, 3);
  else if constexpr (L == 2) return __builtin_shufflevector(_mm_loadu_pd(p), zero, 0, 1, 2, 3);
  else if constexpr (L == 3)
    return __builtin_shufflevector(_mm_loadu_pd(p), _mm_load_sd(p + 2), 0, 1, 2, 3);
  else return _mm256_loadu_pd(p);
}

template <int L>
LORIX_TARGET_AVX512F inline __m512d load_head(const double* p) {
  if constexpr (L == 8) return _mm512_loadu_pd(p);
  else if constexpr (L >= 4)
    return __builtin_shufflevector(_mm256_loadu_pd(p), load_quarter_head<L - 4>(p + 4), 0, 1, 2,
                                   3, 4, 5, 6, 7);
  else
    return __builtin_shufflevector(load_quarter_head<L>(p), _mm256_setzero_pd(), 0, 1, 2, 3, 4, 5,
                                   6, 7);
}

template <int L>
LORIX_TARGET_AVX512F inline void store_quarter_head(double* p, __m256d v) {
  const __m128d lo = __builtin_shufflevector(v, v, 0, 1);
  if constexpr (L == 1) _mm_store_sd(p, lo);
  else if constexpr (L == 2) _mm_storeu_pd(p, lo);
  else if constexpr (L == 3) {
    _mm_storeu_pd(p, lo);
    _mm_store_sd(p + 2, __builtin_shufflevector(v, v, 2, 3));
  } else if constexpr (L == 4) _mm256_storeu_pd(p, v);
}

template <int L>
LORIX_TARGET_AVX512F inline void store_head(double* p, __m512d v) {
  if constexpr (L == 8) _mm512_storeu_pd(p, v);
  else if constexpr (L >= 4) {
    _mm256_storeu_pd(p, __builtin_shufflevector(v, v, 0, 1, 2, 3));
    store_quarter_head<L - 4>(p + 4, __builtin_shufflevector(v, v, 4, 5, 6, 7));
  } else store_quarter_head<L>(p, __builtin_shufflevector(v, v, 0, 1, 2, 3));
}

// The M rows of a column of C, in kVectors<M> vectors (M up to 16).
template <int M>
LORIX_TARGET_AVX512F inline void load_column(const double* c, __m512d* v) {
  static_assert(M >= 1 && M <= 16, "one or two vectors per column");
  v[0] = load_head<lanes<M>(0)>(c);
  if constexpr (M > 8) v[1] = load_head<lanes<M>(1)>(c + 8);
}
template <int M>
LORIX_TARGET_AVX512F inline void store_column(double* c, const __m512d* v) {
  store_head<lanes<M>(0)>(c, v[0]);
  if constexpr (M > 8) store_head<lanes<M>(1)>(c + 8, v[1]);
}

// Vector r of column p of A (M x K packed), lanes beyond M zero, without a
// masked load: a masked load whose unused lanes cross into the next page can
// cost hundreds of cycles. The tail vector is loaded so that it ends at the
// column's last row (the doubles before it are A's own) and shifted down;
// only when that would start before A are its rows read one piece at a time.
template <int M>
LORIX_TARGET_AVX512F inline __m512d load_a(const double* A, int p, int r) {
  constexpr int L = lanes<M>(kVectors<M> - 1);
  const int offset = p * M + 8 * r;
  if (L == 8 || r + 1 < kVectors<M>) return _mm512_loadu_pd(A + offset);
  if (offset + L < 8) return load_head<L>(A + offset);
  const __m512d v = _mm512_loadu_pd(A + offset + L - 8);
  constexpr int s = 8 - L;
  return __builtin_shufflevector(v, _mm512_setzero_pd(), 0 < L ? s : 8, 1 < L ? s + 1 : 8,
                                 2 < L ? s + 2 : 8, 3 < L ? s + 3 : 8, 4 < L ? s + 4 : 8,
                                 5 < L ? s + 5 : 8, 6 < L ? s + 6 : 8, 7 < L ? s + 7 : 8);
}

// NB columns of C = beta·C + A·B, with A M x k packed.
template <int M, int NB>
__attribute__((target("avx512f"), always_inline)) inline void gemm_columns(
    int k, const double* A, const double* b, std::ptrdiff_t ldb, double* c, std::ptrdiff_t ldc,
    __m512d betav) {
  constexpr int R = kVectors<M>;
  __m512d acc[NB][R];
  for (int q = 0; q < NB; ++q) {
    load_column<M>(c + q * ldc, acc[q]);
    for (int r = 0; r < R; ++r) acc[q][r] = _mm512_mul_pd(betav, acc[q][r]);
  }
  for (int p = 0; p < k; ++p) {
    __m512d a[R];
    for (int r = 0; r < R; ++r) a[r] = load_a<M>(A, p, r);
    for (int q = 0; q < NB; ++q) {
      const __m512d bv = _mm512_set1_pd(b[q * ldb + p]);
      for (int r = 0; r < R; ++r) acc[q][r] = _mm512_add_pd(acc[q][r], _mm512_mul_pd(a[r], bv));
    }
  }
  for (int q = 0; q < NB; ++q) store_column<M>(c + q * ldc, acc[q]);
}

// C (M x n, ldc) = beta·C + A · B, A of M x k packed (M up to 16), B of k x n
// (ldb): the body of the fixed-size kernels (k a constant) and the any-k ones.
template <int M>
__attribute__((target("avx512f"), always_inline)) inline void gemm_block(
    int n, int k, const double* A, const double* B, int ldb, double* C, int ldc, double beta) {
  // One or two columns: the call's fixed cost is lower in the two-lane kernel.
  if (n < 3) return fixed_detail::gemm_two_lane<M>(n, k, A, B, ldb, C, ldc, beta);
  const __m512d betav = _mm512_set1_pd(beta);
  const std::ptrdiff_t sb = ldb, sc = ldc;
  constexpr int NB = kVectors<M> == 1 ? 8 : 4;
  int j = 0;
  for (; j + NB <= n; j += NB) gemm_columns<M, NB>(k, A, B + j * sb, sb, C + j * sc, sc, betav);
  if (NB > 4 && n - j >= 4) {
    gemm_columns<M, 4>(k, A, B + j * sb, sb, C + j * sc, sc, betav);
    j += 4;
  }
  if (n - j >= 2) {
    gemm_columns<M, 2>(k, A, B + j * sb, sb, C + j * sc, sc, betav);
    j += 2;
  }
  if (j < n) gemm_columns<M, 1>(k, A, B + j * sb, sb, C + j * sc, sc, betav);
  // GCC leaves this out after a call to a helper that takes vector arguments;
  // returning to two-lane code with the upper halves in use costs ~150 ns.
  _mm256_zeroupper();
}

// C (M x n, ldc) = beta·C + A · B, A of M x K packed, B of K x n (ldb).
template <typename T, int M, int K>
LORIX_TARGET_AVX512F void gemm_fixed(int n, const T* A, const T* B, int ldb, T* C, int ldc,
                                     T beta) {
  static_assert(std::is_same<T, double>::value, "real fixed-size kernels exist for double only");
  gemm_block<M>(n, K, A, B, ldb, C, ldc, beta);
}

// The same with k given at run time (k >= 1).
template <int M>
LORIX_TARGET_AVX512F void gemm_any_k(int n, int k, const double* A, const double* B, int ldb,
                                     double* C, int ldc, double beta) {
  gemm_block<M>(n, k, A, B, ldb, C, ldc, beta);
}

}  // namespace fixed_avx512

}  // namespace lorix
