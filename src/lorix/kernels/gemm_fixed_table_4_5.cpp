// Kernels and dispatch-table rows 4 to 5 of gemm (by m).
#include "lorix/kernels/fixed_kernels.hpp"

namespace lorix {
namespace kernel_tables {

const GemmRow gemm_rows_4_5[2] = {
    gemm_row<4>(),
    gemm_row<5>(),
};

}  // namespace kernel_tables
}  // namespace lorix
