// Dispatch tables of the fixed-size kernels, real and complex.
//
// Every kernel family has one table per instruction set (two-lane SSE2, AVX2,
// AVX-512F), all with the same bits: each vector lane holds its own output
// element, so a wider set never changes an element's order of operations.
// The tables of one set make one KernelSet; the set in use starts as the
// two-lane one and is switched once, at load time, to the widest set the CPU
// runs (tests and benchmarks may switch it with use_isa).
//
// A table has one row per first size (0 to 16; row 0 is null), one entry per
// second size, null where BLAS takes over. Each family's table source
// (kernels/real/<operation>_table.cpp, kernels/complex/<operation>_table.cpp)
// builds its rows (`Rows<Family, Isa>`, the one place that says which kernel
// a set runs for each pair) and defines them; the build compiles it once per
// set and row range (table_rows.inc).
#pragma once

#include <array>
#include <atomic>
#include <complex>

namespace lorix {
namespace kernel_tables {

using cplx = std::complex<double>;

enum class KernelIsa { sse2, avx2, avx512f };

// The kernel families, one table each per instruction set.
enum class Family { gemv, gemv_adjoint, gemm_adjoint, gemm, zgemv, zgemv_adjoint, zgemm_adjoint, zgemm };

constexpr int kGemvSizes = 17;       // gemv, gemv_adjoint: m and n in 0..16
constexpr int kGemmRows = 11;        // rows of gemm with a fixed inner size: 0..10
constexpr int kKernelRows = 17;      // first sizes of every table: 0..16
constexpr int kGemmInnerSizes = 55;  // gemm k with a fixed-size kernel: 0..54

// Inner sizes of gemm with a kernel of their own for 1 to 10 rows: 1 to 41,
// 44, 45, 46, 49 and 54.
constexpr bool gemm_has_kernel(int k) {
  return (k >= 1 && k <= 41) || k == 44 || k == 45 || k == 46 || k == 49 || k == 54;
}

// Real kernels (alpha = 1; beta only in gemm). A is packed: its leading
// dimension is its row count.
using GemvFn = void (*)(const double* A, const double* x, double* y);
using GemmAdjointFn = void (*)(int n, const double* A, const double* B, int ldb, double* C, int ldc);
using GemmFn = void (*)(int n, const double* A, const double* B, int ldb, double* C, int ldc, double beta);
// gemm with the rows fixed and the inner size k (>= 1) at run time.
using GemmAnyKFn = void (*)(int n, int k, const double* A, const double* B, int ldb, double* C, int ldc,
                            double beta);
// Blocks beyond the tables: every size at run time.
using GemmAnyFn = void (*)(int m, int n, int k, const double* A, const double* B, int ldb, double* C,
                           int ldc, double beta);
using GemmAdjointAnyFn = void (*)(int k, int n, int m, const double* A, const double* B, int ldb, double* C,
                                  int ldc);
// The real gemm_adjoint's kernel beyond the tables takes inner sizes k up to
// this (its packed rows, k·16 doubles, are on the stack); BLAS the larger.
constexpr int kGemmAdjointAnyMaxInner = 512;

// Complex kernels, with the factors alpha and beta.
using ZGemvFn = void (*)(const cplx* A, const cplx* x, cplx* y, cplx alpha, cplx beta);
using ZGemmFn = void (*)(int n, const cplx* A, const cplx* B, int ldb, cplx* C, int ldc, cplx alpha,
                         cplx beta);
using ZGemmAnyKFn = void (*)(int n, int k, const cplx* A, const cplx* B, int ldb, cplx* C, int ldc,
                             cplx alpha, cplx beta);
using ZGemmAnyFn = void (*)(int m, int n, int k, const cplx* A, const cplx* B, int ldb, cplx* C, int ldc,
                            cplx alpha, cplx beta);
using ZGemmAdjointAnyFn = void (*)(int k, int n, int m, const cplx* A, const cplx* B, int ldb, cplx* C,
                                   int ldc, cplx alpha, cplx beta);

using GemvRow = std::array<GemvFn, kGemvSizes>;                 // [m][n]
using GemmAdjointRow = std::array<GemmAdjointFn, kKernelRows>;  // [k][m]
using ZGemvRow = std::array<ZGemvFn, kGemvSizes>;               // [m][n]
using ZGemmAdjointRow = std::array<ZGemmFn, kKernelRows>;       // [k][m]

// A row m of gemm: the kernels of the fixed inner sizes (rows 1 to 10 only),
// and one kernel for any inner size k >= 1 in the same order.
template <typename Fn, typename AnyKFn>
struct GemmRowOf {
  std::array<Fn, kGemmInnerSizes> fixed;
  AnyKFn any_k;
};
using GemmRow = GemmRowOf<GemmFn, GemmAnyKFn>;
using ZGemmRow = GemmRowOf<ZGemmFn, ZGemmAnyKFn>;

// The row type of each family, and the type of its kernel for blocks beyond
// the tables (families that have one).
template <Family F>
struct FamilyTypes;
template <>
struct FamilyTypes<Family::gemv> {
  using Row = GemvRow;
};
template <>
struct FamilyTypes<Family::gemv_adjoint> {
  using Row = GemvRow;
};
template <>
struct FamilyTypes<Family::gemm_adjoint> {
  using Row = GemmAdjointRow;
  using Beyond = GemmAdjointAnyFn;
};
template <>
struct FamilyTypes<Family::gemm> {
  using Row = GemmRow;
  using Beyond = GemmAnyFn;
};
template <>
struct FamilyTypes<Family::zgemv> {
  using Row = ZGemvRow;
};
template <>
struct FamilyTypes<Family::zgemv_adjoint> {
  using Row = ZGemvRow;
};
template <>
struct FamilyTypes<Family::zgemm_adjoint> {
  using Row = ZGemmAdjointRow;
  using Beyond = ZGemmAdjointAnyFn;
};
template <>
struct FamilyTypes<Family::zgemm> {
  using Row = ZGemmRow;
  using Beyond = ZGemmAnyFn;
};

// Row R of family F for set I, and the family's kernel beyond the tables:
// declared here, defined by the family's table source (table_rows.inc).
template <Family F, KernelIsa I, int R>
struct TableRow {
  static const typename FamilyTypes<F>::Row row;
};
template <Family F, KernelIsa I>
struct TableBeyond {
  static const typename FamilyTypes<F>::Beyond kernel;
};

// Every family's table for one instruction set, and its kernels for blocks
// beyond the tables (each held where its table source defines it). Null
// entries and null kernels lead to BLAS.
struct KernelSet {
  KernelIsa isa;
  std::array<const GemvRow*, kKernelRows> gemv;
  std::array<const GemvRow*, kKernelRows> gemv_adjoint;
  std::array<const GemmAdjointRow*, kKernelRows> gemm_adjoint;
  std::array<const GemmRow*, kKernelRows> gemm;
  const GemmAdjointAnyFn* gemm_adjoint_beyond;
  const GemmAnyFn* gemm_beyond;
  std::array<const ZGemvRow*, kKernelRows> zgemv;
  std::array<const ZGemvRow*, kKernelRows> zgemv_adjoint;
  std::array<const ZGemmAdjointRow*, kKernelRows> zgemm_adjoint;
  std::array<const ZGemmRow*, kKernelRows> zgemm;
  const ZGemmAdjointAnyFn* zgemm_adjoint_beyond;
  const ZGemmAnyFn* zgemm_beyond;
};

extern std::atomic<const KernelSet*> kernels_in_use;

inline const KernelSet& kernels() { return *kernels_in_use.load(std::memory_order_relaxed); }

// Whether this CPU runs the kernels of isa.
bool isa_supported(KernelIsa isa);
// The widest set this CPU runs: avx512f, then avx2, then sse2.
KernelIsa best_isa();
// Puts the tables of isa in use (false, and no change, if the CPU lacks it).
// For tests and benchmarks that cover every set: not while other threads
// run kernels.
bool use_isa(KernelIsa isa);
// "sse2", "avx2" or "avx512f".
const char* isa_name(KernelIsa isa);
// The set in use now.
inline KernelIsa isa_in_use() { return kernels().isa; }

}  // namespace kernel_tables
}  // namespace lorix
