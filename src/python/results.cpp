/*
 * Exposes solve outcomes to Python as the SolveResult and BatchSolveResult classes, each boxing a
 * C++ value (SR or BR) that new_solve_result or new_batch_solve_result moves in. Every attribute
 * is a read-only getter, often a template over a member pointer, and each runs through
 * Entry<F>::call like the module's other entry points. Array attributes return a new reference to
 * the stored object, so repeated reads give the same array. Per-column batch values are rebuilt
 * into a fresh list on every read.
 */
#include "python/results.hpp"

#include "python/classes.hpp"
#include "python/entry.hpp"

namespace py {

namespace {

using SR = SolveResultValue;
using BR = BatchSolveResultValue;

template <Ref SR::*Field>
PyObject* get_array(PyObject* self, void*) {
  // Copying the Ref adds a reference that release hands to the caller, so changes to the returned
  // array are seen by later reads.
  return Ref(value_of<SR>(self).*Field).release();
}
template <Ref BR::*Field>
PyObject* get_batch_array(PyObject* self, void*) {
  return Ref(value_of<BR>(self).*Field).release();
}

PyObject* get_converged(PyObject* self, void*) {
  return check(PyBool_FromLong(value_of<SR>(self).converged));
}
PyObject* get_iterations(PyObject* self, void*) {
  return check(PyLong_FromSize_t(value_of<SR>(self).iterations));
}
template <double SR::*Field>
PyObject* get_double(PyObject* self, void*) {
  return check(PyFloat_FromDouble(value_of<SR>(self).*Field));
}

/// A new list of the k values, in column order.
template <class V, class Make>
PyObject* list_of(const std::vector<V>& values, Make make) {
  // Slots of a new list start as null. If check throws partway, the Ref drops a list that CPython
  // can free with null slots still in it.
  Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  for (std::size_t j = 0; j < values.size(); ++j) {
    // SET_ITEM steals the new item's reference, so no decref follows.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(j), check(make(values[j])));
  }
  return list.release();
}

PyObject* get_batch_converged(PyObject* self, void*) {
  // One bool per column; for example, converged {true, false} reads as [True, False].
  return list_of(value_of<BR>(self).converged, [](bool v) { return PyBool_FromLong(v); });
}
PyObject* get_batch_iterations(PyObject* self, void*) {
  return list_of(value_of<BR>(self).iterations,
                 [](std::size_t v) { return PyLong_FromSize_t(v); });
}
template <std::vector<double> BR::*Field>
PyObject* get_batch_doubles(PyObject* self, void*) {
  return list_of(value_of<BR>(self).*Field, [](double v) { return PyFloat_FromDouble(v); });
}
// Unlike time_solve, which is per column, time_total is a single float for the whole batch.
PyObject* get_batch_time_total(PyObject* self, void*) {
  return check(PyFloat_FromDouble(value_of<BR>(self).time_total));
}

template <auto F>
constexpr getter guarded_getter = &Entry<F>::call;

// None of these getters has a setter or a docstring; the all-null entry ends the table.
PyGetSetDef solve_result_attributes[] = {
    {"x", guarded_getter<&get_array<&SR::x>>, nullptr, nullptr, nullptr},
    {"demeaned", guarded_getter<&get_array<&SR::demeaned>>, nullptr, nullptr, nullptr},
    {"converged", guarded_getter<&get_converged>, nullptr, nullptr, nullptr},
    {"iterations", guarded_getter<&get_iterations>, nullptr, nullptr, nullptr},
    {"residual", guarded_getter<&get_double<&SR::residual>>, nullptr, nullptr, nullptr},
    {"time_total", guarded_getter<&get_double<&SR::time_total>>, nullptr, nullptr, nullptr},
    {"time_setup", guarded_getter<&get_double<&SR::time_setup>>, nullptr, nullptr, nullptr},
    {"time_solve", guarded_getter<&get_double<&SR::time_solve>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// x and demeaned are stored arrays shared with the caller, while the other entries build new
// Python objects on each read.
PyGetSetDef batch_result_attributes[] = {
    {"x", guarded_getter<&get_batch_array<&BR::x>>, nullptr, nullptr, nullptr},
    {"demeaned", guarded_getter<&get_batch_array<&BR::demeaned>>, nullptr, nullptr, nullptr},
    {"converged", guarded_getter<&get_batch_converged>, nullptr, nullptr, nullptr},
    {"iterations", guarded_getter<&get_batch_iterations>, nullptr, nullptr, nullptr},
    {"residual", guarded_getter<&get_batch_doubles<&BR::residual>>, nullptr, nullptr, nullptr},
    {"time_solve", guarded_getter<&get_batch_doubles<&BR::time_solve>>, nullptr, nullptr,
     nullptr},
    {"time_total", guarded_getter<&get_batch_time_total>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

ClassDef solve_result_class() {
  return ClassDef{"SolveResult",
                  "quorin._quorin.SolveResult",
                  nullptr,
                  "",
                  boxed_size<SR>(),
                  false,
                  {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_boxed<SR>)},
                   {Py_tp_getset, solve_result_attributes}}};
}

ClassDef batch_solve_result_class() {
  return ClassDef{"BatchSolveResult",
                  "quorin._quorin.BatchSolveResult",
                  nullptr,
                  "",
                  boxed_size<BR>(),
                  false,
                  {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_boxed<BR>)},
                   {Py_tp_getset, batch_result_attributes}}};
}

// The value is moved into the instance's box, leaving the argument moved-from.
PyObject* new_solve_result(SolveResultValue&& value) {
  return make_instance(ClassId::SolveResult, std::move(value));
}

PyObject* new_batch_solve_result(BatchSolveResultValue&& value) {
  return make_instance(ClassId::BatchSolveResult, std::move(value));
}

}  // namespace py
