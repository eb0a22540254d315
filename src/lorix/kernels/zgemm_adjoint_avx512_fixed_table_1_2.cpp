// AVX-512F complex kernels and dispatch-table rows 1 to 2 of gemm_adjoint (by k).
#include "lorix/kernels/fixed_kernels_complex_gemm_adjoint.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<ComplexGemmAdjointRow, 2> zgemm_adjoint_avx512f_rows_1_2 =
    table_rows<ComplexGemmAdjointRow, ComplexGemmAdjointEntryAvx512F, 1, 2>();

}  // namespace kernel_tables
}  // namespace lorix
