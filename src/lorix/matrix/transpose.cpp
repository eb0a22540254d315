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
#include "lorix/parallel/fresh_storage.hpp"
#include "lorix/vector/vector_support.hpp"

namespace lorix {

namespace {

// One sent block: the transposed block's global row and column and its shape.
struct TransposeRecord {
  std::int32_t row, col, rows, cols;
};
static_assert(sizeof(TransposeRecord) == 16, "records travel as four packed int32");

// Where each block of the result comes from, row by row of the result: a
// stored block k of the source (>= 0), or received record r (encoded ~r).
// Per row the owned columns come first, then the received ones by sender
// rank, which is the result graph's order of its local columns.
struct BlockSources {
  std::vector<std::int64_t> start;  // one per result row, plus the end
  std::vector<std::int64_t> from;
};

// The source block s (cols x rows, column-major) written transposed into d
// (rows x cols, column-major), conjugated for complex values.
template <typename T>
void put_transposed(const T* s, T* d, int rows, int cols) {
  for (int c = 0; c < cols; ++c)
    for (int r = 0; r < rows; ++r)
      d[r + static_cast<std::size_t>(c) * rows] = conj_if_complex(s[c + static_cast<std::size_t>(r) * cols]);
}

// Only the blocks whose column another rank owns cross: they travel as a
// record and their values, and their owner writes them into its rows. Every other
// block is written transposed straight from the source pages into the result
// pages, in parallel over the result's rows.
template <typename T, typename K>
BlockSpMat<T, K> transpose_matrix(const BlockSpMat<T, K>& A) {
  const DistGraph& g = *A.graph;
  const int P = g.size;
  const int n_rows = static_cast<int>(A.row_ptr.size()) - 1;
  const int n_own = g.n_owned();
  const bool serial = g.is_serial();

  std::vector<std::int32_t> index_send;
  std::vector<T> value_send;
  std::vector<std::uint64_t> index_counts(static_cast<std::size_t>(P), 0), value_counts(static_cast<std::size_t>(P), 0);
  BlockSources src;
  // Blocks of each owned column in each share of the rows ([share * n_own +
  // column]): the result rows' sources are placed on all threads, each at its
  // place in the serial order (by source row). The counts never outgrow the
  // source list: at most one share per stored block of a row on average.
  const int shares = static_cast<int>(std::clamp<std::int64_t>(
      static_cast<std::int64_t>(A.col_ind.size()) / std::max(n_own, 1), 1, omp_get_max_threads()));
  std::vector<int> share_counts;
  const auto for_each_share = [&](auto&& body) {
    parallel_or_throw(shares, [&] {
      for (int t = omp_get_thread_num(); t < shares; t += omp_get_num_threads()) {
        const auto [b, e] = static_range(n_rows, t, shares);
        body(t, b, e);
      }
    });
  };
  // Packing can only fail locally (a bad index, memory), so it is agreed
  // before the first exchange.
  collective_check(g.comm, P, [&] {
    zeroed_on_threads(src.start, static_cast<std::size_t>(n_own) + 1);
    zeroed_on_threads(share_counts, static_cast<std::size_t>(shares) * static_cast<std::size_t>(n_own));
    for_each_share([&](int t, std::int64_t b, std::int64_t e) {
      int* mine = share_counts.data() + static_cast<std::size_t>(t) * static_cast<std::size_t>(n_own);
      for (std::int64_t i = b; i < e; ++i)
        for (int k = A.row_ptr[i]; k < A.row_ptr[i + 1]; ++k) {
          const int c = A.col_ind[k];
          if (c < 0 || c >= g.n_local() || (serial && c >= n_own)) throw std::out_of_range("Local index out of range");
          if (c < n_own) ++mine[c];
        }
    });
    if (serial) return;
    std::vector<int> dest(A.col_ind.size(), -1);
    for (int i = 0; i < n_rows; ++i)
      for (int k = A.row_ptr[i]; k < A.row_ptr[i + 1]; ++k) {
        const int c = A.col_ind[k];
        if (c < n_own) continue;
        const int p = g.find_owner(g.global_index(c));
        dest[k] = p;
        index_counts[p] += 4;
        value_counts[p] += A.block_lengths[k];
      }
    if (serial) return;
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
        if (p < 0) continue;
        std::int32_t* at = index_send.data() + index_at[p];
        at[0] = g.global_index(A.col_ind[k]);
        at[1] = g.global_index(i);
        at[2] = A.block_cols(k);
        at[3] = A.block_rows(i);
        index_at[p] += 4;
        std::copy(A.block_data(k), A.block_data(k) + A.block_lengths[k], value_send.data() + value_at[p]);
        value_at[p] += A.block_lengths[k];
      }
  });

  std::vector<std::int32_t> index_recv;
  std::optional<ExchangePlan> value_plan;
  if (!serial) {
    const ExchangePlan index_plan = plan_exchange(g.comm, P, std::move(index_counts));
    value_plan.emplace(plan_exchange(g.comm, P, std::move(value_counts)));
    index_recv = exchange_planned(std::move(index_send), index_plan, g.comm, MPI_INT);
  }
  const std::size_t n_records = index_recv.size() / 4;
  auto record = [&](std::size_t r) {
    return TransposeRecord{index_recv[4 * r], index_recv[4 * r + 1], index_recv[4 * r + 2], index_recv[4 * r + 3]};
  };

  // The result rows' sources and column lists are local; a failure (memory)
  // is raised on every rank by the value exchange.
  std::vector<std::vector<int>> lists;
  std::vector<std::uint64_t> record_at;  // offset of each record's values
  DeferredError failure;
  failure.capture([&] {
    std::vector<int> record_row(n_records, -1);
    for (std::size_t r = 0; r < n_records; ++r) {
      const int l = g.get_local_index(record(r).row);
      if (l < 0 || l >= n_own) continue;
      record_row[r] = l;
      ++src.start[static_cast<std::size_t>(l) + 1];
    }
    // The counts become each share's first place among its column's owned
    // sources; the received ones follow them (record_fill).
    std::vector<std::int64_t> record_fill(static_cast<std::size_t>(n_own));
#pragma omp parallel
    {
      const auto [b, e] = my_static_range(n_own);
      for (std::int64_t j = b; j < e; ++j) {
        int run = 0;
        for (int t = 0; t < shares; ++t) {
          int& count = share_counts[static_cast<std::size_t>(t) * static_cast<std::size_t>(n_own) + j];
          const int here = count;
          count = run;
          run += here;
        }
        record_fill[j] = run;
        src.start[j + 1] += run;
      }
    }
    for (int j = 0; j < n_own; ++j) src.start[j + 1] += src.start[j];
    zeroed_on_threads(src.from, static_cast<std::size_t>(src.start[n_own]));
    zeroed_on_threads(lists, static_cast<std::size_t>(n_own));
    parallel_or_throw(shares, [&] {
      const auto [b, e] = my_static_range(n_own);
      for (std::int64_t j = b; j < e; ++j) {
        lists[j].resize(static_cast<std::size_t>(src.start[j + 1] - src.start[j]));
        record_fill[j] += src.start[j];
      }
    });
    for_each_share([&](int t, std::int64_t b, std::int64_t e) {
      int* place = share_counts.data() + static_cast<std::size_t>(t) * static_cast<std::size_t>(n_own);
      for (std::int64_t i = b; i < e; ++i) {
        const int gi = g.global_index(static_cast<int>(i));
        for (int k = A.row_ptr[i]; k < A.row_ptr[i + 1]; ++k) {
          const int c = A.col_ind[k];
          if (c >= n_own) continue;
          const int at = place[c]++;
          src.from[static_cast<std::size_t>(src.start[c] + at)] = k;
          lists[c][static_cast<std::size_t>(at)] = gi;
        }
      }
    });
    share_counts = std::vector<int>();
    record_at.resize(n_records + 1, 0);
    for (std::size_t r = 0; r < n_records; ++r) {
      const TransposeRecord rec = record(r);
      record_at[r + 1] = record_at[r] + static_cast<std::uint64_t>(rec.rows) * static_cast<std::uint64_t>(rec.cols);
      const int l = record_row[r];
      if (l < 0) continue;
      const std::int64_t at = record_fill[l]++;
      src.from[static_cast<std::size_t>(at)] = ~static_cast<std::int64_t>(r);
      lists[l][static_cast<std::size_t>(at - src.start[l])] = rec.col;
    }
    // Received columns of lower ranks sort before the owned ones.
    if (n_records > 0)
      parallel_or_throw(shares, [&] {
        const auto [b, e] = my_static_range(n_own);
        for (std::int64_t j = b; j < e; ++j) {
          auto& row = lists[j];
          std::sort(row.begin(), row.end());
          row.erase(std::unique(row.begin(), row.end()), row.end());
        }
      });
  });
  std::vector<T> value_recv;
  if (!serial) value_recv = exchange_planned(std::move(value_send), *value_plan, g.comm, MPI_BYTE, &failure);
  std::shared_ptr<DistGraph> tg = graph_on_layout(g, lists);
  release_rows(lists);

  std::optional<BlockSpMat<T, K>> R;
  collective_check(g.comm, P, [&] {
    // The new graph fetched every ghost's block size from its owner.
    R.emplace(tg);
    R->owns_graph = true;
    const int r_rows = static_cast<int>(R->row_ptr.size()) - 1;
    // Each source block lands once, in the result's order of columns.
    for (int j = 0; j < r_rows; ++j)
      if (R->row_ptr[j + 1] - R->row_ptr[j] != src.start[j + 1] - src.start[j])
        throw std::logic_error("transpose: result pattern differs from its sources");
  });
  BlockSpMat<T, K>& out = *R;
  const int r_rows = static_cast<int>(out.row_ptr.size()) - 1;
#pragma omp parallel
  {
    const auto [b, e] = my_static_range(r_rows);
    for (std::int64_t j = b; j < e; ++j) {
      const int rows = out.block_rows(static_cast<int>(j));
      for (int m = out.row_ptr[j]; m < out.row_ptr[j + 1]; ++m) {
        const int cols = out.block_cols(m);
        if (rows < 1 || cols < 1) continue;
        const std::int64_t f = src.from[static_cast<std::size_t>(src.start[j] + (m - out.row_ptr[j]))];
        const T* s = f >= 0 ? A.block_data(f) : value_recv.data() + record_at[static_cast<std::size_t>(~f)];
        put_transposed(s, out.block_data(m), rows, cols);
      }
    }
  }
  out.norms_valid = false;
  return std::move(out);
}

}  // namespace

template <typename T, typename Kernel>
BlockSpMat<T, Kernel> BlockSpMat<T, Kernel>::transpose() const {
  return transpose_matrix(*this);
}

#define LORIX_TRANSPOSE_MEMBERS(T) template BlockSpMat<T> BlockSpMat<T>::transpose() const;

LORIX_FOR_EACH_SCALAR(LORIX_TRANSPOSE_MEMBERS)

}  // namespace lorix
