#include "lorix/kernels/blas_kernel.hpp"

#include <cstddef>

#include "lorix/kernels/complex_kernel_tables.hpp"

#include "lorix/kernels/complex_gemm_tables.hpp"
#include "lorix/kernels/fixed_kernels_avx2.hpp"
#include "lorix/kernels/fixed_kernels_avx512.hpp"

namespace lorix {

namespace kernel_tables {

namespace {
constexpr GemvRow kNoGemv{};
constexpr GemmAdjointRow kNoGemmAdjoint{};
constexpr GemmRow kNoGemm{};
}  // namespace

const GemvRow* const gemv[kGemvSizes] = {
    &kNoGemv,            &gemv_rows_1_8[0],   &gemv_rows_1_8[1],   &gemv_rows_1_8[2],
    &gemv_rows_1_8[3],   &gemv_rows_1_8[4],   &gemv_rows_1_8[5],   &gemv_rows_1_8[6],
    &gemv_rows_1_8[7],   &gemv_rows_9_12[0],  &gemv_rows_9_12[1],  &gemv_rows_9_12[2],
    &gemv_rows_9_12[3],  &gemv_rows_13_16[0], &gemv_rows_13_16[1], &gemv_rows_13_16[2],
    &gemv_rows_13_16[3]};

const GemvRow* const gemv_adjoint[kGemvSizes] = {
    &kNoGemv,
    &gemv_adjoint_rows_1_8[0],  &gemv_adjoint_rows_1_8[1],  &gemv_adjoint_rows_1_8[2],
    &gemv_adjoint_rows_1_8[3],  &gemv_adjoint_rows_1_8[4],  &gemv_adjoint_rows_1_8[5],
    &gemv_adjoint_rows_1_8[6],  &gemv_adjoint_rows_1_8[7],  &gemv_adjoint_rows_9_16[0],
    &gemv_adjoint_rows_9_16[1], &gemv_adjoint_rows_9_16[2], &gemv_adjoint_rows_9_16[3],
    &gemv_adjoint_rows_9_16[4], &gemv_adjoint_rows_9_16[5], &gemv_adjoint_rows_9_16[6],
    &gemv_adjoint_rows_9_16[7]};

const GemmAdjointRow* const gemm_adjoint[kGemmRows] = {
    &kNoGemmAdjoint,           &gemm_adjoint_rows_1_10[0], &gemm_adjoint_rows_1_10[1],
    &gemm_adjoint_rows_1_10[2], &gemm_adjoint_rows_1_10[3], &gemm_adjoint_rows_1_10[4],
    &gemm_adjoint_rows_1_10[5], &gemm_adjoint_rows_1_10[6], &gemm_adjoint_rows_1_10[7],
    &gemm_adjoint_rows_1_10[8], &gemm_adjoint_rows_1_10[9]};

namespace {

const GemmRow* const gemm_sse2[kGemmRows] = {
    &kNoGemm,          &gemm_rows_1_3[0], &gemm_rows_1_3[1], &gemm_rows_1_3[2],
    &gemm_rows_4_5[0], &gemm_rows_4_5[1], &gemm_rows_6_7[0], &gemm_rows_6_7[1],
    &gemm_rows_8_9[0], &gemm_rows_8_9[1], &gemm_rows_10_10[0]};

// Rows 1 to 4 are the two-lane ones.
const GemmRow* const gemm_avx512f[kGemmRows] = {
    &kNoGemm,          &gemm_rows_1_3[0],         &gemm_rows_1_3[1],
    &gemm_rows_1_3[2], &gemm_rows_4_5[0],         &gemm_avx512f_rows_5_6[0],
    &gemm_avx512f_rows_5_6[1], &gemm_avx512f_rows_7_8[0], &gemm_avx512f_rows_7_8[1],
    &gemm_avx512f_rows_9_10[0], &gemm_avx512f_rows_9_10[1]};

// Rows 1 to 3 are the two-lane ones; every other row runs the run-time-k
// kernels, as fast as a fixed k would be.
const GemmRow* const gemm_avx2[kGemmRows] = {
    &kNoGemm, &gemm_rows_1_3[0], &gemm_rows_1_3[1], &gemm_rows_1_3[2], &kNoGemm, &kNoGemm,
    &kNoGemm, &kNoGemm,          &kNoGemm,          &kNoGemm,          &kNoGemm};

template <int M>
constexpr GemmAnyKFn two_lane_any_k() {
  if constexpr (M == 0) return nullptr;
  else return &gemm_any_k<M>;
}
template <int M>
constexpr GemmAnyKFn avx2_any_k() {
  if constexpr (M < 4) return two_lane_any_k<M>();
  else return &fixed_avx2::gemm_any_k<M>;
}
template <int M>
constexpr GemmAnyKFn avx512f_any_k() {
  if constexpr (M < 5) return two_lane_any_k<M>();
  else return &fixed_avx512::gemm_any_k<M>;
}

template <int... M>
constexpr GemmWide wide_sse2(std::integer_sequence<int, M...>) {
  return {{{two_lane_any_k<M>()...}}, nullptr};
}
template <int... M>
constexpr GemmWide wide_avx2(std::integer_sequence<int, M...>) {
  return {{{avx2_any_k<M>()...}}, &fixed_avx2::gemm_any};
}
// Every AVX-512F CPU has AVX2: blocks beyond 16 rows run its kernel.
template <int... M>
constexpr GemmWide wide_avx512f(std::integer_sequence<int, M...>) {
  return {{{avx512f_any_k<M>()...}}, &fixed_avx2::gemm_any};
}

constexpr GemmWide kWideSse2 = wide_sse2(std::make_integer_sequence<int, kGemmAnyKRows>{});
constexpr GemmWide kWideAvx2 = wide_avx2(std::make_integer_sequence<int, kGemmAnyKRows>{});
constexpr GemmWide kWideAvx512f = wide_avx512f(std::make_integer_sequence<int, kGemmAnyKRows>{});

}  // namespace

std::atomic<const GemmWide*> gemm_wide_in_use{&kWideSse2};

// Constant-initialised, so a call before the switch below (from another
// file's static initialiser) runs the two-lane kernels: same results.
std::atomic<GemmTable> gemm_in_use{gemm_sse2};

bool isa_supported(KernelIsa isa) {
  __builtin_cpu_init();  // may run from a static initialiser, before libgcc's
  switch (isa) {
    case KernelIsa::sse2: return true;
    case KernelIsa::avx2: return __builtin_cpu_supports("avx2");
    case KernelIsa::avx512f: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2");
  }
  return false;
}

KernelIsa best_isa() {
  if (isa_supported(KernelIsa::avx512f)) return KernelIsa::avx512f;
  return isa_supported(KernelIsa::avx2) ? KernelIsa::avx2 : KernelIsa::sse2;
}

bool use_isa(KernelIsa isa) {
  if (!isa_supported(isa)) return false;
  gemm_in_use.store(isa == KernelIsa::avx512f ? gemm_avx512f
                    : isa == KernelIsa::avx2  ? gemm_avx2
                                              : gemm_sse2);
  gemm_wide_in_use.store(isa == KernelIsa::avx512f ? &kWideAvx512f
                         : isa == KernelIsa::avx2  ? &kWideAvx2
                                                   : &kWideSse2);
  use_complex_isa(isa);
  use_complex_gemm_isa(isa);
  return true;
}

namespace {
const bool kBestIsaInUse = use_isa(best_isa());
}  // namespace

}  // namespace kernel_tables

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

void BLASKernel::gemv(int m, int n, const cplx* A, int lda, const cplx* x, cplx* y, cplx alpha,
                      cplx beta) {
  if (const auto kernel =
          fixed_kernel(kernel_tables::zgemv(), kernel_tables::kGemvSizes, m, n, lda))
    return kernel(A, x, y, alpha, beta);
  if (m == 0 || n == 0) return;
  cblas_zgemv(CblasColMajor, CblasNoTrans, m, n, &alpha, A, lda, x, 1, &beta, y, 1);
}

void BLASKernel::gemv_adjoint(int m, int n, const cplx* A, int lda, const cplx* x, cplx* y,
                              cplx alpha, cplx beta) {
  if (const auto kernel =
          fixed_kernel(kernel_tables::zgemv_adjoint(), kernel_tables::kGemvSizes, m, n, lda))
    return kernel(A, x, y, alpha, beta);
  if (m == 0 || n == 0) return;
  cblas_zgemv(CblasColMajor, CblasConjTrans, m, n, &alpha, A, lda, x, 1, &beta, y, 1);
}

void BLASKernel::gemm_adjoint(int k, int n, int m, const cplx* A, int lda, const cplx* B,
                              int ldb, cplx* C, int ldc, cplx alpha, cplx beta) {
  if (const auto kernel =
          fixed_kernel(kernel_tables::complex_gemm_adjoint(), kernel_tables::kGemmRows, k, m, lda))
    return kernel(n, A, B, ldb, C, ldc, alpha, beta);
  if (gemm_zero_size(m, n, k, C, ldc, beta, true)) return;
  cblas_zgemm(CblasColMajor, CblasConjTrans, CblasNoTrans, m, n, k, &alpha, A, lda, B, ldb,
              &beta, C, ldc);
}

void BLASKernel::gemm(int m, int n, int k, const cplx* A, int lda, const cplx* B, int ldb,
                      cplx* C, int ldc, cplx alpha, cplx beta) {
  if (lda == m && static_cast<unsigned>(m) < kernel_tables::kGemmRows &&
      static_cast<unsigned>(k) < kernel_tables::kGemmInnerSizes) {
    if (const auto kernel = (*kernel_tables::complex_gemm()[m])[k]) {
      kernel(n, A, B, ldb, C, ldc, alpha, beta);
      return;
    }
  }
  if (gemm_zero_size(m, n, k, C, ldc, beta, true)) return;
  cblas_zgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, m, n, k, &alpha, A, lda, B, ldb, &beta,
              C, ldc);
}

}  // namespace lorix
