#pragma once
// The serial neighbour-list builder behind AtomicData::from_points: atoms of
// a periodic (or partly periodic) cell to full neighbour lists by cell lists,
// ordered along a Morton curve and cut into one contiguous block per process.
// Runs on one process and makes no MPI call.
#include <cstdint>
#include <string>
#include <vector>

#include "lorix/atomic/atomic_data.hpp"

namespace lorix::atomic {

struct NeighborLists {
  // Atoms in Morton order (global index = position in this order).
  std::vector<double> positions;  // x, y, z per atom, as given
  std::vector<int> types;
  std::vector<int> input_indices;
  std::vector<int> counts;         // atoms per process
  std::vector<int> displacements;  // nranks + 1 prefix sums of counts
  // Every edge, with global src and dst, grouped by source in global order
  // (so process p's edges are a contiguous run of edge_counts[p] records).
  std::vector<AtomEdge> edges;
  std::vector<std::uint64_t> edge_counts;
  std::vector<int> type_norb;  // the given one, or one orbital per type when it was empty
};

// Checks the arguments (std::invalid_argument with the reason) and builds the
// lists for `nranks` processes. Two atoms, or an atom and an image of an atom,
// are joined when their distance is at most the sum of their type radii plus
// 1e-9; no pair is searched when no radius is positive.
NeighborLists build_neighbor_lists(int nranks, const std::vector<double>& pos, const std::vector<int>& z,
                                   const std::vector<double>& cell, const std::vector<bool>& pbc,
                                   const std::vector<double>& r_max, std::vector<int> type_norb);

// Bin counts per axis for the given widths (distances between opposite cell
// faces) and bin width, capped so that their product stays in proportion to
// the atom count. Exposed for its tests.
std::vector<int> bin_counts(const double widths[3], double bin_width, std::int64_t n_atoms);

// Morton key of a point quantised to `scale` steps per axis over the box
// [lo, lo + extent): bit b of the x, y and z steps to bits 3b, 3b+1, 3b+2.
std::uint64_t morton_key(const double p[3], const double lo[3], const double extent[3], double scale);

// The bytes the memory cgroups of this process leave (limit less usage, the
// least over its cgroup and the ancestors that set a limit, in the unified
// hierarchy and in v1's memory controller); infinity where none is set. The
// paths are /proc/self/cgroup and /proc/self/mountinfo; exposed for its tests.
double cgroup_memory_left(const std::string& proc_cgroup, const std::string& mountinfo);

}  // namespace lorix::atomic
