#include <pybind11/pybind11.h>

#include <complex>
#include <exception>
#include <string>

#include "lorix/bindings/bindings.hpp"
#include "lorix/graph/mpi_env.hpp"
#include "lorix/kernels/fixed_kernel_tables.hpp"
#include "lorix/parallel/worker_threads.hpp"
#include "lorix/matrix/assembly_mode.hpp"

namespace py = pybind11;

// The module body: registrations in a fixed order (later ones rely on the
// earlier: add_block's default needs AssemblyMode, constructors need DistGraph).
PYBIND11_MODULE(lorix_core, m) {
  m.doc() = "LORIX C++ Core Bindings";
  lorix::prepare_worker_threads();

  // An agreed argument-type failure is raised as Python raised it on the failing rank.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const lorix::argument_type_error& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    }
  });

  py::enum_<lorix::AssemblyMode> mode(m, "AssemblyMode");
  mode.value("INSERT", lorix::AssemblyMode::INSERT).value("ADD", lorix::AssemblyMode::ADD).export_values();
  lorix::bindings::refuse_unnamed_values(mode, lorix::valid_assembly_mode);

  m.def("finalize_mpi", &lorix::finalize_mpi, "Finalize MPI if initialized");

  lorix::bindings::bind_dist_graph(m);
  lorix::bindings::bind_dist_vector<double>(m, std::string("DistVector_Double").c_str());
  lorix::bindings::bind_dist_vector<std::complex<double>>(m, std::string("DistVector_Complex").c_str());
  lorix::bindings::bind_dist_multi_vector<double>(m, std::string("DistMultiVector_Double").c_str());
  lorix::bindings::bind_dist_multi_vector<std::complex<double>>(m, std::string("DistMultiVector_Complex").c_str());

  // matrices
  lorix::bindings::bind_block_spmat<double>(m, "BlockSpMat_Double");
  lorix::bindings::bind_block_spmat<std::complex<double>>(m, "BlockSpMat_Complex");

  lorix::bindings::bind_atomic(m);

  // The instruction set of the kernels, chosen at load time: the widest the
  // CPU runs. Every set gives the same bits.
  m.attr("kernel_isa") = lorix::kernel_tables::isa_name(lorix::kernel_tables::isa_in_use());
}
