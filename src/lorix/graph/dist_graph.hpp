#pragma once
// DistGraph: the block-row layout shared by every distributed object. Each
// process owns a contiguous range of global block indices (ranges in rank
// order) and holds as ghosts the blocks of other processes that its rows touch.
#include <mpi.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lorix/graph/mpi_env.hpp"

namespace lorix {

class DistGraph;

// Global to local block index of a graph, read from the graph's own lists:
// owned indices are one contiguous range (found by subtraction), ghosts are
// ascending (found by binary search). Nothing is stored, so building,
// copying and freeing a graph costs nothing for it, and lookups from many
// threads are free of contention. Looks like the map it replaces: find()
// gives an entry with ->second, or end().
class LocalIndexMap {
 public:
  struct Entry {
    int first = 0;
    int second = -1;
  };
  class Found {
   public:
    Found() = default;
    explicit Found(int gid, int local) : e_{gid, local} {}
    const Entry* operator->() const { return &e_; }
    const Entry& operator*() const { return e_; }
    bool operator==(const Found& o) const { return e_.first == o.e_.first && e_.second == o.e_.second; }
    bool operator!=(const Found& o) const { return !(*this == o); }

   private:
    Entry e_;
  };

  explicit LocalIndexMap(const DistGraph* g) : g_(g) {}
  LocalIndexMap(const LocalIndexMap&) = delete;
  LocalIndexMap& operator=(const LocalIndexMap&) = delete;

  // Local index of `gid`, or -1 when the graph holds no such block.
  int local_of(int gid) const;
  Found find(int gid) const {
    const int l = local_of(gid);
    return l < 0 ? end() : Found(gid, l);
  }
  Found end() const { return Found(); }
  int at(int gid) const {
    const int l = local_of(gid);
    if (l < 0) throw std::out_of_range("DistGraph: global index " + std::to_string(gid) + " is not local");
    return l;
  }
  std::size_t count(int gid) const { return local_of(gid) < 0 ? 0 : 1; }

 private:
  const DistGraph* g_;
};

// The rows given to a builder: separate lists, or spans of one flat array
// (row r is ind[ptr[r]] .. ind[ptr[r + 1]]).
struct RowSpans {
  const std::vector<std::vector<int>>* lists = nullptr;
  const std::int64_t* ptr = nullptr;
  const int* ind = nullptr;
  int n = 0;
  std::int64_t size(int r) const {
    return lists ? static_cast<std::int64_t>((*lists)[static_cast<std::size_t>(r)].size()) : ptr[r + 1] - ptr[r];
  }
  const int* begin(int r) const { return lists ? (*lists)[static_cast<std::size_t>(r)].data() : ind + ptr[r]; }
  const int* end(int r) const { return begin(r) + size(r); }
};

class DistGraph {
 public:
  MPI_Comm comm = MPI_COMM_NULL;
  int rank = 0;
  int size = 1;

  std::vector<int> owned_global_indices;
  std::vector<int> ghost_global_indices;
  LocalIndexMap global_to_local{this};
  std::vector<int> block_sizes;  // owned first, then ghosts
  std::vector<int> adj_ptr;
  std::vector<int> adj_ind;

  // Ghost exchange pattern, in blocks and in scalars.
  std::vector<int> send_counts;
  std::vector<int> recv_counts;
  std::vector<int> send_indices;
  std::vector<int> recv_indices;
  std::vector<int> rank_offsets;
  std::vector<int> block_offsets;
  std::vector<int> send_scalar_counts;
  std::vector<int> recv_scalar_counts;
  std::vector<int> send_scalar_offsets;
  std::vector<int> recv_scalar_offsets;
  std::vector<int> send_offsets;  // prefix sums of send_counts
  std::vector<int> recv_offsets;  // prefix sums of recv_counts

  // Auxiliary communicator owned by the graph (freed with it), null unless set.
  MPI_Comm aux_comm = MPI_COMM_NULL;

  // Set when `comm` is a duplicate made for graphs: copies and graphs made on
  // the same communicator share it, and the last of them frees it. Null when
  // `comm` is borrowed (predefined communicators, internal serial graphs).
  std::shared_ptr<const OwnedComm> comm_owner;

  // A graph on `comm` as given: the caller keeps the communicator alive. No
  // MPI call but the rank and size queries (none on a null communicator);
  // refused with the finalisation error once MPI is finalised.
  explicit DistGraph(MPI_Comm comm = MPI_COMM_NULL);
  // Collective over comm: a graph on its own duplicate of comm, so that it
  // does not depend on the caller keeping comm (the caller may free it).
  // MPI_COMM_WORLD and MPI_COMM_SELF, which nobody frees, are used as they are.
  static std::shared_ptr<DistGraph> on_own_communicator(MPI_Comm comm);
  // A new, unbuilt graph on the communicator of `other`, sharing its
  // duplicate and its rank and size (no MPI call).
  static std::shared_ptr<DistGraph> on_same_communicator(const DistGraph& other);
  DistGraph(const DistGraph& other);
  DistGraph& operator=(const DistGraph&) = delete;
  ~DistGraph();

  // Collective. Splits n block rows evenly over the ranks; rank 0's block
  // sizes and adjacency (global indices per row, n of each) are broadcast.
  // Each rank's own scalars must fit in 32 bits, not the global count. In both
  // builders a neighbour listed several times in one row is kept once, so
  // every row holds each of its columns once (lattice-image neighbour lists
  // repeat a neighbour once per image).
  // `in_use`: vectors or matrices laid out on this graph still exist on this
  // rank; their storage would no longer match, so the rebuild is refused on
  // every rank.
  void construct_serial(int n, const std::vector<int>& block_sizes,
                        const std::vector<std::vector<int>>& adj, bool in_use = false);
  // Collective. Every rank brings its own rows: owned global indices (a
  // contiguous range, ranges in rank order), their block sizes and neighbours
  // (one of each per owned index).
  void construct_distributed(const std::vector<int>& owned, const std::vector<int>& block_sizes,
                             const std::vector<std::vector<int>>& adj, bool in_use = false);
  // The same, with row i's neighbours at ind[ptr[i]] .. ind[ptr[i + 1]]
  // (ptr has one entry per owned index and one more): no list per row.
  void construct_distributed(const std::vector<int>& owned, const std::vector<int>& block_sizes,
                             const std::vector<std::int64_t>& ptr, const std::vector<int>& ind, bool in_use = false);

  int find_owner(int gid) const;
  int get_local_index(int gid) const;
  // Global index of a local (owned or ghost) index; out_of_range past the ghosts.
  int global_index(int local) const;

  bool is_built() const { return !rank_offsets.empty(); }
  int n_owned() const { return static_cast<int>(owned_global_indices.size()); }
  int n_ghost() const { return static_cast<int>(ghost_global_indices.size()); }
  int n_local() const { return n_owned() + n_ghost(); }
  int global_count() const { return rank_offsets.empty() ? 0 : rank_offsets.back(); }
  // Owned scalars and owned plus ghost scalars (0 on an unbuilt graph).
  int owned_scalars() const { return block_offsets.empty() ? 0 : block_offsets[n_owned()]; }
  int local_scalars() const { return block_offsets.empty() ? 0 : block_offsets.back(); }
  // True when exchanges are local (one process): no MPI call is made.
  bool is_serial() const { return size < 2 || comm == MPI_COMM_NULL; }

 private:
  void construct_rows(const std::vector<int>& owned, const std::vector<int>& block_sizes, const RowSpans& rows,
                      bool in_use, std::size_t n_lists);
  void build_local(const std::vector<int>& owned_sizes, const RowSpans& rows, bool ghost_sizes_known,
                   const std::vector<int>& all_sizes);
  void fetch_ghost_sizes();
  void setup_exchange();
  // Runs the collective steps after the members have changed; when they
  // raise (on every rank alike), the graph is left unbuilt.
  void finish_or_reset(const std::function<void()>& steps);
};

inline int LocalIndexMap::local_of(int gid) const {
  const std::vector<int>& owned = g_->owned_global_indices;
  const int n_own = static_cast<int>(owned.size());
  if (n_own > 0 && gid >= owned[0] && gid - owned[0] < n_own) return gid - owned[0];
  const std::vector<int>& ghosts = g_->ghost_global_indices;
  const auto it = std::lower_bound(ghosts.begin(), ghosts.end(), gid);
  return it != ghosts.end() && *it == gid ? n_own + static_cast<int>(it - ghosts.begin()) : -1;
}

}  // namespace lorix
