// Kernels and dispatch-table rows 1 to 3 of gemm (by m).
#include "lorix/kernels/fixed_kernels.hpp"

namespace lorix {
namespace kernel_tables {

const GemmRow gemm_rows_1_3[3] = {
    gemm_row<1>(),
    gemm_row<2>(),
    gemm_row<3>(),
};

}  // namespace kernel_tables
}  // namespace lorix
