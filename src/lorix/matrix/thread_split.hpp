#pragma once
// The even static split of n items over the threads of a parallel region:
// thread t of T takes n / T items, one more when t < n mod T.
#include <cstdint>
#include <utility>

#include <omp.h>

namespace lorix {

// [begin, end) of thread t's share of n items.
inline std::pair<std::int64_t, std::int64_t> static_range(std::int64_t n, int t, int nthreads) {
  const std::int64_t q = n / nthreads, r = n % nthreads;
  const std::int64_t begin = t * q + (t < r ? t : r);
  return {begin, begin + q + (t < r ? 1 : 0)};
}

// The calling thread's share inside the current parallel region (all of it
// outside one).
inline std::pair<std::int64_t, std::int64_t> my_static_range(std::int64_t n) {
  return static_range(n, omp_get_thread_num(), omp_get_num_threads());
}

}  // namespace lorix
