// The kernel set of each instruction set, from the rows that the family
// table sources define, and the choice of the set in use.
#include "lorix/kernels/fixed_kernel_tables.hpp"

#include <utility>

namespace lorix {
namespace kernel_tables {

namespace {

template <typename Row>
constexpr Row kNoRow{};

template <Family F, KernelIsa I, int... R>
constexpr std::array<const typename FamilyTypes<F>::Row*, kKernelRows> table(std::integer_sequence<int, R...>) {
  return {{&kNoRow<typename FamilyTypes<F>::Row>, &TableRow<F, I, R + 1>::row...}};
}

// Rows 0 (null entries) to 16 of family F for set I.
template <Family F, KernelIsa I>
constexpr std::array<const typename FamilyTypes<F>::Row*, kKernelRows> table() {
  return table<F, I>(std::make_integer_sequence<int, kKernelRows - 1>{});
}

template <KernelIsa I>
constexpr KernelSet kernel_set() {
  return {I,
          table<Family::gemv, I>(),
          table<Family::gemv_adjoint, I>(),
          table<Family::gemm_adjoint, I>(),
          table<Family::gemm, I>(),
          &TableBeyond<Family::gemm_adjoint, I>::kernel,
          &TableBeyond<Family::gemm, I>::kernel,
          table<Family::zgemv, I>(),
          table<Family::zgemv_adjoint, I>(),
          table<Family::zgemm_adjoint, I>(),
          table<Family::zgemm, I>(),
          &TableBeyond<Family::zgemm_adjoint, I>::kernel,
          &TableBeyond<Family::zgemm, I>::kernel};
}

constexpr KernelSet kSse2 = kernel_set<KernelIsa::sse2>();
constexpr KernelSet kAvx2 = kernel_set<KernelIsa::avx2>();
constexpr KernelSet kAvx512F = kernel_set<KernelIsa::avx512f>();

const KernelSet& set_of(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::avx2: return kAvx2;
    case KernelIsa::avx512f: return kAvx512F;
    case KernelIsa::sse2: break;
  }
  return kSse2;
}

}  // namespace

// Constant-initialised, so a call before the switch below (from another
// file's static initialiser) runs the two-lane kernels: same results.
std::atomic<const KernelSet*> kernels_in_use{&kSse2};

bool isa_supported(KernelIsa isa) {
  __builtin_cpu_init();  // may run from a static initialiser, before libgcc's
  switch (isa) {
    case KernelIsa::sse2: return true;
    case KernelIsa::avx2: return __builtin_cpu_supports("avx2");
    case KernelIsa::avx512f: return __builtin_cpu_supports("avx512f");
  }
  return false;
}

KernelIsa best_isa() {
  for (KernelIsa isa : {KernelIsa::avx512f, KernelIsa::avx2})
    if (isa_supported(isa)) return isa;
  return KernelIsa::sse2;
}

bool use_isa(KernelIsa isa) {
  if (!isa_supported(isa)) return false;
  kernels_in_use.store(&set_of(isa));
  return true;
}

const char* isa_name(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::avx2: return "avx2";
    case KernelIsa::avx512f: return "avx512f";
    case KernelIsa::sse2: break;
  }
  return "sse2";
}

namespace {
const bool kBestIsaInUse = use_isa(best_isa());
}  // namespace

}  // namespace kernel_tables
}  // namespace lorix
