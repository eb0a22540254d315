#include <algorithm>
#include <complex>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "lorix/graph/mpi_env.hpp"
#include "lorix/graph/rank_exchange.hpp"
#include "lorix/matrix/block_spmat.hpp"
#include "lorix/matrix/graph_on_layout.hpp"
#include "lorix/matrix/thread_split.hpp"
#include "lorix/vector/vector_support.hpp"

namespace lorix {

namespace {

// One sent block: the transposed block's global row and column and its shape.
struct TransposeRecord {
  std::int32_t row, col, rows, cols;
};
static_assert(sizeof(TransposeRecord) == 16, "records travel as four packed int32");

template <typename T, typename K>
BlockSpMat<T, K> transpose_one_process(const BlockSpMat<T, K>& A) {
  const DistGraph& g = *A.graph;
  const int n = g.n_local();
  const int n_rows = static_cast<int>(A.row_ptr.size()) - 1;
  std::vector<std::vector<int>> rows_of(static_cast<std::size_t>(n));
  std::vector<std::vector<std::int64_t>> blocks_of(static_cast<std::size_t>(n));
  for (int i = 0; i < n_rows; ++i) {
    const int gi = g.global_index(i);
    for (int k = A.row_ptr[i]; k < A.row_ptr[i + 1]; ++k) {
      const int c = A.col_ind[k];
      if (c < 0 || c >= n) throw std::out_of_range("Local index out of range");
      rows_of[c].push_back(gi);
      blocks_of[c].push_back(k);
    }
  }
  // One process owns every block, so there are no ghosts: local is owned.
  BlockSpMat<T, K> R(graph_on_layout(g, rows_of));
  R.owns_graph = true;

  const int r_rows = static_cast<int>(R.row_ptr.size()) - 1;
#pragma omp parallel
  {
    const auto [b, e] = my_static_range(r_rows);
    for (std::int64_t j = b; j < e; ++j) {
      const int rows = R.block_rows(static_cast<int>(j));
      for (int m = R.row_ptr[j]; m < R.row_ptr[j + 1]; ++m) {
        const int cols = R.block_cols(m);
        if (rows < 1 || cols < 1) continue;
        // Source block: cols x rows, column-major.
        const T* s = A.block_data(blocks_of[j][m - R.row_ptr[j]]);
        T* d = R.block_data(m);
        for (int c = 0; c < cols; ++c)
          for (int r = 0; r < rows; ++r) d[r + static_cast<std::size_t>(c) * rows] = conj_if_complex(s[c + static_cast<std::size_t>(r) * cols]);
      }
    }
  }
  R.norms_valid = false;
  return R;
}

template <typename T, typename K>
BlockSpMat<T, K> transpose_distributed(const BlockSpMat<T, K>& A) {
  const DistGraph& g = *A.graph;
  const int P = g.size;
  const int n_rows = static_cast<int>(A.row_ptr.size()) - 1;

  std::vector<std::int32_t> index_send;
  std::vector<T> value_send;
  std::vector<std::uint64_t> index_counts(static_cast<std::size_t>(P), 0), value_counts(static_cast<std::size_t>(P), 0);
  // Packing can only fail locally (a bad index, memory), so it is agreed
  // before the first exchange.
  collective_check(g.comm, P, [&] {
    std::vector<int> dest(A.col_ind.size());
    for (int i = 0; i < n_rows; ++i)
      for (int k = A.row_ptr[i]; k < A.row_ptr[i + 1]; ++k) {
        const int p = g.find_owner(g.global_index(A.col_ind[k]));
        dest[k] = p;
        index_counts[p] += 4;
        value_counts[p] += A.block_lengths[k];
      }
    std::vector<std::uint64_t> index_at(static_cast<std::size_t>(P), 0), value_at(static_cast<std::size_t>(P), 0);
    for (int p = 1; p < P; ++p) {
      index_at[p] = index_at[p - 1] + index_counts[p - 1];
      value_at[p] = value_at[p - 1] + value_counts[p - 1];
    }
    index_send.resize(static_cast<std::size_t>(index_at[P - 1] + index_counts[P - 1]));
    value_send.resize(static_cast<std::size_t>(value_at[P - 1] + value_counts[P - 1]));
    for (int i = 0; i < n_rows; ++i)
      for (int k = A.row_ptr[i]; k < A.row_ptr[i + 1]; ++k) {
        const int p = dest[k];
        const TransposeRecord rec{g.global_index(A.col_ind[k]), g.global_index(i), A.block_cols(k), A.block_rows(i)};
        std::int32_t* at = index_send.data() + index_at[p];
        at[0] = rec.row;
        at[1] = rec.col;
        at[2] = rec.rows;
        at[3] = rec.cols;
        index_at[p] += 4;
        std::copy(A.block_data(k), A.block_data(k) + A.block_lengths[k], value_send.data() + value_at[p]);
        value_at[p] += A.block_lengths[k];
      }
  });

  const ExchangePlan index_plan = plan_exchange(g.comm, P, std::move(index_counts));
  const ExchangePlan value_plan = plan_exchange(g.comm, P, std::move(value_counts));
  const std::vector<std::int32_t> index_recv = exchange_planned(std::move(index_send), index_plan, g.comm, MPI_INT);
  const std::size_t n_records = index_recv.size() / 4;
  auto record = [&](std::size_t r) {
    return TransposeRecord{index_recv[4 * r], index_recv[4 * r + 1], index_recv[4 * r + 2], index_recv[4 * r + 3]};
  };

  // The new rows' column lists are local; a failure (memory) is raised on
  // every rank by the value exchange.
  const int n_own = g.n_owned();
  std::vector<std::vector<int>> lists;
  DeferredError failure;
  failure.capture([&] {
    lists.resize(static_cast<std::size_t>(n_own));
    for (std::size_t r = 0; r < n_records; ++r) {
      const TransposeRecord rec = record(r);
      const int l = g.get_local_index(rec.row);
      if (l < 0 || l >= n_own) continue;
      lists[l].push_back(rec.col);
    }
    for (auto& row : lists) {
      std::sort(row.begin(), row.end());
      row.erase(std::unique(row.begin(), row.end()), row.end());
    }
  });
  const std::vector<T> value_recv = exchange_planned(std::move(value_send), value_plan, g.comm, MPI_BYTE, &failure);
  std::shared_ptr<DistGraph> tg = graph_on_layout(g, lists);

  std::optional<BlockSpMat<T, K>> R;
  collective_check(g.comm, P, [&] {
    // The new graph fetched every ghost's block size from its owner.
    R.emplace(tg);
    R->owns_graph = true;
    std::vector<T> buffer;
    std::size_t at = 0;
    for (std::size_t r = 0; r < n_records; ++r) {
      const TransposeRecord rec = record(r);
      const std::size_t len = static_cast<std::size_t>(rec.rows) * static_cast<std::size_t>(rec.cols);
      buffer.assign(len, T(0));
      const T* s = value_recv.data() + at;
      for (int j = 0; j < rec.rows; ++j)
        for (int k = 0; k < rec.cols; ++k)
          buffer[j + static_cast<std::size_t>(k) * rec.rows] = conj_if_complex(s[static_cast<std::size_t>(j) * rec.cols + k]);
      // Each block arrives once: written as it is, so that a -0.0 stays one,
      // as in the one-process copy.
      R->add_block(rec.row, rec.col, buffer.data(), rec.rows, rec.cols, AssemblyMode::INSERT, 1);
      at += len;
    }
  });
  R->assemble();
  return std::move(*R);
}

}  // namespace

template <typename T, typename Kernel>
BlockSpMat<T, Kernel> BlockSpMat<T, Kernel>::transpose() const {
  if (graph->is_serial()) return transpose_one_process(*this);
  return transpose_distributed(*this);
}

#define LORIX_TRANSPOSE_MEMBERS(T) template BlockSpMat<T> BlockSpMat<T>::transpose() const;

LORIX_FOR_EACH_SCALAR(LORIX_TRANSPOSE_MEMBERS)

}  // namespace lorix
