// NumPy arrays: typed read-only views of caller arrays (dtype and dimension
// checked, never cast or copied) and arrays over owned vectors (no copy).
// This is the only part of the module that includes the NumPy headers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/values.hpp"

namespace py {

/// n values at data[0], data[stride], ... (stride in elements, any sign).
template <class T>
struct Array1 {
  const T* data;
  std::size_t len;
  std::ptrdiff_t stride;

  const T& operator[](std::size_t i) const {
    return data[static_cast<std::ptrdiff_t>(i) * stride];
  }
};

/// rows x cols values; (i, j) at data[i * row_stride + j * col_stride].
template <class T>
struct Array2 {
  const T* data;
  std::size_t rows;
  std::size_t cols;
  std::ptrdiff_t row_stride;
  std::ptrdiff_t col_stride;
};

/// The argument `obj` as a view; anything but a NumPy array of the dimension
/// and dtype (or an equivalent dtype) raises the TypeError
/// "argument '{arg}': '{type}' object cannot be converted to 'PyArray<T, D>'"
/// with the expected dtype and dimension count in place of T and D, e.g.
/// 'PyArray<u32, 2>'. The view borrows the array, which the caller keeps
/// alive.
Array2<std::uint32_t> extract_u32_2d(PyObject* obj, const char* arg);
Array1<double> extract_f64_1d(PyObject* obj, const char* arg);
Array2<double> extract_f64_2d(PyObject* obj, const char* arg);

/// Whether the array `obj` (already checked to be one) has a data buffer and
/// is marked C- or Fortran-contiguous.
bool is_contiguous(PyObject* obj);

/// A writeable one-dimensional float64 array that owns `values` as its memory.
PyObject* array_from_vector(std::vector<double>&& values);
PyObject* array_from_vector(common::Values&& values);

/// A writeable column-major (rows, cols) float64 array that owns `values`
/// (column after column, rows * cols entries) as its memory.
PyObject* array_from_columns(std::vector<double>&& values, std::size_t rows, std::size_t cols);
PyObject* array_from_columns(common::Values&& values, std::size_t rows, std::size_t cols);

}  // namespace py
