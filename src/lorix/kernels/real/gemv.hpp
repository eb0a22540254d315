// Kernels of the real gemv, the fast path of BLASKernel::gemv for double
// blocks:
//   gemv_fixed<double, M, N>   M, N in 1..16   y (M values) += A·x
// A is M x N, packed (leading dimension M); x holds N values.
//
// Order of operations, per output element, every product and sum rounded:
//   y_i + A(i,0)·x_0 + A(i,1)·x_1 + ...   (left to right)
// fixed so that results are the same bits everywhere (two_lane.hpp says why).
//
// Two-lane variant (here, the default target): a pair of rows per vector.
// Four-lane variant (gemv_avx2.inc), the same bits: four rows per vector,
// then a pair and a single row, each lane one row of y, so no sum is split
// or reordered; only separate multiplies and adds (-ffp-contract=off). It is
// compiled once for the "avx2" target alone (namespace fixed_avx2) and once
// for "avx512f" (which includes AVX2, not FMA; namespace
// fixed_avx512::four_lane), each run only when the CPU has it, from eight
// rows up: below, the two-lane kernel is as fast.
#pragma once

#include <cstring>

#include "lorix/kernels/real/two_lane.hpp"

namespace lorix {

// y (M values) += A (M x N, packed) · x (N values).
template <typename T, int M, int N>
void gemv_fixed(const T* A, const T* x, T* y) {
  using namespace fixed_detail;
  require_double<T>();
  constexpr int P = M / 2;  // row pairs in two-lane registers
  v2d acc[P > 0 ? P : 1];
  double last = 0.0;
  for (int r = 0; r < P; ++r) acc[r] = load2(y + 2 * r);
  if constexpr (M % 2 != 0) last = y[M - 1];
  for (int j = 0; j < N; ++j) {
    const double* a = A + j * M;
    const double xj = x[j];
    const v2d xv = splat2(xj);
    for (int r = 0; r < P; ++r) acc[r] = acc[r] + load2(a + 2 * r) * xv;
    if constexpr (M % 2 != 0) last = last + a[M - 1] * xj;
  }
  for (int r = 0; r < P; ++r) store2(y + 2 * r, acc[r]);
  if constexpr (M % 2 != 0) y[M - 1] = last;
}

// Rows from eight up take the four-lane kernel.
constexpr int kGemvFourLaneRows = 8;

#pragma GCC push_options
#pragma GCC target("avx2")
namespace fixed_avx2 {
typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
#include "lorix/kernels/real/gemv_avx2.inc"
}  // namespace fixed_avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
namespace fixed_avx512 {
namespace four_lane {
typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
#include "lorix/kernels/real/gemv_avx2.inc"
}  // namespace four_lane
}  // namespace fixed_avx512
#pragma GCC pop_options

}  // namespace lorix
