// Complex kernels and dispatch-table rows 1 to 2 of gemm (by m).
#include "lorix/kernels/fixed_kernels_complex_gemm.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<ComplexGemmRow, 2> zgemm_rows_1_2 =
    table_rows<ComplexGemmRow, ComplexGemmEntry, 1, 2>();

}  // namespace kernel_tables
}  // namespace lorix
