// AtomicData::from_points: rank 0 builds the neighbour lists, the atoms and
// their edges are scattered block by block, re-partitioned along a Morton
// curve over all processes, moved to their new owners and renumbered.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <parallel/algorithm>

#include "lorix/atomic/atomic_data.hpp"
#include "lorix/atomic/neighbor_list.hpp"
#include "lorix/graph/mpi_env.hpp"
#include "lorix/graph/rank_exchange.hpp"
#include "lorix/parallel/team_size.hpp"

namespace lorix::atomic {

namespace {

// One atom on the wire between processes.
struct AtomRecord {
  double x, y, z;
  std::int32_t type;
  std::int32_t input_index;
  std::int32_t old_global;  // index in the serial Morton order
  std::int32_t unused;      // keeps the record free of padding bytes
};
static_assert(sizeof(AtomRecord) == 40, "AtomRecord is sent as raw bytes");

struct RankedMortonKey {
  std::uint64_t key;
  std::int32_t rank;
  std::int32_t local;
};
static_assert(sizeof(RankedMortonKey) == 16, "RankedMortonKey is sent as raw bytes");

bool is_serial(MPI_Comm comm, int P) { return P < 2 || comm == MPI_COMM_NULL; }

// Runs f(t, begin, end) on share t of the even shares of [0, n), one per
// thread; f must not throw.
template <typename F>
void on_shares(std::int64_t n, int threads, F&& f) {
  if (n <= 0) return;
#pragma omp parallel for num_threads(threads) schedule(static, 1)
  for (int t = 0; t < threads; ++t) f(t, n * t / threads, n * (t + 1) / threads);
}

// Runs f(i) for i in [0, n) on all threads from kParallelItems items.
template <typename F>
void for_each_item(std::int64_t n, F&& f) {
  on_shares(n, threads_for(n), [&](int, std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) f(i);
  });
}

// Moves items to their destination ranks, each rank's items in ascending
// local order; returns what arrived, by source rank, then sender order. A
// failure of this rank (`failure`, noted before or while packing) is raised
// on every rank before anything moves.
template <typename V>
std::vector<V> route(MPI_Comm comm, int P, std::vector<V> items, const std::vector<int>& dest_of_item,
                     DeferredError& failure) {
  if (is_serial(comm, P)) {
    failure.agree(comm, P);
    return items;
  }
  // Each thread counts its share of the items per destination; its items
  // then go after those of the shares before it, so the packing is the
  // one of a single pass in item order.
  const auto n = static_cast<std::int64_t>(items.size());
  const int threads = threads_for(n);
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(P), 0), by_share;
  if (!failure.failed())
    failure.capture([&] {
      by_share.assign(static_cast<std::size_t>(threads) * P, 0);
      on_shares(n, threads, [&](int t, std::int64_t b, std::int64_t e) {
        std::uint64_t* mine = &by_share[static_cast<std::size_t>(t) * P];
        for (std::int64_t k = b; k < e; ++k) ++mine[dest_of_item[static_cast<std::size_t>(k)]];
      });
      for (int t = 0; t < threads; ++t)
        for (int d = 0; d < P; ++d) counts[d] += by_share[static_cast<std::size_t>(t) * P + d];
    });
  const ExchangePlan plan = plan_exchange(comm, P, counts);
  std::vector<V> packed;
  if (!failure.failed())
    failure.capture([&] {
      packed.resize(items.size());
      for (int d = 0; d < P; ++d) {
        std::uint64_t at = plan.send_displs[d];
        for (int t = 0; t < threads; ++t) {
          const std::uint64_t c = by_share[static_cast<std::size_t>(t) * P + d];
          by_share[static_cast<std::size_t>(t) * P + d] = at;
          at += c;
        }
      }
      on_shares(n, threads, [&](int t, std::int64_t b, std::int64_t e) {
        std::uint64_t* fill = &by_share[static_cast<std::size_t>(t) * P];
        for (std::int64_t k = b; k < e; ++k) packed[fill[dest_of_item[static_cast<std::size_t>(k)]]++] = items[k];
      });
    });
  items = {};
  return exchange_planned(std::move(packed), plan, comm, MPI_BYTE, &failure);
}

// Rank 0 sends each rank p its run of `counts[p]` items of `items` (packed in
// rank order); other ranks send nothing. A failure `pending` on rank 0 is
// raised on every rank before anything moves.
template <typename V>
std::vector<V> scatter_runs(MPI_Comm comm, int P, int rank, std::vector<V> items,
                            const std::vector<std::uint64_t>& counts, const DeferredError& pending = DeferredError{}) {
  if (is_serial(comm, P)) {
    pending.agree(comm, P);
    return items;
  }
  std::vector<std::uint64_t> send(static_cast<std::size_t>(P), 0);
  if (rank == 0 && !pending.failed()) send = counts;
  return exchange_planned(std::move(items), plan_exchange(comm, P, send), comm, MPI_BYTE, &pending);
}

// Every rank's owner of each of its atoms in the global Morton order: keys
// over the global bounding box, sorted on rank 0, split into even blocks.
std::vector<int> morton_owners(MPI_Comm comm, int P, int rank, int N, const std::vector<AtomRecord>& atoms) {
  double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
  for (const AtomRecord& a : atoms) {
    const double p[3] = {a.x, a.y, a.z};
    for (int k = 0; k < 3; ++k) {
      if (p[k] < lo[k]) lo[k] = p[k];
      if (p[k] > hi[k]) hi[k] = p[k];
    }
  }
  double glo[3], ghi[3];
  MPI_Allreduce(lo, glo, 3, MPI_DOUBLE, MPI_MIN, comm);
  MPI_Allreduce(hi, ghi, 3, MPI_DOUBLE, MPI_MAX, comm);
  const double extent[3] = {ghi[0] - glo[0] + 1e-9, ghi[1] - glo[1] + 1e-9, ghi[2] - glo[2] + 1e-9};
  // Each local step's failure (memory) is raised on every rank by the
  // exchange that follows it.
  DeferredError failure;
  std::vector<RankedMortonKey> keys;
  failure.capture([&] {
    keys.resize(atoms.size());
    for_each_item(static_cast<std::int64_t>(atoms.size()), [&](std::int64_t i) {
      const double p[3] = {atoms[i].x, atoms[i].y, atoms[i].z};
      keys[i] = {morton_key(p, glo, extent, 2097151.0), rank, static_cast<std::int32_t>(i)};
    });
  });
  std::vector<std::uint64_t> to_root(static_cast<std::size_t>(P), 0);
  to_root[0] = keys.size();
  const ExchangePlan gather = plan_exchange(comm, P, to_root);
  std::vector<RankedMortonKey> all = exchange_planned(std::move(keys), gather, comm, MPI_BYTE, &failure);

  std::vector<int> table;  // rank 0: owner of every gathered record, in gathered order
  std::vector<std::uint64_t> back(static_cast<std::size_t>(P), 0);
  if (rank == 0)
    failure.capture([&] {
      // Equal keys (coinciding quantised positions) keep sender order; no
      // two records are alike, so any sort gives the one order.
      const auto before = [](const RankedMortonKey& u, const RankedMortonKey& v) {
        return std::tie(u.key, u.rank, u.local) < std::tie(v.key, v.rank, v.local);
      };
      if (threads_for(static_cast<std::int64_t>(all.size())) > 1)
        __gnu_parallel::sort(all.begin(), all.end(), before);
      else
        std::sort(all.begin(), all.end(), before);
      table.assign(all.size(), 0);
      // Place l goes to the rank of the even split whose block holds it.
      const std::int64_t base = N / P, rem = N % P;
      for_each_item(static_cast<std::int64_t>(all.size()), [&](std::int64_t l) {
        const std::int64_t p = l < rem * (base + 1) ? l / (base + 1) : rem + (l - rem * (base + 1)) / base;
        const RankedMortonKey& r = all[static_cast<std::size_t>(l)];
        table[gather.recv_displs[r.rank] + r.local] = static_cast<int>(p);
      });
      back = gather.recv_counts;
    });
  return exchange_planned(std::move(table), plan_exchange(comm, P, back), comm, MPI_BYTE, &failure);
}

}  // namespace

std::unique_ptr<AtomicData> AtomicData::from_points(const std::vector<double>& pos, const std::vector<int>& z,
                                                    const std::vector<double>& cell, const std::vector<bool>& pbc,
                                                    const std::vector<double>& r_max, std::vector<int> type_norb,
                                                    MPI_Comm comm) {
  int rank = 0, P = 1;
  std::tie(rank, P) = rank_and_size(comm);
  const bool serial = is_serial(comm, P);

  // Rank 0 checks and builds; its failure reaches every rank before any
  // other exchange, so nobody waits for data that will not come.
  NeighborLists lists;
  DeferredError error;
  if (rank == 0) error.capture([&] { lists = build_neighbor_lists(P, pos, z, cell, pbc, r_max, std::move(type_norb)); });
  error.agree(comm, P);

  int N = rank == 0 ? static_cast<int>(z.size()) : 0;
  if (!serial) MPI_Bcast(&N, 1, MPI_INT, 0, comm);
  if (N == 0) return std::make_unique<AtomicData>(comm);

  std::vector<int> norb = std::move(lists.type_norb);
  int n_types = static_cast<int>(norb.size());
  if (!serial) {
    MPI_Bcast(&n_types, 1, MPI_INT, 0, comm);
    norb.resize(static_cast<std::size_t>(n_types));
    MPI_Bcast(norb.data(), n_types, MPI_INT, 0, comm);
  }

  // The serial blocks: rank p receives atoms displacements[p] .. [p + 1].
  std::vector<AtomRecord> block;
  std::vector<std::uint64_t> atom_counts(static_cast<std::size_t>(P), 0);
  if (rank == 0)
    error.capture([&] {
      for (int p = 0; p < P; ++p) atom_counts[p] = static_cast<std::uint64_t>(lists.counts[p]);
      block.resize(static_cast<std::size_t>(N));
      for_each_item(N, [&](std::int64_t l) {
        block[l] = {lists.positions[3 * l], lists.positions[3 * l + 1], lists.positions[3 * l + 2],
                    lists.types[l], lists.input_indices[l], static_cast<std::int32_t>(l), 0};
      });
      lists.positions = {};
      lists.types = {};
      lists.input_indices = {};
    });
  block = scatter_runs(comm, P, rank, std::move(block), atom_counts, error);
  std::vector<AtomEdge> edges = scatter_runs(comm, P, rank, std::move(lists.edges), lists.edge_counts);

  const int n_block = static_cast<int>(block.size());
  std::vector<int> block_counts(static_cast<std::size_t>(P), n_block);
  if (!serial) MPI_Allgather(&n_block, 1, MPI_INT, block_counts.data(), 1, MPI_INT, comm);
  int first = 0;
  for (int p = 0; p < rank; ++p) first += block_counts[p];
  collective_check(comm, P, [&] {
    std::atomic<bool> mismatch{false};
    for_each_item(static_cast<std::int64_t>(edges.size()), [&](std::int64_t k) {
      if (edges[k].src < first || edges[k].src >= first + n_block) mismatch.store(true, std::memory_order_relaxed);
    });
    if (mismatch) throw std::runtime_error("Edge source mismatch");
  });

  // The new atoms' arrays; on several processes they are sized with the
  // renumbering tables, in one agreed step.
  std::vector<int> input_indices, types;
  std::vector<double> positions;
  const auto size_atoms = [&] {
    input_indices.resize(block.size());
    types.resize(block.size());
    positions.resize(3 * block.size());
  };
  int first_new = 0;
  if (!serial) {
    const std::vector<int> dest = morton_owners(comm, P, rank, N, block);
    DeferredError failure;
    std::vector<int> edge_dest;
    failure.capture([&] {
      edge_dest.resize(edges.size());
      for_each_item(static_cast<std::int64_t>(edges.size()),
                    [&](std::int64_t k) { edge_dest[k] = dest[edges[k].src - first]; });
    });
    block = route(comm, P, std::move(block), dest, failure);
    edges = route(comm, P, std::move(edges), edge_dest, failure);

    // New global index = place in the received order, ranks in order.
    const int n_new = static_cast<int>(block.size());
    std::vector<int> new_counts(static_cast<std::size_t>(P)), displs(static_cast<std::size_t>(P) + 1, 0);
    MPI_Allgather(&n_new, 1, MPI_INT, new_counts.data(), 1, MPI_INT, comm);
    for (int p = 0; p < P; ++p) displs[p + 1] = displs[p] + new_counts[p];
    std::vector<int> old_mine, old_of_new, new_of_old;
    collective_check(comm, P, [&] {
      old_mine.resize(static_cast<std::size_t>(n_new));
      old_of_new.resize(static_cast<std::size_t>(N));
      new_of_old.resize(static_cast<std::size_t>(N));
      size_atoms();
    });
    for_each_item(n_new, [&](std::int64_t i) { old_mine[i] = block[i].old_global; });
    MPI_Allgatherv(old_mine.data(), n_new, MPI_INT, old_of_new.data(), new_counts.data(), displs.data(), MPI_INT,
                   comm);
    for_each_item(N, [&](std::int64_t g) { new_of_old[old_of_new[g]] = static_cast<int>(g); });
    for_each_item(static_cast<std::int64_t>(edges.size()), [&](std::int64_t k) {
      edges[k].src = new_of_old[edges[k].src];
      edges[k].dst = new_of_old[edges[k].dst];
    });
    first_new = displs[rank];
  } else {
    size_atoms();
  }

  std::vector<double> cell_all = rank == 0 ? cell : std::vector<double>(9, 0.0);
  if (!serial) MPI_Bcast(cell_all.data(), 9, MPI_DOUBLE, 0, comm);

  const int n_own = static_cast<int>(block.size());
  for_each_item(n_own, [&](std::int64_t i) {
    input_indices[i] = block[i].input_index;
    types[i] = block[i].type;
    positions[3 * i] = block[i].x;
    positions[3 * i + 1] = block[i].y;
    positions[3 * i + 2] = block[i].z;
  });
  block = {};
  return std::make_unique<AtomicData>(n_own, N, first_new, std::move(input_indices), std::move(types),
                                      std::move(edges), norb, cell_all, positions, comm);
}

}  // namespace lorix::atomic
