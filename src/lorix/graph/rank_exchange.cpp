/*
 * Turns per-rank send counts into the layout of an exchange, and lets all ranks fail together
 * before its payload moves.
 */
#include "lorix/graph/rank_exchange.hpp"

namespace lorix {

ExchangePlan plan_exchange(MPI_Comm comm, int P, std::vector<std::uint64_t> send_counts) {
  ExchangePlan plan;
  plan.send_counts = std::move(send_counts);
  if (P < 2 || comm == MPI_COMM_NULL)
    plan.recv_counts = plan.send_counts;
  else {
    require_mpi_not_finalized();
    plan.recv_counts.assign(static_cast<std::size_t>(P), 0);
    MPI_Alltoall(plan.send_counts.data(), 8, MPI_BYTE, plan.recv_counts.data(), 8, MPI_BYTE, comm);
  }
  const std::size_t n = plan.send_counts.size();
  plan.send_displs.assign(n + 1, 0);
  plan.recv_displs.assign(n + 1, 0);
  // Counts 2, 0, 3 give displacements 0, 2, 2, 5, the last being the total.
  for (std::size_t p = 0; p < n; ++p) {
    plan.send_displs[p + 1] = plan.send_displs[p] + plan.send_counts[p];
    plan.recv_displs[p + 1] = plan.recv_displs[p] + plan.recv_counts[p];
  }
  return plan;
}

void agree_on_receive(MPI_Comm comm, int P, const DeferredError& allocation, const DeferredError* pending) {
  const bool earlier = pending != nullptr && pending->failed();
  // Every rank gets the same answer, so all return or all enter the collective agree, a rank
  // without failure passing kind None.
  if (!any_rank(comm, P, earlier || allocation.failed())) return;
  (earlier ? *pending : allocation).agree(comm, P);
}

}  // namespace lorix
