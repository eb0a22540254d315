// Complex kernels and dispatch-table rows 3 to 4 of gemm (by m).
#include "lorix/kernels/fixed_kernels_complex_gemm.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<ComplexGemmRow, 2> zgemm_rows_3_4 =
    table_rows<ComplexGemmRow, ComplexGemmEntry, 3, 4>();

}  // namespace kernel_tables
}  // namespace lorix
