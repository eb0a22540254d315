// AVX-512F kernels and dispatch-table rows 5 to 6 of gemm (by m).
#include "lorix/kernels/fixed_kernels_avx512.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<GemmRow, 2> gemm_avx512f_rows_5_6 =
    table_rows<GemmRow, GemmEntryAvx512F, 5, 6>();

}  // namespace kernel_tables
}  // namespace lorix
