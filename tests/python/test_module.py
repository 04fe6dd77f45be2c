import importlib
import inspect
import pickle
import subprocess
import sys
import textwrap

import pytest

import quorin
from quorin import _quorin

ALL = [
    "SolveResult",
    "BatchSolveResult",
    "LsmrOptions",
    "AdditiveSchwarz",
    "ReductionStrategy",
    "PreconditionerConfig",
    "ApproxCholConfig",
    "ApproxSchurConfig",
    "LocalSolverConfig",
    "Preconditioner",
    "Solver",
    "solve",
    "solve_batch",
]
CLASSES = ALL[:-2]
NO_CONSTRUCTOR = ["SolveResult", "BatchSolveResult", "ReductionStrategy", "PreconditionerConfig"]


def test_all_lists_the_names_in_registration_order():
    assert _quorin.__all__ == ALL
    assert quorin.__all__ == ALL
    for name in ALL:
        assert getattr(quorin, name) is getattr(_quorin, name)


def test_module_doc_is_empty():
    assert _quorin.__doc__ == ""


def test_reimport_after_removal_returns_the_same_module():
    first = sys.modules.pop("quorin._quorin")
    try:
        again = importlib.import_module("quorin._quorin")
        assert again is first
    finally:
        sys.modules["quorin._quorin"] = first


def test_import_from_a_subinterpreter_is_refused():
    subinterpreters = pytest.importorskip("_xxsubinterpreters")
    del subinterpreters
    script = textwrap.dedent(
        """
        import _xxsubinterpreters as interpreters
        import quorin._quorin
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import quorin._quorin")
        except interpreters.RunFailedError as e:
            print("refused:", e)
        else:
            print("imported")
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.startswith("refused:") and "ImportError" in out.stdout


@pytest.mark.parametrize("name", CLASSES)
def test_class_module_and_no_instance_dict(name):
    cls = getattr(_quorin, name)
    assert cls.__module__ == "quorin._quorin"
    assert cls.__bases__ == (object,)
    assert "__dict__" not in dir(cls)
    assert "__weakref__" not in dir(cls)


@pytest.mark.parametrize(
    "obj, signature",
    [
        (_quorin.LsmrOptions, "(tol=1e-8, maxiter=1000, local_size=None)"),
        (_quorin.AdditiveSchwarz, "(local_solver=None, reduction=...)"),
        (_quorin.ApproxCholConfig, "(seed=0, split_merge=None)"),
        (_quorin.ApproxSchurConfig, "(seed=0, split=1)"),
        (_quorin.LocalSolverConfig, "(approx_chol=None, approx_schur=None, dense_threshold=None)"),
        (_quorin.Preconditioner, "(data)"),
        (_quorin.Preconditioner.apply, "($self, x)"),
        (_quorin.Preconditioner.__reduce__, "($self)"),
        (_quorin.Solver, "(categories, weights=None, preconditioner=None)"),
        (_quorin.Solver.solve, "($self, y, options=None)"),
        (_quorin.Solver.solve_batch, "($self, Y, options=None)"),
        (_quorin.solve, "(categories, y, options=None, weights=None, preconditioner=None)"),
        (_quorin.solve_batch, "(categories, Y, options=None, weights=None, preconditioner=None)"),
    ],
)
def test_text_signatures(obj, signature):
    assert obj.__text_signature__ == signature
    expected = signature.replace("$self", "self, /")
    assert str(inspect.signature(obj)) == expected.replace("1e-8", "1e-08").replace(
        "...", "Ellipsis"
    )


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_classes_without_constructor(name):
    cls = getattr(_quorin, name)
    assert cls.__text_signature__ is None
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls()


DOCS = {
    "Solver": (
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
        "and weights); otherwise construction raises ``ValueError``."
    ),
    "Preconditioner": (
        "A pre-built preconditioner that can be pickled and reused.\n"
        "\n"
        "Obtained via ``Solver.preconditioner``. Pass it back to a new\n"
        "``Solver(\u2026, preconditioner=p)`` to skip the expensive factorisation."
    ),
    "PreconditionerConfig": (
        "Preconditioner selection shortcut for the LSMR solver.\n"
        "\n"
        "- ``PreconditionerConfig.Additive`` \u2014 additive Schwarz (default)\n"
        "- ``PreconditionerConfig.Off`` \u2014 no preconditioner\n"
        "- ``PreconditionerConfig.Diagonal`` \u2014 diagonal/Jacobi preconditioner"
    ),
}


@pytest.mark.parametrize("name", CLASSES)
def test_class_docstrings(name):
    assert getattr(_quorin, name).__doc__ == DOCS.get(name, "")


def test_member_docstrings():
    S = _quorin.Solver
    assert S.solve.__doc__ == "Solve for a single response vector with the given LSMR tuning."
    assert S.solve_batch.__doc__ == (
        "Solve for multiple response vectors in parallel.\n"
        "\n"
        "`Y` is a 2-D array of shape `(n_obs, k)` where each column is a\n"
        "separate response vector."
    )
    assert S.preconditioner.__doc__ == (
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
        "the weights' overall scale."
    )
    assert S.n_dofs.__doc__ == "Number of DOFs (coefficients) in the model."
    assert S.n_obs.__doc__ == "Number of observations."
    P = _quorin.Preconditioner
    assert P.apply.__doc__ == "Apply the preconditioner: ``y = M\u207b\u00b9 x``."
    assert P.__reduce__.__doc__ == "Pickle support: serialize to ``(bytes,)`` constructor arg."
    assert P.nrows.__doc__ == "Number of rows (DOFs)."
    assert P.ncols.__doc__ == "Number of columns (DOFs)."
    assert _quorin.solve.__doc__ is None
    assert _quorin.solve_batch.__doc__ is None
    assert _quorin.LsmrOptions.tol.__doc__ is None
    assert _quorin.SolveResult.x.__doc__ is None


def test_only_local_solver_config_is_subclassable():
    class Local(_quorin.LocalSolverConfig):
        pass

    assert Local(dense_threshold=3).dense_threshold == 3
    for name in CLASSES:
        if name == "LocalSolverConfig":
            continue
        with pytest.raises(TypeError):
            type("Sub", (getattr(_quorin, name),), {})


def _instances(problem):
    categories, y, _ = problem
    return [
        _quorin.solve(categories, y),
        _quorin.solve_batch(categories, y[:, None]),
        _quorin.LsmrOptions(),
        _quorin.AdditiveSchwarz(),
        _quorin.ReductionStrategy.Auto,
        _quorin.PreconditionerConfig.Off,
        _quorin.ApproxCholConfig(),
        _quorin.ApproxSchurConfig(),
        _quorin.LocalSolverConfig(),
        _quorin.Solver(categories),
    ]


def test_instances_are_read_only_and_not_picklable(problem):
    for obj in _instances(problem):
        attrs = [a for a, v in vars(type(obj)).items() if inspect.isdatadescriptor(v)]
        for attr in attrs:
            with pytest.raises(AttributeError):
                setattr(obj, attr, 1)
            with pytest.raises(AttributeError):
                delattr(obj, attr)
        with pytest.raises(AttributeError):
            obj.new_attribute = 1
        with pytest.raises(TypeError):
            pickle.dumps(obj)


def test_plain_objects_compare_and_hash_by_identity():
    a, b = _quorin.LsmrOptions(), _quorin.LsmrOptions()
    assert a != b and a == a
    assert len({a, b}) == 2
    assert repr(a).startswith("<quorin._quorin.LsmrOptions object at ")
