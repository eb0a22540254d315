// Complex kernels and dispatch-table rows 5 to 6 of gemm (by m).
#include "lorix/kernels/fixed_kernels_complex_gemm.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<ComplexGemmRow, 2> zgemm_rows_5_6 =
    table_rows<ComplexGemmRow, ComplexGemmEntry, 5, 6>();

}  // namespace kernel_tables
}  // namespace lorix
