// Rows of the real gemm_adjoint table, by k, for K, M in 1..16, and its
// kernel beyond the table (gemm_adjoint.hpp): the two-lane kernels in the
// SSE2 set, the four-lane ones in the AVX2 and AVX-512F sets.
#include "lorix/kernels/real/gemm_adjoint.hpp"
#include "lorix/kernels/table_rows.hpp"

namespace lorix {
namespace kernel_tables {

template <KernelIsa I>
struct Rows<Family::gemm_adjoint, I> {
  template <int K, int M>
  static constexpr GemmAdjointFn get() {
    if constexpr (M < 1) return nullptr;
    else if constexpr (I == KernelIsa::sse2) return &real_adjoint::two_lane::gemm_adjoint_fixed<K, M>;
    else if constexpr (I == KernelIsa::avx2) return &real_adjoint::avx2::gemm_adjoint_fixed<K, M>;
    else return &real_adjoint::avx512f::gemm_adjoint_fixed<K, M>;
  }
  template <int K>
  static constexpr GemmAdjointRow make() {
    return entries<GemmAdjointRow, Rows, K>();
  }
  static constexpr GemmAdjointAnyFn beyond() {
    if constexpr (I == KernelIsa::sse2) return &real_adjoint::two_lane::gemm_adjoint_any;
    else if constexpr (I == KernelIsa::avx2) return &real_adjoint::avx2::gemm_adjoint_any;
    else return &real_adjoint::avx512f::gemm_adjoint_any;
  }
};

}  // namespace kernel_tables
}  // namespace lorix

#define LORIX_KERNEL_FAMILY Family::gemm_adjoint
#define LORIX_KERNEL_BEYOND
#include "lorix/kernels/table_rows.inc"
