// Kernels and dispatch-table rows 13 to 16 of gemv (by m).
#include "lorix/kernels/fixed_kernels.hpp"

namespace lorix {
namespace kernel_tables {

const GemvRow gemv_rows_13_16[4] = {
    gemv_row<13>(),
    gemv_row<14>(),
    gemv_row<15>(),
    gemv_row<16>(),
};

}  // namespace kernel_tables
}  // namespace lorix
