// The Preconditioner class: a handle on a built preconditioner, additive
// Schwarz or diagonal, that shares the built data with every other holder.
// It applies to a vector, tells its dimension, and pickles to the byte format
// of python/pickle/codec.hpp; unpickling calls the class with those bytes.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/number_format.hpp"
#include "python/args.hpp"
#include "python/array.hpp"
#include "python/classes.hpp"
#include "python/entry.hpp"
#include "python/errors.hpp"
#include "python/pickle/codec.hpp"
#include "python/ref.hpp"
#include "quorin/solver.hpp"

namespace py {

namespace {

using quorin::Preconditioner;

constexpr Params<1> kNewParams{"Preconditioner", {"data"}, 1};
constexpr Params<1> kApplyParams{"Preconditioner.apply", {"x"}, 1};

// Accepts only bytes and its subclasses. Decoding reads straight from the object's buffer, and
// bytes after the encoded value are ignored. Any DecodeError becomes a ValueError carrying the
// prefix that DecodeError's text is written to follow. The value is boxed in `type` as passed, so
// a subclass call gets a subclass instance.
PyObject* preconditioner_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const auto [data] = kNewParams.parse(args, kwargs);
  if (!PyBytes_Check(data)) throw_conversion_error("data", data, "PyBytes");
  const auto* first = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data));
  const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data));
  auto decoded = pickle::decode(std::span<const std::uint8_t>(first, size));
  if (!decoded) {
    raise(PyExc_ValueError, "failed to deserialize preconditioner: " + decoded.error().message);
  }
  return make_instance(type, std::move(*decoded));
}

// Checks run in order: the argument converts to a 1-D float64 array, the array is contiguous, and
// its length equals the dimension. A failure in apply itself becomes a RuntimeError, not a
// ValueError. For example, a length-4 x against dimension 5 fails the length check before anything
// is allocated.
PyObject* preconditioner_apply(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  const auto [x_arg] = kApplyParams.parse(args, nargs, kwnames);
  const Array1<double> x = extract_f64_1d(x_arg, "x");
  // The data is read as one span of x.len doubles starting at x.data, so a strided view would be
  // read as the wrong elements.
  if (!is_contiguous(x_arg)) raise(PyExc_ValueError, "x must be contiguous");
  const Preconditioner& p = value_of<Preconditioner>(self);
  const std::size_t n = p.dimension();
  if (x.len != n) {
    raise(PyExc_ValueError, common::fill("x has length {} but preconditioner expects {}",
                                         common::format_number(x.len), common::format_number(n)));
  }
  // The output is a fresh zero-filled vector of the preconditioner's dimension, and apply writes
  // into it.
  std::vector<double> y(n, 0.0);
  if (auto applied = p.apply(std::span<const double>(x.data, x.len), y); !applied) {
    raise(PyExc_RuntimeError, applied.error().to_string());
  }
  return array_from_vector(std::move(y));
}

// Serves both nrows and ncols, because the preconditioner is square.
PyObject* preconditioner_dimension(PyObject* self, void*) {
  return check(PyLong_FromSize_t(value_of<Preconditioner>(self).dimension()));
}

PyObject* preconditioner_repr(PyObject* self) {
  const Preconditioner& p = value_of<Preconditioner>(self);
  // Any form that is not diagonal, in practice additive Schwarz, is reported as "Additive".
  const char* kind =
      p.get_if<quorin::DiagonalPreconditioner>() != nullptr ? "Diagonal" : "Additive";
  const std::string text = common::fill("Preconditioner({}, n={})", kind,
                                        common::format_number(p.dimension()));
  return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

/// (the Preconditioner class, (bytes,)): unpickling calls the class with the
/// bytes.
PyObject* preconditioner_reduce(PyObject* self, PyObject*) {
  // pickle calls cls(data), which lands in preconditioner_new and decodes the same bytes. The
  // class comes from the registry rather than type(self), so a subclass instance unpickles as the
  // base class. The buffer pool and summation strategy are not encoded, so they are not carried
  // over.
  const std::vector<std::uint8_t> bytes = pickle::encode(value_of<Preconditioner>(self));
  Ref data = Ref::steal(check(PyBytes_FromStringAndSize(
      reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()))));
  auto* cls = reinterpret_cast<PyObject*>(class_object(ClassId::Preconditioner));
  // "O" adds a reference to data, so `data` still drops its own reference when it goes out of
  // scope.
  return check(Py_BuildValue("(O(O))", cls, data.get()));
}

// CPython stores every method as a PyCFunction and picks the real call signature from the flags.
// The fastcall-with-keywords function therefore goes through the generic function-pointer type to
// be stored in that slot.
PyCFunction fastcall_apply() {
  return reinterpret_cast<PyCFunction>(
      reinterpret_cast<void (*)()>(&Entry<&preconditioner_apply>::call));
}

}  // namespace

ClassDef preconditioner_class() {
  // The table is static because the type keeps pointers into it; the all-null row ends it.
  static PyMethodDef methods[] = {
      {"apply", fastcall_apply(), METH_FASTCALL | METH_KEYWORDS,
       "apply($self, x)\n--\n\nApply the preconditioner: ``y = M\u207b\u00b9 x``."},
      {"__reduce__", &Entry<&preconditioner_reduce>::call, METH_NOARGS,
       "__reduce__($self)\n--\n\nPickle support: serialize to ``(bytes,)`` constructor arg."},
      {nullptr, nullptr, 0, nullptr},
  };
  // Neither entry has a setter, so both attributes are read-only.
  static PyGetSetDef attributes[] = {
      {"nrows", &Entry<&preconditioner_dimension>::call, nullptr, "Number of rows (DOFs).",
       nullptr},
      {"ncols", &Entry<&preconditioner_dimension>::call, nullptr, "Number of columns (DOFs).",
       nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  // The slot for dealloc_boxed<Preconditioner> tears down the boxed value when the object dies.
  // The constructor slot is the one that unpickling reaches.
  return ClassDef{
      "Preconditioner",
      "quorin._quorin.Preconditioner",
      "(data)",
      "A pre-built preconditioner that can be pickled and reused.\n"
      "\n"
      "Obtained via ``Solver.preconditioner``. Pass it back to a new\n"
      "``Solver(\u2026, preconditioner=p)`` to skip the expensive factorisation.",
      boxed_size<Preconditioner>(),
      false,
      {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_boxed<Preconditioner>)},
       {Py_tp_new, reinterpret_cast<void*>(&Entry<&preconditioner_new>::call)},
       {Py_tp_repr, reinterpret_cast<void*>(&Entry<&preconditioner_repr>::call)},
       {Py_tp_methods, methods},
       {Py_tp_getset, attributes}}};
}

}  // namespace py
