// Kernels and dispatch-table rows 1 to 8 of gemv_adjoint (by m).
#include "lorix/kernels/fixed_kernels.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<GemvRow, 8> gemv_adjoint_rows_1_8 =
    table_rows<GemvRow, GemvAdjointEntry, 1, 8>();

}  // namespace kernel_tables
}  // namespace lorix
