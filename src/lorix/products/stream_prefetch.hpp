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
  // No line at or past `limit` is requested: a walk that reads only part of
  // the storage (one thread's run of each row) stops the stream at the end
  // of what it reads, instead of fetching what other threads read.
  void ahead_of(const void* p, std::size_t bytes, std::uintptr_t limit = UINTPTR_MAX) {
    const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(p) + kDistance;
    const std::uintptr_t to = from + bytes;
    if (next_ < from || next_ > to + kLine) next_ = from & ~(kLine - 1);
    if (next_ + kDistance < to) next_ = (to - kDistance) & ~(kLine - 1);
    for (const std::uintptr_t stop = to < limit ? to : limit; next_ < stop; next_ += kLine)
      __builtin_prefetch(reinterpret_cast<const void*>(next_), 0, 3);
  }

  // Requests the first `bytes` (at most kDistance) of [p, p + bytes): the
  // head of a run that the stream reaches by a jump.
  static void head_of(const void* p, std::size_t bytes) {
    const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(p) & ~(kLine - 1);
    const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(p) + (bytes < kDistance ? bytes : kDistance);
    for (std::uintptr_t a = from; a < to; a += kLine) __builtin_prefetch(reinterpret_cast<const void*>(a), 0, 3);
  }

 private:
  std::uintptr_t next_ = 0;  // first line not requested yet
};

}  // namespace lorix
