"""set_num_threads and the process-wide worker pool, each case in a fresh interpreter."""

import os

import pytest

from conftest import run_python

# Prelude of every child: a walk that runs parallel loops, one that runs none (rp = 1), and
# the number of threads this process has besides the ones it had at start.
PRELUDE = """
import os, sys
import numpy as np
from rwrimpute import _native
BASE = len(os.listdir("/proc/self/task"))
def extra_threads():
    return len(os.listdir("/proc/self/task")) - BASE
R = np.array([0, 1], np.uint32); C = np.array([1, 0], np.uint32)
V = np.array([1, 1], np.float32)
def walk(**kw):
    return _native.py_random_walk_cpu_csr(R, C, V, 2, **kw)[2].tolist()
def impute(**kw):
    return _native.py_impute_chromosome_inner(R, C, V, 2, **kw)[2].tolist()
EXPECTED = [0.33203125, 0.66796875, 0.66796875, 0.33203125]
"""

CPUS = os.sysconf("SC_NPROCESSORS_ONLN")
# NumPy's BLAS keeps its own threads (and stops them around fork): one thread, so that the
# thread counts below are those of the worker pool.
NO_ENV = {"RWRIMPUTE_NUM_THREADS": None, "OMP_NUM_THREADS": None, "OPENBLAS_NUM_THREADS": "1",
          "MKL_NUM_THREADS": "1"}


def run(body, env=None):
    proc = run_python(PRELUDE + body, env={**NO_ENV, **(env or {})})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout.split()


@pytest.mark.parametrize("body, env, expected", [
    # fresh process: the first call builds, later ones change nothing
    ("print(_native.set_num_threads(2), _native.set_num_threads(5), extra_threads())",
     None, ["True", "False", "2"]),
    # a walk that iterates builds the default pool first
    ("assert walk() == EXPECTED; print(_native.set_num_threads(2), extra_threads())",
     None, ["False", str(min(CPUS, 65535))]),
    # a walk without parallel loops builds nothing
    ("walk(rp=1.0); walk(n_iter=0); print(extra_threads(), _native.set_num_threads(2))",
     None, ["0", "True"]),
    # an imputation builds the pool only when it smooths or walks
    ("impute(pad=0, rp=1.0); impute(std=0.0, rp=1.0); impute(std=-1.0, rp=1.0); "
     "print(extra_threads(), _native.set_num_threads(2))", None, ["0", "True"]),
    ("impute(rp=1.0); print(_native.set_num_threads(2))", None, ["False"]),
    ("impute(pad=0); print(_native.set_num_threads(2))", None, ["False"]),
    ("impute(std=float('nan'), rp=1.0); print(_native.set_num_threads(2))", None, ["False"]),
    # n = 0 builds the default-sized pool at once
    ("print(_native.set_num_threads(0), extra_threads())", None, ["True", str(CPUS)]),
    # the environment gives the default size; an explicit n overrides it
    ("walk(); print(extra_threads())", {"RWRIMPUTE_NUM_THREADS": "3"}, ["3"]),
    ("print(_native.set_num_threads(5), extra_threads())", {"RWRIMPUTE_NUM_THREADS": "3"},
     ["True", "5"]),
    ("print(_native.set_num_threads(0), extra_threads())", {"OMP_NUM_THREADS": "4"},
     ["True", "4"]),
    ("walk(); print(extra_threads())",
     {"RWRIMPUTE_NUM_THREADS": "abc", "OMP_NUM_THREADS": "3"}, ["3"]),
    ("walk(); print(extra_threads())", {"RWRIMPUTE_NUM_THREADS": "2", "OMP_NUM_THREADS": "3"},
     ["2"]),
    ("walk(); print(extra_threads())", {"RWRIMPUTE_NUM_THREADS": "0", "OMP_NUM_THREADS": "x"},
     [str(CPUS)]),
    # a rejected argument leaves the state unchanged
    ("""
try:
    _native.set_num_threads(-1)
except OverflowError:
    print("OverflowError")
try:
    _native.set_num_threads(2.0)
except TypeError as e:
    print(str(e).startswith("argument 'n': "))
print(_native.set_num_threads(2))
""", None, ["OverflowError", "True", "True"]),
])
def test_state_table(body, env, expected):
    assert run(body, env) == expected


@pytest.mark.parametrize("primary, expected_alone, expected_with_older", [
    (None, CPUS, 3),
    ("", CPUS, 3),
    ("many", CPUS, 3),
    ("0", CPUS, CPUS),   # a number below 1: the default, the older setting is not read
    ("-2", CPUS, CPUS),
    ("1", 1, 1),
    ("40", 40, 40),
])
def test_environment_rule(primary, expected_alone, expected_with_older):
    for older, expected in ((None, expected_alone), ("3", expected_with_older)):
        env = {"RWRIMPUTE_NUM_THREADS": primary, "OMP_NUM_THREADS": older}
        assert run("walk(); print(extra_threads())", env) == [str(expected)], (primary, older)


def test_thread_count_is_capped():
    # 100000 requests the cap of 65535 threads. Where the system cannot start that many
    # (a pid limit below it), the build fails: False, and numerical calls report why.
    out = run("""
ok = _native.set_num_threads(100000)
if ok:
    print("built", extra_threads())
else:
    try:
        walk()
    except BaseException as e:
        print("failed", type(e).__bases__[0].__name__, str(e).startswith(
            "The global thread pool has not been initialized."))
print(_native.set_num_threads(1))
""")
    assert out in (["built", "65535", "False"], ["failed", "BaseException", "True", "False"])


def test_build_failure_state():
    # Address space too small for the worker stacks: the threads cannot start.
    out = run("""
import resource
used = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (used + (64 << 20), resource.RLIM_INFINITY))
print(_native.set_num_threads(256))
# The workers that did start are joined before the call returns; the kernel may list an
# exited thread in /proc for a moment after that.
import time
for _ in range(200):
    if extra_threads() == 0:
        break
    time.sleep(0.005)
print(extra_threads())
for attempt in range(2):
    try:
        walk()
    except BaseException as e:
        print(type(e).__name__, str(e).startswith(
            "The global thread pool has not been initialized."))
print(walk(rp=1.0) == [1.0, 1.0])
print(len(impute(pad=0, rp=1.0)))
print(_native.set_num_threads(1))
""")
    assert out == ["False", "0", "InternalError", "True", "InternalError", "True", "True",
                   "1", "False"]


def test_forked_child_builds_a_fresh_pool():
    out = run("""
import signal
assert _native.set_num_threads(2)
assert walk() == EXPECTED
pid = os.fork()
if pid == 0:
    signal.alarm(60)  # never hang
    code = 0
    try:
        # the child has none of the parent's workers: it starts unbuilt
        if extra_threads() != 0:
            code = 10
        elif not _native.set_num_threads(3):
            code = 11
        elif walk() != EXPECTED:
            code = 12
        elif extra_threads() != 3:
            code = 13
    except BaseException:
        code = 14
    os._exit(code)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode")
      else status >> 8)
# the parent's pool is untouched
print(walk() == EXPECTED, extra_threads(), _native.set_num_threads(4))
""")
    assert out == ["0", "True", "2", "False"]


def test_forked_child_builds_implicitly_and_process_pools_work():
    out = run("""
import multiprocessing as mp
from concurrent.futures import ProcessPoolExecutor
assert walk() == EXPECTED  # the parent's pool exists before the fork
def child_walk(_):
    return walk(), extra_threads()
def child_init():
    global FIRST
    FIRST = _native.set_num_threads(2)
def child_first(_):
    return FIRST
ctx = mp.get_context("fork")
with ProcessPoolExecutor(max_workers=2, mp_context=ctx) as ex:
    print(all(r == EXPECTED for r, _ in ex.map(child_walk, range(4), timeout=60)))
with ProcessPoolExecutor(max_workers=2, mp_context=ctx, initializer=child_init) as ex:
    print(all(ex.map(child_first, range(4), timeout=60)))
""")
    assert out == ["True", "True"]
