#include "lorix/bindings/common.hpp"

#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "lorix/graph/mpi_env.hpp"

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
  require_mpi_not_finalized();
}

[[noreturn]] void handle_out_of_range(const std::string& value) {
  throw std::overflow_error("Communicator handle " + value + " is outside the range of a Fortran MPI handle");
}

const char* const kAcceptedForms =
    "comm must be None (MPI_COMM_WORLD), an mpi4py communicator, an object whose py2f() returns a Fortran "
    "communicator handle, or an integer Fortran handle";

std::string type_name(const py::handle& obj) { return py::str(py::type::handle_of(obj)); }

std::string qualified_type_name(const py::handle& obj) { return qualified_name(py::type::handle_of(obj)); }

// An integer (or an object with __index__) too large even for 64 bits is an
// out-of-range handle too, not a failed cast. `what` says where the value
// came from, for the message of a value that is no integer at all.
std::int64_t handle_value(const py::object& obj, const std::string& what) {
  const auto refuse = [&] {
    throw py::cast_error("Unable to cast Python instance of type " + type_name(obj) + what +
                         " to an MPI communicator handle: " + kAcceptedForms);
  };
  // A bool has __index__ (True is handle 1, that of MPI_COMM_SELF in Open
  // MPI) but is never meant as a handle.
  if (is_bool_scalar(obj.ptr())) refuse();
  try {
    return obj.cast<std::int64_t>();
  } catch (const py::cast_error&) {
    if (!PyIndex_Check(obj.ptr())) refuse();
    PyObject* value = PyNumber_Index(obj.ptr());
    if (value == nullptr) throw py::error_already_set();
    handle_out_of_range(py::str(py::reinterpret_steal<py::object>(value)));
  }
}

// mpi4py's module when the script has imported it (it is never imported
// here: an object of its types exists only once the script has).
py::object mpi4py_module() {
  const py::dict modules = py::module_::import("sys").attr("modules");
  return modules.contains("mpi4py.MPI") ? py::object(modules["mpi4py.MPI"]) : py::object(py::none());
}

// Every mpi4py handle (operation, request, group, datatype, ...) has a
// py2f() too: its number would be read as some communicator's handle.
bool is_mpi4py_object(const py::handle& obj) {
  for (const py::handle cls : py::type::handle_of(obj).attr("__mro__")) {
    const py::object module = py::getattr(cls, "__module__", py::none());
    if (py::isinstance<py::str>(module) && module.cast<std::string>().rfind("mpi4py", 0) == 0) return true;
  }
  return false;
}

// A Fortran handle that names no communicator (never made, or freed) comes
// back from MPI_Comm_f2c as a null pointer where the handle type is one, as
// in Open MPI; any use of it aborts the job. Elsewhere MPI itself reports it.
template <typename Comm>
bool names_no_communicator(Comm c) {
  if constexpr (std::is_pointer_v<Comm>)
    return c == nullptr;
  else
    return false;
}

// The graph object's slot of an owner (graph_owner_setup), after pybind11's
// own instance layout; a Python subclass lays its parts out after it.
constexpr Py_ssize_t kGraphSlotOffset = static_cast<Py_ssize_t>(sizeof(py::detail::instance));

PyObject*& graph_slot(PyObject* self) {
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + kGraphSlotOffset);
}

int graph_owner_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(graph_slot(self));
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int graph_owner_clear(PyObject* self) {
  Py_CLEAR(graph_slot(self));
  return 0;
}

void graph_owner_dealloc(PyObject* self) {
  // Untracked first: dropping the graph object may run the collector.
  PyObject_GC_UnTrack(self);
  Py_CLEAR(graph_slot(self));
  py::detail::pybind11_object_dealloc(self);
}

// The slot of `self`, whose class (or a base of it) is an owner.
PyObject*& owner_graph_slot(const py::handle& self) {
  for (PyTypeObject* t = Py_TYPE(self.ptr()); t != nullptr; t = t->tp_base)
    if (t->tp_dealloc == graph_owner_dealloc) return graph_slot(self.ptr());
  throw std::logic_error("graph_object: the class of the object holds no graph object");
}

// NumPy's attribute `name` (a borrowed module lookup, a new reference to
// the attribute), or null when the script has not imported NumPy: an object
// of its types exists only once it has.
py::object numpy_attr(const char* name) {
  PyObject* numpy = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");
  if (numpy == nullptr) return py::object();
  PyObject* attr = PyObject_GetAttrString(numpy, name);
  if (attr == nullptr) PyErr_Clear();
  return py::reinterpret_steal<py::object>(attr);
}

// An instance of NumPy's class `name`; false, no error set, when it cannot
// be told.
bool is_numpy_instance(PyObject* obj, const char* name) {
  const py::object cls = numpy_attr(name);
  if (!cls) return false;
  const int found = PyObject_IsInstance(obj, cls.ptr());
  if (found < 0) PyErr_Clear();
  return found == 1;
}

// The kind letter of a NumPy array's (or scalar's) dtype, or 0.
char numpy_kind(PyObject* obj) {
  if (!is_numpy_instance(obj, "ndarray") && !is_numpy_instance(obj, "generic")) return 0;
  try {
    return py::reinterpret_borrow<py::object>(obj).attr("dtype").attr("kind").cast<std::string>().at(0);
  } catch (py::error_already_set&) {
    return 0;
  }
}

}  // namespace

bool is_interruption(const py::error_already_set& e) noexcept {
  return !e.matches(PyExc_Exception);
}

void clear_unless_interruption() {
  if (PyErr_ExceptionMatches(PyExc_Exception) || !PyErr_Occurred()) {
    PyErr_Clear();
    return;
  }
  throw py::error_already_set();
}

std::string interruption_text(const py::error_already_set& e, int rank) noexcept {
  try {
    const char* call = CallName::current();
    return std::string(call ? call : "call") + ": interrupted on rank " + std::to_string(rank) + " (" +
           Py_TYPE(e.value().ptr())->tp_name + ")";
  } catch (...) {
    return std::string();
  }
}

void require_initialised(PyObject* src, const std::type_info& type) {
  require_initialised(src, py::detail::get_type_info(type));
}

void require_initialised(PyObject* src, const py::detail::type_info* bound) {
  if (bound == nullptr || !PyObject_TypeCheck(src, bound->type)) return;
  auto* instance = reinterpret_cast<py::detail::instance*>(src);
  const py::detail::value_and_holder held = instance->get_value_and_holder(bound, /*throw_if_missing=*/false);
  if (held.inst == nullptr || held.holder_constructed()) return;
  const auto name = py::reinterpret_steal<py::object>(PyType_GetName(Py_TYPE(src)));
  if (!name) throw py::error_already_set();
  throw py::type_error(py::str(name).cast<std::string>() + " is not initialised: call its constructor");
}

bool numpy_refused(PyObject* src) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) return false;
  // Looked up on the type, so that no code of the object runs meanwhile,
  // with the error laid aside for the lookups.
  PyObject *kind = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&kind, &value, &trace);
  PyObject* const type = reinterpret_cast<PyObject*>(Py_TYPE(src));
  bool array_like = false;
  for (const char* own : {"__array__", "__array_interface__", "__array_struct__"})
    array_like = array_like || PyObject_HasAttrString(type, own);
  // NumPy's own arrays and scalars are refused by NumPy (an array of str).
  array_like = array_like && !is_numpy_instance(src, "ndarray") && !is_numpy_instance(src, "generic");
  PyErr_Restore(kind, value, trace);
  return !array_like;
}

bool integer_value(PyObject* src, long long lo, long long hi, long long& out) {
  if (is_bool_scalar(src)) return false;
  py::object index;
  if (!PyLong_Check(src)) {
    if (!PyIndex_Check(src)) return false;
    index = py::reinterpret_steal<py::object>(PyNumber_Index(src));
    if (!index) {
      clear_unless_interruption();
      return false;
    }
    src = index.ptr();
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(src, &overflow);
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  if (overflow != 0 || value < lo || value > hi) return false;
  out = value;
  return true;
}

// NumPy 2 names its bool type "numpy.bool", NumPy 1 "numpy.bool_"; the type
// cannot be subclassed.
bool is_bool_scalar(PyObject* obj) {
  if (PyBool_Check(obj)) return true;
  const char* name = Py_TYPE(obj)->tp_name;
  return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

bool is_complex_number(PyObject* obj) {
  if (PyFloat_Check(obj) || PyLong_Check(obj)) return false;
  return PyComplex_Check(obj) || numpy_kind(obj) == 'c';
}

std::string boolean_mask_refusal(const py::handle& value) {
  PyObject* const p = value.ptr();
  std::string kind;
  if (PyList_Check(p) || PyTuple_Check(p)) {
    // Reading the items runs no Python code: the list cannot change meanwhile.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(p);
    if (n == 0) return "";
    for (Py_ssize_t k = 0; k < n; ++k)
      if (!is_bool_scalar(PySequence_Fast_GET_ITEM(p, k))) return "";
    kind = PyList_Check(p) ? "a list of bools" : "a tuple of bools";
  } else if (is_numpy_instance(p, "ndarray") && numpy_kind(p) == 'b') {
    kind = "a numpy.ndarray of bool";
  } else {
    return "";
  }
  return "a boolean mask (" + kind + "), not a list of indices: pass np.flatnonzero(mask), the indices of its "
         "True entries";
}

std::string qualified_name(const py::handle& cls) {
  return py::str(cls.attr("__module__")).cast<std::string>() + "." +
         py::str(cls.attr("__qualname__")).cast<std::string>();
}

std::string shown_type_name(const py::handle& cls) {
  std::string name = qualified_name(cls);
  if (name.rfind("builtins.", 0) == 0) name.erase(0, 9);
  return name;
}

std::string shown(const py::handle& value) {
  const std::string type = shown_type_name(py::type::handle_of(value));
  if (value.is_none() || PyNumber_Check(value.ptr()) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) {
    try {
      std::string text = py::repr(value);
      if (text.size() > 40) {
        // Cut at a character: never between the bytes of one.
        std::size_t cut = 37;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text = text.substr(0, cut) + "...";
      }
      return text + " (" + type + ")";
    } catch (py::error_already_set& e) {
      // A repr that fails: the type says enough.
      if (is_interruption(e)) throw;
    }
  }
  return std::string(type.find_first_of("aeiou") == 0 ? "an " : "a ") + type;
}

std::string filesystem_path(const py::handle& path) {
  auto name = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
  if (name && PyUnicode_Check(name.ptr()))
    name = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(name.ptr()));
  if (!name) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(name.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(name.ptr())));
}

std::string python_error_text(const py::error_already_set& e) noexcept {
  try {
    PyObject* const value = e.value().ptr();
    const auto text = py::reinterpret_steal<py::object>(PyObject_Str(value));
    if (text) {
      Py_ssize_t length = 0;
      if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &length)) return std::string(utf8, length);
    }
    PyErr_Clear();
    // The type's own name (set when the class was made, always UTF-8) where
    // its qualified name runs code that fails.
    std::string type = Py_TYPE(value)->tp_name;
    try {
      type = shown_type_name(py::type::handle_of(value));
    } catch (...) {
      PyErr_Clear();
    }
    return type + " raised, and its message could not be read";
  } catch (...) {
    PyErr_Clear();
    return std::string();
  }
}

py::object graph_object(const py::handle& self, const std::shared_ptr<DistGraph>& graph) {
  if (!graph) return py::none();
  PyObject*& slot = owner_graph_slot(self);
  if (slot != nullptr && py::handle(slot).cast<DistGraph*>() == graph.get())
    return py::reinterpret_borrow<py::object>(slot);
  // The existing wrapper of this graph when there is one, else a new one
  // sharing ownership of the graph.
  py::object obj = py::cast(graph);
  PyObject* const old = slot;
  slot = obj.inc_ref().ptr();
  Py_XDECREF(old);
  return obj;
}

py::custom_type_setup graph_owner_setup() {
  return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
    PyTypeObject* const type = &heap_type->ht_type;
    if (type->tp_basicsize != kGraphSlotOffset) throw std::logic_error("graph_owner_setup: unexpected instance layout");
    type->tp_basicsize += static_cast<Py_ssize_t>(sizeof(PyObject*));
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = graph_owner_traverse;
    type->tp_clear = graph_owner_clear;
    type->tp_dealloc = graph_owner_dealloc;
  });
}

MPI_Comm comm_from_python(const py::object& comm) {
  ensure_mpi_started();
  if (comm.is_none()) return MPI_COMM_WORLD;
  // A class has the py2f() of its instances, which needs one.
  if (PyType_Check(comm.ptr()))
    throw py::type_error("comm must be an MPI communicator instance, not the class " + qualified_name(comm) +
                         ": pass MPI.COMM_WORLD, a Split or Dup of it, or None for MPI_COMM_WORLD");
  bool freed_or_left = false;  // an mpi4py communicator other than MPI.COMM_NULL itself
  if (is_mpi4py_object(comm)) {
    const py::object mpi = mpi4py_module();
    if (mpi.is_none() || !py::isinstance(comm, mpi.attr("Comm")))
      throw py::type_error("comm must be an MPI communicator, not " + qualified_type_name(comm) +
                           ": pass an mpi4py communicator (MPI.Comm), an integer Fortran handle, or None for "
                           "MPI_COMM_WORLD");
    freed_or_left = !comm.is(mpi.attr("COMM_NULL"));
  }
  const bool has_py2f = py::hasattr(comm, "py2f");
  const std::int64_t handle =
      has_py2f ? handle_value(comm.attr("py2f")(), " (returned by py2f() of " + type_name(comm) + ")")
               : handle_value(comm, "");
  if (handle < std::numeric_limits<MPI_Fint>::min() || handle > std::numeric_limits<MPI_Fint>::max())
    handle_out_of_range(std::to_string(handle));
  const MPI_Comm result = MPI_Comm_f2c(static_cast<MPI_Fint>(handle));
  if (names_no_communicator(result))
    throw std::runtime_error("comm handle " + std::to_string(handle) +
                             " names no MPI communicator: it was never made, or it was freed; pass an mpi4py "
                             "communicator (or its py2f()), or None for MPI_COMM_WORLD");
  if (result == MPI_COMM_NULL) {
    // mpi4py sets a communicator to the null one when it is freed, and gives
    // the same to a process that Split left out: the two look alike.
    if (freed_or_left)
      throw std::invalid_argument(
          "comm is MPI_COMM_NULL: the mpi4py communicator was freed (Free()), or this process is not a member "
          "of it (as after Split with MPI.UNDEFINED); pass a live communicator this process belongs to, or "
          "None for MPI_COMM_WORLD");
    // A process outside a communicator holds the null one (what Split with
    // MPI.UNDEFINED returns); taken as one process, it would compute alone.
    throw std::invalid_argument(
        "comm is MPI_COMM_NULL: this process is not a member of the communicator (as after Split with "
        "MPI.UNDEFINED); pass a communicator this process belongs to, or None for MPI_COMM_WORLD");
  }
  // Every collective step assumes one group: over an intercommunicator the
  // two groups would wait on each other. Checked locally, before any of them.
  int inter = 0;
  MPI_Comm_test_inter(result, &inter);
  if (inter)
    throw std::invalid_argument(
        "comm is an intercommunicator: pass an intracommunicator (such as MPI.COMM_WORLD, a Split or Dup of "
        "it, or the intercommunicator's Merge()), or None for MPI_COMM_WORLD");
  return result;
}

ErrorKind python_error_kind(const py::error_already_set& e) noexcept {
  if (e.matches(PyExc_IndexError)) return ErrorKind::OutOfRange;
  if (e.matches(PyExc_OverflowError)) return ErrorKind::Overflow;
  if (e.matches(PyExc_ValueError)) return ErrorKind::InvalidArgument;
  if (e.matches(PyExc_MemoryError)) return ErrorKind::Memory;
  if (e.matches(PyExc_TypeError)) return ErrorKind::Type;
  return ErrorKind::Runtime;
}

std::shared_ptr<DistGraph> require_graph_argument(std::shared_ptr<DistGraph> graph, const char* class_name) {
  if (!graph) throw py::type_error(std::string(class_name) + "(): the graph argument must be a DistGraph, not None");
  return graph;
}

void rethrow_located_python_memory_error(const py::error_already_set& e) {
  std::string text;  // a bare failure when str() fails too
  try {
    text = py::str(e.value());
  } catch (...) {
    text.clear();
  }
  try {
    throw memory_error(std::move(text));
  } catch (const std::bad_alloc&) {
    rethrow_located_memory_failure();
  }
}

}  // namespace lorix::bindings
