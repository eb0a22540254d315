#pragma once
// AtomicData: the atoms of one process together with the distributed graph
// of their neighbour relations. Every atom is one block of the graph, of its
// type's orbital count; neighbours owned elsewhere are ghosts, with their
// positions and types.
//
// Ownership: the graph is shared-owned like every graph of the library, so a
// vector, matrix or image container built on it keeps it alive. Python holds
// an AtomicData by std::shared_ptr too, so objects that read its atoms can
// hold it. The class is not copyable (a copy would be a second owner of the
// same atoms with no purpose).
#include <mpi.h>

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "lorix/graph/dist_graph.hpp"

namespace lorix::atomic {

// An edge from atom `src` to the image of atom `dst` displaced by
// sx*a + sy*b + sz*c (a, b, c the rows of the cell). In an AtomicData, src
// is the local index of an owned atom and dst a local index (owned or ghost);
// while the atoms are being distributed both are global indices.
struct AtomEdge {
  // Made without values, an edge is left unset: lists of millions of edges
  // are sized first and then filled on threads, and zeroing them first would
  // be one thread's pass over all their pages.
  AtomEdge() noexcept {}
  constexpr AtomEdge(std::int32_t s, std::int32_t d, std::int32_t x, std::int32_t y, std::int32_t z) noexcept
      : src(s), dst(d), sx(x), sy(y), sz(z) {}
  std::int32_t src;
  std::int32_t dst;
  std::int32_t sx;
  std::int32_t sy;
  std::int32_t sz;
};
static_assert(sizeof(AtomEdge) == 20, "AtomEdge travels as five packed int32");
static_assert(std::is_trivially_copyable<AtomEdge>::value, "AtomEdge travels as bytes");

class AtomicData {
 public:
  std::shared_ptr<DistGraph> graph;  // null in an empty object

  // Per local atom, owned atoms first, then the graph's ghosts in its order.
  std::vector<int> atom_types;    // type index: position of the atomic number among the distinct ones, ascending
  std::vector<int> atom_indices;  // row of the atom in the positions given to from_points on rank 0
  std::vector<double> pos_x, pos_y, pos_z;  // Cartesian coordinates as given

  std::vector<int> type_norb;  // orbitals per type index
  std::vector<double> cell;    // 9 values, rows are the lattice vectors a, b, c; empty in an empty object

  std::vector<AtomEdge> edges;                // edges whose source is owned here
  std::vector<std::vector<int>> atom_edges;   // per owned atom: positions in `edges` of its edges, ascending

  int first_global_index = 0;  // global index of owned atom 0
  int n_local = 0;             // owned atoms
  int n_global = 0;            // atoms on all processes
  int n_local_edges = 0;       // entries of `edges`
  std::int64_t n_global_edges = 0;

  std::vector<int> orbital_offsets;                 // per local atom: block offset among the local blocks
  std::vector<std::int64_t> global_orbital_offsets;  // per local atom: global scalar offset of its first orbital

  MPI_Comm comm = MPI_COMM_NULL;  // the graph's (own duplicate when built), never freed here
  int rank = 0;
  int size = 1;

  // The empty object: no graph, no atoms, rank 0 and size 1 whatever `comm`
  // is (the communicator is kept but not queried).
  explicit AtomicData(MPI_Comm comm);

  // Collective over comm. This process owns the global atoms
  // [first_global_index, first_global_index + n_local), in the given order.
  // `edges` carry global src and dst; every src must be owned here. Sizes:
  // atom_indices and atom_types n_local, positions 3 * n_local (x, y, z per
  // atom), cell 9, type_norb at least 1 + the largest type on any process.
  AtomicData(int n_local, int n_global, int first_global_index, std::vector<int> atom_indices,
             std::vector<int> atom_types, std::vector<AtomEdge> edges, const std::vector<int>& type_norb,
             const std::vector<double>& cell, const std::vector<double>& positions, MPI_Comm comm);

  AtomicData(const AtomicData&) = delete;
  AtomicData& operator=(const AtomicData&) = delete;
  AtomicData(AtomicData&&) = default;
  AtomicData& operator=(AtomicData&&) = default;
  ~AtomicData() = default;

  // Collective over comm: the atoms given on rank 0 (x, y, z per atom; atomic
  // numbers; 9 cell values with the lattice vectors as rows; 3 periodic flags;
  // a radius per type; orbitals per type, empty meaning one each) become the
  // atoms of every process with their neighbour graph. Two atoms (or an atom
  // and an image) are neighbours when their distance is at most the sum of
  // their type radii plus 1e-9. Only rank 0's arguments are read. No atoms:
  // every process gets the empty object.
  static std::unique_ptr<AtomicData> from_points(const std::vector<double>& pos, const std::vector<int>& z,
                                                 const std::vector<double>& cell, const std::vector<bool>& pbc,
                                                 const std::vector<double>& r_max, std::vector<int> type_norb,
                                                 MPI_Comm comm);

  bool empty() const { return graph == nullptr; }
  int n_ghost() const { return graph ? graph->n_ghost() : 0; }

  // Collective: the ghost entries of a per-atom vector (one entry per local
  // atom) receive their owners' values. A failure `pending` on any rank (or
  // one met here) is raised on every rank before anything moves.
  template <typename V>
  void sync_ghost_values(std::vector<V>& values, const DeferredError& pending = DeferredError{}) const;

  // Owned atoms' x, y, z, atom after atom (3 * n_local values).
  std::vector<double> positions() const;
  // The graph's owned adjacency as pairs (owned atom, local neighbour), E of
  // them: all sources first (row 0 of a 2 x E array), then all neighbours.
  std::vector<int> edge_index() const;
  // The lattice shift of each pair of edge_index, in the same order (E rows
  // of sx, sy, sz): (0, 0, 0) for an atom's pair with itself, the shift of
  // the edge for a neighbour reached through one image, and the smallest
  // shift in lexicographic order for one reached through several images.
  std::vector<int> edge_shift() const;
};

}  // namespace lorix::atomic
