"""Fast, exact imputation of single-cell chromosome contact maps by random walk with restart."""

from ._native import py_impute_chromosome_inner, py_random_walk_cpu_csr, set_num_threads

__all__ = ["py_random_walk_cpu_csr", "py_impute_chromosome_inner", "set_num_threads"]
