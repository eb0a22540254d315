// Dispatch tables of the complex gemm fixed-size kernels: one row per m, one
// entry per inner size k (0..54), null where BLAS takes over; and of the
// complex gemm_adjoint ones: one row per k, one entry per m (0..10). As for
// the real gemm, there is one table per instruction set, all with the same
// bits; use_isa() switches these together with the real one.
#pragma once

#include <array>
#include <atomic>
#include <complex>

#include "lorix/kernels/fixed_kernel_tables.hpp"

namespace lorix {
namespace kernel_tables {

using ComplexGemmFn = void (*)(int n, const std::complex<double>* A,
                               const std::complex<double>* B, int ldb, std::complex<double>* C,
                               int ldc, std::complex<double> alpha, std::complex<double> beta);
using ComplexGemmRow = std::array<ComplexGemmFn, kGemmInnerSizes>;
using ComplexGemmTable = const ComplexGemmRow* const*;  // [m][k], m in 0..10

extern std::atomic<ComplexGemmTable> complex_gemm_in_use;

inline ComplexGemmTable complex_gemm() {
  return complex_gemm_in_use.load(std::memory_order_relaxed);
}

using ComplexGemmAdjointRow = std::array<ComplexGemmFn, kGemmRows>;
using ComplexGemmAdjointTable = const ComplexGemmAdjointRow* const*;  // [k][m], k in 0..10

extern std::atomic<ComplexGemmAdjointTable> complex_gemm_adjoint_in_use;

inline ComplexGemmAdjointTable complex_gemm_adjoint() {
  return complex_gemm_adjoint_in_use.load(std::memory_order_relaxed);
}

// Puts the complex gemm tables of isa in use; called by use_isa() once the
// CPU is known to run isa.
void use_complex_gemm_isa(KernelIsa isa);

// Rows defined by the table files, first index = m - first row.
extern const std::array<ComplexGemmRow, 2> zgemm_rows_1_2;
extern const std::array<ComplexGemmRow, 2> zgemm_rows_3_4;
extern const std::array<ComplexGemmRow, 2> zgemm_rows_5_6;
extern const std::array<ComplexGemmRow, 2> zgemm_rows_7_8;
extern const std::array<ComplexGemmRow, 2> zgemm_rows_9_10;
extern const std::array<ComplexGemmRow, 1> zgemm_avx512f_rows_1_1;
extern const std::array<ComplexGemmRow, 1> zgemm_avx512f_rows_2_2;
extern const std::array<ComplexGemmRow, 1> zgemm_avx512f_rows_3_3;
extern const std::array<ComplexGemmRow, 1> zgemm_avx512f_rows_4_4;
extern const std::array<ComplexGemmRow, 1> zgemm_avx512f_rows_5_5;
extern const std::array<ComplexGemmRow, 1> zgemm_avx512f_rows_6_6;
extern const std::array<ComplexGemmRow, 1> zgemm_avx512f_rows_7_7;
extern const std::array<ComplexGemmRow, 1> zgemm_avx512f_rows_8_8;
extern const std::array<ComplexGemmRow, 1> zgemm_avx512f_rows_9_9;
extern const std::array<ComplexGemmRow, 1> zgemm_avx512f_rows_10_10;
extern const std::array<ComplexGemmAdjointRow, 5> zgemm_adjoint_rows_1_5;
extern const std::array<ComplexGemmAdjointRow, 5> zgemm_adjoint_rows_6_10;
extern const std::array<ComplexGemmAdjointRow, 2> zgemm_adjoint_avx512f_rows_1_2;
extern const std::array<ComplexGemmAdjointRow, 2> zgemm_adjoint_avx512f_rows_3_4;
extern const std::array<ComplexGemmAdjointRow, 2> zgemm_adjoint_avx512f_rows_5_6;
extern const std::array<ComplexGemmAdjointRow, 2> zgemm_adjoint_avx512f_rows_7_8;
extern const std::array<ComplexGemmAdjointRow, 2> zgemm_adjoint_avx512f_rows_9_10;

}  // namespace kernel_tables
}  // namespace lorix
