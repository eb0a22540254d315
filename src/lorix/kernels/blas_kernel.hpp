// BLASKernel: the kernel policy of the block matrices. Four static operations
// multiply one dense column-major block by a vector slice, a multivector slice
// or another block. Blocks, real and complex, run fixed-size code when the
// block is packed (lda equals its row count) and its sizes are in the tables,
// else CBLAS.
//
// A zero-size operation never reaches BLAS (a block of zero rows would pass a
// leading dimension of 0, which OpenBLAS reports from inside the caller's
// parallel region): it leaves the output untouched, except that gemm and
// gemm_adjoint with an inner size k = 0 make C = beta·C.
#pragma once

#include <cblas.h>

#include <complex>

#include "lorix/kernels/fixed_kernel_tables.hpp"

namespace lorix {

struct BLASKernel {
  using cplx = std::complex<double>;

  // y (m) += A (m x n, lda) · x (n).
  static void gemv(int m, int n, const double* A, int lda, const double* x, double* y) {
    if (!fixed_gemv(kernel_tables::gemv, m, n, A, lda, x, y))
      blas_dgemv(CblasNoTrans, m, n, A, lda, x, y);
  }

  // y (n) += Aᵀ · x (m), A of m x n (lda).
  static void gemv_adjoint(int m, int n, const double* A, int lda, const double* x, double* y) {
    if (!fixed_gemv(kernel_tables::gemv_adjoint, m, n, A, lda, x, y))
      blas_dgemv(CblasConjTrans, m, n, A, lda, x, y);
  }

  // C (m x n, ldc) += Aᵀ · B, A of k x m (lda), B of k x n (ldb).
  static void gemm_adjoint(int k, int n, int m, const double* A, int lda, const double* B,
                           int ldb, double* C, int ldc) {
    if (const auto kernel = fixed_kernel(kernel_tables::gemm_adjoint, kernel_tables::kGemmRows, k,
                                         m, lda)) {
      kernel(n, A, B, ldb, C, ldc);
      return;
    }
    blas_dgemm_adjoint(k, n, m, A, lda, B, ldb, C, ldc);
  }

  // C (m x n, ldc) = beta·C + A · B, A of m x k (lda), B of k x n (ldb).
  // A packed block runs the fixed-size kernel of (m, k) if there is one, else
  // (with at least one column) the run-time-k kernel of m up to 16 rows, or
  // the run-time-size one up to its volume; the rest goes to BLAS.
  static void gemm(int m, int n, int k, const double* A, int lda, const double* B, int ldb,
                   double* C, int ldc, double beta) {
    namespace kt = kernel_tables;
    if (lda == m && m >= 1 && k >= 1) {
      if (m < kt::kGemmRows && k < kt::kGemmInnerSizes) {
        if (const auto kernel = (*kt::gemm()[m])[k]) {
          kernel(n, A, B, ldb, C, ldc, beta);
          return;
        }
      }
      // A negative n reaches BLAS, which reports it, unless the shape has a
      // fixed-size kernel on some instruction set: then it does nothing on
      // every one.
      if (n >= 1 || (m < kt::kGemmRows && kt::gemm_has_kernel(k))) {
        const kt::GemmWide& wide = kt::gemm_wide();
        if (m < kt::kGemmAnyKRows) {
          wide.any_k[m](n, k, A, B, ldb, C, ldc, beta);
          return;
        }
        if (wide.any && static_cast<long long>(m) * n * k <= kt::kGemmAnyVolume) {
          wide.any(m, n, k, A, B, ldb, C, ldc, beta);
          return;
        }
      }
    }
    blas_dgemm(m, n, k, A, lda, B, ldb, C, ldc, beta);
  }

  // Complex blocks: the same products with factors alpha and beta
  // (y = beta·y + alpha·op(A)·x, C = beta·C + alpha·op(A)·B), adjoint meaning
  // conjugate transpose. gemv and gemv_adjoint have kernels for m, n in
  // 1..16, gemm_adjoint for k, m in 1..10 (n < 1: nothing), with the bits of
  // gemv_adjoint on each column.
  static void gemv(int m, int n, const cplx* A, int lda, const cplx* x, cplx* y, cplx alpha,
                   cplx beta);
  static void gemv_adjoint(int m, int n, const cplx* A, int lda, const cplx* x, cplx* y,
                           cplx alpha, cplx beta);
  static void gemm_adjoint(int k, int n, int m, const cplx* A, int lda, const cplx* B, int ldb,
                           cplx* C, int ldc, cplx alpha, cplx beta);
  static void gemm(int m, int n, int k, const cplx* A, int lda, const cplx* B, int ldb, cplx* C,
                   int ldc, cplx alpha, cplx beta);

 private:
  // The fixed-size kernel of sizes (r, c) from a table with `sizes` rows of
  // `sizes` entries, if A is packed (ld = r) and the pair has one; else null.
  // Sizes are compared as unsigned, so negative ones find nothing.
  template <typename Row>
  static typename Row::value_type fixed_kernel(const Row* const* table, int sizes, int r, int c,
                                               int ld) {
    if (ld != r || static_cast<unsigned>(r) >= static_cast<unsigned>(sizes) ||
        static_cast<unsigned>(c) >= static_cast<unsigned>(sizes))
      return nullptr;
    return (*table[r])[c];
  }

  // Runs the real fixed-size kernel of (m, n) from a gemv-shaped table if
  // there is one; false otherwise.
  static bool fixed_gemv(const kernel_tables::GemvRow* const* table, int m, int n,
                         const double* A, int lda, const double* x, double* y) {
    const auto kernel = fixed_kernel(table, kernel_tables::kGemvSizes, m, n, lda);
    if (!kernel) return false;
    kernel(A, x, y);
    return true;
  }

  // The real fallbacks: one CBLAS call with alpha = 1 (and beta = 1 except in
  // gemm), zero sizes handled without BLAS.
  static void blas_dgemv(CBLAS_TRANSPOSE trans, int m, int n, const double* A, int lda,
                         const double* x, double* y);
  static void blas_dgemm_adjoint(int k, int n, int m, const double* A, int lda,
                                 const double* B, int ldb, double* C, int ldc);
  static void blas_dgemm(int m, int n, int k, const double* A, int lda, const double* B,
                         int ldb, double* C, int ldc, double beta);
};

}  // namespace lorix
