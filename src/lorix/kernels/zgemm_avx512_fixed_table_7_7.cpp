// AVX-512F complex kernels and dispatch-table row 7 of gemm (by m).
#include "lorix/kernels/fixed_kernels_complex_gemm.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<ComplexGemmRow, 1> zgemm_avx512f_rows_7_7 =
    table_rows<ComplexGemmRow, ComplexGemmEntryAvx512F, 7, 7>();

}  // namespace kernel_tables
}  // namespace lorix
