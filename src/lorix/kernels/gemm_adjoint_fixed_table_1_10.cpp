// Kernels and dispatch-table rows 1 to 10 of gemm_adjoint (by k).
#include "lorix/kernels/fixed_kernels.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<GemmAdjointRow, 10> gemm_adjoint_rows_1_10 =
    table_rows<GemmAdjointRow, GemmAdjointEntry, 1, 10>();

}  // namespace kernel_tables
}  // namespace lorix
