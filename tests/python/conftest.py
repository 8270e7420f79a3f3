"""Shared helpers of the Python test suite."""

import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest


def run_python(code, env=None, timeout=120):
    """Runs `code` in a fresh interpreter (this one's executable and sys.path); returns the
    completed process. The environment is this one's, updated by `env` (None values unset)."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env,
                          capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def python_subprocess():
    return run_python


def triplets(rows, cols, vals):
    """The three input arrays with the element types the module expects."""
    return (np.asarray(rows, dtype=np.uint32), np.asarray(cols, dtype=np.uint32),
            np.asarray(vals, dtype=np.float32))


def internal_error_type():
    """The module's internal-error exception class (it is not in the module's namespace)."""
    from rwrimpute import _native
    try:
        _native.py_random_walk_cpu_csr(*triplets([], [], []), 0)
    except BaseException as e:  # noqa: B036 - the class derives from BaseException
        return type(e)
    raise AssertionError("an empty walk that must iterate did not fail")


def assert_other_threads_progress(call):
    """Runs call(scale) on a second thread while this one runs pure Python, and checks that this
    one kept making progress in the middle of the call: impossible if the call held the
    interpreter lock. `scale` (1, 2, 4, ...) grows the work until one call lasts long enough
    to tell, whatever the speed of the machine."""
    scale = 1
    while True:
        start = time.perf_counter()
        call(scale)
        if time.perf_counter() - start > 0.25 or scale >= 1 << 12:
            break
        scale *= 2
    span = {}

    def worker():
        span["start"] = time.perf_counter()
        call(scale)
        span["end"] = time.perf_counter()

    ticks = []
    thread = threading.Thread(target=worker)
    thread.start()
    while thread.is_alive():
        ticks.append(time.perf_counter())
    thread.join()
    start, end = span["start"], span["end"]
    assert end - start > 0.1, "the call was too short to tell"
    margin = 0.2 * (end - start)
    assert len([t for t in ticks if start + margin < t < end - margin]) > 1000
