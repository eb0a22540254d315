#pragma once
// When a loop is worth a team of threads.

#include <omp.h>

#include <cstdint>

namespace lorix {

// Fewer items than this are handled on the calling thread: starting the team
// would cost more than it saves.
constexpr std::int64_t kParallelItems = 4096;

// The threads for a loop over n items: the default team from kParallelItems
// items, the calling thread alone below.
inline int threads_for(std::int64_t n) { return n >= kParallelItems ? omp_get_max_threads() : 1; }

}  // namespace lorix
