import warnings

import numpy as np
import pytest

from conftest import make_categories
from quorin import LsmrOptions, PreconditionerConfig, Solver, solve, solve_batch

# The typed array each argument is converted to: dtype and dimension count.
ARRAYS = {
    "categories": "PyArray<u32, 2>",
    "y": "PyArray<f64, 1>",
    "weights": "PyArray<f64, 1>",
    "Y": "PyArray<f64, 2>",
}
WARNING = (
    "categories array is not F-contiguous (column-major). "
    "Use np.asfortranarray(categories) for faster solves."
)


def rejected(arg, typ):
    return f"argument '{arg}': '{typ}' object cannot be converted to '{ARRAYS[arg]}'"


def dense_design(categories):
    n_levels = categories.max(axis=0).astype(np.int64) + 1
    offsets = np.concatenate([[0], np.cumsum(n_levels)[:-1]])
    d = np.zeros((categories.shape[0], int(n_levels.sum())))
    for f in range(categories.shape[1]):
        d[np.arange(categories.shape[0]), offsets[f] + categories[:, f]] = 1.0
    return d


@pytest.mark.parametrize("n_factors", [1, 2, 3, 4])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_solve_matches_dense_least_squares(n_factors, weighted, seed):
    rng = np.random.default_rng(seed)
    n_obs = 80
    categories = make_categories(rng, n_obs, rng.integers(2, 9, n_factors))
    y = rng.standard_normal(n_obs) * 3 + 1
    w = rng.uniform(0.2, 3.0, n_obs) if weighted else None
    d = dense_design(categories)
    sw = np.sqrt(w) if weighted else np.ones(n_obs)
    x_ls = np.linalg.lstsq(d * sw[:, None], y * sw, rcond=None)[0]

    r = solve(categories, y, LsmrOptions(tol=1e-12), weights=w)
    assert r.converged
    assert r.x.shape == (d.shape[1],) and r.demeaned.shape == (n_obs,)
    np.testing.assert_allclose(r.demeaned, y - d @ x_ls, atol=1e-8)
    np.testing.assert_allclose(d @ r.x, d @ x_ls, atol=1e-8)
    assert 0 <= r.residual < 1e-8
    if n_factors == 1:  # one factor: the coefficients are unique
        np.testing.assert_allclose(r.x, x_ls, atol=1e-8)


def test_result_arrays_are_zero_copy_and_the_same_object_on_every_read(problem):
    categories, y, _ = problem
    r = solve(categories, y)
    for name in ("x", "demeaned"):
        a = getattr(r, name)
        assert getattr(r, name) is a
        assert a.dtype == np.float64 and a.ndim == 1 and a.flags.writeable
        assert not a.flags.owndata and not isinstance(a.base, np.ndarray)
        a[0] = 12345.0
        assert getattr(r, name)[0] == 12345.0
    assert type(r.converged) is bool and type(r.iterations) is int
    assert type(r.residual) is float
    b = solve_batch(categories, np.column_stack([y, y]))
    assert b.x is b.x and b.demeaned is b.demeaned
    assert not b.x.flags.owndata and not isinstance(b.x.base, np.ndarray)
    assert b.converged is not b.converged and b.converged == b.converged


def test_timing_rules(problem):
    categories, y, weights = problem
    for preconditioner in (None, PreconditionerConfig.Off, PreconditionerConfig.Diagonal):
        r = solve(categories, y, weights=weights, preconditioner=preconditioner)
        assert r.time_setup >= 0 and r.time_solve >= 0
        # the construction counts towards the set-up; the total spans both
        assert r.time_total + 1e-9 >= r.time_setup + r.time_solve
    s = Solver(categories, weights)
    r = s.solve(y)
    assert r.time_setup >= 0 and r.time_solve >= 0
    assert r.time_total + 1e-9 >= r.time_setup + r.time_solve
    for b in (solve_batch(categories, np.column_stack([y, -y])), s.solve_batch(np.column_stack([y, -y]))):
        assert b.time_total >= max(b.time_solve) >= 0
        with pytest.raises(AttributeError):
            b.time_setup


@pytest.mark.parametrize("k", [0, 1, 3])
def test_batch_layout_and_columns_match_single_solves(problem, k):
    categories, y, weights = problem
    rng = np.random.default_rng(k)
    Y = rng.standard_normal((len(y), k))
    n_dofs = int(categories.max(axis=0).sum()) + categories.shape[1]
    for b in (solve_batch(categories, Y, weights=weights), Solver(categories, weights).solve_batch(Y)):
        assert b.x.shape == (n_dofs, k) and b.demeaned.shape == (len(y), k)
        assert b.x.flags.f_contiguous and b.demeaned.flags.f_contiguous
        assert b.x.dtype == np.float64 and b.x.flags.writeable
        for values in (b.converged, b.iterations, b.residual, b.time_solve):
            assert isinstance(values, list) and len(values) == k
        assert not hasattr(b, "n_dofs") and not hasattr(b, "n_obs")
        for j in range(k):
            r = solve(categories, Y[:, j], weights=weights)
            np.testing.assert_allclose(b.demeaned[:, j], r.demeaned, atol=1e-12)
            np.testing.assert_allclose(b.x[:, j], r.x, atol=1e-12)
            assert b.iterations[j] == r.iterations and b.converged[j] == r.converged
            assert type(b.iterations[j]) is int and type(b.converged[j]) is bool


def test_iteration_limit_is_not_an_error(problem):
    categories, y, _ = problem
    # with two factors the additive Schwarz preconditioner is exact: one step would do
    r = solve(categories, y, LsmrOptions(maxiter=1), preconditioner=PreconditionerConfig.Off)
    assert not r.converged and r.iterations == 1
    b = solve_batch(categories, np.column_stack([y, y]), LsmrOptions(maxiter=0))
    assert b.converged == [False, False] and b.iterations == [0, 0]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c, y, w: solve(c.tolist(), y), rejected("categories", "list")),
        (lambda c, y, w: solve(c.astype(np.int64), y), rejected("categories", "ndarray")),
        (lambda c, y, w: solve(c.astype(">u4"), y), rejected("categories", "ndarray")),
        (lambda c, y, w: solve(c[:, 0], y), rejected("categories", "ndarray")),
        (lambda c, y, w: solve(None, y), rejected("categories", "NoneType")),
        (lambda c, y, w: solve(c.astype(np.int64), y.astype(np.float32)), rejected("categories", "ndarray")),
        (lambda c, y, w: solve(c, y.astype(np.float32)), rejected("y", "ndarray")),
        (lambda c, y, w: solve(c, y.tolist()), rejected("y", "list")),
        (lambda c, y, w: solve(c, y[:, None]), rejected("y", "ndarray")),
        (lambda c, y, w: solve(c, None), rejected("y", "NoneType")),
        (lambda c, y, w: solve(c, y, weights=w.astype(np.float32)), rejected("weights", "ndarray")),
        (lambda c, y, w: solve(c, y, weights=list(w)), rejected("weights", "list")),
        (lambda c, y, w: solve_batch(c, y), rejected("Y", "ndarray")),
        (lambda c, y, w: solve_batch(c, y[:, None].astype(np.float32)), rejected("Y", "ndarray")),
        (lambda c, y, w: Solver(c.astype(np.uint64)), rejected("categories", "ndarray")),
        (lambda c, y, w: Solver(c, w[:, None]), rejected("weights", "ndarray")),
        (lambda c, y, w: Solver(c).solve(y.astype(np.float16)), rejected("y", "ndarray")),
        (lambda c, y, w: Solver(c).solve_batch(y), rejected("Y", "ndarray")),
        (lambda c, y, w: solve(c), None),
        (lambda c, y, w: solve(c, y, None, None, None, None), None),
        (lambda c, y, w: solve(c, y, y=y), None),
        (lambda c, y, w: solve(c, y, weight=w), None),
        (lambda c, y, w: Solver(), None),
        (lambda c, y, w: Solver(c).solve(), None),
    ],
)
def test_argument_type_errors(problem, call, message):
    categories, y, weights = problem
    with pytest.raises(TypeError) as info:
        call(categories, y, weights)
    if message is not None:
        assert str(info.value) == message
        assert isinstance(info.value.__cause__, TypeError)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c, y, w: solve(c, y, weights=w[:-1]), "weights has length 39, expected 40"),
        (lambda c, y, w: Solver(c, w[:3]), "weights has length 3, expected 40"),
        (lambda c, y, w: solve(c, y, weights=np.where(np.arange(40) == 2, -1.0, w)),
         "weight at index 2 must be finite and non-negative, got -1"),
        (lambda c, y, w: Solver(c, np.where(np.arange(40) >= 5, np.nan, w)),
         "weight at index 5 must be finite and non-negative, got NaN"),
        (lambda c, y, w: solve(c, y, weights=np.full(40, np.inf), preconditioner=PreconditionerConfig.Off),
         "weight at index 0 must be finite and non-negative, got inf"),
        (lambda c, y, w: solve(c[:0], y[:0]), "no observations provided"),
        (lambda c, y, w: solve(c[:0], y[:0], weights=w), "no observations provided"),
        (lambda c, y, w: Solver(c[:0]), "no observations provided"),
        (lambda c, y, w: solve(c, y[:-1]),
         "invalid solver input at Solver::solve: response vector length (39) does not match "
         "number of observations (40)"),
        (lambda c, y, w: Solver(c).solve(y[:-1]),
         "invalid solver input at Solver::solve: response vector length (39) does not match "
         "number of observations (40)"),
        (lambda c, y, w: solve_batch(c, np.zeros((41, 2))), "Y has 41 rows but categories has 40 observations"),
        # the row test comes before the options are looked at
        (lambda c, y, w: solve_batch(c, np.zeros((39, 2)), options=5),
         "Y has 39 rows but categories has 40 observations"),
        (lambda c, y, w: Solver(c).solve_batch(np.zeros((39, 1)), options=5),
         "Y has 39 rows but solver has 40 observations"),
        (lambda c, y, w: solve(c, np.where(np.arange(40) == 0, np.nan, y)),
         "invalid solver input at lsmr: "),
    ],
)
def test_value_errors(problem, call, message):
    categories, y, weights = problem
    with pytest.raises(ValueError) as info:
        call(categories, y, weights)
    assert str(info.value).startswith(message)
    assert len(info.value.args) == 1


def _layouts(rng):
    f = make_categories(rng, 30, [5, 4, 3])
    return {
        "fortran": (f, False),
        "c_order": (np.ascontiguousarray(f), True),
        "one_row": (np.ascontiguousarray(f[:1]), False),
        "one_column_c": (np.ascontiguousarray(f[:, :1]), False),
        "reversed_rows": (f[::-1], True),
        "reversed_columns": (f[:, ::-1], True),
        "every_second_row": (f[::2], True),
    }


@pytest.mark.parametrize(
    "layout",
    ["fortran", "c_order", "one_row", "one_column_c", "reversed_rows", "reversed_columns", "every_second_row"],
)
def test_contiguity_warning(rng, layout):
    categories, warns = _layouts(rng)[layout]
    y = rng.standard_normal(categories.shape[0])
    calls = [
        lambda: solve(categories, y),
        lambda: solve_batch(categories, y[:, None]),
        lambda: Solver(categories),
    ]
    for call in calls:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            call()
        messages = [str(w.message) for w in caught if w.category is UserWarning]
        assert messages == ([WARNING] if warns else [])
        # stack level 1: the warning points at the Python line that made the call
        assert all((w.filename, w.lineno) == (__file__, call.__code__.co_firstlineno) for w in caught)
    s = Solver(np.asfortranarray(categories))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        Solver(np.asfortranarray(categories))
        s.solve(y)
        s.solve_batch(np.ascontiguousarray(np.column_stack([y, y])))


def test_warning_as_error_is_raised_before_options_are_resolved(problem):
    categories, y, _ = problem
    c = np.ascontiguousarray(categories)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for call in (
            lambda: solve(c, y, options=5),
            lambda: solve_batch(c, np.zeros((41, 1)), options=5),
            lambda: Solver(c, preconditioner="bad"),
        ):
            with pytest.raises(UserWarning, match="not F-contiguous"):
                call()


def test_strided_and_reversed_inputs_match_contiguous_copies(rng):
    f = make_categories(rng, 50, [7, 5, 3])
    base = rng.standard_normal((50, 3))  # C-ordered: each column has stride 3
    y, w = base[:, 0], np.abs(base[:, 1]) + 0.5
    views = {
        "categories": [f[::-1], np.ascontiguousarray(f), f[:, ::-1][:, ::-1]],
        "y": [y, y[::-1]],
        "weights": [w, w[::-1]],
    }
    for c in views["categories"]:
        for yy in views["y"]:
            for ww in views["weights"]:
                expected = solve(np.asfortranarray(c), yy.copy(), weights=ww.copy())
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    got = solve(c, yy, weights=ww)
                    solver = Solver(c, ww)
                np.testing.assert_array_equal(got.demeaned, expected.demeaned)
                np.testing.assert_array_equal(got.x, expected.x)
                np.testing.assert_array_equal(solver.solve(yy).demeaned, expected.demeaned)
    Y = base[::-1, ::-1]
    expected = solve_batch(f, np.asfortranarray(Y))
    for got in (solve_batch(f, Y), Solver(f).solve_batch(Y), solve_batch(f, np.ascontiguousarray(Y))):
        np.testing.assert_array_equal(got.demeaned, expected.demeaned)
        np.testing.assert_array_equal(got.x, expected.x)


def test_zero_response_and_no_factors(problem):
    categories, y, _ = problem
    r = solve(categories, np.zeros_like(y))
    assert r.converged and r.iterations == 0 and r.residual == 0.0
    assert not r.x.any() and not r.demeaned.any()
    empty = np.zeros((4, 0), dtype=np.uint32, order="F")
    with pytest.warns(UserWarning):  # NumPy gives an empty array zero strides
        s = Solver(empty)
    assert (s.n_obs, s.n_dofs, s.preconditioner) == (4, 0, None)
    r = s.solve(np.arange(4.0))
    assert r.x.shape == (0,) and r.converged and r.iterations == 0
    np.testing.assert_array_equal(r.demeaned, np.arange(4.0))
