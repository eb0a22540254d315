// Rows of the complex gemm table, by m: gemm_fixed<cplx, M, K> for M in 1..10
// and the inner sizes K of gemm_has_kernel, gemm_any_k<cplx, M> for every M
// (any inner size), and gemm_any beyond the table; two-lane, or up to two
// complex values per register with AVX2, four with AVX-512F.
#include "lorix/kernels/fixed_kernels_complex_gemm.hpp"
#include "lorix/kernels/table_rows.hpp"

namespace lorix {
namespace kernel_tables {

template <KernelIsa I>
struct Rows<Family::zgemm, I> {
  template <int M, int K>
  static constexpr ZGemmFn get() {
    if constexpr (M >= kGemmRows || !gemm_has_kernel(K)) return nullptr;
    else if constexpr (I == KernelIsa::avx512f) return &fixed_avx512::gemm_fixed<cplx, M, K>;
    else if constexpr (I == KernelIsa::avx2) return &fixed_avx2::gemm_fixed<cplx, M, K>;
    else return &gemm_fixed<cplx, M, K>;
  }
  template <int M>
  static constexpr ZGemmAnyKFn any_k() {
    if constexpr (I == KernelIsa::avx512f) return &fixed_avx512::gemm_any_k<cplx, M>;
    else if constexpr (I == KernelIsa::avx2) return &fixed_avx2::gemm_any_k<cplx, M>;
    else return &gemm_any_k<cplx, M>;
  }
  template <int M>
  static constexpr ZGemmRow make() {
    return {entries<decltype(ZGemmRow::fixed), Rows, M>(), any_k<M>()};
  }
  static constexpr ZGemmAnyFn beyond() {
    if constexpr (I == KernelIsa::avx512f) return &fixed_avx512::gemm_any;
    else if constexpr (I == KernelIsa::avx2) return &fixed_avx2::gemm_any;
    else return &gemm_any;
  }
};

}  // namespace kernel_tables
}  // namespace lorix

#define LORIX_KERNEL_FAMILY Family::zgemm
#define LORIX_KERNEL_BEYOND
#include "lorix/kernels/table_rows.inc"
