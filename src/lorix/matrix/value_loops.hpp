#pragma once
// One parallel pass over every stored value of a block matrix, and the write
// of one block; both touch values that may never have been written for
// writing first (touch_for_write, fresh_storage.hpp).
#include <cstddef>
#include <cstdint>

#include "lorix/matrix/thread_split.hpp"
#include "lorix/parallel/fresh_storage.hpp"

namespace lorix {

// Calls f(value) on each stored value, the blocks split statically over the
// threads; f may change the value.
template <typename Matrix, typename F>
void for_each_stored_value(Matrix& m, F f) {
  const std::int64_t nb = m.num_blocks();
#pragma omp parallel
  {
    const auto [b, e] = my_static_range(nb);
    for (std::int64_t k = b; k < e; ++k) {
      auto* p = m.block_data(k);
      const std::uint64_t len = m.block_lengths[k];
      touch_for_write(p, len);
      for (std::uint64_t x = 0; x < len; ++x) f(p[x]);
    }
  }
}

// dst (column-major, rows x cols) = or += src in the given layout.
template <typename T>
void merge_values(T* dst, const T* src, int rows, int cols, bool insert, bool col_major) {
  const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  if (!insert) touch_for_write(dst, n);
  if (col_major) {
    if (insert)
      for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
    else
      for (std::size_t i = 0; i < n; ++i) dst[i] += src[i];
    return;
  }
  for (int c = 0; c < cols; ++c)
    for (int r = 0; r < rows; ++r) {
      const T v = src[static_cast<std::size_t>(r) * cols + c];
      T& d = dst[r + static_cast<std::size_t>(c) * rows];
      if (insert)
        d = v;
      else
        d += v;
    }
}

}  // namespace lorix
