#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "lorix/atomic/atomic_data.hpp"
#include "lorix/atomic/image_container.hpp"
#include "lorix/bindings/bindings.hpp"
#include "lorix/bindings/common.hpp"
#include "lorix/kernels/blas_kernel.hpp"

namespace lorix::bindings {

void bind_image_container(py::module_& m) {
  using atomic::AtomicData;
  using atomic::PhaseConvention;
  using Container = atomic::ImageContainer<double, BLASKernel>;
  using InArray = py::array_t<double, py::array::forcecast>;

  py::enum_<PhaseConvention> convention(m, "PhaseConvention");
  convention.value("R_ONLY", PhaseConvention::R_ONLY)
      .value("R_AND_POSITION", PhaseConvention::R_AND_POSITION)
      .export_values();
  refuse_unnamed_values(convention, atomic::valid_phase_convention);

  // The container shares its AtomicData (and so the atoms' graph), and every
  // matrix from sample_k shares that graph: dropping the Python objects in
  // any order leaves none of them dangling.
  py::class_<Container>(m, "ImageContainer")
      .def(py::init(named("ImageContainer", [](std::shared_ptr<AtomicData> atoms) {
        if (!atoms) throw py::type_error("ImageContainer(): the argument must be an AtomicData, not None");
        return std::make_unique<Container>(std::move(atoms));
      })))
      .def("assemble", collective("ImageContainer.assemble", &Container::assemble))
      .def(
          "add_block",
          named("ImageContainer.add_block",
                [](Container& c, const std::vector<int>& R, int g_row, int g_col, const InArray& data,
                   AssemblyMode mode) {
                  if (R.size() != 3) throw std::runtime_error("R must be a list/tuple of 3 integers");
                  if (data.ndim() != 2) throw std::runtime_error("Data must be 2D");
                  const BlockArgument<double> block = block_argument(data);
                  c.image(R).add_block(g_row, g_col, block.values, block.rows, block.cols, mode, block.col_major);
                }),
          py::arg("R"), py::arg("g_row"), py::arg("g_col"), py::arg("data"), py::arg("mode") = AssemblyMode::ADD)
      .def(
          "add_blocks",
          named("ImageContainer.add_blocks",
                [](Container& c, const std::vector<std::vector<int>>& R, const std::vector<int>& g_row,
                   const std::vector<int>& g_col, const py::list& data, AssemblyMode mode) {
                  // Converting an item runs Python code (__array__) that may change
                  // the list: walk a snapshot that holds every item.
                  const py::tuple items(data);
                  Container::check_batch_lengths(R.size(), g_row.size(), g_col.size(), items.size());
                  // Every item is converted here, on the calling thread, and kept
                  // alive until the blocks are in.
                  std::vector<BlockArgument<double>> kept;
                  std::vector<atomic::ImageBlock> blocks;
                  kept.reserve(R.size());
                  blocks.reserve(R.size());
                  for (const py::handle item : items) {
                    const InArray array(py::reinterpret_borrow<py::object>(item));
                    if (array.ndim() != 2) throw std::runtime_error("Each data element must be 2D");
                    kept.push_back(block_argument(array));
                    const BlockArgument<double>& b = kept.back();
                    blocks.push_back({b.values, b.rows, b.cols, b.col_major});
                  }
                  c.add_blocks(R, g_row, g_col, blocks, mode);
                }),
          py::arg("R"), py::arg("g_row"), py::arg("g_col"), py::arg("data"), py::arg("mode") = AssemblyMode::ADD)
      .def(
          "sample_k",
          named("ImageContainer.sample_k",
                [](const Container& c, const InArray& k_point, PhaseConvention convention) {
                  const auto k = k_point.unchecked<1>();  // domain error unless one-dimensional
                  std::vector<double> values(static_cast<std::size_t>(k.shape(0)));
                  for (py::ssize_t i = 0; i < k.shape(0); ++i) values[static_cast<std::size_t>(i)] = k(i);
                  return c.sample_k(values, convention);
                }),
          py::arg("k_point"), py::arg("convention") = PhaseConvention::R_ONLY);
}

}  // namespace lorix::bindings
