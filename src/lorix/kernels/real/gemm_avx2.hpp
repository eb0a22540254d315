// AVX2 variant of the real gemm kernels: the same results, bit for bit, as
// the two-lane kernels of gemm.hpp (same order of operations per output
// element), four rows of C per vector.
//
// Each lane holds one row of C, so a vector multiply and a vector add are the
// scalar products and sums of four different elements: no sum is split or
// reordered. Only multiplies and adds, never fused multiply-adds (the target
// is "avx2" alone and the build has -ffp-contract=off). These functions carry
// their own target attribute, the rest of the build stays generic, and they
// only run when the CPU reports AVX2.
//
// A block of `rows` rows (at least four) takes R = ceil(rows / 4) vectors:
// vector r holds rows 4r to 4r + 3, the last one rows - 4 to rows - 1. When
// rows is not a multiple of four, the last vector overlaps the one before it:
// the rows in both are computed twice from the same values in the same order
// and stored twice with the same bits. So every load and store is a full
// vector inside the block's own column, with no masks and no shuffles (a
// masked store does not forward to the next call's load of C, and a masked
// load across a page boundary is slow). All of a column group's C is loaded
// before any of it is stored, which keeps the overlap sound.
//
// Columns go several at a time (8, 4, 4, 3 for R = 1 to 4), so that enough
// independent sums are in flight to hide the latency of the adds. Below four
// rows the two-lane kernels run.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "lorix/kernels/real/gemm.hpp"

#define LORIX_TARGET_AVX2 __attribute__((target("avx2")))
#define LORIX_INLINE_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace lorix {
namespace fixed_avx2 {

// Columns per group for R vectors per column: sums in flight within the
// sixteen vector registers.
template <int R>
constexpr int kColumns = R == 1 ? 8 : R == 4 ? 3 : 4;

// First row of vector r of R in a block of `rows` rows.
template <int R>
LORIX_INLINE_AVX2 int first_row(int r, int rows) {
  return r + 1 < R ? 4 * r : rows - 4;
}

// NB columns of C = beta·C + A·B for a block of `rows` rows (4R - 3 .. 4R,
// at least 4), A's columns lda apart.
template <int R, int NB>
LORIX_INLINE_AVX2 void gemm_columns(int rows, int k, const double* A, std::ptrdiff_t lda,
                                    const double* b, std::ptrdiff_t ldb, double* c,
                                    std::ptrdiff_t ldc, double beta) {
  const __m256d betav = _mm256_set1_pd(beta);
  __m256d acc[NB][R];
  for (int q = 0; q < NB; ++q)
    for (int r = 0; r < R; ++r)
      acc[q][r] = _mm256_mul_pd(betav, _mm256_loadu_pd(c + q * ldc + first_row<R>(r, rows)));
  // Unrolled, a constant k spreads the loads of all its steps over the
  // registers the sums need, and the kernel runs slower than with k unknown.
#pragma GCC unroll 1
  for (int p = 0; p < k; ++p) {
    const double* a = A + p * lda;
    __m256d av[R];
    for (int r = 0; r < R; ++r) av[r] = _mm256_loadu_pd(a + first_row<R>(r, rows));
    for (int q = 0; q < NB; ++q) {
      const __m256d bv = _mm256_broadcast_sd(b + q * ldb + p);
      for (int r = 0; r < R; ++r) acc[q][r] = _mm256_add_pd(acc[q][r], _mm256_mul_pd(av[r], bv));
    }
  }
  for (int q = 0; q < NB; ++q)
    for (int r = 0; r < R; ++r) _mm256_storeu_pd(c + q * ldc + first_row<R>(r, rows), acc[q][r]);
}

// C (rows x n, ldc) = beta·C + A · B, A of rows x k (lda), B of k x n (ldb).
template <int R>
LORIX_INLINE_AVX2 void gemm_panel(int n, int rows, int k, const double* A, int lda,
                                  const double* B, int ldb, double* C, int ldc, double beta) {
  constexpr int NB = kColumns<R>;
  const std::ptrdiff_t sa = lda, sb = ldb, sc = ldc;
  int j = 0;
  for (; j + NB <= n; j += NB)
    gemm_columns<R, NB>(rows, k, A, sa, B + j * sb, sb, C + j * sc, sc, beta);
  if constexpr (NB > 4) {
    if (n - j >= 4) {
      gemm_columns<R, 4>(rows, k, A, sa, B + j * sb, sb, C + j * sc, sc, beta);
      j += 4;
    }
  }
  if constexpr (NB > 2) {
    if (n - j >= 2) {
      gemm_columns<R, 2>(rows, k, A, sa, B + j * sb, sb, C + j * sc, sc, beta);
      j += 2;
    }
  }
  if (j < n) gemm_columns<R, 1>(rows, k, A, sa, B + j * sb, sb, C + j * sc, sc, beta);
}

// A packed block of M rows (4 to 16), k at run time or a constant.
template <int M>
LORIX_INLINE_AVX2 void gemm_block(int n, int k, const double* A, const double* B, int ldb,
                                  double* C, int ldc, double beta) {
  static_assert(M >= 4 && M <= 16, "four to sixteen rows");
  // One or two columns of a small block: the two-lane code's lower fixed
  // cost wins.
  if constexpr (M <= 10)
    if (n < 3) return fixed_detail::gemm_two_lane<M>(n, k, A, B, ldb, C, ldc, beta);
  gemm_panel<(M + 3) / 4>(n, M, k, A, M, B, ldb, C, ldc, beta);
  // Back to two-lane code: without this the upper halves stay in use, and
  // every SSE instruction after it pays for them.
  _mm256_zeroupper();
}

// C (M x n, ldc) = beta·C + A · B, A of M x k packed (k >= 1), B of k x n
// (ldb). It serves the fixed-size table too: with k a constant it runs no
// faster.
template <int M>
LORIX_TARGET_AVX2 void gemm_any_k(int n, int k, const double* A, const double* B, int ldb,
                                  double* C, int ldc, double beta) {
  gemm_block<M>(n, k, A, B, ldb, C, ldc, beta);
}

// Any block of m >= 4 rows, A of m x k packed: panels of 16 rows, and the
// rows left over (4 to 19) in one or two panels of fewer vectors. Panels never
// overlap: a panel after another would read C rows the first had written.
LORIX_TARGET_AVX2 inline void gemm_any(int m, int n, int k, const double* A, const double* B,
                                       int ldb, double* C, int ldc, double beta) {
  int i = 0;
  for (; m - i >= 20; i += 16) gemm_panel<4>(n, 16, k, A + i, m, B, ldb, C + i, ldc, beta);
  if (m - i > 16) {  // 17 to 19 rows: 8 and 9 to 11
    gemm_panel<2>(n, 8, k, A + i, m, B, ldb, C + i, ldc, beta);
    i += 8;
  }
  const int left = m - i;
  switch ((left + 3) / 4) {
    case 1: gemm_panel<1>(n, left, k, A + i, m, B, ldb, C + i, ldc, beta); break;
    case 2: gemm_panel<2>(n, left, k, A + i, m, B, ldb, C + i, ldc, beta); break;
    case 3: gemm_panel<3>(n, left, k, A + i, m, B, ldb, C + i, ldc, beta); break;
    default: gemm_panel<4>(n, left, k, A + i, m, B, ldb, C + i, ldc, beta); break;
  }
  _mm256_zeroupper();
}

}  // namespace fixed_avx2
}  // namespace lorix
