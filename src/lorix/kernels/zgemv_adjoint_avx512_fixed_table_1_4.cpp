// AVX-512F complex kernels and dispatch-table rows 1 to 4 of gemv_adjoint (by m).
#include "lorix/kernels/fixed_kernels_complex.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<ZGemvRow, 4> zgemv_adjoint_avx512f_rows_1_4 =
    table_rows<ZGemvRow, ZGemvAdjointEntryAvx512F, 1, 4>();

}  // namespace kernel_tables
}  // namespace lorix
