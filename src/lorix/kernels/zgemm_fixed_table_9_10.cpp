// Complex kernels and dispatch-table rows 9 to 10 of gemm (by m).
#include "lorix/kernels/fixed_kernels_complex_gemm.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<ComplexGemmRow, 2> zgemm_rows_9_10 =
    table_rows<ComplexGemmRow, ComplexGemmEntry, 9, 10>();

}  // namespace kernel_tables
}  // namespace lorix
