#pragma once
// One parallel pass over every stored value of a block matrix.
#include <cstdint>

#include "lorix/matrix/thread_split.hpp"

namespace lorix {

// Calls f(value) on each stored value, the blocks split statically over the
// threads.
template <typename Matrix, typename F>
void for_each_stored_value(Matrix& m, F f) {
  const std::int64_t nb = m.num_blocks();
#pragma omp parallel
  {
    const auto [b, e] = my_static_range(nb);
    for (std::int64_t k = b; k < e; ++k) {
      auto* p = m.block_data(k);
      const std::uint64_t len = m.block_lengths[k];
      for (std::uint64_t x = 0; x < len; ++x) f(p[x]);
    }
  }
}

}  // namespace lorix
