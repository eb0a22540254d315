#include "lorix/matrix/block_column_index.hpp"

#include <algorithm>
#include <utility>

namespace lorix {

namespace {
// A block's cost beyond its values: the kernel call and the index reads.
constexpr std::int64_t kBlockOverhead = 16;
}  // namespace

void BlockColumnIndex::build(const std::vector<int>& row_ptr, const std::vector<int>& col_ind,
                             const std::vector<int>& sizes) {
  const std::size_t n = sizes.size();
  const std::size_t nb = col_ind.size();
  const int n_rows = static_cast<int>(row_ptr.size()) - 1;
  std::vector<int> ptr(n + 1, 0), rows(nb), blocks(nb);
  std::vector<std::int64_t> cost(n + 1, 0);
  for (std::size_t k = 0; k < nb; ++k) ++ptr[static_cast<std::size_t>(col_ind[k]) + 1];
  for (std::size_t j = 0; j < n; ++j) ptr[j + 1] += ptr[j];
  std::vector<int> next(ptr.begin(), ptr.end() - 1);
  for (int i = 0; i < n_rows; ++i) {
    for (int k = row_ptr[i]; k < row_ptr[i + 1]; ++k) {
      const std::size_t j = static_cast<std::size_t>(col_ind[k]);
      const int e = next[j]++;
      rows[e] = i;
      blocks[e] = k;
      cost[j + 1] += static_cast<std::int64_t>(sizes[i]) * sizes[j] + kBlockOverhead;
    }
  }
  // Every column costs its zeroing or write-out even when it stores nothing.
  for (std::size_t j = 0; j < n; ++j) cost[j + 1] += cost[j] + sizes[j];
  col_ptr = std::move(ptr);
  row = std::move(rows);
  block = std::move(blocks);
  work = std::move(cost);
  valid = true;
}

std::pair<int, int> BlockColumnIndex::share(int t, int nthreads) const {
  const int n = static_cast<int>(col_ptr.size()) - 1;
  if (n <= 0) return {0, 0};
  const std::int64_t total = work.back();
  // The first column at which the work done before reaches t / nthreads of it.
  const auto start = [&](int u) {
    if (u <= 0) return 0;
    if (u >= nthreads) return n;
    const std::int64_t target = total / nthreads * u + total % nthreads * u / nthreads;
    return static_cast<int>(std::lower_bound(work.begin(), work.end() - 1, target) - work.begin());
  };
  return {start(t), start(t + 1)};
}

}  // namespace lorix
