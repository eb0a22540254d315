// Kernels and dispatch-table rows 9 to 16 of gemv_adjoint (by m).
#include "lorix/kernels/fixed_kernels.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<GemvRow, 8> gemv_adjoint_rows_9_16 =
    table_rows<GemvRow, GemvAdjointEntry, 9, 16>();

}  // namespace kernel_tables
}  // namespace lorix
