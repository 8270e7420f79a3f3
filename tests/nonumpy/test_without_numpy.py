"""The installed package in an interpreter without NumPy: it imports, sizes its pool, and
fails every numerical call with the internal-error exception instead of crashing."""

import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("numpy") is not None,
    reason="NumPy is importable here; these tests need an interpreter without NumPy")

import rwrimpute  # noqa: E402
from rwrimpute import _native  # noqa: E402

CAPSULE_FAILURE = "Failed to access NumPy array API capsule"
NAMES = ["py_random_walk_cpu_csr", "py_impute_chromosome_inner", "set_num_threads"]
LAZY = ["impute", "impute_cells"]  # the Python layer, imported on first use; needs NumPy


def run_fresh(code):
    """Runs `code` in a new interpreter with this one's sys.path; returns its stdout lines."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout.split()


def test_the_package_imports_without_numpy():
    assert rwrimpute.__all__ == NAMES + LAZY
    for name in NAMES:
        assert getattr(rwrimpute, name) is getattr(_native, name)
    for name in LAZY:
        with pytest.raises(ImportError, match="numpy"):
            getattr(rwrimpute, name)
    with pytest.raises(AttributeError):
        rwrimpute.no_such_name


def test_set_num_threads_builds_the_pool_once():
    # A fresh interpreter, so that nothing else in this process has built the pool yet.
    out = run_fresh("""
        import os
        from rwrimpute import set_num_threads
        base = len(os.listdir("/proc/self/task"))
        print(set_num_threads(3), set_num_threads(5), len(os.listdir("/proc/self/task")) - base)
    """)
    assert out == ["True", "False", "3"]


CALLS = [
    ("py_random_walk_cpu_csr", ([], [], [], 0), {}),
    ("py_random_walk_cpu_csr", ([0], [1], [1.0], 2), {"rp": 0.5}),
    ("py_impute_chromosome_inner", ([0], [1], [1.0], 4), {"output_dist_bins": 2}),
]


@pytest.mark.parametrize("name, args, kwargs", CALLS)
def test_numerical_calls_raise_the_internal_error(name, args, kwargs):
    function = getattr(rwrimpute, name)
    for _ in range(2):  # a failed load is retried, and fails the same way, on the next call
        with pytest.raises(BaseException) as info:
            function(*args, **kwargs)
        error = info.value
        assert not isinstance(error, Exception)
        assert type(error).__bases__ == (BaseException,)
        assert len(error.args) == 1 and isinstance(error.args[0], str)
        assert error.args[0].startswith(CAPSULE_FAILURE), error.args[0]


def test_the_module_stays_usable_after_a_failed_call():
    out = run_fresh("""
        from rwrimpute import py_random_walk_cpu_csr, set_num_threads
        try:
            py_random_walk_cpu_csr([0], [1], [1.0], 2)
        except Exception:
            print("caught-as-Exception")
        except BaseException as e:
            print(type(e).__bases__[0].__name__, str(e).startswith(%r))
        print(set_num_threads(2))
    """ % CAPSULE_FAILURE)
    assert out == ["BaseException", "True", "True"]
