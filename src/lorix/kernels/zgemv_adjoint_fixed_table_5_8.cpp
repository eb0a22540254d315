// Complex kernels and dispatch-table rows 5 to 8 of gemv_adjoint (by m).
#include "lorix/kernels/fixed_kernels_complex.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<ZGemvRow, 4> zgemv_adjoint_rows_5_8 =
    table_rows<ZGemvRow, ZGemvAdjointEntry, 5, 8>();

}  // namespace kernel_tables
}  // namespace lorix
