// Conversions shared by the one-shot functions and the Solver class: the
// contiguity and level-weight warnings, contiguous copies of strided inputs, and the
// ValueError of a core error.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "python/array.hpp"
#include "python/errors.hpp"
#include "quorin/solver/row_warning.hpp"

namespace py {

/// Warns (UserWarning) when `categories` has at least 2 rows and is not
/// column-major (row stride 1, column stride > 0). Throws when the warning
/// machinery raised.
void warn_c_contiguous(const Array2<std::uint32_t>& categories);

/// Warns (UserWarning) that the rows of the lightest levels may be off by
/// `w.error` of max|y|, with what may reach further. Throws when the warning
/// machinery raised.
void warn_light_rows(const quorin::solver::RowWarning& w);

/// The n values of a one-dimensional array, borrowed in place when they are
/// one run (stride 1, or fewer than 2 values), else gathered into `owned`.
/// Moving keeps `view` valid: a moved vector keeps its buffer.
struct OneRun {
  std::vector<double> owned;
  std::span<const double> view;
};

/// `values` as one run: borrowed or gathered (see OneRun).
OneRun contiguous(const Array1<double>& values);

/// A new vector holding the values: gathered when strided, else one block copy.
std::vector<double> copy_values(const Array1<double>& values);

/// The k columns of an (n_obs, k) array, each borrowed in place or gathered
/// when the row stride is not 1 and there are at least 2 rows.
struct Columns {
  std::vector<OneRun> values;
  std::vector<std::span<const double>> spans;
};
Columns extract_columns(const Array2<double>& array);

/// Raises ValueError with the text of a core error.
template <class E>
[[noreturn]] void value_err(const E& error) {
  raise(PyExc_ValueError, error.to_string());
}

}  // namespace py
