// Fixed-size kernels of the complex gemm, the fast path of BLASKernel::gemm
// for complex blocks:
//   gemm_fixed<std::complex<double>, M, K>   M in 1..10, K in 1..41, 44, 45, 46, 49, 54
//   C (M x n, ldc) = beta·C + A·(alpha·B), A of M x K packed, B of K x n (ldb).
// Only rows 0..M-1 of the first n columns of C are read and written.
//
// Order of operations, per column j, every product and sum rounded:
//   c_i = beta·C(i,j); for p = 0..K-1: t = alpha·B(p,j), c_i = c_i + t·A(i,p)
// with real and imaginary parts added separately, p strictly ascending, and
// every product by the rule of complex_product.hpp (plain formula, full-range
// recovery when a part is NaN). alpha and beta are never tested: beta = 0
// still multiplies the old C, so a NaN or an infinity there leaves NaN.
//
// Why the order is fixed: as for the real kernels (fixed_kernels.hpp),
// results are reproducible bit for bit and comparable with a plain loop.
// Columns are taken one at a time, each written before the next is read
// (so columns of C that overlap give the column order's result); the rows of
// a column share vector lanes, one lane pair (real, imaginary) per row,
// which never mixes two sums: four rows per vector in the AVX-512F variant,
// one in the two-lane variant. The t_p of a column are formed first, four
// at a time, and then broadcast from memory into the row loop. Where the
// last vector would hold one or two rows only (M = 1, 2, 5, 6, 9, 10), the
// AVX-512F variant takes columns that do not overlap four at a time and
// puts each of those last rows of the four columns in one vector. Only
// separate multiplies and adds: the two-lane variant keeps the default
// target, the AVX-512F one enables "avx512f" alone (run only when the CPU
// has it), and the build has -ffp-contract=off.
//
// NaN: a product with a NaN part makes its element's running sum NaN to the
// end (NaN + x is NaN), so the kernel tests each finished column once
// instead of each product; a column with a NaN anywhere is computed again
// one product at a time, through the recovery where it applies.
#pragma once

#include <immintrin.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "lorix/kernels/complex_product.hpp"
#include "lorix/kernels/fixed_kernels.hpp"

#ifndef LORIX_TARGET_AVX512F
#define LORIX_TARGET_AVX512F __attribute__((target("avx512f")))
#endif
#define LORIX_ALWAYS_INLINE __attribute__((always_inline)) inline
// Every function defined between these two gets the AVX-512F target (and
// no other): the wide vector code of the complex gemm families.
#if defined(__clang__)
#define LORIX_AVX512F_BEGIN \
  _Pragma("clang attribute push(__attribute__((target(\"avx512f\"))), apply_to = function)")
#define LORIX_AVX512F_END _Pragma("clang attribute pop")
#else
#define LORIX_AVX512F_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx512f\")")
#define LORIX_AVX512F_END _Pragma("GCC pop_options")
#endif
// The same for the AVX2 target alone (never "fma").
#if defined(__clang__)
#define LORIX_AVX2_BEGIN \
  _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define LORIX_AVX2_END _Pragma("clang attribute pop")
#else
#define LORIX_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define LORIX_AVX2_END _Pragma("GCC pop_options")
#endif

namespace lorix {

namespace complex_gemm_detail {

typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
typedef double v8d __attribute__((vector_size(64)));

template <typename V>
constexpr int kLanes = sizeof(V) / sizeof(double);

typedef std::int64_t v2di __attribute__((vector_size(16)));
typedef std::int64_t v4di __attribute__((vector_size(32)));
typedef std::int64_t v8di __attribute__((vector_size(64)));

// Integer vector of V's shape, for masks and sign flips.
template <typename V>
struct BitsOf {
  using type = v2di;
};
template <>
struct BitsOf<v4d> {
  using type = v4di;
};
template <>
struct BitsOf<v8d> {
  using type = v8di;
};
template <typename V>
using Bits = typename BitsOf<V>::type;

// The vector of Width complex values (1, 2 or 4).
template <int Width>
using Vector = std::conditional_t<Width == 1, v2d, std::conditional_t<Width == 2, v4d, v8d>>;

// The vector code, compiled for each instruction set.
namespace two_lane {
constexpr int kWidth = 1;
#include "lorix/kernels/complex_gemm_columns.inc"
}  // namespace two_lane
}  // namespace complex_gemm_detail

LORIX_AVX2_BEGIN
namespace complex_gemm_detail {
namespace avx2 {
constexpr int kWidth = 2;
#include "lorix/kernels/complex_gemm_columns.inc"
}  // namespace avx2
}  // namespace complex_gemm_detail
LORIX_AVX2_END

LORIX_AVX512F_BEGIN
namespace complex_gemm_detail {
namespace wide {
constexpr int kWidth = 4;
#include "lorix/kernels/complex_gemm_columns.inc"
}  // namespace wide
}  // namespace complex_gemm_detail
LORIX_AVX512F_END

namespace complex_gemm_detail {

template <typename T>
constexpr void require_complex() {
  static_assert(std::is_same<T, std::complex<double>>::value,
                "this gemm_fixed takes complex double values");
}

inline const double* doubles(const std::complex<double>* p) {
  return reinterpret_cast<const double*>(p);
}
inline double* doubles(std::complex<double>* p) { return reinterpret_cast<double*>(p); }

}  // namespace complex_gemm_detail

// C (M x n, ldc) = beta·C + A · (alpha·B), A of M x K packed, B of K x n
// (ldb): the two-lane variant.
template <typename T, int M, int K>
void gemm_fixed(int n, const T* A, const T* B, int ldb, T* C, int ldc, T alpha, T beta) {
  using namespace complex_gemm_detail;
  require_complex<T>();
  two_lane::gemm_columns<M, K>(n, doubles(A), doubles(B), 2 * static_cast<std::ptrdiff_t>(ldb),
                               doubles(C), 2 * static_cast<std::ptrdiff_t>(ldc),
                               complex_parts(alpha), complex_parts(beta));
}

namespace fixed_avx512 {

// The same with vectors of up to four complex values: run when the CPU
// reports AVX-512F.
template <typename T, int M, int K>
LORIX_TARGET_AVX512F void gemm_fixed(int n, const T* A, const T* B, int ldb, T* C, int ldc,
                                     T alpha, T beta) {
  using namespace complex_gemm_detail;
  require_complex<T>();
  wide::gemm_columns<M, K>(n, doubles(A), doubles(B), 2 * static_cast<std::ptrdiff_t>(ldb),
                           doubles(C), 2 * static_cast<std::ptrdiff_t>(ldc), complex_parts(alpha),
                           complex_parts(beta));
  // Back to two-lane code with the upper halves clean.
  _mm256_zeroupper();
}

}  // namespace fixed_avx512

}  // namespace lorix
