/*
 * Builds a graph from new column lists, keeping the layout's owned rows.
 */
#include "lorix/matrix/graph_on_layout.hpp"

namespace lorix {

std::shared_ptr<DistGraph> graph_on_layout(const DistGraph& layout, const std::vector<std::vector<int>>& rows) {
  auto g = DistGraph::on_same_communicator(layout);
  // Sizes past n_owned() belong to ghost columns and are left out.
  const std::vector<int> owned_sizes(layout.block_sizes.begin(), layout.block_sizes.begin() + layout.n_owned());
  g->construct_distributed(layout.owned_global_indices, owned_sizes, rows);
  return g;
}

}  // namespace lorix
