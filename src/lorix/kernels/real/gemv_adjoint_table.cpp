// Rows of the real gemv_adjoint table: gemv_adjoint_fixed<double, M, N> for
// M, N in 1..16, the two-lane kernels on every instruction set.
#include "lorix/kernels/real/gemv_adjoint.hpp"
#include "lorix/kernels/table_rows.hpp"

namespace lorix {
namespace kernel_tables {

template <KernelIsa I>
struct Rows<Family::gemv_adjoint, I> {
  template <int M, int N>
  static constexpr GemvFn get() {
    if constexpr (N >= 1) return &gemv_adjoint_fixed<double, M, N>;
    else return nullptr;
  }
  template <int M>
  static constexpr GemvRow make() {
    return entries<GemvRow, Rows, M>();
  }
};

}  // namespace kernel_tables
}  // namespace lorix

#define LORIX_KERNEL_FAMILY Family::gemv_adjoint
#include "lorix/kernels/table_rows.inc"
