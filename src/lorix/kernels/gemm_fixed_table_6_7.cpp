// Kernels and dispatch-table rows 6 to 7 of gemm (by m).
#include "lorix/kernels/fixed_kernels.hpp"

namespace lorix {
namespace kernel_tables {

const GemmRow gemm_rows_6_7[2] = {
    gemm_row<6>(),
    gemm_row<7>(),
};

}  // namespace kernel_tables
}  // namespace lorix
