#include <omp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lorix/graph/mpi_env.hpp"
#include "lorix/graph/rank_exchange.hpp"
#include "lorix/matrix/block_spmat.hpp"
#include "lorix/matrix/thread_split.hpp"
#include "lorix/parallel/fresh_storage.hpp"
#include "lorix/parallel/team_size.hpp"

namespace lorix {

namespace {

// Records travel as packed native int32 fields and values, without padding,
// in buffers made without zeros (every byte sent is written first).
using Bytes = UninitializedVector<char>;

class ByteWriter {
 public:
  explicit ByteWriter(Bytes& buf) : buf_(buf) {}
  void put(std::int32_t v) { append(&v, sizeof v); }
  std::size_t size() const { return buf_.size(); }

 private:
  void append(const void* p, std::size_t n) {
    const auto* c = static_cast<const char*>(p);
    buf_.insert(buf_.end(), c, c + n);
  }
  Bytes& buf_;
};

class ByteReader {
 public:
  ByteReader(const char* data, std::size_t n) : at_(data), end_(data + n) {}
  std::int32_t get() {
    std::int32_t v;
    take(&v, sizeof v);
    return v;
  }
  // Where n values of T start; the reader moves past them.
  template <typename T>
  const char* skip_values(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) / sizeof(T) < n)
      throw std::runtime_error("submatrix exchange: truncated message");
    const char* start = at_;
    at_ += n * sizeof(T);
    return start;
  }
  // A count read from a message, checked against what is left of it.
  std::size_t get_count(std::size_t min_bytes_each) {
    const std::int32_t n = get();
    if (n < 0 || static_cast<std::size_t>(end_ - at_) / std::max<std::size_t>(min_bytes_each, 1) <
                     static_cast<std::size_t>(n))
      throw std::runtime_error("submatrix exchange: malformed message");
    return static_cast<std::size_t>(n);
  }

 private:
  void take(void* out, std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) throw std::runtime_error("submatrix exchange: truncated message");
    if (n > 0) std::memcpy(out, at_, n);
    at_ += n;
  }
  const char* at_;
  const char* end_;
};

template <typename V>
void sorted_unique(std::vector<V>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// a becomes the sorted union of a and b, both sorted and free of repeats.
template <typename V>
void merge_sorted_unique(std::vector<V>& a, const std::vector<V>& b) {
  if (b.empty()) return;
  std::vector<V> merged;
  merged.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(merged));
  a.swap(merged);
}

// What every rank received: sender p's bytes are data[plan.recv_displs[p], plan.recv_displs[p + 1]).
struct ByteExchange {
  ExchangePlan plan;
  Bytes data;
  std::uint64_t count(int p) const { return plan.recv_counts[p]; }
  const char* from(int p) const { return data.data() + plan.recv_displs[p]; }
};

// Collective: `send` holds the payload of every peer in rank order, counts[p]
// bytes for peer p, or, with `send_at`, counts[p] bytes from send_at[p] on
// (peers may share one payload: the same bytes go to each). A failure
// `pending` on any rank is raised on every rank before the payload moves
// (see exchange_planned).
ByteExchange exchange_bytes(const DistGraph& g, Bytes send, std::vector<std::uint64_t> counts,
                            const DeferredError& pending = DeferredError{},
                            const std::vector<std::uint64_t>* send_at = nullptr) {
  ByteExchange out;
  out.plan = plan_exchange(g.comm, g.size, std::move(counts));
  if (send_at != nullptr) std::copy(send_at->begin(), send_at->end(), out.plan.send_displs.begin());
  out.data = exchange_planned(std::move(send), out.plan, g.comm, MPI_BYTE, &pending);
  return out;
}

}  // namespace

template <typename T, typename Kernel>
FetchedSubmatrix<T> BlockSpMat<T, Kernel>::fetch_submatrix_blocks(const std::vector<std::vector<int>>& sets,
                                                                  const DeferredError& pending,
                                                                  bool remote_only) const {
  const DistGraph& g = *graph;
  const int P = g.size;
  collective_check(g.comm, P, [&] {
    if (!g.is_built()) throw std::runtime_error("Graph not constructed");
    const int n = g.global_count();
    for (const auto& set : sets)
      for (int gid : set)
        if (gid < 0 || gid >= n)
          throw std::out_of_range("Submatrix index " + std::to_string(gid) + " is outside the global block range [0, " +
                                  std::to_string(n) + ")");
  });

  // A block (r, c) is wanted when some set holds both r and c. Each set is
  // matched against the stored blocks of its own owned rows, so the work is
  // the sets' sizes plus the blocks of their rows, never sets times indices.
  // The wanted blocks of this rank's rows, in stored order (each once, with
  // its local row), and the owned rows that the sets name, ascending.
  struct WantedBlock {
    std::int64_t k;
    int row;
    bool operator<(const WantedBlock& o) const { return k < o.k; }
    bool operator==(const WantedBlock& o) const { return k == o.k; }
  };
  struct Wanted {
    std::vector<WantedBlock> blocks;
    std::vector<int> rows;
  };
  // Every set here is sorted and free of repeats (the requester sends them
  // so): membership in a small set (a neighbourhood) is a binary search; a
  // larger one marks its members' local indices in a thread's flags, which
  // the stored blocks' local columns then read directly. From
  // kParallelItems indices the sets are split over threads, each thread's
  // finds sorted apart and then merged: the same lists as on one thread.
  constexpr std::size_t kSearchedSet = 64;
  constexpr std::int64_t kAhead = 8;  // blocks between a prefetch and its copy
  auto find_wanted = [&](const std::vector<const std::vector<int>*>& group) {
    std::int64_t indices = 0;
    for (const std::vector<int>* set : group) indices += static_cast<std::int64_t>(set->size());
    const int threads = threads_for(indices);
    std::vector<Wanted> found(static_cast<std::size_t>(threads));
    parallel_or_throw(threads, [&] {
      Wanted& w = found[static_cast<std::size_t>(omp_get_thread_num())];
      std::vector<unsigned char> member;  // by local index, all clear between sets
      std::vector<int> marked;
      const auto [b, e] = my_static_range(static_cast<std::int64_t>(group.size()));
      for (std::int64_t i = b; i < e; ++i) {
        const std::vector<int>& set = *group[static_cast<std::size_t>(i)];
        const bool flagged = set.size() > kSearchedSet;
        bool made = false;
        for (int r : set) {
          const int l = g.get_local_index(r);
          if (l < 0 || l >= g.n_owned()) continue;
          if (flagged && !made) {
            if (member.empty()) member.assign(static_cast<std::size_t>(g.n_local()), 0);
            for (int c : set) {
              const int lc = g.get_local_index(c);
              if (lc < 0) continue;
              member[static_cast<std::size_t>(lc)] = 1;
              marked.push_back(lc);
            }
            made = true;
          }
          w.rows.push_back(r);
          for (int k = row_ptr[l]; k < row_ptr[l + 1]; ++k) {
            const int c = col_ind[k];
            if (flagged ? member[static_cast<std::size_t>(c)] != 0
                        : std::binary_search(set.begin(), set.end(), g.global_index(c)))
              w.blocks.push_back({k, l});
          }
        }
        for (int lc : marked) member[static_cast<std::size_t>(lc)] = 0;
        marked.clear();
      }
      sorted_unique(w.blocks);
      sorted_unique(w.rows);
    });
    Wanted all = std::move(found[0]);
    for (std::size_t t = 1; t < found.size(); ++t) {
      merge_sorted_unique(all.blocks, found[t].blocks);
      merge_sorted_unique(all.rows, found[t].rows);
    }
    return all;
  };
  // Calls copy(i, block) for each block i of `blocks`, on threads from
  // kParallelItems blocks. The blocks lie apart in storage: each one's
  // values are requested kAhead blocks before its copy.
  const auto copy_each = [&](const std::vector<WantedBlock>& blocks, auto&& copy) {
    parallel_or_throw(threads_for(static_cast<std::int64_t>(blocks.size())), [&] {
      const auto [b, e] = my_static_range(static_cast<std::int64_t>(blocks.size()));
      for (std::int64_t i = b; i < e; ++i) {
        if (i + kAhead < e) __builtin_prefetch(block_data(blocks[static_cast<std::size_t>(i + kAhead)].k));
        copy(static_cast<std::size_t>(i), blocks[static_cast<std::size_t>(i)]);
      }
    });
  };

  // Everything before an exchange is local: a failure (memory) is noted,
  // the rank sends nothing, and the exchange raises it on every rank.
  FetchedSubmatrix<T> out;
  DeferredError failure;
  if (pending.failed()) failure.note(pending.kind, pending.message.c_str());
  Bytes requests;
  std::vector<std::uint64_t> request_counts(static_cast<std::size_t>(P), 0);
  if (!failure.failed())
    failure.capture([&] {
      // Every set, sorted and without repeats, goes once to every owner of
      // one of its indices.
      std::vector<std::vector<int>> members(sets.size());
      std::vector<std::vector<const std::vector<int>*>> by_owner(static_cast<std::size_t>(P));
      for (std::size_t s = 0; s < sets.size(); ++s) {
        std::vector<int>& m = members[s];
        m = sets[s];
        sorted_unique(m);
        int last = -1;
        for (int r : m) {
          const int owner = g.find_owner(r);
          if (owner == last) continue;
          by_owner[static_cast<std::size_t>(owner)].push_back(&m);
          last = owner;
        }
      }
      const Wanted local = remote_only ? Wanted{} : find_wanted(by_owner[static_cast<std::size_t>(g.rank)]);
      for (int r : local.rows)
        out.block_sizes.insert_or_assign(out.block_sizes.end(), r, block_rows(g.get_local_index(r)));
      const std::size_t n_local = local.blocks.size();
      out.blocks.resize(n_local);
      std::size_t at = 0;
      for (std::size_t i = 0; i < n_local; ++i) {
        const auto [k, l] = local.blocks[i];
        out.blocks[i] = {g.global_index(l), g.global_index(col_ind[k]), block_rows(l), block_cols(k), at};
        at += block_lengths[k];
      }
      out.values.resize(at);
      copy_each(local.blocks, [&](std::size_t i, const WantedBlock& w) {
        if (block_lengths[w.k] > 0)
          std::memcpy(out.values.data() + out.blocks[i].offset, block_data(w.k), block_lengths[w.k] * sizeof(T));
      });

      // Requests: per owner, the sets that hold one of its rows.
      ByteWriter rq(requests);
      for (int p = 0; p < P; ++p) {
        if (p == g.rank || by_owner[p].empty()) continue;
        const std::size_t start = rq.size();
        rq.put(static_cast<std::int32_t>(by_owner[p].size()));
        for (const std::vector<int>* set : by_owner[p]) {
          rq.put(static_cast<std::int32_t>(set->size()));
          for (int c : *set) rq.put(c);
        }
        request_counts[p] = rq.size() - start;
      }
    });
  if (failure.failed()) {
    requests.clear();
    std::fill(request_counts.begin(), request_counts.end(), 0);
  }
  const ByteExchange asked = exchange_bytes(g, std::move(requests), std::move(request_counts), failure);

  // Replies: sizes of the requested rows, then their wanted stored blocks.
  Bytes replies;
  std::vector<std::uint64_t> reply_counts(static_cast<std::size_t>(P), 0);
  std::vector<std::uint64_t> reply_at(static_cast<std::size_t>(P), 0);
  failure.capture([&] {
    ByteWriter rp(replies);
    std::vector<int> answered_senders;
    // Where the reply to each sender starts: a request equal to an earlier
    // one (every rank asking for one common submatrix) is sent that reply,
    // without a second search or a copy.
    for (int s = 0; s < P; ++s) {
      if (asked.count(s) == 0) continue;
      const auto same = std::find_if(answered_senders.begin(), answered_senders.end(), [&](int t) {
        return asked.count(t) == asked.count(s) && std::memcmp(asked.from(t), asked.from(s), asked.count(s)) == 0;
      });
      if (same != answered_senders.end()) {
        reply_at[static_cast<std::size_t>(s)] = reply_at[static_cast<std::size_t>(*same)];
        reply_counts[s] = reply_counts[*same];
        continue;
      }
      answered_senders.push_back(s);
      reply_at[static_cast<std::size_t>(s)] = replies.size();
      ByteReader in(asked.from(s), asked.count(s));
      std::vector<std::vector<int>> received(in.get_count(4));
      std::vector<const std::vector<int>*> group;
      for (auto& set : received) {
        set.resize(in.get_count(4));
        for (int& c : set) c = in.get();
        group.push_back(&set);
      }
      const Wanted w = find_wanted(group);
      const std::size_t start = rp.size();
      rp.put(static_cast<std::int32_t>(w.rows.size()));
      for (int r : w.rows) {
        rp.put(r);
        rp.put(block_rows(g.get_local_index(r)));
      }
      // Each block's record at its own offset, written on threads from
      // kParallelItems blocks: row, column, rows, columns, values.
      rp.put(static_cast<std::int32_t>(w.blocks.size()));
      const std::size_t n_blocks = w.blocks.size();
      std::vector<std::size_t> at(n_blocks + 1);
      at[0] = rp.size();
      for (std::size_t i = 0; i < n_blocks; ++i)
        at[i + 1] = at[i] + 4 * sizeof(std::int32_t) + block_lengths[w.blocks[i].k] * sizeof(T);
      replies.resize(at[n_blocks]);
      copy_each(w.blocks, [&](std::size_t i, const WantedBlock& wb) {
        const auto [k, l] = wb;
        const std::int32_t head[4] = {g.global_index(l), g.global_index(col_ind[k]), block_rows(l), block_cols(k)};
        char* to = replies.data() + at[i];
        std::memcpy(to, head, sizeof head);
        if (block_lengths[k] > 0) std::memcpy(to + sizeof head, block_data(k), block_lengths[k] * sizeof(T));
      });
      reply_counts[s] = rp.size() - start;
    }
  });
  if (failure.failed()) {
    replies.clear();
    std::fill(reply_counts.begin(), reply_counts.end(), 0);
    std::fill(reply_at.begin(), reply_at.end(), 0);
  }
  const ByteExchange answered = exchange_bytes(g, std::move(replies), std::move(reply_counts), failure, &reply_at);

  failure.capture([&] {
    // The records of every sender are read in order; then the values of all
    // of them are copied, into one allocation, on threads from
    // kParallelItems blocks.
    const std::size_t first = out.blocks.size();
    std::vector<const char*> values_at;
    std::size_t at = out.values.size();
    std::size_t records = 0;  // at most, from the bytes received
    for (int s = 0; s < P; ++s) records += answered.count(s) / (4 * sizeof(std::int32_t));
    values_at.reserve(records);
    out.blocks.reserve(first + records);
    for (int s = 0; s < P; ++s) {
      if (answered.count(s) == 0) continue;
      ByteReader in(answered.from(s), answered.count(s));
      const std::size_t n_rows = in.get_count(8);
      for (std::size_t i = 0; i < n_rows; ++i) {
        const int gid = in.get();
        out.block_sizes.insert_or_assign(out.block_sizes.end(), gid, in.get());
      }
      const std::size_t n_blocks = in.get_count(16);
      for (std::size_t b = 0; b < n_blocks; ++b) {
        FetchedBlock<T> block;
        block.row = in.get();
        block.col = in.get();
        block.rows = in.get();
        block.cols = in.get();
        if (block.rows < 0 || block.cols < 0) throw std::runtime_error("submatrix exchange: malformed message");
        const std::size_t length = static_cast<std::size_t>(block.rows) * static_cast<std::size_t>(block.cols);
        values_at.push_back(in.template skip_values<T>(length));
        block.offset = at;
        at += length;  // bounded by the message's size
        out.blocks.push_back(block);
      }
    }
    out.values.resize(at);
    const auto n_fetched = static_cast<std::int64_t>(values_at.size());
    parallel_or_throw(threads_for(n_fetched), [&] {
      const auto [b, e] = my_static_range(n_fetched);
      for (std::int64_t i = b; i < e; ++i) {
        const FetchedBlock<T>& block = out.blocks[first + static_cast<std::size_t>(i)];
        const std::size_t length = static_cast<std::size_t>(block.rows) * static_cast<std::size_t>(block.cols);
        if (length > 0)
          std::memcpy(out.values.data() + block.offset, values_at[static_cast<std::size_t>(i)], length * sizeof(T));
      }
    });
  });
  failure.agree(g.comm, P);
  return out;
}

template <typename T, typename Kernel>
BlockSpMat<T, Kernel> BlockSpMat<T, Kernel>::build_submatrix(const std::vector<int>& global_indices,
                                                             const FetchedSubmatrix<T>& fetched) const {
  if (global_indices.size() > static_cast<std::size_t>(INT_MAX))
    throw std::length_error("build_submatrix: too many indices");
  const int n = static_cast<int>(global_indices.size());
  // (index, position) ascending by index; a repeated index keeps its last
  // position.
  std::vector<std::pair<int, int>> position(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) position[static_cast<std::size_t>(i)] = {global_indices[i], i};
  std::sort(position.begin(), position.end());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < position.size(); ++i) {
    if (i + 1 < position.size() && position[i + 1].first == position[i].first) continue;
    position[kept++] = position[i];
  }
  position.resize(kept);
  auto position_of = [&](int gid) {
    const auto it = std::lower_bound(position.begin(), position.end(), std::pair<int, int>{gid, INT_MIN});
    return it != position.end() && it->first == gid ? it->second : -1;
  };
  std::vector<int> sizes(static_cast<std::size_t>(n), 0);
  auto size_at = fetched.block_sizes.begin();
  for (const auto& [gid, pos] : position) {
    while (size_at != fetched.block_sizes.end() && size_at->first < gid) ++size_at;
    if (size_at != fetched.block_sizes.end() && size_at->first == gid)
      sizes[static_cast<std::size_t>(pos)] = size_at->second;
  }
  // The fetched blocks inside the submatrix by (row, column) position; of
  // two for one place (a fetch lists each block once) the later one holds.
  struct Picked {
    int row, col;
    const FetchedBlock<T>* block;
  };
  std::vector<Picked> found;
  found.reserve(fetched.blocks.size());
  for (const auto& b : fetched.blocks) {
    const int r = position_of(b.row);
    if (r < 0) continue;
    const int c = position_of(b.col);
    if (c >= 0) found.push_back({r, c, &b});
  }
  // By row (a counting sort), then by column within each row, both stable.
  std::vector<std::size_t> row_start(static_cast<std::size_t>(n) + 1, 0);
  for (const Picked& p : found) ++row_start[static_cast<std::size_t>(p.row) + 1];
  for (int i = 0; i < n; ++i) row_start[i + 1] += row_start[i];
  std::vector<Picked> picked(found.size());
  {
    std::vector<std::size_t> next(row_start.begin(), row_start.end() - 1);
    for (const Picked& p : found) picked[next[static_cast<std::size_t>(p.row)]++] = p;
  }
  for (int i = 0; i < n; ++i)
    std::stable_sort(picked.begin() + static_cast<std::ptrdiff_t>(row_start[i]),
                     picked.begin() + static_cast<std::ptrdiff_t>(row_start[i + 1]),
                     [](const Picked& x, const Picked& y) { return x.col < y.col; });
  std::vector<std::vector<int>> adj(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < picked.size(); ++i) {
    if (i + 1 < picked.size() && picked[i + 1].row == picked[i].row && picked[i + 1].col == picked[i].col) continue;
    adj[static_cast<std::size_t>(picked[i].row)].push_back(picked[i].col);
  }

  // Rank 0 of 1 is all a serial graph needs to know, so it is copied from a
  // blank graph instead of being made by the constructor: then no thread
  // calls MPI here, and concurrent builds need no MPI thread level.
  static const DistGraph blank(MPI_COMM_NULL);
  auto sub = std::make_shared<DistGraph>(blank);
  if (graph->comm != MPI_COMM_NULL) sub->comm = MPI_COMM_SELF;
  sub->construct_serial(n, sizes, adj);

  BlockSpMat result(sub);
  result.owns_graph = true;
  // Every row of the serial result is owned: the blocks go straight to
  // their places, in order (the last of a repeated place last).
  for (const Picked& p : picked)
    result.update_local_block(p.row, p.col, fetched.values_of(*p.block), p.block->rows, p.block->cols,
                              AssemblyMode::INSERT, 1);
  return result;
}

template <typename T, typename Kernel>
BlockSpMat<T, Kernel> BlockSpMat<T, Kernel>::extract_submatrix(const std::vector<int>& global_indices) const {
  const FetchedSubmatrix<T> fetched = fetch_submatrix_blocks({global_indices});
  // The build is local but can run out of memory on one rank only.
  std::optional<BlockSpMat> sub;
  collective_check(graph->comm, graph->size, [&] { sub.emplace(build_submatrix(global_indices, fetched)); });
  return std::move(*sub);
}

template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::insert_submatrix(const BlockSpMat& given, const std::vector<int>& global_indices) {
  // A matrix inserted into itself is read from a copy: the writes would
  // replace blocks that are still to be read. The copy is this rank's own
  // step (another rank may pass another matrix), and its failure is agreed
  // with the argument checks below, which every rank makes.
  std::optional<BlockSpMat> copy;
  DeferredError copy_failure;
  if (&given == this) copy_failure.capture([&] { copy.emplace(duplicate(false)); });
  const BlockSpMat& submat = copy ? *copy : given;
  const DistGraph& g = *graph;
  const int P = g.size;
  DeferredError checked = copy_failure;  // a failed copy is the first failure
  checked.capture([&] {
    if (!submat.graph) throw std::runtime_error("insert_submatrix: submat has no graph");
    if (global_indices.size() != static_cast<std::size_t>(submat.graph->n_owned()))
      throw std::runtime_error("insert_submatrix: global_indices size mismatch");
    for (int c : submat.col_ind)
      if (c >= submat.graph->n_owned())
        throw std::runtime_error(
            "insert_submatrix: submat has ghost block columns (a distributed matrix); it must be a serial "
            "matrix such as extract_submatrix returns");
  });
  checked.agree(g.comm, P);

  struct Write {
    int row, col, rows, cols;
    std::int64_t k;  // stored block of submat
  };
  std::vector<Write> writes;
  DeferredError failure;
  failure.capture([&] {
    for (int i = 0; i + 1 < static_cast<int>(submat.row_ptr.size()); ++i)
      for (int k = submat.row_ptr[i]; k < submat.row_ptr[i + 1]; ++k)
        writes.push_back({global_indices[i], global_indices[submat.col_ind[k]], submat.block_rows(i),
                          submat.block_cols(k), k});
  });

  // Every shape is checked by the owner of its row before anything is
  // written, so that a mismatch leaves the matrix unchanged on every rank.
  // Shape of a stored block (row, col), if the target stores it, checked
  // here (the caller owns row).
  auto check_stored_shape = [&](int row, int col, int rows, int cols) {
    const int lr = g.get_local_index(row), lc = g.get_local_index(col);
    if (lr < 0 || lc < 0 || lr >= g.n_owned() || find_block(lr, lc) < 0) return;  // skipped with a warning later
    check_block_shape(lr, lc, rows, cols);
  };
  Bytes shapes;
  std::vector<std::uint64_t> shape_counts(static_cast<std::size_t>(P), 0);
  failure.capture([&] {
    std::vector<std::vector<const Write*>> remote(static_cast<std::size_t>(P));
    for (const Write& w : writes) {
      const int owner = g.find_owner(w.row);
      if (owner == g.rank)
        check_stored_shape(w.row, w.col, w.rows, w.cols);
      else if (owner >= 0 && owner < P)
        remote[owner].push_back(&w);
    }
    // Staged blocks for one (row, col) must agree in shape, also with blocks
    // staged by earlier add_block calls of this thread.
    const int t = omp_get_thread_num();
    std::map<std::pair<int, int>, std::pair<int, int>> staged_shape;
    ByteWriter out(shapes);
    for (int p = 0; p < P; ++p) {
      const std::size_t start = out.size();
      for (const Write* w : remote[p]) {
        const std::pair<int, int> key{w->row, w->col}, shape{w->rows, w->cols};
        auto [it, fresh] = staged_shape.emplace(key, shape);
        if (fresh && t < pending_blocks.size()) {
          const auto& slot = pending_blocks[t];
          const auto dest = slot.find(p);
          if (dest != slot.end()) {
            const auto old = dest->second.find(key);
            if (old != dest->second.end()) it->second = {old->second.rows, old->second.cols};
          }
        }
        if (it->second != shape) throw std::runtime_error("Dimension mismatch in add_block accumulation");
        out.put(w->row);
        out.put(w->col);
        out.put(w->rows);
        out.put(w->cols);
      }
      shape_counts[p] = out.size() - start;
    }
  });
  if (failure.failed()) {
    shapes.clear();
    std::fill(shape_counts.begin(), shape_counts.end(), 0);
  }
  if (!g.is_serial()) {
    // No failure is raised early here: the received shapes are checked too.
    const ByteExchange received = exchange_bytes(g, std::move(shapes), std::move(shape_counts));
    failure.capture([&] {
      for (int s = 0; s < P; ++s) {
        ByteReader in(received.from(s), received.count(s));
        for (std::uint64_t b = 0; b < received.count(s) / 16; ++b) {
          const int row = in.get(), col = in.get(), rows = in.get(), cols = in.get();
          check_stored_shape(row, col, rows, cols);
        }
      }
    });
  }
  failure.agree(g.comm, P);

  // Nothing is written or staged in the matrix before the assembly has
  // passed its last point of failure: the blocks of other ranks' rows go to
  // a staging of this call's own, which a failure drops, and the writes of
  // owned rows wait for the end of the assembly. Staging allocates: a rank
  // that runs out of memory stops, and the exchange raises its failure
  // everywhere.
  CallStaging own;
  DeferredError staging;
  staging.capture([&] {
    for (const Write& w : writes)
      place_block(&own, w.row, w.col, submat.block_data(w.k), w.rows, w.cols, AssemblyMode::INSERT, 1);
  });
  assemble_after(std::move(staging), &own);
}

#define LORIX_SUBMATRIX_MEMBERS(T)                                                                                 \
  template FetchedSubmatrix<T> BlockSpMat<T>::fetch_submatrix_blocks(const std::vector<std::vector<int>>&,       \
                                                                     const DeferredError&, bool) const;            \
  template BlockSpMat<T> BlockSpMat<T>::build_submatrix(const std::vector<int>&, const FetchedSubmatrix<T>&)      \
      const;                                                                                                      \
  template BlockSpMat<T> BlockSpMat<T>::extract_submatrix(const std::vector<int>&) const;                         \
  template void BlockSpMat<T>::insert_submatrix(const BlockSpMat<T>&, const std::vector<int>&);

LORIX_FOR_EACH_SCALAR(LORIX_SUBMATRIX_MEMBERS)

}  // namespace lorix
