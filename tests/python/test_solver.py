import threading

import numpy as np
import pytest

from conftest import make_categories
from quorin import LsmrOptions, PreconditionerConfig, Solver, solve, solve_batch


def test_counts_and_preconditioner(problem):
    categories, _, weights = problem
    s = Solver(categories, weights)
    assert s.n_obs == 40 and type(s.n_obs) is int
    assert s.n_dofs == int(categories.max(axis=0).sum()) + 2
    assert Solver(categories, preconditioner=PreconditionerConfig.Off).preconditioner is None
    # one factor forms no subdomain, so the default builds nothing either
    assert Solver(categories[:, :1]).preconditioner is None


def test_solver_matches_one_shot_solve(problem):
    categories, y, weights = problem
    for preconditioner in (None, PreconditionerConfig.Off, PreconditionerConfig.Diagonal):
        s = Solver(categories, weights, preconditioner)
        r = s.solve(y)
        expected = solve(categories, y, weights=weights, preconditioner=preconditioner)
        np.testing.assert_allclose(r.demeaned, expected.demeaned, atol=1e-12)
        np.testing.assert_allclose(r.x, expected.x, atol=1e-12)
        assert r.iterations == expected.iterations


def test_solver_owns_a_copy_of_the_categories(problem):
    categories, y, _ = problem
    c = categories.copy(order="F")
    s = Solver(c)
    before = s.solve(y).demeaned.copy()
    c[:] = 0
    del c
    np.testing.assert_array_equal(s.solve(y).demeaned, before)


def test_failed_solve_leaves_the_solver_usable(problem):
    categories, y, _ = problem
    s = Solver(categories)
    with pytest.raises(ValueError):
        s.solve(y[:-1])
    with pytest.raises(ValueError):
        s.solve(y, LsmrOptions(tol=-1.0))
    with pytest.raises(ValueError):
        s.solve_batch(np.column_stack([y, np.full_like(y, np.inf)]))
    assert s.solve(y).converged


def test_many_threads_solving_on_one_solver():
    rng = np.random.default_rng(7)
    categories = make_categories(rng, 3000, [300, 40, 12])
    weights = rng.uniform(0.5, 2.0, 3000)
    Y = np.asfortranarray(rng.standard_normal((3000, 4)))
    s = Solver(categories, weights)
    expected_single = [s.solve(Y[:, j]) for j in range(4)]
    expected_batch = s.solve_batch(Y)

    results = {}
    errors = []
    start = threading.Barrier(8)

    def work(t):
        try:
            start.wait()
            for _ in range(3):
                results.setdefault(t, []).append(
                    s.solve(Y[:, t % 4]) if t % 2 == 0 else s.solve_batch(Y)
                )
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for t, rs in results.items():
        assert len(rs) == 3
        for r in rs:
            expected = expected_single[t % 4] if t % 2 == 0 else expected_batch
            np.testing.assert_array_equal(r.x, expected.x)
            np.testing.assert_array_equal(r.demeaned, expected.demeaned)
            assert r.iterations == expected.iterations


def test_solves_on_one_solver_leave_nothing_behind():
    """Solves share the vectors a solver keeps between them: whatever ran
    before (a failed solve, a solve cut short, other responses, a batch,
    other threads), each answer is bit for bit a fresh solver's. Long enough
    for the parallel passes; no factor scatters atomically."""
    rng = np.random.default_rng(11)
    n = 40_000
    categories = make_categories(rng, n, [3000, 200, 9])
    weights = rng.uniform(0.5, 2.0, n)
    weights[::13] = 0.0
    Y = np.column_stack([rng.standard_normal(n) * s for s in (1e-3, 1.0, 3e8)])
    Y[::13, 2] = 5.0  # rows of weight 0 holding a response
    options = LsmrOptions(tol=1e-10)
    for preconditioner in (None, PreconditionerConfig.Off, PreconditionerConfig.Diagonal):
        for w in (None, weights):
            fresh = [Solver(categories, w, preconditioner).solve(Y[:, j], options) for j in range(3)]
            s = Solver(categories, w, preconditioner)
            with pytest.raises(ValueError):
                s.solve(np.where(np.arange(n) == n - 1, np.nan, Y[:, 0]))
            s.solve(Y[:, 1], LsmrOptions(maxiter=1))
            got = {j: [s.solve(Y[:, j], options)] for j in (2, 0, 1)}
            batch = s.solve_batch(Y, options)
            out, errors = [], []
            start = threading.Barrier(6)

            def work(j):
                try:
                    start.wait()
                    out.append((j, s.solve(Y[:, j], options)))
                except BaseException as e:  # noqa: BLE001 - reported below
                    errors.append(e)

            threads = [threading.Thread(target=work, args=(t % 3,)) for t in range(6)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert not errors
            for j, r in out:
                got[j].append(r)
            for j in range(3):
                for r in got[j]:
                    np.testing.assert_array_equal(r.x, fresh[j].x)
                    np.testing.assert_array_equal(r.demeaned, fresh[j].demeaned)
                    assert (r.iterations, r.residual, r.converged) == (
                        fresh[j].iterations, fresh[j].residual, fresh[j].converged)
                np.testing.assert_array_equal(batch.x[:, j], fresh[j].x)
                np.testing.assert_array_equal(batch.demeaned[:, j], fresh[j].demeaned)
                assert batch.residual[j] == fresh[j].residual


def test_one_shot_functions_run_concurrently(problem):
    categories, y, weights = problem
    expected = solve(categories, y, weights=weights)
    expected_batch = solve_batch(categories, np.column_stack([y, y]), weights=weights)
    out = [None] * 6

    def work(i):
        if i % 2:
            out[i] = solve(categories, y, weights=weights).demeaned
        else:
            out[i] = solve_batch(categories, np.column_stack([y, y]), weights=weights).demeaned

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, d in enumerate(out):
        np.testing.assert_array_equal(d, expected.demeaned if i % 2 else expected_batch.demeaned)
