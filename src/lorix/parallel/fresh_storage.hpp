#pragma once
// Large arrays whose fresh pages the whole team maps.
//
// The first touch of a page that a large allocation newly maps is a page
// fault; resize and assign of a std::vector make every one of them on the
// calling thread while the rest of the team waits, and under a hypervisor a
// fault costs microseconds. reserve_on_threads takes the storage first and
// has the team touch its pages, so that the resize or copy after it writes
// mapped memory.
#include <omp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lorix {

constexpr std::size_t kTouchedPage = 4096;
// Fewer pages than this are touched by the calling thread.
constexpr std::int64_t kParallelPages = 256;

// v with room for at least n elements and its elements unchanged; storage it
// newly takes has each of its pages written once (a zero byte, before any
// element lives there), by the default team from kParallelPages pages.
template <typename T>
void reserve_on_threads(std::vector<T>& v, std::size_t n) {
  if (n <= v.capacity()) return;
  std::vector<T> fresh;
  fresh.reserve(n);
  volatile char* const raw = reinterpret_cast<char*>(fresh.data());
  const auto pages = static_cast<std::int64_t>(n * sizeof(T) / kTouchedPage);
#pragma omp parallel for schedule(static) if (pages >= kParallelPages)
  for (std::int64_t p = 0; p < pages; ++p) raw[static_cast<std::size_t>(p) * kTouchedPage] = 0;
  fresh.insert(fresh.end(), v.begin(), v.end());
  v.swap(fresh);
}

// v holding n value-initialised elements (zeros), its pages touched as by
// reserve_on_threads; what v held before is dropped.
template <typename T>
void zeroed_on_threads(std::vector<T>& v, std::size_t n) {
  v.clear();
  reserve_on_threads(v, n);
  v.resize(n);
}

// n value-initialised elements, their pages touched as by reserve_on_threads.
template <typename T>
std::vector<T> zeros_on_threads(std::size_t n) {
  std::vector<T> v;
  zeroed_on_threads(v, n);
  return v;
}

// v a copy of `from`, its pages touched as by reserve_on_threads.
template <typename T>
void copy_on_threads(std::vector<T>& v, const std::vector<T>& from) {
  v.clear();
  reserve_on_threads(v, from.size());
  v.assign(from.begin(), from.end());
}

}  // namespace lorix
