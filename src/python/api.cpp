/*
 * Exposes the solver to Python as the `solve` and `solve_batch` functions and the `Solver` class.
 * Each entry point parses its arguments by name, reads the arrays and resolves the options and
 * preconditioner input from the Python objects, then runs the core inside `without_gil_for_codes`.
 * After that call returns, it turns a failure into an exception through `value_err`, issues any
 * light-row warning and converts the result into a Python object. The one-shot functions build a
 * throw-away solver over the caller's array for each call. `Solver` instead copies the codes into
 * owned per-factor vectors once, and its methods reuse the boxed `PersistentSolver` the instance
 * holds.
 */
#include "python/api.hpp"

#include <expected>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "common/number_format.hpp"
#include "python/args.hpp"
#include "python/array.hpp"
#include "python/classes.hpp"
#include "python/config.hpp"
#include "python/convert.hpp"
#include "python/entry.hpp"
#include "python/gil.hpp"
#include "python/memory_guard.hpp"
#include "python/results.hpp"
#include "quorin/solver.hpp"

namespace py {

namespace {

using quorin::ArrayStore;
using quorin::FactorMajorStore;
using quorin::QuorinError;
using quorin::solver::Clock;
using quorin::solver::seconds_since;

using OneShotSolver = quorin::Solver<ArrayStore>;
using PersistentSolver = quorin::Solver<FactorMajorStore>;

// Hands the caller's data pointer to the store together with the array's shape and its two
// strides. Nothing is copied at this point.
ArrayStore array_store(const Array2<std::uint32_t>& c) {
  return ArrayStore(c.data, c.rows, c.cols, c.row_stride, c.col_stride);
}

// Chooses which of `one_shot`'s two timing paths applies: a preconditioner that is already built
// has no construction cost worth timing.
bool is_prebuilt(const quorin::PreconditionerInput& input) {
  return std::holds_alternative<quorin::Preconditioner>(input);
}

/// A one-shot call's result with the warning it calls for, if any.
template <class Result>
struct OneShot {
  Result result;
  // The warning is kept beside the result so that `take_result` raises it only after
  // `without_gil_for_codes` has returned.
  std::optional<quorin::solver::RowWarning> warning;
};

/// The warning a solve's result calls for.
inline std::optional<quorin::solver::RowWarning> row_warning(const quorin::SolveResult& r) {
  // A single solve reports the core's warning unchanged.
  return r.warning;
}

/// The worst of a batch's columns (a figure that is not a number counts as
/// the worst), with how many columns stopped at the limit.
inline std::optional<quorin::solver::RowWarning> row_warning(const quorin::BatchSolveResult& r) {
  // For example, take three columns, two of them at the limit, where column 1 warns with error 0.2
  // and column 2 with error 0.4. The result is column 2's warning with `columns` 3 and
  // `columns_at_limit` 2. The loop indexes `at_limit` by the positions in `warning`, so the two
  // must have the same length.
  std::optional<quorin::solver::RowWarning> worst;
  std::size_t at_limit = 0;
  for (std::size_t j = 0; j < r.warning.size(); ++j) {
    // This counts every column that stopped at the limit, whether or not that column warned.
    if (r.at_limit[j]) ++at_limit;
    const auto& w = r.warning[j];
    if (w && (!worst || !(w->error <= worst->error))) worst = w;
  }
  // When no column warns, nothing is returned, and the count of columns at the limit is not
  // reported.
  if (worst) {
    worst->columns = r.warning.size();
    worst->columns_at_limit = at_limit;
  }
  return worst;
}

/// A throw-away solver over the caller's categories, then `run` on it. With a
/// pre-built preconditioner the result's times are the core's; otherwise the
/// construction counts towards the set-up time and the total runs from just
/// before the weights are copied to the end of the solve.
template <class Result, class Run, class Retime>
std::expected<OneShot<Result>, QuorinError> one_shot(const Array2<std::uint32_t>& categories,
                                                     const std::optional<Array1<double>>& weights,
                                                     quorin::PreconditionerInput input,
                                                     Run run,
                                                     Retime retime) {
  // In the prebuilt path the weights are copied before the solver is created, and the result keeps
  // the times the core measured.
  if (is_prebuilt(input)) {
    std::optional<std::vector<double>> w;
    if (weights) w = copy_values(*weights);
    auto solver = OneShotSolver::create(array_store(categories), std::move(w), std::move(input));
    if (!solver) return std::unexpected(QuorinError(std::move(solver.error())));
    auto result = run(*solver);
    if (!result) return std::unexpected(QuorinError(std::move(result.error())));
    auto warning = row_warning(*result);
    return OneShot<Result>{std::move(*result), warning};
  }
  // The weights are made contiguous before `t0`, so only the copy into the owned vector counts
  // towards the set-up time.
  OneRun w_temp;
  if (weights) w_temp = contiguous(*weights);
  const Clock::time_point t0 = Clock::now();
  std::optional<std::vector<double>> w;
  if (weights) w.emplace(w_temp.view.begin(), w_temp.view.end());
  auto solver = OneShotSolver::create(array_store(categories), std::move(w), std::move(input));
  // The build time is read before the outcome is checked, so construction is timed whether it
  // succeeds or fails.
  const double build = seconds_since(t0);
  if (!solver) return std::unexpected(QuorinError(std::move(solver.error())));
  auto result = run(*solver);
  if (!result) return std::unexpected(QuorinError(std::move(result.error())));
  // Each caller's `retime` decides how the build time and the total are folded into its result
  // type.
  retime(*result, build, seconds_since(t0));
  auto warning = row_warning(*result);
  return OneShot<Result>{std::move(*result), warning};
}

/// The warning the result calls for, then the result.
template <class Result>
Result take_result(OneShot<Result>& outcome) {
  // The warning is issued before the result is moved out, which leaves `outcome.result` moved-from
  // afterwards.
  if (outcome.warning) warn_light_rows(*outcome.warning);
  return std::move(outcome.result);
}

// ---- solve, solve_batch ----------------------------------------------------

constexpr Params<5> kSolveParams{
    "solve", {"categories", "y", "options", "weights", "preconditioner"}, 2};
constexpr Params<5> kSolveBatchParams{
    "solve_batch", {"categories", "Y", "options", "weights", "preconditioner"}, 2};

// Arguments are extracted and resolved first, using the Python objects. Inside the callable, `y`
// is made contiguous, and `response` lives until the solve ends.
PyObject* solve(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto [categories_arg, y_arg, options_arg, weights_arg, precond_arg] =
      kSolveParams.parse(args, nargs, kwnames);
  const Array2<std::uint32_t> categories = extract_u32_2d(categories_arg, "categories");
  const Array1<double> y = extract_f64_1d(y_arg, "y");
  std::optional<Array1<double>> weights;
  if (!is_absent(weights_arg)) weights = extract_f64_1d(weights_arg, "weights");
  warn_c_contiguous(categories);
  const quorin::LsmrOptions options = resolve_lsmr_config(options_arg);
  quorin::PreconditionerInput input = resolve_precond_input(precond_arg);

  // `input` is moved into `one_shot` only inside the callable that is passed to
  // `without_gil_for_codes`.
  auto outcome = without_gil_for_codes(categories, input, [&] {
    const OneRun response = contiguous(y);
    return one_shot<quorin::SolveResult>(
        categories, weights, std::move(input),
        [&](const OneShotSolver& s) { return s.solve(response.view, options); },
        [](quorin::SolveResult& r, double build, double total) {
          // Construction time is added on top of the core's set-up time, and the total is replaced
          // by the wall time from `t0`.
          r.time_setup += build;
          r.time_total = total;
        });
  });
  // `value_err` handles a failed build or solve, and `*outcome` is read only on the path past it.
  if (!outcome) value_err(outcome.error());
  return into_py_solve_result(take_result(*outcome));
}

PyObject* solve_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto [categories_arg, y_arg, options_arg, weights_arg, precond_arg] =
      kSolveBatchParams.parse(args, nargs, kwnames);
  const Array2<std::uint32_t> categories = extract_u32_2d(categories_arg, "categories");
  const Array2<double> y = extract_f64_2d(y_arg, "Y");
  std::optional<Array1<double>> weights;
  if (!is_absent(weights_arg)) weights = extract_f64_1d(weights_arg, "weights");
  warn_c_contiguous(categories);
  // The row counts of `Y` and `categories` are compared before any work starts, so a mismatch
  // raises `ValueError` without building a solver.
  if (y.rows != categories.rows) {
    raise(PyExc_ValueError,
          common::fill("Y has {} rows but categories has {} observations",
                       common::format_number(y.rows), common::format_number(categories.rows)));
  }
  const quorin::LsmrOptions options = resolve_lsmr_config(options_arg);
  quorin::PreconditionerInput input = resolve_precond_input(precond_arg);

  auto outcome = without_gil_for_codes(categories, input, [&] {
    // The column spans are built inside the callable. `columns` outlives `solve_batch`, which
    // reads from it.
    const Columns columns = extract_columns(y);
    return one_shot<quorin::BatchSolveResult>(
        categories, weights, std::move(input),
        [&](const OneShotSolver& s) { return s.solve_batch(columns.spans, options); },
        [](quorin::BatchSolveResult& r, double, double total) { r.time_total = total; });
  });
  if (!outcome) value_err(outcome.error());
  return into_py_batch_result(take_result(*outcome));
}

// ---- Solver ----------------------------------------------------------------

constexpr Params<3> kSolverParams{"Solver", {"categories", "weights", "preconditioner"}, 1};
constexpr Params<2> kSolverSolveParams{"Solver.solve", {"y", "options"}, 1};
constexpr Params<2> kSolverBatchParams{"Solver.solve_batch", {"Y", "options"}, 1};

/// The codes copied factor by factor into owned, contiguous vectors.
std::vector<std::vector<std::uint32_t>> copy_factors(const Array2<std::uint32_t>& c) {
  // Produces one owned vector per factor (column). The strides count elements, because they step a
  // `std::uint32_t` pointer.
  std::vector<std::vector<std::uint32_t>> codes(c.cols);
  for (std::size_t j = 0; j < c.cols; ++j) {
    const std::uint32_t* first = c.data + static_cast<std::ptrdiff_t>(j) * c.col_stride;
    // A column with unit row stride is copied as a block, and one with fewer than two rows never
    // uses its stride. For instance, a C-contiguous 1000×3 array has row stride 3, so it takes the
    // element loop, reading `first[0]`, `first[3]`, and so on.
    if (c.row_stride == 1 || c.rows < 2) {
      codes[j].assign(first, first + c.rows);
    } else {
      codes[j].resize(c.rows);
      for (std::size_t i = 0; i < c.rows; ++i) {
        codes[j][i] = first[static_cast<std::ptrdiff_t>(i) * c.row_stride];
      }
    }
  }
  return codes;
}

// The weights and codes are copied into owned storage, so the instance keeps no reference to the
// caller's arrays.
PyObject* solver_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const auto [categories_arg, weights_arg, precond_arg] = kSolverParams.parse(args, kwargs);
  const Array2<std::uint32_t> categories = extract_u32_2d(categories_arg, "categories");
  std::optional<Array1<double>> weights_view;
  if (!is_absent(weights_arg)) weights_view = extract_f64_1d(weights_arg, "weights");
  warn_c_contiguous(categories);
  std::optional<std::vector<double>> weights;
  if (weights_view) weights = copy_values(*weights_view);
  quorin::PreconditionerInput input = resolve_precond_input(precond_arg);

  using Built = std::expected<PersistentSolver, quorin::BuildError>;
  // The build runs in three steps: store, then design, then solver. Each step returns a failure as
  // the `BuildError` that stops the chain.
  auto built = without_gil_for_codes(categories, input, [&]() -> Built {
    auto store = FactorMajorStore::create(copy_factors(categories), categories.rows);
    if (!store) return std::unexpected(std::move(store.error()));
    auto design = quorin::Design<FactorMajorStore>::from_store(std::move(*store));
    if (!design) return std::unexpected(std::move(design.error()));
    return PersistentSolver::from_design(std::move(*design), std::move(weights),
                                         std::move(input));
  });
  if (!built) value_err(built.error());
  return make_instance(type, std::move(*built));
}

PyObject* solver_solve(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  const auto [y_arg, options_arg] = kSolverSolveParams.parse(args, nargs, kwnames);
  // The reference stays valid for the whole call because `self` holds the boxed solver.
  const PersistentSolver& solver = value_of<PersistentSolver>(self);
  const OneRun response = contiguous(extract_f64_1d(y_arg, "y"));
  const quorin::LsmrOptions options = resolve_lsmr_config(options_arg);
  auto result = without_gil_for_codes(solver, [&] { return solver.solve(response.view, options); });
  if (!result) value_err(result.error());
  // A persistent solve has no construction to retime, so only the warning is handled here.
  if (const auto w = row_warning(*result)) warn_light_rows(*w);
  return into_py_solve_result(std::move(*result));
}

PyObject* solver_solve_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  const auto [y_arg, options_arg] = kSolverBatchParams.parse(args, nargs, kwnames);
  const PersistentSolver& solver = value_of<PersistentSolver>(self);
  const Array2<double> y = extract_f64_2d(y_arg, "Y");
  // `Y` has to match the number of observations the solver was built with, not that of any array
  // passed now.
  if (y.rows != solver.n_obs()) {
    raise(PyExc_ValueError,
          common::fill("Y has {} rows but solver has {} observations",
                       common::format_number(y.rows), common::format_number(solver.n_obs())));
  }
  const Columns columns = extract_columns(y);
  const quorin::LsmrOptions options = resolve_lsmr_config(options_arg);
  auto result =
      without_gil_for_codes(solver, [&] { return solver.solve_batch(columns.spans, options); });
  if (!result) value_err(result.error());
  if (const auto w = row_warning(*result)) warn_light_rows(*w);
  return into_py_batch_result(std::move(*result));
}

/// A new Preconditioner object on every read, sharing the solver's built
/// preconditioner; None when the solver has none.
PyObject* solver_preconditioner(PyObject* self, void*) {
  // Each read wraps a new `Preconditioner` constructed from the stored one, so two reads give
  // distinct Python objects.
  const auto& built = value_of<PersistentSolver>(self).preconditioner();
  if (!built) Py_RETURN_NONE;
  return make_instance(ClassId::Preconditioner, quorin::Preconditioner(*built));
}

PyObject* solver_n_dofs(PyObject* self, void*) {
  // `check` receives the `PyLong` made from the solver's count, including a null result if its
  // creation fails.
  return check(PyLong_FromSize_t(value_of<PersistentSolver>(self).n_dofs()));
}

PyObject* solver_n_obs(PyObject* self, void*) {
  return check(PyLong_FromSize_t(value_of<PersistentSolver>(self).n_obs()));
}

template <auto F>
PyCFunction fastcall() {
  // The `METH_FASTCALL | METH_KEYWORDS` flags stored next to this pointer tell CPython the real
  // signature to call it with.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Entry<F>::call));
}

// CPython reads this table up to the all-null sentinel entry. A null setter makes each attribute
// read-only.
PyGetSetDef solver_attributes[] = {
    {"preconditioner", &Entry<&solver_preconditioner>::call, nullptr,
     "Return the built preconditioner, or ``None`` if there is none.\n"
     "\n"
     "There is none with ``PreconditionerConfig.Off``, nor an additive one\n"
     "with a single factor or with weights that are all zero. The returned\n"
     "object is picklable and can be passed to a new\n"
     "``Solver(\u2026, preconditioner=p)`` to skip the expensive build step.\n"
     "\n"
     "A weighted solver builds it for its weights multiplied by the power of\n"
     "four, ``4**-k``, that brings the largest weight into ``[1, 4)`` (or\n"
     "above, as far as keeps the lightest positive weight out of the\n"
     "subnormal range), so its ``apply`` is ``4**k`` times that of a\n"
     "preconditioner built for the weights as given. Solves do not depend on\n"
     "the weights' overall scale.",
     nullptr},
    {"n_dofs", &Entry<&solver_n_dofs>::call, nullptr,
     "Number of DOFs (coefficients) in the model.", nullptr},
    {"n_obs", &Entry<&solver_n_obs>::call, nullptr, "Number of observations.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyMethodDef& solve_function() {
  // The definition is static because CPython keeps a pointer to it. The `name(sig)\n--\n\n` prefix
  // of the docstring gives the function its text signature.
  static PyMethodDef def{
      "solve", fastcall<&solve>(), METH_FASTCALL | METH_KEYWORDS,
      "solve(categories, y, options=None, weights=None, preconditioner=None)\n--\n\n"};
  return def;
}

PyMethodDef& solve_batch_function() {
  static PyMethodDef def{
      "solve_batch", fastcall<&solve_batch>(), METH_FASTCALL | METH_KEYWORDS,
      "solve_batch(categories, Y, options=None, weights=None, preconditioner=None)\n--\n\n"};
  return def;
}

ClassDef solver_class() {
  // The method table is static for the same reason, since the returned `ClassDef` only points to
  // it.
  static PyMethodDef solver_methods[] = {
      {"solve", fastcall<&solver_solve>(), METH_FASTCALL | METH_KEYWORDS,
       "solve($self, y, options=None)\n--\n\n"
       "Solve for a single response vector with the given LSMR tuning."},
      {"solve_batch", fastcall<&solver_solve_batch>(), METH_FASTCALL | METH_KEYWORDS,
       "solve_batch($self, Y, options=None)\n--\n\n"
       "Solve for multiple response vectors in parallel.\n"
       "\n"
       "`Y` is a 2-D array of shape `(n_obs, k)` where each column is a\n"
       "separate response vector."},
      {nullptr, nullptr, 0, nullptr},
  };
  // The type's slots are the deallocator, which destroys the boxed `PersistentSolver`, and
  // `solver_new`, which does all construction in `tp_new`, along with the methods and attributes
  // above.
  return ClassDef{
      "Solver",
      "quorin._quorin.Solver",
      "(categories, weights=None, preconditioner=None)",
      "Persistent solver that reuses preconditioners across multiple solves.\n"
      "\n"
      "Build once with `Solver(categories, ...)`, then call `solve()` or\n"
      "`solve_batch()` repeatedly. The expensive preconditioner factorization\n"
      "happens only at construction time.\n"
      "\n"
      "The solver keeps the weights multiplied by the power of four, ``4**-k``,\n"
      "that brings the largest into ``[1, 4)`` (or above, as far as keeps the\n"
      "lightest positive weight out of the subnormal range); solves do not\n"
      "depend on the weights' overall scale. A pre-built additive preconditioner must hold\n"
      "every level that carries weight here (build it from the same categories\n"
      "and weights); otherwise construction raises ``ValueError``.",
      boxed_size<PersistentSolver>(),
      false,
      {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_boxed<PersistentSolver>)},
       {Py_tp_new, reinterpret_cast<void*>(&Entry<&solver_new>::call)},
       {Py_tp_methods, solver_methods},
       {Py_tp_getset, solver_attributes}}};
}

}  // namespace py
