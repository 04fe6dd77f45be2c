// The module's classes: how instances hold C++ values, and the class objects,
// each created once on first use and kept for the life of the process.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <utility>
#include <vector>

#include "python/errors.hpp"

namespace py {

/// Every class, in the order of registration.
enum class ClassId {
  SolveResult,
  BatchSolveResult,
  LsmrOptions,
  AdditiveSchwarz,
  ReductionStrategy,
  PreconditionerConfig,
  ApproxCholConfig,
  ApproxSchurConfig,
  LocalSolverConfig,
  Preconditioner,
  Solver,
};
inline constexpr ClassId kAllClasses[] = {
    ClassId::SolveResult,       ClassId::BatchSolveResult,     ClassId::LsmrOptions,
    ClassId::AdditiveSchwarz,   ClassId::ReductionStrategy,    ClassId::PreconditionerConfig,
    ClassId::ApproxCholConfig,  ClassId::ApproxSchurConfig,    ClassId::LocalSolverConfig,
    ClassId::Preconditioner,    ClassId::Solver,
};

/// What a class is made from.
struct ClassDef {
  const char* name;            // the Python name, e.g. "LsmrOptions"
  const char* qualified_name;  // "quorin._quorin.LsmrOptions"
  const char* text_signature;  // "(tol=1e-8, ...)", or nullptr without a constructor
  const char* doc;             // the docstring (may be empty)
  int basicsize;
  bool subclassable;
  std::vector<PyType_Slot> slots;  // without doc, new-without-constructor and the end mark
  void (*add_class_attributes)(PyTypeObject*) = nullptr;  // enumeration members
};

/// The definitions, one per class, given by the files that implement them.
ClassDef solve_result_class();
ClassDef batch_solve_result_class();
ClassDef lsmr_options_class();
ClassDef additive_schwarz_class();
ClassDef reduction_strategy_class();
ClassDef preconditioner_config_class();
ClassDef approx_chol_config_class();
ClassDef approx_schur_config_class();
ClassDef local_solver_config_class();
ClassDef preconditioner_class();
ClassDef solver_class();

/// The Python name of the class.
const char* class_name(ClassId id);

/// The class object, created on first use; throws with the interpreter's
/// error set when it cannot be created (used by the module definition).
PyTypeObject* create_class(ClassId id);
/// The class object for any later use; a failure to create it is fatal.
PyTypeObject* class_object(ClassId id);

/// A Python instance holding a C++ value.
template <class T>
struct Boxed {
  PyObject ob_base;
  T value;
};

template <class T>
T& value_of(PyObject* self) noexcept {
  return reinterpret_cast<Boxed<T>*>(self)->value;
}

template <class T>
constexpr int boxed_size() noexcept {
  return static_cast<int>(sizeof(Boxed<T>));
}

/// Releases the held value, then the instance (and the heap type's reference).
template <class T>
void dealloc_boxed(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  std::destroy_at(&value_of<T>(self));
  type->tp_free(self);
  Py_DECREF(type);
}

/// A new instance of `type` (the class or a subclass) holding `value`.
template <class T>
PyObject* make_instance(PyTypeObject* type, T&& value) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) throw_error_already_set();
  std::construct_at(&value_of<std::decay_t<T>>(self), std::forward<T>(value));
  return self;
}

template <class T>
PyObject* make_instance(ClassId id, T&& value) {
  return make_instance(class_object(id), std::forward<T>(value));
}

/// Whether `obj` is an instance of the class or of a subclass of it.
inline bool is_instance(PyObject* obj, ClassId id) {
  return PyObject_TypeCheck(obj, class_object(id));
}

}  // namespace py
