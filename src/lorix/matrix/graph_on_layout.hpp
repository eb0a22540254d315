#pragma once
// A new graph on an existing layout from per-row global column lists, for
// operations that rebuild a matrix's structure (transpose, sums, filter).
#include <memory>
#include <vector>

#include "lorix/graph/dist_graph.hpp"

namespace lorix {

// Collective over layout's communicator: a new graph on the same communicator
// (sharing layout's duplicate, not making another) owning layout's owned
// indices with their block sizes, whose owned row i has the global columns
// rows[i].
std::shared_ptr<DistGraph> graph_on_layout(const DistGraph& layout, const std::vector<std::vector<int>>& rows);

}  // namespace lorix
