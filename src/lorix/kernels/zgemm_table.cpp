// Rows of the complex gemm table, by m: gemm_fixed<cplx, M, K> for M in 1..10
// and the inner sizes K of gemm_has_kernel, two-lane, or up to four complex
// values per register with AVX-512F.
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
    else return &gemm_fixed<cplx, M, K>;
  }
  template <int M>
  static constexpr ZGemmRow make() {
    return {entries<decltype(ZGemmRow::fixed), Rows, M>(), nullptr};
  }
  static constexpr ZGemmAnyFn beyond() { return nullptr; }
};

}  // namespace kernel_tables
}  // namespace lorix

#define LORIX_KERNEL_FAMILY Family::zgemm
#define LORIX_KERNEL_BEYOND
#include "lorix/kernels/table_rows.inc"
