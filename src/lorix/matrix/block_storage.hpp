#pragma once
// Paged value storage of the block sparse matrix: values live in large pages
// allocated already zeroed, and each block is found by a 64-bit handle
// (page index in the high 32 bits, element offset in the low 32 bits).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace lorix {

// Elements of an ordinary page; a block of at least this length gets a page
// of exactly its own length.
constexpr std::uint64_t kPageElements = 4194304;

inline std::uint64_t make_handle(std::uint32_t page, std::uint32_t offset) {
  return (static_cast<std::uint64_t>(page) << 32) | offset;
}
inline std::uint32_t handle_page(std::uint64_t handle) { return static_cast<std::uint32_t>(handle >> 32); }
inline std::uint32_t handle_offset(std::uint64_t handle) { return static_cast<std::uint32_t>(handle & 0xffffffffULL); }

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

// One page of values. calloc hands out fresh pages already zero (the kernel's
// zero pages for large sizes), so creating a matrix never writes its pages.
template <typename T>
struct ValuePage {
  std::unique_ptr<T[], FreeDeleter> data;
  std::uint64_t capacity = 0;

  explicit ValuePage(std::uint64_t elements) : capacity(elements) {
    void* p = std::calloc(elements == 0 ? 1 : elements, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    data.reset(static_cast<T*>(p));
  }
};

}  // namespace lorix
