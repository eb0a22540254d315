// The two-lane vector of the real kernels (GCC/Clang vector extension, SSE2
// on x86-64: the default target, which every CPU of the build runs) and its
// loads and stores, shared by the two-lane code of every real family
// (gemv.hpp, gemv_adjoint.hpp, gemm.hpp, gemm_adjoint.hpp).
//
// Why the real kernels' order of operations is fixed (each family's header
// states its order): results must be reproducible bit for bit whatever the
// thread count, the build or the machine, and comparable with a plain
// reference loop. So rows (and columns) may share vector lanes, which never
// mixes two elements, but the sum of one element is never reordered, split
// or fused: the build has -ffp-contract=off and no FMA target, and the
// kernels use only separate multiplies and adds. The variants of the wide
// instruction sets (AVX2, AVX-512F) give the same bits: each of their lanes
// is one output element too.
#pragma once

#include <cstring>
#include <type_traits>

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

}  // namespace lorix
