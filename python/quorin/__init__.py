"""Weighted least squares over many categorical fixed effects."""

from ._quorin import (
    AdditiveSchwarz,
    ApproxCholConfig,
    ApproxSchurConfig,
    BatchSolveResult,
    LocalSolverConfig,
    LsmrOptions,
    Preconditioner,
    PreconditionerConfig,
    ReductionStrategy,
    SolveResult,
    Solver,
    solve,
    solve_batch,
)
from ._quorin import __all__ as _all

__all__ = list(_all)
del _all
