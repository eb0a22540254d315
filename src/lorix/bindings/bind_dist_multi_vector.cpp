/*
 * Exposes a distributed set of vectors to Python for real and complex double values, as methods
 * that work on the object in place or return results, and as a writable buffer over its storage.
 * Unlike a copied array, that buffer lets NumPy change the vectors directly.
 */
#include <pybind11/stl.h>

#include <complex>
#include <memory>

#include "lorix/bindings/bindings.hpp"
#include "lorix/bindings/common.hpp"
#include "lorix/vector/dist_multivector.hpp"

namespace lorix::bindings {

template <typename T>
void bind_dist_multi_vector(py::module_& m, const char* name) {
  using M = DistMultiVector<T>;
  // The constructor lambda lives as long as the Python class, so it captures its own copy of the
  // name instead of relying on the caller's pointer.
  const std::string class_name(name);
  py::class_<M>(m, name, py::buffer_protocol())
      .def(py::init(named(class_name, [class_name](std::shared_ptr<DistGraph> graph, int num_vectors) {
        return M(require_graph_argument(std::move(graph), class_name.c_str()), num_vectors);
      })))
      .def("sync_ghosts", collective("sync_ghosts", &M::sync_ghosts))
      .def("reduce_ghosts", collective("reduce_ghosts", &M::reduce_ghosts))
      .def("set_constant", named("set_constant", &M::set_constant))
      .def("scale", named("scale", &M::scale))
      .def("axpy", named("axpy", &M::axpy))
      .def("axpby", named("axpby", &M::axpby))
      .def("pointwise_mult", named("pointwise_mult", &M::pointwise_mult))
      .def("pointwise_mult_vec", named("pointwise_mult_vec", &M::pointwise_mult_vec))
      .def("bdot", collective("bdot", &M::bdot))
      .def("duplicate", named("duplicate", &M::duplicate))
      .def("copy_from", named("copy_from", &M::copy_from))
      .def("set_random_normal", collective("set_random_normal", &M::set_random_normal))
      .def_property_readonly("local_rows", [](const M& x) { return x.local_rows; })
      .def_property_readonly("ghost_rows", [](const M& x) { return x.ghost_rows; })
      .def_property_readonly("num_vectors", [](const M& x) { return x.num_vectors; })
      // Column-major view of the current storage, holding it: a move lays the
      // new storage aside while the view lives. After a move take it again.
      .def_buffer([](M& x) {
        // Columns lie one after another, ld elements apart, so element (i, j) is at i + j * ld:
        // with ld = 5, row 2 of column 1 is element 7. The view has ld rows, the full length of a
        // stored column.
        const auto ld = static_cast<py::ssize_t>(x.leading_dim());
        return writable_buffer(x.storage_views.view_token(), x.data.data(), {ld, x.num_vectors}, {1, ld});
      });
}

// These emit the two versions that other source files link against; another scalar type needs its
// own line.
template void bind_dist_multi_vector<double>(py::module_&, const char*);
template void bind_dist_multi_vector<std::complex<double>>(py::module_&, const char*);

}  // namespace lorix::bindings
