#include <pybind11/stl.h>

#include <memory>

#include "lorix/bindings/bindings.hpp"
#include "lorix/bindings/common.hpp"
#include "lorix/graph/dist_graph.hpp"

namespace lorix::bindings {

void bind_dist_graph(py::module_& m) {
  // Graphs are held by shared pointers: vectors and matrices built on a graph
  // keep it alive, so dropping the Python object never leaves them dangling.
  py::class_<DistGraph, std::shared_ptr<DistGraph>>(m, "DistGraph")
      .def(py::init([](const py::object& comm) { return std::make_shared<DistGraph>(comm_from_python(comm)); }),
           py::arg("comm") = py::none())
      .def("construct_serial", &DistGraph::construct_serial)
      .def("construct_distributed", &DistGraph::construct_distributed)
      .def_property_readonly("owned_global_indices", [](const DistGraph& g) { return g.owned_global_indices; })
      .def_property_readonly("block_sizes", [](const DistGraph& g) { return g.block_sizes; })
      .def("get_local_index", &DistGraph::get_local_index)
      .def_property_readonly("rank", [](const DistGraph& g) { return g.rank; })
      .def_property_readonly("size", [](const DistGraph& g) { return g.size; });
}

}  // namespace lorix::bindings
