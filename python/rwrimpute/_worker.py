"""The start of the processes a local run spawns: its worker processes and its writer
helper. Nothing here imports NumPy, which a worker imports with its first job, after the
initializer below has run (and the command line starts the helper before it imports it)."""

from __future__ import annotations

import os
import threading
import time
from typing import Optional

from . import _native

# The variables that set how many threads a BLAS library starts when NumPy loads it.
BLAS_THREADS = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS",
                "BLIS_NUM_THREADS")


def exit_with_parent(parent: int) -> None:
    """Ends this helper process as soon as the run that started it, process `parent`, is gone
    (killed, say), so that no orphan goes on writing into the run's files while a resumed run
    starts. The parent's pid comes from the parent itself: one read here could already be the
    pid of whatever adopted this process."""
    def watch():
        while os.getppid() == parent:
            time.sleep(0.05)
        os._exit(1)

    threading.Thread(target=watch, name="rwrimpute-parent-watch", daemon=True).start()


def init_worker(threads: int, parent: int) -> None:
    """The initializer of a worker process: one BLAS thread, set before NumPy loads its
    library (a worker does no linear algebra, and a BLAS thread per CPU in every worker costs
    nearly a CPU-second at start), the watch on the run, and the native pool's size."""
    os.environ.update(dict.fromkeys(BLAS_THREADS, "1"))
    exit_with_parent(parent)
    _native.set_num_threads(threads)


def start_helper() -> "subprocess.Popen":
    """Starts the writer helper of a run (see `writers.CellWriters`, which gives it its
    settings): it imports NumPy, h5py and this package while the run opens its sources."""
    import subprocess
    import sys
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [package_root] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    # The helper does no linear algebra: one BLAS thread, instead of one per CPU whose
    # start-up, while NumPy is imported, costs more than a CPU-second beside the run's jobs.
    env.update(dict.fromkeys(BLAS_THREADS, "1"))
    return subprocess.Popen([sys.executable, "-m", "rwrimpute._cellwriter", str(os.getpid())],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env,
                            bufsize=1)


def stop_helper(proc: "subprocess.Popen") -> None:
    """Ends a helper that `start_helper` started for a run that stopped before it began."""
    proc.kill()
    proc.wait()
    for pipe in (proc.stdin, proc.stdout):
        try:
            pipe.close()
        except OSError:
            pass


_ahead: list = []  # (pid, helper) started by `start_helper_ahead` and not yet taken


def start_helper_ahead() -> None:
    """Starts the writer helper of this process's next run now, before the run's own imports
    (the command line's: NumPy, h5py and the runner, 0.2 s or so), so that the helper's
    imports, which the run waits for, overlap them. The next `impute_cells` takes it
    (`helper_started_ahead`); `drop_helper_ahead` ends one no run took."""
    _ahead.append((os.getpid(), start_helper()))


def helper_started_ahead() -> "Optional[subprocess.Popen]":
    """The helper `start_helper_ahead` started in this process, if it still runs; else None."""
    while _ahead:
        pid, proc = _ahead.pop()
        if pid == os.getpid() and proc.poll() is None:
            return proc
        if pid == os.getpid():
            stop_helper(proc)
    return None


def drop_helper_ahead() -> None:
    """Ends a helper started ahead that no run took."""
    proc = helper_started_ahead()
    if proc is not None:
        stop_helper(proc)
