// Kernels and dispatch-table rows 8 to 9 of gemm (by m).
#include "lorix/kernels/fixed_kernels.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<GemmRow, 2> gemm_rows_8_9 =
    table_rows<GemmRow, GemmEntry, 8, 9>();

}  // namespace kernel_tables
}  // namespace lorix
