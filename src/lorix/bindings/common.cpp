#include "lorix/bindings/common.hpp"

#include <cstdint>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

namespace lorix::bindings {

namespace {

void ensure_mpi_started() {
  int initialized = 0;
  MPI_Initialized(&initialized);
  if (!initialized) {
    int provided = MPI_THREAD_SINGLE;
    MPI_Init_thread(nullptr, nullptr, MPI_THREAD_MULTIPLE, &provided);
    // Serial graphs are built from several threads at once by the matrix
    // functions, which needs the multiple-thread level.
    if (provided < MPI_THREAD_MULTIPLE)
      std::cerr << "Warning: MPI granted thread level " << provided
                << ", below MPI_THREAD_MULTIPLE; concurrent serial graph builds are unsafe."
                << std::endl;
    return;
  }
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (finalized) throw std::runtime_error("MPI has already been finalized (finalize_mpi was called)");
}

}  // namespace

MPI_Comm comm_from_python(const py::object& comm) {
  ensure_mpi_started();
  if (comm.is_none()) return MPI_COMM_WORLD;
  std::int64_t handle = 0;
  if (py::hasattr(comm, "py2f"))
    handle = comm.attr("py2f")().cast<std::int64_t>();
  else
    handle = comm.cast<std::int64_t>();
  if (handle < std::numeric_limits<MPI_Fint>::min() || handle > std::numeric_limits<MPI_Fint>::max())
    throw std::overflow_error("Communicator handle " + std::to_string(handle) +
                              " is outside the range of a Fortran MPI handle");
  return MPI_Comm_f2c(static_cast<MPI_Fint>(handle));
}

std::shared_ptr<DistGraph> require_graph_argument(std::shared_ptr<DistGraph> graph, const char* class_name) {
  if (!graph) throw py::type_error(std::string(class_name) + "(): the graph argument must be a DistGraph, not None");
  return graph;
}

}  // namespace lorix::bindings
