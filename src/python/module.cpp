// The module quorin._quorin: its init function, the one exported symbol, and
// the definition routine that registers the classes and functions.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "python/api.hpp"
#include "python/classes.hpp"
#include "python/entry.hpp"
#include "python/errors.hpp"
#include "python/ref.hpp"

namespace py {

namespace {

/// The interpreter that first initialised the module; -1 before that.
std::atomic<std::int64_t> owner_interpreter{-1};
/// The module, once made.
PyObject* module_cell = nullptr;

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_quorin", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

/// Appends `name` to __all__ (made empty first when missing), then sets the
/// module attribute `name` to `value`.
void register_name(PyObject* module, const char* name, PyObject* value) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");
  if (all == nullptr) {
    Ref list = Ref::steal(check(PyList_New(0)));
    check(PyDict_SetItemString(dict, "__all__", list.get()));
    all = list.get();
  }
  Ref text = Ref::steal(check(PyUnicode_FromString(name)));
  check(PyList_Append(all, text.get()));
  check(PyObject_SetAttrString(module, name, value));
}

void define_module(PyObject* module) {
  for (ClassId id : kAllClasses) {
    register_name(module, class_name(id), reinterpret_cast<PyObject*>(create_class(id)));
  }
  Ref module_name = Ref::steal(check(PyModule_GetNameObject(module)));
  for (PyMethodDef* def : {&solve_function(), &solve_batch_function()}) {
    Ref function = Ref::steal(check(PyCFunction_NewEx(def, module, module_name.get())));
    register_name(module, def->ml_name, function.get());
  }
}

PyObject* init_module() {
  const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current == -1) {
    if (!PyErr_Occurred()) {
      raise(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    throw_error_already_set();
  }
  std::int64_t recorded = -1;
  if (!owner_interpreter.compare_exchange_strong(recorded, current) && recorded != current) {
    raise(PyExc_ImportError,
          "quorin._quorin does not support sub-interpreters: it can only be used in the "
          "interpreter that imported it first");
  }
  if (module_cell != nullptr) return Ref::borrow(module_cell).release();
  Ref module = Ref::steal(check(PyModule_Create2(&module_definition, 1013)));
  define_module(module.get());
  if (module_cell == nullptr) module_cell = module.release();
  return Ref::borrow(module_cell).release();
}

}  // namespace

}  // namespace py

PyMODINIT_FUNC PyInit__quorin(void) { return py::Entry<&py::init_module>::call(); }
