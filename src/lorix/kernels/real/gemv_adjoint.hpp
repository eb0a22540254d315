// Kernels of the real gemv_adjoint, the fast path of BLASKernel::gemv_adjoint
// for double blocks:
//   gemv_adjoint_fixed<double, M, N>   M, N in 1..16   y (N values) += Aᵀ·x
// A is M x N, packed (leading dimension M); x holds M values.
//
// Order of operations, per output element, every product and sum rounded:
//   s_even = +0 + products of rows 0, 2, 4, ...;
//   s_odd  = +0 + products of rows 1, 3, 5, ...;
//   y_j + (s_even + s_odd)   (for M = 1: y_j + s_even)
// fixed so that results are the same bits everywhere (two_lane.hpp says why).
// The real gemm_adjoint (gemm_adjoint.hpp) runs this order on every column.
//
// One two-lane variant (the default target) serves every instruction set:
// a wider one, a lane pair per output and two outputs per vector, measured
// no faster.
#pragma once

#include "lorix/kernels/real/two_lane.hpp"

namespace lorix {

// y (N values) += Aᵀ · x, A of M x N packed, x of M values.
template <typename T, int M, int N>
void gemv_adjoint_fixed(const T* A, const T* x, T* y) {
  using namespace fixed_detail;
  require_double<T>();
  constexpr int P = M / 2;
  if constexpr (M == 1) {
    const double x0 = x[0];
    for (int j = 0; j < N; ++j) {
      const double s_even = 0.0 + A[j] * x0;
      y[j] = y[j] + s_even;
    }
  } else {
    v2d xv[P];
    for (int r = 0; r < P; ++r) xv[r] = load2(x + 2 * r);
    for (int j = 0; j < N; ++j) {
      const double* a = A + j * M;
      // Lane 0 is s_even (rows 0, 2, ...), lane 1 is s_odd (rows 1, 3, ...).
      v2d s = {0.0, 0.0};
      for (int r = 0; r < P; ++r) s = s + load2(a + 2 * r) * xv[r];
      double s_even = s[0];
      if constexpr (M % 2 != 0) s_even = s_even + a[M - 1] * x[M - 1];
      y[j] = y[j] + (s_even + s[1]);
    }
  }
}

}  // namespace lorix
