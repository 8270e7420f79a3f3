"""`rwrimpute.impute` on SciPy and NumPy matrices: the same result as the module called on the
same triplets, the conversions (at most one copy per array), and the errors."""

import numpy as np
import pytest

sp = pytest.importorskip("scipy.sparse")

import rwrimpute  # noqa: E402
from rwrimpute import _native  # noqa: E402
from rwrimpute.api import matrix_triplets  # noqa: E402


def random_map(n=40, nnz=120, seed=0):
    """Both triangles of a random contact map, with repeated positions, as COO parts."""
    rng = np.random.default_rng(seed)
    i = rng.integers(0, n, nnz)
    j = np.minimum(i + rng.integers(0, 8, nnz), n - 1)
    v = rng.integers(1, 5, nnz).astype(np.float64)
    off = i != j
    return (np.r_[i, j[off]], np.r_[j, i[off]], np.r_[v, v[off]]), n


def native(rows, cols, vals, n, **kw):
    return _native.py_impute_chromosome_inner(
        np.asarray(rows, np.uint32), np.asarray(cols, np.uint32), np.asarray(vals, np.float32),
        n, **kw)


def assert_same(out, expected, n):
    assert isinstance(out, sp.coo_array)
    assert out.shape == (n, n) and out.dtype == np.float32
    for got, want in zip((out.row, out.col, out.data), expected):
        np.testing.assert_array_equal(got, want)  # the native order, bit for bit
    assert out.data.tobytes() == expected[2].tobytes()


KWARGS = [{}, {"dist_bins": 5}, {"dist_bins": 4, "band_factor": 2, "pad": 2, "std": 0.5},
          {"rp": 0.3, "tol": 0.001, "dist_bins": 0}]


@pytest.mark.parametrize("kw", KWARGS)
def test_coo_input_keeps_its_entries_and_their_order(kw):
    (i, j, v), n = random_map()
    out = rwrimpute.impute(sp.coo_array((v, (i, j)), shape=(n, n)), **kw)
    native_kw = {k: v for k, v in kw.items() if k != "dist_bins"}
    native_kw["output_dist_bins"] = kw.get("dist_bins", -1)
    assert_same(out, native(i, j, v, n, **native_kw), n)


FORMATS = ["csr_array", "csc_array", "csr_matrix", "coo_matrix", "lil_array", "dok_array",
           "bsr_array", "dense", "dense_int"]


@pytest.mark.parametrize("fmt", FORMATS)
def test_every_format_gives_the_native_result_of_its_entries(fmt):
    (i, j, v), n = random_map(seed=1)
    summed = sp.coo_array((v, (i, j)), shape=(n, n)).tocsr()  # duplicates added
    if fmt.startswith("dense"):
        matrix = summed.toarray().astype(np.int16 if fmt == "dense_int" else np.float64)
    else:
        matrix = getattr(sp, fmt)(summed)
    out = rwrimpute.impute(matrix, dist_bins=6)
    coo = summed.tocoo()
    # Same entries, whichever order a format stores them in: the module's result does not
    # depend on the order of distinct positions.
    assert_same(out, native(coo.row, coo.col, coo.data, n, output_dist_bins=6), n)


@pytest.mark.parametrize("index, value", [
    (np.int32, np.float32), (np.int64, np.float32), (np.int32, np.float64), (np.int64, np.int64),
])
def test_coo_conversion_copies_an_array_only_when_its_type_differs(index, value):
    (i, j, v), n = random_map()
    matrix = sp.coo_array((v.astype(value), (i.astype(index), j.astype(index))), shape=(n, n))
    (rows, cols, vals), size = matrix_triplets(matrix)
    assert size == n
    assert (rows.dtype, cols.dtype, vals.dtype) == (np.uint32, np.uint32, np.float32)
    # Older SciPy releases store small int64 indices as int32; int32 indices are reinterpreted
    # as uint32 without a copy.
    for got, original, kept in zip((rows, cols, vals), (matrix.row, matrix.col, matrix.data),
                                   ((np.int32, np.uint32), (np.int32, np.uint32), (np.float32,))):
        assert np.shares_memory(got, original) is (original.dtype in kept)


def test_csr_conversion_makes_only_the_row_array():
    (i, j, v), n = random_map()
    csr = sp.csr_array(sp.coo_array((v.astype(np.float32), (i, j)), shape=(n, n)))
    matrix = sp.csr_array((csr.data, csr.indices.astype(np.int32), csr.indptr.astype(np.int32)),
                          shape=(n, n))
    assert matrix.indices.dtype == np.int32
    rows, cols, vals = matrix_triplets(matrix)[0]
    assert np.shares_memory(cols, matrix.indices) and np.shares_memory(vals, matrix.data)


def test_misaligned_arrays_are_copied_once_to_aligned_ones():
    # As a Dask worker may receive them: arrays that start at an odd address.
    (i, j, v), n = random_map()

    def misaligned(a):
        raw = np.zeros(a.nbytes + 1, np.uint8)
        out = np.frombuffer(raw.data, a.dtype, a.size, 1)
        out[...] = a
        return out

    matrix = sp.coo_array((misaligned(v.astype(np.float32)), (misaligned(i.astype(np.int32)),
                                                             misaligned(j.astype(np.int32)))),
                          shape=(n, n))
    assert not any(a.flags.aligned for a in (matrix.row, matrix.col, matrix.data))
    (rows, cols, vals), _ = matrix_triplets(matrix)
    assert all(a.flags.aligned and a.flags.c_contiguous for a in (rows, cols, vals))
    assert (rows.dtype, cols.dtype, vals.dtype) == (np.uint32, np.uint32, np.float32)
    assert_same(rwrimpute.impute(matrix), native(i, j, v, n), n)


def test_values_are_rounded_to_float32():
    value = 1.0 + 2.0**-30  # not a float32
    m = sp.coo_array(([value, value], ([0, 1], [1, 0])), shape=(3, 3))
    out = rwrimpute.impute(m)
    assert_same(out, native([0, 1], [1, 0], np.float32([value, value]), 3), 3)


def test_an_empty_map():
    out = rwrimpute.impute(sp.coo_array((5, 5), dtype=np.float32), pad=0)
    assert_same(out, native([], [], [], 5, pad=0), 5)


@pytest.mark.parametrize("matrix, error, words", [
    (np.zeros((3, 4)), ValueError, "square"),
    (sp.csr_array((3, 4)), ValueError, "square"),
    (np.zeros(4), ValueError, "2-D"),
    (np.zeros((2, 2, 2)), ValueError, "2-D"),
    (sp.coo_array((np.ones(1), (np.zeros(1, np.int64), np.zeros(1, np.int64))),
                  shape=(2**32, 2**32)), ValueError, "too many"),
    (np.zeros((3, 3), complex), TypeError, "complex"),
    (sp.csr_array(np.eye(3, dtype=np.complex64)), TypeError, "complex"),
    (np.array([["a", "b"], ["c", "d"]]), TypeError, "real numbers"),
    (np.zeros((2, 2), dtype=object), TypeError, "real numbers"),
    (np.eye(2, dtype=bool), TypeError, "real numbers"),
])
def test_bad_matrices_are_refused_before_the_native_call(matrix, error, words):
    with pytest.raises(error, match=words):
        rwrimpute.impute(matrix)


def test_the_largest_size_is_accepted():
    n = 2**32 - 1
    m = sp.coo_array((np.ones(0), (np.zeros(0, np.int64), np.zeros(0, np.int64))), shape=(n, n))
    assert matrix_triplets(m)[1] == n
