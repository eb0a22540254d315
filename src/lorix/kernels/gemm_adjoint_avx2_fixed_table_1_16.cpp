// Kernels and dispatch-table rows 1 to 16 of the AVX2 gemm_adjoint (by k).
#include "lorix/kernels/fixed_kernels_gemm_adjoint.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<GemmAdjointRow, 16> gemm_adjoint_avx2_rows_1_16 =
    table_rows<GemmAdjointRow, GemmAdjointEntryAvx2, 1, 16>();

__attribute__((target("avx2"))) void gemm_adjoint_any_avx2(int k, int n, int m, const double* A,
                                                           const double* B, int ldb, double* C,
                                                           int ldc) {
  real_adjoint::avx2::gemm_adjoint_any(k, n, m, A, B, ldb, C, ldc);
}

}  // namespace kernel_tables
}  // namespace lorix
