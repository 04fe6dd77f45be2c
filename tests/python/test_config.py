import numpy as np
import pytest

from quorin import (
    AdditiveSchwarz,
    ApproxCholConfig,
    ApproxSchurConfig,
    LocalSolverConfig,
    LsmrOptions,
    PreconditionerConfig,
    ReductionStrategy,
    Solver,
    solve,
)


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Float:
    def __float__(self):
        return 0.25


RANGE = "out of range integral type conversion attempted"


def no_int(arg, typ):
    return f"argument '{arg}': '{typ}' object cannot be interpreted as an integer"


def no_convert(arg, typ, target):
    return f"argument '{arg}': '{typ}' object cannot be converted to '{target}'"


@pytest.mark.parametrize(
    "make, exc, message",
    [
        (lambda: LsmrOptions(tol=None), TypeError, "argument 'tol': must be real number, not NoneType"),
        (lambda: LsmrOptions(tol="1"), TypeError, "argument 'tol': must be real number, not str"),
        (lambda: LsmrOptions(maxiter=None), TypeError, no_int("maxiter", "NoneType")),
        (lambda: LsmrOptions(maxiter=1.0), TypeError, no_int("maxiter", "float")),
        (lambda: LsmrOptions(maxiter=-1), OverflowError, None),
        (lambda: LsmrOptions(maxiter=2**64), OverflowError, None),
        (lambda: LsmrOptions(local_size=-1), OverflowError, None),
        (lambda: LsmrOptions(local_size="3"), TypeError, no_int("local_size", "str")),
        (lambda: LsmrOptions(1e-8, 10, 5, 1), TypeError, None),
        (lambda: LsmrOptions(1e-8, tol=1e-8), TypeError, None),
        (lambda: LsmrOptions(tolerance=1e-8), TypeError, None),
        (lambda: AdditiveSchwarz(reduction=None), TypeError,
         no_convert("reduction", "NoneType", "ReductionStrategy")),
        (lambda: AdditiveSchwarz(reduction=0), TypeError,
         no_convert("reduction", "int", "ReductionStrategy")),
        (lambda: AdditiveSchwarz(reduction=PreconditionerConfig.Off), TypeError,
         no_convert("reduction", "PreconditionerConfig", "ReductionStrategy")),
        (lambda: LocalSolverConfig(approx_chol=ApproxSchurConfig()), TypeError,
         no_convert("approx_chol", "ApproxSchurConfig", "ApproxCholConfig")),
        (lambda: LocalSolverConfig(approx_schur=ApproxCholConfig()), TypeError,
         no_convert("approx_schur", "ApproxCholConfig", "ApproxSchurConfig")),
        (lambda: LocalSolverConfig(dense_threshold=-1), OverflowError, None),
        (lambda: LocalSolverConfig(dense_threshold=2.0), TypeError, no_int("dense_threshold", "float")),
        (lambda: ApproxCholConfig(seed=None), TypeError, no_int("seed", "NoneType")),
        (lambda: ApproxCholConfig(seed=-1), OverflowError, None),
        (lambda: ApproxCholConfig(split_merge=-1), OverflowError, RANGE),
        (lambda: ApproxCholConfig(split_merge=2**32), OverflowError, RANGE),
        (lambda: ApproxCholConfig(split_merge=2**63), OverflowError, None),
        (lambda: ApproxCholConfig(split_merge=1.0), TypeError, no_int("split_merge", "float")),
        (lambda: ApproxSchurConfig(split=0), ValueError, "split must be >= 1"),
        (lambda: ApproxSchurConfig(split=-1), OverflowError, RANGE),
        (lambda: ApproxSchurConfig(split=2**32), OverflowError, RANGE),
        (lambda: ApproxSchurConfig(split=None), TypeError, no_int("split", "NoneType")),
        # the seed is converted before the split is looked at
        (lambda: ApproxSchurConfig(seed=-1, split=0), OverflowError, None),
        (lambda: ApproxSchurConfig(seed=0.5, split=0), TypeError, no_int("seed", "float")),
    ],
)
def test_bad_constructor_arguments(make, exc, message):
    with pytest.raises(exc) as info:
        make()
    if message is not None:
        assert str(info.value) == message
    if exc is TypeError and message and message.startswith("argument"):
        assert isinstance(info.value.__cause__, TypeError)


def test_lsmr_options_values():
    o = LsmrOptions()
    assert (o.tol, o.maxiter, o.local_size) == (1e-8, 1000, None)
    o = LsmrOptions(1, Index(7), True)
    assert type(o.tol) is float and o.tol == 1.0
    assert (o.maxiter, o.local_size) == (7, 1)
    assert LsmrOptions(tol=Float()).tol == 0.25
    assert LsmrOptions(tol=Index(3)).tol == 3.0
    o = LsmrOptions(tol=float("nan"), maxiter=0, local_size=0)
    assert np.isnan(o.tol) and o.maxiter == 0 and o.local_size == 0
    assert LsmrOptions(maxiter=2**64 - 1).maxiter == 2**64 - 1


def test_approx_configs_values():
    c = ApproxCholConfig()
    assert (c.seed, c.split_merge) == (0, None)
    c = ApproxCholConfig(seed=2**64 - 1, split_merge=0)
    assert (c.seed, c.split_merge) == (2**64 - 1, 0)
    assert ApproxCholConfig(split_merge=None).split_merge is None
    s = ApproxSchurConfig()
    assert (s.seed, s.split) == (0, 1)
    s = ApproxSchurConfig(Index(5), True)
    assert (s.seed, s.split) == (5, 1)
    assert ApproxSchurConfig(split=2**32 - 1).split == 2**32 - 1


def test_local_solver_config_keeps_the_objects_it_was_given():
    local = LocalSolverConfig()
    assert (local.approx_chol, local.approx_schur, local.dense_threshold) == (None, None, 24)
    assert LocalSolverConfig(dense_threshold=None).dense_threshold == 24
    assert LocalSolverConfig(dense_threshold=0).dense_threshold == 0
    chol, schur = ApproxCholConfig(), ApproxSchurConfig()
    local = LocalSolverConfig(chol, schur, 3)
    assert local.approx_chol is chol and local.approx_schur is schur


def test_additive_schwarz_values():
    a = AdditiveSchwarz()
    assert a.local_solver is None
    assert a.reduction == ReductionStrategy.Auto
    assert a.reduction is not ReductionStrategy.Auto
    assert a.reduction is not a.reduction
    assert AdditiveSchwarz(5).local_solver == 5
    local = LocalSolverConfig()
    a = AdditiveSchwarz(local, ReductionStrategy.ParallelReduction)
    assert a.local_solver is local
    assert a.reduction == ReductionStrategy.ParallelReduction


@pytest.mark.parametrize(
    "cls, names",
    [
        (ReductionStrategy, ["Auto", "AtomicScatter", "ParallelReduction"]),
        (PreconditionerConfig, ["Additive", "Off", "Diagonal"]),
    ],
)
def test_enumeration_members(cls, names):
    for value, name in enumerate(names):
        member = getattr(cls, name)
        assert type(member) is cls
        assert getattr(cls, name) is member
        assert int(member) == value
        assert repr(member) == str(member) == f"{cls.__name__}.{name}"
        assert member == value and member == Index(value) and not member != value
        assert member != value + 1
        for other_value, other_name in enumerate(names):
            assert (member == getattr(cls, other_name)) == (value == other_value)


def test_enumeration_comparison_rules():
    a = ReductionStrategy.AtomicScatter
    assert a == 1 and a == True  # noqa: E712
    assert a != 2
    assert (a == "AtomicScatter") is False and (a != "AtomicScatter") is True
    assert (a == 1.0) is False
    assert (a == 2**70) is False
    assert (ReductionStrategy.Auto == PreconditionerConfig.Additive) is False
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(TypeError):
            eval(f"a {op} 0")
        with pytest.raises(TypeError):
            eval(f"a {op} ReductionStrategy.Auto")
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        {a}


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"options": 5}, "options must be LsmrOptions"),
        ({"options": AdditiveSchwarz()}, "options must be LsmrOptions"),
        ({"preconditioner": AdditiveSchwarz(5)}, "local_solver must be LocalSolverConfig or None"),
        ({"preconditioner": AdditiveSchwarz(LsmrOptions())},
         "local_solver must be LocalSolverConfig or None"),
        ({"preconditioner": "Additive"},
         "preconditioner must be PreconditionerConfig.Additive, PreconditionerConfig.Off, "
         "PreconditionerConfig.Diagonal, AdditiveSchwarz(...), a pre-built Preconditioner, "
         "or None"),
        ({"preconditioner": ReductionStrategy.Auto}, "preconditioner must be PreconditionerConfig"),
        ({"preconditioner": LocalSolverConfig()}, "preconditioner must be PreconditionerConfig"),
    ],
)
def test_resolver_errors(problem, kwargs, message):
    categories, y, _ = problem
    calls = [lambda: solve(categories, y, **kwargs)]
    if "preconditioner" in kwargs:
        calls.append(lambda: Solver(categories, **kwargs))
    else:
        calls.append(lambda: Solver(categories).solve(y, **kwargs))
        calls.append(lambda: Solver(categories).solve_batch(y[:, None], **kwargs))
    for call in calls:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value).startswith(message)
        assert info.value.__cause__ is None


class Local(LocalSolverConfig):
    pass


@pytest.mark.parametrize(
    "preconditioner",
    [
        None,
        PreconditionerConfig.Additive,
        PreconditionerConfig.Off,
        PreconditionerConfig.Diagonal,
        AdditiveSchwarz(),
        AdditiveSchwarz(None, ReductionStrategy.AtomicScatter),
        AdditiveSchwarz(LocalSolverConfig()),
        AdditiveSchwarz(Local(ApproxCholConfig(), ApproxSchurConfig(3, 2), 0)),
    ],
)
def test_every_accepted_preconditioner_gives_the_same_demeaned_response(problem, preconditioner):
    categories, y, weights = problem
    options = LsmrOptions(tol=1e-12)
    reference = solve(categories, y, options, weights, PreconditionerConfig.Off)
    r = solve(categories, y, options, weights, preconditioner)
    assert r.converged
    np.testing.assert_allclose(r.demeaned, reference.demeaned, atol=1e-9)


def test_values_the_core_refuses_fail_at_solve_time(problem):
    categories, y, _ = problem
    for tol in (-1.0, float("nan"), float("inf")):
        options = LsmrOptions(tol=tol)
        with pytest.raises(ValueError, match="^invalid solver input at lsmr: "):
            solve(categories, y, options)
