// Rows of the real gemm table, by m. The fixed inner sizes (rows 1 to 10,
// gemm_has_kernel): AVX-512F runs its eight-lane kernels from five rows and
// four inner products on; AVX2 has none from four rows on, where its
// run-time-k kernels are as fast as a fixed k; below that, and on the two-lane
// set, the two-lane kernels, which are as fast there. Every row has a kernel
// for any inner size: AVX2 from four rows on, AVX-512F from five, two-lane
// below. Blocks beyond 16 rows run the AVX2 kernel of any size wherever the
// CPU has AVX2 (every AVX-512F CPU does); the two-lane set leaves them to
// BLAS.
#include "lorix/kernels/real/gemm_avx2.hpp"
#include "lorix/kernels/real/gemm_avx512f.hpp"
#include "lorix/kernels/table_rows.hpp"

namespace lorix {
namespace kernel_tables {

template <KernelIsa I>
struct Rows<Family::gemm, I> {
  template <int M, int K>
  static constexpr GemmFn get() {
    if constexpr (M >= kGemmRows || !gemm_has_kernel(K)) return nullptr;
    else if constexpr (I == KernelIsa::avx512f && M >= 5 && K >= 4) return &fixed_avx512::gemm_fixed<double, M, K>;
    else if constexpr (I == KernelIsa::avx2 && M >= 4) return nullptr;
    else return &gemm_fixed<double, M, K>;
  }
  template <int M>
  static constexpr GemmAnyKFn any_k() {
    if constexpr (I == KernelIsa::avx512f && M >= 5) return &fixed_avx512::gemm_any_k<M>;
    else if constexpr (I == KernelIsa::avx2 && M >= 4) return &fixed_avx2::gemm_any_k<M>;
    else return &gemm_any_k<M>;
  }
  template <int M>
  static constexpr GemmRow make() {
    return {entries<decltype(GemmRow::fixed), Rows, M>(), any_k<M>()};
  }
  static constexpr GemmAnyFn beyond() {
    if constexpr (I == KernelIsa::sse2) return nullptr;
    else return &fixed_avx2::gemm_any;
  }
};

}  // namespace kernel_tables
}  // namespace lorix

#define LORIX_KERNEL_FAMILY Family::gemm
#define LORIX_KERNEL_BEYOND
#include "lorix/kernels/table_rows.inc"
