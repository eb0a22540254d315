// Kernels and dispatch-table rows 4 to 5 of gemm (by m).
#include "lorix/kernels/fixed_kernels.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<GemmRow, 2> gemm_rows_4_5 =
    table_rows<GemmRow, GemmEntry, 4, 5>();

}  // namespace kernel_tables
}  // namespace lorix
