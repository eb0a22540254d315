#pragma once
// The calling thread's share of the even static split (vector_support.hpp)
// as a pair, for structured bindings.
#include <cstdint>
#include <utility>
#include <vector>

#include <omp.h>

#include "lorix/vector/vector_support.hpp"

namespace lorix {

// [begin, end) of thread t's share of n items.
inline std::pair<std::int64_t, std::int64_t> static_range(std::int64_t n, int t, int nthreads) {
  const ItemRange r = static_split(n, t, nthreads);
  return {r.begin, r.end};
}

// The calling thread's share inside the current parallel region (all of it
// outside one).
inline std::pair<std::int64_t, std::int64_t> my_static_range(std::int64_t n) {
  return static_range(n, omp_get_thread_num(), omp_get_num_threads());
}

// Frees lists of one entry per row on all threads, each list on the thread
// of its row's share (the one that filled it, where rows were split so): one
// thread alone would free them one by one, and into other threads' arenas.
inline void release_rows(std::vector<std::vector<int>>& rows) {
#pragma omp parallel
  {
    const auto [b, e] = my_static_range(static_cast<std::int64_t>(rows.size()));
    for (std::int64_t i = b; i < e; ++i) std::vector<int>().swap(rows[static_cast<std::size_t>(i)]);
  }
  rows = std::vector<std::vector<int>>();
}

}  // namespace lorix
