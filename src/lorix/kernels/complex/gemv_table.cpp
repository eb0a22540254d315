// Rows of the complex gemv table: gemv_fixed<cplx, M, N> for M, N in 1..16,
// two-lane, or two complex values per register with AVX2 and four with
// AVX-512F.
#include "lorix/kernels/complex/gemv.hpp"
#include "lorix/kernels/table_rows.hpp"

namespace lorix {
namespace kernel_tables {

template <KernelIsa I>
struct Rows<Family::zgemv, I> {
  // AVX2 runs two complex values per register except on the smallest blocks
  // (up to two rows and three columns), where the two-lane code is as fast.
  template <int M, int N>
  static constexpr bool two_lane() {
    return M <= 2 && N <= 3;
  }
  template <int M, int N>
  static constexpr ZGemvFn get() {
    if constexpr (N < 1) return nullptr;
    else if constexpr (I == KernelIsa::avx512f) return &complex_avx512::gemv_fixed<cplx, M, N>;
    else if constexpr (I == KernelIsa::avx2 && !two_lane<M, N>())
      return &complex_avx2::gemv_fixed<cplx, M, N>;
    else return &gemv_fixed<cplx, M, N>;
  }
  template <int M>
  static constexpr ZGemvRow make() {
    return entries<ZGemvRow, Rows, M>();
  }
};

}  // namespace kernel_tables
}  // namespace lorix

#define LORIX_KERNEL_FAMILY Family::zgemv
#include "lorix/kernels/table_rows.inc"
