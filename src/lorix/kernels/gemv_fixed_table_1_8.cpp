// Kernels and dispatch-table rows 1 to 8 of gemv (by m).
#include "lorix/kernels/fixed_kernels.hpp"

namespace lorix {
namespace kernel_tables {

const GemvRow gemv_rows_1_8[8] = {
    gemv_row<1>(),
    gemv_row<2>(),
    gemv_row<3>(),
    gemv_row<4>(),
    gemv_row<5>(),
    gemv_row<6>(),
    gemv_row<7>(),
    gemv_row<8>(),
};

}  // namespace kernel_tables
}  // namespace lorix
