// Kernels and dispatch-table rows 10 to 10 of gemm (by m).
#include "lorix/kernels/fixed_kernels.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<GemmRow, 1> gemm_rows_10_10 =
    table_rows<GemmRow, GemmEntry, 10, 10>();

}  // namespace kernel_tables
}  // namespace lorix
