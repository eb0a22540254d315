#pragma once
// The calling thread's share of the even static split (vector_support.hpp)
// as a pair, for structured bindings.
#include <cstdint>
#include <utility>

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

}  // namespace lorix
