// Complex kernels and dispatch-table rows 6 to 10 of gemm_adjoint (by k).
#include "lorix/kernels/fixed_kernels_complex_gemm_adjoint.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<ComplexGemmAdjointRow, 5> zgemm_adjoint_rows_6_10 =
    table_rows<ComplexGemmAdjointRow, ComplexGemmAdjointEntry, 6, 10>();

}  // namespace kernel_tables
}  // namespace lorix
