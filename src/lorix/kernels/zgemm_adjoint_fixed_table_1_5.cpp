// Complex kernels and dispatch-table rows 1 to 5 of gemm_adjoint (by k).
#include "lorix/kernels/fixed_kernels_complex_gemm_adjoint.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<ComplexGemmAdjointRow, 5> zgemm_adjoint_rows_1_5 =
    table_rows<ComplexGemmAdjointRow, ComplexGemmAdjointEntry, 1, 5>();

}  // namespace kernel_tables
}  // namespace lorix
