// Kernels and dispatch-table rows 1 to 3 of gemm (by m).
#include "lorix/kernels/fixed_kernels.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<GemmRow, 3> gemm_rows_1_3 =
    table_rows<GemmRow, GemmEntry, 1, 3>();

}  // namespace kernel_tables
}  // namespace lorix
