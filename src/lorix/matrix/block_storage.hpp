#pragma once
// Paged value storage of the block sparse matrix: values live in large pages
// allocated already zeroed, and each block is found by a 64-bit handle
// (page index in the high 32 bits, element offset in the low 32 bits).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace lorix {

// Elements of an ordinary page; a block of at least this length gets a page
// of exactly its own length.
constexpr std::uint64_t kPageElements = 4194304;

// Pages start on a transparent-huge-page boundary and cover whole huge pages.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Placement in fresh page space: a block that does not fit in what is left
// of the current page (or finds no page) opens a page of page_elements_for
// its length.
inline std::uint64_t page_elements_for(std::uint64_t length) {
  return length < kPageElements ? kPageElements : length;
}
inline bool opens_page(bool has_page, std::uint64_t used, std::uint64_t length, std::uint64_t capacity) {
  return !has_page || used + length > capacity;
}

inline std::uint64_t make_handle(std::uint32_t page, std::uint32_t offset) {
  return (static_cast<std::uint64_t>(page) << 32) | offset;
}
inline std::uint32_t handle_page(std::uint64_t handle) { return static_cast<std::uint32_t>(handle >> 32); }
inline std::uint32_t handle_offset(std::uint64_t handle) { return static_cast<std::uint32_t>(handle & 0xffffffffULL); }

// Anonymous mappings of whole huge pages, 2 MB-aligned. The kernel hands
// out the memory zero on first touch, so creating a matrix writes none of it
// and resident memory grows only with the blocks written. Throws
// memory_error ("out of memory reserving a value page of 32 MiB", a
// std::bad_alloc) when no mapping is had, also when the mapping cannot be
// trimmed to its aligned part (at the kernel's mapping limit, which the
// message then names): nothing of it is left behind.
void* map_zeroed_pages(std::size_t bytes);

// Gives a mapping of map_zeroed_pages back. A range that the kernel cannot
// unmap (at its mapping limit, cutting a range out of a run of merged
// mappings needs one entry more) still returns its memory, and is kept:
// map_zeroed_pages hands it out again, and it is unmapped as soon as the
// unmapping of a neighbour leaves it at the end of its run.
void unmap_pages(void* p, std::size_t bytes) noexcept;
std::size_t mapped_bytes(std::size_t bytes);  // bytes rounded up to whole huge pages

// The kernel's limit on this process's memory mappings (vm.max_map_count)
// and the mappings the process has now; -1 each where the system does not say.
struct MappingCount {
  std::int64_t limit = -1;
  std::int64_t in_use = -1;
};
MappingCount mapping_count() noexcept;

// Memory mappings that fresh pages take for blocks of these lengths, in
// placement order, of value_bytes each: one per page, and one more where
// huge-page advice covers part of a page only.
std::uint64_t page_mappings(const std::uint64_t* lengths, std::size_t count, std::size_t value_bytes);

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
