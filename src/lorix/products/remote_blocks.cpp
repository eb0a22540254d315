// Values of the remote blocks of B that kept blocks of C need, each moved
// once. A request is (int32 row, int32 column); a reply record is
// (int32 row, column, rows, cols) and the rows x cols values column-major,
// 16 + rows x cols x sizeof(T) bytes. Records are whole multiples of 8 bytes,
// so the replies travel and stay as an array of T and the fetched blocks are
// read in place.
#include <cstring>

#include "lorix/graph/rank_exchange.hpp"
#include "lorix/products/spmm_phases.hpp"

namespace lorix {

namespace {

struct ReplyHeader {
  std::int32_t row, col, rows, cols;
};
static_assert(sizeof(ReplyHeader) == 16, "reply headers are four packed int32");

template <typename T>
constexpr std::size_t header_elements() {
  static_assert(sizeof(ReplyHeader) % sizeof(T) == 0, "a reply header fills whole values");
  return sizeof(ReplyHeader) / sizeof(T);
}

}  // namespace

template <typename T, typename Kernel>
RemoteBlocks<T> fetch_remote_blocks(const BlockSpMat<T, Kernel>& B, const std::vector<std::pair<int, int>>& wanted) {
  const DistGraph& g = *B.graph;
  RemoteBlocks<T> out;
  if (g.is_serial()) return out;
  const int P = g.size;
  const MPI_Comm comm = g.comm;
  constexpr std::size_t head = header_elements<T>();

  std::vector<std::int32_t> requests;
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(P), 0);
  collective_check(comm, P, [&] {
    std::vector<int> owner(wanted.size());
    for (std::size_t w = 0; w < wanted.size(); ++w) {
      owner[w] = g.find_owner(wanted[w].first);
      counts[static_cast<std::size_t>(owner[w])] += 2;
    }
    std::vector<std::uint64_t> at(static_cast<std::size_t>(P), 0);
    for (int p = 1; p < P; ++p) at[p] = at[p - 1] + counts[p - 1];
    requests.resize(2 * wanted.size());
    for (std::size_t w = 0; w < wanted.size(); ++w) {
      std::uint64_t& pos = at[static_cast<std::size_t>(owner[w])];
      requests[pos] = wanted[w].first;
      requests[pos + 1] = wanted[w].second;
      pos += 2;
    }
  });
  const ExchangePlan request_plan = plan_exchange(comm, P, std::move(counts));
  const std::vector<std::int32_t> asked = exchange_planned(std::move(requests), request_plan, comm, MPI_INT);

  // Replies: the stored block of each request, found by walking its row;
  // one walk sizes the buffer, the second fills it.
  std::vector<T> reply;
  std::vector<std::uint64_t> reply_counts(static_cast<std::size_t>(P), 0);
  collective_check(comm, P, [&] {
    const std::size_t n_asked = asked.size() / 2;
    std::vector<std::int64_t> found(n_asked, -1);
    for (int p = 0; p < P; ++p)
      for (std::uint64_t r = request_plan.recv_displs[p] / 2; r < request_plan.recv_displs[p + 1] / 2; ++r) {
        const int l = g.get_local_index(asked[2 * r]);
        if (l < 0 || l >= g.n_owned()) continue;
        for (int q = B.row_ptr[l]; q < B.row_ptr[l + 1]; ++q)
          if (g.global_index(B.col_ind[q]) == asked[2 * r + 1]) {
            found[r] = q;
            reply_counts[p] += head + B.block_lengths[q];
            break;
          }
      }
    std::uint64_t total = 0;
    for (std::uint64_t c : reply_counts) total += c;
    reply.resize(static_cast<std::size_t>(total));
    T* at = reply.data();
    for (std::size_t r = 0; r < n_asked; ++r) {
      const std::int64_t q = found[r];
      if (q < 0) continue;
      const int l = g.get_local_index(asked[2 * r]);
      const ReplyHeader h{asked[2 * r], asked[2 * r + 1], B.block_rows(l), B.block_cols(q)};
      std::memcpy(static_cast<void*>(at), &h, sizeof h);
      at += head;
      const std::uint64_t len = B.block_lengths[q];
      std::copy(B.block_data(q), B.block_data(q) + len, at);
      at += len;
    }
  });
  const ExchangePlan reply_plan = plan_exchange(comm, P, std::move(reply_counts));
  out.payload = exchange_planned(std::move(reply), reply_plan, comm);

  collective_check(comm, P, [&] {
    const T* base = out.payload.data();
    for (std::uint64_t at = 0; at < reply_plan.recv_displs[P];) {
      ReplyHeader h;
      std::memcpy(&h, static_cast<const void*>(base + at), sizeof h);
      at += head;
      out.blocks[{h.row, h.col}] = base + at;
      out.col_block_sizes[h.col] = h.cols;
      at += static_cast<std::uint64_t>(h.rows) * static_cast<std::uint64_t>(h.cols);
    }
  });
  return out;
}

#define LORIX_REMOTE_BLOCKS(T) \
  template RemoteBlocks<T> fetch_remote_blocks(const BlockSpMat<T>&, const std::vector<std::pair<int, int>>&);

LORIX_FOR_EACH_SCALAR(LORIX_REMOTE_BLOCKS)

}  // namespace lorix
