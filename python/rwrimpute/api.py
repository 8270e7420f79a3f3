"""`impute`: one chromosome's contact map in, its imputed map out, as SciPy sparse arrays."""

from __future__ import annotations

from typing import Optional, Tuple, Union

import numpy as np
import scipy.sparse as sp

from . import _native
from ._arrays import as_float32, as_uint32

MatrixLike = Union[np.ndarray, "sp.spmatrix", "sp.sparray"]
Triplets = Tuple[np.ndarray, np.ndarray, np.ndarray]

_MAX_BINS = 2**32  # bin indices are unsigned 32-bit


def _check_values(dtype: np.dtype) -> None:
    if np.issubdtype(dtype, np.complexfloating):
        raise TypeError(f"matrix: complex values ({dtype}) are not supported; pass real values")
    if not (np.issubdtype(dtype, np.integer) or np.issubdtype(dtype, np.floating)):
        raise TypeError(f"matrix: values must be real numbers, not {dtype}")


def matrix_triplets(matrix: MatrixLike) -> Tuple[Triplets, int]:
    """The matrix as (rows uint32, cols uint32, vals float32) triplets and its size n.

    COO input keeps its entries (duplicates included) in their order; compressed formats are
    expanded in storage order; other sparse formats go through COO; a dense array gives its
    non-zero entries in row-major order. Each array is copied at most once, only when its type
    or layout differs from the module's.
    """
    if sp.issparse(matrix):
        shape = matrix.shape
    else:
        matrix = np.asarray(matrix)
        shape = matrix.shape
    if len(shape) != 2:
        raise ValueError(f"matrix: expected a 2-D matrix, got {len(shape)} dimension(s)")
    if shape[0] != shape[1]:
        raise ValueError(f"matrix: expected a square matrix, got shape {shape[0]} x {shape[1]}")
    n = int(shape[0])
    if n >= _MAX_BINS:
        raise ValueError(f"matrix: {n} bins is too many; at most {_MAX_BINS - 1} are supported")
    _check_values(matrix.dtype)

    if not sp.issparse(matrix):
        rows, cols = np.nonzero(matrix)
        vals = matrix[rows, cols]
        return (as_uint32(rows), as_uint32(cols), as_float32(vals)), n
    fmt = matrix.format
    if fmt in ("csr", "csc"):
        counts = np.diff(np.asarray(matrix.indptr))
        major = np.repeat(np.arange(n, dtype=np.uint32), counts)
        minor = as_uint32(matrix.indices)
        rows, cols = (major, minor) if fmt == "csr" else (minor, major)
        return (rows, cols, as_float32(matrix.data)), n
    if fmt != "coo":
        matrix = matrix.tocoo()
    return (as_uint32(matrix.row), as_uint32(matrix.col), as_float32(matrix.data)), n


def triplets_to_coo(rows: np.ndarray, cols: np.ndarray, vals: np.ndarray, n: int) -> "sp.coo_array":
    """The module's result triplets as an n x n coo_array, in the same order."""
    if n <= 2**31:  # every index fits a signed 32-bit integer: reinterpret, do not copy
        rows, cols = rows.view(np.int32), cols.view(np.int32)
    else:
        rows, cols = rows.astype(np.int64), cols.astype(np.int64)
    return sp.coo_array((vals, (rows, cols)), shape=(n, n), copy=False)


def impute(matrix: MatrixLike, *, pad: int = 1, std: float = 1.0, rp: float = 0.5,
           tol: float = 0.01, dist_bins: Optional[int] = None,
           band_factor: int = 0) -> "sp.coo_array":
    """Imputes one chromosome's contact map by random walk with restart.

    Parameters
    ----------
    matrix : scipy.sparse matrix or array (any format), or 2-D numpy.ndarray
        The n x n contact map of one chromosome, with both triangles (as cooler's
        ``matrix(balance=False, sparse=True).fetch(chrom)`` returns it). Any integer index
        type and any real value type; values are rounded to float32. Used as given: it is
        not symmetrised here.
    pad : int, default 1
        Half-width of the Gaussian smoothing window, in units of `std`; 0 turns smoothing off.
    std : float, default 1.0
        Standard deviation of the smoothing window, in bins.
    rp : float, default 0.5
        Restart probability of the walk.
    tol : float, default 0.01
        Convergence tolerance of the walk.
    dist_bins : int, optional
        Keep the imputed entries within this many bins of the diagonal; None keeps the whole
        upper triangle.
    band_factor : int, default 0
        When > 0 (and 0 < dist_bins < n), the walk runs on a diagonal band of half-width
        ``min(n - 1, band_factor * dist_bins)`` only, which needs far less memory.

    Returns
    -------
    scipy.sparse.coo_array
        The n x n float32 upper triangle of the imputed map, with the module's entries in
        the module's order (row, then column).

    Raises
    ------
    ValueError
        `matrix` is not 2-D or not square, or has 2**32 bins or more.
    TypeError
        `matrix` holds complex or non-numeric values.

    Examples
    --------
    >>> import scipy.sparse as sp
    >>> m = sp.coo_array(([2.0, 2.0, 1.0, 1.0], ([0, 1, 1, 3], [1, 0, 3, 1])), shape=(4, 4))
    >>> out = impute(m, dist_bins=2)
    >>> out.shape, out.dtype
    ((4, 4), dtype('float32'))
    """
    (rows, cols, vals), n = matrix_triplets(matrix)
    out = _native.py_impute_chromosome_inner(
        rows, cols, vals, n, pad=pad, std=std, rp=rp, tol=tol,
        output_dist_bins=-1 if dist_bins is None else dist_bins, band_factor=band_factor)
    return triplets_to_coo(*out, n)
