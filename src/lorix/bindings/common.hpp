#pragma once
// Conversions shared by every binding file.
#include <mpi.h>
#include <pybind11/pybind11.h>

namespace lorix::bindings {

namespace py = pybind11;

// None -> MPI_COMM_WORLD; an object with py2f() (an mpi4py communicator) ->
// the communicator of the Fortran handle it returns; anything else is taken
// as an integer Fortran handle. Starts MPI (asking for MPI_THREAD_MULTIPLE)
// when it is not running yet.
MPI_Comm comm_from_python(const py::object& comm);

}  // namespace lorix::bindings
