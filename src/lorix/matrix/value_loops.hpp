#pragma once
// One parallel pass over every stored value of a block matrix, the write of
// one block, and the first touch of values that may never have been written.
#include <cstddef>
#include <cstdint>

#include "lorix/matrix/thread_split.hpp"

namespace lorix {

// Makes the first access to every page of [p, p + n) a write, for a loop
// that reads before it writes (+=). Storage never written is not mapped: a
// first read maps the shared zero page, and the write after it faults again
// and flushes the TLB of every CPU the process has run on, which on many
// threads costs far more than the values. A read-modify-write instruction
// faults as a write. Only the caller's own bytes are touched, and their
// values are kept.
template <typename T>
inline void touch_for_write(T* p, std::size_t n) noexcept {
  if (n == 0) return;
  constexpr std::uintptr_t kPage = 4096;
  auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(p + n) - 1;
  for (;;) {
    auto* byte = reinterpret_cast<unsigned char*>(at);
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("orb $0, %0" : "+m"(*byte));
#else
    __atomic_fetch_or(byte, static_cast<unsigned char>(0), __ATOMIC_RELAXED);
#endif
    at = (at | (kPage - 1)) + 1;
    if (at > last) return;
  }
}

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
