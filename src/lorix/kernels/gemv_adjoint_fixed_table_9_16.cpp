// Kernels and dispatch-table rows 9 to 16 of gemv_adjoint (by m).
#include "lorix/kernels/fixed_kernels.hpp"

namespace lorix {
namespace kernel_tables {

const GemvRow gemv_adjoint_rows_9_16[8] = {
    gemv_adjoint_row<9>(),
    gemv_adjoint_row<10>(),
    gemv_adjoint_row<11>(),
    gemv_adjoint_row<12>(),
    gemv_adjoint_row<13>(),
    gemv_adjoint_row<14>(),
    gemv_adjoint_row<15>(),
    gemv_adjoint_row<16>(),
};

}  // namespace kernel_tables
}  // namespace lorix
