#include "lorix/graph/dist_graph.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <tuple>

#include <parallel/algorithm>

#include "lorix/graph/mpi_env.hpp"
#include "lorix/parallel/fresh_storage.hpp"
#include "lorix/parallel/team_size.hpp"

namespace lorix {

namespace {

std::vector<int> prefix_sums(const std::vector<int>& counts) {
  std::vector<int> out(counts.size() + 1, 0);
  for (std::size_t i = 0; i < counts.size(); ++i) out[i + 1] = out[i] + counts[i];
  return out;
}

// Alltoall of one int per rank, or a copy on one process.
std::vector<int> exchange_counts(const DistGraph& g, const std::vector<int>& counts) {
  if (g.is_serial()) return counts;
  std::vector<int> incoming(counts.size(), 0);
  MPI_Alltoall(counts.data(), 1, MPI_INT, incoming.data(), 1, MPI_INT, g.comm);
  return incoming;
}

// Alltoallv of int lists packed by rank, or a copy on one process.
std::vector<int> exchange_lists(const DistGraph& g, const std::vector<int>& packed,
                                const std::vector<int>& send_counts,
                                const std::vector<int>& recv_counts) {
  if (g.is_serial()) return packed;
  std::vector<int> sdispl, rdispl, out;
  // The receive buffer can fail on one rank only: agreed before the exchange.
  collective_check(g.comm, g.size, [&] {
    sdispl = prefix_sums(send_counts);
    rdispl = prefix_sums(recv_counts);
    out.resize(static_cast<std::size_t>(rdispl.back()));
  });
  MPI_Alltoallv(packed.data(), send_counts.data(), sdispl.data(), MPI_INT, out.data(),
                recv_counts.data(), rdispl.data(), MPI_INT, g.comm);
  return out;
}

// Even split of n rows: the first n mod P ranks take one row more.
std::vector<int> even_split(int n, int P) {
  std::vector<int> offsets(static_cast<std::size_t>(P) + 1, 0);
  const int q = n / P, r = n % P;
  for (int p = 0; p < P; ++p) offsets[p + 1] = offsets[p] + q + (p < r ? 1 : 0);
  return offsets;
}

// Runs body(t, begin, end) on share t of `threads` even shares of [0, n);
// the first failure in share order is rethrown here once all are done.
template <typename F>
void on_row_ranges(std::int64_t n, int threads, F&& body) {
  if (n <= 0) return;
  if (threads == 1) return body(0, std::int64_t{0}, n);
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(threads));
#pragma omp parallel num_threads(threads)
  {
    const int t = omp_get_thread_num(), nt = omp_get_num_threads();
    try {
      body(t, n * t / nt, n * (t + 1) / nt);
    } catch (...) {
      failures[static_cast<std::size_t>(t)] = std::current_exception();
    }
  }
  for (const std::exception_ptr& f : failures)
    if (f) std::rethrow_exception(f);
}

// The first r in [0, n) for which bad(r) holds, or -1: what a loop in row
// order would stop at, found on all threads.
template <typename F>
std::int64_t first_bad_row(std::int64_t n, F&& bad) {
  std::atomic<std::int64_t> first{n};
  on_row_ranges(n, threads_for(n), [&](int, std::int64_t b, std::int64_t e) {
    for (std::int64_t r = b; r < e && r < first.load(std::memory_order_relaxed); ++r)
      if (bad(r)) {
        std::int64_t seen = first.load();
        while (r < seen && !first.compare_exchange_weak(seen, r)) {
        }
        return;
      }
  });
  return first.load() == n ? -1 : first.load();
}

// out[0] = 0, out[r + 1] = out[r] + count(r): each thread sums a share,
// then writes that same share from its offset (the sums are exact).
template <typename T, typename F>
void prefix_sums_of(std::int64_t n, std::vector<T>& out, F&& count) {
  out.assign(static_cast<std::size_t>(n) + 1, 0);
  const int threads = threads_for(n);
  if (threads == 1) {
    for (std::int64_t r = 0; r < n; ++r) out[static_cast<std::size_t>(r) + 1] = out[static_cast<std::size_t>(r)] + count(r);
    return;
  }
  std::vector<T> part(static_cast<std::size_t>(threads) + 1, 0);
  const auto share = [&](int t, std::int64_t& b, std::int64_t& e) {
    b = n * t / threads;
    e = n * (t + 1) / threads;
  };
#pragma omp parallel for num_threads(threads) schedule(static, 1)
  for (int t = 0; t < threads; ++t) {
    std::int64_t b, e;
    share(t, b, e);
    T sum = 0;
    for (std::int64_t r = b; r < e; ++r) sum += count(r);
    part[static_cast<std::size_t>(t) + 1] = sum;
  }
  for (int t = 0; t < threads; ++t) part[t + 1] += part[t];
#pragma omp parallel for num_threads(threads) schedule(static, 1)
  for (int t = 0; t < threads; ++t) {
    std::int64_t b, e;
    share(t, b, e);
    T sum = part[static_cast<std::size_t>(t)];
    for (std::int64_t r = b; r < e; ++r) out[static_cast<std::size_t>(r) + 1] = sum += count(r);
  }
}

std::string range_text(long long lo, long long hi) {
  return "[" + std::to_string(lo) + ", " + std::to_string(hi) + ")";
}

// Refuses the first neighbour outside [0, n) in row order; row_gid(r) is
// the global index that row r is named by.
template <typename G>
void check_neighbours(const char* who, const RowSpans& rows, G&& row_gid, int n) {
  const auto outside = [n](int v) { return v < 0 || v >= n; };
  const std::int64_t r = first_bad_row(rows.n, [&](std::int64_t q) {
    return std::any_of(rows.begin(static_cast<int>(q)), rows.end(static_cast<int>(q)), outside);
  });
  if (r < 0) return;
  const int v = *std::find_if(rows.begin(static_cast<int>(r)), rows.end(static_cast<int>(r)), outside);
  throw std::runtime_error(std::string(who) + ": adjacency index " + std::to_string(v) + " of row " +
                           std::to_string(row_gid(r)) + " is outside " + range_text(0, n));
}

void check_block_size(const char* who, int bs, long long gid) {
  if (bs < 0)
    throw std::runtime_error(std::string(who) + ": negative block size " + std::to_string(bs) +
                             " for block " + std::to_string(gid));
}

void check_not_in_use(bool in_use) {
  if (in_use)
    throw std::runtime_error(
        "DistGraph: cannot rebuild a graph that vectors or matrices still use; build a new DistGraph");
}

}  // namespace

DistGraph::DistGraph(MPI_Comm c) : comm(c) { std::tie(rank, size) = rank_and_size(comm); }

std::shared_ptr<DistGraph> DistGraph::on_own_communicator(MPI_Comm c) {
  if (c == MPI_COMM_NULL || c == MPI_COMM_WORLD || c == MPI_COMM_SELF || !mpi_running())
    return std::make_shared<DistGraph>(c);
  auto owner = std::make_shared<const OwnedComm>(c);
  auto g = std::make_shared<DistGraph>(owner->get());
  g->comm_owner = std::move(owner);
  return g;
}

std::shared_ptr<DistGraph> DistGraph::on_same_communicator(const DistGraph& other) {
  // Rank and size are copied, not asked of MPI: after finalisation a rebuild
  // still knows it spans several processes, and its first collective step
  // refuses it on every rank alike, while a one-process rebuild still runs.
  auto g = std::make_shared<DistGraph>();
  g->comm = other.comm;
  g->rank = other.rank;
  g->size = other.size;
  g->comm_owner = other.comm_owner;
  return g;
}

DistGraph::DistGraph(const DistGraph& o)
    : comm(o.comm),
      rank(o.rank),
      size(o.size),
      owned_global_indices(o.owned_global_indices),
      ghost_global_indices(o.ghost_global_indices),
      block_sizes(o.block_sizes),
      adj_ptr(o.adj_ptr),
      adj_ind(o.adj_ind),
      send_counts(o.send_counts),
      recv_counts(o.recv_counts),
      send_indices(o.send_indices),
      recv_indices(o.recv_indices),
      rank_offsets(o.rank_offsets),
      block_offsets(o.block_offsets),
      send_scalar_counts(o.send_scalar_counts),
      recv_scalar_counts(o.recv_scalar_counts),
      send_scalar_offsets(o.send_scalar_offsets),
      recv_scalar_offsets(o.recv_scalar_offsets),
      send_offsets(o.send_offsets),
      recv_offsets(o.recv_offsets),
      aux_comm(MPI_COMM_NULL),
      comm_owner(o.comm_owner) {}

DistGraph::~DistGraph() {
  if (aux_comm != MPI_COMM_NULL && mpi_running()) MPI_Comm_free(&aux_comm);
}

int DistGraph::find_owner(int gid) const {
  if (rank_offsets.empty()) throw std::runtime_error("Graph not constructed");
  auto it = std::upper_bound(rank_offsets.begin(), rank_offsets.end(), gid);
  return static_cast<int>(it - rank_offsets.begin()) - 1;
}

int DistGraph::get_local_index(int gid) const { return global_to_local.local_of(gid); }

int DistGraph::global_index(int local) const {
  if (local < 0 || local >= n_local()) throw std::out_of_range("Local index out of range");
  return local < n_owned() ? owned_global_indices[local] : ghost_global_indices[local - n_owned()];
}

void DistGraph::construct_serial(int n, const std::vector<int>& sizes_in,
                                 const std::vector<std::vector<int>>& adj, bool in_use) {
  static const char* who = "DistGraph::construct_serial";
  // Every rank must split the same n; rank 0's lists must describe n blocks.
  int n_min = n, n_max = n;
  if (!is_serial()) {
    require_mpi_not_finalized();
    // ~n orders the values backwards as -n does, without overflowing at INT_MIN.
    int pair[2] = {n, ~n}, red[2] = {0, 0};
    MPI_Allreduce(pair, red, 2, MPI_INT, MPI_MIN, comm);
    n_min = red[0];
    n_max = ~red[1];
  }
  collective_check(comm, size, [&] {
    check_not_in_use(in_use);
    if (n < 0) throw std::runtime_error(std::string(who) + ": negative block count n = " + std::to_string(n));
    if (n_min != n_max)
      throw std::runtime_error(std::string(who) + ": n differs across ranks (from " +
                               std::to_string(n_min) + " to " + std::to_string(n_max) + ")");
    if (rank != 0) return;
    if (static_cast<long long>(sizes_in.size()) != n) throw std::runtime_error("Invalid block sizes size");
    for (int g = 0; g < n; ++g) check_block_size(who, sizes_in[g], g);
    // Scalars are indexed per process: only each rank's own rows need to fit
    // in 32 bits (their ghosts are checked with the exchange pattern).
    const std::vector<int> split = even_split(n, size);
    for (int p = 0; p < size; ++p) {
      long long owned_total = 0;
      for (int g = split[p]; g < split[p + 1]; ++g) owned_total += sizes_in[g];
      if (owned_total > INT_MAX)
        throw std::overflow_error(std::string(who) + ": " + std::to_string(owned_total) + " owned scalars of rank " +
                                  std::to_string(p) + " exceed the 32-bit index range");
    }
    // A row past a short list would silently get no block, not even its
    // diagonal; a row past n would be dropped.
    if (static_cast<long long>(adj.size()) != n)
      throw std::runtime_error("Invalid adjacency size: " + std::to_string(adj.size()) + " rows for n = " +
                               std::to_string(n));
    RowSpans lists;
    lists.lists = &adj;
    lists.n = n;
    check_neighbours(who, lists, [](std::int64_t r) { return r; }, n);
    std::size_t flat_total = 0;
    for (const auto& row : adj) flat_total += row.size();
    if (flat_total > INT_MAX)
      throw std::overflow_error(std::string(who) + ": " + std::to_string(flat_total) +
                                " adjacency entries exceed the 32-bit index range");
  });

  const std::vector<int> offsets = even_split(n, size);

  // Every allocation between two collective steps can fail on one rank
  // only: each group of them is agreed before the next step.
  std::vector<int> all_sizes, flat, starts;
  collective_check(comm, size, [&] {
    all_sizes = rank == 0 ? sizes_in : std::vector<int>(static_cast<std::size_t>(n), 0);
    if (rank == 0) {
      // Below 2^31 entries (checked above): the int starts cannot overflow.
      prefix_sums_of(n, starts, [&](std::int64_t g) { return static_cast<int>(adj[static_cast<std::size_t>(g)].size()); });
      flat.resize(static_cast<std::size_t>(starts[n]));
      on_row_ranges(n, threads_for(n), [&](int, std::int64_t b, std::int64_t e) {
        for (auto g = static_cast<std::size_t>(b); g < static_cast<std::size_t>(e); ++g)
          std::copy(adj[g].begin(), adj[g].end(), flat.begin() + starts[g]);
      });
    }
  });
  int flat_len = static_cast<int>(flat.size());
  if (!is_serial()) {
    MPI_Bcast(all_sizes.data(), n, MPI_INT, 0, comm);
    MPI_Bcast(&flat_len, 1, MPI_INT, 0, comm);
  }
  collective_check(comm, size, [&] {
    flat.resize(static_cast<std::size_t>(flat_len));
    starts.resize(static_cast<std::size_t>(n) + 1, 0);
  });
  if (!is_serial()) {
    MPI_Bcast(flat.data(), flat_len, MPI_INT, 0, comm);
    MPI_Bcast(starts.data(), n + 1, MPI_INT, 0, comm);
  }
  finish_or_reset([&] {
    collective_check(comm, size, [&] {
      rank_offsets = offsets;
      const int first = offsets[rank], n_own = offsets[rank + 1] - first;
      owned_global_indices.resize(static_cast<std::size_t>(n_own));
      std::vector<int> owned_sizes(static_cast<std::size_t>(n_own));
      std::vector<std::int64_t> ptr(static_cast<std::size_t>(n_own) + 1);
      on_row_ranges(n_own + 1, threads_for(n_own), [&](int, std::int64_t b, std::int64_t e) {
        for (auto i = static_cast<int>(b); i < e; ++i) {
          ptr[i] = starts[first + i];
          if (i == n_own) continue;
          owned_global_indices[i] = first + i;
          owned_sizes[i] = all_sizes[first + i];
        }
      });
      RowSpans rows;
      rows.ptr = ptr.data();
      rows.ind = flat.data();
      rows.n = n_own;
      build_local(owned_sizes, rows, true, all_sizes);
    });
    setup_exchange();
  });
}

void DistGraph::construct_distributed(const std::vector<int>& owned, const std::vector<int>& sizes_in,
                                      const std::vector<std::vector<int>>& adj, bool in_use) {
  RowSpans rows;
  rows.lists = &adj;
  rows.n = static_cast<int>(std::min<std::size_t>(adj.size(), INT_MAX));
  construct_rows(owned, sizes_in, rows, in_use, adj.size());
}

void DistGraph::construct_distributed(const std::vector<int>& owned, const std::vector<int>& sizes_in,
                                      const std::vector<std::int64_t>& ptr, const std::vector<int>& ind,
                                      bool in_use) {
  RowSpans rows;
  rows.ptr = ptr.data();
  rows.ind = ind.data();
  const std::size_t n_rows = ptr.empty() ? 0 : ptr.size() - 1;
  rows.n = static_cast<int>(std::min<std::size_t>(n_rows, INT_MAX));
  // Spans that leave the flat array would be read past its end.
  collective_check(comm, size, [&] {
    if (ptr.empty()) throw std::runtime_error("DistGraph::construct_distributed: row pointers need one entry more than the rows");
    const std::int64_t bad = first_bad_row(rows.n, [&](std::int64_t r) {
      return ptr[r] < 0 || ptr[r + 1] < ptr[r] || ptr[r + 1] > static_cast<std::int64_t>(ind.size());
    });
    if (bad >= 0 || ptr[0] < 0 || ptr[0] > static_cast<std::int64_t>(ind.size()))
      throw std::runtime_error("DistGraph::construct_distributed: row " + std::to_string(std::max<std::int64_t>(bad, 0)) +
                               " spans entries outside the " + std::to_string(ind.size()) + " given");
  });
  construct_rows(owned, sizes_in, rows, in_use, n_rows);
}

void DistGraph::construct_rows(const std::vector<int>& owned, const std::vector<int>& sizes_in, const RowSpans& adj,
                               bool in_use, std::size_t n_lists) {
  static const char* who = "DistGraph::construct_distributed";
  const int n_own = static_cast<int>(owned.size());
  collective_check(comm, size, [&] {
    check_not_in_use(in_use);
    for (int i = 1; i < n_own; ++i)
      if (owned[i] < owned[i - 1])
        throw std::runtime_error("DistGraph::construct_distributed requires sorted owned_global_indices");
    // A longer list would be read from its start: the global lists passed by
    // mistake would give every rank but the first other rows' sizes. Every
    // rank raises the refusal: it names the rank whose lists were wrong.
    const auto miscounted = [&](std::size_t count, const char* what) {
      return std::runtime_error(std::string(who) + ": " + std::to_string(count) + what + std::to_string(n_own) +
                                " owned indices on rank " + std::to_string(rank));
    };
    if (sizes_in.size() != owned.size()) throw miscounted(sizes_in.size(), " block sizes for ");
    if (n_lists != owned.size()) throw miscounted(n_lists, " adjacency lists for ");
    long long total = 0;
    for (int i = 0; i < n_own; ++i) {
      check_block_size(who, sizes_in[i], owned[i]);
      total += sizes_in[i];
    }
    if (total > INT_MAX)
      throw std::overflow_error(std::string(who) + ": " + std::to_string(total) +
                                " owned scalars exceed the 32-bit index range");
  });

  std::vector<int> counts(static_cast<std::size_t>(size), n_own);
  if (!is_serial()) MPI_Allgather(&n_own, 1, MPI_INT, counts.data(), 1, MPI_INT, comm);
  std::vector<int> offsets(static_cast<std::size_t>(size) + 1, 0);
  long long total_blocks = 0;
  for (int p = 0; p < size; ++p) {
    total_blocks += counts[p];
    offsets[p + 1] = static_cast<int>(std::min<long long>(total_blocks, INT_MAX));
  }
  // Owners are computed from the counts alone, so each rank must own exactly
  // the range that its place in rank order gives it.
  collective_check(comm, size, [&] {
    if (total_blocks > INT_MAX)
      throw std::overflow_error(std::string(who) + ": global block count exceeds the 32-bit range");
    const int first = offsets[rank];
    for (int i = 0; i < n_own; ++i)
      if (owned[i] != first + i)
        throw std::runtime_error(std::string(who) + ": rank " + std::to_string(rank) +
                                 " must own the contiguous range " +
                                 range_text(first, offsets[rank + 1]) + " (ranges in rank order), but lists " +
                                 std::to_string(owned[i]) + " at position " + std::to_string(i));
    check_neighbours(who, adj, [&](std::int64_t r) { return owned[static_cast<std::size_t>(r)]; }, offsets[size]);
  });

  finish_or_reset([&] {
    collective_check(comm, size, [&] {
      rank_offsets = offsets;
      owned_global_indices = owned;
      build_local(sizes_in, adj, false, {});
    });
    fetch_ghost_sizes();
    for (int k = 0; k < n_ghost(); ++k) {
      const int l = n_owned() + k;
      if (block_sizes[l] == 0) {
        std::cerr << "[WARNING] Rank " << rank << " ghost block_sizes[" << l << "] is still ZERO! (GID="
                  << ghost_global_indices[k] << ")" << std::endl;
      }
    }
    setup_exchange();
  });
}

void DistGraph::finish_or_reset(const std::function<void()>& steps) {
  try {
    steps();
  } catch (...) {
    // A half-built exchange pattern would let vectors laid out on it write
    // past their storage: leave the graph unbuilt instead.
    for (auto* v : {&owned_global_indices, &ghost_global_indices, &block_sizes, &adj_ptr, &adj_ind,
                    &send_counts, &recv_counts, &send_indices, &recv_indices, &rank_offsets, &block_offsets,
                    &send_scalar_counts, &recv_scalar_counts, &send_scalar_offsets, &recv_scalar_offsets,
                    &send_offsets, &recv_offsets})
      v->clear();
    throw;
  }
}

void DistGraph::build_local(const std::vector<int>& owned_sizes, const RowSpans& rows, bool ghost_sizes_known,
                            const std::vector<int>& all_sizes) {
  block_sizes.clear();
  adj_ptr.clear();
  adj_ind.clear();
  ghost_global_indices.clear();
  const int n_own = n_owned();
  // Both builders own one contiguous ascending range, so owned indices are
  // found by subtraction and only ghosts need a search.
  const int first = n_own > 0 ? owned_global_indices[0] : 0;
  const auto is_owned = [&](int v) { return v >= first && v - first < n_own; };
  const int n_rows = rows.n;
  const int threads = threads_for(n_rows);
  // Ghosts: each thread sorts the ones of its rows, then the union is sorted
  // once (integers: any sort gives the one order).
  std::vector<std::vector<int>> found(static_cast<std::size_t>(threads));
  on_row_ranges(n_rows, threads, [&](int t, std::int64_t b, std::int64_t e) {
    std::vector<int>& mine = found[static_cast<std::size_t>(t)];
    for (auto r = static_cast<int>(b); r < e; ++r)
      for (const int* v = rows.begin(r); v != rows.end(r); ++v)
        if (!is_owned(*v)) mine.push_back(*v);
    std::sort(mine.begin(), mine.end());
    mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
  });
  std::vector<int> candidates;
  if (threads == 1) {
    candidates = std::move(found[0]);
  } else {
    for (const auto& f : found) candidates.insert(candidates.end(), f.begin(), f.end());
    found = {};
    if (candidates.size() >= static_cast<std::size_t>(kParallelItems))
      __gnu_parallel::sort(candidates.begin(), candidates.end());
    else
      std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  }
  // Ranges are contiguous in rank order, so ascending global order is also
  // (owner rank, global index) order: the ghosts need no further sort.
  ghost_global_indices = std::move(candidates);
  const int n_ghosts = static_cast<int>(ghost_global_indices.size());
  block_sizes.resize(static_cast<std::size_t>(n_own) + n_ghosts);
  on_row_ranges(n_own + n_ghosts, threads_for(n_own + n_ghosts), [&](int, std::int64_t b, std::int64_t e) {
    for (auto l = static_cast<int>(b); l < e; ++l)
      block_sizes[l] = l < n_own ? owned_sizes[l] : ghost_sizes_known ? all_sizes[ghost_global_indices[l - n_own]] : 0;
  });
  const auto local_of = [&](int v) {
    if (is_owned(v)) return v - first;
    return n_own + static_cast<int>(std::lower_bound(ghost_global_indices.begin(), ghost_global_indices.end(), v) -
                                    ghost_global_indices.begin());
  };
  // Each row written at its place, then, only where a row lost repeated
  // neighbours, moved up.
  std::vector<std::int64_t> at;
  prefix_sums_of(n_rows, at, [&](std::int64_t r) { return rows.size(static_cast<int>(r)); });
  std::vector<int> kept(static_cast<std::size_t>(n_rows));
  zeroed_on_threads(adj_ind, static_cast<std::size_t>(at[n_rows]));
  bool shrunk = false;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 256) reduction(|| : shrunk)
  for (int r = 0; r < n_rows; ++r) {
    const auto begin = adj_ind.begin() + at[r];
    auto end = begin;
    for (const int* v = rows.begin(r); v != rows.end(r); ++v) *end++ = local_of(*v);
    // Rows already strictly ascending (the usual case) are kept as they are;
    // others are sorted and lose repeated neighbours.
    if (std::adjacent_find(begin, end, std::greater_equal<int>()) != end) {
      std::sort(begin, end);
      end = std::unique(begin, end);
    }
    kept[r] = static_cast<int>(end - begin);
    shrunk = shrunk || end - begin != at[r + 1] - at[r];
  }
  std::vector<std::int64_t> total;
  prefix_sums_of(n_rows, total, [&](std::int64_t r) { return static_cast<std::int64_t>(kept[r]); });
  if (total[n_rows] > INT_MAX)
    throw std::overflow_error("DistGraph: " + std::to_string(total[n_rows]) + " neighbours on rank " +
                              std::to_string(rank) + " exceed the 32-bit index range");
  adj_ptr.resize(static_cast<std::size_t>(n_rows) + 1);
  if (shrunk) {
    std::vector<int> packed;
    zeroed_on_threads(packed, static_cast<std::size_t>(total[n_rows]));
    on_row_ranges(n_rows, threads, [&](int, std::int64_t b, std::int64_t e) {
      for (auto r = static_cast<int>(b); r < e; ++r)
        std::copy(adj_ind.begin() + at[r], adj_ind.begin() + at[r] + kept[r], packed.begin() + total[r]);
    });
    adj_ind = std::move(packed);
  }
  on_row_ranges(n_rows + 1, threads, [&](int, std::int64_t b, std::int64_t e) {
    for (auto r = static_cast<std::size_t>(b); r < static_cast<std::size_t>(e); ++r) adj_ptr[r] = static_cast<int>(total[r]);
  });
}

void DistGraph::fetch_ghost_sizes() {
  const int P = size;
  std::vector<int> req_counts(static_cast<std::size_t>(P), 0);
  for (int g : ghost_global_indices) ++req_counts[find_owner(g)];
  // Ghosts are in owner order, so the packed request list is the ghost list.
  const std::vector<int>& packed = ghost_global_indices;
  const std::vector<int> in_counts = exchange_counts(*this, req_counts);
  const std::vector<int> incoming = exchange_lists(*this, packed, req_counts, in_counts);
  // Agreed before the answers travel: a rank whose answers could not be
  // made has none to send.
  DeferredError error;
  std::vector<int> answers;
  error.capture([&] {
    answers.assign(incoming.size(), 0);
    for (std::size_t i = 0; i < incoming.size(); ++i) {
      auto it = global_to_local.find(incoming[i]);
      if (it == global_to_local.end()) {
        error.note(ErrorKind::Runtime, "GID not found");
        continue;
      }
      answers[i] = block_sizes[it->second];
    }
  });
  error.agree(comm, size);
  const std::vector<int> replies = exchange_lists(*this, answers, in_counts, req_counts);
  for (int k = 0; k < n_ghost(); ++k) block_sizes[n_owned() + k] = replies[k];
}

void DistGraph::setup_exchange() {
  const int P = size;
  const int n_own = n_owned();
  // Local failures (an overflow, a lookup, memory) are kept until the end,
  // so that every rank takes part in the exchange before they are agreed.
  DeferredError error;
  error.capture([&] {
    std::vector<long long> running;
    prefix_sums_of(n_local(), running, [&](std::int64_t j) { return static_cast<long long>(block_sizes[j]); });
    if (running.back() > INT_MAX)
      error.note(ErrorKind::Overflow, "DistGraph: owned plus ghost scalars exceed the 32-bit index range on rank " +
                                          std::to_string(rank));
    block_offsets.resize(running.size());
    on_row_ranges(static_cast<std::int64_t>(running.size()), threads_for(n_local()),
                  [&](int, std::int64_t b, std::int64_t e) {
                    for (auto j = static_cast<std::size_t>(b); j < static_cast<std::size_t>(e); ++j)
                      block_offsets[j] = static_cast<int>(std::min<long long>(running[j], INT_MAX));
                  });
  });

  std::vector<int> req_counts(static_cast<std::size_t>(P), 0);
  for (int g : ghost_global_indices) ++req_counts[find_owner(g)];
  const std::vector<int> in_counts = exchange_counts(*this, req_counts);
  const std::vector<int> incoming = exchange_lists(*this, ghost_global_indices, req_counts, in_counts);

  error.capture([&] {
    send_counts = in_counts;
    recv_counts = req_counts;
    send_indices.clear();
    for (int g : incoming) {
      auto it = global_to_local.find(g);
      // Only an owned block can be sent: a ghost here belongs to someone else.
      if (it == global_to_local.end() || it->second >= n_own) {
        error.note(ErrorKind::Runtime, "Requested GID not owned by this rank");
        send_indices.push_back(0);
        continue;
      }
      send_indices.push_back(it->second);
    }
    // Ghost k is local block n_own + k.
    recv_indices.resize(ghost_global_indices.size());
    for (std::size_t k = 0; k < recv_indices.size(); ++k) recv_indices[k] = n_own + static_cast<int>(k);

    send_scalar_counts.assign(static_cast<std::size_t>(P), 0);
    recv_scalar_counts.assign(static_cast<std::size_t>(P), 0);
    std::size_t s = 0, q = 0;
    for (int r = 0; r < P; ++r) {
      for (int k = 0; k < send_counts[r]; ++k) send_scalar_counts[r] += block_sizes[send_indices[s++]];
      for (int k = 0; k < recv_counts[r]; ++k) recv_scalar_counts[r] += block_sizes[recv_indices[q++]];
    }
    // An owned block goes to every rank that holds it as a ghost, so what one
    // rank sends can pass the 32-bit range while its own scalars fit.
    long long sent = 0;
    for (int c : send_scalar_counts) sent += c;
    if (sent > INT_MAX) {
      if (!error.failed())
        error.note(ErrorKind::Overflow, "DistGraph: scalars sent in a ghost exchange (" + std::to_string(sent) +
                                            ") exceed the 32-bit index range on rank " + std::to_string(rank));
      send_scalar_counts.assign(static_cast<std::size_t>(P), 0);
    }
    send_scalar_offsets = prefix_sums(send_scalar_counts);
    recv_scalar_offsets = prefix_sums(recv_scalar_counts);
    send_offsets = prefix_sums(send_counts);
    recv_offsets = prefix_sums(recv_counts);
  });
  error.agree(comm, size);
}

}  // namespace lorix
