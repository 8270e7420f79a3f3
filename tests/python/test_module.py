"""The module's surface: initialisation, function table, docs, re-import, sub-interpreters,
and the internal-error exception."""

import importlib
import os
import sys

import pytest

from rwrimpute import _native
from conftest import internal_error_type, run_python

NAMES = ["py_random_walk_cpu_csr", "py_impute_chromosome_inner", "set_num_threads"]


def test_all_lists_the_three_functions_in_table_order():
    assert _native.__all__ == NAMES
    assert _native.__doc__ == ""
    import rwrimpute
    assert rwrimpute.__all__[:3] == NAMES  # then the Python layer: impute, impute_cells
    for name in NAMES:
        f = getattr(_native, name)
        assert getattr(rwrimpute, name) is f
        assert f.__self__ is _native
        assert f.__module__ == _native.__name__


@pytest.mark.parametrize("name, signature, doc_is_none", [
    ("py_random_walk_cpu_csr", "(rows, cols, vals, n, rp=0.5, tol=0.01, n_iter=30)", True),
    ("py_impute_chromosome_inner",
     "(rows, cols, vals, n, pad=1, std=1.0, rp=0.5, tol=0.01, output_dist_bins=..., "
     "band_factor=0)", True),
    ("set_num_threads", "(n)", False),
])
def test_text_signatures_and_docs(name, signature, doc_is_none):
    f = getattr(_native, name)
    assert f.__text_signature__ == signature
    assert (f.__doc__ is None) == doc_is_none


def test_signature_introspection_reads_the_ellipsis_default():
    import inspect
    params = inspect.signature(_native.py_impute_chromosome_inner).parameters
    assert params["output_dist_bins"].default is Ellipsis
    assert params["pad"].default == 1 and params["std"].default == 1.0


def test_set_num_threads_doc_is_the_body_alone():
    doc = _native.set_num_threads.__doc__
    assert not doc.startswith("set_num_threads(")
    for fragment in ("global worker pool", "ProcessPoolExecutor(max_workers=8)", "16-core",
                     "128", "set_num_threads(2)", "True", "False"):
        assert fragment in doc


def test_reimport_gives_the_same_module_object():
    first = sys.modules.pop("rwrimpute._native")
    try:
        again = importlib.import_module("rwrimpute._native")
        assert again is first
        assert again.__all__ == NAMES
    finally:
        sys.modules["rwrimpute._native"] = first


def test_sub_interpreter_import_is_refused():
    proc = run_python("""
        import os, sys, tempfile
        import rwrimpute._native
        try:
            import _testcapi
        except ImportError:
            print("NO_TESTCAPI"); sys.exit(0)
        out = tempfile.mktemp()
        code = "\\n".join([
            "import sys",
            f"sys.path[:] = {sys.path!r}",
            "try:",
            "    import rwrimpute._native",
            "    result = 'imported'",
            "except ImportError as e:",
            "    result = 'ImportError: ' + str(e)",
            f"open({out!r}, 'w').write(result)",
        ])
        _testcapi.run_in_subinterp(code)
        print(open(out).read())
        # the main interpreter's module is unaffected
        print(rwrimpute._native.__all__)
    """)
    assert proc.returncode == 0, proc.stderr
    if "NO_TESTCAPI" in proc.stdout:
        pytest.skip("this interpreter is built without _testcapi, which runs sub-interpreters")
    assert "ImportError:" in proc.stdout and "sub-interpreters" in proc.stdout
    assert "py_random_walk_cpu_csr" in proc.stdout


def test_internal_error_derives_directly_from_base_exception():
    cls = internal_error_type()
    assert cls.__bases__ == (BaseException,)
    assert not issubclass(cls, Exception)
    assert not hasattr(_native, cls.__name__)
    assert "BaseException" in cls.__doc__


# Stand-ins for NumPy, each broken at one step of loading its C API; the message names the step.
FAKE_NUMPY_FOUND = """
__version__ = "2.1.0"
"""
FAKE_NUMPY_LIB = """
class NumpyVersion:
    def __init__(self, version):
        self.major = int(version.split(".")[0])
"""


@pytest.mark.parametrize("files, message", [
    ({"__init__.py": "raise ImportError('a broken build')"}, "import numpy: a broken build"),
    ({"__init__.py": "class Odd(Exception):\n"
                     "    def __str__(self):\n"
                     "        raise RuntimeError\n"
                     "raise Odd()"}, "import numpy: <unprintable error>"),
    ({"__init__.py": ""}, "__version__: module 'numpy' has no attribute '__version__'"),
    ({"__init__.py": FAKE_NUMPY_FOUND, "lib/__init__.py": "raise ValueError('no lib')"},
     "import numpy.lib: no lib"),
    ({"__init__.py": FAKE_NUMPY_FOUND, "lib/__init__.py": FAKE_NUMPY_LIB},
     "import numpy._core.multiarray: No module named 'numpy._core'"),
    ({"__init__.py": FAKE_NUMPY_FOUND, "lib/__init__.py": FAKE_NUMPY_LIB,
      "_core/__init__.py": "", "_core/multiarray.py": "_ARRAY_API = 5"},
     "_ARRAY_API: PyCapsule_GetPointer called with invalid PyCapsule object"),
])
def test_each_step_of_loading_numpy_fails_with_its_own_message(tmp_path, files, message):
    for name, text in files.items():
        path = tmp_path / "numpy" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    proc = run_python("""
        from rwrimpute import _native
        try:
            _native.py_random_walk_cpu_csr([], [], [], 0)
        except BaseException as e:
            print(e.args[0])
    """, env={"PYTHONPATH": os.pathsep.join([str(tmp_path)] + [p for p in sys.path if p])})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "Failed to access NumPy array API capsule: " + message
