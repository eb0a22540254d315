// ranks: 1 3
// The fetch of submatrix blocks, and serial submatrices built by many threads
// at once from one fetch.
#include <gtest/gtest.h>
#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <complex>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "lorix/graph/dist_graph.hpp"
#include "lorix/matrix/block_spmat.hpp"

namespace {

const std::vector<int> kSizes = {2, 1, 3, 2, 4, 1, 2, 3, 1, 2, 5, 1};
const int kN = static_cast<int>(kSizes.size());

std::vector<int> neighbours(int g) {
  std::vector<int> row = {g, (g + 1) % kN, (g + 5) % kN, (3 * g + 2) % kN};
  std::sort(row.begin(), row.end());
  row.erase(std::unique(row.begin(), row.end()), row.end());
  return row;
}

// The source stores the blocks (g, c) for c in neighbours(g), except that
// row 4 stores none.
std::vector<int> stored(int g) { return g == 4 ? std::vector<int>{} : neighbours(g); }

// A fetched block's values, as a vector.
template <typename T>
std::vector<T> values_of(const lorix::FetchedSubmatrix<T>& fetched, const lorix::FetchedBlock<T>& b) {
  const T* v = fetched.values_of(b);
  return std::vector<T>(v, v + static_cast<std::size_t>(b.rows) * static_cast<std::size_t>(b.cols));
}

bool is_stored(int r, int c) {
  const auto row = stored(r);
  return std::binary_search(row.begin(), row.end(), c);
}

int scalar_offset(int g) {
  int off = 0;
  for (int i = 0; i < g; ++i) off += kSizes[i];
  return off;
}

template <typename T>
T value_at(int i, int j) {
  if constexpr (std::is_same_v<T, double>)
    return 1.0 + i + 100.0 * j;
  else
    return T(1.0 + i + 100.0 * j, 0.5 * i - j);
}

// Blocks 0 .. n - 1 split evenly over the ranks; row r stores the blocks
// (r, c) for c in row(r), of size(r) x size(c), entry (i, j) value(r, c, i, j).
template <typename T, typename Size, typename Row, typename Value>
lorix::BlockSpMat<T> distributed_matrix(int n, Size size, Row row, Value value) {
  int rank = 0, ranks = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  const int lo = n * rank / ranks, hi = n * (rank + 1) / ranks;
  std::vector<int> owned, sizes;
  std::vector<std::vector<int>> adj;
  for (int g = lo; g < hi; ++g) {
    owned.push_back(g);
    sizes.push_back(size(g));
    adj.push_back(row(g));
  }
  auto graph = std::make_shared<lorix::DistGraph>(MPI_COMM_WORLD);
  graph->construct_distributed(owned, sizes, adj);
  lorix::BlockSpMat<T> m(graph);
  for (int r : owned)
    for (int c : row(r)) {
      std::vector<T> block;  // column-major
      for (int j = 0; j < size(c); ++j)
        for (int i = 0; i < size(r); ++i) block.push_back(value(r, c, i, j));
      m.add_block(r, c, block.data(), size(r), size(c), lorix::AssemblyMode::INSERT);
    }
  m.assemble();
  return m;
}

template <typename T>
lorix::BlockSpMat<T> source_matrix() {
  return distributed_matrix<T>(
      kN, [](int g) { return kSizes[g]; }, stored,
      [](int r, int c, int i, int j) { return value_at<T>(scalar_offset(r) + i, scalar_offset(c) + j); });
}

// Everything a caller reads of a serial submatrix.
template <typename T>
struct Snapshot {
  std::vector<int> block_sizes, row_ptr, col_ind;
  std::vector<T> dense;
  bool operator==(const Snapshot& o) const {
    return block_sizes == o.block_sizes && row_ptr == o.row_ptr && col_ind == o.col_ind && dense == o.dense;
  }
};

template <typename T>
Snapshot<T> snapshot(const lorix::BlockSpMat<T>& m) {
  return {m.graph->block_sizes, m.row_ptr, m.col_ind, m.to_dense()};
}

// Independent reference: block i is set[i] (its last occurrence), holding
// the source's values where the source stores the block.
template <typename T>
std::vector<T> reference_dense(const std::vector<int>& set) {
  std::map<int, int> last;
  for (int i = 0; i < static_cast<int>(set.size()); ++i) last[set[i]] = i;
  std::vector<int> scalars, block_of;
  for (int i = 0; i < static_cast<int>(set.size()); ++i)
    if (last[set[i]] == i)
      for (int s = 0; s < kSizes[set[i]]; ++s) {
        scalars.push_back(scalar_offset(set[i]) + s);
        block_of.push_back(set[i]);
      }
  const std::size_t n = scalars.size();
  std::vector<T> dense(n * n, T(0));
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = 0; b < n; ++b) {
      if (is_stored(block_of[a], block_of[b])) dense[a * n + b] = value_at<T>(scalars[a], scalars[b]);
    }
  return dense;
}

template <typename T>
void concurrent_builds_match_serial_builds() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  const lorix::BlockSpMat<T> source = source_matrix<T>();

  // One slot per thread: neighbourhoods spread over every rank's rows, one
  // unsorted with a repeat, and one empty slot.
  std::vector<std::vector<int>> sets;
  for (int t = 0; t < 7; ++t) {
    const int atom = (5 * rank + 3 * t) % kN;
    sets.push_back(neighbours(atom));
  }
  sets[3] = {9, 2, 7, 2, 0, 11};
  sets.push_back({});
  const lorix::FetchedSubmatrix<T> fetched = source.fetch_submatrix_blocks(sets);

  std::vector<Snapshot<T>> serial;
  for (const auto& set : sets) {
    serial.push_back(snapshot(source.build_submatrix(set, fetched)));
    EXPECT_EQ(serial.back().dense, reference_dense<T>(set));
  }

  const int rounds = 25;
  const int n_sets = static_cast<int>(sets.size());
  int mismatches = 0, threads_seen = 0;
#pragma omp parallel num_threads(8) reduction(+ : mismatches)
  {
#pragma omp single
    threads_seen = omp_get_num_threads();
    const int t = omp_get_thread_num();
    for (int r = 0; r < rounds; ++r) {
      const int s = (t + r) % n_sets;
      const lorix::BlockSpMat<T> built = source.build_submatrix(sets[s], fetched);
      if (!(snapshot(built) == serial[s]) || !built.owns_graph || built.graph->size != 1) ++mismatches;
    }
  }
  EXPECT_EQ(threads_seen, 8);
  EXPECT_EQ(mismatches, 0);
}

int owner_of(int g, int size) {
  int p = 0;
  while (kN * (p + 1) / size <= g) ++p;
  return p;
}

// Each block (r, c) stored where some set holds both r and c comes once:
// the owned rows ascending first, then the other rows by owner and row; in
// a row, in the owner's stored order (owned columns, then the others, each
// ascending). block_sizes holds every listed index, row 4 (no blocks) too.
template <typename T>
void fetch_returns_each_wanted_block_once_in_order() {
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const lorix::BlockSpMat<T> source = source_matrix<T>();
  // (0, 5) is stored but no set holds both 0 and 5; 9 needs both.
  const std::vector<std::vector<int>> sets = {{9, 0}, {5, 9, 5}, {}, {4, 3, 4, 11, 2}, {2, 3}};
  const lorix::FetchedSubmatrix<T> fetched = source.fetch_submatrix_blocks(sets);
  ASSERT_TRUE(is_stored(0, 5));

  std::map<int, std::set<int>> needed;
  for (const auto& set : sets)
    for (int r : set) needed[r].insert(set.begin(), set.end());
  auto row_key = [&](int r) {
    const int p = owner_of(r, size);
    return std::make_pair(p == rank ? -1 : p, r);
  };
  std::vector<int> rows;
  for (const auto& entry : needed) rows.push_back(entry.first);
  std::sort(rows.begin(), rows.end(), [&](int a, int b) { return row_key(a) < row_key(b); });
  std::vector<std::pair<int, int>> want;
  for (int r : rows) {
    const int p = owner_of(r, size);
    const int lo = kN * p / size, hi = kN * (p + 1) / size;
    std::vector<int> cols;
    for (int c : stored(r))
      if (needed[r].count(c)) cols.push_back(c);
    std::stable_partition(cols.begin(), cols.end(), [&](int c) { return c >= lo && c < hi; });
    for (int c : cols) want.push_back({r, c});
  }

  std::vector<std::pair<int, int>> got;
  for (const auto& b : fetched.blocks) {
    got.push_back({b.row, b.col});
    EXPECT_EQ(b.rows, kSizes[b.row]);
    EXPECT_EQ(b.cols, kSizes[b.col]);
    std::vector<T> values;
    for (int j = 0; j < kSizes[b.col]; ++j)
      for (int i = 0; i < kSizes[b.row]; ++i)
        values.push_back(value_at<T>(scalar_offset(b.row) + i, scalar_offset(b.col) + j));
    EXPECT_EQ(values_of(fetched, b), values) << "block (" << b.row << ", " << b.col << ")";
  }
  EXPECT_EQ(got, want);

  std::map<int, int> sizes;
  for (const auto& entry : needed) sizes[entry.first] = kSizes[entry.first];
  EXPECT_EQ(fetched.block_sizes, (std::map<std::int32_t, std::int32_t>(sizes.begin(), sizes.end())));

  const lorix::FetchedSubmatrix<T> none = source.fetch_submatrix_blocks({});
  EXPECT_TRUE(none.blocks.empty() && none.block_sizes.empty());
}

// A fetch large enough to find and pack its blocks on threads (thousands of
// indices and blocks from every rank), with small sets and large ones: every
// wanted block once, with the source's values, and the same blocks in the
// same order on 1 and 8 threads.
template <typename T>
void large_fetch_same_on_every_thread_count() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  const int n = 6000;
  auto block_size = [](int g) { return 1 + (g * 7) % 3; };
  auto row_of = [&](int g) {
    std::vector<int> row = {g, (g + 1) % n, (g + 2) % n, (g + 1500) % n, (g + n - 1) % n};
    std::sort(row.begin(), row.end());
    return row;
  };
  auto value = [](int r, int c, int i, int j) {
    if constexpr (std::is_same_v<T, double>)
      return T(r + 1e-4 * c + 1e-6 * (i + 3 * j));
    else
      return T(r + 1e-4 * c, 1e-6 * (i + 3 * j));
  };
  const lorix::BlockSpMat<T> source = distributed_matrix<T>(n, block_size, row_of, value);

  // Each rank asks for the neighbourhoods of atoms spread over all ranks,
  // and for a few large regions (unsorted, with repeats).
  std::vector<std::vector<int>> sets;
  for (int a = rank; a < n; a += 2) sets.push_back(row_of((a * 13) % n));
  for (int s = 0; s < 3; ++s) {
    std::vector<int> region;
    for (int q = 0; q < 400; ++q) region.push_back((rank + 7 * s + 1 + (q % 350) * 17) % n);
    sets.push_back(region);
  }
  std::set<std::pair<int, int>> want;
  for (const auto& set : sets)
    for (int r : set)
      for (int c : row_of(r))
        if (std::find(set.begin(), set.end(), c) != set.end()) want.insert({r, c});

  const int threads = omp_get_max_threads();
  std::vector<lorix::FetchedSubmatrix<T>> runs;
  for (int t : {1, 8}) {
    omp_set_num_threads(t);
    runs.push_back(source.fetch_submatrix_blocks(sets));
  }
  omp_set_num_threads(threads);
  std::set<std::pair<int, int>> got;
  for (const auto& b : runs[0].blocks) {
    EXPECT_TRUE(got.insert({b.row, b.col}).second) << "block (" << b.row << ", " << b.col << ") twice";
    ASSERT_EQ(b.rows, block_size(b.row));
    ASSERT_EQ(b.cols, block_size(b.col));
    for (int j = 0; j < b.cols; ++j)
      for (int i = 0; i < b.rows; ++i) EXPECT_EQ(runs[0].values_of(b)[i + j * b.rows], value(b.row, b.col, i, j));
  }
  EXPECT_EQ(got, want);
  ASSERT_EQ(runs[0].blocks.size(), runs[1].blocks.size());
  for (std::size_t k = 0; k < runs[0].blocks.size(); ++k) {
    const auto &a = runs[0].blocks[k], &b = runs[1].blocks[k];
    EXPECT_TRUE(a.row == b.row && a.col == b.col && values_of(runs[0], a) == values_of(runs[1], b)) << "block " << k;
  }
  EXPECT_EQ(runs[0].block_sizes, runs[1].block_sizes);
}

}  // namespace

TEST(SubmatrixThreads, ConcurrentBuildsMatchSerialBuildsDouble) { concurrent_builds_match_serial_builds<double>(); }

TEST(SubmatrixThreads, ConcurrentBuildsMatchSerialBuildsComplex) {
  concurrent_builds_match_serial_builds<std::complex<double>>();
}

TEST(SubmatrixFetch, EachWantedBlockOnceInOrderDouble) { fetch_returns_each_wanted_block_once_in_order<double>(); }

TEST(SubmatrixFetch, EachWantedBlockOnceInOrderComplex) {
  fetch_returns_each_wanted_block_once_in_order<std::complex<double>>();
}

TEST(SubmatrixFetch, LargeFetchSameOnEveryThreadCountDouble) { large_fetch_same_on_every_thread_count<double>(); }

TEST(SubmatrixFetch, LargeFetchSameOnEveryThreadCountComplex) {
  large_fetch_same_on_every_thread_count<std::complex<double>>();
}
