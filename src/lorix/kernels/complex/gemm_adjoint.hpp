// Fixed-size kernels of the complex gemm_adjoint, the fast path of
// BLASKernel::gemm_adjoint for complex blocks:
//   gemm_adjoint_fixed<std::complex<double>, K, M>   K, M in 1..16, any n
//   C (M x n, ldc) = alpha·Aᴴ·B + beta·C, A of K x M packed, B of K x n (ldb).
// Only rows 0..M-1 of the first n columns of C are read and written, and
// only rows 0..K-1 of those of B are read. Beyond the fixed sizes,
// gemm_adjoint_any takes k, n, m at run time (all >= 1), in the same order.
//
// Order of operations, per element C(i,j), every product and sum rounded:
//   s = +0; s = s + B(p,j)·conj(A(p,i)) for p = 0..K-1; C(i,j) = s·alpha + beta·C(i,j)
// with real and imaginary parts added separately and every product by the
// rule of complex_product.hpp (plain formula, full-range recovery when a
// part is NaN): the order of the complex gemv_adjoint kernels applied to
// each column (gemv_adjoint.hpp), with the same bits.
//
// Why the order is fixed: results are reproducible bit for bit and
// comparable with a plain loop, and the column-by-column results stay what
// they were. Several columns are done per pass (over p) so that the packed
// rows of A are loaded once for all of them, but no sum is split, reordered
// or fused: vector lanes hold whole complex values of different elements.
// A is first packed across its columns, conjugated and with its parts
// swapped, so that for each p the values A(p, i) of consecutive i fill the
// lanes. Two-lane variant (default target): one value per vector, a few
// columns per pass. AVX2 variant ("avx2" target alone, run only when the
// CPU has it): two values per vector, four or two columns per pass as the
// sixteen registers allow, rows 0..2·(M/2)-1 of each in vectors of two
// rows, and an odd last row of the columns in vectors of two columns (one
// per lane pair). AVX-512F variant (that target alone): four columns per
// pass, rows 0..4·(M/4)-1 of each in vectors of four rows, and each of the
// M % 4 last rows of the four columns in one vector. Columns left over, or
// columns of C that overlap (|ldc| < M, where each column must be written
// before the next is read), go one at a time. Only separate multiplies and
// adds; the build has -ffp-contract=off.
//
// The run-time kernel puts columns of C in the lanes instead (B(p, j) of
// several columns times the scalar conj(A(p, i)), read in place), so that
// it packs nothing and needs no buffer whatever the sizes: BLAS would
// allocate one per call, under a lock shared by all threads.
//
// NaN: a product with a NaN part makes its element's sum, and so the
// element, NaN (a NaN part of s spoils both parts of s·alpha), so the
// kernels test only the finished outputs of a pass; when one has a NaN, the
// pass's outputs are computed again one element at a time by the rule, from
// the untouched inputs.
#pragma once

#include <utility>

#include "lorix/kernels/complex/gemm.hpp"

namespace lorix {

namespace complex_gemm_detail {
namespace two_lane {
#include "lorix/kernels/complex/gemm_adjoint_vector.inc"
}  // namespace two_lane
}  // namespace complex_gemm_detail

LORIX_AVX2_BEGIN
namespace complex_gemm_detail {
namespace avx2 {
#include "lorix/kernels/complex/gemm_adjoint_vector.inc"
}  // namespace avx2
}  // namespace complex_gemm_detail
LORIX_AVX2_END

LORIX_AVX512F_BEGIN
namespace complex_gemm_detail {
namespace wide {
#include "lorix/kernels/complex/gemm_adjoint_vector.inc"
}  // namespace wide
}  // namespace complex_gemm_detail
LORIX_AVX512F_END

// The kernels of one instruction set, in namespace Isa (two_lane, avx2,
// wide) and under the target attribute Target:
//   gemm_adjoint_fixed<T, K, M>   C (M x n, ldc) = alpha·Aᴴ·B + beta·C, A of
//                                 K x M packed, B of K x n (ldb)
//   gemm_adjoint_any              the same with k, n and m at run time (each
//                                 >= 1; A packed, lda = k)
// The wider variants end with _mm256_zeroupper(), back to two-lane code with
// the upper halves clean.
#define LORIX_COMPLEX_GEMM_ADJOINT_KERNELS(Isa, Target, Finish)                                  \
  template <typename T, int K, int M>                                                            \
  Target void gemm_adjoint_fixed(int n, const T* A, const T* B, int ldb, T* C, int ldc, T alpha, \
                                 T beta) {                                                       \
    using namespace complex_gemm_detail;                                                         \
    require_complex<T>();                                                                        \
    Isa::gemm_adjoint_columns<K, M>(K, n, doubles(A), doubles(B), 2 * static_cast<std::ptrdiff_t>(ldb), \
                                    doubles(C), 2 * static_cast<std::ptrdiff_t>(ldc),            \
                                    complex_parts(alpha), complex_parts(beta));                  \
    Finish;                                                                                      \
  }                                                                                              \
  Target inline void gemm_adjoint_any(int k, int n, int m, const std::complex<double>* A,        \
                                      const std::complex<double>* B, int ldb,                    \
                                      std::complex<double>* C, int ldc,                          \
                                      std::complex<double> alpha, std::complex<double> beta) {   \
    using namespace complex_gemm_detail;                                                         \
    Isa::gemm_adjoint_any_columns(k, n, m, doubles(A), doubles(B),                               \
                                  2 * static_cast<std::ptrdiff_t>(ldb), doubles(C),              \
                                  2 * static_cast<std::ptrdiff_t>(ldc), complex_parts(alpha),    \
                                  complex_parts(beta));                                          \
    Finish;                                                                                      \
  }

LORIX_COMPLEX_GEMM_ADJOINT_KERNELS(two_lane, , )

namespace fixed_avx2 {
LORIX_COMPLEX_GEMM_ADJOINT_KERNELS(avx2, __attribute__((target("avx2"))), _mm256_zeroupper())
}  // namespace fixed_avx2

namespace fixed_avx512 {
LORIX_COMPLEX_GEMM_ADJOINT_KERNELS(wide, LORIX_TARGET_AVX512F, _mm256_zeroupper())
}  // namespace fixed_avx512

#undef LORIX_COMPLEX_GEMM_ADJOINT_KERNELS

}  // namespace lorix
