"""Property tests: whatever the arguments, a call either returns well-formed triplets or raises
one of the documented exceptions; it never crashes or corrupts the module."""

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from rwrimpute import _native
from conftest import internal_error_type

INTERNAL = internal_error_type()
ALLOWED = (TypeError, OverflowError, MemoryError, INTERNAL)
N_MAX = 12


@st.composite
def arrays(draw):
    """Mostly the right kinds of arrays, sometimes wrong dtypes, dimensions or strides."""
    dtype = draw(st.sampled_from([np.uint32, np.uint32, np.float32, np.float32, np.int64,
                                  np.float64, ">u4"]))
    length = draw(st.integers(0, 20))
    if np.dtype(dtype).kind == "f":
        data = draw(st.lists(st.floats(width=32, allow_nan=True, allow_infinity=True),
                             min_size=length, max_size=length))
    else:
        data = draw(st.lists(st.integers(0, N_MAX + 1), min_size=length, max_size=length))
    a = np.array(data, dtype=dtype)
    shape = draw(st.sampled_from(["flat", "flat", "flat", "strided", "2d"]))
    if shape == "strided":
        a = np.repeat(a, 2)[::2]
    elif shape == "2d":
        a = a.reshape(1, -1)
    return a


scalars = st.one_of(st.integers(-3, N_MAX), st.integers(-2**70, 2**70),
                    st.floats(allow_nan=True), st.none(), st.text(max_size=3),
                    st.booleans())
sizes = st.one_of(st.integers(0, N_MAX), st.sampled_from([2**33, 2**64 - 1, -1, 2**64]))


def check_result(out):
    rows, cols, vals = out
    assert rows.dtype == np.uint32 and cols.dtype == np.uint32 and vals.dtype == np.float32
    assert len(rows) == len(cols) == len(vals)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(arrays(), arrays(), arrays(), sizes,
       st.dictionaries(st.sampled_from(["rp", "tol", "n_iter", "bogus"]), scalars, max_size=3))
def test_walk_never_crashes(rows, cols, vals, n, kwargs):
    # keep the iteration count small: a NaN tol never stops the walk
    if isinstance(kwargs.get("n_iter"), int) and kwargs["n_iter"] > 100:
        kwargs["n_iter"] = 100
    try:
        check_result(_native.py_random_walk_cpu_csr(rows, cols, vals, n, **kwargs))
    except ALLOWED:
        pass


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(arrays(), arrays(), arrays(), sizes,
       st.dictionaries(st.sampled_from(["pad", "std", "rp", "tol", "output_dist_bins",
                                        "band_factor"]), scalars, max_size=4))
def test_impute_never_crashes(rows, cols, vals, n, kwargs):
    # keep the smoothing window small: a huge finite window is valid but slow
    for key in ("pad", "std"):
        value = kwargs.get(key)
        if isinstance(value, (int, float)) and not isinstance(value, bool) and (
                value != value or abs(value) > 5):
            kwargs[key] = 1
    try:
        out = _native.py_impute_chromosome_inner(rows, cols, vals, n, **kwargs)
    except ALLOWED:
        return
    check_result(out)
    assert np.all(out[0] <= out[1])
