// Complex kernels and dispatch-table rows 7 to 8 of gemm (by m).
#include "lorix/kernels/fixed_kernels_complex_gemm.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<ComplexGemmRow, 2> zgemm_rows_7_8 =
    table_rows<ComplexGemmRow, ComplexGemmEntry, 7, 8>();

}  // namespace kernel_tables
}  // namespace lorix
