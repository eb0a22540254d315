// AVX-512F complex kernels and dispatch-table row 6 of gemm (by m).
#include "lorix/kernels/fixed_kernels_complex_gemm.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<ComplexGemmRow, 1> zgemm_avx512f_rows_6_6 =
    table_rows<ComplexGemmRow, ComplexGemmEntryAvx512F, 6, 6>();

}  // namespace kernel_tables
}  // namespace lorix
