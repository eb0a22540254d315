// Fixed-size kernels for real (double) blocks, the fast path of BLASKernel.
//
// Sizes (both compile-time; one instance per pair):
//   gemv_fixed<double, M, N>          M, N in 1..16            y += A·x
//   gemv_adjoint_fixed<double, M, N>  M, N in 1..16            y += Aᵀ·x
//   gemm_fixed<double, M, K>          M in 1..10, K in 1..41, 44, 45, 46, 49, 54
//                                                              C = beta·C + A·B
//   gemm_any_k<M>                     M in 1..16, k at run time   the same
// (gemm_adjoint, C += Aᵀ·B, has its kernels in fixed_kernels_gemm_adjoint.hpp,
// with gemv_adjoint's order on every column.)
// A is packed (leading dimension = its row count); B and C columns lie ldb
// and ldc apart. Only rows 0..M-1 of each column of C are written.
//
// Order of operations, per output element, every product and sum rounded:
//   gemv:          y_i + A(i,0)·x_0 + A(i,1)·x_1 + ... (left to right)
//   gemv_adjoint:  s_even = +0 + products of rows 0, 2, 4, ...;
//                  s_odd  = +0 + products of rows 1, 3, 5, ...;
//                  y_j + (s_even + s_odd)   (for M = 1: y_j + s_even)
//   gemm:          beta·C(i,j) + A(i,0)·B(0,j) + A(i,1)·B(1,j) + ...
// beta is always multiplied, never tested, so beta = 0 turns a NaN or an
// infinity in C into NaN.
//
// Why the order is fixed: results must be reproducible bit for bit whatever
// the thread count, the build or the machine, and comparable with a plain
// reference loop. So rows (and columns) may share vector lanes, which never
// mixes two elements, but the sum of one element is never reordered, split or
// fused: the build has -ffp-contract=off and no FMA target, and these kernels
// use only separate two-lane multiplies and adds (GCC/Clang vector extension,
// SSE2 on x86-64). gemm also has four- and eight-lane variants with the same
// results, run when the CPU has AVX2 (fixed_kernels_avx2.hpp) or AVX-512F
// (fixed_kernels_avx512.hpp), and gemv a four-lane one
// (fixed_kernels_gemv_wide.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>


namespace lorix {

namespace fixed_detail {

typedef double v2d __attribute__((vector_size(16)));

// Blocks start at any double of a page or a multivector: unaligned accesses.
inline v2d load2(const double* p) {
  v2d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double* p, v2d v) { std::memcpy(p, &v, sizeof v); }
inline v2d splat2(double a) { return v2d{a, a}; }

template <typename T>
constexpr void require_double() {
  static_assert(std::is_same<T, double>::value,
                "real fixed-size kernels exist for double only");
}

}  // namespace fixed_detail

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

namespace fixed_detail {

// NB columns of C = beta·C + A·B, A of M x k packed.
template <int M, int NB>
__attribute__((always_inline)) inline void gemm_two_lane_columns(int k, const double* A, const double* b,
                                                                 std::ptrdiff_t ldb, double* c,
                                                                 std::ptrdiff_t ldc, double beta) {
  if constexpr (M == 1) {
    // Products two at a time, added to the running value one by one.
    double s[NB];
    for (int q = 0; q < NB; ++q) s[q] = beta * c[q * ldc];
    int p = 0;
    for (; p + 1 < k; p += 2) {
      const v2d a = load2(A + p);
      for (int q = 0; q < NB; ++q) {
        const v2d prod = a * load2(b + q * ldb + p);
        s[q] = s[q] + prod[0];
        s[q] = s[q] + prod[1];
      }
    }
    if (p < k)
      for (int q = 0; q < NB; ++q) s[q] = s[q] + A[p] * b[q * ldb + p];
    for (int q = 0; q < NB; ++q) c[q * ldc] = s[q];
  } else {
    constexpr int P = M / 2;
    const v2d betav = splat2(beta);
    v2d acc[NB][P];
    double last[NB];
    for (int q = 0; q < NB; ++q) {
      for (int r = 0; r < P; ++r) acc[q][r] = betav * load2(c + q * ldc + 2 * r);
      if constexpr (M % 2 != 0) last[q] = beta * c[q * ldc + M - 1];
    }
    for (int p = 0; p < k; ++p) {
      const double* a = A + static_cast<std::ptrdiff_t>(p) * M;
      for (int q = 0; q < NB; ++q) {
        const double bp = b[q * ldb + p];
        const v2d bv = splat2(bp);
        for (int r = 0; r < P; ++r) acc[q][r] = acc[q][r] + load2(a + 2 * r) * bv;
        if constexpr (M % 2 != 0) last[q] = last[q] + a[M - 1] * bp;
      }
    }
    for (int q = 0; q < NB; ++q) {
      for (int r = 0; r < P; ++r) store2(c + q * ldc + 2 * r, acc[q][r]);
      if constexpr (M % 2 != 0) c[q * ldc + M - 1] = last[q];
    }
  }
}

// C (M x n, ldc) = beta·C + A · B, A of M x k packed, B of k x n (ldb): the
// body of the fixed-size kernels (k a constant) and of the any-k ones. Below
// four rows a column's sum is a single chain of dependent adds, so four
// columns go at a time.
template <int M>
__attribute__((always_inline)) inline void gemm_two_lane(int n, int k, const double* A,
                                                         const double* B, int ldb, double* C,
                                                         int ldc, double beta) {
  constexpr int NB = M <= 3 ? 4 : 1;
  const std::ptrdiff_t sb = ldb, sc = ldc;
  int j = 0;
  for (; j + NB <= n; j += NB) gemm_two_lane_columns<M, NB>(k, A, B + j * sb, sb, C + j * sc, sc, beta);
  if constexpr (NB > 1) {
    if (n - j >= 2) {
      gemm_two_lane_columns<M, 2>(k, A, B + j * sb, sb, C + j * sc, sc, beta);
      j += 2;
    }
    if (j < n) gemm_two_lane_columns<M, 1>(k, A, B + j * sb, sb, C + j * sc, sc, beta);
  }
}

}  // namespace fixed_detail

// C (M x n, ldc) = beta·C + A · B, A of M x K packed, B of K x n (ldb).
template <typename T, int M, int K>
void gemm_fixed(int n, const T* A, const T* B, int ldb, T* C, int ldc, T beta) {
  fixed_detail::require_double<T>();
  fixed_detail::gemm_two_lane<M>(n, K, A, B, ldb, C, ldc, beta);
}

// The same for an inner size k given at run time (k >= 1), M in 1..16.
template <int M>
void gemm_any_k(int n, int k, const double* A, const double* B, int ldb, double* C, int ldc,
                double beta) {
  fixed_detail::gemm_two_lane<M>(n, k, A, B, ldb, C, ldc, beta);
}

}  // namespace lorix
