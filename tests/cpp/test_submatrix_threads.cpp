// ranks: 1 3
// Serial submatrices built by many threads at once from one fetch.
#include <gtest/gtest.h>
#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <complex>
#include <map>
#include <memory>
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

template <typename T>
lorix::BlockSpMat<T> source_matrix() {
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const int lo = kN * rank / size, hi = kN * (rank + 1) / size;
  std::vector<int> owned, sizes;
  std::vector<std::vector<int>> adj;
  for (int g = lo; g < hi; ++g) {
    owned.push_back(g);
    sizes.push_back(kSizes[g]);
    adj.push_back(neighbours(g));
  }
  auto graph = std::make_shared<lorix::DistGraph>(MPI_COMM_WORLD);
  graph->construct_distributed(owned, sizes, adj);
  lorix::BlockSpMat<T> m(graph);
  for (int r : owned)
    for (int c : neighbours(r)) {
      std::vector<T> block;  // column-major
      for (int j = 0; j < kSizes[c]; ++j)
        for (int i = 0; i < kSizes[r]; ++i) block.push_back(value_at<T>(scalar_offset(r) + i, scalar_offset(c) + j));
      m.add_block(r, c, block.data(), kSizes[r], kSizes[c], lorix::AssemblyMode::INSERT);
    }
  m.assemble();
  return m;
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
      const auto row = neighbours(block_of[a]);
      if (std::binary_search(row.begin(), row.end(), block_of[b])) dense[a * n + b] = value_at<T>(scalars[a], scalars[b]);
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

}  // namespace

TEST(SubmatrixThreads, ConcurrentBuildsMatchSerialBuildsDouble) { concurrent_builds_match_serial_builds<double>(); }

TEST(SubmatrixThreads, ConcurrentBuildsMatchSerialBuildsComplex) {
  concurrent_builds_match_serial_builds<std::complex<double>>();
}
