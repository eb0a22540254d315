// Four-lane variants of the real gemv fixed-size kernel: the same results,
// bit for bit, as gemv_fixed of fixed_kernels.hpp (y_i + A(i,0)·x_0 + A(i,1)·x_1 +
// ... left to right), four rows per vector, then a pair and a single row.
// Each lane is one row of y, so no sum is split or reordered; only separate
// multiplies and adds (-ffp-contract=off), compiled once for the "avx2"
// target alone (namespace fixed_avx2) and once for "avx512f" (which includes
// AVX2, not FMA; namespace fixed_avx512), each run only when the CPU has it,
// from eight rows up: below, the two-lane kernel is as fast.
// (gemv_adjoint keeps its two-lane kernel: a lane pair per output, two
// outputs per vector, measured no faster.)
#pragma once

#include <cstring>

namespace lorix {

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
