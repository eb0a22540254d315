#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <stdexcept>
#include <vector>

#include "lorix/atomic/atomic_data.hpp"
#include "lorix/atomic/image_container.hpp"
#include "lorix/bindings/bindings.hpp"
#include "lorix/bindings/common.hpp"
#include "lorix/kernels/blas_kernel.hpp"

namespace lorix::bindings {

namespace {

using Container = atomic::ImageContainer<double, BLASKernel>;
using InArray = py::array_t<double, py::array::forcecast>;

// add_blocks' refusal of an argument: pybind11's opening words, then the
// argument and what it is, never its whole value (a batch can hold millions
// of items).
[[noreturn]] void refuse_argument(const char* name, const py::handle& value, const std::string& expected) {
  std::string what = shown(value);
  if (py::isinstance<py::array>(value)) {
    // "a numpy.ndarray of float64, shape (40, 3)": an array's repr says too much.
    const auto array = py::reinterpret_borrow<py::array>(value);
    what = "a numpy.ndarray of " + py::str(array.dtype()).cast<std::string>() + ", shape (";
    for (py::ssize_t d = 0; d < array.ndim(); ++d)
      what += (d ? ", " : "") + std::to_string(array.shape(d));
    what += array.ndim() == 1 ? ",)" : ")";
  }
  throw py::type_error("add_blocks(): incompatible function arguments. " + std::string(name) + " is " + what +
                       ", not " + expected);
}

// An argument converted as pybind11 converts it for a parameter of type V.
template <typename V>
V converted(const py::handle& value, const char* name, const char* expected) {
  py::detail::make_caster<V> conv;
  if (!conv.load(value, true)) refuse_argument(name, value, expected);
  return py::detail::cast_op<V>(std::move(conv));
}

// Integer values as int32: read in place from a C-order int32 array, else
// held in `copy`.
struct IndexValues {
  std::vector<int> copy;
  const int* values = nullptr;
  std::size_t size = 0;

  IndexValues() = default;
  IndexValues(IndexValues&&) = default;  // a moved vector keeps its buffer
  IndexValues(const IndexValues&) = delete;
  void hold() {
    values = copy.data();
    size = copy.size();
  }
};

// A NumPy array of integers (not bools) of `ndim` dimensions, `width`
// columns when ndim is 2, as int32 values in C order: the fast form of a list
// of integers. Values beyond 32 bits are refused as the list's items are.
bool integer_array(const py::handle& value, int ndim, py::ssize_t width, const char* name, IndexValues& out) {
  if (!py::isinstance<py::array>(value)) return false;
  const auto array = py::reinterpret_borrow<py::array>(value);
  const char kind = array.dtype().kind();
  if ((kind != 'i' && kind != 'u') || array.ndim() != ndim || (ndim == 2 && array.shape(1) != width)) return false;
  if (py::isinstance<py::array_t<std::int32_t, py::array::c_style>>(array) &&
      (array.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0) {
    // The caller's array outlives the call, and no Python code runs meanwhile.
    out.values = static_cast<const int*>(array.data());
    out.size = static_cast<std::size_t>(array.size());
    return true;
  }
  const auto copy_checked = [&](const auto& typed) {
    const auto* v = typed.data();
    using V = std::decay_t<decltype(*v)>;
    const auto fits = [](V x) {
      if constexpr (std::is_signed_v<V>) return x >= INT_MIN && x <= static_cast<V>(INT_MAX);
      return x <= static_cast<V>(INT_MAX);
    };
    out.copy.resize(static_cast<std::size_t>(typed.size()));
    for (std::size_t i = 0; i < out.copy.size(); ++i) {
      if (!fits(v[i]))
        refuse_argument(name, value, "a list of 32-bit integers (it holds " + std::to_string(v[i]) + ")");
      out.copy[i] = static_cast<int>(v[i]);
    }
  };
  if (kind == 'u')
    copy_checked(py::array_t<unsigned long long, py::array::c_style | py::array::forcecast>(array));
  else
    copy_checked(py::array_t<long long, py::array::c_style | py::array::forcecast>(array));
  out.hold();
  return true;
}

// The image of each entry, three values each: from a list of integer lists
// (an item of another length is no image) or an (E, 3) integer array.
struct ImageShifts {
  IndexValues flat;
  std::size_t count = 0;
  bool lengths_ok = true;

  ImageShifts(const py::handle& value) {
    if (integer_array(value, 2, 3, "R", flat)) {
      count = flat.size / 3;
      return;
    }
    const auto lists = converted<std::vector<std::vector<int>>>(
        value, "R", "a list of lists of 3 integers or an (E, 3) integer array");
    count = lists.size();
    flat.copy.reserve(3 * count);
    for (const auto& R : lists) {
      lengths_ok = lengths_ok && R.size() == 3;
      if (lengths_ok) flat.copy.insert(flat.copy.end(), R.begin(), R.end());
    }
    flat.hold();
  }
  std::size_t size() const { return count; }
  // The position of every entry's image, with image_index's error for any
  // that is not a key.
  std::unique_ptr<std::uint32_t[]> images(const Container& c) const {
    if (!lengths_ok) c.image_index(nullptr, 0);
    std::unique_ptr<std::uint32_t[]> out(new std::uint32_t[count > 0 ? count : 1]);
    c.image_indices(flat.values, count, out.get());
    return out;
  }
};

IndexValues block_indices(const py::handle& value, const char* name) {
  IndexValues out;
  if (!integer_array(value, 1, 0, name, out)) {
    out.copy = converted<std::vector<int>>(value, name, "a list of integers or a 1-D integer array");
    out.hold();
  }
  return out;
}

// The blocks of a stacked (E, rows, cols) array: read in place where each
// block is contiguous in C or Fortran order, else from a C-order copy.
atomic::ImageBlocks stacked_blocks(InArray& array) {
  atomic::ImageBlocks blocks;
  blocks.count = static_cast<std::size_t>(array.shape(0));
  const int rows = checked_extent(array.shape(1)), cols = checked_extent(array.shape(2));
  const py::ssize_t s = static_cast<py::ssize_t>(sizeof(double));
  const auto by_columns = [&] { return array.strides(1) == s && array.strides(2) == rows * s; };
  const auto by_rows = [&] { return array.strides(2) == s && array.strides(1) == cols * s; };
  if ((!by_columns() && !by_rows()) || array.strides(0) % s != 0)
    array = py::array_t<double, py::array::c_style | py::array::forcecast>(array);
  // A block of one row or column is both: read as column-major.
  blocks.shape = {array.data(), rows, cols, by_columns() ? 1 : 0};
  blocks.stride = array.strides(0) / s;
  return blocks;
}

void add_blocks(Container& c, const py::handle& R_arg, const py::handle& row_arg, const py::handle& col_arg,
                const py::handle& data, const py::handle& mode_arg) {
  const AssemblyMode mode = converted<AssemblyMode>(mode_arg, "mode", "an AssemblyMode");
  const ImageShifts R(R_arg);
  const IndexValues g_row = block_indices(row_arg, "g_row"), g_col = block_indices(col_arg, "g_col");
  const bool is_list = PyList_Check(data.ptr());
  if (!is_list && !(py::isinstance<py::array>(data) && py::reinterpret_borrow<py::array>(data).ndim() > 0))
    refuse_argument("data", data, "a list of 2-D blocks or an array of shape (E, rows, cols)");
  // Converting an item runs Python code (__array__) that may change the
  // list: walk a snapshot that holds every item.
  py::tuple items;
  InArray stacked;
  std::size_t count = 0;
  if (is_list) {
    items = py::tuple(py::reinterpret_borrow<py::list>(data));
    count = items.size();
  } else {
    count = static_cast<std::size_t>(py::reinterpret_borrow<py::array>(data).shape(0));
  }
  Container::check_batch_lengths(R.size(), g_row.size, g_col.size, count);
  // Every item is converted here, on the calling thread, and kept alive
  // until the blocks are in.
  std::vector<BlockArgument<double>> kept;
  std::vector<atomic::ImageBlock> list;
  atomic::ImageBlocks blocks;
  if (is_list) {
    kept.reserve(count);
    list.reserve(count);
    for (const py::handle item : items) {
      const InArray array(py::reinterpret_borrow<py::object>(item));
      if (array.ndim() != 2) throw std::runtime_error("Each data element must be 2D");
      kept.push_back(block_argument(array));
      const BlockArgument<double>& b = kept.back();
      list.push_back({b.values, b.rows, b.cols, b.col_major});
    }
    blocks = atomic::ImageBlocks::of_list(list.data(), list.size());
  } else {
    stacked = InArray(py::reinterpret_borrow<py::object>(data));
    if (stacked.ndim() != 3) throw std::runtime_error("Each data element must be 2D");
    blocks = stacked_blocks(stacked);
  }
  const auto images = R.images(c);
  c.add_batch(images.get(), g_row.values, g_col.values, blocks, mode);
}

}  // namespace

void bind_image_container(py::module_& m) {
  using atomic::AtomicData;
  using atomic::PhaseConvention;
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
                  c.add_block(R, g_row, g_col, {block.values, block.rows, block.cols, block.col_major}, mode);
                }),
          py::arg("R"), py::arg("g_row"), py::arg("g_col"), py::arg("data"), py::arg("mode") = AssemblyMode::ADD)
      .def(
          "add_blocks",
          named("ImageContainer.add_blocks",
                [](Container& c, const py::object& R, const py::object& g_row, const py::object& g_col,
                   const py::object& data, const py::object& mode) { add_blocks(c, R, g_row, g_col, data, mode); }),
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
