"""Convergence that means it: tolerances below the attainable accuracy stop
at the rounding floor with an accurate answer, converged is only reported
when the returned answer bears it, and the scale of y changes nothing but
the scale of the results."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from quorin import (
    AdditiveSchwarz,
    LocalSolverConfig,
    LsmrOptions,
    PreconditionerConfig,
    Solver,
    solve,
    solve_batch,
)
from test_weights import least_squares

CONFIGS = {
    "default": None,
    "nodense": AdditiveSchwarz(LocalSolverConfig(dense_threshold=0)),
    "diagonal": PreconditionerConfig.Diagonal,
    "off": PreconditionerConfig.Off,
}


@pytest.fixture(scope="module")
def runaway():
    """1460 rows, three factors (435/293/2 levels), weights 1 and about 1e-8:
    without a floor the preconditioned iteration diverged past its attainable
    accuracy and reported the diverged answer as converged."""
    data = np.load(pathlib.Path(__file__).parent / "data" / "runaway_weighted.npz")
    cats, y, w = np.asfortranarray(data["cats"]), data["y"], data["w"]
    return cats, y, w, least_squares(cats, y, w)


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("tol", [1e-12, 1e-13, 1e-14, 0.0])
def test_tight_tolerances_on_the_runaway_fixture(runaway, config, tol):
    cats, y, w, reference = runaway
    r = solve(cats, y, LsmrOptions(tol=tol), weights=w, preconditioner=CONFIGS[config])
    assert np.isfinite(r.residual)
    if r.converged:
        assert r.residual <= 1e-6
    if tol < 1e-12:
        assert r.residual <= 1e-8
        assert r.iterations < 1000  # stopped at the floor, not by the limit
    heavy = w > 0.5  # the rows the weighted fit pins down to full precision
    assert np.max(np.abs(r.demeaned - reference)[heavy]) < 1e-9 * np.max(np.abs(y))
    if tol == 1e-12 and config != "off":
        assert r.converged


@pytest.fixture(scope="module")
def runaway_tol0():
    """998 rows, four factors, row weights over 16 orders of magnitude (level
    weight sums 1.5e14 apart): past its floor the iteration once ran away
    with neither floor test firing."""
    data = np.load(pathlib.Path(__file__).parent / "data" / "runaway_tol0.npz")
    cats, y, w = np.asfortranarray(data["cats"]), data["y"], data["w"]
    return cats, y, w, least_squares(cats, y, w)


def rerun_in_one_thread(test_id):
    """Runs this module's test `test_id` again in a process of one thread and
    checks that it passes; False when this process already has one thread.
    With more, the additive preconditioner's parallel sums may round
    differently from one application to the next."""
    if os.environ.get("QUORIN_NUM_THREADS") == "1":
        return False
    here = pathlib.Path(__file__)
    out = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", f"{here.name}::{test_id}"],
        cwd=here.parent, env=dict(os.environ, QUORIN_NUM_THREADS="1"),
        capture_output=True, text=True)
    assert out.returncode == 0 and "1 passed" in out.stdout, out.stdout + out.stderr
    return True


@pytest.mark.parametrize("config", ["default", "nodense", "diagonal"])
def test_unreachable_tolerances_return_the_best_reachable_answer(runaway_tol0, config):
    # Solves at different tolerances are compared, so the additive ones run
    # where they are deterministic.
    if config != "diagonal" and rerun_in_one_thread(
            f"test_unreachable_tolerances_return_the_best_reachable_answer[{config}]"):
        return
    cats, y, w, reference = runaway_tol0
    rows = w > 0

    def run(tol):
        r = solve(cats, y, LsmrOptions(tol=tol, maxiter=3000), weights=w,
                  preconditioner=CONFIGS[config])
        return r, np.max(np.abs(r.demeaned - reference)[rows]) / np.max(np.abs(y))

    reachable = [run(tol) for tol in (1e-8, 1e-10, 1e-12)]
    best_residual = min(r.residual for r, _ in reachable)
    best_error = min(e for _, e in reachable)
    for tol in (1e-14, 0.0):
        r, error = run(tol)
        assert r.iterations < 3000, (tol, r.iterations)
        # Where rows are light the best iterate is chosen by the worse of the
        # rows' estimated error and the residual, not by the residual alone.
        assert r.residual <= max(10 * best_residual, 1e-9), (tol, r.residual, best_residual)
        assert error <= 10 * best_error, (tol, error, best_error)


def test_slow_diagonal_runs_reach_tight_tolerances():
    # A low-mobility panel (20,000 workers, 3,000 firms, 2% movers): the
    # diagonal preconditioner converges slowly through long plateaus, which
    # are not the floor.
    rng = np.random.default_rng(1)
    nw, per, nfirm = 20000, 10, 3000
    worker = np.repeat(np.arange(nw), per)
    home = np.minimum(rng.zipf(1.3, nw) - 1, nfirm - 1)
    firm = home[worker].copy()
    moved = rng.random(nw * per) < 0.02
    firm[moved] = rng.integers(0, nfirm, moved.sum())
    year = np.tile(np.arange(per), nw) % 2
    y = (rng.standard_normal(nw)[worker] + rng.standard_normal(nfirm)[firm]
         + rng.standard_normal(nw * per))
    cats = np.asfortranarray(np.column_stack([worker, firm, year]).astype(np.uint32))
    s = Solver(cats, None, PreconditionerConfig.Diagonal)
    for tol in (3e-12, 1e-12, 1e-13):
        r = s.solve(y, LsmrOptions(tol=tol))
        assert r.converged and r.residual <= 10 * tol, (tol, r.iterations, r.residual)


def weighted_panel(seed):
    """A few hundred rows, 2 to 4 factors, some codes unused, weights 1 and
    1e-8 on random halves of the rows or log-uniform over 1e-4 .. 1e4."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(300, 900))
    n_factors = int(rng.integers(2, 5))
    levels = [n // int(rng.integers(2, 9)), n // int(rng.integers(3, 12))]
    levels += [int(rng.integers(2, 21)) for _ in range(n_factors - 2)]
    cats = np.column_stack([rng.integers(0, k, n) for k in levels])
    cats[cats[:, 0] == 1, 0] = 0  # level 1 of factor 0 never occurs
    cats = np.asfortranarray(cats.astype(np.uint32))
    if seed % 2:
        w = np.where(rng.random(n) < 0.5, 1e-8, 1.0)
    else:
        w = np.exp(rng.uniform(np.log(1e-4), np.log(1e4), n))
    return cats, rng.standard_normal(n) + cats[:, 0] % 3, w


@pytest.mark.parametrize("seed", range(12))
def test_tight_tolerances_on_weighted_panels(seed):
    cats, y, w = weighted_panel(seed)
    for name, config in CONFIGS.items():
        if name == "off" and seed % 2 == 0:
            continue  # too slow to reach its floor on log-uniform weights
        for tol in (1e-13, 0.0):
            r = solve(cats, y, LsmrOptions(tol=tol, maxiter=5000), weights=w,
                      preconditioner=config)
            where = (name, tol, r.iterations, r.residual)
            assert r.iterations < 5000, where
            assert r.residual <= 1e-8, where
            assert not r.converged or r.residual <= 1e-6, where


def test_tol_zero_on_unweighted_data_ends_without_error():
    # Rounding noise after convergence once made ⟨p, Mp⟩ negative here. The
    # floor's answer meets the test at its rounding floor: converged.
    rng = np.random.default_rng(0)
    n = 2000
    cats = np.asfortranarray(
        np.column_stack([rng.integers(0, 100, n), rng.integers(0, 80, n)]).astype(np.uint32))
    y = rng.normal(size=n)
    for maxiter in (60, 1000):
        r = solve(cats, y, LsmrOptions(tol=0.0, maxiter=maxiter))
        assert r.converged
        assert r.iterations < 60
        assert r.residual < 1e-13


SCALES = [70, -70, 1000, -1000]


@pytest.mark.parametrize("config", ["default", "diagonal", "off"])
def test_power_of_two_scaling_of_y_is_exact(runaway, config):
    # Exact only where a run is deterministic. The diagonal and Off runs are
    # (no factor here is large enough for the atomic scatter); with more than
    # one thread the additive preconditioner's parallel sums may round
    # differently from one application to the next, so that case runs again
    # in a process of one thread.
    if config == "default" and rerun_in_one_thread("test_power_of_two_scaling_of_y_is_exact[default]"):
        return
    cats, y, w, _ = runaway
    opts = LsmrOptions(tol=1e-10)
    base = solve(cats, y, opts, weights=w, preconditioner=CONFIGS[config])
    solver = Solver(cats, w, preconditioner=CONFIGS[config])
    batch = solver.solve_batch(np.column_stack([y * 2.0**k for k in SCALES]), opts)
    for j, k in enumerate(SCALES):
        scaled = y * 2.0**k
        assert np.all(np.abs(scaled) >= 2.0**-1022)  # every input normal
        for r in (solve(cats, scaled, opts, weights=w, preconditioner=CONFIGS[config]),
                  solver.solve(scaled, opts)):
            assert np.array_equal(r.x, np.ldexp(base.x, k)), k
            assert np.array_equal(r.demeaned, np.ldexp(base.demeaned, k)), k
            assert (r.iterations, r.converged, r.residual) == (
                base.iterations, base.converged, base.residual), k
        assert np.array_equal(batch.x[:, j], np.ldexp(base.x, k)), k
        assert np.array_equal(batch.demeaned[:, j], np.ldexp(base.demeaned, k)), k
        assert batch.iterations[j] == base.iterations and batch.residual[j] == base.residual


def test_residual_is_relative_for_a_tiny_response():
    # A floor on the denominator once made the residual absolute below ~1e-15.
    rng = np.random.default_rng(5)
    cats = np.asfortranarray(
        np.column_stack([rng.integers(0, 30, 500), rng.integers(0, 20, 500)]).astype(np.uint32))
    y = rng.standard_normal(500)
    opts = LsmrOptions(tol=1e-10)
    a = solve(cats, y, opts, preconditioner=PreconditionerConfig.Off)
    b = solve(cats, y * 2.0**-70, opts, preconditioner=PreconditionerConfig.Off)
    assert a.residual == b.residual and a.iterations == b.iterations


@pytest.mark.parametrize("config", CONFIGS)
def test_responses_near_the_largest_double(config):
    cats = np.asfortranarray(np.array([[0, 1], [1, 0], [1, 1], [0, 0]], dtype=np.uint32))
    y = np.array([1.7e308, -1.7e308, 1.7e308, 1e308])
    r = solve(cats, y, preconditioner=CONFIGS[config])
    exact = np.array([-6.75e307, -6.75e307, 6.75e307, 6.75e307])
    assert np.all(np.isfinite(r.demeaned)) and np.isfinite(r.residual)
    np.testing.assert_allclose(r.demeaned, exact, rtol=1e-12)
    assert r.converged and r.residual < 1e-12
    # A finite response whose weighted form would overflow is solved.
    r = solve(cats, np.array([1.5e308, 1.0, 2.0, 3.0]), weights=np.array([3.9, 1, 1, 1]),
              preconditioner=CONFIGS[config])
    assert np.all(np.isfinite(r.demeaned)) and r.converged


def test_non_finite_outputs_are_never_converged():
    # A path of levels with alternating responses: the fit is exact (demeaned
    # 0) but the coefficients grow along the path beyond the largest double.
    cats = np.asfortranarray(
        np.array([[0, 0], [1, 0], [1, 1], [2, 1], [2, 2], [3, 2]], dtype=np.uint32))
    y = 1.5e308 * np.array([1.0, -1.0, 1.0, -1.0, 1.0, -1.0])
    for config in CONFIGS.values():
        r = solve(cats, y, preconditioner=config)
        assert not np.all(np.isfinite(r.x))
        assert np.all(np.isfinite(r.demeaned)) and np.max(np.abs(r.demeaned)) < 1e-12 * 1.5e308
        assert not r.converged
