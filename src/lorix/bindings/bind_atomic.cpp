#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lorix/atomic/atomic_data.hpp"
#include "lorix/bindings/bindings.hpp"
#include "lorix/bindings/common.hpp"
#include "lorix/graph/mpi_env.hpp"

namespace lorix::bindings {

namespace {

using atomic::AtomicData;

template <typename V>
using InArray = py::array_t<V, py::array::forcecast>;

// Every element of an array in C order of its indices, whatever its layout.
template <typename V>
std::vector<V> array_to_vector(const py::array& a) {
  std::vector<V> out(static_cast<std::size_t>(a.size()));
  if (out.empty()) return out;
  const py::array_t<V, py::array::c_style | py::array::forcecast> c(a);
  std::memcpy(out.data(), c.data(), out.size() * sizeof(V));
  return out;
}

// A list (made an array by NumPy's own rules) or an array; anything else
// (a tuple, a number) is refused with `refusal`.
py::array list_or_array(const py::object& obj, const char* refusal) {
  if (PyList_Check(obj.ptr())) return py::array(obj);
  if (py::isinstance<py::array>(obj)) return py::reinterpret_borrow<py::array>(obj);
  throw std::runtime_error(refusal);
}

// A periodic flag: a Python or NumPy bool, or an integer 0 or 1 (false when
// it is anything else, which `ok` then says).
bool periodic_flag(const py::handle& item, bool& ok) {
  if (PyBool_Check(item.ptr())) return item.ptr() == Py_True;
  const py::module_ np = py::module_::import("numpy");
  if (py::isinstance(item, np.attr("bool_"))) return PyObject_IsTrue(item.ptr()) == 1;
  if (PyLong_Check(item.ptr()) || py::isinstance(item, np.attr("integer"))) {
    const py::int_ v = py::reinterpret_borrow<py::object>(item);
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(v.ptr(), &overflow);
    if (overflow == 0 && (value == 0 || value == 1)) return value == 1;
  }
  ok = false;
  return false;
}

// Three flags from one flag (for all three) or from a list, tuple or
// one-dimensional array of 1 or 3 of them; None is no periodic axis. Any
// other value would change the meaning silently, so it is refused.
std::vector<bool> periodic_flags(const py::object& pbc) {
  const char* refusal = "pbc must be a bool or a sequence of 1 or 3 bools";
  if (pbc.is_none()) return std::vector<bool>(3, false);
  bool ok = true;
  std::vector<bool> flags;
  const bool array = py::isinstance<py::array>(pbc);
  if (PyList_Check(pbc.ptr()) || PyTuple_Check(pbc.ptr()) ||
      (array && py::reinterpret_borrow<py::array>(pbc).ndim() == 1)) {
    const auto seq = py::reinterpret_borrow<py::sequence>(pbc);
    const std::size_t n = seq.size();
    if (n != 1 && n != 3) throw std::invalid_argument(refusal);
    for (std::size_t k = 0; k < n; ++k) flags.push_back(periodic_flag(seq[k], ok));
    if (n == 1) flags.assign(3, flags[0]);
  } else if (!array) {
    flags.assign(3, periodic_flag(pbc, ok));
  } else {
    ok = false;
  }
  if (!ok) throw std::invalid_argument(refusal);
  return flags;
}

// Integers (atomic numbers, orbital counts) as 32-bit integers; a value
// that the cast would change (beyond 32 bits, fractional, not a number) is
// refused, naming `name`[k] and the value given, rather than wrapped.
std::vector<int> int32_values(const py::array& given, const std::string& name) {
  const auto refuse = [&](std::size_t k) {
    throw std::invalid_argument(name + "[" + std::to_string(k) + "] = " +
                                std::string(py::str(given.attr("flat")[py::int_(k)])) + " is not a 32-bit integer.");
  };
  const auto fits = [](auto v) { return v >= INT_MIN && v <= INT_MAX; };
  std::vector<int> out(static_cast<std::size_t>(given.size()));
  const char kind = given.dtype().kind();
  if (kind == 'u') {
    const std::vector<unsigned long long> v = array_to_vector<unsigned long long>(given);
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (v[k] > static_cast<unsigned long long>(INT_MAX)) refuse(k);
      out[k] = static_cast<int>(v[k]);
    }
  } else if (kind == 'i' || kind == 'b') {
    const std::vector<long long> v = array_to_vector<long long>(given);
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (!fits(v[k])) refuse(k);
      out[k] = static_cast<int>(v[k]);
    }
  } else if (kind == 'f') {
    const std::vector<double> v = array_to_vector<double>(given);
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (!(fits(v[k]) && v[k] == std::trunc(v[k]))) refuse(k);
      out[k] = static_cast<int>(v[k]);
    }
  } else {
    // Python objects (integers beyond 64 bits among them): each must be an integer.
    const py::object flat = given.attr("flat");
    for (std::size_t k = 0; k < out.size(); ++k) {
      const py::object item = flat[py::int_(k)];
      if (!PyIndex_Check(item.ptr())) refuse(k);
      int overflow = 0;
      const long long value = PyLong_AsLongLongAndOverflow(py::int_(item).ptr(), &overflow);
      if (overflow != 0 || !fits(value)) refuse(k);
      out[k] = static_cast<int>(value);
    }
  }
  return out;
}

// Every argument is converted inside the agreed conversion, the arrays too:
// one that NumPy cannot convert on one rank is then refused on every rank.
std::shared_ptr<AtomicData> from_points(const py::object& pos_arg, const py::object& z, const py::object& cell,
                                        const py::object& pbc, const py::object& r_max, const py::object& type_norb,
                                        const py::object& comm) {
  const MPI_Comm c = comm_from_python(comm);
  std::vector<double> pos_v, cell_v, r_max_v;
  std::vector<int> z_v, norb_v;
  std::vector<bool> pbc_v;
  agreed_conversion(c, rank_and_size(c).second, [&] {
    const InArray<double> pos(pos_arg);
    if (pos.ndim() != 2)
      throw std::domain_error("array has incorrect number of dimensions: " + std::to_string(pos.ndim()) +
                              "; expected 2");
    if (pos.shape(1) != 3) throw std::runtime_error("pos must be (N, 3)");
    pos_v = array_to_vector<double>(pos);
    z_v = int32_values(py::array(z), "Atomic number z");
    cell_v = array_to_vector<double>(InArray<double>(cell));
    pbc_v = periodic_flags(pbc);
    r_max_v = array_to_vector<double>(list_or_array(r_max, "from_points (C++): r_max must be list or array of floats"));
    norb_v = int32_values(list_or_array(type_norb, "from_points (C++): type_norb must be list or array of ints"),
                          "type_norb");
  });
  return AtomicData::from_points(pos_v, z_v, cell_v, pbc_v, r_max_v, std::move(norb_v), c);
}

template <typename V>
py::array_t<V> numpy_copy(const V* data, std::vector<py::ssize_t> shape) {
  py::array_t<V> out(shape);
  if (out.size() > 0) std::memcpy(out.mutable_data(), data, static_cast<std::size_t>(out.size()) * sizeof(V));
  return out;
}

py::array_t<double> positions_array(const AtomicData& d) {
  const std::vector<double> p = d.positions();
  return numpy_copy(p.data(), {d.n_local, 3});
}

py::array_t<int> owned_ints(const AtomicData& d, const std::vector<int>& values) {
  return numpy_copy(values.data(), {d.n_local});
}

// The empty object has no cell values: it reads as a zero cell.
py::array_t<double> cell_array(const AtomicData& d) {
  const std::vector<double> zero(9, 0.0);
  return numpy_copy(d.cell.size() == 9 ? d.cell.data() : zero.data(), {3, 3});
}

}  // namespace

void bind_atomic(py::module_& m) {
  // Held by shared pointer: objects built on the atoms can keep them alive.
  py::class_<AtomicData, std::shared_ptr<AtomicData>> atoms(m, "AtomicData", graph_owner_setup());
  atoms.def(py::init(named("AtomicData", [](const py::object& comm) {
              return std::make_shared<AtomicData>(comm_from_python(comm));
            })),
            py::arg("comm") = py::none());
  atoms.def_static("from_points", collective("AtomicData.from_points", &from_points), py::arg("pos"), py::arg("z"),
                   py::arg("cell"), py::arg("pbc"), py::arg("r_max"), py::arg("type_norb"), py::arg("comm") = py::none());
  atoms.def_property_readonly("pos", named("AtomicData.pos", &positions_array));
  atoms.def_property_readonly("positions", named("AtomicData.positions", &positions_array));
  atoms.def_property_readonly("atom_indices", named("AtomicData.atom_indices", [](const AtomicData& d) {
                                return owned_ints(d, d.atom_indices);
                              }));
  atoms.def_property_readonly(
      "indices", named("AtomicData.indices", [](const AtomicData& d) { return owned_ints(d, d.atom_indices); }));
  atoms.def_property_readonly(
      "atom_types", named("AtomicData.atom_types", [](const AtomicData& d) { return owned_ints(d, d.atom_types); }));
  atoms.def_property_readonly(
      "z", named("AtomicData.z", [](const AtomicData& d) { return owned_ints(d, d.atom_types); }));
  atoms.def_property_readonly("atomic_numbers", named("AtomicData.atomic_numbers", [](const AtomicData& d) {
                                return owned_ints(d, d.atom_types);
                              }));
  atoms.def_property_readonly("cell", named("AtomicData.cell", &cell_array));
  // No periodic flags are kept: they only steer the neighbour search.
  atoms.def_property_readonly("pbc", [](const AtomicData&) { return py::none(); });
  atoms.def_property_readonly("edge_index", named("AtomicData.edge_index", [](const AtomicData& d) {
    const std::vector<int> e = d.edge_index();
    return numpy_copy(e.data(), {2, static_cast<py::ssize_t>(e.size() / 2)});
  }));
  atoms.def_property_readonly("edge_shift", named("AtomicData.edge_shift", [](const AtomicData& d) {
    const std::vector<int> s = d.edge_shift();
    return numpy_copy(s.data(), {static_cast<py::ssize_t>(s.size() / 3), 3});
  }));
  atoms.def_property_readonly("graph", [](const py::object& self) {
    return graph_object(self, self.cast<const AtomicData&>().graph);
  });
  atoms.def("to_ase", named("AtomicData.to_ase", [](const AtomicData& d) {
    py::object Atoms = py::module_::import("ase").attr("Atoms");
    return Atoms(py::arg("numbers") = owned_ints(d, d.atom_types), py::arg("positions") = positions_array(d),
                 py::arg("cell") = cell_array(d), py::arg("pbc") = true);
  }));
  bind_image_container(m);
}

}  // namespace lorix::bindings
