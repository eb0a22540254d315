// Kernels and dispatch-table rows 1 to 10 of gemm_adjoint (by k).
#include "lorix/kernels/fixed_kernels.hpp"

namespace lorix {
namespace kernel_tables {

const GemmAdjointRow gemm_adjoint_rows_1_10[10] = {
    gemm_adjoint_row<1>(),
    gemm_adjoint_row<2>(),
    gemm_adjoint_row<3>(),
    gemm_adjoint_row<4>(),
    gemm_adjoint_row<5>(),
    gemm_adjoint_row<6>(),
    gemm_adjoint_row<7>(),
    gemm_adjoint_row<8>(),
    gemm_adjoint_row<9>(),
    gemm_adjoint_row<10>(),
};

}  // namespace kernel_tables
}  // namespace lorix
