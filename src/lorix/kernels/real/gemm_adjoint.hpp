// Kernels of the real gemm_adjoint, the fast path of BLASKernel::gemm_adjoint
// for double blocks:
//   gemm_adjoint_fixed<K, M>   K, M in 1..16, any n
//   gemm_adjoint_any           any k up to kGemmAdjointAnyMaxInner, any m and n
//   C (M x n, ldc) += Aᵀ·B, A of K x M packed, B of K x n (ldb).
// Only rows 0..M-1 of the first n columns of C are read and written, and only
// rows 0..K-1 of those of B are read.
//
// Order of operations, per element C(i,j), every product and sum rounded:
// that of gemv_adjoint on column j (gemv_adjoint.hpp), the same bits:
//   s_even = +0 + A(0,i)·B(0,j) + A(2,i)·B(2,j) + ...
//   s_odd  = +0 + A(1,i)·B(1,j) + A(3,i)·B(3,j) + ...
//   C(i,j) = C(i,j) + (s_even + s_odd)     (for K = 1: C(i,j) + s_even)
//
// A is first packed across its columns, so that for each p the values
// A(p, i) of consecutive rows i fill the lanes of a vector; each lane is one
// element's s_even or s_odd, so no sum is split, reordered or fused. The
// rows of C are taken in tiles of up to four vectors, and a tile's pass over
// p serves as many columns of B as keep its eight partial-sum vectors in
// registers (several for tiles of one or two vectors), so that each packed
// vector is loaded once for all of them. Columns of C that overlap
// (|ldc| < M) go one at a time, each written before the next is read. Lanes
// past M multiply zeros and are never stored. Below kPackedColumns columns
// packing does not pay, and gemv_adjoint's kernel runs on each column (in
// the two-lane table always). One vector code over the width
// (gemm_adjoint_vector.inc) makes every variant: two-lane (default target,
// SSE2) and four-lane (the "avx2" target alone, and again under "avx512f"
// for that set, each run only when the CPU has it); no FMA: the build has
// -ffp-contract=off and no FMA target.
// K is a loop bound at run time: one kernel per M serves every K, in the
// table and beyond it, which keeps the build small at no measured cost.
//
// The run-time-size kernel takes C 16 rows at a time with the same code;
// its packed rows (k·16 doubles) are on the stack, hence its bound on k.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstring>
#include <utility>

#include "lorix/kernels/fixed_kernel_tables.hpp"
#include "lorix/kernels/real/gemv_adjoint.hpp"

#ifndef LORIX_ALWAYS_INLINE
#define LORIX_ALWAYS_INLINE __attribute__((always_inline)) inline
#endif
#define LORIX_NOINLINE __attribute__((noinline))

namespace lorix {
namespace real_adjoint {

typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));

template <typename U>
struct HalfOf;
template <>
struct HalfOf<v4d> {
  using type = v2d;
};

constexpr int kAnyMaxInner = kernel_tables::kGemmAdjointAnyMaxInner;

// Table calls with fewer than kPackedColumns columns run gemv_adjoint's
// kernel on each column. In two lanes that kernel was as fast or faster at
// every shape measured, whatever the column count: the two-lane table never
// packs (its kernel beyond the table does).
namespace two_lane {
using V = v2d;
constexpr int kTile = 4, kSums = 8, kPackedColumns = INT_MAX;
#include "lorix/kernels/real/gemm_adjoint_vector.inc"
}  // namespace two_lane

// The four-lane code, once for each wide set's target.
#define LORIX_FOUR_LANE_ADJOINT                                                             \
  using V = v4d;                                                                            \
  constexpr int kTile = 4, kSums = 8, kPackedColumns = 4;                                   \
  LORIX_ALWAYS_INLINE v4d concat(v2d lo, v2d hi) {                                          \
    return __builtin_shufflevector(lo, hi, 0, 1, 2, 3);                                     \
  }                                                                                         \
  LORIX_ALWAYS_INLINE v2d low_half(v4d v) { return __builtin_shufflevector(v, v, 0, 1); }  \
  LORIX_ALWAYS_INLINE v2d high_half(v4d v) { return __builtin_shufflevector(v, v, 2, 3); }

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
LORIX_FOUR_LANE_ADJOINT
#include "lorix/kernels/real/gemm_adjoint_vector.inc"
}  // namespace avx2
#pragma GCC pop_options

// The AVX-512F set runs the same four-lane code under its own target (which
// includes AVX2, not FMA): the bits of the AVX2 set, without relying on the
// CPU having both.
#pragma GCC push_options
#pragma GCC target("avx512f")
namespace avx512f {
LORIX_FOUR_LANE_ADJOINT
#include "lorix/kernels/real/gemm_adjoint_vector.inc"
}  // namespace avx512f
#pragma GCC pop_options
#undef LORIX_FOUR_LANE_ADJOINT

}  // namespace real_adjoint
}  // namespace lorix
