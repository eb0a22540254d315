// Rows of the complex gemm_adjoint table, by k: gemm_adjoint_fixed<cplx, K, M>
// for K, M in 1..16, two-lane, or up to two complex values per register
// with AVX2, four with AVX-512F; and gemm_adjoint_any of the same set for
// blocks beyond the table.
#include "lorix/kernels/complex/gemm_adjoint.hpp"
#include "lorix/kernels/table_rows.hpp"

namespace lorix {
namespace kernel_tables {

template <KernelIsa I>
struct Rows<Family::zgemm_adjoint, I> {
  template <int K, int M>
  static constexpr ZGemmFn get() {
    if constexpr (M < 1) return nullptr;
    else if constexpr (I == KernelIsa::avx512f) return &fixed_avx512::gemm_adjoint_fixed<cplx, K, M>;
    else if constexpr (I == KernelIsa::avx2) return &fixed_avx2::gemm_adjoint_fixed<cplx, K, M>;
    else return &gemm_adjoint_fixed<cplx, K, M>;
  }
  template <int K>
  static constexpr ZGemmAdjointRow make() {
    return entries<ZGemmAdjointRow, Rows, K>();
  }
  static constexpr ZGemmAdjointAnyFn beyond() {
    if constexpr (I == KernelIsa::avx512f) return &fixed_avx512::gemm_adjoint_any;
    else if constexpr (I == KernelIsa::avx2) return &fixed_avx2::gemm_adjoint_any;
    else return &gemm_adjoint_any;
  }
};

}  // namespace kernel_tables
}  // namespace lorix

#define LORIX_KERNEL_FAMILY Family::zgemm_adjoint
#define LORIX_KERNEL_BEYOND
#include "lorix/kernels/table_rows.inc"
