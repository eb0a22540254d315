#pragma once
// Software prefetch of the value stream of a loop over stored blocks.
//
// A matrix lays its blocks out in row order when it is built, so the values
// one thread reads over its rows form one forward stream. Requesting every
// cache line of that stream a few KB ahead of the block being multiplied
// keeps the loads of the kernels from stalling on memory (2 to 8 KB is near
// the best; much further and the lines are evicted before use). After a jump
// in the stream (a new page, storage reused from the free lists) the
// prefetcher starts again at the new place: a jump only wastes prefetches,
// it never changes what is read or computed.
#include <cstddef>
#include <cstdint>

namespace lorix {

class StreamPrefetcher {
 public:
  static constexpr std::uintptr_t kDistance = 4096;
  static constexpr std::uintptr_t kLine = 64;

  // Call before reading [p, p + bytes): requests each line of
  // [p + kDistance, p + bytes + kDistance) not requested yet, but no more
  // than the last kDistance bytes of it (the hardware streams the inside of
  // a large block by itself).
  void ahead_of(const void* p, std::size_t bytes) {
    const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(p) + kDistance;
    const std::uintptr_t to = from + bytes;
    if (next_ < from || next_ > to + kLine) next_ = from & ~(kLine - 1);
    if (next_ + kDistance < to) next_ = (to - kDistance) & ~(kLine - 1);
    for (; next_ < to; next_ += kLine) __builtin_prefetch(reinterpret_cast<const void*>(next_), 0, 3);
  }

 private:
  std::uintptr_t next_ = 0;  // first line not requested yet
};

}  // namespace lorix
