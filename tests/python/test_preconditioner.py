import gc
import pathlib
import pickle
import re
import struct
import threading

import numpy as np
import pytest

from conftest import make_categories
from quorin import (
    AdditiveSchwarz,
    LocalSolverConfig,
    LsmrOptions,
    Preconditioner,
    PreconditionerConfig,
    ReductionStrategy,
    Solver,
    solve,
    solve_batch,
)
from test_solve import dense_design
from test_weights import gap

FAILED = "failed to deserialize preconditioner: "
END = FAILED + "Hit the end of buffer, expected more data"

# The preconditioner of one observation with codes (0, 0).
SINGLE = bytes.fromhex(
    "00 01 02 00 01 00 02 02 00 01 01 00 01 00 00 00 00 00 00 F0 3F 01 01 02 00 01 01 00 01 "
    "00 00 00 00 00 00 F0 3F 01 01 01 00 00 00 00 00 00 F0 3F 01 00 01 01 02 01"
)


def reduced_bytes(p):
    cls, (data,) = p.__reduce__()
    assert cls is Preconditioner and type(data) is bytes
    return data


def test_single_observation_bytes():
    p = Solver(np.zeros((1, 2), dtype=np.uint32)).preconditioner
    assert reduced_bytes(p) == SINGLE
    q = Preconditioner(SINGLE)
    assert repr(q) == "Preconditioner(Additive, n=2)"
    np.testing.assert_array_equal(q.apply(np.array([1.0, 3.0])), p.apply(np.array([1.0, 3.0])))


@pytest.mark.parametrize(
    "config, kind",
    [(None, "Additive"), (PreconditionerConfig.Diagonal, "Diagonal"),
     (AdditiveSchwarz(reduction=ReductionStrategy.ParallelReduction), "Additive")],
)
def test_dimension_repr_and_pickle_round_trip(problem, config, kind):
    categories, _, weights = problem
    s = Solver(categories, weights, config)
    p = s.preconditioner
    assert p.nrows == p.ncols == s.n_dofs
    assert repr(p) == f"Preconditioner({kind}, n={s.n_dofs})"
    q = pickle.loads(pickle.dumps(p))
    assert type(q) is Preconditioner and repr(q) == repr(p)
    assert reduced_bytes(q) == reduced_bytes(p)
    x = np.linspace(-1.0, 2.0, s.n_dofs)
    np.testing.assert_allclose(q.apply(x), p.apply(x), rtol=1e-12, atol=1e-14)


def test_diagonal_apply_is_the_inverse_weight_sum(problem):
    categories, _, weights = problem
    categories = categories.copy(order="F")
    categories[:, 0] = np.where(categories[:, 0] == 2, 5, categories[:, 0])  # level 2 unused
    weights = weights.copy()
    weights[categories[:, 1] == 3] = 0.0  # level 3 of factor 1 carries no weight
    p = Solver(categories, weights, PreconditionerConfig.Diagonal).preconditioner
    sums = [np.bincount(categories[:, f], weights, categories[:, f].max() + 1) for f in (0, 1)]
    d = np.concatenate(sums)
    inverse = np.divide(1.0, d, out=np.zeros_like(d), where=d != 0)
    x = np.arange(1.0, d.size + 1.0)
    y = p.apply(x)
    np.testing.assert_allclose(y, x * inverse, rtol=1e-15)
    assert y[2] == 0.0 and y[sums[0].size + 3] == 0.0


@pytest.mark.parametrize(
    "make_x, error, message",
    [
        (lambda n: np.ones(n - 1), ValueError, "x has length {m} but preconditioner expects {n}"),
        (lambda n: np.ones(2 * n)[::2], ValueError, "x must be contiguous"),
        (lambda n: [1.0] * n, TypeError,
         "argument 'x': 'list' object cannot be converted to 'PyArray<f64, 1>'"),
        (lambda n: np.ones(n, dtype=np.float32), TypeError,
         "argument 'x': 'ndarray' object cannot be converted to 'PyArray<f64, 1>'"),
        (lambda n: np.ones((n, 1)), TypeError,
         "argument 'x': 'ndarray' object cannot be converted to 'PyArray<f64, 1>'"),
    ],
)
def test_apply_rejects(problem, make_x, error, message):
    p = Solver(problem[0]).preconditioner
    x = make_x(p.nrows)
    with pytest.raises(error) as info:
        p.apply(x)
    assert str(info.value) == message.format(m=p.nrows - 1, n=p.nrows)


def test_apply_returns_a_new_array_and_keeps_x(problem):
    p = Solver(problem[0]).preconditioner
    x = np.linspace(0.0, 1.0, p.nrows)
    before = x.copy()
    y1, y2 = p.apply(x=x), p.apply(x)
    assert y1 is not y2 and y1.flags.writeable and y1.dtype == np.float64
    np.testing.assert_array_equal(x, before)
    np.testing.assert_allclose(y1, y2, rtol=1e-12, atol=1e-14)


def test_each_read_is_a_new_object_over_the_same_data(problem):
    categories, _, weights = problem
    s = Solver(categories, weights)
    a, b = s.preconditioner, s.preconditioner
    assert a is not b and repr(a) == repr(b)
    assert reduced_bytes(a) == reduced_bytes(b)
    with pytest.raises(AttributeError):
        a.nrows = 3
    with pytest.raises(AttributeError):
        a.other = 3


def test_prebuilt_preconditioner_is_reused(problem):
    categories, y, weights = problem
    # the exact Schur complement, factored approximately
    first = Solver(categories, weights, AdditiveSchwarz(LocalSolverConfig(dense_threshold=0)))
    p = first.preconditioner
    expected = first.solve(y)
    Y = np.column_stack([y, 2.0 * y])
    results = [
        Solver(categories, weights, p).solve(y),
        solve(categories, y, weights=weights, preconditioner=p),
        Solver(categories, weights, pickle.loads(pickle.dumps(p))).solve(y),
    ]
    for r in results:
        assert r.iterations == expected.iterations
        np.testing.assert_allclose(r.demeaned, expected.demeaned, atol=1e-10)
    batch = solve_batch(categories, Y, weights=weights, preconditioner=p)
    np.testing.assert_allclose(batch.demeaned[:, 0], expected.demeaned, atol=1e-10)
    assert Solver(categories, weights, p).preconditioner.nrows == p.nrows


def test_prebuilt_preconditioner_of_another_shape(problem):
    categories, y, _ = problem
    p = Solver(categories).preconditioner
    wider = categories.copy(order="F")
    wider[0, 0] = categories[:, 0].max() + 1
    message = (
        f"prebuilt preconditioner shape ({p.nrows}x{p.nrows}) does not match design DOF count "
        f"{p.nrows + 1}"
    )
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        Solver(wider, preconditioner=p)
    with pytest.raises(ValueError, match="does not match design DOF count"):
        solve(wider, y, preconditioner=Preconditioner(reduced_bytes(p)))


def reuse_fixture():
    """Two factors of 50 and 8 levels; level 7 of factor 1 (the design's last
    DOF) shifts the response by 3, so leaving its coefficient at 0 shows."""
    rng = np.random.default_rng(3)
    n = 2000
    categories = np.asfortranarray(
        np.column_stack([rng.integers(0, 50, n), rng.integers(0, 8, n)]).astype(np.uint32))
    y = rng.standard_normal(n) + 3.0 * (categories[:, 1] == 7)
    w = rng.uniform(1, 2, n)
    return categories, y, w


def uncovered(factor, level):
    return (
        f"^prebuilt preconditioner does not cover level {level} of factor {factor}, which has "
        "positive weight in this solve; build the preconditioner from these categories and "
        "weights$"
    )


def built_without(categories, w, factor, level, how):
    """A preconditioner built where `level` of `factor` carries no weight."""
    rows = categories[:, factor] == level
    if how == "weight 0":
        w = w.copy()
        w[rows] = 0.0
        return Solver(categories, w).preconditioner
    if how == "0/1 sample":
        return Solver(categories, (~rows).astype(np.float64)).preconditioner
    recoded = categories.copy(order="F")  # unused, so n_dofs stays the same
    recoded[rows, factor] = level + 1
    return Solver(recoded).preconditioner


@pytest.mark.parametrize(
    "factor,level,how",
    [
        (1, 7, "weight 0"),  # the last DOF, held only by a one-level subdomain
        (1, 7, "0/1 sample"),
        (1, 3, "weight 0"),  # held by no subdomain at all
        (0, 4, "unused"),
    ],
)
def test_reused_preconditioner_must_hold_every_weighted_level(factor, level, how):
    categories, y, w = reuse_fixture()
    p = built_without(categories, w, factor, level, how)
    opt = LsmrOptions(tol=1e-12)
    calls = {
        "solve": lambda q: solve(categories, y, opt, preconditioner=q),
        "solve weighted": lambda q: solve(categories, y, opt, weights=w, preconditioner=q),
        "solve_batch": lambda q: solve_batch(categories, y[:, None], opt, preconditioner=q),
        "Solver": lambda q: Solver(categories, preconditioner=q),
    }
    for name, call in calls.items():
        for q in (p, pickle.loads(pickle.dumps(p))):
            with pytest.raises(ValueError, match=uncovered(factor, level)):
                call(q)
    # Where this solve's own weights leave the level out too, nothing is missing.
    w0 = w.copy()
    w0[categories[:, factor] == level] = 0.0
    again = solve(categories, y, opt, weights=w0, preconditioner=p)
    assert again.converged
    reference = solve(categories, y, opt, weights=w0, preconditioner=PreconditionerConfig.Off)
    rows = w0 > 0  # rows of weight 0 are not fixed by the fit
    np.testing.assert_allclose(again.demeaned[rows], reference.demeaned[rows], atol=1e-9)


def test_reuse_that_covers_the_solve_is_unchanged():
    categories, y, w = reuse_fixture()
    opt = LsmrOptions(tol=1e-12)
    w[categories[:, 1] == 7] = 0.0
    off = solve(categories, y, opt, preconditioner=PreconditionerConfig.Off)
    off_w = solve(categories, y, opt, weights=w, preconditioner=PreconditionerConfig.Off)
    rows = w > 0
    # A preconditioner holding more levels than the solve weights.
    full = Solver(categories).preconditioner
    r = solve(categories, y, opt, weights=w, preconditioner=full)
    assert r.converged
    np.testing.assert_allclose(r.demeaned[rows], off_w.demeaned[rows], atol=1e-9)
    # A diagonal one built without weights serves a solve that leaves levels out.
    d = Solver(categories, preconditioner=PreconditionerConfig.Diagonal).preconditioner
    r = solve(categories, y, opt, weights=w, preconditioner=d)
    assert r.converged
    np.testing.assert_allclose(r.demeaned[rows], off_w.demeaned[rows], atol=1e-9)
    d = Solver(categories, w, PreconditionerConfig.Diagonal).preconditioner
    r = solve(categories, y, opt, weights=w, preconditioner=d)
    assert r.converged
    np.testing.assert_allclose(r.demeaned[rows], off_w.demeaned[rows], atol=1e-9)
    # The solver that built a preconditioner and one given it solve alike.
    s = Solver(categories, w)
    for q in (s.preconditioner, pickle.loads(pickle.dumps(s.preconditioner))):
        again = Solver(categories, w, q).solve(y, opt)
        assert np.array_equal(again.demeaned, s.solve(y, opt).demeaned)


def least_squares(categories, y, w):
    """The demeaned response of the minimum-norm weighted least-squares fit,
    through the eigen-decomposition of DᵀWD (the design here is too tall for
    a quick dense lstsq)."""
    d = dense_design(categories)
    w = w / w.max()
    values, vectors = np.linalg.eigh(d.T @ (w[:, None] * d))
    keep = values > 1e-10 * values.max()
    x = vectors[:, keep] @ ((vectors[:, keep].T @ (d.T @ (w * y))) / values[keep])
    return y - d @ x


def joined_at_solve_time(k=None):
    """A worker-firm network in two halves, linked by rows that weigh 0 in
    w_build; every level keeps a row of weight 1 inside its half. With k, a
    third factor of k levels."""
    rng = np.random.default_rng(0)
    n = 4000
    half = rng.random(n) < 0.5
    worker = np.where(half, rng.integers(0, 200, n), rng.integers(200, 400, n))
    firm = np.where(half, rng.integers(0, 30, n), rng.integers(30, 60, n))
    link = rng.random(n) < 0.02
    firm[link] = rng.integers(0, 60, link.sum())
    ew = np.arange(400)
    worker = np.concatenate([worker, ew])
    firm = np.concatenate([firm, np.where(ew < 200, ew % 30, 30 + ew % 30)])
    half = np.concatenate([half, ew < 200])
    n = worker.size
    w_build = np.where((firm >= 30) == half, 0.0, 1.0)
    y = rng.standard_normal(n) + 2.0 * (firm >= 30) + 0.5 * (worker % 7)
    columns = [worker, firm] + ([rng.integers(0, k, n)] if k else [])
    categories = np.asfortranarray(np.column_stack(columns).astype(np.uint32))
    return categories, y, w_build


def diagonal_with_weightless_levels():
    """Two factors; levels 3 and 7 of factor 0 and level 5 of factor 1 weigh 0
    in w_build."""
    rng = np.random.default_rng(1)
    n = 600
    categories = np.asfortranarray(
        np.column_stack([rng.integers(0, 40, n), rng.integers(0, 25, n)]).astype(np.uint32))
    y = rng.standard_normal(n) + categories[:, 0] * 0.3
    w_build = np.ones(n)
    w_build[(categories[:, 0] == 3) | (categories[:, 0] == 7) | (categories[:, 1] == 5)] = 0
    return categories, y, w_build


def split_message(categories, row):
    return (
        f"^prebuilt preconditioner holds level {categories[row, 0]} of factor 0 and level "
        f"{categories[row, 1]} of factor 1 in different subdomains, but observation {row} joins "
        "them with positive weight in this solve; build the preconditioner from these categories "
        "and weights$"
    )


DIAGONAL_ZERO = (
    "^prebuilt diagonal preconditioner has inverse diagonal 0 at level 3 of factor 0, which has "
    "positive weight in this solve; build the preconditioner from these categories and weights$"
)


@pytest.mark.parametrize(
    "fixture, config, message",
    [
        # The additive preconditioner of the halves annihilates each half's
        # constant shift, which the linked solution needs.
        (joined_at_solve_time, None,
         lambda c, w: split_message(c, np.flatnonzero(w == 0)[0])),
        # The diagonal one holds 0 for the weightless levels.
        (diagonal_with_weightless_levels, PreconditionerConfig.Diagonal,
         lambda c, w: DIAGONAL_ZERO),
    ],
)
def test_reuse_that_cannot_reach_the_solution_is_refused(fixture, config, message):
    categories, y, w_build = fixture()
    p = Solver(categories, w_build, config).preconditioner
    opt = LsmrOptions(tol=1e-10)
    w_other = np.random.default_rng(2).uniform(0.5, 2.0, y.size)
    calls = {
        "solve": lambda q: solve(categories, y, opt, preconditioner=q),
        "solve weighted": lambda q: solve(categories, y, opt, weights=w_other, preconditioner=q),
        "solve_batch": lambda q: solve_batch(categories, y[:, None], opt, preconditioner=q),
        "Solver": lambda q: Solver(categories, preconditioner=q),
    }
    for name, call in calls.items():
        for q in (p, pickle.loads(pickle.dumps(p))):
            with pytest.raises(ValueError, match=message(categories, w_build)):
                call(q)
    # The weights it was built for it serves, to the least-squares answer.
    r = solve(categories, y, opt, weights=w_build, preconditioner=p)
    assert r.converged
    rows = w_build > 0
    assert gap(r.demeaned, least_squares(categories, y, w_build), y, rows) < 1e-6


@pytest.mark.parametrize("k", [2, 5])
def test_three_factor_reuse_reaches_the_solution_joined_at_solve_time(k):
    categories, y, w_build = joined_at_solve_time(k)
    p = Solver(categories, w_build).preconditioner
    r = solve(categories, y, LsmrOptions(tol=1e-10), preconditioner=p)
    assert r.converged
    assert gap(r.demeaned, least_squares(categories, y, np.ones(y.size)), y) < 1e-6


def legitimate_reuses():
    """(build weights, solve weights) on the two-factor network in halves,
    where a preconditioner built for the first serves the second."""
    _, y, w_build = joined_at_solve_time()
    rng = np.random.default_rng(4)
    n = y.size
    positive = w_build * rng.uniform(1.0, 2.0, n)
    return {
        "same weights": (w_build, w_build),
        "solve support a subset": (w_build, w_build * (rng.random(n) > 0.1)),
        "unweighted build": (None, rng.uniform(0.5, 2.0, n)),
        "nearby weights": (positive, positive * rng.uniform(0.8, 1.25, n)),
    }


@pytest.mark.parametrize("case", list(legitimate_reuses()))
@pytest.mark.parametrize("config", [None, PreconditionerConfig.Diagonal])
def test_reuse_that_reaches_the_solution_is_accepted(case, config):
    categories, y, _ = joined_at_solve_time()
    w_build, w_solve = legitimate_reuses()[case]
    p = Solver(categories, w_build, config).preconditioner
    r = solve(categories, y, LsmrOptions(tol=1e-10), weights=w_solve, preconditioner=p)
    assert r.converged
    rows = w_solve > 0
    assert gap(r.demeaned, least_squares(categories, y, w_solve), y, rows) < 1e-6


def test_reuse_for_other_weights_is_right_when_it_claims_convergence():
    # Four factors, build and solve weights independent over 1e-6 .. 1e6: the
    # preconditioner's own estimate converged on a wrong answer; a claim now
    # also has to hold in a measure that does not depend on it.
    from test_weights import least_squares

    d = np.load(pathlib.Path(__file__).parent / "data" / "reuse_other_weights.npz")
    cats, y = np.asfortranarray(d["cats"]), d["y"]
    reference = least_squares(cats, y, d["w_solve"])
    rows = d["w_solve"] > 0
    for config in (None, PreconditionerConfig.Diagonal):
        p = Solver(cats, d["w_build"], config).preconditioner
        for maxiter in (1000, 5000):
            r = solve(cats, y, LsmrOptions(maxiter=maxiter), weights=d["w_solve"],
                      preconditioner=p)
            error = np.max(np.abs(r.demeaned - reference)[rows]) / np.max(np.abs(y))
            # Within 1e3 tol of the dense answer, as the family of generated
            # panels judges an answer right at this tolerance.
            assert not r.converged or error < 1e-4, (config, maxiter, r.iterations, error)
            if maxiter == 5000:
                assert r.converged, (config, r.iterations)


def test_holders_outlive_each_other(problem):
    categories, y, _ = problem
    s = Solver(categories)
    expected = s.solve(y).demeaned
    p = s.preconditioner
    x = np.ones(p.nrows)
    before = p.apply(x)
    del s
    gc.collect()
    np.testing.assert_allclose(p.apply(x), before, rtol=1e-12, atol=1e-14)
    t = Solver(categories, preconditioner=p)
    del p
    gc.collect()
    np.testing.assert_allclose(t.solve(y).demeaned, expected, atol=1e-10)


def test_apply_while_other_holders_solve():
    rng = np.random.default_rng(5)
    categories = make_categories(rng, 2000, [200, 30, 6])
    y = rng.standard_normal(2000)
    s = Solver(categories)
    p = s.preconditioner
    expected_y = s.solve(y).demeaned
    x = rng.standard_normal(p.nrows)
    expected_x = p.apply(x)
    solved = []

    def work():
        t = Solver(categories, preconditioner=p)
        solved.extend(t.solve(y).demeaned for _ in range(5))
        solved.append(s.solve(y).demeaned)

    threads = [threading.Thread(target=work) for _ in range(3)]
    for t in threads:
        t.start()
    applied = [p.apply(x) for _ in range(20)]
    for t in threads:
        t.join()
    assert len(solved) == 18
    for d in solved:
        np.testing.assert_allclose(d, expected_y, atol=1e-8)
    for a in applied:
        np.testing.assert_allclose(a, expected_x, rtol=1e-10, atol=1e-12)


def test_bytes_subclass_is_accepted_other_buffers_are_not():
    class Raw(bytes):
        pass

    assert repr(Preconditioner(Raw(SINGLE))) == "Preconditioner(Additive, n=2)"
    assert repr(Preconditioner(data=b"\x01\x00")) == "Preconditioner(Diagonal, n=0)"
    assert repr(Preconditioner(b"\x00\x00")) == "Preconditioner(Additive, n=0)"
    for data in (bytearray(SINGLE), memoryview(SINGLE), None):
        with pytest.raises(TypeError) as info:
            Preconditioner(data)
        assert str(info.value) == (
            f"argument 'data': '{type(data).__name__}' object cannot be converted to 'PyBytes'"
        )
    with pytest.raises(TypeError):
        Preconditioner()


def edit(data, offset, value):
    out = bytearray(data)
    out[offset] = value
    return bytes(out)


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", END),
        (SINGLE[:-1], END),
        (b"\x01\x03" + bytes(16), END),
        (b"\x02", FAILED + "Invalid value: variant index 2 of Preconditioner"),
        (b"\x80\x80\x80\x80\x10",
         FAILED + "Unterminated variable-length integer: longer than 5 bytes or wider than 32 bits"),
        (b"\x01" + b"\xff" * 9 + b"\x02",
         FAILED + "Unterminated variable-length integer: longer than 10 bytes or wider than 64 bits"),
        (edit(SINGLE, 51, 2), FAILED + "Found a bool that wasn't 0 or 1"),
        (edit(SINGLE, 6, 3),
         FAILED + "Invalid value: partition weight count (3) does not match index count (2)"),
        (edit(SINGLE, 52, 3), FAILED + "Invalid value: n_local is 3, expected 2"),
        (edit(SINGLE, 11, 1),
         FAILED + "Invalid value: column index 1 of block c is not below its 1 columns"),
    ],
)
def test_refused_bytes(data, message):
    with pytest.raises(ValueError) as info:
        Preconditioner(data)
    assert str(info.value) == message


def test_every_cut_of_a_real_stream_is_refused():
    rng = np.random.default_rng(3)
    categories = make_categories(rng, 200, [30, 8, 3])
    data = reduced_bytes(Solver(categories).preconditioner)
    assert len(data) > 1000
    for n in range(0, len(data), 7):
        with pytest.raises(ValueError, match=f"^{FAILED}"):
            Preconditioner(data[:n])
    assert reduced_bytes(Preconditioner(data + b"\x00\x01")) == data


def leb128(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def u32_seq(values):
    return leb128(len(values)) + b"".join(leb128(v) for v in values)


def f64_seq(values):
    return leb128(len(values)) + b"".join(struct.pack("<d", v) for v in values)


def csr_block(row_ptr, col_idx, nrows, ncols):
    return (u32_seq(row_ptr) + u32_seq(col_idx) + f64_seq([1.0] * len(col_idx))
            + leb128(nrows) + leb128(ncols))


def grounded_entry(n_reduced):
    """A 2 x 2 block, its kept levels and a ground vertex factored approximately."""
    return (
        u32_seq([0, 1, 2, 3]) + leb128(1) + f64_seq([0.5, 0.5, 1.0, 1.0])
        + csr_block([0, 2, 4], [0, 1, 0, 1], 2, 2) * 2 + f64_seq([0.5, 0.5])
        + leb128(0) + leb128(3) + leb128(2) + u32_seq([0, 1]) + u32_seq([0, 1, 2])
        + u32_seq([1, 2]) + f64_seq([1.0, 1.0]) + f64_seq([0.5, 0.5])
        + b"\x01" + leb128(4) + leb128(n_reduced)
    )


def test_n_reduced_below_n_total_fails_when_applied():
    good = Preconditioner(b"\x00\x01" + grounded_entry(3))
    assert np.all(np.isfinite(good.apply(np.ones(4))))
    data = b"\x00\x01" + grounded_entry(2)
    p = Preconditioner(data)
    assert repr(p) == "Preconditioner(Additive, n=4)" and reduced_bytes(p) == data
    with pytest.raises(RuntimeError) as info:
        p.apply(np.ones(4))
    assert str(info.value) == (
        "subdomain 0 local solve failed: quorin.local.block_elim.reduced_approx: "
        "work buffer too small: got 2, need at least 3"
    )


DIAGONAL = bytes.fromhex("01 02 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 E0 3F")


def test_diagonal_example_bytes_and_longer_integer_forms():
    p = Preconditioner(DIAGONAL)
    assert repr(p) == "Preconditioner(Diagonal, n=2)" and reduced_bytes(p) == DIAGONAL
    np.testing.assert_array_equal(p.apply(np.array([2.0, 4.0])), [2.0, 2.0])
    for tail in (b"\x00", b"\xff\xff", DIAGONAL):
        assert reduced_bytes(Preconditioner(DIAGONAL + tail)) == DIAGONAL
    # a variant index and a count in longer LEB128 forms, the count in ten bytes
    longer = b"\x81\x00" + b"\x82" + b"\x80" * 8 + b"\x00" + DIAGONAL[2:]
    assert reduced_bytes(Preconditioner(longer)) == DIAGONAL
    with pytest.raises(ValueError, match=f"^{FAILED}Unterminated"):
        Preconditioner(b"\x81\x80\x80\x80\x10")


def test_apply_checks_contiguity_before_length():
    p = Preconditioner(DIAGONAL)
    with pytest.raises(ValueError, match="^x must be contiguous$"):
        p.apply(np.ones(6)[::2])
