#include "lorix/kernels/complex_kernel_tables.hpp"

namespace lorix {
namespace kernel_tables {

namespace {

constexpr ZGemvRow kNoZGemv{};

// One table of row pointers: row 0 null, rows 1..16 from four files of four.
#define LORIX_ZGEMV_TABLE(name, rows)                                                    \
  const ZGemvRow* const name[kGemvSizes] = {                                             \
      &kNoZGemv,           &rows##_1_4[0],  &rows##_1_4[1],  &rows##_1_4[2],             \
      &rows##_1_4[3],      &rows##_5_8[0],  &rows##_5_8[1],  &rows##_5_8[2],             \
      &rows##_5_8[3],      &rows##_9_12[0], &rows##_9_12[1], &rows##_9_12[2],            \
      &rows##_9_12[3],     &rows##_13_16[0], &rows##_13_16[1], &rows##_13_16[2],         \
      &rows##_13_16[3]}

LORIX_ZGEMV_TABLE(zgemv_sse2, zgemv_rows);
LORIX_ZGEMV_TABLE(zgemv_avx512f, zgemv_avx512f_rows);
LORIX_ZGEMV_TABLE(zgemv_adjoint_sse2, zgemv_adjoint_rows);
LORIX_ZGEMV_TABLE(zgemv_adjoint_avx512f, zgemv_adjoint_avx512f_rows);
#undef LORIX_ZGEMV_TABLE

}  // namespace

// Constant-initialised, so a call before the switch (from another file's
// static initialiser) runs the two-lane kernels: same results.
std::atomic<ZGemvTable> zgemv_in_use{zgemv_sse2};
std::atomic<ZGemvTable> zgemv_adjoint_in_use{zgemv_adjoint_sse2};

void use_complex_isa(KernelIsa isa) {
  const bool wide = isa == KernelIsa::avx512f;
  zgemv_in_use.store(wide ? zgemv_avx512f : zgemv_sse2);
  zgemv_adjoint_in_use.store(wide ? zgemv_adjoint_avx512f : zgemv_adjoint_sse2);
}

}  // namespace kernel_tables
}  // namespace lorix
