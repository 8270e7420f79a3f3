"""Fast, exact imputation of single-cell chromosome contact maps by random walk with restart.

The three functions of the compiled module are imported at once; the Python layer above them
(`impute`, `impute_cells`), which needs NumPy and SciPy, is imported on first use, so that the
package still imports in an interpreter without NumPy.
"""

from ._native import py_impute_chromosome_inner, py_random_walk_cpu_csr, set_num_threads

__version__ = "0.1.0"

__all__ = ["py_random_walk_cpu_csr", "py_impute_chromosome_inner", "set_num_threads",
           "impute", "impute_cells"]

_LAZY = {"impute": "api", "impute_cells": "runner"}


def __getattr__(name):
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib import import_module
    value = getattr(import_module(f"{__name__}.{module}"), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
