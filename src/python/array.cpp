/*
 * Connects NumPy arrays with the solver's value buffers in both directions. An input array is
 * accepted only if it has the exact dimension count, an equivalent dtype, aligned data and strides
 * that are whole multiples of the item size. It is then wrapped as an Array1 or Array2 view with
 * strides counted in elements, never copied. An output is made by moving a vector onto the heap
 * under a capsule, building a float64 array over that memory, and making the capsule the array's
 * base, so the vector is freed along with the array.
 */
#include "python/array.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL quorin_ARRAY_API
#include <numpy/arrayobject.h>
#include <numpy/npy_2_compat.h>

#include <memory>

#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/ref.hpp"

namespace py {

namespace {

/// The array API is taken from NumPy on first use.
void ensure_numpy() {
  // Called before every NumPy use; the import does its work only while the API table is not yet
  // loaded.
  if (PyArray_ImportNumPyAPI() < 0) throw_error_already_set();
}

/// The array behind `obj` when it has `ndim` dimensions, a dtype equivalent
/// to `type_num` and element-aligned data and strides; else nullptr.
PyArrayObject* typed_array(PyObject* obj, int ndim, int type_num) {
  ensure_numpy();
  if (!PyArray_Check(obj)) return nullptr;
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(array) != ndim) return nullptr;
  // PyArray_DescrFromType returns a new reference, which is dropped right after the comparison.
  PyArray_Descr* wanted = PyArray_DescrFromType(type_num);
  const bool same = PyArray_EquivTypes(PyArray_DESCR(array), wanted);
  Py_DECREF(wanted);
  if (!same) return nullptr;
  const npy_intp itemsize = PyArray_ITEMSIZE(array);
  if (!PyArray_ISALIGNED(array)) return nullptr;
  // Views index in elements, so each byte stride must divide evenly. For float64, a byte stride of
  // 16 gives element stride 2, while a byte stride of 12 is rejected.
  for (int d = 0; d < ndim; ++d) {
    if (PyArray_STRIDES(array)[d] % itemsize != 0) return nullptr;
  }
  return array;
}

std::ptrdiff_t element_stride(PyArrayObject* array, int d) {
  // Division is exact because of the check in typed_array, and gives a negative element stride for
  // reversed views.
  return static_cast<std::ptrdiff_t>(PyArray_STRIDES(array)[d] / PyArray_ITEMSIZE(array));
}

template <class T>
Array2<T> view2(PyObject* obj, const char* arg, int type_num, const char* name) {
  PyArrayObject* array = typed_array(obj, 2, type_num);
  if (array == nullptr) throw_conversion_error(arg, obj, name);
  return Array2<T>{static_cast<const T*>(PyArray_DATA(array)),
                   static_cast<std::size_t>(PyArray_DIM(array, 0)),
                   static_cast<std::size_t>(PyArray_DIM(array, 1)), element_stride(array, 0),
                   element_stride(array, 1)};
}

template <class V>
void free_vector(PyObject* capsule) {
  delete static_cast<V*>(PyCapsule_GetPointer(capsule, nullptr));
}

template <class V>
PyObject* array_over(V&& values, int ndim, npy_intp* dims, npy_intp* strides) {
  ensure_numpy();
  // An empty vector may report a null data(); reserve(1) gives it storage while its size stays
  // zero.
  if (values.data() == nullptr) values.reserve(1);  // NumPy needs a real address
  auto owned = std::make_unique<V>(std::move(values));
  // The address is taken from the heap vector after the move, because the array will point into
  // that vector's storage.
  void* data = owned->data();
  Ref owner = Ref::steal(check(PyCapsule_New(owned.get(), nullptr, free_vector<V>)));
  // Ownership moves to the capsule only after PyCapsule_New succeeds; before that, a failure frees
  // the vector through unique_ptr.
  owned.release();
  // PyArray_NewFromDescr steals the descriptor reference made by PyArray_DescrFromType.
  Ref array = Ref::steal(check(PyArray_NewFromDescr(&PyArray_Type,
                                                    PyArray_DescrFromType(NPY_FLOAT64), ndim,
                                                    dims, strides, data, NPY_ARRAY_WRITEABLE,
                                                    nullptr)));
  // SetBaseObject steals the capsule reference, so the vector lives until the array is
  // deallocated.
  check(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()));
  return array.release();
}

template <class V>
PyObject* vector_array(V&& values) {
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  npy_intp strides[1] = {static_cast<npy_intp>(sizeof(double))};
  return array_over(std::move(values), 1, dims, strides);
}

template <class V>
PyObject* column_array(V&& values, std::size_t rows, std::size_t cols) {
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  // Column-major layout: stepping down a row moves one double, and stepping across a column skips
  // a whole column. For example, rows=3 gives byte strides (8, 24).
  npy_intp strides[2] = {static_cast<npy_intp>(sizeof(double)),
                         static_cast<npy_intp>(sizeof(double) * rows)};
  return array_over(std::move(values), 2, dims, strides);
}

}  // namespace

Array2<std::uint32_t> extract_u32_2d(PyObject* obj, const char* arg) {
  return view2<std::uint32_t>(obj, arg, NPY_UINT32, "PyArray<u32, 2>");
}

Array2<double> extract_f64_2d(PyObject* obj, const char* arg) {
  return view2<double>(obj, arg, NPY_FLOAT64, "PyArray<f64, 2>");
}

Array1<double> extract_f64_1d(PyObject* obj, const char* arg) {
  PyArrayObject* array = typed_array(obj, 1, NPY_FLOAT64);
  if (array == nullptr) throw_conversion_error(arg, obj, "PyArray<f64, 1>");
  return Array1<double>{static_cast<const double*>(PyArray_DATA(array)),
                        static_cast<std::size_t>(PyArray_DIM(array, 0)),
                        element_stride(array, 0)};
}

bool is_contiguous(PyObject* obj) {
  // The cast is unchecked, so obj must already be known to be an ndarray.
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  return PyArray_DATA(array) != nullptr &&
         (PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array));
}

PyObject* array_from_vector(std::vector<double>&& values) { return vector_array(std::move(values)); }
PyObject* array_from_vector(common::Values&& values) { return vector_array(std::move(values)); }

PyObject* array_from_columns(std::vector<double>&& values, std::size_t rows, std::size_t cols) {
  return column_array(std::move(values), rows, cols);
}
PyObject* array_from_columns(common::Values&& values, std::size_t rows, std::size_t cols) {
  return column_array(std::move(values), rows, cols);
}

}  // namespace py
