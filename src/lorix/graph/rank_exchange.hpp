#pragma once
// The variable-size all-to-all used to move blocks and records to other
// ranks: 64-bit counts per peer by MPI_Alltoall, P + 1 prefix-sum
// displacements, the payload by alltoallv_chunked. On one process (P < 2 or
// a null communicator) no MPI call is made and what is sent is received.
#include <mpi.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "lorix/graph/mpi_env.hpp"

namespace lorix {

// Per-rank counts and P + 1 prefix-sum displacements of one exchange, in
// elements of the payload: what rank p sent lies at [recv_displs[p],
// recv_displs[p + 1]) of the received payload.
struct ExchangePlan {
  std::vector<std::uint64_t> send_counts, recv_counts, send_displs, recv_displs;
};

// Collective: sends every rank its count (8 bytes of MPI_BYTE each).
ExchangePlan plan_exchange(MPI_Comm comm, int P, std::vector<std::uint64_t> send_counts);

// Collective, before the payload of an exchange moves: when some rank could
// not have its receive buffer (`allocation` failed) or holds a `pending`
// failure (one noted earlier in the same call and not yet agreed on), every
// rank throws the failure of the lowest rank that has one, its pending
// failure before its allocation's. One small allreduce when nobody failed.
void agree_on_receive(MPI_Comm comm, int P, const DeferredError& allocation, const DeferredError* pending);

// Collective: moves `send` (packed in destination order as `plan` describes)
// and returns what arrived, packed by source rank. With MPI_BYTE the counts
// are scaled by sizeof(V); any other type must describe exactly one V. The
// receive buffer, and `pending`, are agreed on before anything moves
// (agree_on_receive): a rank short of memory for what the others send it
// fails the exchange on every rank instead of leaving them waiting. On one
// process a pending failure is thrown as it is.
// The payload comes back in a vector of the type `send` has (its allocator
// decides whether the receive buffer is zeroed first).
template <typename Vec>
Vec exchange_planned(Vec send, const ExchangePlan& plan, MPI_Comm comm, MPI_Datatype type = MPI_BYTE,
                     const DeferredError* pending = nullptr) {
  using V = typename Vec::value_type;
  const std::size_t P = plan.send_counts.size();
  if (P < 2 || comm == MPI_COMM_NULL) {
    if (pending != nullptr) pending->agree(comm, 1);
    return send;
  }
  Vec recv;
  DeferredError allocation;
  allocation.capture([&] { recv.resize(static_cast<std::size_t>(plan.recv_displs[P])); });
  agree_on_receive(comm, static_cast<int>(P), allocation, pending);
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
