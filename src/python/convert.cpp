#include "python/convert.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "common/number_format.hpp"
#include "quorin/solver/thresholds.hpp"

namespace py {

namespace {

// Called straight from Python code, a stack level of 1 puts the warning at
// the caller's line.
void warn_user(const char* text) {
  if (PyErr_WarnEx(PyExc_UserWarning, text, 1) < 0) throw_error_already_set();
}

// Three significant digits with an exponent, e.g. "5.13e+14".
std::string short_form(double v) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 2);
  return std::string(buf, end.ptr);
}

// short_form of a positive figure, "1.80e+308" and up for one too large to
// show (never "inf").
std::string bounded_form(double v) {
  return v <= 1.7976931348623157e308 ? short_form(v) : std::string("1.80e+308");
}

// A share as a whole percentage, e.g. "42".
std::string percent(double share) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, 100.0 * share, std::chars_format::fixed, 0);
  return std::string(buf, end.ptr);
}

}  // namespace

void warn_c_contiguous(const Array2<std::uint32_t>& categories) {
  // One column with a row stride of 1 is column-major whatever its column
  // stride (NumPy gives codes[:, None] a stride of 0).
  if (categories.rows < 2 ||
      (categories.row_stride == 1 && (categories.col_stride > 0 || categories.cols < 2)))
    return;
  warn_user(
      "categories array is not F-contiguous (column-major). Use "
      "np.asfortranarray(categories) for faster solves.");
}

void warn_light_rows(const quorin::solver::RowWarning& w) {
  using quorin::solver::RowRemedy;
  using quorin::solver::RowSource;
  std::string remedy;
  switch (w.remedy) {
    case RowRemedy::MoreIterations:
      remedy = "The solve stopped at the iteration limit; a larger maxiter lets it go on.";
      break;
    case RowRemedy::Default:
      remedy = "The default configuration, PreconditionerConfig.Additive, reaches further here.";
      break;
    case RowRemedy::None:
      remedy = "This is as far as the iteration reaches on these weights.";
      break;
  }
  const char* unconverged = w.converged ? "" : "converged is False: ";
  const std::string ratio = bounded_form(w.ratio);
  std::string text;
  if (w.source == RowSource::Unverified) {
    text = common::fill(
        "{}{}% of the rows are light and crowded into levels of several factors (lighter than "
        "1/{} of the mean row of two or more of their levels, or in two or more levels that "
        "light; rows weigh down to 1/{} of the heaviest): the weighted residual barely sees "
        "them, and their fitted values were not verified. They may be far off, by max|y| or more, "
        "while the heavier rows are right; a direct least-squares solve verifies them, and "
        "neither another preconditioner nor a smaller tol is sure to.",
        unconverged, percent(w.crowded), short_form(quorin::solver::kLightLinkRatio), ratio);
  } else if (w.source != RowSource::Estimate) {
    // A floor or a reach is stated as what it is, not as a bound.
    text = common::fill(
        "{}rows weighing down to 1/{} of the heaviest may be off: {} is {} of max|y| ({}, not a "
        "bound on their error), and the weighted residual barely sees them. {}",
        unconverged, ratio,
        w.source == RowSource::Floor
            ? "the rounding floor of the light rows that alone link groups of levels"
            : "ten times the reach of their estimate, over the slowest direction the iteration "
              "found,",
        bounded_form(w.error),
        w.source == RowSource::Floor ? "a floor of what any tolerance reaches" : "a reach",
        remedy);
  } else {
    // A figure beyond max|y| itself says no more than that the rows may be off.
    const std::string figure = !std::isfinite(w.error) || w.error >= 1.0
                                   ? std::string("more than 1e-3")
                                   : "up to " + short_form(w.error);
    text = common::fill(
        "{}rows weighing down to 1/{} of the heaviest may be off by {} of max|y| (ten times their "
        "estimate at the answer returned): the weighted residual barely sees them. {}",
        unconverged, ratio, figure, remedy);
  }
  // A batch names its worst column; the limit only where that column is
  // not converged (a converged answer's warning never names the limit).
  if (w.columns != 1) {
    text += common::fill(" (The worst of {} columns", common::format_number(w.columns));
    if (!w.converged)
      text += common::fill("; {} stopped at the iteration limit",
                           common::format_number(w.columns_at_limit));
    text += ".)";
  }
  warn_user(text.c_str());
}

namespace {

std::vector<double> gather(const double* first, std::size_t n, std::ptrdiff_t stride) {
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = first[static_cast<std::ptrdiff_t>(i) * stride];
  return out;
}

}  // namespace

OneRun contiguous(const Array1<double>& values) {
  OneRun out;
  if (values.stride == 1 || values.len < 2) {
    out.view = std::span<const double>(values.data, values.len);
  } else {
    out.owned = gather(values.data, values.len, values.stride);
    out.view = out.owned;
  }
  return out;
}

std::vector<double> copy_values(const Array1<double>& values) {
  if (values.stride != 1 && values.len >= 2) {
    return gather(values.data, values.len, values.stride);
  }
  return std::vector<double>(values.data, values.data + values.len);
}

Columns extract_columns(const Array2<double>& array) {
  Columns out;
  out.values.reserve(array.cols);
  out.spans.reserve(array.cols);
  const bool gathered = array.row_stride != 1 && array.rows >= 2;
  for (std::size_t j = 0; j < array.cols; ++j) {
    const double* first = array.data + static_cast<std::ptrdiff_t>(j) * array.col_stride;
    OneRun column;
    if (gathered) {
      column.owned = gather(first, array.rows, array.row_stride);
      column.view = column.owned;
    } else {
      column.view = std::span<const double>(first, array.rows);
    }
    out.values.push_back(std::move(column));
    out.spans.push_back(out.values.back().view);
  }
  return out;
}

}  // namespace py
