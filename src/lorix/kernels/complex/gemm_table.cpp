// Rows of the complex gemm table, by m: gemm_fixed<cplx, M, K> for the inner
// sizes K of gemm_has_kernel on the rows where a constant K pays
// (constant_inner_rows), gemm_any_k<cplx, M> for every M in 1..16 (any inner
// size), and gemm_any beyond the table; two-lane, or up to two complex values
// per register with AVX2, four with AVX-512F. All give the same bits.
#include "lorix/kernels/complex/gemm.hpp"
#include "lorix/kernels/table_rows.hpp"

namespace lorix {
namespace kernel_tables {

// Rows up to which a kernel of constant inner size pays over the one with k at
// run time (same bits): measured on Zen 2, the two-lane one gains up to 20 %
// below four rows and the AVX2 one only for one row; from there on both run
// within a few per cent of it either way, and their instances would only cost
// build time. AVX-512F keeps its constant-size kernels on every row.
constexpr int constant_inner_rows(KernelIsa isa) {
  return isa == KernelIsa::sse2 ? 3 : isa == KernelIsa::avx2 ? 1 : kGemmRows - 1;
}

template <KernelIsa I>
struct Rows<Family::zgemm, I> {
  template <int M, int K>
  static constexpr ZGemmFn get() {
    if constexpr (M > constant_inner_rows(I) || !gemm_has_kernel(K)) return nullptr;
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
