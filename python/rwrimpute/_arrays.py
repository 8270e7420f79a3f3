"""The module's input arrays: contiguous, aligned uint32 indices and float32 values, made
from any array with at most one copy."""

from __future__ import annotations

import numpy as np

# Contiguous and aligned, so that the module reads them in place: it copies an array that is
# not aligned for its type (an array unpickled from a byte stream, as a Dask worker receives it,
# may not be), and a copy made here is the only one even where a cast is needed too.
READY = ("C", "A")


def as_uint32(index: np.ndarray) -> np.ndarray:
    """An index array as contiguous, aligned uint32; signed 32-bit indices (never negative in
    a valid SciPy matrix) are reinterpreted in place, others are cast or copied once."""
    index = np.asarray(index)
    if index.dtype in (np.uint32, np.int32) and index.flags.c_contiguous and index.flags.aligned:
        return index.view(np.uint32)
    return np.require(index, np.uint32, READY)


def as_float32(values: np.ndarray) -> np.ndarray:
    return np.require(np.asarray(values), np.float32, READY)
