#include <pybind11/stl.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "lorix/bindings/bindings.hpp"
#include "lorix/bindings/common.hpp"
#include "lorix/graph/dist_graph.hpp"
#include "lorix/graph/mpi_env.hpp"

namespace lorix::bindings {

namespace {

// References beyond the Python object's holder and the caster's copy of it are
// vectors or matrices laid out on the graph.
bool in_use(const std::shared_ptr<DistGraph>& g) { return g.use_count() > 2; }

// An argument of a builder on one rank, for the messages of its refusals
// ("construct_serial: block_sizes on rank 0: ...").
struct Argument {
  const char* call;
  const char* name;
  int rank;

  std::string where() const { return std::string(call) + ": " + name + " on rank " + std::to_string(rank) + ": "; }
  // "adjacency", "adjacency[3]" (row >= 0), "adjacency[3][1]" (item >= 0 too).
  std::string label(long long row = -1, long long item = -1) const {
    std::string out = name;
    for (const long long k : {row, item})
      if (k >= 0) out += "[" + std::to_string(k) + "]";
    return out;
  }
};

// A 32-bit integer as the module's conversion of an int takes it (an int, a
// NumPy integer, an object with __index__; never a bool, never a float).
int int32_value(const py::handle& value, const Argument& arg, long long row = -1, long long item = -1) {
  py::detail::make_caster<int> conv;
  if (!conv.load(value, true))
    throw argument_type_error(arg.where() + arg.label(row, item) + " is " + shown(value) + ", not a 32-bit integer");
  return py::detail::cast_op<int>(conv);
}

// The converted items of `value`, taken as pybind11's conversion of a list
// takes it: a sequence but a str or bytes (a list, a tuple, an array, ...)
// item by item, a reference held to each while it is converted (converting
// one runs Python code, which may change the sequence); another iterable
// that pybind11 takes (a generator, a set, a dict view, ...) through the
// tuple that pybind11 reads it into.
template <typename T, typename F>
std::vector<T> converted_items(const py::handle& value, const Argument& arg, long long row, const char* expected,
                               F&& convert_item) {
  std::vector<T> out;
  const auto convert_all = [&](const auto& items, Py_ssize_t count) {
    // A length past what a vector can hold (a __len__ claiming 2**62 items)
    // is memory that cannot be had, as a large one that fails to allocate.
    if (static_cast<std::size_t>(count) > out.max_size()) throw std::bad_alloc();
    out.reserve(static_cast<std::size_t>(count));
    for (const py::handle item : items) out.push_back(convert_item(item, static_cast<long long>(out.size())));
  };
  PyObject* const p = value.ptr();
  if (PySequence_Check(p) && !PyUnicode_Check(p) && !PyBytes_Check(p)) {
    const Py_ssize_t count = PySequence_Size(p);
    if (count < 0) throw py::error_already_set();
    convert_all(value, count);
    return out;
  }
  py::detail::make_caster<std::vector<py::object>> conv;
  if (!conv.load(value, true))
    throw argument_type_error(arg.where() + arg.label(row) + " is " + shown(value) + ", not " + expected);
  const std::vector<py::object> items = py::detail::cast_op<std::vector<py::object>&&>(std::move(conv));
  convert_all(items, static_cast<Py_ssize_t>(items.size()));
  return out;
}

std::vector<int> int32_list(const py::handle& value, const Argument& arg, long long row = -1) {
  return converted_items<int>(value, arg, row, "a sequence of integers", [&](const py::handle& item, long long k) {
    return row < 0 ? int32_value(item, arg, k) : int32_value(item, arg, row, k);
  });
}

// A list of indices, which refuses a boolean mask as one (block sizes are
// no indices: a bool among them is refused as an item).
std::vector<int> index_list(const py::handle& value, const Argument& arg, long long row = -1) {
  const std::string mask = boolean_mask_refusal(value);
  if (!mask.empty()) throw argument_type_error(arg.where() + arg.label(row) + " is " + mask);
  return int32_list(value, arg, row);
}

std::vector<std::vector<int>> int32_rows(const py::handle& value, const Argument& arg) {
  return converted_items<std::vector<int>>(value, arg, -1, "a sequence of sequences of integers",
                                           [&](const py::handle& row, long long i) { return index_list(row, arg, i); });
}

// Runs one argument's conversion, naming the argument in a failure that
// arises on the way: memory that runs out (MemoryError) or an exception of
// the Python code that a conversion runs (its type kept, its text where it
// can be read). An interruption leaves as itself.
template <typename F>
auto converted(const Argument& arg, F&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const argument_type_error&) {
    throw;
  } catch (py::error_already_set& e) {
    if (is_interruption(e)) throw;
    if (e.matches(PyExc_MemoryError)) throw memory_error(arg.where() + "out of memory while converting it");
    throw_error(python_error_kind(e), arg.where() + python_error_text(e));
  } catch (const std::bad_alloc&) {
    throw memory_error(arg.where() + "out of memory while converting it");
  }
}

// The builders take Python objects and convert them inside an agreed step:
// a rank that cannot convert its arguments (a value out of range, memory
// short for a big list) then refuses the call on every rank instead of
// leaving the others waiting in it.
void construct_serial(const std::shared_ptr<DistGraph>& g, const py::object& n_arg, const py::object& sizes_arg,
                      const py::object& adj_arg) {
  static const char* call = "construct_serial";
  int n = 0;
  std::vector<int> sizes;
  std::vector<std::vector<int>> adj;
  agreed_conversion(g->comm, g->size, [&] {
    const Argument n_of{call, "n", g->rank};
    n = converted(n_of, [&] { return int32_value(n_arg, n_of); });
    // Only rank 0's lists are read: the others' are left untouched.
    if (g->rank != 0) return;
    const Argument sizes_of{call, "block_sizes", 0}, adj_of{call, "adjacency", 0};
    sizes = converted(sizes_of, [&] { return int32_list(sizes_arg, sizes_of); });
    adj = converted(adj_of, [&] { return int32_rows(adj_arg, adj_of); });
  });
  g->construct_serial(n, sizes, adj, in_use(g));
}

void construct_distributed(const std::shared_ptr<DistGraph>& g, const py::object& owned_arg,
                           const py::object& sizes_arg, const py::object& adj_arg) {
  static const char* call = "construct_distributed";
  std::vector<int> owned, sizes;
  std::vector<std::vector<int>> adj;
  agreed_conversion(g->comm, g->size, [&] {
    const Argument owned_of{call, "owned", g->rank}, sizes_of{call, "block_sizes", g->rank},
        adj_of{call, "adjacency", g->rank};
    owned = converted(owned_of, [&] { return index_list(owned_arg, owned_of); });
    sizes = converted(sizes_of, [&] { return int32_list(sizes_arg, sizes_of); });
    adj = converted(adj_of, [&] { return int32_rows(adj_arg, adj_of); });
  });
  g->construct_distributed(owned, sizes, adj, in_use(g));
}

}  // namespace

void bind_dist_graph(py::module_& m) {
  // Graphs are held by shared pointers: vectors and matrices built on a graph
  // keep it alive, so dropping the Python object never leaves them dangling.
  py::class_<DistGraph, std::shared_ptr<DistGraph>>(m, "DistGraph")
      // The graph keeps its own duplicate of the communicator, so the script
      // may free its communicator while the graph lives on.
      .def(py::init(named("DistGraph", [](const py::object& comm) {
             return DistGraph::on_own_communicator(comm_from_python(comm));
           })),
           py::arg("comm") = py::none())
      .def("construct_serial", named("construct_serial", &construct_serial),
           "construct_serial(n, block_sizes, adjacency): collective; n block rows split evenly over the ranks, "
           "with rank 0's block sizes and adjacency (n integers, n sequences of global indices)")
      .def("construct_distributed", named("construct_distributed", &construct_distributed),
           "construct_distributed(owned, block_sizes, adjacency): collective; each rank's owned global indices "
           "(a contiguous range, ranges in rank order), with a block size and a sequence of neighbours for each")
      .def_property_readonly("owned_global_indices",
                             named("owned_global_indices", [](const DistGraph& g) { return g.owned_global_indices; }))
      .def_property_readonly("block_sizes", named("block_sizes", [](const DistGraph& g) { return g.block_sizes; }))
      .def("get_local_index", named("get_local_index", &DistGraph::get_local_index))
      .def_property_readonly("rank", [](const DistGraph& g) { return g.rank; })
      .def_property_readonly("size", [](const DistGraph& g) { return g.size; });
}

}  // namespace lorix::bindings
