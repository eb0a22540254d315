// AVX-512F kernels and dispatch-table rows 9 to 10 of gemm (by m).
#include "lorix/kernels/fixed_kernels_avx512.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<GemmRow, 2> gemm_avx512f_rows_9_10 =
    table_rows<GemmRow, GemmEntryAvx512F, 9, 10>();

}  // namespace kernel_tables
}  // namespace lorix
