// Kernels and dispatch-table rows 9 to 12 of gemv (by m).
#include "lorix/kernels/fixed_kernels.hpp"

namespace lorix {
namespace kernel_tables {

const GemvRow gemv_rows_9_12[4] = {
    gemv_row<9>(),
    gemv_row<10>(),
    gemv_row<11>(),
    gemv_row<12>(),
};

}  // namespace kernel_tables
}  // namespace lorix
