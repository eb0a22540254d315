#include "lorix/matrix/block_column_index.hpp"

#include <algorithm>
#include <numeric>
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
  std::vector<int> blocks(nb), cols(nb);
  std::vector<std::int64_t> cost(n + 1, 0);
  std::iota(blocks.begin(), blocks.end(), 0);
  for (int i = 0; i < n_rows; ++i) {
    int* b = blocks.data() + row_ptr[i];
    int* e = blocks.data() + row_ptr[i + 1];
    if (!std::is_sorted(col_ind.begin() + row_ptr[i], col_ind.begin() + row_ptr[i + 1]))
      std::stable_sort(b, e, [&](int u, int v) { return col_ind[u] < col_ind[v]; });
    for (int* p = b; p < e; ++p) {
      const std::size_t j = static_cast<std::size_t>(col_ind[*p]);
      cols[p - blocks.data()] = static_cast<int>(j);
      cost[j + 1] += static_cast<std::int64_t>(sizes[i]) * sizes[j] + kBlockOverhead;
    }
  }
  // Every column costs its zeroing even when it stores nothing.
  for (std::size_t j = 0; j < n; ++j) cost[j + 1] += cost[j] + sizes[j];
  block = std::move(blocks);
  col = std::move(cols);
  work = std::move(cost);
  valid = true;
}

std::pair<int, int> BlockColumnIndex::share(int t, int nthreads) const {
  const int n = static_cast<int>(work.size()) - 1;
  if (n <= 0) return {0, 0};
  const std::int64_t total = work.back();
  // The first column at which the work before it reaches u / nthreads of all.
  const auto start = [&](int u) {
    if (u <= 0) return 0;
    if (u >= nthreads) return n;
    const std::int64_t target = total / nthreads * u + total % nthreads * u / nthreads;
    return static_cast<int>(std::lower_bound(work.begin(), work.end() - 1, target) - work.begin());
  };
  return {start(t), start(t + 1)};
}

}  // namespace lorix
