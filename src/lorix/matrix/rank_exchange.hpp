#pragma once
// Helpers for operations that rebuild a matrix's structure across ranks: a
// new graph on an existing layout from per-row global column lists, and the
// variable-size all-to-all (64-bit counts by MPI_Alltoall, then
// alltoallv_chunked) used to move blocks to other ranks.
#include <mpi.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "lorix/graph/dist_graph.hpp"
#include "lorix/graph/mpi_env.hpp"

namespace lorix {

// Collective over layout's communicator: a new graph on the same communicator
// handle (copied, not duplicated) owning layout's owned indices with their
// block sizes, whose owned row i has the global columns rows[i].
std::shared_ptr<DistGraph> graph_on_layout(const DistGraph& layout, const std::vector<std::vector<int>>& rows);

// Per-rank counts and P + 1 prefix-sum displacements of one exchange, in
// elements of the payload.
struct ExchangePlan {
  std::vector<std::uint64_t> send_counts, recv_counts, send_displs, recv_displs;
};

// Collective (P > 1): sends every rank its count (8 bytes of MPI_BYTE each).
ExchangePlan plan_exchange(MPI_Comm comm, int P, std::vector<std::uint64_t> send_counts);

// Collective: moves `send` (packed in destination order as `plan` describes)
// and returns what arrived, packed by source rank. With MPI_BYTE the counts
// are scaled by sizeof(V); any other type must describe exactly one V.
template <typename V>
std::vector<V> exchange_planned(const std::vector<V>& send, const ExchangePlan& plan, MPI_Comm comm,
                                MPI_Datatype type = MPI_BYTE) {
  const std::size_t P = plan.send_counts.size();
  std::vector<V> recv(static_cast<std::size_t>(plan.recv_displs[P]));
  if (type != MPI_BYTE) {
    alltoallv_chunked(send.data(), plan.send_counts, plan.send_displs, type, recv.data(), plan.recv_counts,
                      plan.recv_displs, type, comm);
    return recv;
  }
  auto bytes = [](std::vector<std::uint64_t> v) {
    for (auto& x : v) x *= sizeof(V);
    return v;
  };
  alltoallv_chunked(send.data(), bytes(plan.send_counts), bytes(plan.send_displs), MPI_BYTE, recv.data(),
                    bytes(plan.recv_counts), bytes(plan.recv_displs), MPI_BYTE, comm);
  return recv;
}

}  // namespace lorix
