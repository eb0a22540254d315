#pragma once
// First touches of pages: touch_for_write for values a loop reads before it
// writes, and large arrays whose fresh pages the whole team maps.
//
// The first touch of a page that a large allocation newly maps is a page
// fault; resize and assign of a std::vector make every one of them on the
// calling thread while the rest of the team waits, and under a hypervisor a
// fault costs microseconds. reserve_on_threads takes the storage first and
// has the team touch its pages, so that the resize or copy after it writes
// mapped memory. An UninitializedVector goes further: its resize writes
// nothing, and the threads that fill it map its pages as they write.
#include <omp.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace lorix {

// std::allocator, except that an element made without a value is
// default-initialised: resize() leaves trivial elements as the memory holds
// them, so a fresh array costs no pass on the calling thread. Every element
// must be written before it is read.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() noexcept = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <typename T>
using UninitializedVector = std::vector<T, UninitializedAllocator<T>>;

constexpr std::size_t kTouchedPage = 4096;
// Fewer pages than this are touched by the calling thread.
constexpr std::int64_t kParallelPages = 256;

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
  auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(p + n) - 1;
  for (;;) {
    auto* byte = reinterpret_cast<unsigned char*>(at);
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("orb $0, %0" : "+m"(*byte));
#else
    __atomic_fetch_or(byte, static_cast<unsigned char>(0), __ATOMIC_RELAXED);
#endif
    at = (at | (kTouchedPage - 1)) + 1;
    if (at > last) return;
  }
}

// v with room for at least n elements and its elements unchanged; storage it
// newly takes has each of its pages touched once for writing (before any
// element lives there), by the default team from kParallelPages pages.
template <typename T>
void reserve_on_threads(std::vector<T>& v, std::size_t n) {
  if (n <= v.capacity()) return;
  std::vector<T> fresh;
  fresh.reserve(n);
  unsigned char* const raw = reinterpret_cast<unsigned char*>(fresh.data());
  const auto pages = static_cast<std::int64_t>(n * sizeof(T) / kTouchedPage);
#pragma omp parallel for schedule(static) if (pages >= kParallelPages)
  for (std::int64_t p = 0; p < pages; ++p) touch_for_write(raw + static_cast<std::size_t>(p) * kTouchedPage, 1);
  fresh.insert(fresh.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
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
