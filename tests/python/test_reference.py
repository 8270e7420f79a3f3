"""The module against its NumPy twin (reference.py), bit for bit, on seeded random cases of the
sparse walk and of the whole imputation (dense and banded), across pool sizes; and the twin
itself against the worked examples it must reproduce."""

import itertools
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference as ref  # noqa: E402

from rwrimpute import _native  # noqa: E402

F32 = np.float32
NAN = float("nan")


# --- comparison -----------------------------------------------------------------------------

def bits(a):
    return np.ascontiguousarray(a, dtype=F32).view(np.uint32)


def assert_same_floats(got, want, what="values"):
    """Bit for bit, -0.0 included, except that any NaN matches any NaN: when both operands of
    an addition are NaN, IEEE 754 leaves open whose sign and payload the sum carries, and
    compilers (and NumPy's loops) swap the operands of a commutative operation freely."""
    got, want = np.asarray(got), np.asarray(want)
    got_bits, want_bits = bits(got), bits(want)
    assert got_bits.shape == want_bits.shape, f"{what}: {got_bits.shape} != {want_bits.shape}"
    differ = (got_bits != want_bits) & ~(np.isnan(got) & np.isnan(want))
    bad = np.flatnonzero(differ)
    if len(bad):
        k = bad[0]
        raise AssertionError(
            f"{what}: {len(bad)} of {len(got_bits)} differ; first at {k}: got {got[k]!r} "
            f"(0x{got_bits[k]:08x}), want {want[k]!r} (0x{want_bits[k]:08x})")


def assert_same_triplets(got, want):
    assert isinstance(got, tuple) and len(got) == 3
    for name, g, w in zip(("rows", "cols"), got[:2], want[:2]):
        assert g.dtype == np.uint32, name
        assert g.shape == w.shape, f"{name}: {g.shape} != {w.shape}"
        np.testing.assert_array_equal(g, w, err_msg=name)
    assert got[2].dtype == np.float32
    assert_same_floats(got[2], want[2])


def compare(name, args, kwargs):
    """Runs one entry in the module and in the twin and compares them: the same triplets, or
    the same failure message."""
    try:
        want = getattr(ref, name)(*args, **kwargs)
    except ref.NativeFailure as failure:
        with pytest.raises(BaseException) as caught:  # noqa: B017 - the module's class
            getattr(_native, name)(*args, **kwargs)
        assert not isinstance(caught.value, Exception)
        assert str(caught.value) == str(failure)
        return None
    assert_same_triplets(getattr(_native, name)(*args, **kwargs), want)
    return want


# --- inputs ---------------------------------------------------------------------------------

def random_matrix(seed, n, density, kind, near_diagonal=False):
    """Triplet arrays of an n x n matrix. `kind` picks the values: "positive", "counts",
    "signed", "zeros" (stored zeros, -0.0 and cancelling repeats), "specials" (a NaN or
    infinity among positive values), "large" (values that overflow in a walk), "empty".
    Some positions are repeated; the arrays sometimes differ in length."""
    rng = np.random.default_rng(seed)
    if kind == "empty" or n == 0:
        return (np.zeros(0, np.uint32), np.zeros(0, np.uint32), np.zeros(0, F32))
    count = max(1, int(round(density * n * n)))
    rows = rng.integers(0, n, count)
    if near_diagonal:
        cols = np.clip(rows + np.round(rng.standard_normal(count) * 2.5).astype(np.int64), 0, n - 1)
    else:
        cols = rng.integers(0, n, count)
    scale = 1.0 / max(1.0, density * n)
    if kind == "counts":
        vals = rng.integers(1, 6, count).astype(np.float64)
    elif kind == "signed":
        vals = rng.uniform(-1.0, 1.0, count) * scale
    elif kind == "large":
        vals = rng.uniform(0.5, 4.0, count) * 1e6
    else:
        vals = rng.uniform(0.0, 1.0, count) * scale
    vals = vals.astype(F32)
    if kind == "zeros":
        vals[rng.random(count) < 0.3] = 0.0
        vals[rng.random(count) < 0.2] = -0.0
    if kind == "specials":
        vals[rng.integers(0, count, 2)] = rng.choice([NAN, np.inf, -np.inf], 2)

    repeat = rng.random(count) < 0.15
    rows = np.concatenate([rows, rows[repeat]])
    cols = np.concatenate([cols, cols[repeat]])
    extra = vals[repeat]
    if kind == "zeros":
        extra = -extra  # repeats that cancel to a stored zero
    else:
        extra = (extra * F32(rng.uniform(0.5, 1.5))).astype(F32)
    vals = np.concatenate([vals, extra])
    order = rng.permutation(len(rows))
    rows, cols, vals = rows[order].astype(np.uint32), cols[order].astype(np.uint32), vals[order]

    longer = rng.integers(0, 4)  # 0: none; otherwise one array is longer than the others
    if longer == 1:
        rows = np.concatenate([rows, np.array([n + 7], np.uint32)])  # ignored, though too big
    elif longer == 2:
        cols = np.concatenate([cols, np.array([n + 7], np.uint32)])
    elif longer == 3:
        vals = np.concatenate([vals, np.array([NAN], F32)])
    return rows, cols, vals


def case_id(params):
    return "-".join(f"{k}{v}" for k, v in params.items() if k != "seed")


RPS = [0.5, 0.15, 1.0, 0.0, NAN]
TOLS = [0.01, 0.0, -1.0, 1e-6, NAN]
DENSITIES = [0.02, 0.1, 0.3, 0.7, 1.0]
WALK_KINDS = ["positive", "signed", "zeros", "specials", "large", "empty", "counts"]
IMPUTE_KINDS = ["counts", "positive", "signed", "zeros", "specials", "empty"]


def walk_cases():
    rng = np.random.default_rng(20240611)
    cases = []
    for (rp, tol), n_iter in itertools.product(itertools.product(RPS, TOLS), [0, 1, 3, 30]):
        cases.append(dict(n=int(rng.integers(1, 61)), d=float(rng.choice(DENSITIES)),
                          kind=str(rng.choice(WALK_KINDS, p=[.25, .2, .15, .1, .05, .05, .2])),
                          rp=rp, tol=tol, it=n_iter, seed=int(rng.integers(2 ** 32))))
    # Empty matrices, and matrices of more than one 8192-element block.
    for rp, n_iter in itertools.product([0.5, 1.0], [0, 30]):
        cases.append(dict(n=0, d=0.0, kind="empty", rp=rp, tol=0.01, it=n_iter, seed=0))
    for n, d, tol in [(100, 0.05, 0.0), (128, 0.02, 0.01), (97, 0.3, 1e-6)]:
        cases.append(dict(n=n, d=d, kind="signed", rp=0.15, tol=tol, it=30,
                          seed=int(rng.integers(2 ** 32))))
    return cases


def impute_cases():
    rng = np.random.default_rng(777)
    cases = []
    for band_factor, dist_kind in itertools.product([0, 1, 2, 3], range(7)):
        for _ in range(5):
            n = int(rng.integers(1, 81))
            dist = [-1, 0, 1, 3, 10, n - 1, n][dist_kind]
            kind = str(rng.choice(IMPUTE_KINDS, p=[.3, .2, .2, .12, .06, .12]))
            cases.append(dict(n=n, d=float(rng.choice(DENSITIES[:4])), kind=kind,
                              pad=int(rng.choice([-1, 0, 1, 2, 3])),
                              std=float(rng.choice([1.0, 0.4, 0.0, -1.0, 2.5])),
                              rp=float(rng.choice([0.5, 0.5, 0.15, 1.0, 0.0, NAN])),
                              tol=float(rng.choice(TOLS, p=[.4, .2, .1, .2, .1])),
                              dist=dist, bf=band_factor, near=bool(rng.random() < 0.5),
                              seed=int(rng.integers(2 ** 32))))
    # A NaN window, an empty matrix (smoothing refuses it or is skipped), and larger
    # matrices whose walk buffers span several 8192-element blocks.
    cases.append(dict(n=12, d=0.3, kind="counts", pad=1, std=NAN, rp=0.5, tol=0.01, dist=3,
                      bf=1, near=False, seed=5))
    for pad, std, rp in [(1, 1.0, 0.5), (0, 1.0, 1.0), (0, 1.0, 0.5), (2, -1.0, 1.0)]:
        cases.append(dict(n=0, d=0.0, kind="empty", pad=pad, std=std, rp=rp, tol=0.01,
                          dist=-1, bf=0, near=False, seed=0))
    for n, dist, bf, tol in [(100, 8, 0, 0.0), (1100, 3, 2, 0.0), (1500, 2, 1, 1e-6)]:
        cases.append(dict(n=n, d=4.0 / n, kind="counts", pad=1, std=1.0, rp=0.5, tol=tol,
                          dist=dist, bf=bf, near=True, seed=int(rng.integers(2 ** 32))))
    return cases


def walk_call(case):
    args = random_matrix(case["seed"], case["n"], case["d"], case["kind"]) + (case["n"],)
    return args, dict(rp=case["rp"], tol=case["tol"], n_iter=case["it"])


def impute_call(case):
    matrix = random_matrix(case["seed"], case["n"], case["d"], case["kind"], case["near"])
    return matrix + (case["n"],), dict(pad=case["pad"], std=case["std"], rp=case["rp"],
                                       tol=case["tol"], output_dist_bins=case["dist"],
                                       band_factor=case["bf"])


WALK_CASES = walk_cases()
IMPUTE_CASES = impute_cases()


# --- the module against the twin ------------------------------------------------------------

@pytest.mark.parametrize("case", WALK_CASES, ids=[case_id(c) for c in WALK_CASES])
def test_walk_matches_reference(case):
    compare("py_random_walk_cpu_csr", *walk_call(case))


@pytest.mark.parametrize("case", IMPUTE_CASES, ids=[case_id(c) for c in IMPUTE_CASES])
def test_imputation_matches_reference(case):
    compare("py_impute_chromosome_inner", *impute_call(case))


def test_tables_reach_both_walk_paths_and_the_failures():
    """Guards the generated tables against drifting into one path only."""
    plans = [ref.walk_plan(c["n"], c["dist"], c["bf"])[1] for c in IMPUTE_CASES]
    full = [h == c["n"] - 1 for h, c in zip(plans, IMPUTE_CASES) if h is not None]
    assert sum(full) >= 5 and len(full) - sum(full) >= 10
    assert plans.count(None) >= 60
    assert any(c["pad"] > 0 and c["std"] > 0 and c["n"] > 1 for c in IMPUTE_CASES)
    assert any(c["n"] == 0 and c["pad"] > 0 and c["std"] > 0 for c in IMPUTE_CASES)
    assert any(c["n"] == 0 and c["rp"] != 1.0 and c["it"] > 0 for c in WALK_CASES)


def nudge_up(x):
    return F32(np.nextafter(F32(x), F32(np.inf)))


@pytest.mark.parametrize("n, density, seed", [(20, 0.3, 1), (120, 0.05, 2)])
def test_walk_stops_strictly_below_the_measured_distance(n, density, seed):
    """A tolerance equal to an iteration's distance does not stop there; the next float up
    does. This pins the measure to its last bit, grouping of the block sums included."""
    rows, cols, vals = random_matrix(seed, n, density, "signed")
    trace = []
    with np.errstate(all="ignore"):
        ref.random_walk_cpu(ref.triplets_to_csr(rows, cols, vals, n), F32(0.15), F32(-1), 30,
                            trace)
    k = 3
    assert trace[k] < min(trace[:k])
    results = []
    for tol in (trace[k], nudge_up(trace[k])):
        results.append(compare("py_random_walk_cpu_csr", (rows, cols, vals, n),
                               dict(rp=0.15, tol=float(tol))))
    assert not np.array_equal(bits(results[0][2]), bits(results[1][2]))


@pytest.mark.parametrize("n, dist, band_factor", [(110, -1, 0), (1100, 3, 2)])
def test_imputation_stops_strictly_below_the_measured_distance(n, dist, band_factor):
    rows, cols, vals = random_matrix(9, n, 4.0 / n, "counts", near_diagonal=True)
    trace = []
    with np.errstate(all="ignore"):
        p = ref.transition_matrix(rows, cols, vals, n)
        h = ref.walk_plan(n, dist, band_factor)[1]
        if h is None:
            ref.random_walk_cpu(p, F32(0.5), F32(-1), 30, trace)
        else:
            ref.random_walk_banded(p, h, F32(0.5), F32(-1), trace)
    assert (h is None) == (band_factor == 0)
    k = 2
    assert trace[k] < min(trace[:k])
    results = []
    for tol in (trace[k], nudge_up(trace[k])):
        results.append(compare("py_impute_chromosome_inner", (rows, cols, vals, n),
                               dict(tol=float(tol), output_dist_bins=dist,
                                    band_factor=band_factor)))
    assert not np.array_equal(bits(results[0][2]), bits(results[1][2]))


# --- worked examples ------------------------------------------------------------------------

def u32(values):
    return np.array(values, dtype=np.uint32)


def f32(values):
    return np.array(values, dtype=F32)


EXAMPLES = [
    ("py_random_walk_cpu_csr", (u32([0, 1]), u32([1, 0]), f32([1, 1]), 2), {},
     ([0, 0, 1, 1], [0, 1, 0, 1], [0.33203125, 0.66796875, 0.66796875, 0.33203125])),
    ("py_random_walk_cpu_csr", (u32([0, 1]), u32([1, 0]), f32([1, 1]), 2), dict(n_iter=3),
     ([0, 0, 1, 1], [0, 1, 0, 1], [0.375, 0.625, 0.625, 0.375])),
    ("py_random_walk_cpu_csr", (u32([1, 0, 0]), u32([0, 1, 1]), f32([2, 3, 4]), 2),
     dict(rp=1.0), ([0, 1], [1, 0], [7.0, 2.0])),
    ("py_impute_chromosome_inner", (u32([0]), u32([1]), f32([1]), 2), dict(pad=0),
     ([0, 1], [1, 1], [0.577350259, 0.666666627])),
    ("py_impute_chromosome_inner", (u32([0, 1]), u32([1, 2]), f32([1, 1]), 3),
     dict(pad=0, output_dist_bins=1, band_factor=1),
     ([0, 1, 2], [1, 2, 2], [0.577350259, 0.471404493, 0.666666627])),
    ("py_impute_chromosome_inner", (u32([0, 1]), u32([1, 2]), f32([1, 1]), 3),
     dict(pad=0, output_dist_bins=1),
     ([0, 1, 2], [1, 2, 2], [0.408248276, 0.436435759, 0.571428537])),
]


@pytest.mark.parametrize("implementation", [ref, _native], ids=["reference", "module"])
@pytest.mark.parametrize("name, args, kwargs, expected", EXAMPLES)
def test_worked_examples(implementation, name, args, kwargs, expected):
    rows, cols, vals = getattr(implementation, name)(*args, **kwargs)
    np.testing.assert_array_equal(rows, expected[0])
    np.testing.assert_array_equal(cols, expected[1])
    assert_same_floats(vals, f32(expected[2]))


def test_reference_walk_example_distances():
    a = ref.triplets_to_csr(u32([0, 1]), u32([1, 0]), f32([1, 1]), 2)
    trace = []
    ref.random_walk_cpu(a, F32(0.5), F32(0.01), 30, trace)
    assert_same_floats(f32(trace), f32([2.0 ** -k for k in range(8)]))


def test_reference_walk_intermediates_of_the_imputation_examples():
    p = ref.transition_matrix(u32([0, 1]), u32([1, 2]), f32([1, 1]), 3, pad=0)
    assert ref.walk_plan(3, 1, 1) == (1, 1) and ref.walk_plan(3, 1, 0) == (1, None)
    trace = []
    band = ref.random_walk_banded(p, 1, F32(0.5), F32(0.01), trace)
    assert len(trace) == 2
    # Slot k of row i holds (i, i - 1 + k); (0, 2) lies outside the band.
    assert_same_floats(band.ravel(), f32([0, 0, 0.5, 0, 0, 1, 0, 1, 0]))
    trace = []
    dense = ref.random_walk_cpu(p, F32(0.5), F32(0.01), 30, trace)
    assert len(trace) == 2
    assert_same_floats(dense.ravel(), f32([0, 0.5, 0.5, 0, 0, 1, 0, 0, 1]))


@pytest.mark.parametrize("pad, std, weights", [
    (1, 1.0, [0.274069, 0.451863, 0.274069]),
    (2, 1.0, [0.054489, 0.244201, 0.402620, 0.244201, 0.054489]),
    (1, 0.4, [1.0]),
])
def test_reference_example_windows(pad, std, weights):
    w = ref.gaussian_window(pad, F32(std))
    assert w.dtype == F32
    np.testing.assert_array_equal(np.round(w.astype(np.float64), 6), weights)


def test_reference_reflect_index_examples():
    np.testing.assert_array_equal(ref.reflect_index(np.arange(-2, 7), 5), [2, 1, 0, 1, 2, 3, 4, 3, 2])
    np.testing.assert_array_equal(ref.reflect_index(np.arange(-1, 4), 2), [1, 0, 1, 0, 1])
    np.testing.assert_array_equal(ref.reflect_index(np.arange(-3, 4), 3), [1, 2, 1, 0, 1, 2, 1])
    np.testing.assert_array_equal(ref.reflect_index(np.arange(-3, 4), 1), [0] * 7)


def test_reference_assembly_keeps_input_order_of_repeats_and_stored_zeros():
    # In float32 (1 + 1e8) - 1e8 is 0 but (1e8 - 1e8) + 1 is 1: the sum of a repeated
    # position shows the order in which its members were added.
    a = ref.triplets_to_csr(u32([2, 0, 0, 1, 0]), u32([0, 1, 1, 1, 1]),
                            f32([5.0, 1.0, 1e8, 0.0, -1e8]), 3)
    np.testing.assert_array_equal(a.indptr, [0, 1, 2, 3])
    np.testing.assert_array_equal(a.indices, [1, 1, 0])
    assert_same_floats(a.data, f32([0.0, 0.0, 5.0]))
    b = ref.triplets_to_csr(u32([0, 0, 0]), u32([1, 1, 1]), f32([1e8, -1e8, 1.0]), 2)
    assert_same_floats(b.data, f32([1.0]))


def test_reference_measure_adds_blocks_sequentially():
    """The measure must not be NumPy's pairwise sum: on this run the two differ."""
    rng = np.random.default_rng(3)
    a = rng.standard_normal(3 * ref.BLOCK + 5).astype(F32)
    b = np.zeros_like(a)
    total = 0.0
    for begin in range(0, len(a), ref.BLOCK):
        part = 0.0
        for x in a[begin:begin + ref.BLOCK].astype(np.float64):
            part += x * x
        total += part
    assert ref.frobenius_diff(a, b) == F32(np.sqrt(total))


# --- pool sizes -----------------------------------------------------------------------------

CHILD = """
    import hashlib, json, os, sys
    import numpy as np
    from rwrimpute import _native

    def threads():
        try:
            return len(os.listdir("/proc/self/task"))
        except OSError:
            return -1

    before = threads()
    inputs = np.load(sys.argv[1])
    calls = json.loads(open(sys.argv[2]).read())
    digests = []
    for k, (name, kwargs) in enumerate(calls):
        out = getattr(_native, name)(inputs[f"r{k}"], inputs[f"c{k}"], inputs[f"v{k}"],
                                     int(inputs[f"n{k}"]), **kwargs)
        digests.append(hashlib.sha256(b"".join(a.tobytes() for a in out)).hexdigest())
    print(json.dumps(dict(digests=digests, new_threads=threads() - before if before > 0 else -1)))
"""

THREAD_CASES = [
    ("py_random_walk_cpu_csr", dict(n=150, d=0.05, kind="signed", rp=0.15, tol=0.0, it=30,
                                    seed=11)),
    ("py_random_walk_cpu_csr", dict(n=40, d=0.3, kind="specials", rp=0.5, tol=0.01, it=30,
                                    seed=12)),
    ("py_impute_chromosome_inner", dict(n=120, d=0.05, kind="counts", pad=2, std=1.0, rp=0.5,
                                        tol=0.0, dist=10, bf=0, near=True, seed=13)),
    ("py_impute_chromosome_inner", dict(n=1500, d=0.003, kind="counts", pad=1, std=1.0,
                                        rp=0.5, tol=0.0, dist=3, bf=2, near=True, seed=14)),
]


def test_results_do_not_depend_on_the_pool_size(tmp_path):
    inputs, calls, expected = {}, [], []
    for k, (name, case) in enumerate(THREAD_CASES):
        args, kwargs = (walk_call if name == "py_random_walk_cpu_csr" else impute_call)(case)
        inputs.update({f"r{k}": args[0], f"c{k}": args[1], f"v{k}": args[2], f"n{k}": args[3]})
        calls.append((name, kwargs))
        expected.append(getattr(ref, name)(*args, **kwargs))
    np.savez(tmp_path / "inputs.npz", **inputs)
    (tmp_path / "calls.json").write_text(json.dumps(calls))

    import hashlib
    want = [hashlib.sha256(b"".join(a.tobytes() for a in out)).hexdigest() for out in expected]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    for threads in (1, 2, 16):
        env["RWRIMPUTE_NUM_THREADS"] = str(threads)
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD),
                               str(tmp_path / "inputs.npz"), str(tmp_path / "calls.json")],
                              env=env, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        report = json.loads(done.stdout)
        if report["new_threads"] >= 0:
            assert report["new_threads"] == threads, "the pool did not take the requested size"
        assert report["digests"] == want, f"{threads} threads"
