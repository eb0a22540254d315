// Rows of the real gemm_adjoint table, by k: gemm_adjoint_fixed<double, K, M>
// (the gemv_adjoint kernel of (K, M) on every column) for K, M in 1..10, the
// two-lane kernels on every instruction set.
#include "lorix/kernels/fixed_kernels.hpp"
#include "lorix/kernels/table_rows.hpp"

namespace lorix {
namespace kernel_tables {

template <KernelIsa I>
struct Rows<Family::gemm_adjoint, I> {
  template <int K, int M>
  static constexpr GemmAdjointFn get() {
    if constexpr (M >= 1 && K <= 10 && M <= 10) return &gemm_adjoint_fixed<double, K, M>;
    else return nullptr;
  }
  template <int K>
  static constexpr GemmAdjointRow make() {
    return entries<GemmAdjointRow, Rows, K>();
  }
  static constexpr GemmAdjointAnyFn beyond() { return nullptr; }
};

}  // namespace kernel_tables
}  // namespace lorix

#define LORIX_KERNEL_FAMILY Family::gemm_adjoint
#define LORIX_KERNEL_BEYOND
#include "lorix/kernels/table_rows.inc"
