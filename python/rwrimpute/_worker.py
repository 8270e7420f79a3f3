"""The start of the processes a local run spawns: its worker processes and its writer
helper. Nothing here imports NumPy, which a worker imports with its first job, after the
initializer below has run."""

from __future__ import annotations

import os
import threading
import time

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
