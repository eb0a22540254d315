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

#include <array>
#include <complex>
#include <cstddef>
#include <tuple>

#include "lorix/kernels/fixed_kernel_tables.hpp"

namespace lorix {

struct BLASKernel {
  using cplx = std::complex<double>;

  // Real gemm blocks beyond the tables of more multiply-adds than this go to
  // BLAS, whose blocking is then faster (from about 48 x 48 x 64 on); one
  // call of that size takes long enough that its lock in OpenBLAS costs
  // threaded products little.
  static constexpr long long kGemmBeyondVolume = 1 << 16;

  // y (m) += A (m x n, lda) · x (n).
  static void gemv(int m, int n, const double* A, int lda, const double* x, double* y) {
    if (const auto kernel = fixed_kernel(kernel_tables::kernels().gemv, m, n, lda)) return kernel(A, x, y);
    blas_dgemv(CblasNoTrans, m, n, A, lda, x, y);
  }

  // y (n) += Aᵀ · x (m), A of m x n (lda).
  static void gemv_adjoint(int m, int n, const double* A, int lda, const double* x, double* y) {
    if (const auto kernel = fixed_kernel(kernel_tables::kernels().gemv_adjoint, m, n, lda))
      return kernel(A, x, y);
    blas_dgemv(CblasConjTrans, m, n, A, lda, x, y);
  }

  // C (m x n, ldc) += Aᵀ · B, A of k x m (lda), B of k x n (ldb). Packed
  // blocks beyond the table run its kernel for k up to its bound.
  static void gemm_adjoint(int k, int n, int m, const double* A, int lda, const double* B, int ldb, double* C,
                           int ldc) {
    const kernel_tables::KernelSet& set = kernel_tables::kernels();
    if (const auto kernel = fixed_kernel(set.gemm_adjoint, k, m, lda)) return kernel(n, A, B, ldb, C, ldc);
    if (beyond_tables(k, m, lda, n) && k <= kernel_tables::kGemmAdjointAnyMaxInner)
      if (const auto kernel = *set.gemm_adjoint_beyond) return kernel(k, n, m, A, B, ldb, C, ldc);
    blas_dgemm_adjoint(k, n, m, A, lda, B, ldb, C, ldc);
  }

  // C (m x n, ldc) = beta·C + A · B, A of m x k (lda), B of k x n (ldb).
  static void gemm(int m, int n, int k, const double* A, int lda, const double* B, int ldb, double* C, int ldc,
                   double beta) {
    namespace kt = kernel_tables;
    const kt::KernelSet& set = kt::kernels();
    if (const auto* row = gemm_row(set.gemm, m, k, lda)) {
      if (static_cast<unsigned>(k) < kt::kGemmInnerSizes && row->fixed[k]) return row->fixed[k](n, A, B, ldb, C, ldc, beta);
      if (row->any_k && any_k_takes(m, n, k)) return row->any_k(n, k, A, B, ldb, C, ldc, beta);
    } else if (beyond_tables(m, k, lda, n) && static_cast<long long>(m) * n * k <= kGemmBeyondVolume) {
      if (const auto kernel = *set.gemm_beyond) return kernel(m, n, k, A, B, ldb, C, ldc, beta);
    }
    blas_dgemm(m, n, k, A, lda, B, ldb, C, ldc, beta);
  }

  // Complex blocks: the same products with factors alpha and beta
  // (y = beta·y + alpha·op(A)·x, C = beta·C + alpha·op(A)·B), adjoint meaning
  // conjugate transpose, through the complex tables of the same shapes.
  // gemm_adjoint of a packed block with positive sizes never reaches BLAS:
  // more than 16 rows with k <= 16 run as chunks of rows through the table,
  // the rest through the run-time kernel, all in the table's order.
  static void gemv(int m, int n, const cplx* A, int lda, const cplx* x, cplx* y, cplx alpha, cplx beta);
  static void gemv_adjoint(int m, int n, const cplx* A, int lda, const cplx* x, cplx* y, cplx alpha,
                           cplx beta);
  static void gemm_adjoint(int k, int n, int m, const cplx* A, int lda, const cplx* B, int ldb, cplx* C, int ldc,
                           cplx alpha, cplx beta);
  static void gemm(int m, int n, int k, const cplx* A, int lda, const cplx* B, int ldb, cplx* C, int ldc,
                   cplx alpha, cplx beta);

 private:
  // The fixed-size kernel of sizes (r, c) from a table, if A is packed
  // (ld = r) and the pair has one; else null. Sizes are compared as
  // unsigned, so negative ones find nothing.
  template <typename Row, std::size_t Rows>
  static typename Row::value_type fixed_kernel(const std::array<const Row*, Rows>& table, int r, int c, int ld) {
    if (ld != r || static_cast<unsigned>(r) >= Rows || static_cast<unsigned>(c) >= std::tuple_size<Row>::value)
      return nullptr;
    return (*table[r])[c];
  }

  // Whether a gemm row's kernel for any inner size takes a call of n
  // columns: a negative n is BLAS's to report, except for the shapes of the
  // constant-size table (rows 1 to 10, its inner sizes), which do nothing
  // then on every set, whichever kernel a set runs for them.
  static bool any_k_takes(int m, int n, int k) {
    return n >= 0 || (m < kernel_tables::kGemmRows && kernel_tables::gemm_has_kernel(k));
  }

  // Row m of a gemm table, if A is packed (lda = m), m is in the table and
  // there is an inner product to form (k >= 1); else null.
  template <typename Row, std::size_t Rows>
  static const Row* gemm_row(const std::array<const Row*, Rows>& table, int m, int k, int lda) {
    if (lda != m || static_cast<unsigned>(m) >= Rows || k < 1) return nullptr;
    return table[m];
  }

  // Whether a call of a family's kernel for blocks beyond the tables may
  // run it, by the rule every family shares: A packed (ld = r) and every
  // size, the first two (r, c) and the column count n, positive. A call of
  // n = 0 needs nothing, and a negative size is BLAS's to report: every
  // other call goes the BLAS way, which handles zero sizes itself. Each
  // family adds its own bound at its call.
  static bool beyond_tables(int r, int c, int ld, int n) { return ld == r && r > 0 && c > 0 && n > 0; }

  // The real fallbacks: one CBLAS call with alpha = 1 (and beta = 1 except in
  // gemm), zero sizes handled without BLAS.
  static void blas_dgemv(CBLAS_TRANSPOSE trans, int m, int n, const double* A, int lda, const double* x,
                         double* y);
  static void blas_dgemm_adjoint(int k, int n, int m, const double* A, int lda, const double* B, int ldb,
                                 double* C, int ldc);
  static void blas_dgemm(int m, int n, int k, const double* A, int lda, const double* B, int ldb, double* C,
                         int ldc, double beta);
};

}  // namespace lorix
