"""One fixed effect under the default: every weighted level mean against the
exact rational one, and the same bits from every entry point."""

import hashlib
import os
import pathlib
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest

import quorin
from quorin import LsmrOptions, Solver

M = np.finfo(float).max

# codes, y, weights, and what each fixture shows.
FIXTURES = [
    # Σ w y is 1 - 10·0.1, not 0: the mean is a tiny representable number.
    ([0, 0], [1.0, -10.0], [1.0, 0.1], "a mean near 0 from a sum that nearly cancels"),
    ([0, 0], [226.5502642404716, -226.55136595709916], [1.0634294639544435, 1.0621315027009848],
     "products whose rounding errors decide the mean"),
    ([0, 0], [M, M], [1.47, 1.42], "a mean at the top of the range"),
    ([0, 0, 1, 1], [1.0, 1.0, 1e-30, 3e-30], [1.0, 1.0, 2.0**-950, 2.0**-950],
     "a light level whose products would be subnormal at weights of order one"),
    ([0, 0, 1, 1], [1.0, 2.0, 1e-30, 3e-30], [1e300, 1e300, 1e-300, 3e-300],
     "weights too far apart to read at one scale"),
    ([0, 0, 0, 1, 1], [-0.5 * M, M, 0.5 * M, 3.0, -1.0], [0.5, 1.0, 2.0**-1074, 1.0, 0.0],
     "a level spanning the range beside a weight of 0"),
    ([0, 0, 1], [1.2345678901234567e180, 0.0, 1e300], [1e-195, 1.0, 1.0],
     "a mean 2^1050 below the largest |y|, put there by its weights"),
    ([0, 0], [1e300, 0.0], [1e-300, 1e30], "a far mean of weights too far apart to read at one scale"),
    # Σw = 2^75 exactly: the mean 3·2^-1075 lies on a tie of the subnormal
    # grid, which goes to the even 2·2^-1074.
    ([0, 0, 0, 1], [3 * 2.0**-1000, 0.0, 0.0, 2.0**-10], [1.0, 2.0**75 - 2.0**23, 2.0**23 - 1, 1.0],
     "a subnormal mean on a tie"),
    # Σw = 2^75 + 2^15: the quotient rounds to that tie, the exact mean lies
    # below it and rounds down to 2^-1074.
    ([0, 0, 0, 0, 1], [3 * 2.0**-1000, 0.0, 0.0, 0.0, 2.0**-10],
     [1.0, 2.0**75 - 2.0**23, 2.0**23 - 1, 2.0**15, 1.0],
     "a subnormal mean just below a tie, rounded once"),
]


def exact_means(codes, y, w):
    """Each level's exact weighted mean, correctly rounded (0 for a level of
    no weight)."""
    num, den = {}, {}
    for c, yi, wi in zip(codes, y, w):
        num[c] = num.get(c, 0) + Fraction(wi) * Fraction(yi)
        den[c] = den.get(c, 0) + Fraction(wi)
    return [float(num[c] / den[c]) if den[c] else 0.0 for c in range(max(codes) + 1)]


@pytest.mark.parametrize("tol", [1e-8, 0.0])
@pytest.mark.parametrize("codes, y, w, what", FIXTURES, ids=[f[3] for f in FIXTURES])
def test_every_level_mean_is_the_exact_one(codes, y, w, what, tol):
    r = quorin.solve(np.array(codes, np.uint32)[:, None], np.array(y), LsmrOptions(tol=tol),
                     weights=np.array(w))
    exact = exact_means(codes, y, w)
    np.testing.assert_array_equal(r.x, exact)
    demeaned = [yi - exact[c] for c, yi in zip(codes, y)]
    assert np.all(np.isfinite(r.demeaned))
    np.testing.assert_array_equal(r.demeaned, demeaned)
    assert r.converged and r.iterations == 1


def same_bits_digest():
    """Solves panels through every entry point, checks that they agree bit
    for bit, and returns a digest of the answers.

    Many levels and several responses (a pass a group of responses, spread
    over the pool's threads) and few levels (groups of responses whose passes
    go on the pool by runs of rows); more columns than one pass over the
    codes takes, so that a one-shot batch takes the weight sums itself."""
    digest = hashlib.sha256()
    rng = np.random.default_rng(8)
    for n, levels in ((150_000, 40_000), (150_000, 30)):
        codes = rng.integers(0, levels, n).astype(np.uint32)
        categories = np.asfortranarray(codes[:, None])
        w = rng.lognormal(0.0, 2.0, n)
        w[rng.random(n) < 0.05] = 0.0
        Y = np.asfortranarray(rng.standard_normal((n, 20)) * 10.0 ** rng.integers(-5, 5, 20))
        solver = Solver(categories, w)
        batches = [solver.solve_batch(Y), quorin.solve_batch(categories, Y, weights=w)]
        for j in (0, 7, 16, 19):
            singles = [solver.solve(Y[:, j]), quorin.solve(categories, Y[:, j], weights=w)]
            for r in singles:
                np.testing.assert_array_equal(r.x, singles[0].x)
                np.testing.assert_array_equal(r.demeaned, singles[0].demeaned)
                assert r.residual == singles[0].residual and r.converged
            for b in batches:
                np.testing.assert_array_equal(b.x[:, j], singles[0].x)
                np.testing.assert_array_equal(b.demeaned[:, j], singles[0].demeaned)
                assert b.residual[j] == singles[0].residual and b.converged[j]
        for b in batches:
            np.testing.assert_array_equal(b.x, batches[0].x)
            np.testing.assert_array_equal(b.demeaned, batches[0].demeaned)
        digest.update(batches[0].x.tobytes())
        digest.update(batches[0].demeaned.tobytes())
        digest.update(np.asarray(batches[0].residual).tobytes())
    return digest.hexdigest()


def test_every_entry_point_and_thread_count_gives_the_same_bits():
    here = same_bits_digest()
    module = pathlib.Path(__file__)
    for threads in ("1", "3"):
        out = subprocess.run(
            [sys.executable, "-c", f"import {module.stem} as t; print(t.same_bits_digest())"],
            cwd=module.parent, env=dict(os.environ, QUORIN_NUM_THREADS=threads),
            capture_output=True, text=True)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == here, f"{threads} threads"
