#pragma once
// Conversions shared by every binding file.
#include <mpi.h>
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "lorix/atomic/atomic_data.hpp"
#include "lorix/atomic/image_container.hpp"
#include "lorix/graph/dist_graph.hpp"
#include "lorix/graph/mpi_env.hpp"
#include "lorix/parallel/worker_threads.hpp"
#include "lorix/matrix/assembly_mode.hpp"
#include "lorix/matrix/block_spmat.hpp"
#include "lorix/vector/dist_multivector.hpp"
#include "lorix/vector/dist_vector.hpp"

namespace lorix::bindings {

namespace py = pybind11;

// A Python BaseException that is no Exception (KeyboardInterrupt,
// SystemExit): the user stopping the program, never a refusal of an
// argument, so no conversion takes it for one.
bool is_interruption(const py::error_already_set& e) noexcept;

// Clears the Python error that is set, unless it is an interruption, which
// is thrown on as itself (py::error_already_set).
void clear_unless_interruption();

// Raises TypeError "<class> is not initialised: call its constructor" when
// `src` is an instance of the bound class of `type` (or of a subclass) whose
// C++ object was never made: Cls.__new__(Cls) gives storage that holds none.
void require_initialised(PyObject* src, const py::detail::type_info* bound);
void require_initialised(PyObject* src, const std::type_info& type);

// The refusal of an array argument that NumPy cannot convert: a TypeError
// or ValueError that NumPy raised for an object that is no array-like of
// its own. Anything else (an OSError of the object's __array__, a
// MemoryError, an interruption) is the object's own failure.
bool numpy_refused(PyObject* src);

// The one rule for integer arguments, as NumPy indexing has it: an int, a
// NumPy integer or any object with __index__, within [lo, hi]. A bool or
// numpy.bool_ (True is no index), a float of any kind and a number that only
// int() converts (Decimal, Fraction, an object with __int__ alone) are not
// taken: int() would truncate them silently. False, with no Python error
// set, when `src` is not taken; an interruption raised by its __index__ is
// thrown on.
bool integer_value(PyObject* src, long long lo, long long hi, long long& out);

// A Python bool or a NumPy bool scalar.
bool is_bool_scalar(PyObject* obj);

// A Python complex (np.complex128 among them), a NumPy complex scalar or a
// complex array: a real scalar argument refuses it rather than drop its
// imaginary part.
bool is_complex_number(PyObject* obj);

// For a boolean mask given where a list of integers is wanted (a NumPy bool
// array, or a non-empty list or tuple of bools only, which NumPy reads as a
// mask too), what to say of it: "a boolean mask (numpy.ndarray of bool), not
// a list of indices: ..."; else an empty string.
std::string boolean_mask_refusal(const py::handle& value);

}  // namespace lorix::bindings

// The argument conversions of the whole module go through these casters
// (every binding file includes this header, through bindings.hpp too): each
// integer type an argument or a cast takes, the real scalar, and a list of
// integers. They are declared here before any use instantiates them.
namespace pybind11::detail {

template <typename T>
class integer_argument_caster {
 public:
  bool load(handle src, bool /*convert*/) {
    long long v = 0;
    if (!src || !lorix::bindings::integer_value(src.ptr(), std::numeric_limits<T>::min(),
                                                 std::numeric_limits<T>::max(), v))
      return false;
    value = static_cast<T>(v);
    return true;
  }
  static handle cast(T src, return_value_policy /*policy*/, handle /*parent*/) {
    return PyLong_FromLongLong(static_cast<long long>(src));
  }
  PYBIND11_TYPE_CASTER(T, io_name("typing.SupportsIndex", "int"));
};

template <>
class type_caster<int> : public integer_argument_caster<int> {};
template <>
class type_caster<long> : public integer_argument_caster<long> {};
template <>
class type_caster<long long> : public integer_argument_caster<long long> {};

// pybind11's conversion of a double, but for a complex number, which it
// would take through float() without its imaginary part.
template <>
class type_caster<double> {
 public:
  bool load(handle src, bool convert) {
    if (!src || lorix::bindings::is_complex_number(src.ptr())) return false;
    if (!convert && !PyFloat_Check(src.ptr()) && !PyLong_Check(src.ptr())) return false;
    const double d = PyFloat_AsDouble(src.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
      lorix::bindings::clear_unless_interruption();
      if (!convert || !PyNumber_Check(src.ptr())) return false;
      const auto number = reinterpret_steal<object>(PyNumber_Float(src.ptr()));
      if (!number) lorix::bindings::clear_unless_interruption();
      return load(number, false);
    }
    value = d;
    return true;
  }
  static handle cast(double src, return_value_policy /*policy*/, handle /*parent*/) {
    return PyFloat_FromDouble(src);
  }
  PYBIND11_TYPE_CASTER(double, io_name("typing.SupportsFloat | typing.SupportsIndex", "float"));
};

// A list of integers refuses a boolean mask with a message that says so,
// rather than read True and False as the indices 1 and 0.
template <>
class type_caster<std::vector<int>> : public list_caster<std::vector<int>, int> {
 public:
  bool load(handle src, bool convert) {
    if (src) {
      const std::string mask = lorix::bindings::boolean_mask_refusal(src);
      if (!mask.empty()) throw type_error("the argument is " + mask);
    }
    return list_caster<std::vector<int>, int>::load(src, convert);
  }
};

// An object of a bound class as an argument (self too): refused with
// TypeError when its constructor never ran, before its storage is read.
template <typename T, typename Base>
class initialised_caster : public Base {
 public:
  bool load(handle src, bool convert) {
    if (src) {
      // A class caster knows its bound type already; an enum's looks it up.
      if constexpr (std::is_base_of_v<type_caster_generic, Base>)
        lorix::bindings::require_initialised(src.ptr(), this->typeinfo);
      else
        lorix::bindings::require_initialised(src.ptr(), typeid(T));
    }
    return Base::load(src, convert);
  }
};

template <typename T>
using instance_caster = initialised_caster<T, type_caster_base<T>>;
template <typename T>
using shared_instance_caster = initialised_caster<T, copyable_holder_caster<T, std::shared_ptr<T>>>;
template <typename E>
using enum_member_caster = initialised_caster<E, type_caster_enum_type<E>>;

// Every bound class, its holder where it is shared, and both enums.
template <>
class type_caster<lorix::DistGraph> : public instance_caster<lorix::DistGraph> {};
template <>
class type_caster<std::shared_ptr<lorix::DistGraph>> : public shared_instance_caster<lorix::DistGraph> {};
template <>
class type_caster<lorix::atomic::AtomicData> : public instance_caster<lorix::atomic::AtomicData> {};
template <>
class type_caster<std::shared_ptr<lorix::atomic::AtomicData>>
    : public shared_instance_caster<lorix::atomic::AtomicData> {};
template <>
class type_caster<lorix::DistVector<double>> : public instance_caster<lorix::DistVector<double>> {};
template <>
class type_caster<lorix::DistVector<std::complex<double>>>
    : public instance_caster<lorix::DistVector<std::complex<double>>> {};
template <>
class type_caster<lorix::DistMultiVector<double>> : public instance_caster<lorix::DistMultiVector<double>> {};
template <>
class type_caster<lorix::DistMultiVector<std::complex<double>>>
    : public instance_caster<lorix::DistMultiVector<std::complex<double>>> {};
template <>
class type_caster<lorix::BlockSpMat<double>> : public instance_caster<lorix::BlockSpMat<double>> {};
template <>
class type_caster<lorix::BlockSpMat<std::complex<double>>>
    : public instance_caster<lorix::BlockSpMat<std::complex<double>>> {};
template <>
class type_caster<lorix::atomic::ImageContainer<double, lorix::BLASKernel>>
    : public instance_caster<lorix::atomic::ImageContainer<double, lorix::BLASKernel>> {};
template <>
class type_caster<lorix::AssemblyMode> : public enum_member_caster<lorix::AssemblyMode> {};
template <>
class type_caster<lorix::atomic::PhaseConvention> : public enum_member_caster<lorix::atomic::PhaseConvention> {};

// NumPy's conversion of an array argument (forced cast, any layout), as
// pybind11's, but a failure that is the object's own (its __array__ raising
// OSError, memory running out, an interruption) leaves as itself instead of
// reading as an argument that does not match.
template <typename T>
class forcecast_array_caster : public pyobject_caster<array_t<T, array::forcecast>> {
  using Array = array_t<T, array::forcecast>;

 public:
  bool load(handle src, bool convert) {
    if (!src || (!convert && !Array::check_(src))) return false;
    this->value = reinterpret_steal<Array>(npy_api::get().PyArray_FromAny_(
        src.ptr(), dtype::of<T>().release().ptr(), 0, 0, npy_api::NPY_ARRAY_ENSUREARRAY_ | array::forcecast, nullptr));
    if (this->value) return true;
    if (!lorix::bindings::numpy_refused(src.ptr())) throw error_already_set();
    PyErr_Clear();
    return false;
  }
};
template <>
class type_caster<array_t<double, array::forcecast>> : public forcecast_array_caster<double> {};
template <>
class type_caster<array_t<std::complex<double>, array::forcecast>>
    : public forcecast_array_caster<std::complex<double>> {};

}  // namespace pybind11::detail

namespace lorix::bindings {

// None -> MPI_COMM_WORLD; an object with py2f() (an mpi4py communicator) ->
// the communicator of the Fortran handle it returns; anything else is taken
// as an integer Fortran handle. Starts MPI (asking for MPI_THREAD_MULTIPLE)
// when it is not running yet. Local checks only, so that every process
// refuses alike before any collective step: an mpi4py object that is no
// communicator and a class (TypeError), a value that is no handle, a bool
// among them (RuntimeError, the cast error), MPI_COMM_NULL and an
// intercommunicator (std::invalid_argument), a handle that names no
// communicator and a finalised MPI (std::runtime_error).
MPI_Comm comm_from_python(const py::object& comm);

// "mpi4py.MPI.Op", "builtins.int": a class as a script names it.
std::string qualified_name(const py::handle& cls);

// The same without "builtins." ("int", "numpy.float64"), as a message names a type.
std::string shown_type_name(const py::handle& cls);

// What a refused value is: its repr (cut to 40 characters at a character)
// and type for a number or a string, else its type alone (a list could be
// long). "2.5 (float)", "a numpy.ndarray"... as a script names the type.
std::string shown(const py::handle& value);

// The kind of a Python error, so that other ranks can raise the same type.
ErrorKind python_error_kind(const py::error_already_set& e) noexcept;

// The text of a Python error for a message that other ranks raise too: str()
// of the exception, or, where that cannot be had (its __str__ raises, or its
// text holds a lone surrogate, which UTF-8 cannot hold), "<type> raised, and
// its message could not be read". Never throws (an empty text when memory is
// short even for that), and leaves no Python error set: it may run between a
// caught error and the agreement on it.
std::string python_error_text(const py::error_already_set& e) noexcept;

// What the other ranks raise for an interruption on `rank`, in the call that
// is running: "construct_serial: interrupted on rank 1 (KeyboardInterrupt)".
// Never throws (an empty text when memory is short even for that).
std::string interruption_text(const py::error_already_set& e, int rank) noexcept;

// Runs the argument conversion of a collective call on every rank of `comm`
// (`size` processes) and agrees on its outcome, so that a rank whose
// arguments are refused does not leave the others waiting. Every rank, the
// refusing ones too, raises the refusal of the lowest refusing rank, with its
// type and message. A refusal of the wrong type must be thrown as
// argument_type_error to reach Python as TypeError. An interruption is
// raised as itself on the rank where it arose, once the others know of it
// (they raise the refusal of the lowest failing rank, interruption_text for
// an interrupted one). Nothing in the handlers can throw: a rank that threw
// there would leave the others in the agreement.
template <typename F>
void agreed_conversion(MPI_Comm comm, int size, F&& convert) {
  const int rank = size > 1 ? rank_and_size(comm).first : 0;
  DeferredError error;
  std::unique_ptr<py::error_already_set> interruption;
  try {
    convert();
  } catch (py::error_already_set& e) {
    if (is_interruption(e)) {
      error.note(ErrorKind::Runtime, interruption_text(e, rank));
      try {
        interruption = std::make_unique<py::error_already_set>(std::move(e));
      } catch (...) {
        // Memory too short to keep it: the agreed error stands in for it.
      }
    } else {
      error.note(python_error_kind(e), python_error_text(e));
    }
  } catch (...) {
    error.capture_all([] { throw; });
  }
  if (interruption) {
    try {
      error.agree(comm, size);
    } catch (...) {
      // What every other rank raises; this one raises its own.
    }
    throw std::move(*interruption);
  }
  error.agree(comm, size);
}

// py::enum_ makes a member of any integer: AssemblyMode(7), and unpickling
// its number. Its constructor and pickling are replaced (overloads added to
// them would be tried after the enum's own) by ones that pass the number
// through `valid`, which refuses a number that names no member.
template <typename E, typename Valid>
void refuse_unnamed_values(py::enum_<E>& cls, Valid valid) {
  using Number = std::underlying_type_t<E>;
  for (const char* name : {"__init__", "__getstate__", "__setstate__"}) py::delattr(cls, name);
  cls.def(py::init([valid](Number n) { return valid(static_cast<E>(n)); }), py::arg("value"));
  cls.def(py::pickle([](E e) { return static_cast<Number>(e); },
                     [valid](Number n) { return valid(static_cast<E>(n)); }));
}

// A file name as Python's open() takes one: a str (encoded as os.fsencode
// encodes it), bytes, or an os.PathLike whose __fspath__ returns either;
// anything else raises os.fspath's TypeError. A NUL stays in the text, for
// the opening call to refuse.
std::string filesystem_path(const py::handle& path);

// A graph argument taken by shared pointer lets None through as a null
// pointer; refuse it as the argument mismatch it is (TypeError).
std::shared_ptr<DistGraph> require_graph_argument(std::shared_ptr<DistGraph> graph, const char* class_name);

// The DistGraph object that `self.graph` hands out: the same Python object
// for as long as self lives (also when the script dropped its own reference
// to it), sharing ownership of the graph; None for a null graph. It is held
// in self's own object, whose class is made with graph_owner_setup().
py::object graph_object(const py::handle& self, const std::shared_ptr<DistGraph>& graph);

// The class setup of an owner of graph objects: a slot in each object for
// graph_object, which the collector traverses and clears, so that a cycle
// through it (a DistGraph subclass keeping a matrix built on itself) is
// collected like any other.
py::custom_type_setup graph_owner_setup();

// For a handler of a Python MemoryError raised inside a call (NumPy's, for
// an array the call makes): rethrow_located_memory_failure with its text.
[[noreturn]] void rethrow_located_python_memory_error(const py::error_already_set& e);

// Runs `body` as the call `name`, the name the Python user calls it by: in
// a CallName scope of that name, so that a memory failure agreed inside it
// names the call, and with memory that runs out unagreed (a local call, a
// step of one process), also where Python raised MemoryError inside it,
// named the same way, by this process's rank in MPI_COMM_WORLD.
template <typename F>
decltype(auto) run_as_call(const char* name, F&& body) {
  const CallName call(name);
  const CallingThreadTeam team;  // a thread of the user's: its team, before the work
  try {
    return body();
  } catch (const std::bad_alloc&) {
    rethrow_located_memory_failure();
  } catch (const py::error_already_set& e) {
    if (!e.matches(PyExc_MemoryError)) throw;
    rethrow_located_python_memory_error(e);
  }
}

// An entry bound under `name` that runs as that call (run_as_call): a
// method, a function or a lambda, with its signature kept for the binding.
template <typename R, typename C, typename... A>
auto named(std::string name, R (C::*method)(A...)) {
  return [name = std::move(name), method](C& self, A... args) -> R {
    return run_as_call(name.c_str(), [&]() -> R { return (self.*method)(std::forward<A>(args)...); });
  };
}
template <typename R, typename C, typename... A>
auto named(std::string name, R (C::*method)(A...) const) {
  return [name = std::move(name), method](const C& self, A... args) -> R {
    return run_as_call(name.c_str(), [&]() -> R { return (self.*method)(std::forward<A>(args)...); });
  };
}
template <typename R, typename... A>
auto named(std::string name, R (*function)(A...)) {
  return [name = std::move(name), function](A... args) -> R {
    return run_as_call(name.c_str(), [&]() -> R { return function(std::forward<A>(args)...); });
  };
}
template <typename F, typename R, typename... A>
auto named_lambda(std::string name, F lambda, R (F::*)(A...) const) {
  return [name = std::move(name), lambda = std::move(lambda)](A... args) -> R {
    return run_as_call(name.c_str(), [&]() -> R { return lambda(std::forward<A>(args)...); });
  };
}
template <typename F, typename = decltype(&F::operator())>
auto named(std::string name, F lambda) {
  return named_lambda(std::move(name), std::move(lambda), &F::operator());
}

// named() for a collective entry, so that the binding says which it is.
template <typename E>
auto collective(std::string name, E entry) {
  return named(std::move(name), std::move(entry));
}

// Buffer description of storage that Python may read and write in place
// (shape and strides in items of T). The view holds `token` until Python
// releases it: the description is that of an array whose base owns a copy,
// released with the view.
template <typename T>
py::buffer_info writable_buffer(std::shared_ptr<const void> token, T* data, std::vector<py::ssize_t> shape,
                                std::vector<py::ssize_t> strides) {
  for (auto& s : strides) s *= static_cast<py::ssize_t>(sizeof(T));
  auto held = std::make_unique<std::shared_ptr<const void>>(std::move(token));
  const py::capsule keeper(held.get(), [](void* p) { delete static_cast<std::shared_ptr<const void>*>(p); });
  held.release();  // the capsule owns it now
  const py::array array(py::dtype::of<T>(), std::move(shape), std::move(strides), data, keeper);
  auto view = std::make_unique<Py_buffer>();
  if (PyObject_GetBuffer(array.ptr(), view.get(), PyBUF_FULL) != 0) throw py::error_already_set();
  return py::buffer_info(view.release(), /*ownview=*/true);
}

// An array extent as a block dimension (32-bit).
inline int checked_extent(py::ssize_t n) {
  if (n > INT_MAX) throw std::length_error("Block dimension " + std::to_string(n) + " exceeds the 32-bit range");
  return static_cast<int>(n);
}

// A two-dimensional array as the values of one block: read in place when it
// is column-major (tested first, so a 1 x 1 array counts as column-major) or
// row-major, else through a row-major copy. `keep` holds whichever array the
// values point into for as long as the block is used.
template <typename T>
struct BlockArgument {
  const T* values;
  int rows;
  int cols;
  int col_major;  // 1 column-major, 0 row-major
  py::array keep;
};

template <typename T>
BlockArgument<T> block_argument(const py::array_t<T, py::array::forcecast>& data) {
  const int rows = checked_extent(data.shape(0)), cols = checked_extent(data.shape(1));
  const py::ssize_t s = static_cast<py::ssize_t>(sizeof(T));
  if (data.strides(0) == s && data.strides(1) == rows * s) return {data.data(), rows, cols, 1, data};
  if (data.strides(0) == cols * s && data.strides(1) == s) return {data.data(), rows, cols, 0, data};
  const py::array_t<T, py::array::c_style | py::array::forcecast> copy(data);
  return {copy.data(), rows, cols, 0, copy};
}

}  // namespace lorix::bindings
