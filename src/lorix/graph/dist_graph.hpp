#pragma once
// DistGraph: the block-row layout shared by every distributed object. Each
// process owns a contiguous range of global block indices (ranges in rank
// order) and holds as ghosts the blocks of other processes that its rows touch.
#include <mpi.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "lorix/graph/mpi_env.hpp"

namespace lorix {

class DistGraph {
 public:
  MPI_Comm comm = MPI_COMM_NULL;
  int rank = 0;
  int size = 1;

  std::vector<int> owned_global_indices;
  std::vector<int> ghost_global_indices;
  std::map<int, int> global_to_local;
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
  void build_local(const std::vector<int>& owned_sizes,
                   const std::vector<const std::vector<int>*>& rows, bool ghost_sizes_known,
                   const std::vector<int>& all_sizes);
  void fetch_ghost_sizes();
  void setup_exchange();
  // Runs the collective steps after the members have changed; when they
  // raise (on every rank alike), the graph is left unbuilt.
  void finish_or_reset(const std::function<void()>& steps);
};

}  // namespace lorix
