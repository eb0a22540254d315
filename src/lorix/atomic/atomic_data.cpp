#include "lorix/atomic/atomic_data.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "lorix/graph/mpi_env.hpp"
#include "lorix/graph/rank_exchange.hpp"
#include "lorix/parallel/fresh_storage.hpp"
#include "lorix/parallel/team_size.hpp"
#include "lorix/vector/vector_support.hpp"

namespace lorix::atomic {

namespace {

std::string str(std::int64_t v) { return std::to_string(v); }

// The graph's ghost exchange pattern in blocks (one value per atom).
ExchangePlan block_plan(const DistGraph& g) {
  ExchangePlan plan;
  const auto widen = [](const std::vector<int>& v) { return std::vector<std::uint64_t>(v.begin(), v.end()); };
  plan.send_counts = widen(g.send_counts);
  plan.recv_counts = widen(g.recv_counts);
  plan.send_displs = widen(g.send_offsets);
  plan.recv_displs = widen(g.recv_offsets);
  return plan;
}

// Runs f(i) for i in [0, n) on the default team, split statically (on the
// calling thread below kParallelItems items); a failure (memory) on any
// thread is thrown here once the team is done.
template <typename F>
void on_threads(std::int64_t n, F&& f) {
  if (n <= 0) return;
  parallel_or_throw(threads_for(n), [&] {
    const ItemRange r = static_split(n, omp_get_thread_num(), omp_get_num_threads());
    for (std::int64_t i = r.begin; i < r.end; ++i) f(static_cast<int>(i));
  });
}

void check_constructor_arguments(int n_local, int n_global, int first, const std::vector<int>& atom_indices,
                                 const std::vector<int>& atom_types, const std::vector<AtomEdge>& edges,
                                 const std::vector<double>& cell, const std::vector<double>& positions) {
  const std::size_t n = static_cast<std::size_t>(std::max(n_local, 0));
  if (n_local < 0 || n_global < 0 || first < 0 || static_cast<std::int64_t>(first) + n_local > n_global)
    throw std::invalid_argument("AtomicData: owned atoms [" + str(first) + ", " + str(std::int64_t(first) + n_local) +
                                ") do not lie in the " + str(n_global) + " global atoms");
  if (atom_indices.size() != n || atom_types.size() != n || positions.size() != 3 * n)
    throw std::invalid_argument("AtomicData: " + str(n_local) + " atoms need as many input indices and types and " +
                                "3 coordinates each");
  if (cell.size() != 9) throw std::invalid_argument("Cell vector size must be 9.");
  for (int t : atom_types)
    if (t < 0) throw std::invalid_argument("AtomicData: negative atom type " + str(t));
  if (edges.size() > static_cast<std::size_t>(INT_MAX))
    throw std::overflow_error("AtomicData: " + str(edges.size()) + " edges of one process exceed the 32-bit range");
  std::atomic<bool> foreign{false};
  on_threads(static_cast<std::int64_t>(edges.size()), [&](int k) {
    if (edges[k].src < first || edges[k].src >= first + n_local) foreign.store(true, std::memory_order_relaxed);
  });
  if (foreign) throw std::runtime_error("Edge source not local");
}

// The positions of the edges of each owned atom, ascending: those of atom i
// are at(k) for k in [start[i], start[i + 1]). Edges that come grouped by
// source in ascending order (as the neighbour search and the distribution
// give them) are their own grouping; others are counted into place.
struct EdgesBySource {
  std::vector<std::int64_t> start;
  std::vector<int> order;  // empty when the edges are already grouped
  int at(std::int64_t k) const { return order.empty() ? static_cast<int>(k) : order[k]; }
};

EdgesBySource group_by_source(const std::vector<AtomEdge>& edges, int first, int n) {
  EdgesBySource g;
  g.start.assign(static_cast<std::size_t>(n) + 1, 0);
  const auto E = static_cast<std::int64_t>(edges.size());
  std::atomic<bool> grouped{true};
  on_threads(E - 1, [&](int k) {
    if (edges[k + 1].src < edges[k].src) grouped.store(false, std::memory_order_relaxed);
  });
  if (grouped) {
    // start[i]: the first edge whose source is at least first + i.
    on_threads(n + 1, [&](int i) {
      g.start[i] = std::lower_bound(edges.begin(), edges.end(), first + i,
                                    [](const AtomEdge& e, int v) { return e.src < v; }) -
                   edges.begin();
    });
    return g;
  }
  for (const AtomEdge& e : edges) ++g.start[e.src - first + 1];
  for (int i = 0; i < n; ++i) g.start[i + 1] += g.start[i];
  g.order.resize(edges.size());
  std::vector<std::int64_t> fill(g.start.begin(), g.start.end() - 1);
  for (std::int64_t k = 0; k < E; ++k) g.order[fill[edges[k].src - first]++] = static_cast<int>(k);
  return g;
}

}  // namespace

AtomicData::AtomicData(MPI_Comm c) : comm(c) {}

AtomicData::AtomicData(int n_local_in, int n_global_in, int first, std::vector<int> indices_in,
                       std::vector<int> types_in, std::vector<AtomEdge> edges_in, const std::vector<int>& type_norb_in,
                       const std::vector<double>& cell_in, const std::vector<double>& positions_in, MPI_Comm c)
    : first_global_index(first), n_local(n_local_in), n_global(n_global_in), comm(c) {
  std::tie(rank, size) = rank_and_size(comm);
  const bool serial = size < 2 || comm == MPI_COMM_NULL;
  DeferredError error;
  error.capture([&] {
    check_constructor_arguments(n_local, n_global, first, indices_in, types_in, edges_in, cell_in, positions_in);
  });
  int largest = 0;
  for (int t : types_in) largest = std::max(largest, t);
  int n_types = largest;
  if (!serial) MPI_Allreduce(&largest, &n_types, 1, MPI_INT, MPI_MAX, comm);
  n_types += 1;
  if (static_cast<int>(type_norb_in.size()) < n_types)
    error.note(ErrorKind::InvalidArgument, "type_norb has " + str(type_norb_in.size()) + " entries for " +
                                               str(n_types) + " atom types");
  // The graph's rows are built before the agreement: memory short on one
  // rank fails the constructor on every rank.
  // Row i: the neighbours of atom i and the atom itself, in edge order; the
  // graph sorts each row and drops repeated neighbours.
  std::vector<int> owned, sizes, row_ind;
  std::vector<std::int64_t> row_ptr;
  EdgesBySource by_source;
  if (!error.failed())
    error.capture([&] {
      type_norb.assign(type_norb_in.begin(), type_norb_in.begin() + n_types);
      owned.resize(static_cast<std::size_t>(n_local));
      sizes.resize(static_cast<std::size_t>(n_local));
      by_source = group_by_source(edges_in, first, n_local);
      row_ptr.resize(static_cast<std::size_t>(n_local) + 1);
      zeroed_on_threads(row_ind, edges_in.size() + static_cast<std::size_t>(n_local));
      on_threads(n_local + 1, [&](int i) { row_ptr[i] = by_source.start[i] + i; });
      on_threads(n_local, [&](int i) {
        owned[i] = first + i;
        sizes[i] = type_norb[types_in[i]];
        int* row = &row_ind[static_cast<std::size_t>(row_ptr[i])];
        for (std::int64_t k = by_source.start[i]; k < by_source.start[i + 1]; ++k)
          *row++ = edges_in[by_source.at(k)].dst;
        *row = first + i;
      });
    });
  error.agree(comm, size);
  // The graph keeps its own duplicate of comm, and so do the atoms from here
  // on: the caller may free its communicator once the call returns.
  graph = DistGraph::on_own_communicator(comm);
  comm = graph->comm;
  graph->construct_distributed(owned, sizes, row_ptr, row_ind);
  row_ind = {};
  row_ptr = {};

  const int n_all = n_local + graph->n_ghost();
  std::int64_t owned_total = 0, base = 0;
  for (int i = 0; i < n_local; ++i) owned_total += graph->block_sizes[i];
  if (!serial) {
    MPI_Exscan(&owned_total, &base, 1, MPI_LONG_LONG_INT, MPI_SUM, comm);
    if (rank == 0) base = 0;  // Exscan leaves rank 0's result undefined
  }
  // Every array of the atoms is sized here, and the first exchange agrees on
  // the outcome.
  DeferredError sized;
  sized.capture([&] {
    orbital_offsets.assign(graph->block_offsets.begin(), graph->block_offsets.begin() + n_all);
    global_orbital_offsets.assign(static_cast<std::size_t>(n_all), 0);
    on_threads(n_local, [&](int i) { global_orbital_offsets[i] = base + orbital_offsets[i]; });
    atom_types = std::move(types_in);
    atom_indices = std::move(indices_in);
    atom_types.resize(static_cast<std::size_t>(n_all));
    atom_indices.resize(static_cast<std::size_t>(n_all));
    pos_x.resize(static_cast<std::size_t>(n_all));
    pos_y.resize(static_cast<std::size_t>(n_all));
    pos_z.resize(static_cast<std::size_t>(n_all));
    on_threads(n_local, [&](int i) {
      pos_x[i] = positions_in[3 * i];
      pos_y[i] = positions_in[3 * i + 1];
      pos_z[i] = positions_in[3 * i + 2];
    });
    cell = cell_in;
    atom_edges.assign(static_cast<std::size_t>(n_local), {});
    on_threads(n_local, [&](int i) {
      auto& row = atom_edges[i];
      row.resize(static_cast<std::size_t>(by_source.start[i + 1] - by_source.start[i]));
      for (std::size_t k = 0; k < row.size(); ++k) row[k] = by_source.at(by_source.start[i] + static_cast<std::int64_t>(k));
    });
  });
  sync_ghost_values(global_orbital_offsets, sized);
  sync_ghost_values(atom_types);
  sync_ghost_values(atom_indices);
  sync_ghost_values(pos_x);
  sync_ghost_values(pos_y);
  sync_ghost_values(pos_z);

  // Edges to local indices, in the given order; a failure travels with the
  // edge count.
  edges = std::move(edges_in);
  n_local_edges = static_cast<int>(edges.size());
  DeferredError mapped;
  mapped.capture([&] {
    std::atomic<bool> unknown{false};
    on_threads(n_local_edges, [&](int j) {
      AtomEdge& e = edges[j];
      e.src -= first;
      const int l = e.dst >= first && e.dst < first + n_local ? e.dst - first : graph->get_local_index(e.dst);
      if (l < 0) unknown = true;
      e.dst = l;
    });
    if (unknown) throw std::out_of_range("Atom index out of range");
  });
  std::int64_t mine[2] = {n_local_edges, mapped.failed() ? 1 : 0};
  std::int64_t total[2] = {mine[0], mine[1]};
  if (!serial) MPI_Allreduce(mine, total, 2, MPI_LONG_LONG_INT, MPI_SUM, comm);
  if (total[1] != 0) mapped.agree(comm, size);
  n_global_edges = total[0];
}

template <typename V>
void AtomicData::sync_ghost_values(std::vector<V>& values, const DeferredError& pending) const {
  if (!graph) return;
  const DistGraph& g = *graph;
  std::vector<V> send;
  DeferredError failure;
  if (pending.failed()) failure.note(pending.kind, pending.message.c_str());
  if (!failure.failed())
    failure.capture([&] {
      send.resize(g.send_indices.size());
      for (std::size_t k = 0; k < send.size(); ++k) send[k] = values[g.send_indices[k]];
    });
  const std::vector<V> recv = exchange_planned(std::move(send), block_plan(g), comm, MPI_BYTE, &failure);
  for (std::size_t k = 0; k < g.recv_indices.size(); ++k) values[g.recv_indices[k]] = recv[k];
}

template void AtomicData::sync_ghost_values(std::vector<int>&, const DeferredError&) const;
template void AtomicData::sync_ghost_values(std::vector<double>&, const DeferredError&) const;
template void AtomicData::sync_ghost_values(std::vector<std::int64_t>&, const DeferredError&) const;

std::vector<double> AtomicData::positions() const {
  std::vector<double> out(3 * static_cast<std::size_t>(n_local));
  for (int i = 0; i < n_local; ++i) {
    out[3 * i] = pos_x[i];
    out[3 * i + 1] = pos_y[i];
    out[3 * i + 2] = pos_z[i];
  }
  return out;
}

std::vector<int> AtomicData::edge_index() const {
  if (!graph) return {};
  const std::size_t E = static_cast<std::size_t>(graph->adj_ptr[n_local]);
  std::vector<int> out(2 * E);
  for (int i = 0; i < n_local; ++i)
    for (int k = graph->adj_ptr[i]; k < graph->adj_ptr[i + 1]; ++k) {
      out[k] = i;
      out[E + k] = graph->adj_ind[k];
    }
  return out;
}

std::vector<int> AtomicData::edge_shift() const {
  if (!graph) return {};
  const std::size_t E = static_cast<std::size_t>(graph->adj_ptr[n_local]);
  std::vector<int> out(3 * E, 0);
  std::vector<std::tuple<int, int, int, int>> mine;
  for (int i = 0; i < n_local; ++i) {
    mine.clear();
    for (int j : atom_edges[i]) mine.emplace_back(edges[j].dst, edges[j].sx, edges[j].sy, edges[j].sz);
    // By neighbour, then shift: the first record of each neighbour is its
    // smallest shift. Rows and records are both ascending in the neighbour.
    std::sort(mine.begin(), mine.end());
    std::size_t r = 0;
    for (int k = graph->adj_ptr[i]; k < graph->adj_ptr[i + 1]; ++k) {
      const int col = graph->adj_ind[k];
      while (r < mine.size() && std::get<0>(mine[r]) < col) ++r;
      if (col == i || r == mine.size() || std::get<0>(mine[r]) != col) continue;  // the atom itself: no shift
      out[3 * k] = std::get<1>(mine[r]);
      out[3 * k + 1] = std::get<2>(mine[r]);
      out[3 * k + 2] = std::get<3>(mine[r]);
    }
  }
  return out;
}

}  // namespace lorix::atomic
