// AVX-512F complex kernels and dispatch-table rows 9 to 12 of gemv (by m).
#include "lorix/kernels/fixed_kernels_complex.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<ZGemvRow, 4> zgemv_avx512f_rows_9_12 =
    table_rows<ZGemvRow, ZGemvEntryAvx512F, 9, 12>();

}  // namespace kernel_tables
}  // namespace lorix
