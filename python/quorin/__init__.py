"""Weighted least squares over many categorical fixed effects."""

from . import _quorin  # noqa: F401
