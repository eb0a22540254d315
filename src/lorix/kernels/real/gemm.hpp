// Kernels of the real gemm, the fast path of BLASKernel::gemm for double
// blocks: the two-lane variant (the default target).
//   gemm_fixed<double, M, K>   M in 1..10, K in 1..41, 44, 45, 46, 49, 54
//   gemm_any_k<M>              M in 1..16, k at run time (k >= 1)
//   C (M x n, ldc) = beta·C + A·B, A of M x K packed, B of K x n (ldb).
// B and C columns lie ldb and ldc apart; only rows 0..M-1 of each column of
// C are written.
//
// Order of operations, per output element, every product and sum rounded:
//   beta·C(i,j) + A(i,0)·B(0,j) + A(i,1)·B(1,j) + ...
// fixed so that results are the same bits everywhere (two_lane.hpp says
// why). beta is always multiplied, never tested, so beta = 0 turns a NaN or
// an infinity in C into NaN.
//
// Four- and eight-lane variants with the same results run when the CPU has
// AVX2 (gemm_avx2.hpp, also the kernel for blocks beyond the table) or
// AVX-512F (gemm_avx512f.hpp); both take the two-lane body below for the
// blocks where it is as fast.
#pragma once

#include <cstddef>

#include "lorix/kernels/real/two_lane.hpp"

namespace lorix {

namespace fixed_detail {

// NB columns of C = beta·C + A·B, A of M x k packed.
template <int M, int NB>
__attribute__((always_inline)) inline void gemm_two_lane_columns(int k, const double* A, const double* b,
                                                                 std::ptrdiff_t ldb, double* c,
                                                                 std::ptrdiff_t ldc, double beta) {
  if constexpr (M == 1) {
    // Products two at a time, added to the running value one by one.
    double s[NB];
    for (int q = 0; q < NB; ++q) s[q] = beta * c[q * ldc];
    int p = 0;
    for (; p + 1 < k; p += 2) {
      const v2d a = load2(A + p);
      for (int q = 0; q < NB; ++q) {
        const v2d prod = a * load2(b + q * ldb + p);
        s[q] = s[q] + prod[0];
        s[q] = s[q] + prod[1];
      }
    }
    if (p < k)
      for (int q = 0; q < NB; ++q) s[q] = s[q] + A[p] * b[q * ldb + p];
    for (int q = 0; q < NB; ++q) c[q * ldc] = s[q];
  } else {
    constexpr int P = M / 2;
    const v2d betav = splat2(beta);
    v2d acc[NB][P];
    double last[NB];
    for (int q = 0; q < NB; ++q) {
      for (int r = 0; r < P; ++r) acc[q][r] = betav * load2(c + q * ldc + 2 * r);
      if constexpr (M % 2 != 0) last[q] = beta * c[q * ldc + M - 1];
    }
    for (int p = 0; p < k; ++p) {
      const double* a = A + static_cast<std::ptrdiff_t>(p) * M;
      for (int q = 0; q < NB; ++q) {
        const double bp = b[q * ldb + p];
        const v2d bv = splat2(bp);
        for (int r = 0; r < P; ++r) acc[q][r] = acc[q][r] + load2(a + 2 * r) * bv;
        if constexpr (M % 2 != 0) last[q] = last[q] + a[M - 1] * bp;
      }
    }
    for (int q = 0; q < NB; ++q) {
      for (int r = 0; r < P; ++r) store2(c + q * ldc + 2 * r, acc[q][r]);
      if constexpr (M % 2 != 0) c[q * ldc + M - 1] = last[q];
    }
  }
}

// C (M x n, ldc) = beta·C + A · B, A of M x k packed, B of k x n (ldb): the
// body of the fixed-size kernels (k a constant) and of the any-k ones. Below
// four rows a column's sum is a single chain of dependent adds, so four
// columns go at a time.
template <int M>
__attribute__((always_inline)) inline void gemm_two_lane(int n, int k, const double* A,
                                                         const double* B, int ldb, double* C,
                                                         int ldc, double beta) {
  constexpr int NB = M <= 3 ? 4 : 1;
  const std::ptrdiff_t sb = ldb, sc = ldc;
  int j = 0;
  for (; j + NB <= n; j += NB) gemm_two_lane_columns<M, NB>(k, A, B + j * sb, sb, C + j * sc, sc, beta);
  if constexpr (NB > 1) {
    if (n - j >= 2) {
      gemm_two_lane_columns<M, 2>(k, A, B + j * sb, sb, C + j * sc, sc, beta);
      j += 2;
    }
    if (j < n) gemm_two_lane_columns<M, 1>(k, A, B + j * sb, sb, C + j * sc, sc, beta);
  }
}

}  // namespace fixed_detail

// C (M x n, ldc) = beta·C + A · B, A of M x K packed, B of K x n (ldb).
template <typename T, int M, int K>
void gemm_fixed(int n, const T* A, const T* B, int ldb, T* C, int ldc, T beta) {
  fixed_detail::require_double<T>();
  fixed_detail::gemm_two_lane<M>(n, K, A, B, ldb, C, ldc, beta);
}

// The same for an inner size k given at run time (k >= 1), M in 1..16.
template <int M>
void gemm_any_k(int n, int k, const double* A, const double* B, int ldb, double* C, int ldc,
                double beta) {
  fixed_detail::gemm_two_lane<M>(n, k, A, B, ldb, C, ldc, beta);
}

}  // namespace lorix
