"""py_impute_chromosome_inner end to end: documented examples, which walk runs and which pairs
come out, lock release, failures and sizes that cannot be allocated."""

import gc
import sys

import numpy as np
import pytest

from rwrimpute import _native
from conftest import assert_other_threads_progress, internal_error_type, triplets

IMPUTE = _native.py_impute_chromosome_inner
F = np.float32


def inv_sqrt3():
    return F(1) / np.sqrt(F(3))


@pytest.mark.parametrize("args, kwargs, rows, cols, vals", [
    # one contact, no smoothing: the dense walk stops after one iteration
    (triplets([0], [1], [1.0]) + (2,), {"pad": 0}, [0, 1], [1, 1],
     [inv_sqrt3(), F(2) * (inv_sqrt3() * inv_sqrt3())]),
    # a chain of three bins on the band of half-width 1, and the same on the dense path
    (triplets([0, 1], [1, 2], [1.0, 1.0]) + (3,),
     {"pad": 0, "output_dist_bins": 1, "band_factor": 1}, [0, 1, 2], [1, 2, 2],
     [0.577350259, 0.471404493, 0.666666627]),
    (triplets([0, 1], [1, 2], [1.0, 1.0]) + (3,), {"pad": 0, "output_dist_bins": 1}, [0, 1, 2],
     [1, 2, 2], [0.408248276, 0.436435759, 0.571428537]),
])
def test_documented_results(args, kwargs, rows, cols, vals):
    r, c, v = IMPUTE(*args, **kwargs)
    assert r.tolist() == rows and c.tolist() == cols
    assert v.tobytes() == np.array(vals, dtype=F).tobytes()


def dense_input(n, seed=0):
    """Every off-diagonal pair present, so every imputed pair is non-zero."""
    rng = np.random.default_rng(seed)
    i, j = np.nonzero(~np.eye(n, dtype=bool))
    return triplets(i, j, rng.random(i.size) + 0.5)


def upper_pairs(n, limit):
    return [(i, j) for i in range(n) for j in range(i, min(n, i + limit + 1))]


@pytest.mark.parametrize("n, kwargs, limit", [
    (10, {"output_dist_bins": 3}, 3),                      # dense, stops at dist_bins
    (10, {"output_dist_bins": 3, "band_factor": 0}, 3),
    (20, {"output_dist_bins": 3, "band_factor": 2}, 6),    # banded, h = 6 > dist_bins
    (5, {"output_dist_bins": 3, "band_factor": 2}, 4),     # banded, h = min(4, 6)
    (8, {"output_dist_bins": 7, "band_factor": 1}, 7),     # banded, h = n - 1
    (10, {}, 9),                                           # dist_bins = n: whole triangle
    (10, {"band_factor": 3}, 9),                           # dist_bins = n: dense
    (10, {"output_dist_bins": 0, "band_factor": 2}, 9),    # 0: dense, whole triangle
    (10, {"output_dist_bins": -7, "band_factor": 2}, 9),   # negative behaves as omitted
    (10, {"output_dist_bins": 10}, 9),
    (10, {"output_dist_bins": 25, "band_factor": 1}, 9),
    (10, {"output_dist_bins": 3, "band_factor": -1}, 3),   # band_factor <= 0: dense
])
def test_emitted_pairs(n, kwargs, limit):
    r, c, v = IMPUTE(*dense_input(n), n, **kwargs)
    assert list(zip(r.tolist(), c.tolist())) == upper_pairs(n, limit)
    assert len(r) == len(c) == len(v) and np.all(v > 0)


def test_banded_and_dense_paths_differ_only_in_the_band():
    n = 30
    args = dense_input(n, seed=3)
    r_dense, c_dense, v_dense = IMPUTE(*args, n, output_dist_bins=2, tol=0.0)
    r_band, c_band, v_band = IMPUTE(*args, n, output_dist_bins=2, band_factor=1, tol=0.0)
    assert r_dense.tolist() == r_band.tolist() and c_dense.tolist() == c_band.tolist()
    assert not np.array_equal(v_dense, v_band)  # the band drops the walk's far entries


def test_diagonal_entries_have_no_effect_and_extra_elements_are_ignored():
    rng = np.random.default_rng(5)
    n = 12
    rows, cols, vals = triplets(rng.integers(0, n, 40), rng.integers(0, n, 40), rng.random(40))
    off = rows != cols
    base = IMPUTE(rows[off], cols[off], vals[off], n, output_dist_bins=4)
    diag = np.arange(n, dtype=np.uint32)
    with_diag = IMPUTE(np.concatenate([rows, diag]), np.concatenate([cols, diag]),
                       np.concatenate([vals, np.full(n, 9.0, F)]), n, output_dist_bins=4)
    for a, b in zip(base, with_diag):
        assert a.tobytes() == b.tobytes()
    longer = IMPUTE(np.concatenate([rows[off], diag]), cols[off], vals[off], n,
                    output_dist_bins=4)
    for a, b in zip(base, longer):
        assert a.tobytes() == b.tobytes()


def test_empty_input_and_zero_results():
    # no contacts: every row of the transition matrix is a self-loop, the walk is the identity
    r, c, v = IMPUTE(*triplets([], [], []), 4)
    assert r.tolist() == [0, 1, 2, 3] and c.tolist() == [0, 1, 2, 3]
    d = F(1) / np.sqrt(F(2))  # the walked diagonal is doubled, then scaled by 1/sqrt(2)^2
    assert v.tolist() == [F(2) * (d * d)] * 4
    # n = 0 without smoothing: three empty arrays
    r, c, v = IMPUTE(*triplets([], [], []), 0, pad=0, rp=1.0)
    assert [a.dtype for a in (r, c, v)] == [np.uint32, np.uint32, F] and r.size == 0


@pytest.mark.parametrize("args, kwargs, message", [
    (triplets([], [], []) + (0,), {}, "chunk_size must not be zero"),
    (triplets([], [], []) + (0,), {"pad": 0}, "chunk_size must not be zero"),
    (triplets([3], [0], [1.0]) + (3,), {}, "assertion failed: row < self.rows"),
    (triplets([0, 0], [1, 3], [1.0, 1.0]) + (3,), {}, "assertion failed: col < self.cols"),
])
def test_internal_failures(args, kwargs, message):
    with pytest.raises(internal_error_type()) as info:
        IMPUTE(*args, **kwargs)
    assert info.value.args == (message,)
    assert IMPUTE(*triplets([0], [1], [1.0]), 2, pad=0)[2].size == 2


@pytest.mark.parametrize("n, kwargs", [
    (2**64 - 1, {}),
    (2**33, {}),
    (200_000, {}),
    (50, {"std": float("inf")}),      # a window of 2^32 - 1 weights
    (50, {"pad": 2**31 - 1}),         # the same through pad
])
def test_sizes_that_cannot_be_allocated_raise_memory_error(n, kwargs):
    with pytest.raises(MemoryError):
        IMPUTE(*triplets([0], [1], [1.0]), n, **kwargs)
    assert IMPUTE(*triplets([0], [1], [1.0]), 2, pad=0)[2].size == 2


def test_reference_counts_are_unchanged_after_many_calls():
    rows, cols, vals = triplets([0, 1, 2], [1, 2, 0], [1.0, 2.0, 3.0])
    before = [sys.getrefcount(a) for a in (rows, cols, vals)]
    cls = internal_error_type()
    for _ in range(100):
        IMPUTE(rows, cols, vals, 3)
        IMPUTE(rows, cols, vals, 5, output_dist_bins=1, band_factor=2)
        with pytest.raises(cls):
            IMPUTE(rows, cols, vals, 2)
        with pytest.raises(MemoryError):
            IMPUTE(rows, cols, vals, 3, std=float("inf"))
        with pytest.raises(TypeError):
            IMPUTE(rows, cols, vals, 3, pad=None)
    gc.collect()
    assert [sys.getrefcount(a) for a in (rows, cols, vals)] == before


@pytest.mark.parametrize("kwargs", [{}, {"output_dist_bins": 20, "band_factor": 2}])
def test_other_python_threads_run_during_the_pipeline(kwargs):
    rng = np.random.default_rng(0)
    n = 600 if not kwargs else 3000
    k = 10 * n
    rows, cols, vals = triplets(rng.integers(0, n, k), rng.integers(0, n, k), rng.random(k))
    assert_other_threads_progress(
        lambda scale: IMPUTE(rows, cols, vals, n, tol=0.0, pad=3 * scale, **kwargs))
