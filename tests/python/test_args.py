"""Argument matching, the five conversions, their order, the contiguity check, and arrays not
aligned for their type."""

import numpy as np
import pytest

from rwrimpute import _native
from conftest import triplets

WALK = _native.py_random_walk_cpu_csr
IMPUTE = _native.py_impute_chromosome_inner
THREADS = _native.set_num_threads
R, C, V = triplets([0, 1], [1, 0], [1.0, 1.0])
EXPECTED_ARRAY = "one-dimensional numpy.ndarray of the required dtype"


@pytest.mark.parametrize("call, message", [
    (lambda: WALK(R, C), "py_random_walk_cpu_csr() missing 2 required positional arguments: "
                         "'vals' and 'n'"),
    (lambda: WALK(R), "py_random_walk_cpu_csr() missing 3 required positional arguments: "
                      "'cols', 'vals', and 'n'"),
    (lambda: WALK(), "py_random_walk_cpu_csr() missing 4 required positional arguments: "
                     "'rows', 'cols', 'vals', and 'n'"),
    (lambda: WALK(R, C, V), "py_random_walk_cpu_csr() missing 1 required positional argument: "
                            "'n'"),
    (lambda: WALK(R, n=2, vals=V), "py_random_walk_cpu_csr() missing 1 required positional "
                                   "argument: 'cols'"),
    (lambda: WALK(R, C, V, 2, 0.5, 0.01, 30, 1),
     "py_random_walk_cpu_csr() takes from 4 to 7 positional arguments but 8 were given"),
    (lambda: IMPUTE(R, C, V, 2, 1, 1.0, 0.5, 0.01, -1, 0, 9),
     "py_impute_chromosome_inner() takes from 4 to 10 positional arguments but 11 were given"),
    (lambda: THREADS(1, 2), "set_num_threads() takes 1 positional arguments but 2 were given"),
    (lambda: THREADS(), "set_num_threads() missing 1 required positional argument: 'n'"),
    (lambda: WALK(R, C, V, 2, rows=R),
     "py_random_walk_cpu_csr() got multiple values for argument 'rows'"),
    (lambda: WALK(R, C, V, n=2, rp=0.5, **{"n_iter": 3, "bogus": 1}),
     "py_random_walk_cpu_csr() got an unexpected keyword argument 'bogus'"),
    (lambda: IMPUTE(R, C, V, 2, band=1),
     "py_impute_chromosome_inner() got an unexpected keyword argument 'band'"),
    (lambda: THREADS(2, n=2), "set_num_threads() got multiple values for argument 'n'"),
    # too many positional arguments are reported before keyword problems
    (lambda: THREADS(1, 2, bogus=3),
     "set_num_threads() takes 1 positional arguments but 2 were given"),
])
def test_matching_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == message


def test_every_parameter_can_be_passed_by_keyword():
    out = WALK(rows=R, cols=C, vals=V, n=2, rp=0.5, tol=0.01, n_iter=3)
    assert out[2].tolist() == [0.375, 0.625, 0.625, 0.375]
    out = IMPUTE(rows=R, cols=C, vals=V, n=2, pad=0, std=1.0, rp=0.5, tol=0.01,
                 output_dist_bins=-1, band_factor=0)
    assert len(out) == 3


class Subclass(np.ndarray):
    pass


def _bad_arrays():
    u = np.array([0, 1], dtype=np.uint32)
    return [
        ([0, 1], "list"),
        ((0, 1), "tuple"),
        (u.astype(np.int32), "ndarray"),
        (u.astype(np.int64), "ndarray"),
        (u.astype(np.uint64), "ndarray"),
        (u.astype(">u4"), "ndarray"),  # non-native byte order
        (u.reshape(1, 2), "ndarray"),  # two dimensions, one of them 1
        (np.uint32(0), "uint32"),  # a NumPy scalar is not an array
        (np.array(0, dtype=np.uint32), "ndarray"),  # zero dimensions
    ]


@pytest.mark.parametrize("value, type_name", _bad_arrays())
@pytest.mark.parametrize("position, name", [(0, "rows"), (1, "cols")])
def test_index_array_rejections(value, type_name, position, name):
    args = [R, C, V, 2]
    args[position] = value
    with pytest.raises(TypeError) as info:
        WALK(*args)
    assert str(info.value) == (f"argument '{name}': '{type_name}' object cannot be converted "
                               f"to '{EXPECTED_ARRAY}'")


@pytest.mark.parametrize("value", [V.astype(np.float64), V.astype(">f4"), V.astype(np.float16),
                                   R, V.reshape(2, 1)])
def test_value_array_rejections(value):
    with pytest.raises(TypeError, match=r"^argument 'vals': 'ndarray' object cannot be converted"):
        IMPUTE(R, C, value, 2)


def test_accepted_arrays():
    # a subclass of ndarray, uintc (the same element type as uint32), the same object twice
    sub = R.view(Subclass)
    assert WALK(sub, C.astype(np.uintc), V, 2, n_iter=3)[2].tolist() == [0.375, 0.625, 0.625,
                                                                          0.375]
    same = np.array([0, 1], dtype=np.uint32)
    rows, cols, vals = WALK(same, same, V, 2, rp=1.0)
    assert rows.tolist() == [0, 1] and cols.tolist() == [0, 1]


def test_contiguity_is_checked_after_every_conversion():
    strided = np.arange(4, dtype=np.uint32)[::2]
    with pytest.raises(TypeError) as info:
        WALK(strided, C, V, 2)
    assert str(info.value) == "The given array is not contiguous"
    # a bad n_iter is reported before the non-contiguous array
    with pytest.raises(TypeError, match=r"^argument 'n_iter': "):
        WALK(strided, C, V, 2, n_iter=1.5)
    # and a bad pad before a non-contiguous vals
    with pytest.raises(OverflowError):
        IMPUTE(R, C, np.ones(4, np.float32)[::2], 2, pad=2**31)
    # vals is checked last: a strided rows is the one reported
    with pytest.raises(TypeError, match="not contiguous"):
        IMPUTE(R, C, np.ones(4, np.float32)[::2], 2)
    # a single element is contiguous whatever its stride
    one = np.arange(4, dtype=np.uint32)[1:2:2]
    WALK(one - 1, one - 1, np.ones(1, np.float32), 1, rp=1.0)


def _misaligned(a):
    """A copy of `a` whose data starts one byte past the buffer's start, so at an address that
    is not a multiple of the element size (as an array unpickled from a byte stream may)."""
    out = np.frombuffer(bytearray(a.nbytes + 1), a.dtype, a.size, offset=1)
    out[...] = a
    assert out.flags.c_contiguous and not out.flags.aligned
    assert out.ctypes.data % a.itemsize != 0
    return out


@pytest.mark.parametrize("call", [
    lambda r, c, v: IMPUTE(r, c, v, 9, pad=1, output_dist_bins=5),
    lambda r, c, v: WALK(r, c, v, 9, n_iter=5),
], ids=["impute", "walk"])
@pytest.mark.parametrize("moved", [[0], [1], [2], [0, 1, 2]], ids=["rows", "cols", "vals", "all"])
def test_misaligned_arrays_give_the_aligned_results(call, moved):
    rng = np.random.default_rng(11)
    rows, cols = rng.integers(0, 9, (2, 40))
    off = rows != cols  # diagonal entries do not count in an imputation: every entry matters
    aligned = list(triplets(rows[off], cols[off], rng.random(off.sum()) + 0.5))
    inputs = list(aligned)
    for k in moved:
        inputs[k] = _misaligned(aligned[k])
    before = [a.tobytes() for a in inputs]
    want = call(*aligned)
    got = call(*inputs)
    assert len(want[0]) > 9  # enough non-zero entries that a misread index or value shows
    for g, w in zip(got, want):
        assert g.dtype == w.dtype and g.tobytes() == w.tobytes()
    assert [a.tobytes() for a in inputs] == before


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BadIndex:
    def __index__(self):
        raise TypeError("no index here") from KeyError("the cause")


class SubTypeError(TypeError):
    pass


class OddIndex:
    def __index__(self):
        raise SubTypeError("a subclass passes unchanged")


@pytest.mark.parametrize("n, error, message", [
    (-1, OverflowError, None),
    (2**64, OverflowError, None),
    (2.0, TypeError, "argument 'n': 'float' object cannot be interpreted as an integer"),
    ("2", TypeError, "argument 'n': 'str' object cannot be interpreted as an integer"),
    (None, TypeError, "argument 'n': 'NoneType' object cannot be interpreted as an integer"),
    (BadIndex(), TypeError, "argument 'n': no index here"),
    (OddIndex(), SubTypeError, "a subclass passes unchanged"),
])
def test_unsigned_conversion_errors(n, error, message):
    with pytest.raises(error) as info:
        WALK(R, C, V, n)
    assert type(info.value) is error
    if message is None:
        assert "argument 'n'" not in str(info.value)
    else:
        assert str(info.value) == message
    if isinstance(n, BadIndex):
        assert isinstance(info.value.__cause__, KeyError)


@pytest.mark.parametrize("n", [2, True + 1, Index(2), np.uint64(2), np.int8(2)])
def test_unsigned_conversion_accepts_ints_and_index(n):
    assert WALK(R, C, V, n, n_iter=Index(3))[2].tolist() == [0.375, 0.625, 0.625, 0.375]


def test_bool_is_an_int():
    # n = True is the 1 x 1 matrix; rows/cols 0 only
    out = WALK(*triplets([0], [0], [2.0]), True, rp=1.0)
    assert out[2].tolist() == [2.0]


@pytest.mark.parametrize("kwargs, error, message", [
    ({"pad": 2**31}, OverflowError, "out of range integral type conversion attempted"),
    ({"pad": -2**31 - 1}, OverflowError, "out of range integral type conversion attempted"),
    ({"band_factor": 2**40}, OverflowError, "out of range integral type conversion attempted"),
    ({"pad": 2**63}, OverflowError, None),  # the interpreter's own message
    ({"pad": 1.5}, TypeError, "argument 'pad': 'float' object cannot be interpreted as an "
                              "integer"),
    ({"output_dist_bins": None}, TypeError, "argument 'output_dist_bins': 'NoneType' object "
                                            "cannot be interpreted as an integer"),
    ({"rp": "0.5"}, TypeError, "argument 'rp': must be real number, not str"),
    ({"std": None}, TypeError, "argument 'std': must be real number, not NoneType"),
    ({"tol": [0.1]}, TypeError, "argument 'tol': must be real number, not list"),
])
def test_signed_and_float_conversion_errors(kwargs, error, message):
    with pytest.raises(error) as info:
        IMPUTE(R, C, V, 2, **kwargs)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
    else:
        assert "argument" not in str(info.value)


@pytest.mark.parametrize("kwargs", [
    {"pad": 2**31 - 1, "std": 0.0, "rp": 1}, {"pad": -2**31, "rp": -1.0}, {"tol": 1e300},
    {"std": Index(1)}, {"rp": np.float64(0.5)}, {"output_dist_bins": Index(1), "band_factor": 1},
])
def test_accepted_scalars(kwargs):
    rows, cols, vals = IMPUTE(R, C, V, 2, **kwargs)
    assert rows.dtype == np.uint32 and vals.dtype == np.float32


def test_conversions_run_in_signature_order():
    # the first failing conversion is reported: rows before n, n before rp, rp before n_iter
    with pytest.raises(TypeError, match="^argument 'rows'"):
        WALK([0], C, V, -1)
    with pytest.raises(OverflowError):
        WALK(R, C, V, -1, rp="x")
    with pytest.raises(TypeError, match="^argument 'rp'"):
        WALK(R, C, V, 2, rp="x", n_iter=-1)
    with pytest.raises(TypeError, match="^argument 'vals'"):
        IMPUTE(R, C, R, 2, pad="x")
