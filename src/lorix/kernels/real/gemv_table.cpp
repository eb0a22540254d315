// Rows of the real gemv table: gemv_fixed<double, M, N> for M, N in 1..16,
// the two-lane kernels, except from eight rows up in the AVX2 and AVX-512F
// sets, which run the four-lane kernel compiled for their target.
#include "lorix/kernels/real/gemv.hpp"
#include "lorix/kernels/table_rows.hpp"

namespace lorix {
namespace kernel_tables {

template <KernelIsa I>
struct Rows<Family::gemv, I> {
  template <int M, int N>
  static constexpr GemvFn get() {
    if constexpr (N < 1) return nullptr;
    else if constexpr (I == KernelIsa::sse2 || M < kGemvFourLaneRows) return &gemv_fixed<double, M, N>;
    else if constexpr (I == KernelIsa::avx2) return &fixed_avx2::gemv_fixed<M, N>;
    else return &fixed_avx512::four_lane::gemv_fixed<M, N>;
  }
  template <int M>
  static constexpr GemvRow make() {
    return entries<GemvRow, Rows, M>();
  }
};

}  // namespace kernel_tables
}  // namespace lorix

#define LORIX_KERNEL_FAMILY Family::gemv
#include "lorix/kernels/table_rows.inc"
