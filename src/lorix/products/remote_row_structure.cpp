// Structure and block norms of the rows of B that A reaches and other ranks
// own: only norms travel before the symbolic phase (12 bytes per block).
// Requests are int32 rows, ascending per owner; a reply record is the row,
// its block count n, then n (int32 global column, float64 norm) pairs,
// packed without padding (8 + 12 n bytes).
#include <algorithm>
#include <cstring>

#include "lorix/graph/rank_exchange.hpp"
#include "lorix/products/spmm_phases.hpp"

namespace lorix {

namespace {

constexpr std::size_t kRowHeader = 8;   // int32 row, int32 n
constexpr std::size_t kRowEntry = 12;   // int32 column, float64 norm

template <typename V>
void put(std::vector<char>& buf, std::size_t& at, const V& v) {
  std::memcpy(buf.data() + at, &v, sizeof(V));
  at += sizeof(V);
}

template <typename V>
V get(const std::vector<char>& buf, std::size_t at) {
  V v;
  std::memcpy(&v, buf.data() + at, sizeof(V));
  return v;
}

}  // namespace

template <typename T, typename Kernel>
RemoteRowNorms fetch_remote_row_structure(const BlockSpMat<T, Kernel>& A, const BlockSpMat<T, Kernel>& B,
                                          const std::vector<double>& norms_B) {
  const DistGraph& ga = *A.graph;
  const DistGraph& gb = *B.graph;
  if (ga.is_serial()) return {};
  const int P = ga.size;
  const MPI_Comm comm = ga.comm;

  // Distinct remote rows, ascending; ranges are in rank order, so each
  // owner's slice of the packed list is ascending too.
  std::vector<int> wanted;
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(P), 0);
  collective_check(comm, P, [&] {
    const int n_rows = static_cast<int>(A.row_ptr.size()) - 1;
    for (int i = 0; i < n_rows; ++i)
      for (int k = A.row_ptr[i]; k < A.row_ptr[i + 1]; ++k) {
        const int g = ga.global_index(A.col_ind[k]);
        if (gb.find_owner(g) != ga.rank) wanted.push_back(g);
      }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    for (int g : wanted) ++counts[static_cast<std::size_t>(gb.find_owner(g))];
  });
  const ExchangePlan request_plan = plan_exchange(comm, P, std::move(counts));
  const std::vector<int> requests = exchange_planned(std::move(wanted), request_plan, comm, MPI_INT);

  // Replies: rows this rank does not own are skipped (the requester gets no
  // entry for them).
  std::vector<char> reply;
  std::vector<std::uint64_t> reply_bytes(static_cast<std::size_t>(P), 0);
  collective_check(comm, P, [&] {
    std::vector<int> local_rows(requests.size(), -1);
    for (int p = 0; p < P; ++p)
      for (std::uint64_t r = request_plan.recv_displs[p]; r < request_plan.recv_displs[p + 1]; ++r) {
        const int l = gb.get_local_index(requests[r]);
        if (l < 0 || l >= gb.n_owned()) continue;
        local_rows[r] = l;
        reply_bytes[p] += kRowHeader + kRowEntry * static_cast<std::uint64_t>(B.row_ptr[l + 1] - B.row_ptr[l]);
      }
    std::uint64_t total = 0;
    for (std::uint64_t b : reply_bytes) total += b;
    reply.assign(static_cast<std::size_t>(total), 0);
    std::size_t at = 0;
    for (std::size_t r = 0; r < requests.size(); ++r) {
      const int l = local_rows[r];
      if (l < 0) continue;
      put(reply, at, static_cast<std::int32_t>(requests[r]));
      put(reply, at, static_cast<std::int32_t>(B.row_ptr[l + 1] - B.row_ptr[l]));
      for (int q = B.row_ptr[l]; q < B.row_ptr[l + 1]; ++q) {
        put(reply, at, static_cast<std::int32_t>(gb.global_index(B.col_ind[q])));
        put(reply, at, norms_B[static_cast<std::size_t>(q)]);
      }
    }
  });
  const ExchangePlan reply_plan = plan_exchange(comm, P, std::move(reply_bytes));
  const std::vector<char> incoming = exchange_planned(std::move(reply), reply_plan, comm);

  RemoteRowNorms rows;
  collective_check(comm, P, [&] {
    for (int p = 0; p < P; ++p) {
      std::size_t at = reply_plan.recv_displs[p];
      const std::size_t end = reply_plan.recv_displs[p + 1];
      while (at < end) {
        const auto row = get<std::int32_t>(incoming, at);
        const auto n = get<std::int32_t>(incoming, at + 4);
        at += kRowHeader;
        RemoteRow& list = rows[row];
        list.reserve(list.size() + static_cast<std::size_t>(n));
        for (int e = 0; e < n; ++e, at += kRowEntry)
          list.emplace_back(get<std::int32_t>(incoming, at), get<double>(incoming, at + 4));
      }
    }
  });
  return rows;
}

#define LORIX_REMOTE_ROW_STRUCTURE(T)                                                       \
  template RemoteRowNorms fetch_remote_row_structure(const BlockSpMat<T>&, const BlockSpMat<T>&, \
                                                     const std::vector<double>&);

LORIX_FOR_EACH_SCALAR(LORIX_REMOTE_ROW_STRUCTURE)

}  // namespace lorix
