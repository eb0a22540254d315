// Rows of the real gemm table, by m: gemm_fixed<double, M, K> for M in 1..10
// and the inner sizes K of gemm_has_kernel. AVX-512F runs its eight-lane
// kernels from five rows and four inner products on; below that, and on the
// other sets, the two-lane kernels, which are as fast there.
#include "lorix/kernels/fixed_kernels_avx512.hpp"
#include "lorix/kernels/table_rows.hpp"

namespace lorix {
namespace kernel_tables {

template <KernelIsa I>
struct Rows<Family::gemm, I> {
  template <int M, int K>
  static constexpr GemmFn get() {
    if constexpr (M >= kGemmRows || !gemm_has_kernel(K)) return nullptr;
    else if constexpr (I == KernelIsa::avx512f && M >= 5 && K >= 4) return &fixed_avx512::gemm_fixed<double, M, K>;
    else return &gemm_fixed<double, M, K>;
  }
  template <int M>
  static constexpr GemmRow make() {
    return {entries<decltype(GemmRow::fixed), Rows, M>(), nullptr};
  }
  static constexpr GemmAnyFn beyond() { return nullptr; }
};

}  // namespace kernel_tables
}  // namespace lorix

#define LORIX_KERNEL_FAMILY Family::gemm
#define LORIX_KERNEL_BEYOND
#include "lorix/kernels/table_rows.inc"
