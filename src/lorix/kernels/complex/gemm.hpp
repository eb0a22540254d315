// Kernels of the complex gemm, the fast path of BLASKernel::gemm for complex
// blocks:
//   gemm_fixed<std::complex<double>, M, K>   M in 1..10, K in 1..41, 44, 45, 46, 49, 54
//   gemm_any_k<std::complex<double>, M>      M in 1..16, any k >= 1
//   gemm_any                                 more than 16 rows, any k >= 1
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
// Why the order is fixed: as for the real kernels (real/two_lane.hpp),
// results are reproducible bit for bit and comparable with a plain loop, on
// every instruction set and whether k is fixed or not (one body serves
// both). Each column is written before the next is read (so columns of C
// that overlap give the column order's result); the rows of a column share
// vector lanes, one lane pair (real, imaginary) per row, which never mixes
// two sums: one row per vector in the two-lane variant, two with AVX2, four
// with AVX-512F. The t_p of a column are formed first and then broadcast
// from memory into the row loop. Columns that do not overlap are taken
// several at a time where the vectors would hold few sums or where a last
// vector would be mostly empty: each of those last rows of the columns then
// shares one vector (GemmShape in gemm_vector.inc). Only separate
// multiplies and adds: the two-lane variant keeps the default target, the
// others enable "avx2" or "avx512f" alone (run only when the CPU has it),
// and the build has -ffp-contract=off.
//
// NaN: a product with a NaN part makes its element's running sum NaN to the
// end (NaN + x is NaN), so the kernel tests each finished column (or group
// of columns) once instead of each product; a column with a NaN anywhere is
// computed again one product at a time, through the recovery where it
// applies.
#pragma once

#include <immintrin.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "lorix/kernels/complex_product.hpp"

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

// Per-thread storage of at least `doubles` values, 64-byte aligned, kept
// and grown from call to call; null if it cannot grow.
inline double* gemm_scratch(std::size_t doubles) {
  thread_local std::unique_ptr<double[]> storage;
  thread_local std::size_t size = 0;
  if (size < doubles + 8) {
    storage.reset(new (std::nothrow) double[doubles + 8]);
    size = storage ? doubles + 8 : 0;
    if (!storage) return nullptr;
  }
  void* p = storage.get();
  std::size_t space = size * sizeof(double);
  return static_cast<double*>(std::align(64, doubles * sizeof(double), p, space));
}

// The vector code, compiled for each instruction set.
namespace two_lane {
constexpr int kWidth = 1;
#include "lorix/kernels/complex/gemm_vector.inc"
}  // namespace two_lane
}  // namespace complex_gemm_detail

LORIX_AVX2_BEGIN
namespace complex_gemm_detail {
namespace avx2 {
constexpr int kWidth = 2;
#include "lorix/kernels/complex/gemm_vector.inc"
}  // namespace avx2
}  // namespace complex_gemm_detail
LORIX_AVX2_END

LORIX_AVX512F_BEGIN
namespace complex_gemm_detail {
namespace wide {
constexpr int kWidth = 4;
#include "lorix/kernels/complex/gemm_vector.inc"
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

// The kernels of one instruction set, in namespace Isa (two_lane, avx2,
// wide) and under the target attribute Target:
//   gemm_fixed<T, M, K>   C (M x n, ldc) = beta·C + A·(alpha·B), A of M x K
//                         packed, B of K x n (ldb)
//   gemm_rows<M>          the same for M rows of an A of any k (k >= 1) and
//                         leading dimension lda (>= M)
//   gemm_any_k<T, M>      gemm_rows<M> with A packed (lda = M)
//   gemm_any              C (m x n) for m > 16 rows: strips of 16 rows and
//                         one of the rest, each over all the columns; the
//                         columns of C must not overlap (ldc >= m)
// The wider variants end with _mm256_zeroupper(), back to two-lane code with
// the upper halves clean.
#define LORIX_COMPLEX_GEMM_KERNELS(Isa, Target, Finish)                                        \
  template <typename T, int M, int K>                                                          \
  Target void gemm_fixed(int n, const T* A, const T* B, int ldb, T* C, int ldc, T alpha,       \
                         T beta) {                                                             \
    using namespace complex_gemm_detail;                                                       \
    require_complex<T>();                                                                      \
    Isa::gemm_columns<M, K>(n, K, doubles(A), M, doubles(B), 2 * static_cast<std::ptrdiff_t>(ldb), \
                            doubles(C), 2 * static_cast<std::ptrdiff_t>(ldc),                  \
                            complex_parts(alpha), complex_parts(beta));                        \
    Finish;                                                                                    \
  }                                                                                            \
  template <int M>                                                                             \
  Target __attribute__((noinline)) void gemm_rows(                                            \
      int n, int k, const std::complex<double>* A, int lda, const std::complex<double>* B,     \
      int ldb, std::complex<double>* C, int ldc, std::complex<double> alpha,                   \
      std::complex<double> beta) {                                                             \
    using namespace complex_gemm_detail;                                                       \
    Isa::gemm_columns<M, 0>(n, k, doubles(A), lda, doubles(B), 2 * static_cast<std::ptrdiff_t>(ldb), \
                            doubles(C), 2 * static_cast<std::ptrdiff_t>(ldc),                  \
                            complex_parts(alpha), complex_parts(beta));                        \
    Finish;                                                                                    \
  }                                                                                            \
  template <typename T, int M>                                                                 \
  void gemm_any_k(int n, int k, const T* A, const T* B, int ldb, T* C, int ldc, T alpha,       \
                  T beta) {                                                                    \
    complex_gemm_detail::require_complex<T>();                                                 \
    gemm_rows<M>(n, k, A, M, B, ldb, C, ldc, alpha, beta);                                     \
  }                                                                                            \
  inline void gemm_any(int m, int n, int k, const std::complex<double>* A,                     \
                       const std::complex<double>* B, int ldb, std::complex<double>* C,        \
                       int ldc, std::complex<double> alpha, std::complex<double> beta) {       \
    using Rows = void (*)(int, int, const std::complex<double>*, int,                          \
                          const std::complex<double>*, int, std::complex<double>*, int,        \
                          std::complex<double>, std::complex<double>);                         \
    static constexpr Rows rows[17] = {                                                         \
        nullptr,        &gemm_rows<1>,  &gemm_rows<2>,  &gemm_rows<3>,  &gemm_rows<4>,         \
        &gemm_rows<5>,  &gemm_rows<6>,  &gemm_rows<7>,  &gemm_rows<8>,  &gemm_rows<9>,         \
        &gemm_rows<10>, &gemm_rows<11>, &gemm_rows<12>, &gemm_rows<13>, &gemm_rows<14>,        \
        &gemm_rows<15>, &gemm_rows<16>};                                                       \
    for (int i = 0; i < m; i += 16) {                                                          \
      const int rows_here = m - i < 16 ? m - i : 16;                                           \
      rows[rows_here](n, k, A + i, m, B, ldb, C + i, ldc, alpha, beta);                        \
    }                                                                                          \
  }

LORIX_COMPLEX_GEMM_KERNELS(two_lane, , )

namespace fixed_avx2 {
LORIX_COMPLEX_GEMM_KERNELS(avx2, __attribute__((target("avx2"))), _mm256_zeroupper())
}  // namespace fixed_avx2

namespace fixed_avx512 {
LORIX_COMPLEX_GEMM_KERNELS(wide, LORIX_TARGET_AVX512F, _mm256_zeroupper())
}  // namespace fixed_avx512

#undef LORIX_COMPLEX_GEMM_KERNELS

}  // namespace lorix
