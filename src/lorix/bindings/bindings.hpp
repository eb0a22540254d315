#pragma once
// Registration functions of the module's classes, called by the module body
// in a fixed order. The shared conversions come first: the module body
// instantiates the integer casters too (the enums' constructors).
#include "lorix/bindings/common.hpp"

namespace lorix::bindings {

namespace py = pybind11;

void bind_dist_graph(py::module_& m);

// One class per scalar type (double, std::complex<double>), under `name`.
template <typename T>
void bind_dist_vector(py::module_& m, const char* name);
template <typename T>
void bind_dist_multi_vector(py::module_& m, const char* name);
// BlockSpMat<T> under the given class name (double and std::complex<double>).
template <typename T>
void bind_block_spmat(py::module_& m, const char* name);
// The atomic classes (AtomicData first), after the block-matrix classes.
void bind_atomic(py::module_& m);

// PhaseConvention and ImageContainer; AtomicData must be registered first.
void bind_image_container(py::module_& m);

}  // namespace lorix::bindings
