// Kernels and dispatch-table rows 13 to 16 of gemv (by m).
#include "lorix/kernels/fixed_kernels.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<GemvRow, 4> gemv_rows_13_16 =
    table_rows<GemvRow, GemvEntry, 13, 16>();

}  // namespace kernel_tables
}  // namespace lorix
