// Kernels and dispatch-table rows 1 to 8 of gemv_adjoint (by m).
#include "lorix/kernels/fixed_kernels.hpp"

namespace lorix {
namespace kernel_tables {

const GemvRow gemv_adjoint_rows_1_8[8] = {
    gemv_adjoint_row<1>(),
    gemv_adjoint_row<2>(),
    gemv_adjoint_row<3>(),
    gemv_adjoint_row<4>(),
    gemv_adjoint_row<5>(),
    gemv_adjoint_row<6>(),
    gemv_adjoint_row<7>(),
    gemv_adjoint_row<8>(),
};

}  // namespace kernel_tables
}  // namespace lorix
