"""What the benchmark scripts share: the synthetic cells, the module's location, worker processes.

Cells. `cell(n, contacts, seed)` is one synthetic single-cell contact map of chromosome 1
(`rwrimpute.example.synthetic_cell`), given as the module takes it: both triangles of the
symmetric matrix, uint32/uint32/float32 triplets. The default of 40,000 contacts per cell
(synthetic_cell adds 5 % of loop contacts) is a single-cell Hi-C cell of about half a
million contacts, of which chromosome 1 holds some 8 %; the same number at every
resolution, so at 1 Mb the map is dense-ish (about half of the upper triangle's 31,000
pairs are hit) and at 10 kb very sparse (about 1.6 contacts per bin).

Builds. Every timing runs in a worker process started by the script itself. A worker finds
the package `rwrimpute` in a directory given on the command line (a directory holding a
`rwrimpute` package with its own `_native.abi3.so`, such as a worktree's `python/`); an
editable install's import hook, which would redirect the import elsewhere, is taken out
first, and the worker checks where the compiled module came from.

Workers answer one JSON request per line on stdin with one JSON line on stdout, so a driver
can keep several alive and interleave their runs.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)
CHR1_LENGTH = 248_956_422
CONTACTS = 40_000
SEED = 1
THREAD_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS",
                    "BLIS_NUM_THREADS", "NUMEXPR_NUM_THREADS", "VECLIB_MAXIMUM_THREADS")


def chr1_bins(bin_size):
    """Number of bins of chromosome 1 (GRCh38, 248,956,422 bp) at this bin size."""
    return -(-CHR1_LENGTH // bin_size)


def resolution(n):
    """The usual bin size that gives n bins on chromosome 1, as text ("100 kb")."""
    for size, text in ((1_000_000, "1 Mb"), (500_000, "500 kb"), (100_000, "100 kb"),
                       (50_000, "50 kb"), (10_000, "10 kb"), (5_000, "5 kb")):
        if chr1_bins(size) == n:
            return text
    return "-"


def cell(n, contacts=CONTACTS, seed=SEED):
    """One cell's contact map on n bins: both triangles, uint32/uint32/float32 triplets."""
    import numpy as np
    from rwrimpute.example import synthetic_cell

    rows, cols, vals = synthetic_cell(n, contacts, seed)
    off = rows != cols
    return (np.concatenate([rows, cols[off]]), np.concatenate([cols, rows[off]]),
            np.concatenate([vals, vals[off]]))


def default_package_dir():
    """The directory from which `import rwrimpute` would load the package here."""
    import importlib.util

    spec = importlib.util.find_spec("rwrimpute")
    if spec is None:
        raise SystemExit("bench: rwrimpute is not importable; pass --a DIR "
                         "(a directory holding the rwrimpute package)")
    return os.path.dirname(os.path.dirname(os.path.abspath(spec.origin)))


def import_module_from(package_dir):
    """Imports rwrimpute from package_dir (in a worker), bypassing editable-install hooks."""
    sys.meta_path[:] = [f for f in sys.meta_path if "Editable" not in type(f).__name__
                        and "Redirecting" not in type(f).__name__]
    sys.path.insert(0, package_dir)
    for name in [m for m in sys.modules if m == "rwrimpute" or m.startswith("rwrimpute.")]:
        del sys.modules[name]
    import rwrimpute
    import rwrimpute._native as native

    expected = os.path.realpath(os.path.join(package_dir, "rwrimpute"))
    found = os.path.realpath(os.path.dirname(native.__file__))
    if found != expected:
        raise SystemExit(f"bench: rwrimpute._native came from {found}, not {expected}")
    return rwrimpute


def cpu_list(text):
    """'all' -> every CPU this process may use; '0,1' or '0-3' -> those CPUs."""
    if text == "all":
        return sorted(os.sched_getaffinity(0))
    cpus = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.extend(range(int(first), int(last or first) + 1))
    return cpus


def describe_machine():
    """One line: CPU model, CPUs usable here, the NumPy and SciPy versions."""
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    import numpy

    try:
        import scipy
        versions = f"numpy {numpy.__version__}, scipy {scipy.__version__}"
    except ImportError:
        versions = f"numpy {numpy.__version__}, no scipy"
    return f"{model}, {len(os.sched_getaffinity(0))} CPUs; {versions}"


def require_scipy():
    try:
        import scipy  # noqa: F401
    except ImportError:
        raise SystemExit("bench: scipy is not installed, so the NumPy/SciPy pipeline cannot "
                         "run.\n       Install it with: .venv/bin/python -m pip install -r "
                         "bench/requirements.txt (or run bash bench/run.sh)")


def add_arguments(parser, peer_help="in A/B mode, time the peer too"):
    """The options every benchmark takes: the cells, the builds (--a, --b), the workers'."""
    parser.add_argument("--contacts", type=int, default=CONTACTS, help="contacts per cell")
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--a", help="directory holding build A's rwrimpute package")
    parser.add_argument("--b", help="directory holding build B's rwrimpute package (A/B mode)")
    parser.add_argument("--peer", action="store_true", help=peer_help)
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--kind", help=argparse.SUPPRESS)
    parser.add_argument("--dir", help=argparse.SUPPRESS)


def plan(args, peer_by_default=True):
    """The builds to time, [("A", dir)] or [("A", dir), ("B", dir)] from --a (default: where
    rwrimpute is found) and --b, and whether the peer runs (by default unless A/B; --peer)."""
    builds = [("A", os.path.abspath(args.a or default_package_dir()))]
    if args.b:
        builds.append(("B", os.path.abspath(args.b)))
    use_peer = args.peer or (peer_by_default and not args.b)
    if use_peer:
        require_scipy()
    return builds, builds[0][1], args.b and builds[1][1], use_peer


def describe_builds(found):
    return ", ".join(f"{name} = {path}" for name, path in found)


class Worker:
    """A worker process running `script --worker ...`, asked one JSON line at a time."""

    def __init__(self, script, worker_args, cpus=None, threads=None, env=None):
        environment = dict(os.environ)
        environment.update(env or {})
        if threads:
            environment["RWRIMPUTE_NUM_THREADS"] = str(threads)
        command = [sys.executable, os.path.abspath(script), "--worker", *worker_args]

        def pin():
            if cpus:
                os.sched_setaffinity(0, cpus)

        self.process = subprocess.Popen(command, env=environment, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, preexec_fn=pin)

    def send(self, **request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()

    def receive(self):
        line = self.process.stdout.readline()
        if not line:
            raise SystemExit(f"bench: a worker process died (exit code {self.process.wait()})")
        return json.loads(line)

    def ask(self, **request):
        self.send(**request)
        return self.receive()

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait()


def serve(handle):
    """The worker's loop: one JSON request per line -> handle(request) -> one JSON line."""
    for line in sys.stdin:
        print(json.dumps(handle(json.loads(line))), flush=True)
    return 0


def digest(arrays):
    import hashlib

    h = hashlib.sha1()
    for array in arrays:
        h.update(array.tobytes())
    return h.hexdigest()


def median(values):
    return statistics.median(values)


def verdict(ok):
    return "target met" if ok else "not met"
