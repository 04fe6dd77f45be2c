from typing import ClassVar, final

import numpy as np
import numpy.typing as npt
from typing_extensions import disjoint_base

__all__ = [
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

_Categories = npt.NDArray[np.uint32]
_Vector = npt.NDArray[np.float64]
_Matrix = npt.NDArray[np.float64]
_PreconditionerArg = PreconditionerConfig | AdditiveSchwarz | Preconditioner | None

@final
class SolveResult:
    @property
    def x(self) -> _Vector: ...
    @property
    def demeaned(self) -> _Vector: ...
    @property
    def converged(self) -> bool: ...
    @property
    def iterations(self) -> int: ...
    @property
    def residual(self) -> float: ...
    @property
    def time_total(self) -> float: ...
    @property
    def time_setup(self) -> float: ...
    @property
    def time_solve(self) -> float: ...

@final
class BatchSolveResult:
    @property
    def x(self) -> _Matrix:
        """Coefficients, shape (n_dofs, k), column-major."""
    @property
    def demeaned(self) -> _Matrix:
        """Demeaned responses, shape (n_obs, k), column-major."""
    @property
    def converged(self) -> list[bool]: ...
    @property
    def iterations(self) -> list[int]: ...
    @property
    def residual(self) -> list[float]: ...
    @property
    def time_solve(self) -> list[float]: ...
    @property
    def time_total(self) -> float: ...

@final
class LsmrOptions:
    def __new__(
        cls, tol: float = 1e-8, maxiter: int = 1000, local_size: int | None = None
    ) -> LsmrOptions: ...
    @property
    def tol(self) -> float: ...
    @property
    def maxiter(self) -> int: ...
    @property
    def local_size(self) -> int | None: ...

@final
class ReductionStrategy:
    Auto: ClassVar[ReductionStrategy]
    AtomicScatter: ClassVar[ReductionStrategy]
    ParallelReduction: ClassVar[ReductionStrategy]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...

@final
class PreconditionerConfig:
    """Preconditioner selection shortcut for the LSMR solver.

    - ``PreconditionerConfig.Additive`` — additive Schwarz (default)
    - ``PreconditionerConfig.Off`` — no preconditioner
    - ``PreconditionerConfig.Diagonal`` — diagonal/Jacobi preconditioner
    """

    Additive: ClassVar[PreconditionerConfig]
    Off: ClassVar[PreconditionerConfig]
    Diagonal: ClassVar[PreconditionerConfig]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...

@final
class AdditiveSchwarz:
    def __new__(
        cls, local_solver: object = None, reduction: ReductionStrategy = ...
    ) -> AdditiveSchwarz: ...
    @property
    def local_solver(self) -> object: ...
    @property
    def reduction(self) -> ReductionStrategy: ...

@final
class ApproxCholConfig:
    def __new__(cls, seed: int = 0, split_merge: int | None = None) -> ApproxCholConfig: ...
    @property
    def seed(self) -> int: ...
    @property
    def split_merge(self) -> int | None: ...

@final
class ApproxSchurConfig:
    def __new__(cls, seed: int = 0, split: int = 1) -> ApproxSchurConfig: ...
    @property
    def seed(self) -> int: ...
    @property
    def split(self) -> int: ...

@disjoint_base
class LocalSolverConfig:
    def __new__(
        cls,
        approx_chol: ApproxCholConfig | None = None,
        approx_schur: ApproxSchurConfig | None = None,
        dense_threshold: int | None = None,
    ) -> LocalSolverConfig: ...
    @property
    def approx_chol(self) -> ApproxCholConfig | None: ...
    @property
    def approx_schur(self) -> ApproxSchurConfig | None: ...
    @property
    def dense_threshold(self) -> int: ...

@final
class Preconditioner:
    """A pre-built preconditioner that can be pickled and reused.

    Obtained via ``Solver.preconditioner``. Pass it back to a new
    ``Solver(…, preconditioner=p)`` to skip the expensive factorisation.
    """

    def __new__(cls, data: bytes) -> Preconditioner: ...
    def apply(self, x: _Vector) -> _Vector:
        """Apply the preconditioner: ``y = M⁻¹ x``."""
    @property
    def nrows(self) -> int:
        """Number of rows (DOFs)."""
    @property
    def ncols(self) -> int:
        """Number of columns (DOFs)."""
    def __reduce__(self) -> tuple[type[Preconditioner], tuple[bytes]]:
        """Pickle support: serialize to ``(bytes,)`` constructor arg."""

@final
class Solver:
    """Persistent solver that reuses preconditioners across multiple solves.

    Build once with `Solver(categories, ...)`, then call `solve()` or
    `solve_batch()` repeatedly. The expensive preconditioner factorization
    happens only at construction time.

    The solver keeps the weights multiplied by the power of four, ``4**-k``,
    that brings the largest into ``[1, 4)`` (or above, as far as keeps the
    lightest positive weight out of the subnormal range); solves do not
    depend on the weights' overall scale. A pre-built preconditioner must reach the whole
    solution (build it from the same categories and weights); otherwise
    construction raises ``ValueError`` naming the factor and level(s): a
    diagonal one needs a positive, finite inverse diagonal on every level
    that carries weight here, an additive one must hold every such level in a
    subdomain and, with two factors, the two levels of every row of positive
    weight in the same subdomain.
    """

    def __new__(
        cls,
        categories: _Categories,
        weights: _Vector | None = None,
        preconditioner: _PreconditionerArg = None,
    ) -> Solver: ...
    def solve(self, y: _Vector, options: LsmrOptions | None = None) -> SolveResult:
        """Solve for a single response vector with the given LSMR tuning."""
    def solve_batch(self, Y: _Matrix, options: LsmrOptions | None = None) -> BatchSolveResult:
        """Solve for multiple response vectors in parallel.

        `Y` is a 2-D array of shape `(n_obs, k)` where each column is a
        separate response vector.
        """
    @property
    def preconditioner(self) -> Preconditioner | None:
        """Return the built preconditioner, or ``None`` if there is none.

        There is none with ``PreconditionerConfig.Off``, nor an additive one
        with a single factor or with weights that are all zero. The returned
        object is picklable and can be passed to a new
        ``Solver(…, preconditioner=p)`` to skip the expensive build step.

        A weighted solver builds it for its weights multiplied by the power of
        four, ``4**-k``, that brings the largest weight into ``[1, 4)`` (or
        above, as far as keeps the lightest positive weight out of the
        subnormal range), so its ``apply`` is ``4**k`` times that of a
        preconditioner built for the weights as given. Solves do not depend on
        the weights' overall scale.
        """
    @property
    def n_dofs(self) -> int:
        """Number of DOFs (coefficients) in the model."""
    @property
    def n_obs(self) -> int:
        """Number of observations."""

def solve(
    categories: _Categories,
    y: _Vector,
    options: LsmrOptions | None = None,
    weights: _Vector | None = None,
    preconditioner: _PreconditionerArg = None,
) -> SolveResult: ...
def solve_batch(
    categories: _Categories,
    Y: _Matrix,
    options: LsmrOptions | None = None,
    weights: _Vector | None = None,
    preconditioner: _PreconditionerArg = None,
) -> BatchSolveResult: ...
