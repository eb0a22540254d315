#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "lorix/graph/mpi_env.hpp"
#include "lorix/matrix/block_spmat.hpp"
#include "lorix/matrix/thread_split.hpp"
#include "lorix/matrix/value_loops.hpp"
#include "lorix/parallel/fresh_storage.hpp"
#include "lorix/parallel/team_size.hpp"

namespace lorix {

namespace {

// Ranges whose munmap failed: start -> (bytes, whether the range reads as
// zero). Their memory went back with MADV_DONTNEED, which changes no
// mapping's flags and so needs no new mapping entry. Never destroyed: pages
// of objects that outlive static destruction still come here.
struct KeptRanges {
  struct Range {
    std::size_t bytes;
    bool zero;
  };
  std::mutex mutex;
  std::map<std::uintptr_t, Range> ranges;
  std::atomic<bool> any{false};
};

KeptRanges& kept_ranges() {
  static KeptRanges* kept = new KeptRanges;
  return *kept;
}

void keep_range(std::uintptr_t start, std::size_t bytes) noexcept {
  KeptRanges& kept = kept_ranges();
  const bool zero = madvise(reinterpret_cast<void*>(start), bytes, MADV_DONTNEED) == 0;
  std::lock_guard<std::mutex> lock(kept.mutex);
  try {
    kept.ranges[start] = {bytes, zero};
    kept.any = true;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "lorix: %zu bytes of value pages at %#zx could not be unmapped nor recorded for reuse\n",
                 bytes, static_cast<std::size_t>(start));
  }
}

// After [lo, hi) was unmapped, a kept range that ends at lo or starts at hi
// may now be the end of its run, which unmaps without a new entry; each one
// that goes widens the freed span, so whole runs come undone in turn.
void unmap_kept_neighbours(std::uintptr_t lo, std::uintptr_t hi) noexcept {
  KeptRanges& kept = kept_ranges();
  std::lock_guard<std::mutex> lock(kept.mutex);
  for (bool progress = true; progress && !kept.ranges.empty();) {
    progress = false;
    auto above = kept.ranges.find(hi);
    if (above != kept.ranges.end() && munmap(reinterpret_cast<void*>(above->first), above->second.bytes) == 0) {
      hi += above->second.bytes;
      kept.ranges.erase(above);
      progress = true;
    }
    auto below = kept.ranges.lower_bound(lo);
    if (below != kept.ranges.begin()) {
      --below;
      if (below->first + below->second.bytes == lo &&
          munmap(reinterpret_cast<void*>(below->first), below->second.bytes) == 0) {
        lo = below->first;
        kept.ranges.erase(below);
        progress = true;
      }
    }
  }
  kept.any = !kept.ranges.empty();
}

void unmap_range(std::uintptr_t start, std::size_t bytes) noexcept {
  if (munmap(reinterpret_cast<void*>(start), bytes) != 0) {
    keep_range(start, bytes);
    return;
  }
  if (kept_ranges().any) unmap_kept_neighbours(start, start + bytes);
}

// A kept range of exactly these bytes on a huge-page boundary that reads as
// zero, taken out of the kept set; 0 when there is none.
std::uintptr_t take_kept_range(std::size_t bytes) noexcept {
  KeptRanges& kept = kept_ranges();
  if (!kept.any) return 0;
  std::lock_guard<std::mutex> lock(kept.mutex);
  for (auto it = kept.ranges.begin(); it != kept.ranges.end(); ++it)
    if (it->second.bytes == bytes && it->second.zero && it->first % kHugePageBytes == 0) {
      const std::uintptr_t start = it->first;
      kept.ranges.erase(it);
      kept.any = !kept.ranges.empty();
      return start;
    }
  return 0;
}

// Lines of a /proc file, -1 when it cannot be read.
std::int64_t count_lines(const char* path) noexcept {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  char buffer[1 << 16];
  std::int64_t lines = 0;
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
    for (std::size_t i = 0; i < got; ++i) lines += buffer[i] == '\n';
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  return failed ? -1 : lines;
}

// The failure of a page reservation of `len` bytes (whole huge pages). At
// the kernel's mapping limit the memory may be there and the mapping not:
// the message says so where the count shows it (or the trim of a new
// mapping failed, which only the limit makes it do).
[[noreturn]] void refuse_page(std::size_t len, bool at_mapping_limit) {
  std::string text = "out of memory reserving a value page of " + std::to_string(len >> 20) + " MiB";
  const MappingCount count = mapping_count();
  if (count.limit >= 0 && (at_mapping_limit || (count.in_use >= 0 && count.in_use + 1 >= count.limit)))
    text += ": this process is at the kernel's limit of " + std::to_string(count.limit) +
            " memory mappings (vm.max_map_count)";
  throw memory_error(text);
}

}  // namespace

std::size_t mapped_bytes(std::size_t bytes) {
  return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

void* map_zeroed_pages(std::size_t bytes) {
  const std::size_t len = mapped_bytes(bytes);
  if (const std::uintptr_t reused = take_kept_range(len)) return reinterpret_cast<void*>(reused);
  // One huge page more than needed, then the unaligned head and tail cut off.
  void* raw = mmap(nullptr, len + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) refuse_page(len, false);
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t end = start + len + kHugePageBytes;
  const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~std::uintptr_t{kHugePageBytes - 1};
  // A cut needs a mapping entry of its own where the new mapping merged with
  // a neighbour on that side; at the kernel's limit there is none, and the
  // merged pages could not be unmapped one by one later: fail instead.
  if (aligned > start && munmap(raw, aligned - start) != 0) {
    unmap_range(start, end - start);
    refuse_page(len, true);
  }
  if (end > aligned + len && munmap(reinterpret_cast<void*>(aligned + len), end - (aligned + len)) != 0) {
    unmap_range(aligned, end - aligned);
    refuse_page(len, true);
  }
  return reinterpret_cast<void*>(aligned);
}

void advise_covered_huge_pages(void* mapping, std::size_t from, std::size_t to) noexcept {
  const std::size_t first = from / kHugePageBytes * kHugePageBytes;
  const std::size_t end = to / kHugePageBytes * kHugePageBytes;
  // Advice only: where transparent huge pages are off, ordinary pages serve.
  if (end > first) madvise(static_cast<char*>(mapping) + first, end - first, MADV_HUGEPAGE);
}

void unmap_pages(void* p, std::size_t bytes) noexcept {
  if (p != nullptr) unmap_range(reinterpret_cast<std::uintptr_t>(p), mapped_bytes(bytes));
}

MappingCount mapping_count() noexcept {
  MappingCount count;
  if (std::FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r")) {
    long long limit = -1;
    if (std::fscanf(f, "%lld", &limit) == 1 && limit >= 0) count.limit = limit;
    std::fclose(f);
  }
  count.in_use = count_lines("/proc/self/maps");
  return count;
}

std::uint64_t page_mappings(const std::uint64_t* lengths, std::size_t count, std::size_t value_bytes) {
  std::uint64_t mappings = 0, used = 0, capacity = 0;
  bool has_page = false;
  // The advice of advise_covered_huge_pages covers the page's whole huge
  // pages from its start: a second mapping unless that is all or none of it.
  const auto close_page = [&] {
    if (!has_page) return;
    const std::size_t advised = used * value_bytes / kHugePageBytes * kHugePageBytes;
    mappings += advised > 0 && advised < mapped_bytes(capacity * value_bytes) ? 2 : 1;
  };
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint64_t length = lengths[k];
    if (opens_page(has_page, used, length, capacity)) {
      close_page();
      has_page = true;
      capacity = page_elements_for(length);
      used = 0;
    }
    used += length;
  }
  close_page();
  return mappings;
}

namespace {

inline double squared_magnitude(double v) { return v * v; }
inline double squared_magnitude(const std::complex<double>& v) {
  return v.real() * v.real() + v.imag() * v.imag();
}

inline double largest_part(double v) { return std::fabs(v); }
inline double largest_part(const std::complex<double>& v) { return std::max(std::fabs(v.real()), std::fabs(v.imag())); }
inline double scaled_square(double v, int e) { return squared_magnitude(std::ldexp(v, e)); }
inline double scaled_square(const std::complex<double>& v, int e) {
  return squared_magnitude(std::complex<double>(std::ldexp(v.real(), e), std::ldexp(v.imag(), e)));
}

// Below this the plain sum may have lost digits to underflowed squares; above
// it every underflowed square weighs less than 2^-110 of the sum.
constexpr double kSmallestPlainSum = 0x1p-960;

// Frobenius norm of one block: the plain sum of squares where it neither
// overflows nor underflows (the usual case, and the usual bits); else the same
// sum over the values scaled exactly by the power of two that brings the
// largest part near 1. A NaN sum comes from a NaN value and stays NaN; an
// infinite value gives an infinite norm.
template <typename T>
double block_norm(const T* p, std::uint64_t len) {
  double s = 0.0;
  for (std::uint64_t i = 0; i < len; ++i) s += squared_magnitude(p[i]);
  if (std::isnan(s) || (s >= kSmallestPlainSum && s <= std::numeric_limits<double>::max())) return std::sqrt(s);
  double m = 0.0;
  for (std::uint64_t i = 0; i < len; ++i) m = std::max(m, largest_part(p[i]));
  if (m == 0.0 || std::isinf(m)) return m;
  const int e = std::ilogb(m);
  s = 0.0;
  for (std::uint64_t i = 0; i < len; ++i) s += scaled_square(p[i], -e);
  return std::ldexp(std::sqrt(s), e);
}

// What a move leaves behind: no graph, and no page space to hand out.
template <typename M>
void leave_moved_from(M& o) {
  o.graph.reset();
  o.owns_graph = false;
  o.current_page = 0;
  o.page_used = 0;
  o.free_blocks.clear();
  o.column_index = BlockColumnIndex();
}

}  // namespace

template <typename T, typename Kernel>
BlockSpMat<T, Kernel>::BlockSpMat(std::shared_ptr<DistGraph> g)
    : graph(std::move(g)), pending_blocks(omp_get_max_threads()) {
  if (!graph) throw std::invalid_argument("BlockSpMat needs a graph");
  if (!graph->is_built()) throw std::runtime_error("Graph not constructed");
  copy_on_threads(row_ptr, graph->adj_ptr);
  copy_on_threads(col_ind, graph->adj_ind);
  if (row_ptr.empty()) row_ptr.assign(1, 0);
  allocate_pattern();
}

template <typename T, typename Kernel>
BlockSpMat<T, Kernel>::BlockSpMat(std::shared_ptr<DistGraph> g, std::vector<int> rows, std::vector<int> cols)
    : graph(std::move(g)), row_ptr(std::move(rows)), col_ind(std::move(cols)), pending_blocks(omp_get_max_threads()) {
  if (!graph) throw std::invalid_argument("BlockSpMat needs a graph");
  if (!graph->is_built()) throw std::runtime_error("Graph not constructed");
  const int n_rows = graph->n_owned(), n_cols = graph->n_local();
  bool valid = row_ptr.size() == static_cast<std::size_t>(n_rows) + 1 && row_ptr[0] == 0 &&
               static_cast<std::size_t>(row_ptr.back()) == col_ind.size();
  for (int i = 0; valid && i < n_rows; ++i) valid = row_ptr[i] <= row_ptr[i + 1];
  for (std::size_t k = 0; valid && k < col_ind.size(); ++k) valid = col_ind[k] >= 0 && col_ind[k] < n_cols;
  if (!valid) throw std::invalid_argument("BlockSpMat: the block pattern does not fit its graph");
  allocate_pattern();
}

template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::allocate_pattern() {
  const std::int64_t nb = static_cast<std::int64_t>(col_ind.size());
  // Both are written in full below, each element by the thread of its row.
  block_handles.clear();
  block_handles.resize(static_cast<std::size_t>(nb));
  block_lengths.clear();
  block_lengths.resize(static_cast<std::size_t>(nb));
  const std::int64_t n_rows = static_cast<std::int64_t>(row_ptr.size()) - 1;
  // Lengths on all threads, and their running sum in stored order in
  // block_handles (each thread's rows from the sum of the rows before); the
  // first block in stored order that is too long is the one refused. A small
  // pattern stays on the calling thread: a container makes one per image,
  // tens of thousands of them, and a parallel region each would cost more
  // than the work.
  std::int64_t first_long = nb;
  // totals[t + 1]: the lengths of thread t's rows, then the running sum.
  std::vector<std::uint64_t> totals(static_cast<std::size_t>(omp_get_max_threads()) + 1, 0);
#pragma omp parallel if (nb >= kParallelItems)
  {
    const int t = omp_get_thread_num();
    const auto [b, e] = my_static_range(n_rows);
    std::int64_t mine = nb;
    std::uint64_t sum = 0;
    for (std::int64_t i = b; i < e && mine == nb; ++i)
      for (int k = row_ptr[i]; k < row_ptr[i + 1]; ++k) {
        const std::int64_t length = static_cast<std::int64_t>(block_rows(static_cast<int>(i))) * block_cols(k);
        // Offsets inside a value page are 32-bit.
        if (length >= (std::int64_t{1} << 31)) {
          mine = k;
          break;
        }
        block_lengths[static_cast<std::size_t>(k)] = static_cast<std::uint64_t>(length);
        sum += static_cast<std::uint64_t>(length);
      }
    totals[static_cast<std::size_t>(t) + 1] = sum;
#pragma omp critical(lorix_first_long_block)
    first_long = std::min(first_long, mine);
#pragma omp barrier
#pragma omp single
    for (std::size_t u = 1; u < totals.size(); ++u) totals[u] += totals[u - 1];
    if (first_long == nb && b < e) {
      std::uint64_t running = totals[static_cast<std::size_t>(t)];
      for (int k = row_ptr[b]; k < row_ptr[e]; ++k)
        block_handles[static_cast<std::size_t>(k)] = running += block_lengths[static_cast<std::size_t>(k)];
    }
  }
  if (first_long < nb) {
    const int i = static_cast<int>(std::upper_bound(row_ptr.begin(), row_ptr.end(), first_long) - row_ptr.begin()) - 1;
    throw std::length_error("BlockSpMat: block (" + std::to_string(i) + ", " + std::to_string(col_ind[first_long]) +
                            ") of " + std::to_string(block_rows(i)) + " x " + std::to_string(block_cols(first_long)) +
                            " values has 2^31 values or more");
  }
  // Only the constructors call this, on a matrix without pages: every block
  // takes fresh page space, in stored order, as fresh_block places it. A
  // page takes the blocks that follow its first while they fit; with the
  // running sums the end of each page is a search, and the handles are then
  // set on all threads. The huge
  // pages a page's blocks cover whole are advised once the page is full,
  // which is the union of fresh_block's advice block by block.
  const auto advise_current = [&] {
    if (!pages.empty())
      advise_covered_huge_pages(pages[current_page].data.get(), 0, std::size_t{page_used} * sizeof(T));
  };
  // Blocks from `first` on lie on `page`, each at its running sum before it
  // less `base` (the sum before `first`).
  struct Run {
    std::int64_t first;
    std::uint32_t page;
    std::uint64_t base;
  };
  std::vector<Run> runs;
  const std::uint64_t* running = block_handles.data();
  const auto sum_before = [&](std::int64_t k) {
    return running[k] - block_lengths[static_cast<std::size_t>(k)];
  };
  for (std::int64_t k = 0; k < nb;) {
    advise_current();
    pages.emplace_back(page_elements_for(block_lengths[static_cast<std::size_t>(k)]));
    current_page = static_cast<std::uint32_t>(pages.size() - 1);
    const std::uint64_t base = sum_before(k);
    const std::int64_t end = std::upper_bound(running + k, running + nb, base + pages.back().capacity) - running;
    runs.push_back({k, current_page, base});
    // Lengths are int32 products, so the cursor stays within 32 bits.
    page_used = static_cast<std::uint32_t>(running[end - 1] - base);
    k = end;
  }
  advise_current();
#pragma omp parallel if (nb >= kParallelItems)
  {
    const auto [b, e] = my_static_range(nb);
    if (b < e) {
      std::size_t r = static_cast<std::size_t>(
          std::upper_bound(runs.begin(), runs.end(), b, [](std::int64_t q, const Run& run) { return q < run.first; }) -
          runs.begin() - 1);
      for (std::int64_t q = b; q < e; ++q) {
        while (r + 1 < runs.size() && runs[r + 1].first <= q) ++r;
        block_handles[static_cast<std::size_t>(q)] =
            make_handle(runs[r].page, static_cast<std::uint32_t>(sum_before(q) - runs[r].base));
      }
    }
  }
  norms_valid = false;
}

template <typename T, typename Kernel>
BlockSpMat<T, Kernel>::BlockSpMat(BlockSpMat&& o) noexcept
    : graph(std::move(o.graph)),
      row_ptr(std::move(o.row_ptr)),
      col_ind(std::move(o.col_ind)),
      block_handles(std::move(o.block_handles)),
      block_lengths(std::move(o.block_lengths)),
      pages(std::move(o.pages)),
      free_blocks(std::move(o.free_blocks)),
      current_page(o.current_page),
      page_used(o.page_used),
      block_norms(std::move(o.block_norms)),
      norms_valid(o.norms_valid),
      owns_graph(o.owns_graph),
      column_index(std::move(o.column_index)),
      pending_blocks(std::move(o.pending_blocks)) {
  leave_moved_from(o);
}

template <typename T, typename Kernel>
BlockSpMat<T, Kernel>& BlockSpMat<T, Kernel>::operator=(BlockSpMat&& o) noexcept {
  if (this == &o) return *this;
  graph = std::move(o.graph);
  row_ptr = std::move(o.row_ptr);
  col_ind = std::move(o.col_ind);
  block_handles = std::move(o.block_handles);
  block_lengths = std::move(o.block_lengths);
  pages = std::move(o.pages);
  free_blocks = std::move(o.free_blocks);
  current_page = o.current_page;
  page_used = o.page_used;
  block_norms = std::move(o.block_norms);
  norms_valid = o.norms_valid;
  owns_graph = o.owns_graph;
  column_index = std::move(o.column_index);
  pending_blocks = std::move(o.pending_blocks);
  leave_moved_from(o);
  return *this;
}

template <typename T, typename Kernel>
std::uint64_t BlockSpMat<T, Kernel>::allocate_block(std::int64_t length) {
  auto it = free_blocks.find(length);
  if (it != free_blocks.end() && !it->second.empty()) {
    const std::uint64_t h = it->second.back();
    it->second.pop_back();
    return h;
  }
  return fresh_block(static_cast<std::uint64_t>(length));
}

template <typename T, typename Kernel>
std::uint64_t BlockSpMat<T, Kernel>::fresh_block(std::uint64_t len) {
  if (opens_page(!pages.empty(), page_used, len, pages.empty() ? 0 : pages[current_page].capacity)) {
    pages.emplace_back(page_elements_for(len));
    current_page = static_cast<std::uint32_t>(pages.size() - 1);
    page_used = 0;
  }
  const std::uint64_t h = make_handle(current_page, page_used);
  advise_covered_huge_pages(pages[current_page].data.get(), page_used * sizeof(T), (page_used + len) * sizeof(T));
  // Lengths are int32 products, so the cursor stays within 32 bits.
  page_used = static_cast<std::uint32_t>(page_used + len);
  return h;
}

template <typename T, typename Kernel>
std::int64_t BlockSpMat<T, Kernel>::count_scalars() const {
  std::int64_t total = 0;
  const std::int64_t n_rows = static_cast<std::int64_t>(row_ptr.size()) - 1;
#pragma omp parallel
  {
    const auto [b, e] = my_static_range(n_rows);
    std::int64_t mine = 0;
    for (std::int64_t i = b; i < e; ++i) {
      std::int64_t row_total = 0;
      for (int k = row_ptr[i]; k < row_ptr[i + 1]; ++k)
        row_total += static_cast<std::int64_t>(block_rows(static_cast<int>(i))) * block_cols(k);
      mine += row_total;
    }
#pragma omp atomic
    total += mine;
  }
  return total;
}

template <typename T, typename Kernel>
std::int64_t BlockSpMat<T, Kernel>::find_block(int local_row, int local_col) const {
  for (int k = row_ptr[local_row]; k < row_ptr[local_row + 1]; ++k)
    if (col_ind[k] == local_col) return k;
  return -1;
}

template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::fill(T value) {
  for_each_stored_value(*this, [value](T& v) { v = value; });
}

template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::compute_block_norms(double* out, std::int64_t n) const {
  const auto [b, e] = my_static_range(n);
  for (std::int64_t k = b; k < e; ++k) out[k] = stored_block_norm(k);
}

template <typename T, typename Kernel>
double BlockSpMat<T, Kernel>::stored_block_norm(std::int64_t k) const {
  return block_norm(block_data(k), block_lengths[static_cast<std::size_t>(k)]);
}

template <typename T, typename Kernel>
std::vector<double> BlockSpMat<T, Kernel>::compute_block_norms() const {
  const std::int64_t nb = num_blocks();
  std::vector<double> norms;
  zeroed_on_threads(norms, static_cast<std::size_t>(nb));
#pragma omp parallel
  compute_block_norms(norms.data(), nb);
  return norms;
}

template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::copy_from(const BlockSpMat& src) {
  if (src.graph.get() != graph.get()) {
    if (src.graph->owned_global_indices != graph->owned_global_indices ||
        src.graph->block_sizes != graph->block_sizes)
      throw std::runtime_error("Incompatible graph structure in copy_from");
  }
  // Blocks are paired by position, so the patterns must agree as well.
  if (src.row_ptr != row_ptr || src.col_ind != col_ind)
    throw std::runtime_error("Incompatible graph structure in copy_from");
  const std::int64_t nb = num_blocks();
  for (std::int64_t k = 0; k < nb; ++k) {
    const T* s = src.block_data(k);
    T* d = block_data(k);
    for (std::uint64_t i = 0; i < block_lengths[k]; ++i) d[i] = s[i];
  }
  norms_valid = false;
  if (src.norms_valid) {
    block_norms = src.block_norms;
    norms_valid = true;
  }
}

template <typename T, typename Kernel>
BlockSpMat<T, Kernel> BlockSpMat<T, Kernel>::duplicate(bool copy_graph) const {
  BlockSpMat out(copy_graph ? std::make_shared<DistGraph>(*graph) : graph);
  out.owns_graph = copy_graph;
  out.copy_from(*this);
  return out;
}

template <typename T, typename Kernel>
double BlockSpMat<T, Kernel>::get_block_density() const {
  long long local = static_cast<long long>(num_blocks());
  long long total = local;
  if (!graph->is_serial()) {
    require_mpi_not_finalized();
    MPI_Allreduce(&local, &total, 1, MPI_LONG_LONG_INT, MPI_SUM, graph->comm);
  }
  if (graph->rank_offsets.empty()) return 0.0;
  const std::int64_t n = graph->rank_offsets.back();
  if (n == 0) return 0.0;
  return static_cast<double>(total) / static_cast<double>(n * n);
}

#define LORIX_BLOCK_STORAGE_MEMBERS(T)                                                  \
  template BlockSpMat<T>::BlockSpMat(std::shared_ptr<DistGraph>);                       \
  template BlockSpMat<T>::BlockSpMat(std::shared_ptr<DistGraph>, std::vector<int>, std::vector<int>); \
  template BlockSpMat<T>::BlockSpMat(BlockSpMat<T>&&) noexcept;                         \
  template BlockSpMat<T>& BlockSpMat<T>::operator=(BlockSpMat<T>&&) noexcept;           \
  template std::uint64_t BlockSpMat<T>::allocate_block(std::int64_t);                   \
  template std::int64_t BlockSpMat<T>::count_scalars() const;                           \
  template std::int64_t BlockSpMat<T>::find_block(int, int) const;                      \
  template void BlockSpMat<T>::fill(T);                                                 \
  template void BlockSpMat<T>::compute_block_norms(double*, std::int64_t) const;        \
  template std::vector<double> BlockSpMat<T>::compute_block_norms() const;              \
  template double BlockSpMat<T>::stored_block_norm(std::int64_t) const;                  \
  template void BlockSpMat<T>::copy_from(const BlockSpMat<T>&);                         \
  template BlockSpMat<T> BlockSpMat<T>::duplicate(bool) const;                          \
  template double BlockSpMat<T>::get_block_density() const;

LORIX_FOR_EACH_SCALAR(LORIX_BLOCK_STORAGE_MEMBERS)

}  // namespace lorix
