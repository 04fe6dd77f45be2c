"""Weighted solves: levels whose observations all weigh 0, the overall scale
of the weights, and weights too small for the preconditioner to invert."""

import pathlib
import pickle
import re
import warnings

import numpy as np
import pytest

from conftest import make_categories
from quorin import (
    AdditiveSchwarz,
    ApproxCholConfig,
    ApproxSchurConfig,
    LocalSolverConfig,
    LsmrOptions,
    PreconditionerConfig,
    Solver,
    solve,
    solve_batch,
)
from test_solve import dense_design

CONFIGS = {
    "default": None,
    "exact_dense": AdditiveSchwarz(LocalSolverConfig(approx_schur=None)),
    "exact_nodense": AdditiveSchwarz(LocalSolverConfig(approx_schur=None, dense_threshold=0)),
    "exact_AC_nodense": AdditiveSchwarz(
        LocalSolverConfig(ApproxCholConfig(split_merge=None), None, dense_threshold=0)
    ),
    "sampled_nodense": AdditiveSchwarz(
        LocalSolverConfig(approx_schur=ApproxSchurConfig(seed=7), dense_threshold=0)
    ),
    "split4_nodense": AdditiveSchwarz(
        LocalSolverConfig(approx_schur=ApproxSchurConfig(split=4), dense_threshold=0)
    ),
    "diagonal": PreconditionerConfig.Diagonal,
    "off": PreconditionerConfig.Off,
}


def least_squares(categories, y, w):
    """The demeaned response of the weighted least-squares fit: columns scaled
    to unit norm (so light levels keep their digits), one step of refinement
    on a residual taken in extended precision."""
    d = dense_design(categories)
    sw = np.sqrt(w / w.max())
    a = d * sw[:, None]
    norms = np.sqrt((a * a).sum(axis=0))
    norms[norms == 0] = 1.0
    scaled = a / norms
    b = y * sw
    x = np.linalg.lstsq(scaled, b, rcond=1e-12)[0]
    r = (b.astype(np.longdouble) - scaled.astype(np.longdouble) @ x.astype(np.longdouble))
    x += np.linalg.lstsq(scaled, r.astype(float), rcond=1e-12)[0]
    return y - d @ (x / norms)


def gap(a, b, y, rows=slice(None)):
    return np.max(np.abs(a[rows] - b[rows])) / np.max(np.abs(y))


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("level", ["first", "largest"])
@pytest.mark.parametrize(
    "n_factors,position", [(2, 0), (2, 1), (3, 0), (3, 1), (3, 2)]
)
def test_level_of_weight_zero_in_every_factor_position(n_factors, position, level, config):
    rng = np.random.default_rng(100 * n_factors + position)
    levels = [14, 9, 6][:n_factors]
    categories = make_categories(rng, 300, levels)
    y = rng.standard_normal(300) * 2 + 1
    w = rng.uniform(0.5, 2.0, 300)
    column = categories[:, position]
    code = 0 if level == "first" else column.max()
    w[column == code] = 0.0
    # The largest code of the last factor is the design's last DOF.
    offsets = np.concatenate([[0], np.cumsum(categories.max(axis=0).astype(int) + 1)])
    dof = offsets[position] + code

    r = solve(categories, y, LsmrOptions(tol=1e-12), weights=w, preconditioner=CONFIGS[config])
    assert r.converged
    assert r.x[dof] == 0.0
    # Rows of weight 0 are not fixed by the fit; the others are.
    assert gap(r.demeaned, least_squares(categories, y, w), y, w > 0) < 1e-7


@pytest.fixture(scope="module")
def panel():
    rng = np.random.default_rng(5)
    categories = make_categories(rng, 3000, [400, 300, 10])
    y = rng.standard_normal(3000) * 3 + 2
    w = rng.uniform(0.5, 2.0, 3000)
    return categories, y, w, least_squares(categories, y, w)


@pytest.mark.parametrize("config", ["default", "exact_nodense", "split4_nodense"])
def test_powers_of_four_give_bit_identical_solves(panel, config):
    categories, y, w, _ = panel
    opt = LsmrOptions(tol=1e-12)
    pre = CONFIGS[config]
    base = solve(categories, y, opt, weights=w, preconditioner=pre)
    assert base.converged
    for j in (-40, -25, 20, 45):
        scaled = w * 4.0**j
        r = solve(categories, y, opt, weights=scaled, preconditioner=pre)
        assert np.array_equal(r.demeaned, base.demeaned), j
        assert np.array_equal(r.x, base.x), j
        assert (r.iterations, r.residual, r.converged) == (
            base.iterations, base.residual, base.converged), j
    # The persistent solver and the batch normalise the same way.
    scaled = w * 4.0**20
    s = Solver(categories, scaled, pre)
    assert np.array_equal(s.solve(y, opt).demeaned, base.demeaned)
    b = solve_batch(categories, np.column_stack([y, y]), opt, weights=scaled, preconditioner=pre)
    assert np.array_equal(b.demeaned[:, 1], base.demeaned)


@pytest.mark.parametrize("config", ["default", "exact_nodense", "split4_nodense"])
@pytest.mark.parametrize("scale", [1e-16, 1e30, 1e-300, 1e300])
def test_any_overall_scale_matches_the_dense_reference(panel, config, scale):
    categories, y, w, reference = panel
    r = solve(categories, y, LsmrOptions(tol=1e-12), weights=w * scale,
              preconditioner=CONFIGS[config])
    assert r.converged
    assert gap(r.demeaned, reference, y) < 1e-7


def test_weight_errors_name_the_callers_value():
    categories = np.asfortranarray(np.array([[0, 0], [1, 1], [1, 0]], dtype=np.uint32))
    w = np.array([1e300, -1e300, 2.0])
    # -1e300 written out, not the normalised -1.49...
    text = "weight at index 1 must be finite and non-negative, got -1" + "0" * 300
    with pytest.raises(ValueError, match=f"^{text}$"):
        solve(categories, np.ones(3), weights=w)


def test_preconditioner_of_a_weighted_solver_is_that_of_the_normalised_weights(panel):
    categories, _, w, _ = panel
    x = np.linspace(-1.0, 1.0, Solver(categories).n_dofs)
    base = Solver(categories, w * 1.5).preconditioner.apply(x)  # largest weight in [1, 4)
    for k in (-3, 0, 5):
        p = Solver(categories, w * 1.5 * 4.0**k).preconditioner
        assert np.array_equal(p.apply(x), base)


# Two observations of the first level of factor 0 carry a tiny weight.
FIXTURE = (
    np.asfortranarray(np.array([[0, 0], [0, 1], [1, 0], [1, 1], [2, 1], [2, 2], [1, 2]],
                               dtype=np.uint32)),
    np.array([1, 2, 0.5, -1, 3, 0.2, -0.7]),
)


@pytest.mark.parametrize("tiny", [0.0, 1e-100, 1e-310, 5e-324])
@pytest.mark.parametrize("config", [None, PreconditionerConfig.Diagonal])
def test_a_tiny_level_is_measured_at_the_answer(tiny, config):
    categories, y = FIXTURE
    w = np.ones(7)
    w[:2] = tiny
    reference = least_squares(categories, y, w)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = solve(categories, y, LsmrOptions(tol=1e-10), weights=w, preconditioner=config)
    # A level weighing 2e-100 (or a subnormal 2e-310, 1e-323) against others
    # of 3 shares its rows with heavy levels only: its rows are measured at
    # the answer, which is right, converged and silent.
    assert r.converged
    assert gap(r.demeaned, reference, y, w > 0) < 1e-7
    assert caught == []



@pytest.mark.parametrize("config", [None, PreconditionerConfig.Diagonal, PreconditionerConfig.Off])
def test_subnormal_response_beside_a_row_of_weight_zero(config):
    # The rows of positive weight carry only subnormal values, so the
    # weighted response underflows and is lifted by a power of two; the
    # weightless row's 1 must not be lifted with it (it would overflow and
    # poison the right-hand side), and its demeaned value is still y − D x.
    categories = np.asfortranarray(np.array([[0, 0], [0, 1], [1, 0], [1, 1], [2, 1]], np.uint32))
    y = np.array([1.0, 1e-310, 2e-310, 3e-310, 5e-310])
    w = np.array([0.0, 1.0, 1.0, 1.0, 1.0])
    r = solve(categories, y, weights=w, preconditioner=config)
    assert r.converged
    fitted = r.x[categories[:, 0]] + r.x[3 + categories[:, 1]]
    assert np.all(np.isfinite(r.demeaned)) and np.all(np.isfinite(r.x))
    # Four rows of positive weight, four free coefficients: an exact fit.
    assert np.max(np.abs(r.demeaned[1:])) <= 1e-3 * 5e-310
    assert r.demeaned[0] == y[0] - fitted[0]

def test_weightless_last_level_keeps_the_dimension_through_pickling():
    # The largest code of the last factor is the design's last DOF; with all
    # its weights 0 the preconditioner still has the design's dimension, also
    # when read back from its bytes.
    import pickle

    rng = np.random.default_rng(11)
    categories = make_categories(rng, 400, [30, 20])
    y = rng.standard_normal(400)
    w = rng.uniform(0.5, 2.0, 400)
    w[categories[:, 1] == categories[:, 1].max()] = 0.0
    s = Solver(categories, w)
    p = pickle.loads(pickle.dumps(s.preconditioner))
    assert p.nrows == s.n_dofs
    opt = LsmrOptions(tol=1e-12)
    again = solve(categories, y, opt, weights=w, preconditioner=p)
    assert again.converged
    assert np.array_equal(again.demeaned, s.solve(y, opt).demeaned)


def light_levels(t, scattered=False):
    """20000 rows over 2000/300/20 levels; every row of one level in ten of
    factor 0 (or, scattered, one row in ten anywhere) weighs t times as much
    as the others."""
    rng = np.random.default_rng(2)
    n = 20000
    categories = np.asfortranarray(np.column_stack(
        [rng.integers(0, 2000, n), rng.integers(0, 300, n), rng.integers(0, 20, n)]
    ).astype(np.uint32))
    y = rng.standard_normal(n)
    w = rng.uniform(1, 2, n)
    light = rng.random(n) < 0.1 if scattered else np.isin(categories[:, 0], np.arange(0, 2000, 10))
    w[light] *= t
    return categories, y, w, light


def caught_warnings(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return result, caught


ROW_WARNING = re.compile(
    r"^(converged is False: )?rows weighing down to 1/(\d\.\d\de[+-]\d+) of the heaviest may be "
    r"off(?: by (?:up to (\d\.\d\de[+-]\d+)|more than 1e-3) of max\|y\| \((ten times their "
    r"estimate) at the answer returned\): |: (?:(the rounding floor) of the light rows that alone "
    r"link groups of levels|(ten times the reach) of their estimate, over the slowest direction "
    r"the iteration found,) is (\d\.\d\de[+-]\d+) of max\|y\| \(a (?:floor of what any "
    r"tolerance reaches|reach), not a bound on their error\), and )the weighted residual barely "
    r"sees them\. (.*)$"
)
SOURCES = {4: "estimate", 5: "floor", 6: "reach"}
CAVEAT = re.compile(
    r"^(converged is False: )?\d+% of the rows are light and crowded into levels of several "
    r"factors \(.*\): the weighted residual barely sees them, and their fitted values were not verified\. "
    r".*a direct least-squares solve verifies them"
)


def crowded(texts):
    """Whether the one warning of texts (messages or their text) says the
    light rows of a crowded panel were not verified."""
    return len(texts) == 1 and CAVEAT.match(str(getattr(texts[0], "message", texts[0]))) is not None


def row_warning(caught):
    """The ratio, the figure the warning states (inf where the message gives
    none), what the figure is ("estimate", "reach" or "floor") and the
    remedy of the one warning caught (warnings or their texts)."""
    texts = [str(getattr(c, "message", c)) for c in caught]
    assert len(caught) == 1, texts
    assert getattr(caught[0], "category", UserWarning) is UserWarning
    m = ROW_WARNING.match(texts[0])
    assert m, texts[0]
    figure = m.group(3) or m.group(7)
    source = next(name for group, name in SOURCES.items() if m.group(group))
    return float(m.group(2)), float(figure) if figure else np.inf, source, m.group(8)


def test_levels_far_too_light_are_reached_by_the_default_and_warned_of_without_a_preconditioner():
    # Level sums 5e18 apart: the additive preconditioner reaches the light
    # levels as the diagonal one does, through every call; the iteration
    # without a preconditioner cannot, and says so.
    categories, y, w, light = light_levels(1e-16)
    Y = np.column_stack([y, y])
    reference = solve(categories, y, LsmrOptions(tol=0, maxiter=20000), weights=w,
                      preconditioner=PreconditionerConfig.Diagonal)
    s, caught = caught_warnings(lambda: Solver(categories, w))
    assert caught == []  # building warns of nothing: the answer is what may be off
    p = s.preconditioner
    calls = [
        lambda: solve(categories, y, weights=w),
        lambda: solve_batch(categories, Y, weights=w),
        lambda: s.solve(y),
        lambda: s.solve_batch(Y),
        lambda: solve(categories, y, weights=w, preconditioner=pickle.loads(pickle.dumps(p))),
    ]
    for k, call in enumerate(calls):
        r, _ = caught_warnings(call)
        assert np.all(r.converged), k
        demeaned = r.demeaned if r.demeaned.ndim == 1 else r.demeaned[:, 0]
        assert gap(demeaned, reference.demeaned, y, light) < 1e-7, k
    call = lambda: solve(categories, y, weights=w, preconditioner=PreconditionerConfig.Off)  # noqa: E731
    r, caught = caught_warnings(call)
    ratio, _, _, remedy = row_warning(caught)
    assert (caught[0].filename, caught[0].lineno) == (__file__, call.__code__.co_firstlineno)
    assert 1e16 < ratio < 3e16
    assert not r.converged
    actual = gap(r.demeaned, reference.demeaned, y, light)
    assert actual > 1e-3, actual
    assert "reaches further" in remedy
    # The diagonal preconditioner with tol=0 returns the attainable answer,
    # without a warning.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = solve(categories, y, LsmrOptions(tol=0), weights=w,
                  preconditioner=PreconditionerConfig.Diagonal)
    assert gap(r.demeaned, reference.demeaned, y, light) < 1e-9
    assert r.residual < 1e-13


def test_light_levels_are_solved_or_warned_about():
    # Rows weighing 1 and 1e-8 in disconnected groups: at the default
    # tolerance the weighted residual alone stopped with the light groups off
    # by 0.85. The rows of light levels are checked, so the iteration goes on
    # to a right answer. A third of the rows are light and crowded into
    # levels of several factors, where no figure measured at the answer
    # covers their error: every configuration says they were not verified.
    d = np.load(pathlib.Path(__file__).parent / "data" / "light_levels_1e9.npz")
    cats, y, w = np.asfortranarray(d["cats"]), d["y"], d["w"]
    reference = least_squares(cats, y, w)
    for config in (None, PreconditionerConfig.Diagonal, PreconditionerConfig.Off):
        r, caught = caught_warnings(
            lambda: solve(cats, y, LsmrOptions(maxiter=5000), weights=w, preconditioner=config))
        error = gap(r.demeaned, reference, y, w > 0)
        if config is None:
            assert r.converged and error < 1e-6, error
        assert crowded(caught), (config, [str(c.message) for c in caught])


def linked_groups():
    """Two groups of heavy levels of two factors joined only through four
    rows of weight 1e-14."""
    rng = np.random.default_rng(0)
    groups = [np.column_stack([rng.integers(lo, lo + 10, 200), rng.integers(lo, lo + 10, 200)])
              for lo in (0, 10)]
    links = [[20, 0], [20, 15], [21, 3], [21, 12]]
    categories = np.asfortranarray(np.concatenate(groups + [links]).astype(np.uint32))
    y = rng.standard_normal(len(categories))
    w = np.ones(len(categories))
    w[-4:] = 1e-14
    return categories, y, w


@pytest.mark.parametrize("tol", [1e-8, 0.0])
@pytest.mark.parametrize("config", [None, PreconditionerConfig.Diagonal])
def test_groups_joined_only_by_light_rows_are_warned_about(tol, config):
    # Two groups of heavy levels joined only through four rows of weight
    # 1e-14: the groups' shift against each other weighs as little as those
    # rows, and even at the rounding floor (tol=0) it is fixed only to about
    # 10 ε / 1e-14 = 0.2 of max|y|. Every tolerance warns, stating that floor
    # as a floor, not as a bound.
    categories, y, w = linked_groups()
    reference = least_squares(categories, y, w)
    r, caught = caught_warnings(
        lambda: solve(categories, y, LsmrOptions(tol=tol), weights=w, preconditioner=config))
    _, figure, source, remedy = row_warning(caught)
    assert source == "floor" and "up to" not in str(caught[0].message)
    assert remedy == "This is as far as the iteration reaches on these weights."
    assert 1e-3 < gap(r.demeaned, reference, y)


@pytest.mark.parametrize("t,scattered", [(1e-12, False), (1e-20, True), (1e-2, True)])
def test_light_rows_that_are_right_are_not_warned_about(t, scattered):
    # Rows 1e2 to 1e20 lighter than the others, scattered among heavy ones,
    # or whole levels 1e12 lighter, each sharing its rows with heavy levels
    # only: their error is measured at the answer, which is right,
    # converged and silent, but for the rows 1e20 lighter: a tenth of the
    # rows, crowded into heavy levels of every factor, which no figure at the
    # answer covers, and the warning says they were not verified.
    categories, y, w, light = light_levels(t, scattered)
    r, caught = caught_warnings(lambda: solve(categories, y, weights=w))
    assert r.converged
    reference = solve(categories, y, LsmrOptions(tol=1e-14, maxiter=20000), weights=w,
                      preconditioner=PreconditionerConfig.Diagonal)
    assert gap(r.demeaned, reference.demeaned, y, light) < 1e-6
    assert crowded(caught) if t == 1e-20 else caught == []


def rows_far_too_light(kind):
    """Panels where every other row (or one in ten) weighs eps and the rest
    1, so that some levels hold only light rows: a level of the larger factor
    (eliminated in its subdomains), of the smaller one (kept, on the dense
    and the approximate path, and as the dense path's last level), and one in
    ten rows light with every level keeping heavy rows. Returns categories,
    response and the mask of light rows."""
    rng = np.random.default_rng(0)
    if kind == "2 factors":
        n, levels, share, only = 300, [40, 15], 2, {}
    elif kind == "3 factors":
        n, levels, share, only = 1500, [300, 100, 20], 2, {}
    elif kind == "a tenth light":
        n, levels, share, only = 1500, [100, 60, 20], 10, {}
    elif kind == "kept, last level":
        n, levels, share, only = 300, [15, 40], 2, {0: [3, 14]}
    else:  # "kept, approximate"
        n, levels, share, only = 1500, [60, 200], 2, {0: [5, 17, 40], 1: [3, 100]}
    categories = np.column_stack([rng.integers(0, k, n) for k in levels])
    light = np.arange(n) % share == 1
    for f, codes in only.items():
        light |= np.isin(categories[:, f], codes)
    y = rng.standard_normal(n)
    return np.asfortranarray(categories.astype(np.uint32)), y, light


# With a default or Diagonal preconditioner, built or read back from its bytes
# and reused, every row is within 1e-5 of max|y| of the dense
# least-squares answer, and converged where the weights are normal numbers.
# All light rows weigh the same, so below 1e-12 the
# answer differs from the one at 1e-12 by about 1e-12, and that is the
# reference (the dense solve does not hold its digits further down). Before:
# the default configuration was off by 1e2 to 1e18 from 1e-20 down (by 0.5
# where its local solves dropped the light levels), and a subnormal weight sum
# failed to build with a message of the local factorization.
@pytest.mark.parametrize(
    "config", ["default", "diagonal", "default, from bytes", "diagonal, from bytes"]
)
@pytest.mark.parametrize("eps", [1e-12, 1e-20, 1e-30, 1e-100, 1e-200, 1e-300, 5e-324])
@pytest.mark.parametrize(
    "kind", ["2 factors", "3 factors", "a tenth light", "kept, last level", "kept, approximate"]
)
def test_rows_far_too_light_are_reached(kind, eps, config):
    categories, y, light = rows_far_too_light(kind)
    w = np.where(light, eps, 1.0)
    reference = least_squares(categories, y, np.where(light, max(eps, 1e-12), 1.0))
    built = PreconditionerConfig.Diagonal if config.startswith("diagonal") else None
    if config.endswith("from bytes"):
        p = pickle.loads(pickle.dumps(Solver(categories, w, built).preconditioner))
        r = solve(categories, y, weights=w, preconditioner=p)
    else:
        r = solve(categories, y, weights=w, preconditioner=built)
    assert np.all(np.isfinite(r.demeaned))
    assert gap(r.demeaned, reference, y) < 1e-5
    # A subnormal weight keeps a few bits: the verdict may then stay short of
    # converged, never the answer.
    assert r.converged or eps < 1e-308
