// Kernels and dispatch-table rows 8 to 9 of gemm (by m).
#include "lorix/kernels/fixed_kernels.hpp"

namespace lorix {
namespace kernel_tables {

const GemmRow gemm_rows_8_9[2] = {
    gemm_row<8>(),
    gemm_row<9>(),
};

}  // namespace kernel_tables
}  // namespace lorix
