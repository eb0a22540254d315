// Kernels and dispatch-table rows 1 to 8 of gemv (by m).
#include "lorix/kernels/fixed_kernels.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<GemvRow, 8> gemv_rows_1_8 =
    table_rows<GemvRow, GemvEntry, 1, 8>();

}  // namespace kernel_tables
}  // namespace lorix
