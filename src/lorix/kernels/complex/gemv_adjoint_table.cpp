// Rows of the complex gemv_adjoint table: gemv_adjoint_fixed<cplx, M, N> for
// M, N in 1..16, two-lane, or two complex values per register with AVX2 and
// four with AVX-512F.
#include "lorix/kernels/complex/gemv_adjoint.hpp"
#include "lorix/kernels/table_rows.hpp"

namespace lorix {
namespace kernel_tables {

template <KernelIsa I>
struct Rows<Family::zgemv_adjoint, I> {
  // AVX2 runs two complex values per register except for three columns (the
  // second vector would be half empty; three two-lane sums are faster) and a
  // single row of up to three columns.
  template <int M, int N>
  static constexpr bool two_lane() {
    return N == 3 || (M == 1 && N <= 3);
  }
  template <int M, int N>
  static constexpr ZGemvFn get() {
    if constexpr (N < 1) return nullptr;
    else if constexpr (I == KernelIsa::avx512f) return &complex_avx512::gemv_adjoint_fixed<cplx, M, N>;
    else if constexpr (I == KernelIsa::avx2 && !two_lane<M, N>())
      return &complex_avx2::gemv_adjoint_fixed<cplx, M, N>;
    else return &gemv_adjoint_fixed<cplx, M, N>;
  }
  template <int M>
  static constexpr ZGemvRow make() {
    return entries<ZGemvRow, Rows, M>();
  }
};

}  // namespace kernel_tables
}  // namespace lorix

#define LORIX_KERNEL_FAMILY Family::zgemv_adjoint
#include "lorix/kernels/table_rows.inc"
