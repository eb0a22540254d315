/*
 * Rebuilds a graph on an existing layout, and prepares the counts and displacements with which
 * exchange_planned sizes its receive buffer and moves the payload.
 */
#include "lorix/matrix/rank_exchange.hpp"

namespace lorix {

std::shared_ptr<DistGraph> graph_on_layout(const DistGraph& layout, const std::vector<std::vector<int>>& rows) {
  auto g = std::make_shared<DistGraph>(layout.comm);
  const std::vector<int> owned_sizes(layout.block_sizes.begin(), layout.block_sizes.begin() + layout.n_owned());
  g->construct_distributed(layout.owned_global_indices, owned_sizes, rows);
  return g;
}

ExchangePlan plan_exchange(MPI_Comm comm, int P, std::vector<std::uint64_t> send_counts) {
  ExchangePlan plan;
  plan.send_counts = std::move(send_counts);
  plan.recv_counts.assign(static_cast<std::size_t>(P), 0);
  MPI_Alltoall(plan.send_counts.data(), 8, MPI_BYTE, plan.recv_counts.data(), 8, MPI_BYTE, comm);
  plan.send_displs.assign(static_cast<std::size_t>(P) + 1, 0);
  plan.recv_displs.assign(static_cast<std::size_t>(P) + 1, 0);
  for (int p = 0; p < P; ++p) {
    // Counts {2, 0, 3} give displacements {0, 2, 2, 5}: the extra last entry is the total, which
    // sizes the receive buffer.
    plan.send_displs[p + 1] = plan.send_displs[p] + plan.send_counts[p];
    plan.recv_displs[p + 1] = plan.recv_displs[p] + plan.recv_counts[p];
  }
  return plan;
}

}  // namespace lorix
