// Kernels and dispatch-table rows 9 to 12 of gemv (by m).
#include "lorix/kernels/fixed_kernels.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<GemvRow, 4> gemv_rows_9_12 =
    table_rows<GemvRow, GemvEntry, 9, 12>();

}  // namespace kernel_tables
}  // namespace lorix
