"""converged and the light-row warning are measurements of the answer
returned: right answers are trusted, warnings come only where rows are off
(or, on panels crowded with light rows, say that they were not verified),
and what a warning advises clears it."""

import functools
import pathlib
import warnings

import numpy as np
import pytest
import scipy.sparse
import scipy.sparse.linalg

from quorin import LsmrOptions, PreconditionerConfig, Solver, solve, solve_batch
from test_weights import crowded, least_squares, linked_groups, row_warning

DATA = pathlib.Path(__file__).parent / "data"
CONFIGS = {"default": None, "diagonal": PreconditionerConfig.Diagonal}
REACHES_FURTHER = "The default configuration, PreconditionerConfig.Additive, reaches further here."


def solve_caught(*args, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = solve(*args, **kwargs)
    return r, [str(c.message) for c in caught if issubclass(c.category, UserWarning)]


def error(r, reference, y, w):
    rows = w > 0
    return np.max(np.abs(r.demeaned - reference)[rows]) / np.max(np.abs(y[rows]))


def users_panel(kind, n=3000, seed=7):
    """Three factors (300/60/10 levels) with weights as users have them."""
    rng = np.random.default_rng(seed)
    cats = np.asfortranarray(np.column_stack(
        [rng.integers(0, 300, n), rng.integers(0, 60, n), rng.integers(0, 10, n)]).astype(np.uint32))
    y = (rng.standard_normal(300)[cats[:, 0]] + rng.standard_normal(60)[cats[:, 1]]
         + rng.standard_normal(n))
    if kind == "lognormal1":
        w = rng.lognormal(0, 1, n)
    elif kind == "lognormal2":
        w = rng.lognormal(0, 2, n)
    elif kind == "population":
        w = 10 ** rng.uniform(2, 7, n)
    elif kind == "frequency":
        w = rng.integers(1, 10**4, n).astype(float)
    else:  # a few stray tiny rows among ordinary weights
        w = rng.uniform(0.5, 2, n)
        w[rng.choice(n, 4, replace=False)] = [1e-12, 1e-200, 1e-300, 5e-324]
    return cats, y, w


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("kind", ["lognormal1", "lognormal2", "population", "frequency", "stray",
                                  "fixture"])
def test_weights_as_users_have_them_are_solved_silently(kind, config):
    if kind == "fixture":
        d = np.load(DATA / "weights_as_users_have.npz")
        cats, y, w, reference = np.asfortranarray(d["cats"]), d["y"], d["w"], d["reference"]
    else:
        cats, y, w = users_panel(kind)
        reference = least_squares(cats, y, w)
    r, caught = solve_caught(cats, y, weights=w, preconditioner=CONFIGS[config])
    assert caught == []
    assert r.converged
    assert error(r, reference, y, w) < (1e-6 if config == "default" else 1e-5)


def test_exact_fit_with_a_reused_preconditioner_is_converged():
    # A response in the span of the fixed effects: the residual is rounding
    # noise, and a preconditioner passed back for the same categories must
    # not turn that into a verdict of not converged.
    rng = np.random.default_rng(0)
    n = 1000
    cats = np.asfortranarray(
        np.column_stack([rng.integers(0, 100, n), rng.integers(0, 20, n)]).astype(np.uint32))
    y = rng.standard_normal(100)[cats[:, 0]] + rng.standard_normal(20)[cats[:, 1]]
    for config in CONFIGS.values():
        s = Solver(cats, None, config)
        fresh = s.solve(y)
        reused = solve(cats, y, preconditioner=s.preconditioner)
        assert fresh.converged and reused.converged
        assert np.max(np.abs(reused.demeaned)) < 1e-6 * np.max(np.abs(y))


# The shared fixtures: (file, config, tol) -> the answer is within `within` of
# the dense reference, converged unless noted (None: either), and silent,
# except on those crowded with light rows (a third of their rows or more lie
# light among heavy levels of several factors): there no figure measured at
# the answer covers the light rows' error, and the one warning says they were
# not verified.
FIXTURES = [
    ("runaway_weighted", "default", 1e-12, 1e-9, True),
    ("runaway_weighted", "diagonal", 1e-12, 1e-9, True),
    ("runaway_weighted", "default", 0.0, 1e-9, None),
    ("runaway_tol0", "default", 1e-12, 1e-5, None),
    ("runaway_tol0", "diagonal", 0.0, 1e-5, None),
    ("light_levels_1e9", "default", 1e-8, 1e-6, True),
    ("weights_as_users_have", "default", 1e-8, 1e-6, True),
    ("weights_as_users_have", "diagonal", 1e-8, 1e-5, True),
    ("weights_as_users_have", "default", 0.0, 1e-8, None),
]
CROWDED = {"runaway_weighted", "runaway_tol0", "light_levels_1e9", "light_levels_8e12"}


@functools.lru_cache(maxsize=None)
def fixture(name):
    """The fixture's categories, response, weights and dense reference."""
    d = np.load(DATA / f"{name}.npz")
    cats, y, w = np.asfortranarray(d["cats"]), d["y"], d["w"]
    return cats, y, w, d["reference"] if "reference" in d else least_squares(cats, y, w)


@pytest.mark.parametrize("name,config,tol,within,converged", FIXTURES)
def test_shared_fixtures(name, config, tol, within, converged):
    cats, y, w, reference = fixture(name)
    r, caught = solve_caught(cats, y, LsmrOptions(tol=tol, maxiter=5000), weights=w,
                             preconditioner=CONFIGS[config])
    e = error(r, reference, y, w)
    if converged is not None:
        assert r.converged == converged
    if r.converged or not caught:
        assert e < within, e
    assert crowded(caught) if name in CROWDED else caught == [], caught


@pytest.mark.parametrize("config", CONFIGS)
def test_a_warning_names_what_reaches_further_and_following_it_clears_it(config):
    # Stopped at the iteration limit with light levels off: the additive
    # preconditioner asks for a larger maxiter, the diagonal one names the
    # additive one. The flag agrees with the text, and following the advice
    # gives a right answer without a warning.
    cats, y, w = users_panel("stray")
    w[cats[:, 0] % 10 == 0] *= 1e-6  # one level in ten of factor 0 light
    reference = least_squares(cats, y, w)
    r, caught = solve_caught(cats, y, LsmrOptions(maxiter=3), weights=w,
                             preconditioner=CONFIGS[config])
    assert not r.converged and len(caught) == 1, caught
    assert caught[0].startswith("converged is False: ")
    _, figure, source, _ = row_warning(caught)
    assert source == ("estimate" if config == "default" else "reach")
    assert error(r, reference, y, w) <= figure
    if config == "default":
        assert caught[0].endswith("a larger maxiter lets it go on.")
    else:
        assert "iteration limit" not in caught[0]
        assert REACHES_FURTHER in caught[0]
    # Either way the advice leads to the default configuration with room
    # to iterate.
    r, caught = solve_caught(cats, y, weights=w)
    assert r.converged and caught == []
    assert error(r, reference, y, w) < 1e-6


def akm_panel(seed, workers, firms, years=6, move=0.02, weights="population"):
    """Workers by firms by year, spells of a few years, few movers: the
    worker-firm graph of users' wage panels, with their weights."""
    rng = np.random.default_rng(seed)
    firm = rng.integers(0, firms, workers)
    start = rng.integers(0, years, workers)
    end = np.minimum(start + 1 + rng.geometric(0.3, workers), years)
    rows = []
    for t in range(years):
        moving = rng.random(workers) < move
        firm[moving] = rng.integers(0, firms, moving.sum())
        here = np.nonzero((start <= t) & (t < end))[0]
        rows.append(np.column_stack([here, firm[here], np.full(here.size, t)]))
    cats = np.asfortranarray(np.concatenate(rows).astype(np.uint32))
    n = len(cats)
    y = (rng.standard_normal(workers)[cats[:, 0]] + rng.standard_normal(firms)[cats[:, 1]]
         + 0.1 * cats[:, 2] + 0.3 * rng.standard_normal(n))
    if weights == "population":
        w = (10 ** rng.uniform(2, 7, workers))[cats[:, 0]]
    elif weights == "lognormal2":
        w = rng.lognormal(0, 2, n)
    else:  # survey weights, 0.2 % of rows at 1e-6
        w = rng.lognormal(0, 0.7, n) * 100
        w[rng.random(n) < 0.002] = 1e-6
    return cats, y, w


def sparse_least_squares(cats, y, w):
    """The demeaned response by LSMR on the weighted design with unit
    columns, refined twice: a reference for panels too large for a dense
    one."""
    n, k = cats.shape
    offsets = np.concatenate([[0], np.cumsum([int(cats[:, f].max()) + 1 for f in range(k)])])
    d = scipy.sparse.csr_matrix(
        (np.ones(n * k), (np.repeat(np.arange(n), k), (cats.astype(np.int64) + offsets[:-1]).ravel())),
        shape=(n, offsets[-1]))
    sw = np.sqrt(w / w.max())
    a = scipy.sparse.diags(sw) @ d
    norms = np.sqrt(np.asarray(a.multiply(a).sum(axis=0)).ravel())
    norms[norms == 0] = 1.0
    a = (a @ scipy.sparse.diags(1.0 / norms)).tocsr()
    r = y.copy()
    for _ in range(3):
        x = scipy.sparse.linalg.lsmr(a, sw * r, atol=1e-15, btol=1e-15, maxiter=100_000)[0]
        r = r - d @ (x / norms)
    return r


@pytest.mark.parametrize("weights", ["lognormal2", "survey"])
def test_large_panels_with_a_year_factor_are_solved_silently(weights):
    # About 40,000 rows: a year level holds thousands of them, so its weight
    # sum lies beyond 1e8 of a worker's seen once, although no row is light
    # against the rows it shares levels with. The answer is right, converged
    # and silent.
    cats, y, w = akm_panel(3, workers=12_000, firms=1_000, weights=weights)
    reference = sparse_least_squares(cats, y, w)
    r, caught = solve_caught(cats, y, weights=w)
    assert caught == []
    assert r.converged
    assert error(r, reference, y, w) < 1e-6


def test_diagonal_converged_at_the_limit_names_the_default_not_the_limit():
    # The diagonal preconditioner on a low-mobility panel meets tol at the
    # iteration limit with rows still off: converged, and its warning names
    # the configuration that reaches further, never the limit or maxiter.
    cats, y, w = akm_panel(4, workers=1000, firms=80)
    reference = least_squares(cats, y, w)
    r, caught = solve_caught(cats, y, LsmrOptions(maxiter=300), weights=w,
                             preconditioner=PreconditionerConfig.Diagonal)
    assert r.converged and r.iterations == 300
    assert len(caught) == 1 and not caught[0].startswith("converged is False")
    assert "iteration limit" not in caught[0] and "maxiter" not in caught[0]
    assert REACHES_FURTHER in caught[0]
    _, figure, _, _ = row_warning(caught)
    assert error(r, reference, y, w) <= figure
    # A batch of such columns names its worst, and not the limit either.
    with warnings.catch_warnings(record=True) as batch:
        warnings.simplefilter("always")
        b = solve_batch(cats, np.column_stack([y, y]), LsmrOptions(maxiter=300), weights=w,
                        preconditioner=PreconditionerConfig.Diagonal)
    assert all(b.converged) and len(batch) == 1
    text = str(batch[0].message)
    assert text.endswith("(The worst of 2 columns.)") and "iteration limit" not in text
    r, caught = solve_caught(cats, y, weights=w)
    assert r.converged and caught == []
    assert error(r, reference, y, w) < 1e-6


def test_tol_zero_stops_where_the_answer_stops_improving():
    # A worker-firm-year panel at tol 0: the iteration returns the answer
    # the rounding floor allows, within a few iterations of the first one
    # within twice its error, and converged.
    cats, y, _ = akm_panel(1, workers=4000, firms=400)
    w = np.ones(len(y))
    reference = sparse_least_squares(cats, y, w)
    r = solve(cats, y, LsmrOptions(tol=0), weights=w)
    assert r.converged
    final = error(r, reference, y, w)
    assert final < 1e-12
    first = next(k for k in range(1, r.iterations + 1)
                 if error(solve(cats, y, LsmrOptions(tol=0, maxiter=k), weights=w),
                          reference, y, w) <= 2 * final)
    assert r.iterations <= first + 7, (r.iterations, first)


@pytest.mark.parametrize("tol", [1e-8, 1e-12])
def test_the_verdict_on_an_answer_does_not_depend_on_the_claims_before_it(tol):
    # Level weight sums 8e12 apart. At tol 1e-8 the estimate calls an early
    # iterate's rows right, and they then move by 8e-2; the iteration goes on
    # to a right answer, as at tol 1e-12, where no such claim is made. The
    # verdict reads that answer, not the way to it: converged at both
    # tolerances. (With more than one thread the additive preconditioner's
    # sums round differently from run to run this far apart, and the answer
    # with them, within the rows' target.) Half the rows are light and
    # crowded into levels of several factors: the one warning says they were
    # not verified.
    cats, y, w, reference = fixture("light_levels_8e12")
    r, caught = solve_caught(cats, y, LsmrOptions(tol=tol), weights=w)
    e = error(r, reference, y, w)
    assert e < 1e-6
    assert r.converged
    assert crowded(caught) and not caught[0].startswith("converged is False"), caught


def stray_light_level():
    """A panel of users' shape with one level in ten of factor 0 weighing
    1e-6 of the rest."""
    cats, y, w = users_panel("stray")
    w[cats[:, 0] % 10 == 0] *= 1e-6
    return cats, y, w


def crowded_light_rows():
    """A generated panel of five factors whose rows weigh 1 down to 1.5e-8,
    log-uniformly: half of them are light and crowded into heavy levels."""
    return fixture("crowded_light_rows")[:3]


# What each source of the light-row warning states, measured on a panel
# that gives it: (panel, configuration, maxiter, tol, source).
WARNING_SOURCES = [
    (stray_light_level, "default", 3, 1e-8, "estimate"),
    (stray_light_level, "diagonal", 3, 1e-8, "reach"),
    (linked_groups, "default", 1000, 0.0, "floor"),
    (crowded_light_rows, "default", 1000, 1e-8, "crowded"),
]


@pytest.mark.parametrize("panel,config,maxiter,tol,source", WARNING_SOURCES)
def test_a_warning_states_what_its_figure_is(panel, config, maxiter, tol, source):
    # Ten times the estimate and ten times its reach cover the error found;
    # a rounding floor is stated as a floor, not as what the rows are off by
    # at most; on a panel crowded with light rows (half of them light
    # among heavy levels of several factors, where the default used to
    # return an answer off by 0.5 as converged and silent) no figure is
    # stated and the rows are said not to be verified.
    cats, y, w = panel()
    reference = least_squares(cats, y, w)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = solve(cats, y, LsmrOptions(tol=tol, maxiter=maxiter), weights=w,
                  preconditioner=CONFIGS[config])
    e = error(r, reference, y, w)
    if source == "crowded":
        assert crowded(caught), [str(c.message) for c in caught]
        assert r.converged and e > 1e-3
        return
    _, figure, found, _ = row_warning(caught)
    assert found == source
    if source == "floor":
        assert "off by" not in str(caught[0].message) and e > 1e-3
    else:
        assert e <= figure


def light_components(kind):
    """Components 1e-12 lighter than the rest: two worker-firm components of
    1,000 rows, or one factor whose first five levels are light (with one
    factor every level is a component of its own)."""
    rng = np.random.default_rng(1)
    if kind == "one factor":
        cats = np.asfortranarray(rng.integers(0, 50, (2000, 1)).astype(np.uint32))
        y = rng.standard_normal(50)[cats[:, 0]] + rng.standard_normal(2000)
        return cats, y, np.where(cats[:, 0] < 5, 1e-12, 1.0) * rng.uniform(0.5, 2, 2000)

    def component(first):
        worker = rng.integers(0, 200, 1000)
        firm = np.where(rng.random(1000) < 0.2, rng.integers(0, 20, 1000), worker // 10)
        return np.column_stack([worker + 200 * first, firm + 20 * first])

    cats = np.asfortranarray(np.vstack([component(0), component(1)]).astype(np.uint32))
    y = rng.standard_normal(400)[cats[:, 0]] + rng.standard_normal(40)[cats[:, 1]]
    return cats, y + rng.standard_normal(2000), np.r_[np.ones(1000), np.full(1000, 1e-12)]


@pytest.mark.parametrize("config", [*CONFIGS, "off"])
@pytest.mark.parametrize("kind", ["worker-firm", "one factor"])
def test_a_separated_light_component_is_solved_or_warned_about(kind, config):
    # No level of a light component shares a row with a heavier level, so
    # the levels' ratio does not show it. Without a preconditioner (and with
    # the default on one factor, which had none) the iteration used to stop
    # converged and silent with the light rows off by 0.75 and 0.47.
    cats, y, w = light_components(kind)
    r, caught = solve_caught(cats, y, weights=w, preconditioner=CONFIGS.get(
        config, PreconditionerConfig.Off))
    e = error(r, least_squares(cats, y, w), y, w)
    assert e < 1e-5 or caught, e


@pytest.mark.parametrize("config", [*CONFIGS, "off"])
@pytest.mark.parametrize("kind", ["worker-firm", "one factor"])
def test_no_warning_advises_the_configuration_in_use(kind, config):
    # Cut short with light rows off, an answer's warning names the default
    # only where the default applies more than the solve did: the additive
    # preconditioner from two factors on, the level means with one (the
    # default on one factor used to name itself).
    cats, y, w = light_components(kind)
    _, caught = solve_caught(cats, y, LsmrOptions(maxiter=3), weights=w,
                             preconditioner=CONFIGS.get(config, PreconditionerConfig.Off))
    names_default = any(REACHES_FURTHER in c for c in caught)
    assert names_default == (config == "off" or (config == "diagonal" and kind == "worker-firm"))
