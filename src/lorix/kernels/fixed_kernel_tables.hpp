// Dispatch tables of the real fixed-size kernels: one row per first size, one
// entry per second size, null where BLAS takes over. The rows are spread over
// several translation units (each instantiates the kernels of its rows) to
// keep the build parallel and short.
#pragma once

#include <array>
#include <atomic>

namespace lorix {
namespace kernel_tables {

using GemvFn = void (*)(const double* A, const double* x, double* y);
using GemmAdjointFn = void (*)(int n, const double* A, const double* B, int ldb, double* C,
                               int ldc);
using GemmFn = void (*)(int n, const double* A, const double* B, int ldb, double* C, int ldc,
                        double beta);
using GemmAnyKFn = void (*)(int n, int k, const double* A, const double* B, int ldb, double* C,
                            int ldc, double beta);
using GemmAnyFn = void (*)(int m, int n, int k, const double* A, const double* B, int ldb,
                           double* C, int ldc, double beta);

constexpr int kGemvSizes = 17;       // gemv, gemv_adjoint: m and n in 0..16
constexpr int kGemmRows = 11;        // gemm m, gemm_adjoint k and m: 0..10
constexpr int kGemmInnerSizes = 55;  // gemm k: 0..54

// Inner sizes of gemm with a kernel: 1 to 41, 44, 45, 46, 49 and 54.
constexpr bool gemm_has_kernel(int k) {
  return (k >= 1 && k <= 41) || k == 44 || k == 45 || k == 46 || k == 49 || k == 54;
}

using GemvRow = std::array<GemvFn, kGemvSizes>;
using GemmAdjointRow = std::array<GemmAdjointFn, kGemmRows>;
using GemmRow = std::array<GemmFn, kGemmInnerSizes>;

// Indexed by the first size (row 0 is all null).
extern const GemvRow* const gemv[kGemvSizes];               // [m][n]
extern const GemvRow* const gemv_adjoint[kGemvSizes];       // [m][n]
extern const GemmAdjointRow* const gemm_adjoint[kGemmRows];  // [k][m]

// gemm has one table per instruction set; all give the same bits. The table
// in use starts as the two-lane one and is switched once, at load time, to
// the widest set the CPU runs.
enum class KernelIsa { sse2, avx2, avx512f };
using GemmTable = const GemmRow* const*;  // [m][k]
extern std::atomic<GemmTable> gemm_in_use;

inline GemmTable gemm() { return gemm_in_use.load(std::memory_order_relaxed); }

// gemm off the fixed-size table, same order of operations: a kernel per row
// count up to 16 with k at run time, and one of any size (null: BLAS) for
// blocks of up to kGemmAnyVolume multiply-adds, past which BLAS's blocking
// is faster.
constexpr int kGemmAnyKRows = 17;
constexpr long long kGemmAnyVolume = 1 << 16;
struct GemmWide {
  std::array<GemmAnyKFn, kGemmAnyKRows> any_k;  // [m], 0 null
  GemmAnyFn any;
};
extern std::atomic<const GemmWide*> gemm_wide_in_use;
inline const GemmWide& gemm_wide() { return *gemm_wide_in_use.load(std::memory_order_relaxed); }

// Whether this CPU runs the kernels of isa.
bool isa_supported(KernelIsa isa);
// The widest set this CPU runs.
KernelIsa best_isa();
// Puts the gemm table of isa in use (false, and no change, if the CPU lacks
// it). For tests that cover every set: not while other threads run kernels.
bool use_isa(KernelIsa isa);

// Rows defined by the table files, first index = first size - first row.
extern const std::array<GemvRow, 8> gemv_rows_1_8;
extern const std::array<GemvRow, 4> gemv_rows_9_12;
extern const std::array<GemvRow, 4> gemv_rows_13_16;
extern const std::array<GemvRow, 8> gemv_adjoint_rows_1_8;
extern const std::array<GemvRow, 8> gemv_adjoint_rows_9_16;
extern const std::array<GemmAdjointRow, 10> gemm_adjoint_rows_1_10;
extern const std::array<GemmRow, 3> gemm_rows_1_3;
extern const std::array<GemmRow, 2> gemm_rows_4_5;
extern const std::array<GemmRow, 2> gemm_rows_6_7;
extern const std::array<GemmRow, 2> gemm_rows_8_9;
extern const std::array<GemmRow, 1> gemm_rows_10_10;
extern const std::array<GemmRow, 2> gemm_avx512f_rows_5_6;
extern const std::array<GemmRow, 2> gemm_avx512f_rows_7_8;
extern const std::array<GemmRow, 2> gemm_avx512f_rows_9_10;

}  // namespace kernel_tables
}  // namespace lorix
