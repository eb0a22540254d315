#include "lorix/kernels/complex_kernel_tables.hpp"

namespace lorix {
namespace kernel_tables {

namespace {
constexpr ZGemvRow kNoZGemv{};
}  // namespace

const ZGemvRow* const zgemv[kGemvSizes] = {
    &kNoZGemv,           &zgemv_rows_1_4[0],   &zgemv_rows_1_4[1],   &zgemv_rows_1_4[2],
    &zgemv_rows_1_4[3],  &zgemv_rows_5_8[0],   &zgemv_rows_5_8[1],   &zgemv_rows_5_8[2],
    &zgemv_rows_5_8[3],  &zgemv_rows_9_12[0],  &zgemv_rows_9_12[1],  &zgemv_rows_9_12[2],
    &zgemv_rows_9_12[3], &zgemv_rows_13_16[0], &zgemv_rows_13_16[1], &zgemv_rows_13_16[2],
    &zgemv_rows_13_16[3]};

const ZGemvRow* const zgemv_adjoint[kGemvSizes] = {
    &kNoZGemv,
    &zgemv_adjoint_rows_1_4[0],   &zgemv_adjoint_rows_1_4[1],   &zgemv_adjoint_rows_1_4[2],
    &zgemv_adjoint_rows_1_4[3],   &zgemv_adjoint_rows_5_8[0],   &zgemv_adjoint_rows_5_8[1],
    &zgemv_adjoint_rows_5_8[2],   &zgemv_adjoint_rows_5_8[3],   &zgemv_adjoint_rows_9_12[0],
    &zgemv_adjoint_rows_9_12[1],  &zgemv_adjoint_rows_9_12[2],  &zgemv_adjoint_rows_9_12[3],
    &zgemv_adjoint_rows_13_16[0], &zgemv_adjoint_rows_13_16[1], &zgemv_adjoint_rows_13_16[2],
    &zgemv_adjoint_rows_13_16[3]};

}  // namespace kernel_tables
}  // namespace lorix
