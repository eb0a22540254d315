#include "lorix/kernels/blas_kernel.hpp"

#include <cstddef>

namespace lorix {

namespace {

// What BLAS makes of an empty inner sum, without BLAS: C = beta·C (beta is
// multiplied, as on the fixed-size path).
template <typename T>
void scale_block(int m, int n, T* C, int ldc, T beta) {
  for (int j = 0; j < n; ++j) {
    T* c = C + static_cast<std::ptrdiff_t>(j) * ldc;
    for (int i = 0; i < m; ++i) c[i] = beta * c[i];
  }
}

// Handles a gemm-shaped call with a zero size; returns false when BLAS must
// run (no size is zero).
template <typename T>
bool gemm_zero_size(int m, int n, int k, T* C, int ldc, const T& beta, bool scale) {
  if (m != 0 && n != 0 && k != 0) return false;
  if (k == 0 && m > 0 && n > 0 && scale) scale_block(m, n, C, ldc, beta);
  return true;
}

}  // namespace

void BLASKernel::blas_dgemv(CBLAS_TRANSPOSE trans, int m, int n, const double* A, int lda,
                            const double* x, double* y) {
  if (m == 0 || n == 0) return;
  cblas_dgemv(CblasColMajor, trans, m, n, 1.0, A, lda, x, 1, 1.0, y, 1);
}

void BLASKernel::blas_dgemm_adjoint(int k, int n, int m, const double* A, int lda,
                                    const double* B, int ldb, double* C, int ldc) {
  if (gemm_zero_size(m, n, k, C, ldc, 1.0, false)) return;
  cblas_dgemm(CblasColMajor, CblasConjTrans, CblasNoTrans, m, n, k, 1.0, A, lda, B, ldb, 1.0, C,
              ldc);
}

void BLASKernel::blas_dgemm(int m, int n, int k, const double* A, int lda, const double* B,
                            int ldb, double* C, int ldc, double beta) {
  if (gemm_zero_size(m, n, k, C, ldc, beta, true)) return;
  cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0, A, lda, B, ldb, beta, C,
              ldc);
}

void BLASKernel::gemv(int m, int n, const cplx* A, int lda, const cplx* x, cplx* y, cplx alpha, cplx beta) {
  if (const auto kernel = fixed_kernel(kernel_tables::kernels().zgemv, m, n, lda))
    return kernel(A, x, y, alpha, beta);
  if (m == 0 || n == 0) return;
  cblas_zgemv(CblasColMajor, CblasNoTrans, m, n, &alpha, A, lda, x, 1, &beta, y, 1);
}

void BLASKernel::gemv_adjoint(int m, int n, const cplx* A, int lda, const cplx* x, cplx* y, cplx alpha,
                              cplx beta) {
  if (const auto kernel = fixed_kernel(kernel_tables::kernels().zgemv_adjoint, m, n, lda))
    return kernel(A, x, y, alpha, beta);
  if (m == 0 || n == 0) return;
  cblas_zgemv(CblasColMajor, CblasConjTrans, m, n, &alpha, A, lda, x, 1, &beta, y, 1);
}

void BLASKernel::gemm_adjoint(int k, int n, int m, const cplx* A, int lda, const cplx* B, int ldb, cplx* C,
                              int ldc, cplx alpha, cplx beta) {
  const kernel_tables::KernelSet& set = kernel_tables::kernels();
  if (const auto kernel = fixed_kernel(set.zgemm_adjoint, k, m, lda))
    return kernel(n, A, B, ldb, C, ldc, alpha, beta);
  if (beyond_tables(k, m, lda, n)) {
    if (k < kernel_tables::kKernelRows && m >= kernel_tables::kKernelRows && (ldc >= m || ldc <= -m)) {
      // Rows of C are independent: more rows than the table has run as
      // chunks of at most 16, as even as possible, through the table's
      // kernels (when columns of C overlap, the column order needs the
      // kernel below).
      const int chunks = (m + kernel_tables::kKernelRows - 2) / (kernel_tables::kKernelRows - 1);
      const auto& row = *set.zgemm_adjoint[k];
      for (int c = 0, i = 0; c < chunks; ++c) {
        const int rows = (m - i) / (chunks - c);
        row[rows](n, A + static_cast<std::ptrdiff_t>(i) * k, B, ldb, C + i, ldc, alpha, beta);
        i += rows;
      }
      return;
    }
    if (const auto kernel = *set.zgemm_adjoint_beyond) return kernel(k, n, m, A, B, ldb, C, ldc, alpha, beta);
  }
  if (gemm_zero_size(m, n, k, C, ldc, beta, true)) return;
  cblas_zgemm(CblasColMajor, CblasConjTrans, CblasNoTrans, m, n, k, &alpha, A, lda, B, ldb, &beta, C, ldc);
}

void BLASKernel::gemm(int m, int n, int k, const cplx* A, int lda, const cplx* B, int ldb, cplx* C, int ldc,
                      cplx alpha, cplx beta) {
  const kernel_tables::KernelSet& set = kernel_tables::kernels();
  if (const auto* row = gemm_row(set.zgemm, m, k, lda)) {
    if (static_cast<unsigned>(k) < kernel_tables::kGemmInnerSizes && row->fixed[k])
      return row->fixed[k](n, A, B, ldb, C, ldc, alpha, beta);
    if (row->any_k && any_k_takes(m, n, k)) return row->any_k(n, k, A, B, ldb, C, ldc, alpha, beta);
  } else if (beyond_tables(m, k, lda, n) && ldc >= m) {
    // Its strips of rows need columns of C that do not overlap.
    if (const auto kernel = *set.zgemm_beyond) return kernel(m, n, k, A, B, ldb, C, ldc, alpha, beta);
  }
  if (gemm_zero_size(m, n, k, C, ldc, beta, true)) return;
  cblas_zgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, m, n, k, &alpha, A, lda, B, ldb, &beta, C, ldc);
}

}  // namespace lorix
