#pragma once
// Conversions shared by every binding file.
#include <mpi.h>
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lorix/graph/dist_graph.hpp"
#include "lorix/graph/mpi_env.hpp"

namespace lorix::bindings {

namespace py = pybind11;

// None -> MPI_COMM_WORLD; an object with py2f() (an mpi4py communicator) ->
// the communicator of the Fortran handle it returns; anything else is taken
// as an integer Fortran handle. Starts MPI (asking for MPI_THREAD_MULTIPLE)
// when it is not running yet. Local checks only, so that every process
// refuses alike before any collective step: an mpi4py object that is no
// communicator and a class (TypeError), a value that is no handle, a bool
// among them (RuntimeError, the cast error), MPI_COMM_NULL and an
// intercommunicator (std::invalid_argument), a handle that names no
// communicator and a finalised MPI (std::runtime_error).
MPI_Comm comm_from_python(const py::object& comm);

// "mpi4py.MPI.Op", "builtins.int": a class as a script names it.
std::string qualified_name(const py::handle& cls);

// The kind of a Python error, so that other ranks can raise the same type.
ErrorKind python_error_kind(const py::error_already_set& e);

// Runs the argument conversion of a collective call on every rank of `comm`
// (`size` processes) and agrees on its outcome, so that a rank whose
// arguments are refused does not leave the others waiting. Every rank, the
// refusing ones too, raises the refusal of the lowest refusing rank, with its
// type and message. A refusal of the wrong type must be thrown as
// argument_type_error to reach Python as TypeError.
template <typename F>
void agreed_conversion(MPI_Comm comm, int size, F&& convert) {
  DeferredError error;
  try {
    convert();
  } catch (py::error_already_set& e) {
    error.note(python_error_kind(e), py::str(e.value()));
  } catch (...) {
    error.capture([] { throw; });
  }
  error.agree(comm, size);
}

// A graph argument taken by shared pointer lets None through as a null
// pointer; refuse it as the argument mismatch it is (TypeError).
std::shared_ptr<DistGraph> require_graph_argument(std::shared_ptr<DistGraph> graph, const char* class_name);

// The DistGraph object that `self.graph` hands out: the same Python object
// for as long as self lives (also when the script dropped its own reference
// to it), sharing ownership of the graph; None for a null graph.
py::object graph_object(const py::handle& self, const std::shared_ptr<DistGraph>& graph);

// A collective entry bound under `name`, the name the Python user calls it
// by: it runs in a CallName scope of that name, so that a memory failure
// agreed inside it names the call. (An entry bound as a lambda opens the
// scope itself.)
template <typename R, typename C, typename... A>
auto collective(const char* name, R (C::*method)(A...)) {
  return [name, method](C& self, A... args) -> R {
    const CallName call(name);
    return (self.*method)(std::forward<A>(args)...);
  };
}
template <typename R, typename C, typename... A>
auto collective(const char* name, R (C::*method)(A...) const) {
  return [name, method](const C& self, A... args) -> R {
    const CallName call(name);
    return (self.*method)(std::forward<A>(args)...);
  };
}
template <typename R, typename... A>
auto collective(const char* name, R (*function)(A...)) {
  return [name, function](A... args) -> R {
    const CallName call(name);
    return function(std::forward<A>(args)...);
  };
}

// Buffer description of storage that Python may read and write in place
// (shape and strides in items of T). The view holds `token` until Python
// releases it: the description is that of an array whose base owns a copy,
// released with the view.
template <typename T>
py::buffer_info writable_buffer(std::shared_ptr<const void> token, T* data, std::vector<py::ssize_t> shape,
                                std::vector<py::ssize_t> strides) {
  for (auto& s : strides) s *= static_cast<py::ssize_t>(sizeof(T));
  auto held = std::make_unique<std::shared_ptr<const void>>(std::move(token));
  const py::capsule keeper(held.get(), [](void* p) { delete static_cast<std::shared_ptr<const void>*>(p); });
  held.release();  // the capsule owns it now
  const py::array array(py::dtype::of<T>(), std::move(shape), std::move(strides), data, keeper);
  auto view = std::make_unique<Py_buffer>();
  if (PyObject_GetBuffer(array.ptr(), view.get(), PyBUF_FULL) != 0) throw py::error_already_set();
  return py::buffer_info(view.release(), /*ownview=*/true);
}

// An array extent as a block dimension (32-bit).
inline int checked_extent(py::ssize_t n) {
  if (n > INT_MAX) throw std::length_error("Block dimension " + std::to_string(n) + " exceeds the 32-bit range");
  return static_cast<int>(n);
}

// A two-dimensional array as the values of one block: read in place when it
// is column-major (tested first, so a 1 x 1 array counts as column-major) or
// row-major, else through a row-major copy. `keep` holds whichever array the
// values point into for as long as the block is used.
template <typename T>
struct BlockArgument {
  const T* values;
  int rows;
  int cols;
  int col_major;  // 1 column-major, 0 row-major
  py::array keep;
};

template <typename T>
BlockArgument<T> block_argument(const py::array_t<T, py::array::forcecast>& data) {
  const int rows = checked_extent(data.shape(0)), cols = checked_extent(data.shape(1));
  const py::ssize_t s = static_cast<py::ssize_t>(sizeof(T));
  if (data.strides(0) == s && data.strides(1) == rows * s) return {data.data(), rows, cols, 1, data};
  if (data.strides(0) == cols * s && data.strides(1) == s) return {data.data(), rows, cols, 0, data};
  const py::array_t<T, py::array::c_style | py::array::forcecast> copy(data);
  return {copy.data(), rows, cols, 0, copy};
}

}  // namespace lorix::bindings
