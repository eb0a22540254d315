#pragma once
// Conversions shared by every binding file.
#include <mpi.h>
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "lorix/graph/dist_graph.hpp"

namespace lorix::bindings {

namespace py = pybind11;

// None -> MPI_COMM_WORLD; an object with py2f() (an mpi4py communicator) ->
// the communicator of the Fortran handle it returns; anything else is taken
// as an integer Fortran handle. Starts MPI (asking for MPI_THREAD_MULTIPLE)
// when it is not running yet; refuses MPI_COMM_NULL (std::invalid_argument)
// and a finalised MPI (std::runtime_error).
MPI_Comm comm_from_python(const py::object& comm);

// A graph argument taken by shared pointer lets None through as a null
// pointer; refuse it as the argument mismatch it is (TypeError).
std::shared_ptr<DistGraph> require_graph_argument(std::shared_ptr<DistGraph> graph, const char* class_name);

// Buffer description of storage that Python may read and write in place
// (shape and strides in items of T).
template <typename T>
py::buffer_info writable_buffer(T* data, std::vector<py::ssize_t> shape, std::vector<py::ssize_t> strides) {
  for (auto& s : strides) s *= static_cast<py::ssize_t>(sizeof(T));
  const auto ndim = static_cast<py::ssize_t>(shape.size());
  return py::buffer_info(data, sizeof(T), py::format_descriptor<T>::format(), ndim, std::move(shape),
                         std::move(strides), /*readonly=*/false);
}

}  // namespace lorix::bindings
