// Dispatch tables of the complex fixed-size gemv and gemv_adjoint kernels:
// one row per first size (m), one entry per second size (n), null where BLAS
// takes over. The rows are spread over several translation units to keep the
// build parallel.
#pragma once

#include <array>
#include <atomic>
#include <complex>

#include "lorix/kernels/fixed_kernel_tables.hpp"

namespace lorix {
namespace kernel_tables {

using ZGemvFn = void (*)(const std::complex<double>* A, const std::complex<double>* x,
                         std::complex<double>* y, std::complex<double> alpha,
                         std::complex<double> beta);
using ZGemvRow = std::array<ZGemvFn, kGemvSizes>;

// Each family has one table per instruction set, indexed [m][n] (row 0 is
// all null); all give the same bits. The tables in use start as the two-lane
// ones and are switched by use_isa (fixed_kernel_tables.hpp) with gemm's.
using ZGemvTable = const ZGemvRow* const*;
extern std::atomic<ZGemvTable> zgemv_in_use;
extern std::atomic<ZGemvTable> zgemv_adjoint_in_use;

inline ZGemvTable zgemv() { return zgemv_in_use.load(std::memory_order_relaxed); }
inline ZGemvTable zgemv_adjoint() { return zgemv_adjoint_in_use.load(std::memory_order_relaxed); }

// Puts the complex tables of isa in use; the CPU must run it.
void use_complex_isa(KernelIsa isa);

// Rows defined by the table files, first index = m - first row.
extern const std::array<ZGemvRow, 4> zgemv_rows_1_4;
extern const std::array<ZGemvRow, 4> zgemv_rows_5_8;
extern const std::array<ZGemvRow, 4> zgemv_rows_9_12;
extern const std::array<ZGemvRow, 4> zgemv_rows_13_16;
extern const std::array<ZGemvRow, 4> zgemv_adjoint_rows_1_4;
extern const std::array<ZGemvRow, 4> zgemv_adjoint_rows_5_8;
extern const std::array<ZGemvRow, 4> zgemv_adjoint_rows_9_12;
extern const std::array<ZGemvRow, 4> zgemv_adjoint_rows_13_16;
extern const std::array<ZGemvRow, 4> zgemv_avx512f_rows_1_4;
extern const std::array<ZGemvRow, 4> zgemv_avx512f_rows_5_8;
extern const std::array<ZGemvRow, 4> zgemv_avx512f_rows_9_12;
extern const std::array<ZGemvRow, 4> zgemv_avx512f_rows_13_16;
extern const std::array<ZGemvRow, 4> zgemv_adjoint_avx512f_rows_1_4;
extern const std::array<ZGemvRow, 4> zgemv_adjoint_avx512f_rows_5_8;
extern const std::array<ZGemvRow, 4> zgemv_adjoint_avx512f_rows_9_12;
extern const std::array<ZGemvRow, 4> zgemv_adjoint_avx512f_rows_13_16;

}  // namespace kernel_tables
}  // namespace lorix
