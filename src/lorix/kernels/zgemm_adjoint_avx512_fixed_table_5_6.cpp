// AVX-512F complex kernels and dispatch-table rows 5 to 6 of gemm_adjoint (by k).
#include "lorix/kernels/fixed_kernels_complex_gemm_adjoint.hpp"

namespace lorix {
namespace kernel_tables {

const std::array<ComplexGemmAdjointRow, 2> zgemm_adjoint_avx512f_rows_5_6 =
    table_rows<ComplexGemmAdjointRow, ComplexGemmAdjointEntryAvx512F, 5, 6>();

}  // namespace kernel_tables
}  // namespace lorix
