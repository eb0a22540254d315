/*
 * Exposes a distributed block sparse matrix to Python, once for real and once for complex double
 * values. Array arguments are converted to the scalar type and must have two dimensions before the
 * matrix reads them. Blocks, values and index arrays go back as fresh NumPy copies, so writing
 * into a result never changes the matrix. Each matrix is built on a shared graph, whose block
 * sizes and scalar counts also help shape the dense results.
 */
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <complex>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "lorix/bindings/bindings.hpp"
#include "lorix/bindings/common.hpp"

#include "lorix/functions/graph_matrix_function.hpp"
#include "lorix/graph/dist_graph.hpp"
#include "lorix/matrix/block_spmat.hpp"
#include "lorix/vector/dist_multivector.hpp"
#include "lorix/vector/dist_vector.hpp"

namespace lorix::bindings {

namespace {

// The product of `shape` must equal values.size(): the copy length comes from the vector, the
// allocation from the shape. A shape without strides gives a C-ordered array, so the values must
// be row-major; six values with shape {2, 3} put values[3] at [1, 0].
template <typename V>
py::array_t<V> copy_to_numpy(const std::vector<V>& values, std::vector<py::ssize_t> shape) {
  py::array_t<V> out(shape);
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(V));
  return out;
}

}  // namespace

// InArray fixes only the element type and leaves the caller's memory layout alone; CArray also
// forces C order, for code that reads a plain row-major run.
template <typename T>
void bind_block_spmat(py::module_& m, const char* name) {
  using Mat = BlockSpMat<T>;
  using InArray = py::array_t<T, py::array::forcecast>;
  using CArray = py::array_t<T, py::array::c_style | py::array::forcecast>;
  py::class_<Mat> cls(m, name, graph_owner_setup());

  cls.def(py::init(named(name, [](std::shared_ptr<DistGraph> g) {
    // pybind11 turns None into an empty shared_ptr, so without this check a matrix would be built
    // on a null graph.
    if (!g) throw py::type_error("BlockSpMat needs a DistGraph, not None");
    return std::make_unique<Mat>(std::move(g));
  })));
  cls.def_property_readonly("graph", [](const py::object& self) {
    return graph_object(self, self.cast<const Mat&>().graph);
  });
  cls.def(
      "add_block",
      named("add_block",
            [](Mat& mat, int g_row, int g_col, const InArray& data, AssemblyMode mode) {
              // Checked first because the block is described by rows and columns. The data may
              // still be C-ordered, Fortran-ordered or strided here, which is why a col_major flag
              // travels with the values to add_block.
              if (data.ndim() != 2) throw std::runtime_error("Data must be 2D");
              const BlockArgument<T> block = block_argument(data);
              mat.add_block(g_row, g_col, block.values, block.rows, block.cols, mode, block.col_major);
            }),
      py::arg("g_row"), py::arg("g_col"), py::arg("data"), py::arg("mode") = AssemblyMode::ADD);
  cls.def("assemble", collective("assemble", &Mat::assemble));
  // Entries are registered in the class's attribute order; the ones of later
  // work go at the marked places.
  cls.def("mult", collective("mult", &Mat::mult));
  cls.def("mult_dense", collective("mult_dense", &Mat::mult_dense));
  cls.def("mult_adjoint", collective("mult_adjoint", &Mat::mult_adjoint));
  cls.def("mult_dense_adjoint", collective("mult_dense_adjoint", &Mat::mult_dense_adjoint));
  cls.def("scale", named("scale", &Mat::scale));
  cls.def("conjugate", named("conjugate", &Mat::conjugate));
  cls.def("real", named("real", &Mat::real));
  cls.def("imag", named("imag", &Mat::imag));
  cls.def("shift", named("shift", &Mat::shift));
  cls.def("add_diagonal", named("add_diagonal", &Mat::add_diagonal));
  cls.def("axpy", collective("axpy", &Mat::axpy));
  cls.def("duplicate", named("duplicate", &Mat::duplicate));
  cls.def("save_matrix_market", named("save_matrix_market", [](const Mat& mat, const py::object& path) {
            // As Python's own writes do: a signal runs its handler, and the
            // write goes on unless the handler raised.
            mat.save_matrix_market(filesystem_path(path), [] {
              // A nonzero result means the handler left a Python exception set; error_already_set
              // takes it over and the throw unwinds out of the write.
              if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            });
          }));
  // `threshold` has no default, so callers must choose one; self is not among the named arguments.
  cls.def("spmm", collective("spmm", &Mat::spmm), py::arg("B"), py::arg("threshold"), py::arg("transA") = false,
          py::arg("transB") = false);
  cls.def("spmm_self", collective("spmm_self", &Mat::spmm_self), py::arg("threshold"), py::arg("transA") = false);
  cls.def("add", collective("add", &Mat::add), py::arg("B"), py::arg("alpha") = 1.0, py::arg("beta") = 1.0);
  cls.def("transpose", collective("transpose", &Mat::transpose));
  cls.def("extract_submatrix", collective("extract_submatrix", &Mat::extract_submatrix), py::arg("global_indices"));
  cls.def("insert_submatrix", collective("insert_submatrix", &Mat::insert_submatrix), py::arg("submat"),
          py::arg("global_indices"));
  cls.def(
      "get_block",
      named("get_block",
            [](const Mat& mat, int row, int col) {
              // An absent block gives a one-dimensional array of length 0, while a stored block
              // with 0 rows and 3 columns gives shape (0, 3), so the two can be told apart by
              // ndim.
              const std::vector<T> block = mat.get_block(row, col);
              // A stored block of a zero-orbital atom is empty too, but has its shape.
              if (block.empty() && mat.find_block(row, col) < 0) return py::array_t<T>(0);
              return copy_to_numpy(block, {mat.block_rows(row), mat.graph->block_sizes[col]});
            }),
      py::arg("row"), py::arg("col"));
  cls.def("get_values", named("get_values", [](const Mat& mat) {
            const std::vector<T> values = mat.get_values();
            return copy_to_numpy(values, {static_cast<py::ssize_t>(values.size())});
          }));
  cls.def("get_block_density", collective("get_block_density", &Mat::get_block_density));
  cls.def("filter_blocks", collective("filter_blocks", &Mat::filter_blocks));
  cls.def_property_readonly("local_nnz", [](const Mat& mat) { return mat.local_nnz(); });
  cls.def("to_dense", named("to_dense", [](const Mat& mat) {
            // One row per owned scalar and one column per local scalar, so the columns follow the
            // graph's local numbering, not the global one.
            const std::vector<T> dense = mat.to_dense();
            return copy_to_numpy(dense, {mat.graph->owned_scalars(), mat.graph->local_scalars()});
          }));
  cls.def(
      "from_dense",
      named("from_dense",
            [](Mat& mat, const InArray& array) {
              if (array.ndim() != 2) throw std::runtime_error("from_dense: array must be 2D");
              // Named rather than a temporary in the call, so that a converted copy stays alive
              // while from_dense reads its pointer.
              const CArray flat(array);  // no copy when already C-ordered
              // The element count is formed in 64 bits: 50000 by 50000 is 2500000000, past a
              // 32-bit int.
              mat.from_dense(flat.data(), static_cast<std::int64_t>(array.shape(0)) * array.shape(1));
            }),
      py::arg("array"));
  // A free function bound as a method: pybind11 passes the matrix as its first argument, so only
  // the others are named.
  cls.def("spmf", collective("spmf", &py_graph_matrix_function<T>), py::arg("func_name"), py::arg("method") = "lanczos",
          py::arg("verbose") = false);
  // Every read copies the whole array, so a Python loop should fetch it once and keep it; the same
  // holds for col_ind.
  cls.def_property_readonly("row_ptr", named("row_ptr", [](const Mat& mat) {
                              return copy_to_numpy(mat.row_ptr, {static_cast<py::ssize_t>(mat.row_ptr.size())});
                            }));
  cls.def_property_readonly("col_ind", named("col_ind", [](const Mat& mat) {
                              return copy_to_numpy(mat.col_ind, {static_cast<py::ssize_t>(mat.col_ind.size())});
                            }));
}

// The template's body is visible only in this source file, so each scalar type that other files
// bind needs its instantiation here.
template void bind_block_spmat<double>(py::module_&, const char*);
template void bind_block_spmat<std::complex<double>>(py::module_&, const char*);

}  // namespace lorix::bindings
