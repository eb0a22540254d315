// The sparse product driver: structure before values. Only the norms of
// remote rows of B travel before the symbolic phase; only the remote blocks
// that feed a kept block of C (and are not skipped by the numeric test)
// travel after it.
//
// Collective steps, in order: the operand check, the transposes, the row
// structure exchange, the block exchange, the construction of C's graph and
// the final filter. Everything a rank does between two of them is one stage
// whose failure (a table limit, an index, memory) every rank agrees on before
// the next collective step, so no input leaves a rank waiting.
#include <algorithm>
#include <climits>
#include <optional>
#include <sstream>
#include <string>

#include "lorix/matrix/graph_on_layout.hpp"
#include "lorix/matrix/thread_split.hpp"
#include "lorix/parallel/team_size.hpp"
#include "lorix/products/spmm_phases.hpp"

namespace lorix {

namespace {

std::string offsets_text(const std::vector<int>& v) {
  std::ostringstream s;
  s << "[";
  for (std::size_t i = 0; i < v.size(); ++i) s << (i ? ", " : "") << v[i];
  s << "]";
  return s.str();
}

bool same_processes(const DistGraph& a, const DistGraph& b) {
  if (a.size != b.size || a.rank != b.rank) return false;
  if (a.is_serial()) return true;
  if (b.comm == MPI_COMM_NULL) return false;
  int result = MPI_UNEQUAL;
  MPI_Comm_compare(a.comm, b.comm, &result);
  return result == MPI_IDENT || result == MPI_CONGRUENT;
}

// Collective over A's communicator: B's block rows must be A's block
// columns: the same processes, the same owner of every index and the same
// block sizes (A's ghost sizes come from their owners, so comparing the owned
// ones suffices). Otherwise an owner lookup could name a rank that does not
// exist and blocks would be read past their ends.
template <typename T, typename K>
void check_operands(const BlockSpMat<T, K>& A, const BlockSpMat<T, K>& B) {
  const DistGraph& ga = *A.graph;
  const DistGraph& gb = *B.graph;
  require_mpi_for(ga.comm, ga.size);
  collective_check(ga.comm, ga.size, [&] {
    if (!same_processes(ga, gb))
      throw std::invalid_argument("spmm: A and B live on different sets of processes (" + std::to_string(ga.size) +
                                  " and " + std::to_string(gb.size) + " ranks); both must share A's communicator");
    if (ga.rank_offsets != gb.rank_offsets)
      throw std::invalid_argument("spmm: B's block rows are distributed over the ranks as " +
                                  offsets_text(gb.rank_offsets) + " but A's block columns as " +
                                  offsets_text(ga.rank_offsets) + " (rank offsets); both need the same layout");
    for (int l = 0; l < ga.n_owned(); ++l)
      if (ga.block_sizes[l] != gb.block_sizes[l])
        throw std::invalid_argument("spmm: block " + std::to_string(ga.owned_global_indices[l]) + " has size " +
                                    std::to_string(ga.block_sizes[l]) + " as a column of A but " +
                                    std::to_string(gb.block_sizes[l]) + " as a row of B");
  });
}

// Runs body() on every thread of one region; the first failure by thread
// number is raised after the region.
template <typename F>
void run_parallel(int threads, F&& body) {
  const SerialBlasScope serial_blas;
  parallel_or_throw(threads, std::forward<F>(body));
}

// The caches hold exactly the norms of the current values: they are
// recomputed here whatever their flag says, since some writes keep it set.
template <typename T, typename K>
void refresh_norms(BlockSpMat<T, K>& M) {
  M.block_norms = M.compute_block_norms();
  M.norms_valid = true;
}

// The remote blocks (g, w) of B that the numeric phase will multiply: g a
// remote row reached by A's row i, w a kept column of C's row i, and the
// product not skipped. Ascending, each once.
template <typename T, typename K>
std::vector<std::pair<int, int>> spmm_collect_remote_blocks(const BlockSpMat<T, K>& A,
                                                            const std::vector<const RemoteRow*>& remote_rows,
                                                            const std::vector<std::vector<int>>& columns,
                                                            const std::vector<double>& norms_A, double threshold,
                                                            int threads) {
  const DistGraph& ga = *A.graph;
  const int n_own = ga.n_owned();
  std::vector<std::vector<std::pair<int, int>>> found(static_cast<std::size_t>(threads));
  run_parallel(threads, [&] {
    auto& mine = found[static_cast<std::size_t>(omp_get_thread_num())];
    const auto [begin, end] = my_static_range(static_cast<std::int64_t>(columns.size()));
    for (std::int64_t i = begin; i < end; ++i) {
      const std::vector<int>& row = columns[static_cast<std::size_t>(i)];
      if (row.empty()) continue;
      const double eff = threshold / (A.row_ptr[i + 1] - A.row_ptr[i]);
      for (int p = A.row_ptr[i]; p < A.row_ptr[i + 1]; ++p) {
        const int c = A.col_ind[p];
        if (c < n_own) continue;
        const RemoteRow* remote = remote_rows[static_cast<std::size_t>(c - n_own)];
        if (!remote) continue;
        const int g = ga.ghost_global_indices[static_cast<std::size_t>(c - n_own)];
        for (const auto& [w, b] : *remote)
          if (!skip_product(eff, norms_A[static_cast<std::size_t>(p)], b) &&
              std::binary_search(row.begin(), row.end(), w))
            mine.emplace_back(g, w);
      }
    }
  });
  std::vector<std::pair<int, int>> all;
  for (const auto& f : found) all.insert(all.end(), f.begin(), f.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

// The fetched blocks of each remote row of A's ghosts, ascending by column,
// with the norms the owners reported.
template <typename T, typename K>
GhostRowIndex<T> ghost_row_index(const BlockSpMat<T, K>& A, const RemoteBlocks<T>& fetched,
                                 const std::vector<const RemoteRow*>& remote_rows) {
  const DistGraph& ga = *A.graph;
  GhostRowIndex<T> index(static_cast<std::size_t>(ga.n_ghost()));
  for (const auto& [key, values] : fetched.blocks) {
    const auto [g, w] = key;
    // Only rows of A's ghost columns were requested.
    const std::size_t m = static_cast<std::size_t>(ga.get_local_index(g) - ga.n_owned());
    double norm = 0.0;
    if (const RemoteRow* row = remote_rows[m])
      for (const auto& [col, b] : *row)
        if (col == w) {
          norm = b;
          break;
        }
    index[m].push_back({w, values, fetched.col_block_sizes.at(w), norm});
  }
  return index;
}

// The numeric phase's cost of the rows of A before each row (n + 1 values):
// per block product the values it multiplies plus a fixed share for finding
// its block. Rows of mixed block sizes differ severalfold in cost, so an
// even split of rows leaves threads waiting.
template <typename T, typename K>
std::vector<double> numeric_cost_prefix(const BlockSpMat<T, K>& A, const BlockSpMat<T, K>& B,
                                        const GhostRowIndex<T>& ghosts, int threads) {
  constexpr double kPerProduct = 64.0;
  const int n_own = A.graph->n_owned();
  const std::int64_t n_rows = static_cast<std::int64_t>(A.row_ptr.size()) - 1;
  // Per row of B: its blocks and the sum of their column counts.
  std::vector<double> b_count(static_cast<std::size_t>(n_own + ghosts.size())), b_cols(b_count.size());
  std::vector<double> prefix(static_cast<std::size_t>(n_rows) + 1, 0.0);
  run_parallel(threads, [&] {
    const auto [begin, end] = my_static_range(static_cast<std::int64_t>(b_count.size()));
    for (std::int64_t c = begin; c < end; ++c) {
      double count = 0, cols = 0;
      if (c < n_own) {
        count = B.row_ptr[c + 1] - B.row_ptr[c];
        for (int q = B.row_ptr[c]; q < B.row_ptr[c + 1]; ++q) cols += B.block_cols(q);
      } else {
        for (const GhostBlockRef<T>& e : ghosts[static_cast<std::size_t>(c - n_own)]) cols += e.cols;
        count = static_cast<double>(ghosts[static_cast<std::size_t>(c - n_own)].size());
      }
      b_count[static_cast<std::size_t>(c)] = count;
      b_cols[static_cast<std::size_t>(c)] = cols;
    }
  });
  run_parallel(threads, [&] {
    const auto [begin, end] = my_static_range(n_rows);
    for (std::int64_t i = begin; i < end; ++i) {
      const double m = A.block_rows(static_cast<int>(i));
      double cost = 0;
      for (int p = A.row_ptr[i]; p < A.row_ptr[i + 1]; ++p) {
        const auto c = static_cast<std::size_t>(A.col_ind[p]);
        cost += m * A.block_cols(p) * b_cols[c] + kPerProduct * b_count[c];
      }
      prefix[static_cast<std::size_t>(i) + 1] = cost;
    }
  });
  for (std::size_t i = 1; i < prefix.size(); ++i) prefix[i] += prefix[i - 1];
  return prefix;
}

// Collective: whether a stored block of M on any process has a norm below
// the threshold (a NaN norm included), as filter_blocks would drop it. M's
// norm cache must be valid.
template <typename T, typename K>
bool drops_any_block(const BlockSpMat<T, K>& M, double threshold) {
  const std::int64_t nb = M.num_blocks();
  int drops = 0;
#pragma omp parallel for reduction(max : drops) if (nb >= kParallelItems)
  for (std::int64_t k = 0; k < nb; ++k)
    if (!M.filter_keeps(k, threshold)) drops = 1;
  const DistGraph& g = *M.graph;
  return any_rank(g.comm, g.size, drops != 0);
}

// C = A · B for operands that passed check_operands.
template <typename T, typename K>
BlockSpMat<T, K> multiply(BlockSpMat<T, K>& A, BlockSpMat<T, K>& B, double threshold) {
  const DistGraph& ga = *A.graph;
  const MPI_Comm comm = ga.comm;
  const int P = ga.size;
  const int threads = omp_get_max_threads();
  const std::size_t n_rows = A.row_ptr.size() - 1;

  collective_check(comm, P, [&] {
    refresh_norms(A);
    if (&B != &A) refresh_norms(B);
  });
  const std::vector<double>& norms_A = A.block_norms;
  const std::vector<double>& norms_B = B.block_norms;

  const RemoteRowNorms remote = fetch_remote_row_structure(A, B, norms_B);

  // Symbolic phase and the remote blocks its kept columns need.
  std::vector<const RemoteRow*> remote_rows;
  std::vector<std::vector<int>> columns;
  std::vector<std::pair<int, int>> needed;
  std::vector<int> b_global;
  collective_check(comm, P, [&] {
    b_global = local_to_global(*B.graph);
    remote_rows.assign(static_cast<std::size_t>(ga.n_ghost()), nullptr);
    columns.resize(n_rows);
    for (std::size_t m = 0; m < remote_rows.size(); ++m) {
      const auto it = remote.find(ga.ghost_global_indices[m]);
      if (it != remote.end()) remote_rows[m] = &it->second;
    }
    {
      std::vector<ProductTable> tables(static_cast<std::size_t>(threads));
      run_parallel(threads,
                   [&] { spmm_symbolic(A, B, b_global, remote_rows, threshold, norms_A, norms_B, columns, tables); });
    }
    std::size_t total = 0;
    for (const auto& row : columns) total += row.size();
    if (total > static_cast<std::size_t>(INT_MAX))
      throw std::overflow_error("spmm: the product has " + std::to_string(total) + " blocks on rank " +
                                std::to_string(ga.rank) + ", more than 32-bit indices address");
    if (!remote.empty()) needed = spmm_collect_remote_blocks(A, remote_rows, columns, norms_A, threshold, threads);
  });

  const RemoteBlocks<T> fetched = fetch_remote_blocks(B, needed);
  needed = {};

  // C's graph: A's block rows with their sizes; every column size arrives
  // from the column's owner during the construction, and the operand check
  // makes it B's size of that column, so no size is patched afterwards and
  // the exchange pattern stays consistent with the block sizes.
  std::shared_ptr<DistGraph> graph = graph_on_layout(ga, columns);
  release_rows(columns);

  // Whether the filter at the end acts.
  const bool filtering = BlockSpMat<T, K>::filter_acts(threshold);
  std::optional<BlockSpMat<T, K>> C;
  collective_check(comm, P, [&] {
    const GhostRowIndex<T> ghosts = ghost_row_index(A, fetched, remote_rows);
    C.emplace(graph);  // every block present and zero
    C->owns_graph = true;
    const std::vector<int> c_global = local_to_global(*graph);
    const std::vector<double> cost = numeric_cost_prefix(A, B, ghosts, threads);
    std::vector<ProductTable> tables(static_cast<std::size_t>(threads));
    if (filtering) zeroed_on_threads(C->block_norms, static_cast<std::size_t>(C->num_blocks()));
    run_parallel(threads, [&] {
      spmm_numeric(A, B, ghosts, *C, b_global, c_global, cost, threshold, norms_A, norms_B, tables,
                   filtering ? C->block_norms.data() : nullptr);
    });
    C->norms_valid = filtering;
  });
  // C's graph was built on exactly its blocks: where the threshold drops
  // none of them on any process, filtering would rebuild the same graph.
  if (filtering && drops_any_block(*C, threshold)) C->filter_blocks(threshold);
  return std::move(*C);
}

// op(A) · op(B): A is transposed first, then B; the transposes keep the
// layout of block rows, so the operands stay compatible.
template <typename T, typename K>
BlockSpMat<T, K> product(BlockSpMat<T, K>& A, BlockSpMat<T, K>& B, double threshold, bool transA, bool transB) {
  if (transA) {
    BlockSpMat<T, K> At = A.transpose();
    return product(At, B, threshold, false, transB);
  }
  if (transB) {
    BlockSpMat<T, K> Bt = B.transpose();
    return product(A, Bt, threshold, false, false);
  }
  return multiply(A, B, threshold);
}

}  // namespace

template <typename T, typename Kernel>
BlockSpMat<T, Kernel> BlockSpMat<T, Kernel>::spmm(BlockSpMat& B, double threshold, bool transA, bool transB) {
  check_operands(*this, B);
  return product(*this, B, threshold, transA, transB);
}

template <typename T, typename Kernel>
BlockSpMat<T, Kernel> BlockSpMat<T, Kernel>::spmm_self(double threshold, bool transA) {
  return spmm(*this, threshold, transA, false);
}

#define LORIX_SPMM_MEMBERS(T)                                                              \
  template BlockSpMat<T> BlockSpMat<T>::spmm(BlockSpMat<T>&, double, bool, bool);          \
  template BlockSpMat<T> BlockSpMat<T>::spmm_self(double, bool);

LORIX_FOR_EACH_SCALAR(LORIX_SPMM_MEMBERS)

}  // namespace lorix
