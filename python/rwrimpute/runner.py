"""`impute_cells`: every chromosome of every cell of the sources, on the CPUs this process may
use or on any `concurrent.futures` executor (a Dask cluster's included), into one file."""

from __future__ import annotations

import concurrent.futures as cf
import functools
import multiprocessing
import os
import sys
import threading
import time
from collections import Counter
from dataclasses import dataclass
from typing import Dict, List, Mapping, Optional, Sequence, Tuple, Union

from . import _native
from ._worker import helper_started_ahead, init_worker, start_helper, stop_helper
from .errors import CellsFailedError, InputError
from .readers import Contacts, open_cells, read_chromsizes
from .writers import (CellWriters, ChromosomeFailed, PartialResults, check_destination,
                      metadata_of, save_triplets, scool_tmp)

PathLike = Union[str, "os.PathLike[str]"]


# -- resources -----------------------------------------------------------------------------


def available_cpus() -> int:
    """The CPUs this process may run on (its affinity mask, not the machine's count)."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):  # not Linux
        return os.cpu_count() or 1


def available_memory() -> int:
    """Bytes of memory available for new work (MemAvailable of /proc/meminfo)."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def upper_entries(n: int, d: int) -> int:
    """Entries of an n x n upper triangle at most d bins off the diagonal."""
    d = min(d, n - 1)
    return n * (d + 1) - d * (d + 1) // 2


def estimate_job_bytes(n: int, nnz: int, dist_bins: int, band_factor: int) -> int:
    """Peak memory of one chromosome's job, in bytes, from its bins, its input entries `nnz`
    (both triangles) and its path.

    Calibration: the peak resident size of a fresh process (VmHWM) minus its size just before
    one job as the runner runs it (the native call and the saved result file), for synthetic
    cells of 7 contacts per bin, n = 1000 to 16000, on a pool of 12 threads:

    - dense walk: the larger of 2.02 to 2.10 x n^2 float32 (the dense stages, whatever
      `dist_bins`) and about n^2 float32 plus the result triplets (12 bytes each), the walk's
      matrix living on beside the results (2585 MB for n = 16000 and all 128 M entries);
    - banded walk (half-width h = band_factor x dist_bins): 1.4 to 1.6 x the result triplets
      (the upper triangle's entries within h of the diagonal) at h >= 400, up to 2.6 x at
      h = 100, where the input entries and their conversions (about 100 bytes each) weigh
      in: 50.7 MB for n = 16000, h = 100; 845 MB for n = 16000, h = 3200.

    The estimate: dense, the larger of 2.5 x n^2 float32 and 1.25 x (n^2 float32 + the result
    triplets); banded, 2 x the result triplets; on either path 128 bytes per input entry and
    1 MiB on top. It came out 1.25 to 1.67 x every measured peak. The freed blocks that the
    native module keeps for a thread's next calls (at most 64 MiB per job thread, and no more
    than its calls held) come on top.
    """
    n = int(n)
    if band_factor > 0 and 0 < dist_bins < n:
        peak = 2.0 * 12 * upper_entries(n, band_factor * dist_bins)
    else:
        entries = upper_entries(n, dist_bins if dist_bins > 0 else n)
        peak = max(2.5 * 4 * n * n, 1.25 * (4 * n * n + 12 * entries))
    return int(peak + 128 * nnz + (1 << 20) + (64 << 20))


@dataclass(frozen=True)
class Plan:
    """How jobs run on this machine: `processes` worker processes (0: threads of this
    process), each with a native pool of `threads` threads and `jobs` jobs side by side."""

    processes: int
    threads: int
    jobs: int


def local_plan(processes: Optional[int] = None, threads: Optional[int] = None,
               cpus: Optional[int] = None) -> Plan:
    """The arrangement of a local run: processes x threads never above `cpus` (the CPUs this
    process may use) unless both are given.

    By default all jobs run in this process on one native pool of `cpus` threads, as many
    jobs side by side as there are CPUs: the module releases the interpreter lock, so the
    jobs share the pool without pickling inputs or results (the fastest arrangement measured
    by bench/bench_runner.py). With `processes` > 1, each worker process has its own pool.
    """
    cpus = available_cpus() if cpus is None else cpus
    for name, value in (("processes", processes), ("threads", threads)):
        if value is not None and (int(value) != value or value < 1):
            raise ValueError(f"{name} must be a positive whole number, not {value!r}")
    if processes is None:
        processes = 1 if threads is None else max(1, cpus // threads)
    if threads is None:
        threads = max(1, cpus // processes)
    if processes == 1:
        return Plan(0, threads, max(1, cpus))
    return Plan(processes, threads, 1)


# -- jobs ----------------------------------------------------------------------------------


def impute_job(contacts: Contacts, params: dict, pool_threads: Optional[int] = None,
               save_to: Optional[str] = None):
    """One chromosome through the module; runs wherever the executor puts it. Returns the
    result triplets, or with `save_to` (local runs) saves them there and returns their count.

    The module's internal-error exception derives from BaseException and is not picklable;
    it comes back as a RuntimeError carrying its message."""
    if pool_threads:
        _native.set_num_threads(pool_threads)  # sizes this process's pool on its first job
    try:
        out = _native.py_impute_chromosome_inner(*contacts.triplets(), contacts.n, **params)
    except (KeyboardInterrupt, SystemExit):
        raise
    except Exception:
        raise
    except BaseException as e:  # noqa: B036 - the internal-error exception
        raise RuntimeError(str(e)) from None
    if save_to is None:
        return out
    save_triplets(save_to, *out)
    return len(out[2])


def impute_jobs(batch: Sequence[Contacts], params: dict, pool_threads: Optional[int] = None,
                save_to: Optional[Sequence[str]] = None) -> list:
    """`impute_job` for each chromosome of `batch`, one after another, each saved to its own
    path of `save_to` when given: for each, what `impute_job` returns, or the exception it
    raised (the others still run)."""
    results: list = []
    for k, contacts in enumerate(batch):
        try:
            results.append(impute_job(contacts, params, pool_threads,
                                      None if save_to is None else save_to[k]))
        except Exception as e:
            results.append(e)
    return results


def job_work(n: int, dist_bins: int, band_factor: int) -> int:
    """A chromosome job's work, for batching: the elements of the walk's matrix (n x n, or
    n x the band's width)."""
    if band_factor > 0 and 0 < dist_bins < n:
        return n * (2 * min(n - 1, band_factor * dist_bins) + 1)
    return n * n


# Jobs of less work than this go out together, one after the other in one job: a job of a
# small chromosome (one of 250 bins, at 1 Mb, takes about a millisecond) costs the run as
# much in handing it out, collecting it and switching threads as in computing it.
_BATCH_WORK = 1 << 18


# A run whose every job is of less work than this computes whole cells in its writer
# processes, one native thread each, and reads nothing itself (see `_cell_workers`).
_CELL_WORK = _BATCH_WORK

# Whether the writers that compute whole cells of larger jobs share their chromosomes out to
# the writers left idle at the end of a run (see rwrimpute._cellwriter). Small jobs are not
# shared: a cell of them takes a writer some 50 ms, and each chromosome shared would cost a
# result file.
_SHARE_CHROMOSOMES = True


def describe(error: BaseException) -> str:
    """An exception as one line: its type and the first line of its message."""
    text = str(error).strip().splitlines()
    return f"{type(error).__name__}: {text[0] if text else ''}".rstrip(": ")


_sources: dict = {}  # the source files a writer process has open, by path and version


def _source_file(path: str):
    """`path` opened for reading, once per process and version of the file: a writer reads
    its next cells from the same handle (opening and closing a .scool of 200 cells took
    1.6 ms a cell, of 5.4 to read one at 1 Mb)."""
    st = os.stat(path)
    key = (path, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)
    f = _sources.get(key)
    if f is None:
        import h5py
        f = _sources[key] = h5py.File(path, "r")
    return f


def impute_cell(compute: dict, cell: int, todo: Sequence[Sequence], file=None, claim=None):
    """Reads the chromosomes `todo` ((number, name, result file) each) of source cell `cell`
    of a run and imputes them one after another, as a writer process of the run does before
    it writes the cell. `compute` holds the run's cooler URIs ("uris"), their shared bins
    layout ("chromnames", "offsets"), `params` and the native pool's "threads".

    Returns (results, failed): the result triplets by result file, and None, or (number,
    message) of the first chromosome that failed. Then the chromosomes computed before it
    are saved to their files, for a resumed run, and the ones after it are not computed.
    `file`: the source file open already (h5py), else the one this process keeps open.
    `claim`: called with each result file before its chromosome is computed; a chromosome
    it returns False for is left out (another process computes it into that file)."""
    from .readers import CoolerCell, split_uri
    uri = compute["uris"][cell]
    source = CoolerCell(name=uri, source=uri, bins=None, chromnames=compute["chromnames"],
                        offsets=compute["offsets"], binsize=None, uri=uri)
    results: dict = {}
    reader = source.contacts([chrom for _, chrom, _ in todo],
                             file=_source_file(split_uri(uri)[0]) if file is None else file)
    try:
        for k, _, path in todo:
            try:
                _, contacts = next(reader)
                if claim is not None and not claim(path):
                    continue
                results[path] = impute_job(contacts, compute["params"], compute["threads"])
            except Exception as e:
                for done, triplets in results.items():
                    save_triplets(done, *triplets)
                return results, (k, describe(e))
    finally:
        reader.close()
    return results, None


def _cell_workers(cells: Sequence, plans: Sequence[Sequence[tuple]], output_dist_bins: int,
                  band_factor: int, budget: int, todo: Sequence[int]) -> Tuple[int, List[int]]:
    """How many of a local run's writer processes compute its cells themselves, on one
    native thread each, and which of the cells `todo` (those with chromosomes to compute)
    they compute by chromosome instead of whole; (0, []) when the jobs run in this process.

    Writers compute only when every source is a cooler and the memory holds one per CPU.
    Each reads a cell, imputes its chromosomes one after another and writes it. When every
    job is small (below `_CELL_WORK`) they take every cell: a small job computes in about a
    millisecond, less than what reading the sources here and handing the jobs out take
    under the interpreter lock, which the job threads need too (at 1 Mb that left most CPUs
    idle). Larger jobs run faster that way too, side by side in whole cells, as long as the
    cells keep every writer busy (128 cells at 200 kb on 15 CPUs: 7.6 s, against 9.6 with
    the jobs in this process); the cells left over from whole rounds of the writers, when
    they fill at most half a round, are computed by chromosome, each by whichever writer is
    free, so that no round leaves most writers idle. Fewer cells than CPUs run in this
    process, where a chromosome's job has every CPU."""
    from .readers import CoolerCell
    if not todo or not all(isinstance(cell, CoolerCell) for cell in cells):
        return 0, []
    _, need, small = _writer_needs(cells, plans, output_dist_bins, band_factor)
    cpus = available_cpus()
    workers = min(cpus, max(0, budget) // need)
    if small:
        return workers, []
    if workers < cpus or len(todo) < workers:
        return 0, []
    return workers, _split_cells(todo, workers)


def _writer_needs(cells: Sequence, plans: Sequence[Sequence[tuple]], output_dist_bins: int,
                  band_factor: int) -> Tuple[int, int, bool]:
    """(the largest job's memory, a computing writer's, whether every job is small) of a run.
    A writer computes one chromosome at a time, of at most n x n input entries, and holds the
    cell's results (12 bytes an entry) until it writes them."""
    n = max(cells[0].size(chrom) for plan in plans for chrom, _ in plan)  # the cells' bins
    dist_bins = output_dist_bins if output_dist_bins >= 0 else n
    job = estimate_job_bytes(n, n * n, dist_bins, band_factor)
    results = sum(12 * upper_entries(m, output_dist_bins if output_dist_bins >= 0 else m)
                  for m in (cells[0].size(chrom) for chrom, _ in plans[0]))
    return job, job + results + _LocalExecutor.PROCESS_BYTES, \
        job_work(n, dist_bins, band_factor) < _CELL_WORK


def _early_threads(cells: Sequence, plans: Sequence[Sequence[tuple]], output_dist_bins: int,
                   band_factor: int, budget: int, workers: int) -> int:
    """Threads of this process that compute the chromosomes of the cells that a run's
    `workers` writers compute by chromosome, while their helper starts (see `_EarlyWork`):
    one per CPU, as far as the memory holds their jobs beside the writers'."""
    job, need, _ = _writer_needs(cells, plans, output_dist_bins, band_factor)
    return min(available_cpus(), max(0, budget - workers * need) // job)


class _EarlyWork:
    """Threads of the run's process that compute the chromosomes of the cells computed by
    chromosome (`_split_cells`), largest first, into their result files, until the writers'
    helper is ready: it imports NumPy and h5py first (0.3 to 0.45 s), while the CPUs would
    wait. Each takes a request the helper has not been sent yet (`CellWriters.take`); the
    jobs run on this process's pool, side by side. (Whole cells of small jobs, at 1 Mb, gained
    nothing here: their threads, a millisecond or two in each job, waited for the interpreter
    lock for longer, and took 0.2 to 0.3 s a cell.)"""

    def __init__(self, writers: CellWriters, compute: dict, threads: int):
        self.writers = writers
        self.compute = dict(compute, threads=None)  # the pool the run sized
        self.files: dict = {}  # the sources open here, by path
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._run, name="rwrimpute-early", daemon=True)
                        for _ in range(threads)]
        for thread in self.threads:
            thread.start()

    def _file(self, uri: str):
        from .readers import split_uri
        path = split_uri(uri)[0]
        with self.lock:
            f = self.files.get(path)
            if f is None:
                import h5py
                f = self.files[path] = h5py.File(path, "r")
            return f

    def _run(self) -> None:
        while True:
            task = self.writers.take()
            if task is None:
                return
            request, cell, todo = task
            error: Optional[Exception] = None
            try:
                results, failed = impute_cell(self.compute, cell, todo,
                                              file=self._file(self.compute["uris"][cell]))
                if failed is None:
                    for path, triplets in results.items():
                        save_triplets(path, *triplets)
                else:
                    error = ChromosomeFailed(failed[0], " ".join(failed[1].split()))
            except Exception as e:  # as a writer reports it
                error = RuntimeError(" ".join(f"{type(e).__name__}: {e}".split()))
            self.writers.end(request, error)

    def join(self) -> None:
        for thread in self.threads:
            thread.join()
        with self.lock:
            files, self.files = list(self.files.values()), {}
        for f in files:
            f.close()


def _split_cells(todo: Sequence[int], workers: int) -> List[int]:
    """The cells of `todo` that the writers compute by chromosome: those left over from whole
    rounds of the `workers`, when they fill at most half a round. A last round of whole cells
    that keeps most writers busy costs less than the result files of that many cells split
    (29 cells at 100 kb with whole chromosomes on 15 writers: 31 to 32 s with the 14 left
    over split, 20 to 21 with none)."""
    left = len(todo) % workers
    return list(todo[:left]) if left <= workers // 2 else []


_pool_lock = threading.Lock()
_pool_size: Optional[int] = None  # the pool size this package built in this process


def _this_process_pool(threads: int) -> bool:
    """Sizes this process's native pool to `threads`; False if it was already built with
    another (or an unknown) size."""
    global _pool_size
    with _pool_lock:
        if _pool_size is None and _native.set_num_threads(threads):
            _pool_size = threads
        return _pool_size == threads


def _dask_threads(executor) -> Optional[int]:
    client = getattr(executor, "_client", None)
    try:
        return sum(client.nthreads().values()) if client is not None else None
    except Exception:
        return None


class _LocalExecutor:
    """The executor of a local run and the bookkeeping of how many jobs it may hold."""

    # What a worker process holds besides its jobs (interpreter, NumPy, SciPy, cooler).
    PROCESS_BYTES = 200 << 20

    def __init__(self, plan: Plan):
        self.plan = plan
        self.reserved = 0
        if plan.processes == 0 and _this_process_pool(plan.threads):
            self.executor = cf.ThreadPoolExecutor(plan.jobs, thread_name_prefix="rwrimpute")
            # A job waits in the queue for every job thread, so that a thread that finishes
            # takes its next one at once instead of waiting for this thread, which reads the
            # sources, to hand it out. Sampled every 0.1 s, 32 cells on 15 threads had 11 to 14
            # jobs running with one slot per thread, and 14 or 15 with two.
            self.slots = 2 * plan.jobs
            return
        processes, threads = plan.processes, plan.threads
        if processes == 0:
            # This process's pool was built before, with a size we cannot know: worker
            # processes instead, by default one per CPU with one thread each (the next
            # fastest arrangement measured).
            cpus = available_cpus()
            processes, threads = (cpus, 1) if threads == cpus else (max(1, cpus // threads),
                                                                   threads)
        # Spawned, not forked: this process has threads (the native pool's among them).
        # A script that starts such a run needs the `if __name__ == "__main__":` guard.
        self.executor = cf.ProcessPoolExecutor(
            processes, mp_context=multiprocessing.get_context("spawn"),
            initializer=init_worker, initargs=(threads, os.getpid()))
        self.slots = processes
        self.reserved = processes * self.PROCESS_BYTES


# -- the run -------------------------------------------------------------------------------


_LOOKAHEAD = 2  # cells by which a cell's largest chromosome goes out ahead of its smallest


def _in_writing_order(work):
    """(cell, chromosome index, name, contacts) of every job of `work` ((cell index, cell,
    [(chromosome index, name)]) per cell, in cell order), read and handed out so that each
    cell's chromosomes tend to finish in their bins' order, in which its writer takes them:
    a job of n bins of the cell at place p goes out at position p - _LOOKAHEAD x n / n_max
    (n_max the cell's largest chromosome), so that the large chromosomes, which take
    longest, start among the previous cell's small ones. At most _LOOKAHEAD + 1 cells are
    read at a time."""
    import heapq
    active: list = []  # (key, order, cell index, chromosomes left, contacts reader)
    order = 0

    def keyed(p: int, cell, todo):
        sizes = [cell.size(chrom) for _, chrom in todo]
        biggest = max(sizes)
        return sorted(((p - _LOOKAHEAD * size / biggest, k, chrom)
                       for size, (k, chrom) in zip(sizes, todo)), key=lambda t: t[0])

    p = 0
    try:
        while p < len(work) or active:
            # A cell's reader opens once its first key can be the smallest.
            while p < len(work) and (not active or p - _LOOKAHEAD <= active[0][0]):
                i, cell, todo = work[p]
                jobs = keyed(p, cell, todo)
                reader = cell.contacts([chrom for _, _, chrom in jobs], first_alone=order == 0)
                heapq.heappush(active, (jobs[0][0], order, i, jobs, reader))
                order += 1
                p += 1
            _, _, i, jobs, reader = heapq.heappop(active)
            (_, k, chrom), rest = jobs[0], jobs[1:]
            _, contacts = next(reader)
            if rest:
                heapq.heappush(active, (rest[0][0], order, i, rest, reader))
                order += 1
            else:
                reader.close()
            yield i, k, chrom, contacts
    finally:
        for *_, reader in active:
            reader.close()


# .pairs files are parsed line by line in Python, some 2.6 s a million lines: when a local
# run's .pairs files hold more than this many bytes together, worker processes parse them
# ahead of the run's need (see `_PairsAhead`).
_PAIRS_AHEAD_BYTES = 32 << 20


def _read_pairs_counts(cell) -> dict:
    return cell.read_counts()


class _PairsAhead:
    """Worker processes that parse the .pairs cells of a run (`PairsCell.read_counts`) in
    their order, a few per worker ahead of the run, which takes each cell's counts in turn
    (set as the cell's `counts`): the parsing, on one CPU otherwise, is most of such a run
    (four files of a million lines at 1 Mb: 12.7 s, against some 0.2 s of computing). A
    source's error comes back as the parser raised it, when its cell is taken; once a
    parser has died, the cells left are parsed in the run's process."""

    def __init__(self, cells: Sequence, workers: int):
        import dataclasses
        self.cells = [dataclasses.replace(cell, counts=None) for cell in cells]
        self.executor = cf.ProcessPoolExecutor(
            workers, mp_context=multiprocessing.get_context("spawn"),
            initializer=init_worker, initargs=(1, os.getpid()))
        self.ahead = 2 * workers
        self.futures: Dict[int, cf.Future] = {}
        self.submitted = 0
        self.lock = threading.Lock()
        for cell_number, cell in enumerate(cells):
            cell.counts = functools.partial(self.take, cell_number)
        with self.lock:
            self._fill(0)

    def _fill(self, taken: int) -> None:
        while self.submitted < min(len(self.cells), taken + self.ahead):
            self.futures[self.submitted] = self.executor.submit(
                _read_pairs_counts, self.cells[self.submitted])
            self.submitted += 1

    def take(self, k: int) -> dict:
        try:
            with self.lock:
                self._fill(k + 1)
                future = self.futures.pop(k, None)
            if future is None:  # taken before: parsed again
                future = self.executor.submit(_read_pairs_counts, self.cells[k])
            return future.result()
        except cf.process.BrokenProcessPool:  # a parser died (killed, say): parsed here
            return self.cells[k].read_counts()

    def close(self) -> None:
        self.executor.shutdown(wait=True, cancel_futures=True)


# Set by the command line (and by scripts known to guard their run): a process spawned by
# the run does not run the main module's call again.
_MAIN_GUARDED = False


def _spawning_is_safe() -> bool:
    """Whether a process spawned now can start without running this one's main script again:
    under the command line (`_MAIN_GUARDED`), or where the main module has no file (an
    interactive session, a notebook, `python -c`). A script's top level runs again in every
    spawned process, and only its `if __name__ == "__main__":` guard, which cannot be seen
    from here, keeps it from starting another run there."""
    return _MAIN_GUARDED or getattr(sys.modules.get("__main__"), "__file__", None) is None


def _pairs_ahead(cells: Sequence) -> "Optional[_PairsAhead]":
    """A `_PairsAhead` for the .pairs cells of a local run when they are large enough to gain
    from it and spawning is safe, else None."""
    from .readers import PairsCell
    pairs = [cell for cell in cells if isinstance(cell, PairsCell)]
    if len(pairs) < 2 or sum(os.path.getsize(cell.path) for cell in pairs) < _PAIRS_AHEAD_BYTES:
        return None
    if not _spawning_is_safe():
        return None
    return _PairsAhead(pairs, min(available_cpus(), len(pairs)))


def _source_stamp(source: str):
    path = source.partition("::")[0]
    st = os.stat(path)
    return [source, st.st_size, st.st_mtime_ns]


def _progress_bar(total: int, initial: int, progress: Optional[bool]):
    show = sys.stderr.isatty() if progress is None else bool(progress)
    if not show:
        return None
    from tqdm import tqdm
    return tqdm(total=total, initial=initial, unit="chrom", desc="imputing", file=sys.stderr,
                dynamic_ncols=True)


class _SourceChecks(threading.Thread):
    """The checks of the sources that `open_cells` deferred, run beside the run (each cell
    of a .scool of a thousand cells a cooler: a quarter of a second before any could start);
    `failure` waits for them and returns the first error, or None."""

    def __init__(self, checks: list):
        super().__init__(name="rwrimpute-source-checks", daemon=True)
        self.checks = checks
        self.error: Optional[Exception] = None
        self.start()

    def run(self) -> None:
        try:
            for check in self.checks:
                check()
        except Exception as e:  # raised in the run by `failure`
            self.error = e

    def failure(self) -> Optional[Exception]:
        self.join()
        return self.error


def _refuse_while_starting_a_worker() -> None:
    """A worker process that a run spawns runs the main module's top level again; a script
    without the `if __name__ == "__main__":` guard would start a second run of the same
    destination there, whose writer would create the first run's temporary files anew.
    multiprocessing's own check raises its RuntimeError, which says how to guard the
    script, before this call touches any file."""
    from multiprocessing import spawn
    check = getattr(spawn, "_check_not_importing_main", None)
    if check is not None:
        check()


def impute_cells(sources: Union[PathLike, Sequence[PathLike]], dest: PathLike, *,
                 resolution: Optional[int] = None,
                 chromsizes: Union[None, PathLike, Mapping[str, int]] = None,
                 chroms: Optional[Sequence[str]] = None, pad: int = 1, std: float = 1.0,
                 rp: float = 0.5, tol: float = 0.01, dist: Optional[int] = None,
                 band_factor: int = 0, processes: Optional[int] = None,
                 threads: Optional[int] = None, executor: Optional[cf.Executor] = None,
                 progress: Optional[bool] = None, resume: bool = False) -> Dict[str, float]:
    """Imputes every chromosome of every cell of `sources` into one `.scool` or `.cool`.

    Parameters
    ----------
    sources : path or list of paths
        `.scool` (all its cells), `.cool` or `.mcool::/resolutions/R` (one cell; a plain
        `.mcool` takes `resolution`), 4DN `.pairs` / `.pairs.gz` (one cell; needs
        `resolution`). A `.scool::/cells/NAME` URI is that one cell.
    dest : path
        A `.scool` (any number of cells, one bin table) or a `.cool` (exactly one cell).
    resolution : int, optional
        Bin size in base pairs for `.pairs` sources (and plain `.mcool` files).
    chromsizes : path or mapping, optional
        Chromosome sizes for `.pairs` sources, `NAME<TAB>LENGTH` per line; they take
        precedence over the files' `#chromsize:` lines.
    chroms : sequence of str, optional
        Restrict the run to these chromosomes (kept in the bins table's order).
    pad, std, rp, tol, band_factor
        As for `impute`.
    dist : int, optional
        Keep imputed contacts within this many base pairs of the diagonal
        (``dist_bins = dist // binsize``); None keeps the whole chromosome.
    processes, threads : int, optional
        Worker processes and native threads per process of a local run; their product never
        exceeds the CPUs this process may use unless both are given. By default the jobs run
        in this process, side by side on one pool of all those CPUs. When every job is small
        (a matrix of less than 2**18 elements), or there are at least as many cells as CPUs,
        the run's writer processes, one per CPU, read, compute and write whole cells
        instead, on one native thread each (the cells left over from whole rounds of them
        by chromosome, when they fill at most half a round, beginning in this process while
        the writers start), as far as the memory holds one per CPU.
    executor : concurrent.futures.Executor, optional
        Run the jobs there instead, for example a Dask ``Client.get_executor()``. Only this
        process reads the sources and writes `dest`; the jobs receive and return arrays.
        `threads`, when given, sizes each worker process's native pool.
    progress : bool, optional
        A progress bar on stderr; by default when stderr is a terminal.
    resume : bool, default False
        Keep the chromosomes an interrupted run with the same sources and arguments
        finished, and compute only the rest.

    Returns
    -------
    dict
        ``cells`` (written), ``chromosomes`` (imputed, resumed ones included), ``pixels``
        (written) and ``seconds``.

    Raises
    ------
    ValueError
        Bad arguments, an unknown chromosome, `dist` below one bin, several cells for a
        `.cool`, duplicate cell names, or a source that is missing, of an unknown kind or
        malformed (`rwrimpute.errors.InputError`, a ValueError); all raised before any work.
    rwrimpute.errors.CellsFailedError
        Some chromosomes failed (each listed with its cell); the others finished and are
        kept for a resumed run, and `dest` is not written.
    rwrimpute.errors.DestinationBusyError
        Another run (of this process or another) is writing `dest`: an OSError, raised
        before any work. A run holds a lock beside `dest` until it returns.

    Examples
    --------
    >>> impute_cells("cells.scool", "imputed.scool", dist=2_000_000)  # doctest: +SKIP
    {'cells': 96, 'chromosomes': 1920, 'pixels': 182316032, 'seconds': 241.7}
    """
    held: List[PartialResults] = []  # the run's working files, which lock `dest`
    try:
        return _impute_cells(
            sources, dest, resolution=resolution, chromsizes=chromsizes, chroms=chroms,
            pad=pad, std=std, rp=rp, tol=tol, dist=dist, band_factor=band_factor,
            processes=processes, threads=threads, executor=executor, progress=progress,
            resume=resume, held=held)
    finally:
        for partial in held:
            partial.release()


def _impute_cells(sources, dest, *, resolution, chromsizes, chroms, pad, std, rp, tol, dist,
                  band_factor, processes, threads, executor, progress, resume,
                  held: list) -> Dict[str, float]:
    """The run of `impute_cells`, which releases what it appends to `held` (its working
    files, whose lock keeps other runs out of `dest`) however it ends."""
    _refuse_while_starting_a_worker()
    started = time.perf_counter()
    # The writer helper imports what it needs while the sources are opened and checked (the
    # command line's was started before it imported this module).
    helper = helper_started_ahead() or start_helper()
    try:
        if chromsizes is not None and not isinstance(chromsizes, Mapping):
            chromsizes = read_chromsizes(os.fspath(chromsizes))
        deferred: list = []  # checks of the sources, made while the run goes on
        cells = open_cells(sources, resolution, dict(chromsizes) if chromsizes else None,
                           deferred=deferred)
        dest = os.fspath(dest)
        names = [cell.name for cell in cells]
        duplicates = sorted(name for name, count in Counter(names).items() if count > 1)
        if duplicates:
            shown = ", ".join(map(repr, duplicates[:5]))
            if len(duplicates) > 5:
                shown += f", ... ({len(duplicates)} names in all)"
            raise ValueError(f"duplicate cell names: {shown}; "
                             "each cell of the destination needs its own name")
        kind = check_destination(dest, cells)
        if isinstance(chroms, str):
            chroms = [c for c in chroms.split(",") if c]
        if chroms is not None and not chroms:
            raise ValueError("chroms is empty; give at least one chromosome, or None for all")

        # Chromosomes of each cell, in its bins table's order.
        plans: List[List[tuple]] = []
        for cell in cells:
            if chroms is not None:
                unknown = [c for c in chroms if c not in cell.chromnames]
                if unknown:
                    raise ValueError(f"unknown chromosome {unknown[0]!r} in cell {cell.name!r} "
                                     f"(it has {', '.join(cell.chromnames[:8])}"
                                     f"{', ...' if len(cell.chromnames) > 8 else ''})")
            chosen = [c for c in cell.chromnames if chroms is None or c in chroms]
            plans.append([(chrom, cell.offset(chrom)) for chrom in chosen])

        output_dist_bins = -1
        if dist is not None:
            binsize = cells[0].binsize
            if binsize is None:
                raise ValueError("dist needs bins of one fixed size; these bins vary")
            if int(dist) != dist or dist // binsize < 1:
                raise ValueError(f"dist {dist!r} is below one bin ({binsize} bp)")
            output_dist_bins = int(dist // binsize)
        params = {"pad": pad, "std": std, "rp": rp, "tol": tol,
                  "output_dist_bins": output_dist_bins, "band_factor": band_factor}
        local = local_plan(processes, threads) if executor is None else None

        manifest = {"sources": [_source_stamp(cell.source) for cell in cells],
                    "cells": names, "chroms": [[c for c, _ in plan] for plan in plans],
                    "params": params}
        partial = PartialResults(dest, manifest, resume)
        held.append(partial)
        total = sum(len(plan) for plan in plans)
        done_before = partial.finished()
        computed = set()  # (cell, chromosome) computed by this run

        def is_done(i: int, k: int) -> bool:
            return (i, None) in done_before or (i, k) in done_before or (i, k) in computed

        finished = sum(is_done(i, k) for i, plan in enumerate(plans) for k in range(len(plan)))
        bar = _progress_bar(total, finished, progress)

        cell_workers, by_chromosome = 0, []  # writers that compute cells, and how
        early_threads = 0  # threads of this process computing while the writers start
        pool = None  # the executor of this run's jobs; None when its writers compute its cells
        if executor is None:
            budget = int(0.9 * available_memory())
            if processes is None and threads is None:
                todo = [i for i, plan in enumerate(plans)
                        if not all(is_done(i, k) for k in range(len(plan)))]
                cell_workers, by_chromosome = _cell_workers(cells, plans, output_dist_bins,
                                                            band_factor, budget, todo)
                if by_chromosome:
                    early_threads = _early_threads(cells, plans, output_dist_bins,
                                                   band_factor, budget, cell_workers)
                    if early_threads and not _this_process_pool(available_cpus()):
                        early_threads = 0
            if not cell_workers:
                runner = _LocalExecutor(local)
                pool, slots, pool_threads = runner.executor, runner.slots, None
                budget -= runner.reserved
        else:
            pool, pool_threads, budget = executor, threads, None
            slots = 2 * (_dask_threads(executor) or available_cpus())
        own_pool = pool if executor is None else None  # shut down at the end

        metadata = metadata_of(params)
        tmp_dest = scool_tmp(dest) if kind == ".scool" else None
        if tmp_dest is not None and os.path.exists(tmp_dest):  # left by a killed run
            os.remove(tmp_dest)
        compute = None
        if cell_workers:
            compute = {"uris": [cell.uri for cell in cells], "chromnames": cells[0].chromnames,
                       "offsets": cells[0].offsets, "params": params, "threads": 1,
                       "share": _SHARE_CHROMOSOMES and not _writer_needs(
                           cells, plans, output_dist_bins, band_factor)[2]}
        writers = CellWriters(partial.path, cells[0].bins, metadata,
                              cell_workers or max(1, available_cpus() // 2), tmp_dest, compute,
                              helper)
        checks = _SourceChecks(deferred)
    except BaseException:
        stop_helper(helper)
        raise
    written: Dict[int, cf.Future] = {}
    def write_cell(i: int) -> None:
        parts, todo = [], []
        if (i, None) not in done_before:
            paths = [partial.file(i, k) for k in range(len(plans[i]))]
            parts = [(path, offset) for path, (_, offset) in zip(paths, plans[i])]
            if cell_workers and i not in by_chromosome:
                # its writer computes what is missing, and saves no file of it
                todo = [(k, chrom, paths[k]) for k, (chrom, _) in enumerate(plans[i])
                        if not is_done(i, k)]
        written[i] = future = writers.submit(partial.cell_file(i), parts, names[i], i, todo)
        computed_there = {path for *_, path in todo}
        files = [p for p, _ in parts if p not in computed_there]
        if files:  # the cell's file holds its chromosomes once it is written
            future.add_done_callback(lambda f: f.exception() or [os.remove(p) for p in files])
        if todo and bar is not None:
            future.add_done_callback(lambda f: f.exception() or bar.update(len(todo)))

    chromosome_jobs: Dict[tuple, cf.Future] = {}  # (cell, chromosome) computed by a writer

    def compute_chromosome(i: int, k: int) -> None:
        """Has a writer compute chromosome `k` of cell `i` into its result file."""
        future = writers.submit(None, [], names[i], i, [(k, plans[i][k][0], partial.file(i, k))])
        chromosome_jobs[i, k] = future
        if bar is not None:
            future.add_done_callback(lambda f: f.exception() or bar.update(1))

    # Every cell's writer is asked for now: each takes its cell's chromosomes as they are
    # computed, so that little is left to write when a cell's last one is done. The cells
    # computed by chromosome go first, largest chromosomes first; they are written after the
    # writers' first round of whole cells, when their chromosomes are done.
    order = list(range(len(cells)))
    if by_chromosome:
        for _, i, k in sorted(((-cells[i].size(plans[i][k][0]), i, k) for i in by_chromosome
                               for k in range(len(plans[i])) if not is_done(i, k))):
            compute_chromosome(i, k)
        whole = sorted(set(order) - set(by_chromosome))
        order = whole[:cell_workers] + by_chromosome + whole[cell_workers:]
    for i in order:
        write_cell(i)
    early = _EarlyWork(writers, compute, early_threads) if early_threads else None

    failures: List[tuple] = []
    failed_cells = set()
    pending: Dict[cf.Future, tuple] = {}
    in_flight = [0]

    def fail(i: int, chrom: str, error) -> None:
        if not isinstance(error, str):
            error = describe(error)
        failures.append((cells[i].name, chrom, error))
        failed_cells.add(i)
        if i in written:  # its writer waits for chromosomes that will not come
            writers.cancel(written[i])

    def collect(block: bool) -> None:
        done, _ = cf.wait(list(pending), timeout=None if block else 0,
                          return_when=cf.FIRST_COMPLETED)
        for future in done:
            members, estimate = pending.pop(future)
            in_flight[0] -= estimate
            try:
                results = future.result()
            except Exception as e:  # the whole batch: a broken pool or a lost worker
                results = [e] * len(members)
            for (i, k, chrom), result in zip(members, results):
                if isinstance(result, BaseException):
                    fail(i, chrom, result)
                    continue
                if executor is not None:  # results come back here, the only writer of files
                    partial.save(i, k, *result)
                computed.add((i, k))
                if bar is not None:
                    bar.update(1)

    def submit(batch: list) -> bool:
        """Hands out a batch of (i, k, chrom, contacts, estimate) once there is room for it
        (its members' estimates together); False when the pool is broken."""
        estimate = sum(member[4] for member in batch)
        while pending and (len(pending) >= slots or
                           (budget is not None and in_flight[0] + estimate > budget)):
            collect(block=True)
        try:
            future = pool.submit(impute_jobs, [member[3] for member in batch], params,
                                 pool_threads, None if executor is not None else
                                 [partial.file(i, k) for i, k, *_ in batch])
        except Exception as e:  # a broken pool: nothing more can run
            for i, _, chrom, *_ in batch:
                fail(i, chrom, e)
            return False
        pending[future] = ([member[:3] for member in batch], estimate)
        in_flight[0] += estimate
        return True

    work = []  # (cell index, cell, [(chromosome index, name)]) of the jobs run here
    for i, (cell, plan) in enumerate(zip(cells, plans) if pool is not None else ()):
        todo = [(k, chrom) for k, (chrom, _) in enumerate(plan) if not is_done(i, k)]
        if todo:
            work.append((i, cell, todo))
    # Worker processes of a ProcessPoolExecutor (this run's or the caller's) take one
    # chromosome per task: tasks go to them pickled through a pipe, which a batch can fill,
    # and when a worker dies, Python before 3.11 then hangs at exit in a thread that writes to
    # the pipe no worker reads (CPython's gh-94777).
    batch_work = 0 if isinstance(pool, cf.ProcessPoolExecutor) else _BATCH_WORK
    broken = False
    # The .pairs cells to compute, parsed by worker processes (closed in the `finally`).
    ahead = _pairs_ahead([cell for _, cell, _ in work]) if executor is None else None
    try:
        batch: list = []  # small jobs waiting to go out together
        work_in_batch = 0
        for i, k, chrom, contacts in _in_writing_order(work):
            if not batch:  # what finished meanwhile: its failures, the memory it frees
                collect(block=False)
            if i in failed_cells:
                continue
            n = contacts.n
            dist_bins = output_dist_bins if output_dist_bins >= 0 else n
            estimate = estimate_job_bytes(n, contacts.entries, dist_bins, band_factor)
            if budget is not None and estimate > budget:
                fail(i, chrom, f"needs about {estimate / 2**30:.2f} GiB ({n} bins), more "
                               f"than the {budget / 2**30:.2f} GiB available")
                continue
            batch.append((i, k, chrom, contacts, estimate))
            work_in_batch += job_work(n, dist_bins, band_factor)
            if work_in_batch < batch_work:
                continue
            broken = not submit(batch)
            batch, work_in_batch = [], 0
            if broken:
                break
        if batch and not broken:
            broken = not submit(batch)
        if broken:
            for i, _, _ in work:
                if i not in failed_cells:
                    fail(i, "-", "not run: the executor broke down")
        while pending:
            collect(block=True)
        for (i, k), future in chromosome_jobs.items():  # before the writers' input closes
            e = future.exception()
            if e is not None:  # the cell's writer waits for it: cancelled
                fail(i, plans[i][k][0], e.message if isinstance(e, ChromosomeFailed) else str(e))
        for i, plan in enumerate(plans):  # a writer never waits for what will not come
            if (pool is not None and i not in failed_cells and
                    not all(is_done(i, k) for k in range(len(plan)))):
                fail(i, "-", "not computed")
        if own_pool is not None:  # its threads end (10 to 15 ms) while the last cells are written
            own_pool.shutdown(wait=False)
        failure = checks.failure()
        if failure is not None:
            raise failure
        if early is not None:  # its last chromosomes saved
            early.join()
        status = writers.close()
    except BaseException as e:
        for future in pending:
            future.cancel()
        writers.kill()
        if early is not None:
            early.join()
        if tmp_dest is not None and os.path.exists(tmp_dest):
            os.remove(tmp_dest)
        # A source that is not what its name says is the cause of whatever else failed.
        cause = checks.failure() if isinstance(e, Exception) else None
        if isinstance(e, InputError) or cause is not None:  # nothing worth resuming
            if own_pool is not None:
                own_pool.shutdown(wait=True, cancel_futures=True)
            partial.remove()
        if cause is not None and cause is not e:
            raise cause from None
        if isinstance(e, KeyboardInterrupt) and hasattr(e, "add_note"):  # Python 3.11+
            e.add_note(f"the chromosomes finished so far are kept in {partial.path}; "
                       "the same call with resume=True computes only the rest")
        raise
    finally:
        if own_pool is not None:
            own_pool.shutdown(wait=True, cancel_futures=True)
        if ahead is not None:
            ahead.close()
        if bar is not None:
            bar.close()

    pixels = 0
    for i, future in sorted(written.items()):
        if i in failed_cells:  # its writer was cancelled
            continue
        try:
            pixels += future.result()
        except ChromosomeFailed as e:  # computed by its writer
            failures.append((cells[i].name, plans[i][e.chrom][0], e.message))
        except Exception as e:
            failures.append((cells[i].name, "-", f"writing the cell failed: {e}"))
    if status != 0 and not failures:  # every cell was written, but not the destination
        failures.append((os.path.basename(dest), "-", "the writer process ended with status "
                         f"{status} before it closed the output"))
    if failures:
        if tmp_dest is not None and os.path.exists(tmp_dest):
            os.remove(tmp_dest)
        raise CellsFailedError(failures, partial.path)
    os.replace(tmp_dest if tmp_dest is not None else partial.cell_file(0), dest)
    partial.remove()
    return {"cells": len(cells), "chromosomes": total, "pixels": pixels,
            "seconds": time.perf_counter() - started}
