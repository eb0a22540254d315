#pragma once
// Paged value storage of the block sparse matrix: values live in large pages
// allocated already zeroed, and each block is found by a 64-bit handle
// (page index in the high 32 bits, element offset in the low 32 bits).
#include <cstddef>
#include <cstdint>
#include <memory>

namespace lorix {

// Elements of an ordinary page; a block of at least this length gets a page
// of exactly its own length.
constexpr std::uint64_t kPageElements = 4194304;

// Pages start on a transparent-huge-page boundary and cover whole huge pages.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

inline std::uint64_t make_handle(std::uint32_t page, std::uint32_t offset) {
  return (static_cast<std::uint64_t>(page) << 32) | offset;
}
inline std::uint32_t handle_page(std::uint64_t handle) { return static_cast<std::uint32_t>(handle >> 32); }
inline std::uint32_t handle_offset(std::uint64_t handle) { return static_cast<std::uint32_t>(handle & 0xffffffffULL); }

// Anonymous mappings of whole huge pages, 2 MB-aligned. The kernel hands
// out the memory zero on first touch, so creating a matrix writes none of it
// and resident memory grows only with the blocks written. Throws
// std::bad_alloc when no mapping is had.
void* map_zeroed_pages(std::size_t bytes);
void unmap_pages(void* p, std::size_t bytes) noexcept;
std::size_t mapped_bytes(std::size_t bytes);  // bytes rounded up to whole huge pages

// Asks for transparent huge pages on the huge pages of a mapping that blocks
// now cover whole, the bytes [from, to) having just been handed out: values
// stream through the products with a fraction of the TLB misses. Huge pages
// only partly covered stay on ordinary pages, so a small matrix never has
// a whole huge page zeroed for it.
void advise_covered_huge_pages(void* mapping, std::size_t from, std::size_t to) noexcept;

class PageUnmapper {
 public:
  PageUnmapper() = default;
  explicit PageUnmapper(std::size_t bytes) : bytes_(bytes) {}
  void operator()(void* p) const noexcept { unmap_pages(p, bytes_); }

 private:
  std::size_t bytes_ = 0;
};

// One page of values.
template <typename T>
struct ValuePage {
  std::unique_ptr<T[], PageUnmapper> data;
  std::uint64_t capacity = 0;

  explicit ValuePage(std::uint64_t elements) : capacity(elements) {
    const std::size_t bytes = static_cast<std::size_t>(elements == 0 ? 1 : elements) * sizeof(T);
    data = std::unique_ptr<T[], PageUnmapper>(static_cast<T*>(map_zeroed_pages(bytes)), PageUnmapper(bytes));
  }
};

}  // namespace lorix
