/*
 * Gathers rows of kernel pointers defined in other files into four tables, two-lane and AVX-512F
 * for gemm and for gemm_adjoint, and holds the atomic pointers that say which pair is in use.
 * Callers load a pointer through the header's accessors and index it by row, then by column.
 * Switching instruction set replaces only these two pointers; the tables themselves never change.
 */
#include "lorix/kernels/complex_gemm_tables.hpp"

namespace lorix {
namespace kernel_tables {

namespace {

// Value-initialised, so every entry is null: size 0 finds a row of nulls instead of a null row
// pointer, and a lookup can index [0][k] like any other.
constexpr ComplexGemmRow kNoComplexGemm{};

// Position must equal m, since nothing checks it: m = 6 is the second row of the 5..6 file, hence
// zgemm_rows_5_6[1].
const ComplexGemmRow* const complex_gemm_two_lane[kGemmRows] = {
    &kNoComplexGemm,    &zgemm_rows_1_2[0], &zgemm_rows_1_2[1], &zgemm_rows_3_4[0],
    &zgemm_rows_3_4[1], &zgemm_rows_5_6[0], &zgemm_rows_5_6[1], &zgemm_rows_7_8[0],
    &zgemm_rows_7_8[1], &zgemm_rows_9_10[0], &zgemm_rows_9_10[1]};

const ComplexGemmRow* const complex_gemm_avx512f[kGemmRows] = {
    &kNoComplexGemm,           &zgemm_avx512f_rows_1_1[0], &zgemm_avx512f_rows_2_2[0],
    &zgemm_avx512f_rows_3_3[0], &zgemm_avx512f_rows_4_4[0], &zgemm_avx512f_rows_5_5[0],
    &zgemm_avx512f_rows_6_6[0], &zgemm_avx512f_rows_7_7[0], &zgemm_avx512f_rows_8_8[0],
    &zgemm_avx512f_rows_9_9[0], &zgemm_avx512f_rows_10_10[0]};

constexpr ComplexGemmAdjointRow kNoComplexGemmAdjoint{};

// Indexed by k, not m: k = 7 is zgemm_adjoint_rows_6_10[1], as 7 - 6 = 1.
const ComplexGemmAdjointRow* const complex_gemm_adjoint_two_lane[kGemmRows] = {
    &kNoComplexGemmAdjoint,     &zgemm_adjoint_rows_1_5[0],  &zgemm_adjoint_rows_1_5[1],
    &zgemm_adjoint_rows_1_5[2], &zgemm_adjoint_rows_1_5[3],  &zgemm_adjoint_rows_1_5[4],
    &zgemm_adjoint_rows_6_10[0], &zgemm_adjoint_rows_6_10[1], &zgemm_adjoint_rows_6_10[2],
    &zgemm_adjoint_rows_6_10[3], &zgemm_adjoint_rows_6_10[4]};

const ComplexGemmAdjointRow* const complex_gemm_adjoint_avx512f[kGemmRows] = {
    &kNoComplexGemmAdjoint,
    &zgemm_adjoint_avx512f_rows_1_2[0], &zgemm_adjoint_avx512f_rows_1_2[1],
    &zgemm_adjoint_avx512f_rows_3_4[0], &zgemm_adjoint_avx512f_rows_3_4[1],
    &zgemm_adjoint_avx512f_rows_5_6[0], &zgemm_adjoint_avx512f_rows_5_6[1],
    &zgemm_adjoint_avx512f_rows_7_8[0], &zgemm_adjoint_avx512f_rows_7_8[1],
    &zgemm_adjoint_avx512f_rows_9_10[0], &zgemm_adjoint_avx512f_rows_9_10[1]};

}  // namespace

// Constant-initialised like the real table: a call before load-time
// selection runs the two-lane kernels, with the same results.
std::atomic<ComplexGemmTable> complex_gemm_in_use{complex_gemm_two_lane};
std::atomic<ComplexGemmAdjointTable> complex_gemm_adjoint_in_use{complex_gemm_adjoint_two_lane};

void use_complex_gemm_isa(KernelIsa isa) {
  // AVX2 has no tables of its own here, so it keeps the two-lane ones.
  const bool wide = isa == KernelIsa::avx512f;
  complex_gemm_in_use.store(wide ? complex_gemm_avx512f : complex_gemm_two_lane);
  complex_gemm_adjoint_in_use.store(wide ? complex_gemm_adjoint_avx512f
                                         : complex_gemm_adjoint_two_lane);
}

}  // namespace kernel_tables
}  // namespace lorix
