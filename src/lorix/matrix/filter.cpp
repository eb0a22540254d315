#include <omp.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "lorix/graph/mpi_env.hpp"
#include "lorix/matrix/block_spmat.hpp"
#include "lorix/matrix/graph_on_layout.hpp"
#include "lorix/matrix/thread_split.hpp"
#include "lorix/parallel/fresh_storage.hpp"
#include "lorix/parallel/team_size.hpp"

namespace lorix {

template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::filter_blocks(double threshold) {
  if (!filter_acts(threshold)) return;
  // The new graph is built collectively; refuse before the blocks are dropped.
  require_mpi_for(graph->comm, graph->size);

  // Everything that allocates runs first, and its outcome is agreed on, so
  // that a rank short of memory fails the call on every rank with the matrix
  // unchanged. Kept blocks keep their storage; a dropped block's storage is
  // zeroed and listed for reuse by a block of the same length.
  const int n_rows = static_cast<int>(row_ptr.size()) - 1;
  const auto n_old = static_cast<std::int64_t>(col_ind.size());
  std::vector<int> new_ptr, new_col;
  UninitializedVector<std::uint64_t> new_handles, new_lengths;
  std::vector<double> new_norms;
  std::vector<std::vector<int>> adj;
  std::vector<int> relabel;
  const DistGraph& old = *graph;
  collective_check(old.comm, old.size, [&] {
    relabel.resize(static_cast<std::size_t>(old.n_local()));
    if (!norms_valid) {
      block_norms = compute_block_norms();
      norms_valid = true;
    }
    // Kept blocks per row, their offsets, then each row's kept blocks: every
    // row is read and written by one thread, and the order is the serial one.
    new_ptr.assign(row_ptr.size(), 0);
    const int threads = threads_for(n_old);
    std::vector<std::map<std::int64_t, std::size_t>> dropped(static_cast<std::size_t>(threads));  // count by length
    parallel_or_throw(threads, [&] {
      auto& mine = dropped[static_cast<std::size_t>(omp_get_thread_num())];
      // Lengths repeat: the last one's count is at hand without a lookup.
      std::int64_t last_length = -1;
      std::size_t* last_count = nullptr;
      const auto [b, end] = my_static_range(n_rows);
      for (std::int64_t i = b; i < end; ++i) {
        int kept = 0;
        for (int k = row_ptr[i]; k < row_ptr[i + 1]; ++k) {
          if (filter_keeps(k, threshold)) {
            ++kept;
            continue;
          }
          const auto length = static_cast<std::int64_t>(block_lengths[k]);
          if (length != last_length) {
            last_length = length;
            last_count = &mine[length];
          }
          ++*last_count;
        }
        new_ptr[i + 1] = kept;
      }
    });
    for (int i = 0; i < n_rows; ++i) new_ptr[i + 1] += new_ptr[i];
    const auto kept = static_cast<std::size_t>(new_ptr[static_cast<std::size_t>(n_rows)]);
    zeroed_on_threads(new_col, kept);
    new_handles.resize(kept);  // both written in full below
    new_lengths.resize(kept);
    zeroed_on_threads(new_norms, kept);
    std::map<std::int64_t, std::size_t> all_dropped;
    for (const auto& counts : dropped)
      for (const auto& [length, count] : counts) all_dropped[length] += count;
    for (const auto& [length, count] : all_dropped) {
      auto& list = free_blocks[length];
      list.reserve(list.size() + count);
    }
    // The current graph is only read: other matrices, vectors and Python
    // objects may share it, so it is replaced, never modified.
    adj.resize(static_cast<std::size_t>(n_rows));
    parallel_or_throw(threads, [&] {
      const auto [b, end] = my_static_range(n_rows);
      for (std::int64_t i = b; i < end; ++i) {
        auto& row = adj[i];
        row.reserve(static_cast<std::size_t>(new_ptr[i + 1] - new_ptr[i]));
        int out = new_ptr[i];
        for (int k = row_ptr[i]; k < row_ptr[i + 1]; ++k) {
          if (!filter_keeps(k, threshold)) continue;
          new_col[out] = col_ind[k];
          new_handles[out] = block_handles[k];
          new_lengths[out] = block_lengths[k];
          new_norms[out] = block_norms[k];
          row.push_back(old.global_index(col_ind[k]));
          ++out;
        }
      }
    });
  });
  std::shared_ptr<DistGraph> fresh = graph_on_layout(old, adj);

  // From here on nothing allocates. The dropped blocks are zeroed (on all
  // threads from kParallelItems blocks), and listed for reuse in stored order.
#pragma omp parallel if (n_old >= kParallelItems)
  {
    const auto [b, end] = my_static_range(n_rows);
    for (std::int64_t i = b; i < end; ++i)
      for (int k = row_ptr[i]; k < row_ptr[i + 1]; ++k)
        if (!filter_keeps(k, threshold)) std::fill_n(block_data(k), block_lengths[k], T(0));
  }
  for (int i = 0; i < n_rows; ++i)
    for (int k = row_ptr[i]; k < row_ptr[i + 1]; ++k)
      if (!filter_keeps(k, threshold))
        free_blocks[static_cast<std::int64_t>(block_lengths[k])].push_back(block_handles[k]);
  row_ptr = std::move(new_ptr);
  col_ind = std::move(new_col);
  block_handles = std::move(new_handles);
  block_lengths = std::move(new_lengths);
  block_norms = std::move(new_norms);
  norms_valid = true;
  column_index.invalidate();

  // Each old column's place in the new graph, looked up once per column
  // rather than once per block (-1: no kept block has it). The vector was
  // made before the blocks were dropped.
  const int n_cols = static_cast<int>(relabel.size());
#pragma omp parallel if (n_cols >= kParallelItems)
  {
    const auto [b, e] = my_static_range(n_cols);
    for (std::int64_t l = b; l < e; ++l) {
      const auto it = fresh->global_to_local.find(old.global_index(static_cast<int>(l)));
      relabel[l] = it == fresh->global_to_local.end() ? -1 : it->second;
    }
  }
  const std::int64_t n_kept = num_blocks();
#pragma omp parallel if (n_kept >= kParallelItems)
  {
    const auto [b, e] = my_static_range(n_kept);
    for (std::int64_t k = b; k < e; ++k) col_ind[k] = relabel[static_cast<std::size_t>(col_ind[k])];
  }
  graph = std::move(fresh);
  owns_graph = true;
}

#define LORIX_FILTER_MEMBERS(T) template void BlockSpMat<T>::filter_blocks(double);

LORIX_FOR_EACH_SCALAR(LORIX_FILTER_MEMBERS)

}  // namespace lorix
