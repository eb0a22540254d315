#include <algorithm>
#include <complex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "lorix/graph/mpi_env.hpp"
#include "lorix/matrix/block_spmat.hpp"
#include "lorix/matrix/graph_on_layout.hpp"
#include "lorix/matrix/thread_split.hpp"
#include "lorix/matrix/value_loops.hpp"

namespace lorix {

namespace {

// scale(), except that a factor of exactly one leaves the values alone (a
// complex product by 1 + 0i would turn an infinite part into NaN).
template <typename T, typename K>
void scale_values(BlockSpMat<T, K>& m, T alpha) {
  if (!(alpha == T(1))) m.scale(alpha);
}

// Position of a local column in the common order of all graphs over one
// distribution: owned columns by global index, then ghosts by owner and
// global index. Equal keys mean the same global index.
using ColumnKey = std::tuple<int, int, int>;
ColumnKey column_key(const DistGraph& g, int local) {
  const int gid = g.global_index(local);
  if (local < g.n_owned()) return {0, 0, gid};
  return {1, g.find_owner(gid), gid};
}

std::string layout_mismatch(const DistGraph& g, const std::string& what) {
  return "Matrix layout mismatch in axpby on rank " + std::to_string(g.rank) + ": " + what;
}

// Both matrices must store the same owned block rows, and the graphs must
// agree on the size of every global index they share, since the sum pairs
// blocks by global index and copies values over this matrix's lengths.
// Returns the index map: for each local index of X's graph, the local index
// of the same global index in this graph, or -1.
template <typename T, typename K>
std::vector<int> checked_index_map(const BlockSpMat<T, K>& A, const BlockSpMat<T, K>& X) {
  const DistGraph& ga = *A.graph;
  const DistGraph& gx = *X.graph;
  if (A.row_ptr.size() != X.row_ptr.size()) throw std::runtime_error("Matrix row count mismatch in axpby");
  if (ga.size != gx.size)
    throw std::runtime_error(layout_mismatch(ga, "the graphs span " + std::to_string(ga.size) + " and " +
                                                     std::to_string(gx.size) + " processes"));
  if (ga.owned_global_indices != gx.owned_global_indices)
    throw std::runtime_error(layout_mismatch(ga, "the owned block rows have other global indices"));
  std::vector<int> map(static_cast<std::size_t>(gx.n_local()), -1);
  for (int j = 0; j < gx.n_local(); ++j) {
    const int gid = gx.global_index(j);
    const int l = ga.get_local_index(gid);
    if (l < 0) continue;
    if (ga.block_sizes[l] != gx.block_sizes[j])
      throw std::runtime_error(layout_mismatch(ga, "global block " + std::to_string(gid) + " has size " +
                                                       std::to_string(ga.block_sizes[l]) + " here and " +
                                                       std::to_string(gx.block_sizes[j]) + " in the added matrix"));
    map[j] = l;
  }
  return map;
}

// Calls visit(k, kx) for the blocks of X's row i in X's stored order, k the
// position of the same block in A's row i; false (at the first block of X's
// row that A lacks) when some block has no counterpart. Allocates nothing.
template <typename T, typename K, typename Visit>
bool match_row(const BlockSpMat<T, K>& A, const BlockSpMat<T, K>& X, const std::vector<int>& map, int i,
               Visit&& visit) {
  int pos = A.row_ptr[i];
  const int end = A.row_ptr[i + 1];
  for (int kx = X.row_ptr[i]; kx < X.row_ptr[i + 1]; ++kx) {
    const int want = map[X.col_ind[kx]];
    while (pos < end && A.col_ind[pos] < want) ++pos;
    if (pos == end || A.col_ind[pos] != want) return false;
    visit(pos, kx);
  }
  return true;
}

// A <- alpha X + beta A on the union of both structures, on a new graph that
// A owns. Blocks A already stores keep their storage.
template <typename T, typename K>
void sum_on_union(BlockSpMat<T, K>& A, const BlockSpMat<T, K>& X, T alpha, T beta) {
  const DistGraph& ga = *A.graph;
  const DistGraph& gx = *X.graph;
  const int n = static_cast<int>(A.row_ptr.size()) - 1;

  // Each step before and after the collective graph build is local, and its
  // failure (memory) is agreed on: A is still untouched if any fails.
  const MPI_Comm comm = ga.comm;
  std::vector<std::vector<int>> lists;
  collective_check(comm, ga.size, [&] {
    lists.resize(static_cast<std::size_t>(n));
    parallel_or_throw(omp_get_max_threads(), [&] {
      const auto [b, end] = my_static_range(n);
      for (std::int64_t i = b; i < end; ++i) {
        auto& row = lists[i];
        for (int k = A.row_ptr[i]; k < A.row_ptr[i + 1]; ++k) row.push_back(ga.global_index(A.col_ind[k]));
        for (int k = X.row_ptr[i]; k < X.row_ptr[i + 1]; ++k) row.push_back(gx.global_index(X.col_ind[k]));
        std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
      }
    });
  });
  std::shared_ptr<DistGraph> g = graph_on_layout(ga, lists);
  const DistGraph& gu = *g;

  std::vector<int> row_ptr, col_ind;
  UninitializedVector<std::uint64_t> lengths, handles;
  std::vector<char> stored;
  collective_check(comm, ga.size, [&] {
    row_ptr = gu.adj_ptr;
    if (row_ptr.empty()) row_ptr.assign(1, 0);
    col_ind = gu.adj_ind;
    const std::size_t nb = col_ind.size();
    lengths.resize(nb);  // both written in full below
    handles.resize(nb);
    stored.assign(nb, 0);
#pragma omp parallel
    {
      const auto [b, e] = my_static_range(n);
      for (std::int64_t i = b; i < e; ++i) {
        int a = A.row_ptr[i];
        for (int u = row_ptr[i]; u < row_ptr[i + 1]; ++u) {
          lengths[u] = static_cast<std::uint64_t>(gu.block_sizes[i]) * static_cast<std::uint64_t>(gu.block_sizes[col_ind[u]]);
          const ColumnKey key = column_key(gu, col_ind[u]);
          while (a < A.row_ptr[i + 1] && column_key(ga, A.col_ind[a]) < key) ++a;
          if (a < A.row_ptr[i + 1] && column_key(ga, A.col_ind[a]) == key) {
            handles[u] = A.block_handles[a];
            stored[u] = 1;
          }
        }
      }
    }
    // New blocks take page space of A; a failure here leaves A's blocks as
    // they were (the space taken stays unused).
    for (std::size_t u = 0; u < nb; ++u)
      if (!stored[u]) handles[u] = A.allocate_block(static_cast<std::int64_t>(lengths[u]));
  });

  const bool beta_is_one = beta == T(1);
#pragma omp parallel
  {
    const auto [b, e] = my_static_range(n);
    for (std::int64_t i = b; i < e; ++i) {
      int kx = X.row_ptr[i];
      for (int u = row_ptr[i]; u < row_ptr[i + 1]; ++u) {
        const ColumnKey key = column_key(gu, col_ind[u]);
        while (kx < X.row_ptr[i + 1] && column_key(gx, X.col_ind[kx]) < key) ++kx;
        const bool in_x = kx < X.row_ptr[i + 1] && column_key(gx, X.col_ind[kx]) == key;
        T* v = A.pages[handle_page(handles[u])].data.get() + handle_offset(handles[u]);
        const T* x = in_x ? X.block_data(kx) : nullptr;
        const std::uint64_t len = lengths[u];
        if (stored[u] && in_x) {
          touch_for_write(v, len);
          for (std::uint64_t t = 0; t < len; ++t) v[t] = beta * v[t] + alpha * x[t];
        } else if (stored[u]) {
          if (!beta_is_one) {
            touch_for_write(v, len);
            for (std::uint64_t t = 0; t < len; ++t) v[t] *= beta;
          }
        } else {
          for (std::uint64_t t = 0; t < len; ++t) v[t] = alpha * x[t];
        }
      }
    }
  }

  A.row_ptr = std::move(row_ptr);
  A.col_ind = std::move(col_ind);
  A.block_handles = std::move(handles);
  A.block_lengths = std::move(lengths);
  A.norms_valid = false;
  A.column_index.invalidate();
  // Whoever else holds the old graph keeps it; this matrix now owns the union.
  A.graph = std::move(g);
  A.owns_graph = true;
}

}  // namespace

template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::axpby(T alpha, const BlockSpMat& X, T beta) {
  if (alpha == T(0)) {
    scale_values(*this, beta);
    return;
  }
  if (&X == this) {
    scale_values(*this, alpha + beta);
    return;
  }
  if (X.graph.get() == graph.get() && X.row_ptr == row_ptr && X.col_ind == col_ind) {
    const std::int64_t nb = num_blocks();
#pragma omp parallel
    {
      const auto [b, e] = my_static_range(nb);
      for (std::int64_t k = b; k < e; ++k) {
        T* v = block_data(k);
        const T* x = X.block_data(k);
        touch_for_write(v, block_lengths[k]);
        for (std::uint64_t t = 0; t < block_lengths[k]; ++t) v[t] = beta * v[t] + alpha * x[t];
      }
    }
    norms_valid = false;
    return;
  }

  // From here on the call is collective: a mismatch found on any rank is
  // raised on all of them before anything changes.
  std::vector<int> map;
  collective_check(graph->comm, graph->size, [&] { map = checked_index_map(*this, X); });

  const int n = static_cast<int>(row_ptr.size()) - 1;
  int contained = std::find(map.begin(), map.end(), -1) == map.end() ? 1 : 0;
  if (contained) {
#pragma omp parallel
    {
      const auto [b, e] = my_static_range(n);
      int mine = 1;
      for (std::int64_t i = b; i < e && mine; ++i)
        if (!match_row(*this, X, map, static_cast<int>(i), [](int, int) {})) mine = 0;
#pragma omp atomic
      contained &= mine;
    }
  }
  if (any_rank(graph->comm, graph->size, contained == 0)) {
    sum_on_union(*this, X, alpha, beta);
    return;
  }

  scale_values(*this, beta);
#pragma omp parallel
  {
    const auto [b, e] = my_static_range(n);
    for (std::int64_t i = b; i < e; ++i)
      match_row(*this, X, map, static_cast<int>(i), [&](int k, int kx) {
        T* v = block_data(k);
        const T* x = X.block_data(kx);
        touch_for_write(v, block_lengths[k]);
        for (std::uint64_t t = 0; t < block_lengths[k]; ++t) v[t] += alpha * x[t];
      });
  }
  norms_valid = false;
}

template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::axpy(T alpha, const BlockSpMat& X) {
  axpby(alpha, X, T(1));
}

template <typename T, typename Kernel>
BlockSpMat<T, Kernel> BlockSpMat<T, Kernel>::add(const BlockSpMat& B, double alpha, double beta) const {
  const auto check = [&] {
    if (B.graph.get() != graph.get())
      throw std::runtime_error("General addition with different graphs not yet implemented");
  };
  // A non-zero beta makes the sum below collective: a mismatch on some ranks,
  // or a copy that finds no memory, must stop all of them.
  std::optional<BlockSpMat> C;
  if (beta == 0.0) {
    check();
    C.emplace(duplicate(true));
  } else {
    collective_check(graph->comm, graph->size, [&] {
      check();
      C.emplace(duplicate(true));
    });
  }
  scale_values(*C, T(alpha));
  C->axpby(T(beta), B, T(1));
  return std::move(*C);
}

#define LORIX_SUM_MEMBERS(T)                                                 \
  template void BlockSpMat<T>::axpby(T, const BlockSpMat<T>&, T);            \
  template void BlockSpMat<T>::axpy(T, const BlockSpMat<T>&);                \
  template BlockSpMat<T> BlockSpMat<T>::add(const BlockSpMat<T>&, double, double) const;

LORIX_FOR_EACH_SCALAR(LORIX_SUM_MEMBERS)

}  // namespace lorix
