/*
 * Exposes DistVector<T> to Python as one class per scalar type, under the name the caller passes.
 * Methods bind straight to the C++ members, wrapped in collective() for the ghost updates, dot and
 * the random fill, and in named() otherwise. Element access goes through the buffer protocol.
 */
#include <complex>
#include <memory>

#include "lorix/bindings/bindings.hpp"
#include "lorix/bindings/common.hpp"
#include "lorix/vector/dist_vector.hpp"

namespace lorix::bindings {

template <typename T>
void bind_dist_vector(py::module_& m, const char* name) {
  using V = DistVector<T>;
  // An owned copy, because the constructor lambda outlives this call and needs the name for its
  // error text.
  const std::string class_name(name);
  py::class_<V>(m, name, py::buffer_protocol())
      .def(py::init(named(class_name, [class_name](std::shared_ptr<DistGraph> graph) {
        // None arrives as an empty pointer and raises TypeError here, before a V is built.
        return V(require_graph_argument(std::move(graph), class_name.c_str()));
      })))
      .def("sync_ghosts", collective("sync_ghosts", &V::sync_ghosts))
      .def("reduce_ghosts", collective("reduce_ghosts", &V::reduce_ghosts))
      .def("set_constant", named("set_constant", &V::set_constant))
      .def("scale", named("scale", &V::scale))
      .def("axpy", named("axpy", &V::axpy))
      .def("axpby", named("axpby", &V::axpby))
      .def("pointwise_mult", named("pointwise_mult", &V::pointwise_mult))
      .def("dot", collective("dot", &V::dot))
      .def("duplicate", named("duplicate", &V::duplicate))
      .def("copy_from", named("copy_from", &V::copy_from))
      .def("set_random_normal", collective("set_random_normal", &V::set_random_normal))
      .def_property_readonly("local_size", [](const V& v) { return v.local_size; })
      .def_property_readonly("ghost_size", [](const V& v) { return v.ghost_size; })
      .def_property_readonly("full_size", &V::full_size)
      // A view of the current storage, holding it: a move lays the new
      // storage aside while the view lives. After a move take it again.
      .def_buffer([](V& v) {
        // Runs at each buffer request, so pointer and length are those of v.data at that moment.
        return writable_buffer(v.storage_views.view_token(), v.data.data(), {static_cast<py::ssize_t>(v.data.size())},
                               {1});
      });
}

// The header only declares the template, so another scalar type needs its own instantiation here
// to link.
template void bind_dist_vector<double>(py::module_&, const char*);
template void bind_dist_vector<std::complex<double>>(py::module_&, const char*);

}  // namespace lorix::bindings
