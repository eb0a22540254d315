// Kernels and dispatch-table rows 6 to 7 of gemm (by m).
#include "lorix/kernels/fixed_kernels.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<GemmRow, 2> gemm_rows_6_7 =
    table_rows<GemmRow, GemmEntry, 6, 7>();

}  // namespace kernel_tables
}  // namespace lorix
