// Complex kernels and dispatch-table rows 13 to 16 of gemv (by m).
#include "lorix/kernels/fixed_kernels_complex.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<ZGemvRow, 4> zgemv_rows_13_16 =
    table_rows<ZGemvRow, ZGemvEntry, 13, 16>();

}  // namespace kernel_tables
}  // namespace lorix
