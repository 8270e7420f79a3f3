"""The calls of the stress tests, and their outcomes in a comparable form. Importable by the
worker processes of a process pool (spawn and forkserver import it afresh)."""

import hashlib
import os

import numpy as np

from rwrimpute import _native


def _random_triplets(seed, n, count):
    rng = np.random.default_rng(seed)
    return (rng.integers(0, n, count).astype(np.uint32),
            rng.integers(0, n, count).astype(np.uint32),
            rng.random(count, dtype=np.float32))


_A = _random_triplets(1, 120, 600)
_B = _random_triplets(2, 400, 3000)
_BAD = (np.array([0, 7], np.uint32), np.array([1, 2], np.uint32),
        np.array([1.0, 1.0], np.float32))

# (entry, positional arguments, keyword arguments): both entries, the dense and the banded
# walk, calls that run no parallel loop, and calls that fail in each documented way.
CASES = [
    ("impute", _A + (120,), {}),
    ("impute", _A + (120,), {"pad": 2, "std": 0.7, "rp": 0.3}),
    ("impute", _B + (400,), {"output_dist_bins": 20, "band_factor": 2}),
    ("impute", _A + (120,), {"pad": 0, "rp": 1.0}),
    ("walk", _A + (120,), {}),
    ("walk", _B + (400,), {"rp": 0.2, "tol": 0.0, "n_iter": 6}),
    ("walk", _A + (120,), {"rp": 1.0}),
    ("impute", _BAD + (5,), {}),                    # row index >= n: internal failure
    ("walk", _BAD[:2] + (_BAD[2][:0], 0), {}),      # empty matrix that must iterate
    ("impute", _A + (120,), {"pad": None}),         # TypeError
    ("walk", _A + (2**33,), {}),                    # MemoryError
]

_ENTRIES = {"impute": _native.py_impute_chromosome_inner, "walk": _native.py_random_walk_cpu_csr}


def outcome(index):
    """("ok", digest of the three result arrays) or ("error", exception type, its args)."""
    entry, args, kwargs = CASES[index]
    try:
        out = _ENTRIES[entry](*args, **kwargs)
    except BaseException as e:  # noqa: B036 - the internal-error class derives from it
        return ("error", type(e).__name__, e.args)
    digest = hashlib.sha256()
    for a in out:
        digest.update(a.dtype.str.encode())
        digest.update(a.tobytes())
    return ("ok", digest.hexdigest())


def failing(result):
    return result[0] == "error"


_built = None


def init_worker():
    """Process-pool initializer: the worker's own pool of two threads."""
    global _built
    _built = (_native.set_num_threads(2), os.getpid())


def run_in_worker(index):
    """(whether this worker's initializer built its pool, the outcome of CASES[index])."""
    return _built is not None and _built[0] and _built[1] == os.getpid(), outcome(index)
