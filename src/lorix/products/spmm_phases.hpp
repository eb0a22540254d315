#pragma once
// The pieces of the sparse product C = A · B (spmm.cpp drives them):
//   remote_row_structure.cpp  structure and block norms of B's rows owned elsewhere
//   spmm_symbolic.cpp         which blocks C has, from norm estimates on hashed rows
//   remote_blocks.cpp         values of the remote blocks of B that C needs
//   spmm_numeric.cpp          the blocks of C, from local and fetched blocks of B
//
// Both phases run as the body of one parallel region over A's rows (the
// symbolic phase an even split, the numeric one a split by product cost)
// with one open-addressing table per thread, keyed by the global block
// column. A table is never cleared between rows: a slot belongs to the
// current row exactly when its stamp equals the row's stamp.
//
// Every function here relies on the operands having been checked: B owns the
// block rows of A's layout with the same block sizes, so A's owned column c
// is B's local row c, and every global index has one block size.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "lorix/graph/mpi_env.hpp"
#include "lorix/parallel/serial_blas_scope.hpp"
#include "lorix/matrix/block_spmat.hpp"

namespace lorix {

// For each requested block row of B owned by another rank: (global column,
// Frobenius norm) of its stored blocks, in the owner's stored order.
using RemoteRow = std::vector<std::pair<int, double>>;
using RemoteRowNorms = std::map<int, RemoteRow>;

// Fetched values of remote blocks of B. The values stay in the received
// payload; `blocks` points into it, so the object is movable, not copyable.
template <typename T>
struct RemoteBlocks {
  std::map<std::pair<int, int>, const T*> blocks;  // (row, column) -> column-major values
  std::map<int, int> col_block_sizes;              // column -> its block size
  std::vector<T> payload;

  RemoteBlocks() = default;
  RemoteBlocks(RemoteBlocks&&) = default;
  RemoteBlocks& operator=(RemoteBlocks&&) = default;
  RemoteBlocks(const RemoteBlocks&) = delete;
  RemoteBlocks& operator=(const RemoteBlocks&) = delete;
};

// One fetched block of a remote row of B, as the numeric phase reads it.
template <typename T>
struct GhostBlockRef {
  int col;          // global block column
  const T* values;  // in RemoteBlocks::payload
  int cols;         // its column count
  double norm;      // as the owner reported it; 0 when unreported
};
// The fetched blocks of each remote row of B, ascending by column, indexed
// by the row's ghost position in A's graph (local column - owned count).
template <typename T>
using GhostRowIndex = std::vector<std::vector<GhostBlockRef<T>>>;

// The product's table limits.
constexpr int kTableSlots = 8192;  // home slot of column j: j & (kTableSlots - 1)
constexpr int kProbeLimit = 8193;  // examinations for one column before the table counts as full
constexpr std::size_t kRowCapacity = 5735;  // distinct columns of one row (a load just over 70 %)

struct HashSlot {
  std::int32_t key = -1;
  std::uint32_t stamp = 0;
  union {
    double estimate;       // symbolic phase: running sum of norm products
    std::uint64_t handle;  // numeric phase: C's block handle
  };
  HashSlot() : estimate(0.0) {}
};

// One thread's table. `occupied` lists the slots the current row took (only
// the symbolic phase keeps it).
struct ProductTable {
  std::vector<HashSlot> slots = std::vector<HashSlot>(kTableSlots);
  std::uint32_t stamp = 0;
  std::vector<int> occupied;

  // The stamp of the next row; on wrapping to 0 every slot is released.
  std::uint32_t next_row() {
    if (++stamp == 0) {
      for (HashSlot& s : slots) s.stamp = 0;
      stamp = 1;
    }
    return stamp;
  }
};

// Collective over A's communicator (nothing on one process): every row of B
// that A's stored blocks reach and another rank owns, with B's block norms
// `norms_B` (indexed like B's col_ind). Every rank fails alike.
template <typename T, typename Kernel>
RemoteRowNorms fetch_remote_row_structure(const BlockSpMat<T, Kernel>& A, const BlockSpMat<T, Kernel>& B,
                                          const std::vector<double>& norms_B);

// Collective over B's communicator (nothing on one process), also with an
// empty list: the values of the listed (row, column) blocks of B, each sent
// to the owner of its row; blocks their owner does not store are absent.
template <typename T, typename Kernel>
RemoteBlocks<T> fetch_remote_blocks(const BlockSpMat<T, Kernel>& B, const std::vector<std::pair<int, int>>& wanted);

// Global index of every local index of g (owned, then ghosts): the phases
// look one up per block product.
inline std::vector<int> local_to_global(const DistGraph& g) {
  std::vector<int> out(g.owned_global_indices);
  out.insert(out.end(), g.ghost_global_indices.begin(), g.ghost_global_indices.end());
  return out;
}

// Symbolic phase, the body of a parallel region: for this thread's share of
// A's rows, the ascending global columns j whose estimate
// sum_k ||A_ik|| ||B_kj|| exceeds the threshold. remote_rows[m] is the
// structure of the row of A's ghost m (null when none was reported);
// b_global is local_to_global of B's graph.
template <typename T, typename Kernel>
void spmm_symbolic(const BlockSpMat<T, Kernel>& A, const BlockSpMat<T, Kernel>& B, const std::vector<int>& b_global,
                   const std::vector<const RemoteRow*>& remote_rows, double threshold,
                   const std::vector<double>& norms_A, const std::vector<double>& norms_B,
                   std::vector<std::vector<int>>& columns, std::vector<ProductTable>& tables);

// The rows [begin, end) of the calling thread's share in a split of rows by
// cost: `prefix` holds the cost of the rows before each row (n + 1 values,
// ascending), and each of the region's threads gets an even share of the
// total. Every thread computes the same split, so the shares tile the rows.
inline std::pair<std::int64_t, std::int64_t> my_weighted_range(const std::vector<double>& prefix) {
  const int t = omp_get_thread_num(), nt = omp_get_num_threads();
  const auto at = [&](int s) -> std::int64_t {
    const std::int64_t n = static_cast<std::int64_t>(prefix.size()) - 1;
    if (s <= 0) return 0;
    if (s >= nt) return n;
    const double target = prefix.back() * s / nt;
    return std::lower_bound(prefix.begin(), prefix.end(), target) - prefix.begin();
  };
  return {at(t), at(t + 1)};
}

// Numeric phase, the body of a parallel region: adds into C (whose rows are
// this thread's share of A's rows by `cost`, a prefix as my_weighted_range reads it) every product A_ik B_kj whose block
// exists in C, skipping those with ||A_ik|| ||B_kj|| below threshold / (blocks
// in A's row i). b_global and c_global are local_to_global of B's and C's graphs.
// Once a row of C is complete, the norms of its blocks go to norms_C (one per
// stored block of C, or none when null), while the values are still in cache.
template <typename T, typename Kernel>
void spmm_numeric(const BlockSpMat<T, Kernel>& A, const BlockSpMat<T, Kernel>& B, const GhostRowIndex<T>& ghosts,
                  BlockSpMat<T, Kernel>& C, const std::vector<int>& b_global, const std::vector<int>& c_global,
                  const std::vector<double>& cost, double threshold, const std::vector<double>& norms_A,
                  const std::vector<double>& norms_B, std::vector<ProductTable>& tables, double* norms_C);

// The skip test of single block products, shared by the numeric phase and
// the choice of blocks to fetch: strict, so a NaN product is computed.
inline bool skip_product(double row_threshold, double norm_a, double norm_b) {
  return row_threshold > norm_b * norm_a;
}

}  // namespace lorix
