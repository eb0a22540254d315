// Paged value storage of BlockSpMat: placement of blocks in pages, pages of
// their own for large blocks, reuse through the free lists, lazily zeroed
// pages, and pages given back at the kernel's mapping limit.
#include <gtest/gtest.h>
#include <mpi.h>
#include <omp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <complex>
#include <cstdint>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "lorix/matrix/block_spmat.hpp"
#include "lorix/matrix/value_loops.hpp"
#include "lorix/parallel/fresh_storage.hpp"

using lorix::BlockSpMat;
using lorix::DistGraph;
using lorix::handle_offset;
using lorix::handle_page;

namespace {

std::shared_ptr<DistGraph> serial_graph(const std::vector<int>& sizes, const std::vector<std::vector<int>>& adj) {
  auto g = std::make_shared<DistGraph>(MPI_COMM_SELF);
  g->construct_serial(static_cast<int>(sizes.size()), sizes, adj);
  return g;
}

long resident_bytes() {
  long pages_total = 0, resident = 0;
  std::ifstream statm("/proc/self/statm");
  statm >> pages_total >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

long virtual_bytes() {
  long pages_total = 0;
  std::ifstream statm("/proc/self/statm");
  statm >> pages_total;
  return pages_total * sysconf(_SC_PAGESIZE);
}

bool is_mapped(const void* p) {
  return msync(const_cast<void*>(p), static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), MS_ASYNC) == 0;
}

constexpr std::size_t kPageBytes = lorix::kPageElements * sizeof(double);

// Takes memory mappings until the kernel's limit (vm.max_map_count): one
// region whose pages alternate between read-only and read-write, so that no
// two of them merge; its ends are read-only, apart from the read-write
// mappings under test. Gives everything back when it goes.
class MappingLimit {
 public:
  MappingLimit() {
    long limit = 0;
    std::ifstream("/proc/sys/vm/max_map_count") >> limit;
    if (limit <= 0 || limit > 1000000) return;
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    pages_ = 2 * static_cast<std::size_t>(limit) + 1;
    void* region = mmap(nullptr, pages_ * page_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) return;
    region_ = static_cast<char*>(region);
    for (std::size_t i = 1; i + 1 < pages_; i += 2)
      if (mprotect(region_ + i * page_, page_, PROT_READ | PROT_WRITE) != 0) {
        reached_ = errno == ENOMEM;
        last_ = i;
        break;
      }
  }
  // Gives back about `mappings` (two per page made read-only again).
  void leave(int mappings) {
    for (; mappings > 0 && last_ >= 3; mappings -= 2) {
      last_ -= 2;
      mprotect(region_ + last_ * page_, page_, PROT_READ);
    }
  }
  ~MappingLimit() {
    if (region_ != nullptr) munmap(region_, pages_ * page_);
  }
  MappingLimit(const MappingLimit&) = delete;
  MappingLimit& operator=(const MappingLimit&) = delete;
  bool reached() const { return reached_; }

 private:
  char* region_ = nullptr;
  std::size_t page_ = 0, pages_ = 0, last_ = 0;
  bool reached_ = false;
};

// `pieces` adjacent value pages of kPageBytes as ONE read-write mapping, on a
// huge-page boundary, framed by inaccessible huge pages so that it merges
// with nothing: cutting one piece out of its middle needs a new mapping.
struct MergedRun {
  char* frame = nullptr;
  std::size_t frame_bytes = 0;
  char* first = nullptr;

  explicit MergedRun(int pieces) {
    frame_bytes = pieces * kPageBytes + 3 * lorix::kHugePageBytes;
    void* p = mmap(nullptr, frame_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    frame = static_cast<char*>(p);
    const auto at = reinterpret_cast<std::uintptr_t>(frame) + 2 * lorix::kHugePageBytes - 1;
    first = reinterpret_cast<char*>(at & ~std::uintptr_t{lorix::kHugePageBytes - 1});
    if (mprotect(first, pieces * kPageBytes, PROT_READ | PROT_WRITE) != 0) throw std::bad_alloc();
  }
  ~MergedRun() { munmap(frame, frame_bytes); }  // what is still mapped of it
  char* piece(int k) const { return first + k * kPageBytes; }
};

}  // namespace

TEST(BlockStorage, BlocksFillPagesInOrderAndNeverSpanTwo) {
  // Two blocks of 2048 x 1024 fill page 0 exactly; the next block opens page 1.
  auto g = serial_graph({2048, 1024, 1}, {{1}, {0}, {2}});
  BlockSpMat<double> A(g);
  ASSERT_EQ(A.pages.size(), 2u);
  EXPECT_EQ(A.pages[0].capacity, lorix::kPageElements);
  EXPECT_EQ(A.block_handles[0], 0u);
  EXPECT_EQ(handle_page(A.block_handles[1]), 0u);
  EXPECT_EQ(handle_offset(A.block_handles[1]), 2097152u);
  EXPECT_EQ(A.block_handles[2], 1ull << 32);
  EXPECT_EQ(A.current_page, 1u);
  EXPECT_EQ(A.page_used, 1u);
  EXPECT_EQ(A.count_scalars(), 2 * 2097152 + 1);
}

TEST(BlockStorage, SmallBlocksShareAPage) {
  auto g = serial_graph({3, 2, 4}, {{0, 1}, {0, 2}, {2}});
  BlockSpMat<std::complex<double>> A(g);
  ASSERT_EQ(A.pages.size(), 1u);
  const lorix::UninitializedVector<std::uint64_t> lengths = {9, 6, 6, 8, 16};
  EXPECT_EQ(A.block_lengths, lengths);
  std::uint64_t at = 0;
  for (std::size_t k = 0; k < lengths.size(); ++k) {
    EXPECT_EQ(A.block_handles[k], at);
    at += lengths[k];
  }
  EXPECT_EQ(A.page_used, at);
}

TEST(BlockStorage, LargeBlockGetsAPageOfItsOwnLength) {
  // Exactly one page length, and one past it; the next block opens a new page.
  for (const std::uint64_t side : {2048u, 2049u}) {
    auto g = serial_graph({1, static_cast<int>(side), 1}, {{0}, {1}, {2}});
    BlockSpMat<double> A(g);
    ASSERT_EQ(A.pages.size(), 3u) << side;
    EXPECT_EQ(A.pages[1].capacity, side * side);
    EXPECT_EQ(A.block_handles[1], 1ull << 32);
    EXPECT_EQ(A.block_handles[2], 2ull << 32);
    EXPECT_EQ(A.pages[2].capacity, lorix::kPageElements);
    // Writing the last value of the large block stays inside its page.
    A.block_data(1)[side * side - 1] = 3.0;
    EXPECT_EQ(A.pages[1].data[side * side - 1], 3.0);
  }
}

TEST(BlockStorage, ALargePatternIsPlacedAsBlockByBlockOnEveryThreadCount) {
  // Thousands of blocks of 1 to 40 rows over several pages, three of them
  // too large to share a page, against the next-fit placement in stored order.
  const int n = 3000;
  std::vector<int> sizes(n);
  std::vector<std::vector<int>> adj(n);
  for (int i = 0; i < n; ++i) {
    sizes[i] = i % 1000 == 7 ? 2100 : 1 + (i * 37 + i / 7) % 40;
    for (const int d : {0, 1, 5, 17, 400, 1999}) adj[i].push_back((i + d) % n);
  }
  auto g = serial_graph(sizes, adj);
  const int threads_before = omp_get_max_threads();
  for (const int threads : {1, 4}) {
    omp_set_num_threads(threads);
    BlockSpMat<double> A(g);
    std::vector<std::uint64_t> capacities;
    std::uint64_t used = 0;
    std::size_t k = 0;
    for (int i = 0; i < n; ++i)
      for (int p = A.row_ptr[i]; p < A.row_ptr[i + 1]; ++p, ++k) {
        const std::uint64_t len = static_cast<std::uint64_t>(sizes[i]) * sizes[A.col_ind[p]];
        ASSERT_EQ(A.block_lengths[k], len);
        if (capacities.empty() || used + len > capacities.back()) {
          capacities.push_back(std::max<std::uint64_t>(len, lorix::kPageElements));
          used = 0;
        }
        ASSERT_EQ(handle_page(A.block_handles[k]), capacities.size() - 1) << "block " << k << ", " << threads;
        ASSERT_EQ(handle_offset(A.block_handles[k]), used) << "block " << k << ", " << threads;
        used += len;
      }
    ASSERT_EQ(A.pages.size(), capacities.size());
    EXPECT_GT(capacities.size(), 6u);
    for (std::size_t q = 0; q < capacities.size(); ++q) EXPECT_EQ(A.pages[q].capacity, capacities[q]);
    EXPECT_EQ(A.current_page, capacities.size() - 1);
    EXPECT_EQ(A.page_used, used);
  }
  omp_set_num_threads(threads_before);
}

TEST(BlockStorage, ZeroLengthBlocksGetValidHandles) {
  auto g = serial_graph({0, 2}, {{0, 1}, {1}});
  BlockSpMat<double> A(g);
  ASSERT_EQ(A.pages.size(), 1u);
  EXPECT_EQ(A.block_lengths[0], 0u);
  EXPECT_EQ(A.block_lengths[1], 0u);
  EXPECT_EQ(A.block_handles[0], 0u);
  EXPECT_EQ(A.block_handles[2], 0u);
  EXPECT_EQ(A.compute_block_norms(), std::vector<double>({0.0, 0.0, 0.0}));
}

TEST(BlockStorage, FreedStorageIsReusedLastInFirstOut) {
  auto g = serial_graph({2, 3}, {{0, 1}, {0, 1}});
  BlockSpMat<double> A(g);
  const auto pages = A.pages.size();
  const auto used = A.page_used;
  // Release the two blocks of length 6 as block filtering does.
  A.free_blocks[6].push_back(A.block_handles[1]);
  A.free_blocks[6].push_back(A.block_handles[2]);
  EXPECT_EQ(A.allocate_block(6), A.block_handles[2]);
  EXPECT_EQ(A.allocate_block(6), A.block_handles[1]);
  EXPECT_EQ(A.pages.size(), pages);
  EXPECT_EQ(A.page_used, used);
  // An empty list falls back to fresh page space.
  EXPECT_EQ(A.allocate_block(6), used);
  EXPECT_EQ(A.page_used, used + 6);
}

TEST(BlockStorage, PagesAreZeroWithoutBeingWritten) {
  // 16 pages of 4194304 doubles (512 MiB of address space): resident memory
  // must not grow by anything near that while the matrix is built.
  std::vector<int> sizes(16, 2048);
  std::vector<std::vector<int>> adj(16);
  for (int i = 0; i < 16; ++i) adj[i] = {i};
  auto g = serial_graph(sizes, adj);
  const long before = resident_bytes();
  BlockSpMat<double> A(g);
  const long grown = resident_bytes() - before;
  ASSERT_EQ(A.pages.size(), 16u);
  EXPECT_LT(grown, 64L << 20);
  EXPECT_EQ(A.block_data(7)[12345], 0.0);
  EXPECT_EQ(A.block_data(15)[4194303], 0.0);
}

TEST(BlockStorage, PagesStartOnHugePagesAndGrowResidentOnlyWhereWritten) {
  std::vector<int> sizes(16, 2048);
  std::vector<std::vector<int>> adj(16);
  for (int i = 0; i < 16; ++i) adj[i] = {i};
  auto g = serial_graph(sizes, adj);
  BlockSpMat<double> A(g);
  for (const auto& page : A.pages)
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(page.data.get()) % lorix::kHugePageBytes, 0u);
  // One value in each of the 16 pages: at most one huge page each becomes
  // resident, not the 512 MiB the pages span.
  const long before = resident_bytes();
  for (int k = 0; k < 16; ++k) A.block_data(k)[1000 * k] = 1.0 + k;
  const long grown = resident_bytes() - before;
  EXPECT_LT(grown, 16 * static_cast<long>(lorix::kHugePageBytes) + (8L << 20));
  for (int k = 0; k < 16; ++k) EXPECT_EQ(A.block_data(k)[1000 * k], 1.0 + k);
}

TEST(BlockStorage, FillNormsCopyAndDuplicate) {
  auto g = serial_graph({2, 1, 3}, {{0, 2}, {1}, {0, 2}});
  BlockSpMat<std::complex<double>> A(g);
  A.fill({3.0, 4.0});
  const auto norms = A.compute_block_norms();
  for (std::size_t k = 0; k < norms.size(); ++k)
    EXPECT_DOUBLE_EQ(norms[k], 5.0 * std::sqrt(static_cast<double>(A.block_lengths[k])));
  // The region body leaves the rest of the output alone.
  std::vector<double> inside(norms.size(), -1.0);
#pragma omp parallel num_threads(3)
  A.compute_block_norms(inside.data(), static_cast<std::int64_t>(inside.size()));
  EXPECT_EQ(inside, norms);

  A.block_norms = norms;
  A.norms_valid = true;
  BlockSpMat<std::complex<double>> same = A.duplicate(false);
  BlockSpMat<std::complex<double>> own = A.duplicate(true);
  EXPECT_EQ(same.graph, g);
  EXPECT_FALSE(same.owns_graph);
  EXPECT_NE(own.graph, g);
  EXPECT_TRUE(own.owns_graph);
  EXPECT_TRUE(own.norms_valid);
  EXPECT_EQ(own.get_values(), A.get_values());

  auto other = serial_graph({2, 2, 3}, {{0, 2}, {1}, {0, 2}});
  BlockSpMat<std::complex<double>> B(other);
  const auto before = B.get_values();
  try {
    B.copy_from(A);
    FAIL() << "copy_from accepted another structure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Incompatible graph structure in copy_from");
  }
  EXPECT_EQ(B.get_values(), before);
}

TEST(BlockStorage, MoveLeavesTheSourceEmpty) {
  auto g = serial_graph({2, 2}, {{0, 1}, {1}});
  BlockSpMat<double> A(g);
  A.fill(1.5);
  A.norms_valid = true;
  A.free_blocks[4].push_back(0);
  BlockSpMat<double> B(std::move(A));
  EXPECT_EQ(A.graph, nullptr);
  EXPECT_FALSE(A.owns_graph);
  EXPECT_TRUE(A.pages.empty());
  EXPECT_TRUE(A.col_ind.empty());
  EXPECT_TRUE(A.free_blocks.empty());
  EXPECT_EQ(A.current_page, 0u);
  EXPECT_EQ(A.page_used, 0u);
  EXPECT_EQ(B.graph, g);
  EXPECT_TRUE(B.norms_valid);
  EXPECT_EQ(B.get_values(), std::vector<double>(12, 1.5));
}

TEST(BlockStorage, BlockDensity) {
  // 10 block rows, 25 stored blocks.
  std::vector<std::vector<int>> adj(10);
  for (int i = 0; i < 10; ++i) adj[i] = i < 5 ? std::vector<int>{0, 1, 2, 3} : std::vector<int>{i};
  auto g = serial_graph(std::vector<int>(10, 1), adj);
  EXPECT_DOUBLE_EQ(BlockSpMat<double>(g).get_block_density(), 0.25);
  auto empty = serial_graph({}, {});
  EXPECT_EQ(BlockSpMat<double>(empty).get_block_density(), 0.0);
}

long mapping_lines() {
  std::ifstream maps("/proc/self/maps");
  long lines = 0;
  for (std::string line; std::getline(maps, line);) ++lines;
  return lines;
}

TEST(BlockStorage, PageMappingsCountWhatTheKernelMaps) {
  struct Case {
    std::vector<int> sizes;
    std::vector<std::vector<int>> adj;
    long mappings;
  };
  const std::vector<Case> cases = {
      {{3, 2}, {{0, 1}, {0}}, 1},                   // small blocks in one page
      {{512, 768}, {{1}, {}}, 2},                   // 3 MiB: the first huge page advised
      {{2048, 1024}, {{1}, {0}}, 1},                // a page filled exactly, advised whole
      {{2049}, {{0}}, 2},                           // a page of its own, 32 of 34 MiB advised
      {{2048, 1536, 1536}, {{1, 2}, {}, {}}, 4},    // two pages three quarters full
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    auto g = serial_graph(cases[c].sizes, cases[c].adj);
    const long before = mapping_lines();
    BlockSpMat<double> A(g);
    EXPECT_EQ(mapping_lines() - before, cases[c].mappings) << c;
    EXPECT_EQ(static_cast<long>(lorix::page_mappings(A.block_lengths.data(), A.block_lengths.size(), sizeof(double))), cases[c].mappings) << c;
  }
}

// The tests below take every memory mapping the kernel allows; the address
// sanitizer maps its shadow memory on demand and would fail there itself.
#if defined(__SANITIZE_ADDRESS__)
#define LORIX_SKIP_AT_MAPPING_LIMIT() GTEST_SKIP() << "the address sanitizer needs mappings of its own"
#else
#define LORIX_SKIP_AT_MAPPING_LIMIT() (void)0
#endif

TEST(BlockStorage, APageThatCannotBeCutOutAtTheMappingLimitIsReusedThenUnmapped) {
  LORIX_SKIP_AT_MAPPING_LIMIT();
  MergedRun run(3);
  char* const page = run.piece(1);
  page[0] = 1;
  page[kPageBytes - 1] = 2;
  {
    MappingLimit limit;
    ASSERT_TRUE(limit.reached());
    // Inside its run the page cannot be unmapped now: its memory is still
    // given back, and the next page of its size is that range, zero again.
    lorix::unmap_pages(page, kPageBytes);
    void* again = lorix::map_zeroed_pages(kPageBytes);
    EXPECT_EQ(again, page);
    EXPECT_EQ(page[0], 0);
    EXPECT_EQ(page[kPageBytes - 1], 0);
    lorix::unmap_pages(again, kPageBytes);
  }
  // Below the limit the kept range is unmapped when it is handed out and
  // given back once more.
  void* last = lorix::map_zeroed_pages(kPageBytes);
  EXPECT_EQ(last, page);
  lorix::unmap_pages(last, kPageBytes);
  EXPECT_FALSE(is_mapped(page));
  EXPECT_TRUE(is_mapped(run.piece(0)));
  EXPECT_TRUE(is_mapped(run.piece(2)));
}

TEST(BlockStorage, PagesOfOneRunComeUndoneInAnyOrderAtTheMappingLimit) {
  LORIX_SKIP_AT_MAPPING_LIMIT();
  const long before = virtual_bytes();
  {
    MergedRun run(4);
    MappingLimit limit;
    ASSERT_TRUE(limit.reached());
    // Middle pieces first: each one waits until a neighbour's unmapping
    // leaves it at the end of what remains of the run.
    for (const int k : {2, 1}) {
      lorix::unmap_pages(run.piece(k), kPageBytes);
      EXPECT_TRUE(is_mapped(run.piece(k))) << k;
    }
    lorix::unmap_pages(run.piece(0), kPageBytes);
    for (const int k : {0, 1, 2}) EXPECT_FALSE(is_mapped(run.piece(k))) << k;
    EXPECT_TRUE(is_mapped(run.piece(3)));
    lorix::unmap_pages(run.piece(3), kPageBytes);
    EXPECT_FALSE(is_mapped(run.piece(3)));
  }
  EXPECT_EQ(virtual_bytes(), before);
}

TEST(BlockStorage, PagesMadeAtTheMappingLimitLeaveNothingBehind) {
  LORIX_SKIP_AT_MAPPING_LIMIT();
  const long before = virtual_bytes();
  {
    MappingLimit limit;
    ASSERT_TRUE(limit.reached());
    // A matrix's pages, one after the other, from two mappings short of the
    // limit on: a new page merges with the one before, and at the limit it
    // could not be trimmed, nor later be unmapped on its own. Each page is
    // made whole or refused with nothing of it left.
    limit.leave(2);
    std::vector<void*> pages;
    pages.reserve(8);
    const long filled = virtual_bytes();
    std::string refusal;
    try {
      for (int k = 0; k < 8; ++k) pages.push_back(lorix::map_zeroed_pages(kPageBytes));
    } catch (const std::bad_alloc& e) {
      refusal = e.what();
    }
    // The refusal says what was reserved, and that the limit refused it.
    EXPECT_LT(pages.size(), 8u);
    EXPECT_EQ(refusal, "out of memory reserving a value page of 32 MiB: this process is at the kernel's limit of " +
                           std::to_string(lorix::mapping_count().limit) + " memory mappings (vm.max_map_count)");
    for (void* p : pages) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % lorix::kHugePageBytes, 0u);
    EXPECT_EQ(virtual_bytes(), filled + static_cast<long>(pages.size() * kPageBytes));
    for (void* p : pages) lorix::unmap_pages(p, kPageBytes);
    EXPECT_EQ(virtual_bytes(), filled);
  }
  EXPECT_EQ(virtual_bytes(), before);
}

namespace {

// Minor faults of the process, or of the calling thread (RUSAGE_THREAD).
long minor_faults(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_minflt;
}

}  // namespace

// Adding into storage that was never written must fault each page in once,
// for writing: a read first maps the shared zero page, and the write then
// faults again (and flushes the TLB of every CPU the process has run on).
TEST(BlockStorage, AddingIntoFreshPagesFaultsEachPageOnceAndTouchesNothingElse) {
  const long page = sysconf(_SC_PAGESIZE);
  constexpr int kPages = 64;
  // One more page, inaccessible, right after the storage: a touch past a
  // block's last value would fault there.
  char* map = static_cast<char*>(
      mmap(nullptr, (kPages + 1) * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(madvise(map, kPages * page, MADV_NOHUGEPAGE), 0);
  ASSERT_EQ(mprotect(map + kPages * page, page, PROT_NONE), 0);
  auto* values = reinterpret_cast<double*>(map);
  const std::size_t n = kPages * page / sizeof(double);
  // 5 x 7 blocks one after the other (most pages split between two blocks,
  // some blocks span a page boundary), the last one ending at the guard page,
  // in row-major and column-major layout alternately.
  const int rows = 5, cols = 7, len = rows * cols;
  const std::size_t first = n % len;
  std::vector<double> src(len);
  for (int e = 0; e < len; ++e) src[e] = 1.0 + e;
  const long before = minor_faults();
  for (std::size_t at = first, b = 0; at < n; at += len, ++b)
    lorix::merge_values(values + at, src.data(), rows, cols, false, b % 2 == 0);
  // Twice the pages when read first; a little more than once under the
  // address sanitizer, whose shadow of the values faults in too.
  const long faults = minor_faults() - before;
  EXPECT_LE(faults, kPages + kPages / 4 + 4);
  // The plain sum, in the block's own column-major order.
  for (std::size_t at = first, b = 0; at < n; at += len, ++b)
    for (int c = 0; c < cols; ++c)
      for (int r = 0; r < rows; ++r) {
        const double want = b % 2 == 0 ? src[r + c * rows] : src[r * cols + c];
        ASSERT_EQ(values[at + r + c * rows], want) << "block " << b << " (" << r << ", " << c << ")";
      }
  for (std::size_t i = 0; i < first; ++i) EXPECT_EQ(values[i], 0.0);
  // A second addition reads and keeps what is there.
  lorix::merge_values(values + first, src.data(), rows, cols, false, true);
  EXPECT_EQ(values[first + len - 1], 2 * src[len - 1]);
  munmap(map, (kPages + 1) * page);
}

// The same for a matrix's own operations that read each value before
// writing it, on a matrix whose values were never written: each page of its
// values faults in once.
TEST(BlockStorage, UpdatesOfUnwrittenValuesFaultEachPageOnce) {
  constexpr int kRows = 4096;
  std::vector<std::vector<int>> adj(kRows);
  for (int i = 0; i < kRows; ++i) adj[i] = {(i + kRows - 1) % kRows, i, (i + 1) % kRows};
  auto g = serial_graph(std::vector<int>(kRows, 4), adj);
  BlockSpMat<double> X(g);
  for (std::int64_t k = 0; k < X.num_blocks(); ++k)
    for (int e = 0; e < 16; ++e) X.block_data(k)[e] = 1.0 + static_cast<double>(k % 7) + e;
  const struct {
    const char* name;
    void (*update)(BlockSpMat<double>&, const BlockSpMat<double>&);
    double diagonal, off_diagonal;  // value (0, 0) of row 0's blocks 0 (diagonal) and 1; X's are 1 and 2
  } cases[] = {
      {"scale", [](BlockSpMat<double>& m, const BlockSpMat<double>&) { m.scale(2.0); }, 0.0, 0.0},
      {"shift", [](BlockSpMat<double>& m, const BlockSpMat<double>&) { m.shift(3.0); }, 3.0, 0.0},
      {"axpy", [](BlockSpMat<double>& m, const BlockSpMat<double>& x) { m.axpy(2.0, x); }, 2.0, 4.0},
      {"axpby", [](BlockSpMat<double>& m, const BlockSpMat<double>& x) { m.axpby(2.0, x, 0.5); }, 2.0, 4.0},
  };
  const long page = sysconf(_SC_PAGESIZE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockSpMat<double> M(g);
    // One run of blocks: ordinary pages for it, so that a fault is one page.
    const std::int64_t last = M.num_blocks() - 1;
    ASSERT_EQ(handle_page(M.block_handles[0]), handle_page(M.block_handles[last]));
    char* begin = reinterpret_cast<char*>(M.block_data(0));
    const auto start = reinterpret_cast<std::uintptr_t>(begin) / page * page;
    const auto end = reinterpret_cast<std::uintptr_t>(M.block_data(last) + 16);
    ASSERT_EQ(madvise(reinterpret_cast<void*>(start), end - start, MADV_NOHUGEPAGE), 0);
    const long pages = static_cast<long>((end - start + page - 1) / page);
    const long before = minor_faults();
    c.update(M, X);
    EXPECT_LE(minor_faults() - before, pages + pages / 4 + 8);
    // Row 0's columns are 0, 1 and 4095, in that order.
    EXPECT_EQ(M.block_data(0)[0], c.diagonal);
    EXPECT_EQ(M.block_data(1)[0], c.off_diagonal);
  }
}

// Large arrays made on a team: the calling thread maps only its share of
// the fresh pages (the rest of the team the others), and the elements are
// what resize, assign and a kept prefix give.
TEST(FreshStorage, TheTeamMapsTheFreshPagesAndTheElementsAreKept) {
  const int threads = omp_get_max_threads();
  omp_set_num_threads(4);
  constexpr std::size_t kPages = 4096;
  const std::size_t n = kPages * lorix::kTouchedPage / sizeof(std::uint64_t);
  std::vector<std::uint64_t> v;
  const long before = minor_faults(RUSAGE_THREAD);
  lorix::zeroed_on_threads(v, n);
  const long faults = minor_faults(RUSAGE_THREAD) - before;
  omp_set_num_threads(threads);
  // A quarter of the pages, with room for the address sanitizer's shadow.
  EXPECT_LE(faults, static_cast<long>(kPages / 2 + 16));
  ASSERT_EQ(v.size(), n);
  for (std::size_t i = 0; i < n; i += 4093) ASSERT_EQ(v[i], 0u) << i;
  EXPECT_EQ(v.back(), 0u);

  std::vector<int> kept = {4, 5, 6};
  lorix::reserve_on_threads(kept, n);
  EXPECT_GE(kept.capacity(), n);
  EXPECT_EQ(kept, (std::vector<int>{4, 5, 6}));
  std::vector<std::vector<int>> lists = {{1}, {2, 3}};
  lorix::zeroed_on_threads(lists, 70000);
  ASSERT_EQ(lists.size(), 70000u);
  EXPECT_TRUE(lists.front().empty() && lists.back().empty());
  std::vector<int> from(300000);
  for (std::size_t i = 0; i < from.size(); ++i) from[i] = static_cast<int>(3 * i + 1);
  std::vector<int> copy = {9};
  lorix::copy_on_threads(copy, from);
  EXPECT_EQ(copy, from);
}
