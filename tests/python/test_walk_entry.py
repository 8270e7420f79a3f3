"""py_random_walk_cpu_csr end to end: documented examples, result arrays, lock release,
reference counts, internal failures and sizes that cannot be allocated."""

import gc
import sys

import numpy as np
import pytest

from rwrimpute import _native
from conftest import assert_other_threads_progress, internal_error_type, triplets

WALK = _native.py_random_walk_cpu_csr
SWAP = triplets([0, 1], [1, 0], [1.0, 1.0])


@pytest.mark.parametrize("args, kwargs, rows, cols, vals", [
    (SWAP + (2,), {}, [0, 0, 1, 1], [0, 1, 0, 1], [0.33203125, 0.66796875, 0.66796875,
                                                   0.33203125]),
    (SWAP + (2,), {"n_iter": 3}, [0, 0, 1, 1], [0, 1, 0, 1], [0.375, 0.625, 0.625, 0.375]),
    (triplets([1, 0, 0], [0, 1, 1], [2, 3, 4]) + (2,), {"rp": 1.0}, [0, 1], [1, 0], [7.0, 2.0]),
    (triplets([1, 0, 0], [0, 1, 1], [2, 3, 4]) + (2,), {"n_iter": 0}, [0, 1], [1, 0],
     [7.0, 2.0]),
    # values adding up to zero, and explicit zeros, are not returned
    (triplets([0, 0, 1], [1, 1, 1], [2, -2, 0]) + (2,), {"rp": 1.0}, [], [], []),
    (triplets([], [], []) + (3,), {}, [], [], []),
    (triplets([0, 1], [0, 1], [0, 0]) + (2,), {}, [], [], []),
    (triplets([], [], []) + (0,), {"rp": 1.0}, [], [], []),
    (triplets([], [], []) + (0,), {"n_iter": 0}, [], [], []),
    # only the first min(len) triplets are used
    (triplets([0, 1, 1], [1, 0, 5], [1.0, 1.0]) + (2,), {"n_iter": 3}, [0, 0, 1, 1],
     [0, 1, 0, 1], [0.375, 0.625, 0.625, 0.375]),
])
def test_documented_results(args, kwargs, rows, cols, vals):
    r, c, v = WALK(*args, **kwargs)
    assert r.tolist() == rows and c.tolist() == cols and v.tolist() == vals


def test_nan_spreads_and_is_returned():
    r, c, v = WALK(*triplets([0, 1], [1, 0], [np.nan, 1.0]), 2, n_iter=2)
    assert len(r) == 4 and np.isnan(v).all()


def test_result_arrays_own_their_buffers_through_a_result_buffer():
    out = WALK(*SWAP, 2)
    assert isinstance(out, tuple) and len(out) == 3
    for array, dtype in zip(out, (np.uint32, np.uint32, np.float32)):
        assert array.dtype == dtype and array.ndim == 1 and len(array) == 4
        assert array.flags.writeable and array.flags.c_contiguous
        assert not array.flags.owndata
        buffer_type = type(array.base)
        assert (buffer_type.__module__, buffer_type.__qualname__) == (
            "rwrimpute._native", "ResultBuffer")
    assert len({type(a.base) for a in out}) == 1
    buffer = out[2].base
    type(buffer)()  # one made from Python owns nothing: freeing it must not crash
    out[2][0] = 5.0  # writeable, and valid after the call
    del out
    gc.collect()
    empty = WALK(*triplets([], [], []), 3)
    assert [a.dtype for a in empty] == [np.uint32, np.uint32, np.float32]
    assert all(a.size == 0 and not a.flags.owndata for a in empty)
    del buffer


def test_results_outlive_the_call_and_each_other():
    arrays = [WALK(*SWAP, 2)[i] for i in range(3)]
    gc.collect()
    assert arrays[2].tolist() == [0.33203125, 0.66796875, 0.66796875, 0.33203125]


@pytest.mark.parametrize("args, kwargs, message", [
    (triplets([2], [0], [1.0]) + (2,), {}, "assertion failed: row < self.rows"),
    (triplets([0, 1], [1, 2], [1.0, 1.0]) + (2,), {}, "assertion failed: col < self.cols"),
    (triplets([5], [5], [1.0]) + (2,), {}, "assertion failed: row < self.rows"),
    (triplets([0], [0], [1.0]) + (0,), {"rp": 1.0}, "assertion failed: row < self.rows"),
    (triplets([], [], []) + (0,), {}, "chunk_size must not be zero"),
])
def test_internal_failures(args, kwargs, message, capfd):
    cls = internal_error_type()
    capfd.readouterr()
    with pytest.raises(cls) as info:
        WALK(*args, **kwargs)
    assert info.value.args == (message,)
    err = capfd.readouterr().err
    assert err.count(message) == 1  # reported once on stderr, with thread and location
    assert "thread" in err and ".cpp:" in err
    # not an Exception: a broad handler does not swallow it
    with pytest.raises(cls):
        try:
            WALK(*args, **kwargs)
        except Exception:
            pytest.fail("caught by 'except Exception'")
    # the module stays usable
    assert WALK(*SWAP, 2, n_iter=3)[2].tolist() == [0.375, 0.625, 0.625, 0.375]


@pytest.mark.parametrize("n", [
    2**64 - 1,        # n + 1 row offsets wrap around
    2**33,            # n * n elements overflow 64 bits
    1 << 31,          # n * n * 4 bytes is far beyond any memory
    200_000,          # 160 GB of dense matrix
])
def test_sizes_that_cannot_be_allocated_raise_memory_error(n):
    args = triplets([0], [1], [1.0])
    with pytest.raises(MemoryError):
        WALK(*args, n)
    assert WALK(*SWAP, 2, n_iter=3)[2].tolist() == [0.375, 0.625, 0.625, 0.375]


def test_reference_counts_are_unchanged_after_many_calls():
    rows, cols, vals = triplets([0, 1], [1, 0], [1.0, 1.0])
    bad_rows = np.array([3], dtype=np.uint32)
    before = [sys.getrefcount(a) for a in (rows, cols, vals, bad_rows)]
    cls = internal_error_type()
    for _ in range(200):
        WALK(rows, cols, vals, 2)
        WALK(rows, rows, vals, 2, rp=1.0)
        with pytest.raises(cls):
            WALK(bad_rows, cols, vals, 2)
        with pytest.raises(TypeError):
            WALK(rows, cols, vals, 2, rp="x")
        with pytest.raises(TypeError):
            WALK(rows, cols, rows, 2)
        with pytest.raises(MemoryError):
            WALK(rows, cols, vals, 2**64 - 1)
    gc.collect()
    assert [sys.getrefcount(a) for a in (rows, cols, vals, bad_rows)] == before


def test_input_arrays_are_not_modified():
    rng = np.random.default_rng(1)
    rows, cols, vals = triplets(rng.integers(0, 30, 200), rng.integers(0, 30, 200),
                                rng.standard_normal(200))
    copies = [a.copy() for a in (rows, cols, vals)]
    WALK(rows, cols, vals, 30)
    for a, b in zip((rows, cols, vals), copies):
        assert a.tobytes() == b.tobytes()


def test_other_python_threads_run_during_the_walk():
    rng = np.random.default_rng(0)
    n = 700
    rows, cols, vals = triplets(rng.integers(0, n, 20 * n), rng.integers(0, n, 20 * n),
                                rng.random(20 * n))
    assert_other_threads_progress(
        lambda scale: WALK(rows, cols, vals, n, tol=0.0, n_iter=30 * scale))
