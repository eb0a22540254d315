// Kernels and dispatch-table rows 1 to 16 of the two-lane gemm_adjoint (by k).
#include "lorix/kernels/fixed_kernels_gemm_adjoint.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<GemmAdjointRow, 16> gemm_adjoint_rows_1_16 =
    table_rows<GemmAdjointRow, GemmAdjointEntry, 1, 16>();

void gemm_adjoint_any(int k, int n, int m, const double* A, const double* B, int ldb, double* C,
                      int ldc) {
  real_adjoint::two_lane::gemm_adjoint_any(k, n, m, A, B, ldb, C, ldc);
}

}  // namespace kernel_tables
}  // namespace lorix
