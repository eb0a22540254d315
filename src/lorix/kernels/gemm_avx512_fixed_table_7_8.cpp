// AVX-512F kernels and dispatch-table rows 7 to 8 of gemm (by m).
#include "lorix/kernels/fixed_kernels_avx512.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<GemmRow, 2> gemm_avx512f_rows_7_8 =
    table_rows<GemmRow, GemmEntryAvx512F, 7, 8>();

}  // namespace kernel_tables
}  // namespace lorix
