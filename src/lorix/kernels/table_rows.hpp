// Builders of the dispatch-table rows, for the family table sources.
#pragma once

#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

#include "lorix/kernels/fixed_kernel_tables.hpp"

namespace lorix {
namespace kernel_tables {

// The rows of family F for set I: a family's table source specialises it,
// with `template <int R> static constexpr Row make()` (row R, R = 1..16)
// and, for the families that have one, `static constexpr Beyond beyond()`.
template <Family F, KernelIsa I>
struct Rows;

template <typename Row, typename Pick, int R, int... S>
constexpr Row entries(std::integer_sequence<int, S...>) {
  return {{Pick::template get<R, S>()...}};
}

// Entries S = 0 .. (size of Row) - 1 of row R, each Pick::get<R, S>(): the
// kernel of that pair, or null.
template <typename Row, typename Pick, int R>
constexpr Row entries() {
  return entries<Row, Pick, R>(std::make_integer_sequence<int, static_cast<int>(std::tuple_size<Row>::value)>{});
}

}  // namespace kernel_tables
}  // namespace lorix
