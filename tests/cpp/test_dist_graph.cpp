// ranks: 1 2
#include <gtest/gtest.h>
#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lorix/graph/dist_graph.hpp"
#include "lorix/graph/mpi_env.hpp"
#include "lorix/graph/rank_exchange.hpp"

using lorix::DistGraph;
using V = std::vector<int>;

namespace {

// Checks the distributed block graph and the MPI helpers beneath it, against values worked out by
// hand or rebuilt here by a plain serial method. The helpers come first: splitting byte counts
// into int-sized pieces, the all-to-all exchanges and the deferred error. The graph tests then
// build from owned rows and compare ghosts, send and receive lists, offsets and adjacency, and go
// on to communicator lifetime and threaded builds. Work on MPI_COMM_WORLD is collective, so the
// ranks must reach the same calls in the same order; one test is skipped unless there are two
// ranks.
int world_size() {
  int s = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &s);
  return s;
}

}  // namespace

TEST(MessagePieces, SplitsAtTheInt32Limit) {
  using P = std::vector<std::pair<std::uint64_t, int>>;
  // Zero bytes give no piece at all, not one piece of length 0.
  EXPECT_EQ(lorix::message_pieces(0), P{});
  EXPECT_EQ(lorix::message_pieces(5), (P{{0, 5}}));
  EXPECT_EQ(lorix::message_pieces(2147483647ULL), (P{{0, 2147483647}}));
  // One byte over the limit: the second piece starts where the first ends and holds the single
  // byte left.
  EXPECT_EQ(lorix::message_pieces(1ULL << 31), (P{{0, 2147483647}, {2147483647ULL, 1}}));
  // 2^32 + 2^30 = 5368709120. Two full pieces cover 4294967294 of it, which leaves 1073741826 =
  // 2^30 + 2 for the third.
  const std::uint64_t big = (1ULL << 32) + (1ULL << 30);
  EXPECT_EQ(lorix::message_pieces(big),
            (P{{0, 2147483647}, {2147483647ULL, 2147483647}, {4294967294ULL, (1 << 30) + 2}}));
  // 6e8 four-byte elements: 2.4e9 bytes in two pieces.
  const auto p = lorix::message_pieces(600000000ULL * 4);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].first, 2147483647ULL);
  // The rest is 252516353 bytes. Pieces are cut by bytes, so a cut may fall inside an element:
  // 2147483647 is not a multiple of 4.
  EXPECT_EQ(p[1].second, static_cast<int>(2400000000ULL - 2147483647ULL));
}

TEST(AlltoallvChunked, RingExchangeAndSelfMessage) {
  int rank = 0, size = world_size();
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  // Rank r sends r+1 ints to each rank q, valued 100*r + q; nothing when all counts are zero.
  std::vector<std::uint64_t> sc(size), sd(size), rc(size), rd(size);
  std::vector<int> send;
  for (int q = 0; q < size; ++q) {
    sd[q] = send.size();
    sc[q] = rank + 1;
    for (int k = 0; k <= rank; ++k) send.push_back(100 * rank + q);
  }
  std::uint64_t total = 0;
  for (int q = 0; q < size; ++q) {
    // With two ranks the displacements are 1 and 3 and the buffer has 6 slots: guard, one int from
    // rank 0, guard, two ints from rank 1, one spare at the end. The gaps show that the receive
    // displacements are honoured, not replaced by a packed layout.
    rd[q] = total + 1;  // leave one slot before every message
    rc[q] = q + 1;
    total += q + 2;
  }
  std::vector<int> recv(total + 1, -1);
  lorix::alltoallv_chunked(send.data(), sc, sd, MPI_INT, recv.data(), rc, rd, MPI_INT, MPI_COMM_WORLD);
  for (int q = 0; q < size; ++q) {
    // The slot before the message must still hold the initial -1. A message from the rank before
    // that ran one element too long would overwrite it.
    EXPECT_EQ(recv[rd[q] - 1], -1);
    for (int k = 0; k <= q; ++k) EXPECT_EQ(recv[rd[q] + k], 100 * q + rank);
  }
  std::vector<std::uint64_t> zeros(size, 0);
  // Null buffers are accepted when all counts are zero; every rank still has to make the call.
  lorix::alltoallv_chunked(nullptr, zeros, zeros, MPI_BYTE, nullptr, zeros, zeros, MPI_BYTE, MPI_COMM_WORLD);
}

TEST(RankExchange, PlannedExchangeOverTheWorldAndOnOneProcess) {
  int rank = 0, size = world_size();
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  // Rank r sends q + 1 doubles valued 10 r + q to rank q.
  std::vector<std::uint64_t> counts(size);
  std::vector<double> send;
  for (int q = 0; q < size; ++q) {
    // The count depends on the receiver alone, so a rank gets the same number, rank + 1, from each
    // sender. Rank 1 of two receives {1, 1, 11, 11}.
    counts[q] = q + 1;
    send.insert(send.end(), q + 1, 10.0 * rank + q);
  }
  const lorix::ExchangePlan plan = lorix::plan_exchange(MPI_COMM_WORLD, size, counts);
  // One displacement more than there are ranks: entry p + 1 closes the range of rank p, which the
  // loop below relies on for the last rank too.
  ASSERT_EQ(plan.recv_displs.size(), static_cast<std::size_t>(size) + 1);
  const std::vector<double> recv = lorix::exchange_planned(send, plan, MPI_COMM_WORLD);
  ASSERT_EQ(recv.size(), static_cast<std::size_t>(size) * (rank + 1));
  for (int p = 0; p < size; ++p) {
    EXPECT_EQ(plan.recv_counts[p], static_cast<std::uint64_t>(rank + 1));
    for (std::uint64_t i = plan.recv_displs[p]; i < plan.recv_displs[p + 1]; ++i) EXPECT_EQ(recv[i], 10.0 * p + rank);
  }
  // One process: the send side is the receive side, without MPI (also on a null communicator).
  for (MPI_Comm comm : {MPI_COMM_SELF, MPI_COMM_NULL}) {
    const lorix::ExchangePlan one = lorix::plan_exchange(comm, 1, {3});
    EXPECT_EQ(one.recv_counts, (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(one.recv_displs, (std::vector<std::uint64_t>{0, 3}));
    EXPECT_EQ(lorix::exchange_planned(std::vector<int>{7, 8, 9}, one, comm, MPI_INT), (V{7, 8, 9}));
  }
}

TEST(DeferredError, FirstFailureWinsWithItsKind) {
  lorix::DeferredError e;
  e.capture([] {});
  EXPECT_FALSE(e.failed());
  // Only this first failure may stay: the later throw and the note must change neither the kind
  // nor the message.
  e.capture([] { throw std::invalid_argument("first"); });
  e.capture([] { throw std::out_of_range("second"); });
  e.note(lorix::ErrorKind::Runtime, "third");
  EXPECT_EQ(e.kind, lorix::ErrorKind::InvalidArgument);
  EXPECT_EQ(e.message, "first");
  EXPECT_THROW(e.agree(MPI_COMM_NULL, 1), std::invalid_argument);
  // The standard exception hierarchy makes the order of matching matter: overflow_error and
  // range_error both derive from runtime_error, and out_of_range and length_error from
  // logic_error. Testing a base class first would lose the more specific kind.
  const std::pair<lorix::ErrorKind, std::function<void()>> cases[] = {
      {lorix::ErrorKind::OutOfRange, [] { throw std::out_of_range("x"); }},
      {lorix::ErrorKind::Overflow, [] { throw std::overflow_error("x"); }},
      // Value errors agree as one kind (ValueError in Python), allocation
      // failures stay allocation failures (MemoryError).
      {lorix::ErrorKind::InvalidArgument, [] { throw std::length_error("x"); }},
      {lorix::ErrorKind::InvalidArgument, [] { throw std::range_error("x"); }},
      {lorix::ErrorKind::Memory, [] { throw std::bad_alloc(); }},
      {lorix::ErrorKind::Runtime, [] { throw std::runtime_error("x"); }},
  };
  for (const auto& [kind, body] : cases) {
    lorix::DeferredError d;
    d.capture(body);
    EXPECT_EQ(d.kind, kind);
  }
  lorix::DeferredError mem;
  mem.capture([] { throw std::bad_alloc(); });
  EXPECT_THROW(mem.agree(MPI_COMM_NULL, 1), std::bad_alloc);
}

TEST(DistGraphExchange, OneProcessPattern) {
  DistGraph g(MPI_COMM_SELF);
  // Row 2 lists block 0 twice and keeps it once, so adj_ptr ends at 4, not 5. The block sizes 2,
  // 1, 3 add up to the offsets 0, 2, 3, 6.
  g.construct_serial(3, {2, 1, 3}, {{1, 2}, {0}, {0, 0}});
  EXPECT_EQ(g.n_ghost(), 0);
  EXPECT_EQ(g.block_offsets, (V{0, 2, 3, 6}));
  EXPECT_EQ(g.send_counts, V{0});
  EXPECT_EQ(g.recv_counts, V{0});
  EXPECT_TRUE(g.send_indices.empty() && g.recv_indices.empty());
  // Offsets have one entry more than there are ranks, while the counts above have one per rank.
  EXPECT_EQ(g.send_scalar_offsets, (V{0, 0}));
  EXPECT_EQ(g.recv_scalar_offsets, (V{0, 0}));
  EXPECT_EQ(g.adj_ptr, (V{0, 2, 3, 4}));
  EXPECT_EQ(g.adj_ind, (V{1, 2, 0, 0}));  // a repeated neighbour is kept once
  EXPECT_EQ(g.find_owner(2), 0);
  // The three blocks have local indices 0 to 2, so 3 is the first index out of range.
  EXPECT_THROW(g.global_index(3), std::out_of_range);
  DistGraph unbuilt(MPI_COMM_NULL);
  EXPECT_THROW(unbuilt.find_owner(0), std::runtime_error);
}

TEST(DistGraphExchange, TwoRankExampleFieldByField) {
  if (world_size() != 2) GTEST_SKIP() << "two ranks only";
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  // Rank 0 needs block 3 from rank 1; rank 1 needs blocks 1 and 2 from rank 0. Ghosts are numbered
  // after the owned blocks, so block 3 is local 3 on rank 0, and blocks 1 and 2 are local 2 and 3
  // on rank 1.
  DistGraph g(MPI_COMM_WORLD);
  if (rank == 0)
    g.construct_distributed({0, 1, 2}, {2, 1, 3}, {{0, 3}, {1}, {2}});
  else
    g.construct_distributed({3, 4}, {2, 2}, {{3, 1}, {2, 4}});
  EXPECT_EQ(g.rank_offsets, (V{0, 3, 5}));
  if (rank == 0) {
    EXPECT_EQ(g.send_counts, (V{0, 2}));
    EXPECT_EQ(g.send_indices, (V{1, 2}));
    // Scalar counts add up block sizes: blocks 1 and 2 have sizes 1 and 3, so two blocks make four
    // scalars.
    EXPECT_EQ(g.send_scalar_counts, (V{0, 4}));
    EXPECT_EQ(g.recv_counts, (V{0, 1}));
    EXPECT_EQ(g.recv_indices, (V{3}));
    EXPECT_EQ(g.recv_scalar_counts, (V{0, 2}));
    EXPECT_EQ(g.block_offsets, (V{0, 2, 3, 6, 8}));
    EXPECT_EQ(g.send_offsets, (V{0, 0, 2}));
    EXPECT_EQ(g.recv_scalar_offsets, (V{0, 0, 2}));
    EXPECT_EQ(g.adj_ind, (V{0, 3, 1, 2}));
  } else {
    EXPECT_EQ(g.send_counts, (V{1, 0}));
    EXPECT_EQ(g.send_indices, (V{0}));
    EXPECT_EQ(g.send_scalar_counts, (V{2, 0}));
    EXPECT_EQ(g.recv_counts, (V{2, 0}));
    EXPECT_EQ(g.recv_indices, (V{2, 3}));
    EXPECT_EQ(g.recv_scalar_counts, (V{4, 0}));
    EXPECT_EQ(g.block_offsets, (V{0, 2, 4, 5, 8}));
    EXPECT_EQ(g.ghost_global_indices, (V{1, 2}));
    EXPECT_EQ(g.block_sizes, (V{2, 2, 1, 3}));
    // Columns are sorted by local index within a row: row 4 lists {2, 4}, which becomes {3, 1} and
    // is stored as {1, 3}.
    EXPECT_EQ(g.adj_ind, (V{0, 2, 1, 3}));
  }
  // A copy is independent and leaves the auxiliary communicator null.
  DistGraph copy(g);
  EXPECT_EQ(copy.block_offsets, g.block_offsets);
  EXPECT_EQ(copy.aux_comm, MPI_COMM_NULL);
}

TEST(DistGraphExchange, ConcurrentSerialBuildsOnCommSelf) {
  // One slot per thread index, sized before the parallel region, so the threads write without a
  // lock. The sizes are compared after the region.
  std::vector<std::vector<int>> owned(8);
#pragma omp parallel for num_threads(8)
  for (int t = 0; t < 8; ++t) {
    DistGraph g(MPI_COMM_SELF);
    g.construct_serial(t + 1, std::vector<int>(t + 1, 2), std::vector<std::vector<int>>(t + 1, {0}));
    owned[t] = g.owned_global_indices;
  }
  for (int t = 0; t < 8; ++t) EXPECT_EQ(static_cast<int>(owned[t].size()), t + 1);
}

TEST(DistGraphCommunicator, OwnDuplicateOutlivesTheCallersCommunicator) {
  MPI_Comm mine = MPI_COMM_NULL;
  MPI_Comm_dup(MPI_COMM_WORLD, &mine);
  auto g = DistGraph::on_own_communicator(mine);
  // The caller's handle is freed before the graph is built, so the build below works only if the
  // graph holds its own duplicate.
  MPI_Comm_free(&mine);
  ASSERT_NE(g->comm_owner, nullptr);
  EXPECT_EQ(g->comm, g->comm_owner->get());
  const int n = 2 * world_size() + 1;
  g->construct_serial(n, std::vector<int>(n, 1), std::vector<std::vector<int>>(n, {0, n - 1}));
  EXPECT_EQ(g->rank_offsets.back(), n);

  // Copies and graphs on the same communicator share the duplicate; the last
  // of them lets it go.
  std::weak_ptr<const lorix::OwnedComm> owner = g->comm_owner;
  auto copy = std::make_shared<DistGraph>(*g);
  auto same = DistGraph::on_same_communicator(*g);
  EXPECT_EQ(copy->comm, g->comm);
  EXPECT_EQ(same->comm, g->comm);
  EXPECT_EQ(owner.use_count(), 3);
  g.reset();
  copy.reset();
  // With g and copy gone, this build needs the communicator to be still alive through the last
  // holder.
  same->construct_serial(n, std::vector<int>(n, 2), std::vector<std::vector<int>>(n, {0}));
  // All blocks have size 2, ghosts included, so the last offset is twice the number of local
  // blocks.
  EXPECT_EQ(same->block_offsets.back(), 2 * static_cast<int>(same->block_sizes.size()));
  same.reset();
  EXPECT_TRUE(owner.expired());

  // Nobody frees the predefined communicators: they are used as they are.
  for (MPI_Comm predefined : {MPI_COMM_WORLD, MPI_COMM_SELF}) {
    auto p = DistGraph::on_own_communicator(predefined);
    EXPECT_EQ(p->comm, predefined);
    EXPECT_EQ(p->comm_owner, nullptr);
  }
}

// Rows enough for the threaded builder (ghosts, repeated and unordered
// neighbours), from lists and from one flat array, on 1 and 8 threads, against
// rows sorted and made unique here in local order.
TEST(DistGraphThreads, LargeRowsSameOnEveryThreadCountAndForBothForms) {
  const int P = world_size();
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  const int per = 6000, n = per * P, first = per * rank;
  std::vector<int> owned(per), sizes(per);
  std::vector<std::vector<int>> lists(per);
  std::vector<std::int64_t> ptr{0};
  std::vector<int> flat;
  for (int i = 0; i < per; ++i) {
    owned[i] = first + i;
    // The size follows from the global index alone, so a rank can work out the expected size of a
    // ghost it does not own.
    sizes[i] = 1 + (first + i) % 3;
    const int g = first + i;
    // The double remainder wraps negative values into 0 to n - 1, since % keeps the sign in C++:
    // row 0 with -5 gives n - 5. On two ranks, row 0 with 9000 lands in rank 1's range, which
    // starts at 6000.
    for (int d : {7, -1, 7, 3 * per / 2, -5, 0, 1})  // 7 twice: a repeat; 3 per / 2 reaches the next rank
      lists[i].push_back(((g + d) % n + n) % n);
    flat.insert(flat.end(), lists[i].begin(), lists[i].end());
    ptr.push_back(static_cast<std::int64_t>(flat.size()));
  }
  const int before = omp_get_max_threads();
  std::vector<DistGraph> built;
  for (int threads : {1, 8}) {
    omp_set_num_threads(threads);
    built.emplace_back(MPI_COMM_WORLD);
    built.back().construct_distributed(owned, sizes, lists);
    built.emplace_back(MPI_COMM_WORLD);
    built.back().construct_distributed(owned, sizes, ptr, flat);
  }
  omp_set_num_threads(before);
  // The reference is taken only once the vector has stopped growing; a later emplace_back could
  // move the elements and leave it dangling.
  const DistGraph& g = built[0];
  V ghosts;
  for (const auto& row : lists)
    for (int v : row)
      if (v < first || v >= first + per) ghosts.push_back(v);
  std::sort(ghosts.begin(), ghosts.end());
  ghosts.erase(std::unique(ghosts.begin(), ghosts.end()), ghosts.end());
  EXPECT_EQ(g.ghost_global_indices, ghosts);
  // The rows are sorted after mapping to local indices, because the two orders differ. On rank 1
  // of two, global 5999 comes before the owned 6000, but as a ghost it gets a local index of 6000
  // or more, after the owned 0.
  V ptr_ref{0}, ind_ref;
  for (const auto& row : lists) {
    V local;
    for (int v : row)
      local.push_back(v >= first && v < first + per
                          ? v - first
                          : per + static_cast<int>(std::lower_bound(ghosts.begin(), ghosts.end(), v) - ghosts.begin()));
    std::sort(local.begin(), local.end());
    local.erase(std::unique(local.begin(), local.end()), local.end());
    ind_ref.insert(ind_ref.end(), local.begin(), local.end());
    ptr_ref.push_back(static_cast<int>(ind_ref.size()));
  }
  EXPECT_EQ(g.adj_ptr, ptr_ref);
  EXPECT_EQ(g.adj_ind, ind_ref);
  for (int k = 0; k < g.n_ghost(); ++k) EXPECT_EQ(g.block_sizes[per + k], 1 + ghosts[k] % 3);
  // Probes both ends of the owned range, the last ghost if there is one, and -1 and n, which are
  // no block at all. The unknown ones must give -1 and have no entry in global_to_local.
  for (int gid : {first, first + per - 1, ghosts.empty() ? first : ghosts.back(), -1, n}) {
    const int expect = gid >= first && gid < first + per ? gid - first
                       : std::binary_search(ghosts.begin(), ghosts.end(), gid)
                           ? per + static_cast<int>(std::lower_bound(ghosts.begin(), ghosts.end(), gid) - ghosts.begin())
                           : -1;
    EXPECT_EQ(g.get_local_index(gid), expect) << gid;
    EXPECT_EQ(g.global_to_local.find(gid) == g.global_to_local.end(), expect < 0) << gid;
  }
  for (const DistGraph& other : built) {
    EXPECT_EQ(other.adj_ptr, g.adj_ptr);
    EXPECT_EQ(other.adj_ind, g.adj_ind);
    EXPECT_EQ(other.ghost_global_indices, g.ghost_global_indices);
    EXPECT_EQ(other.block_offsets, g.block_offsets);
    EXPECT_EQ(other.send_indices, g.send_indices);
    EXPECT_EQ(other.recv_indices, g.recv_indices);
  }
  // A copy answers from its own lists.
  DistGraph copy(g);
  EXPECT_EQ(copy.get_local_index(first + 5), 5);

  // The refusal names the first row in row order with an index outside,
  // however the rows fall to the threads (every rank raises rank 0's).
  lists[5000].push_back(n + 3);
  lists[4100].push_back(-2);
  // In equal contiguous shares of 750 rows, rows 4100 and 5000 would go to different threads, so
  // the thread that finishes first must not decide which row is named.
  omp_set_num_threads(8);
  DistGraph bad(MPI_COMM_WORLD);
  try {
    bad.construct_distributed(owned, sizes, lists);
    ADD_FAILURE() << "no refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("adjacency index -2 of row 4100 is outside"),
              std::string::npos)
        << e.what();
  }
  omp_set_num_threads(before);
  // A refused construction must leave the graph marked as not built.
  EXPECT_FALSE(bad.is_built());
}
