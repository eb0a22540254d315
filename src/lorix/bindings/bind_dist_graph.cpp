#include <pybind11/stl.h>

#include <memory>

#include "lorix/bindings/bindings.hpp"
#include "lorix/bindings/common.hpp"
#include "lorix/graph/dist_graph.hpp"

namespace lorix::bindings {

namespace {

// References beyond the Python object's holder and the caster's copy of it are
// vectors or matrices laid out on the graph.
bool in_use(const std::shared_ptr<DistGraph>& g) { return g.use_count() > 2; }

}  // namespace

void bind_dist_graph(py::module_& m) {
  // Graphs are held by shared pointers: vectors and matrices built on a graph
  // keep it alive, so dropping the Python object never leaves them dangling.
  py::class_<DistGraph, std::shared_ptr<DistGraph>>(m, "DistGraph")
      // The graph keeps its own duplicate of the communicator, so the script
      // may free its communicator while the graph lives on.
      .def(py::init([](const py::object& comm) {
             const CallName call("DistGraph");
             return DistGraph::on_own_communicator(comm_from_python(comm));
           }),
           py::arg("comm") = py::none())
      .def("construct_serial",
           [](const std::shared_ptr<DistGraph>& g, int n, const std::vector<int>& sizes,
              const std::vector<std::vector<int>>& adj) {
             const CallName call("construct_serial");
             g->construct_serial(n, sizes, adj, in_use(g));
           })
      .def("construct_distributed",
           [](const std::shared_ptr<DistGraph>& g, const std::vector<int>& owned, const std::vector<int>& sizes,
              const std::vector<std::vector<int>>& adj) {
             const CallName call("construct_distributed");
             g->construct_distributed(owned, sizes, adj, in_use(g));
           })
      .def_property_readonly("owned_global_indices", [](const DistGraph& g) { return g.owned_global_indices; })
      .def_property_readonly("block_sizes", [](const DistGraph& g) { return g.block_sizes; })
      .def("get_local_index", &DistGraph::get_local_index)
      .def_property_readonly("rank", [](const DistGraph& g) { return g.rank; })
      .def_property_readonly("size", [](const DistGraph& g) { return g.size; });
}

}  // namespace lorix::bindings
