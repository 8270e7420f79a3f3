"""`impute_cells`: outputs equal to `impute` per chromosome, errors before any work, failed
cells, the local arrangement and its CPU limit, Dask, and resuming a killed run."""

import concurrent.futures as cf
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

pytest.importorskip("cooler")

from cellfiles import (CHROMSIZES, RESOLUTION, assert_imputed, cooler_content,  # noqa: E402
                       expected_maps, random_pairs, scool_content, source_maps, write_pairs)
from rwrimpute import impute_cells, runner, writers  # noqa: E402
from rwrimpute.demo import write_cell_cool, write_cells_scool  # noqa: E402
from rwrimpute.errors import CellsFailedError  # noqa: E402

RES = RESOLUTION // 10  # 235, 160 and 91 bins


@pytest.fixture(scope="module")
def scool(tmp_path_factory):
    return write_cells_scool(str(tmp_path_factory.mktemp("in") / "cells.scool"), 3, CHROMSIZES,
                             RES)


def finished_files(partial):
    """The finished chromosomes (<cell>-<chrom>.bin) and cells (cell-<cell>.cool) kept."""
    return sorted(f for f in os.listdir(partial) if f.endswith((".bin", ".cool")))


class CountingExecutor(cf.ThreadPoolExecutor):
    """Threads of this process, counting the jobs they are given."""

    def __init__(self):
        super().__init__(4)
        self.jobs = 0

    def submit(self, *args, **kwargs):
        self.jobs += 1
        return super().submit(*args, **kwargs)


@pytest.mark.parametrize("kw, dist_bins", [
    ({}, None),
    ({"dist": 3_000, "band_factor": 2, "pad": 2, "rp": 0.4}, 30),
    ({"dist": 1_050, "chroms": ["chrX", "chr1"]}, 10),
])
def test_every_chromosome_of_every_cell_is_impute_of_its_map(tmp_path, scool, kw, dist_bins):
    dest = str(tmp_path / "out.scool")
    with CountingExecutor() as ex:
        summary = impute_cells(scool, dest, executor=ex, progress=False, **kw)
    chroms = [c for c in CHROMSIZES if c in kw.get("chroms", CHROMSIZES)]
    assert summary["cells"] == 3 and summary["chromosomes"] == 3 * len(chroms)
    assert set(summary) == {"cells", "chromosomes", "pixels", "seconds"}
    options = {k: v for k, v in kw.items() if k in ("pad", "rp", "band_factor")}
    pixels = 0
    for cell in ("cell1", "cell2", "cell3"):
        maps = source_maps(f"{scool}::/cells/{cell}")
        assert_imputed(f"{dest}::/cells/{cell}", {c: maps[c] for c in chroms},
                       dist_bins=dist_bins, **options)
        pixels += len(cooler_content(f"{dest}::/cells/{cell}")[1]["count"])
    assert summary["pixels"] == pixels
    assert os.listdir(tmp_path) == ["out.scool"]  # no temporary file or partial results left


def test_a_cool_into_a_cool_with_local_worker_processes(tmp_path):
    cool = write_cell_cool(str(tmp_path / "one.cool"), CHROMSIZES, RES, seed=5)
    dest = str(tmp_path / "one.imputed.cool")
    impute_cells(cool, dest, dist=2_000, processes=2, threads=1, progress=False)
    assert_imputed(dest, source_maps(cool), dist_bins=20)


@pytest.mark.parametrize("kw, words", [
    ({"chroms": ["chr1", "chr9"]}, "unknown chromosome 'chr9' in cell 'cell1'"),
    ({"chroms": []}, "chroms is empty"),
    ({"dist": 99}, "below one bin"),
    ({"dest": "out.cool"}, "a .cool destination holds one cell; the sources hold 3"),
    ({"dest": "out.txt"}, "must end in .scool or .cool"),
    ({"twice": True}, "duplicate cell names: 'cell1', 'cell2', 'cell3'"),
    ({"processes": 0}, "processes must be a positive whole number"),
    ({"resolution": -5}, "resolution must be a positive"),
])
def test_errors_come_before_any_work_and_leave_nothing(tmp_path, monkeypatch, scool, kw,
                                                       words):
    kw = dict(kw)
    dest = str(tmp_path / kw.pop("dest", "out.scool"))
    sources = [scool, scool] if kw.pop("twice", False) else scool
    helpers = []  # the writer helper, started while the run checks its arguments
    monkeypatch.setattr(runner, "start_helper",
                        lambda: helpers.append(writers.start_helper()) or helpers[-1])
    with pytest.raises(ValueError, match=words):
        impute_cells(sources, dest, progress=False, **kw)
    assert os.listdir(tmp_path) == []
    assert all(helper.poll() is not None for helper in helpers)


def test_many_duplicate_cell_names_are_listed_in_short(tmp_path):
    source = write_cells_scool(str(tmp_path / "seven.scool"), 7, {"chr1": 20 * RES}, RES)
    with pytest.raises(ValueError) as info:
        impute_cells([source, source], str(tmp_path / "out.scool"), progress=False)
    assert str(info.value) == ("duplicate cell names: 'cell1', 'cell2', 'cell3', 'cell4', "
                               "'cell5', ... (7 names in all); each cell of the destination "
                               "needs its own name")
    assert os.listdir(tmp_path) == ["seven.scool"]


def leave_room_for_all_but_chr1(scool, monkeypatch):
    """Memory for any chromosome of the cells, one at a time, but chr1 (235 bins; chr2 has
    160, chrX 91), as the runner estimates them."""
    from rwrimpute.readers import open_cells
    need = {}
    for cell in open_cells(scool):
        for chrom, c in cell.contacts(cell.chromnames):
            need.setdefault(chrom, []).append(runner.estimate_job_bytes(c.n, c.entries, c.n, 0))
    fits, too_big = max(max(v) for c, v in need.items() if c != "chr1"), min(need["chr1"])
    assert fits < too_big
    budget = (fits + too_big) / 2  # 90 % of what is available
    monkeypatch.setattr(runner, "available_memory", lambda: int(budget / 0.9))
    monkeypatch.setattr(runner._LocalExecutor, "PROCESS_BYTES", 0)


def test_job_estimates_follow_the_path(monkeypatch):
    # chr1 at 5 kb on the banded path (1000 bins, band factor 1) peaks below 1 GB; the dense
    # path of the same chromosome needs its n x n buffers.
    n = 49_792
    banded = runner.estimate_job_bytes(n, 200_000, 1000, 1)
    dense = runner.estimate_job_bytes(n, 200_000, 1000, 0)
    assert banded < 2 * 2**30 < 4 * n * n < dense


def test_chromosomes_too_large_for_memory_fail_before_they_run(tmp_path, scool, monkeypatch):
    leave_room_for_all_but_chr1(scool, monkeypatch)
    dest = str(tmp_path / "out.scool")
    with pytest.raises(CellsFailedError) as info:
        impute_cells(scool, dest, processes=1, progress=False)
    assert [f[:2] for f in info.value.failures] == [(c, "chr1") for c in ("cell1", "cell2",
                                                                          "cell3")]
    for failure in info.value.failures:
        assert "needs about" in failure[2] and "GiB" in failure[2] and "235 bins" in failure[2]
    assert "cell 'cell2', chromosome 'chr1'" in str(info.value)
    assert not os.path.exists(dest)
    assert finished_files(info.value.partial_dir) == []


def test_one_failed_chromosome_stops_its_cell_and_the_others_finish(tmp_path, scool,
                                                                   monkeypatch):
    calls = []
    real = runner.estimate_job_bytes

    def estimate(*args):  # the fifth job, cell2's chr2, cannot fit
        calls.append(args)
        return 2**60 if len(calls) == 5 else real(*args)

    monkeypatch.setattr(runner, "estimate_job_bytes", estimate)
    dest = str(tmp_path / "out.scool")
    with pytest.raises(CellsFailedError) as info:
        impute_cells(scool, dest, processes=1, progress=False)
    ((cell, chrom, message),) = info.value.failures
    assert (cell, chrom) == ("cell2", "chr2") and "160 bins" in message
    # cell1 and cell3 whole, cell2's chr1: kept for a resumed run; cell2's chrX never ran.
    assert finished_files(info.value.partial_dir) == ["1-0.bin", "cell-0.cool", "cell-2.cool"]
    assert not os.path.exists(dest)


@pytest.mark.parametrize("executor", [None, CountingExecutor])
def test_a_chromosome_that_fails_in_a_batch_fails_alone(tmp_path, scool, monkeypatch, executor):
    # Every chromosome in one job; chr2 (160 bins) fails in each cell, on this machine or,
    # with an executor, where the executor runs it.
    real = runner._native

    class Failing:
        def __getattr__(self, name):
            return getattr(real, name)

        @staticmethod
        def py_impute_chromosome_inner(rows, cols, vals, n, **kw):
            if n == 160:
                raise MemoryError("no room")
            return real.py_impute_chromosome_inner(rows, cols, vals, n, **kw)

    monkeypatch.setattr(runner, "_native", Failing())
    monkeypatch.setattr(runner, "_BATCH_WORK", 1 << 40)
    # Jobs on threads of this process, whatever pool an earlier test built here.
    monkeypatch.setattr(runner, "_CELL_WORK", 0)
    monkeypatch.setattr(runner, "_this_process_pool", lambda threads: True)
    dest = str(tmp_path / "out.scool")
    ex = executor() if executor else None
    with pytest.raises(CellsFailedError) as info:
        impute_cells(scool, dest, executor=ex, progress=False)
    assert ex is None or ex.jobs == 1
    assert sorted(info.value.failures) == [(c, "chr2", "MemoryError: no room")
                                           for c in ("cell1", "cell2", "cell3")]
    assert finished_files(info.value.partial_dir) == [f"{i}-{k}.bin" for i in range(3)
                                                      for k in (0, 2)]
    assert not os.path.exists(dest)


def test_a_cell_that_cannot_be_written_fails_alone(tmp_path, scool, monkeypatch):
    real = runner.estimate_job_bytes
    dest = str(tmp_path / "out.scool")
    # A first run computes every cell's chr1 and chr2 but no chrX (91 bins): no cell is done.
    monkeypatch.setattr(runner, "estimate_job_bytes",
                        lambda n, *rest: 2**60 if n == 91 else real(n, *rest))
    with pytest.raises(CellsFailedError) as info:
        impute_cells(scool, dest, processes=1, progress=False)
    partial = info.value.partial_dir
    assert finished_files(partial) == ["0-0.bin", "0-1.bin", "1-0.bin", "1-1.bin", "2-0.bin",
                                       "2-1.bin"]
    with open(os.path.join(partial, "0-1.bin"), "r+b") as f:  # cell1's chr2, damaged
        f.truncate(20)
    # Resumed with one writer: cell1's fails, and cell2 and cell3 are written after it.
    monkeypatch.setattr(runner, "estimate_job_bytes", real)
    monkeypatch.setattr(runner, "available_cpus", lambda: 2)
    with pytest.raises(CellsFailedError) as info:
        impute_cells(scool, dest, processes=1, progress=False, resume=True)
    ((cell, chrom, message),) = info.value.failures
    assert (cell, chrom) == ("cell1", "-") and "0-1.bin: truncated" in message
    assert finished_files(partial) == ["0-0.bin", "0-1.bin", "0-2.bin", "cell-1.cool",
                                       "cell-2.cool"]
    assert not os.path.exists(dest)
    fresh = str(tmp_path / "fresh.scool")
    impute_cells(scool, fresh, progress=False)
    for k, name in ((1, "cell2"), (2, "cell3")):
        assert cooler_content(f"{partial}/cell-{k}.cool") == \
            cooler_content(f"{fresh}::/cells/{name}")


def test_a_dead_writer_fails_its_cells_and_a_resumed_run_writes_them(tmp_path, scool,
                                                                    monkeypatch):
    from rwrimpute import writers
    real = writers.CellWriters.submit

    def submit(self, *args):  # the writer process is gone before the first cell arrives
        self.proc.kill()
        self.proc.wait()
        return real(self, *args)

    monkeypatch.setattr(writers.CellWriters, "submit", submit)
    dest = str(tmp_path / "out.scool")
    with pytest.raises(CellsFailedError) as info:
        impute_cells(scool, dest, processes=1, progress=False)
    assert [(cell, chrom) for cell, chrom, _ in info.value.failures] == [
        ("cell1", "-"), ("cell2", "-"), ("cell3", "-")]
    assert all("writing the cell failed" in message for _, _, message in info.value.failures)
    assert not os.path.exists(dest) and not any(
        name.endswith(".tmp") for name in os.listdir(tmp_path))
    assert len(finished_files(info.value.partial_dir)) == 9  # every chromosome kept

    monkeypatch.setattr(writers.CellWriters, "submit", real)
    with CountingExecutor() as ex:
        impute_cells(scool, dest, resume=True, executor=ex, progress=False)
    assert ex.jobs == 0
    fresh = str(tmp_path / "fresh.scool")
    impute_cells(scool, fresh, processes=1, progress=False)
    assert scool_content(dest) == scool_content(fresh)


def in_the_writer_helper(tmp_path, monkeypatch, code):
    """Runs `code` in the writer helper of the runs that follow, and only there, as it starts
    (and so in the writers it forks): a sitecustomize on its path. The helper's path starts
    with the package's root, and one found there comes first."""
    import rwrimpute
    root = os.path.dirname(os.path.dirname(os.path.abspath(rwrimpute.__file__)))
    if os.path.exists(os.path.join(root, "sitecustomize.py")):
        pytest.skip(f"{root} has a sitecustomize of its own, which the helper imports")
    hook = tmp_path / "hook"
    hook.mkdir()
    (hook / "sitecustomize.py").write_text(
        "import sys\n"
        "if sys.argv[:1] == ['-m']:  # the helper is the run's one process started with -m\n" +
        textwrap.indent(textwrap.dedent(code), "    "))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(hook)] + [
        p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))


def test_a_writer_that_fails_after_the_last_cell_fails_the_run(tmp_path, scool, monkeypatch):
    # The writer helper fails where it sets the cell count of the .scool, after every cell
    # was written and copied.
    in_the_writer_helper(tmp_path, monkeypatch, """
        from rwrimpute import writers
        def set_cell_count(scool, cells):
            raise OSError("no space left on device")
        writers.set_cell_count = set_cell_count
        """)
    dest = str(tmp_path / "out.scool")
    with pytest.raises(CellsFailedError) as info:
        impute_cells(scool, dest, processes=1, progress=False)
    ((cell, chrom, message),) = info.value.failures
    assert (cell, chrom) == ("out.scool", "-") and "before it closed the output" in message
    assert not os.path.exists(dest)
    assert finished_files(info.value.partial_dir) == ["cell-0.cool", "cell-1.cool", "cell-2.cool"]

    monkeypatch.delenv("PYTHONPATH")
    impute_cells(scool, dest, resume=True, progress=False)
    fresh = str(tmp_path / "fresh.scool")
    impute_cells(scool, fresh, processes=1, progress=False)
    assert scool_content(dest) == scool_content(fresh)


def fault_code(cell, fault, log, where):
    """Code that puts `fault`, a statement, where chromosome chr2 (160 bins) of source cell
    number `cell` is computed as a writer does it (`runner.impute_cell`); with `log`, each
    such request ("WHERE CELL CHROM,CHROM...") is appended there as it starts."""
    return textwrap.dedent(f"""
        import os, signal, threading
        from rwrimpute import runner
        real_cell, real_job = runner.impute_cell, runner.impute_job
        computing = threading.local()
        def impute_cell(compute, cell, todo, file=None, claim=None):
            if {str(log) if log else ""!r}:
                with open({str(log)!r}, "a") as f:
                    f.write(f"{where} {{cell}} {{','.join(chrom for _, chrom, _ in todo)}}\\n")
            computing.cell = cell
            return real_cell(compute, cell, todo, file, claim)
        def impute_job(contacts, *args):
            if getattr(computing, "cell", None) == {cell} and contacts.n == 160:
                {fault}
            return real_job(contacts, *args)
        runner.impute_cell, runner.impute_job = impute_cell, impute_job
        """)


def fault_in_the_writers(tmp_path, monkeypatch, cell, fault, log=None, where="writer"):
    """`fault_code` in the writers of the runs that follow, which then compute every cell
    (`where` "writer"), or in this process, whose run computes the chromosomes of the cells
    split by chromosome while the writers' helper starts, here 2 s late (`where` "here").
    The writers share no chromosomes of their cells, so that each request logged is one the
    run made."""
    monkeypatch.setattr(runner, "_SHARE_CHROMOSOMES", False)
    if where == "writer":
        in_the_writer_helper(tmp_path, monkeypatch, fault_code(cell, fault, log, "writer"))
        monkeypatch.setattr(runner, "_early_threads", lambda *args: 0)
        return
    in_the_writer_helper(tmp_path, monkeypatch, fault_code(-1, "pass", log, "writer") +
                         "import time; time.sleep(2)\n")
    for name in ("impute_cell", "impute_job", "_this_process_pool"):
        monkeypatch.setattr(runner, name, getattr(runner, name))  # undone at the end
    exec(fault_code(cell, fault, log, "here"), {})
    monkeypatch.setattr(runner, "_this_process_pool", lambda threads: True)  # any pool


class NoLocalJobs:
    PROCESS_BYTES = runner._LocalExecutor.PROCESS_BYTES

    def __init__(self, plan):
        raise AssertionError(f"jobs run in the run's own process ({plan})")


@pytest.mark.parametrize("fault, message, kept", [
    ("raise MemoryError('no room')", "MemoryError: no room", ["1-0.bin"]),
    ("os.kill(os.getpid(), signal.SIGKILL)",
     "writing the cell failed: the writer ended with status -9", []),
])
def test_writers_that_compute_their_cells_fail_a_cell_alone(tmp_path, scool, monkeypatch,
                                                           fault, message, kept):
    # Small jobs (235 bins at most): the run's writers read, compute and write the cells; in
    # the one that computes cell2, its chr2 (160 bins) fails, or the writer dies there.
    log = tmp_path / "computed.log"
    fault_in_the_writers(tmp_path, monkeypatch, 1, fault, log)
    monkeypatch.setattr(runner, "_LocalExecutor", NoLocalJobs)
    dest = str(tmp_path / "out.scool")
    with pytest.raises(CellsFailedError) as info:
        impute_cells(scool, dest, progress=False)
    chrom = "chr2" if message.startswith("MemoryError") else "-"
    assert info.value.failures == [("cell2", chrom, message)]
    assert sorted(log.read_text().splitlines()) == [f"writer {i} chr1,chr2,chrX"
                                                    for i in range(3)]
    # cell1 and cell3 whole, and cell2's chr1 where the writer lived on to save it: kept for a
    # resumed run; cell2's chrX never ran.
    assert finished_files(info.value.partial_dir) == kept + ["cell-0.cool", "cell-2.cool"]
    assert not os.path.exists(dest)

    monkeypatch.delenv("PYTHONPATH")
    impute_cells(scool, dest, resume=True, progress=False)
    for cell in ("cell1", "cell2", "cell3"):
        assert_imputed(f"{dest}::/cells/{cell}", source_maps(f"{scool}::/cells/{cell}"))
    fresh = str(tmp_path / "fresh.scool")
    monkeypatch.undo()
    impute_cells(scool, fresh, processes=1, progress=False)  # jobs in this process
    assert scool_content(dest) == scool_content(fresh)
    assert not os.path.exists(info.value.partial_dir)


@pytest.mark.parametrize("where", ["writer", "here"])
def test_cells_left_over_from_whole_rounds_are_computed_by_chromosome(tmp_path, scool,
                                                                    monkeypatch, where):
    # Large jobs on 2 CPUs: the 2 writers compute cell2 and cell3 whole, and cell1's
    # chromosomes one by one, largest first, into result files that a writer then writes
    # cell1 from: before their whole cells, or in this process while they start. Its chr2
    # fails.
    log = tmp_path / "computed.log"
    fault_in_the_writers(tmp_path, monkeypatch, 0, "raise MemoryError('no room')", log, where)
    monkeypatch.setattr(runner, "_LocalExecutor", NoLocalJobs)
    monkeypatch.setattr(runner, "_CELL_WORK", 0)
    monkeypatch.setattr(runner, "available_cpus", lambda: 2)
    dest = str(tmp_path / "out.scool")
    with pytest.raises(CellsFailedError) as info:
        impute_cells(scool, dest, progress=False)
    assert info.value.failures == [("cell1", "chr2", "MemoryError: no room")]
    requests = log.read_text().splitlines()
    assert sorted(requests[:3]) == [f"{where} 0 chr1", f"{where} 0 chr2", f"{where} 0 chrX"]
    assert sorted(requests[3:]) == ["writer 1 chr1,chr2,chrX", "writer 2 chr1,chr2,chrX"]
    assert finished_files(info.value.partial_dir) == ["0-0.bin", "0-2.bin", "cell-1.cool",
                                                      "cell-2.cool"]
    assert not os.path.exists(dest)

    monkeypatch.undo()  # cell1's chr2 alone is left: it runs in this process
    impute_cells(scool, dest, resume=True, progress=False)
    fresh = str(tmp_path / "fresh.scool")
    impute_cells(scool, fresh, processes=1, progress=False)
    assert scool_content(dest) == scool_content(fresh)


def within(seconds, call):
    """`call()`, failing the test if it has not ended after `seconds` (it hangs)."""
    future = cf.Future()

    def run():
        try:
            future.set_result(call())
        except BaseException as e:
            future.set_exception(e)
    threading.Thread(target=run, daemon=True).start()  # left behind if it hangs
    try:
        return future.result(timeout=seconds)
    except cf.TimeoutError:
        pytest.fail(f"still running after {seconds} s")


@pytest.mark.parametrize("fault, failure", [
    ("pass", None),
    ("raise MemoryError('no room')", "MemoryError: no room"),
    ("os.kill(os.getpid(), signal.SIGKILL)", "the writer ended with status -9"),
])
def test_writers_left_idle_compute_the_chromosomes_of_a_slow_cell(tmp_path, monkeypatch, fault,
                                                                 failure):
    # Large jobs on 2 CPUs, 2 cells: a writer each. cell1's chr1 (235 bins) takes 2 s, so
    # the writer of cell2 takes cell1's last chromosomes, chrX (91 bins) and chr2 (160),
    # where `fault` strikes. cell1's writer computes chr1 alone and writes the cell.
    scool = write_cells_scool(str(tmp_path / "cells.scool"), 2, CHROMSIZES, RES)
    fresh = str(tmp_path / "fresh.scool")
    impute_cells(scool, fresh, processes=1, progress=False)
    log = tmp_path / "jobs.log"
    path = os.environ.get("PYTHONPATH")
    in_the_writer_helper(tmp_path, monkeypatch, f"""
        import os, signal, threading, time
        from rwrimpute import runner
        real_cell, real_job = runner.impute_cell, runner.impute_job
        computing = threading.local()
        def impute_cell(compute, cell, todo, file=None, claim=None):
            computing.cell, computing.shared = cell, claim is None  # a cell's writer claims
            return real_cell(compute, cell, todo, file, claim)
        def impute_job(contacts, *args):
            if computing.cell == 0:
                with open({str(log)!r}, "a") as f:
                    f.write(f"{{'shared' if computing.shared else 'own'}} {{contacts.n}}\\n")
                if contacts.n == 235:
                    time.sleep(2)
                if contacts.n == 160:
                    {fault}
            return real_job(contacts, *args)
        runner.impute_cell, runner.impute_job = impute_cell, impute_job
        """)
    monkeypatch.setattr(runner, "_LocalExecutor", NoLocalJobs)
    monkeypatch.setattr(runner, "_CELL_WORK", 0)
    monkeypatch.setattr(runner, "available_cpus", lambda: 2)
    dest = str(tmp_path / "out.scool")
    if failure is None:
        within(60, lambda: impute_cells(scool, dest, progress=False))
    else:
        with pytest.raises(CellsFailedError) as info:
            within(60, lambda: impute_cells(scool, dest, progress=False))
        assert info.value.failures == [("cell1", "chr2", failure)]
        # cell1's chr1 and chrX are kept for a resumed run, beside the whole cell2
        assert finished_files(info.value.partial_dir) == ["0-0.bin", "0-2.bin", "cell-1.cool"]
    assert sorted(log.read_text().splitlines()) == ["own 235", "shared 160", "shared 91"]
    if failure is not None:
        # Resumed by writers again, which the two cells need (cell2's file is dropped): the
        # claims of the first run must be gone, or cell1's writer would wait for chr2.
        os.remove(os.path.join(info.value.partial_dir, "cell-1.cool"))
        if path is None:
            monkeypatch.delenv("PYTHONPATH")
        else:
            monkeypatch.setenv("PYTHONPATH", path)
        within(60, lambda: impute_cells(scool, dest, resume=True, progress=False))
    assert scool_content(dest) == scool_content(fresh)


@pytest.mark.parametrize("cells, workers, split", [
    (32, 15, [0, 1]),  # 2 left over from two whole rounds
    (29, 15, []),  # 14 left over: a last round of whole cells keeps 14 of 15 busy
    (30, 15, []),
    (3, 2, [0]),
])
def test_cells_split_by_chromosome(cells, workers, split):
    assert runner._split_cells(list(range(cells)), workers) == split


@pytest.mark.parametrize("cpus, processes, threads, plan", [
    (16, None, None, runner.Plan(0, 16, 16)),
    (2, None, None, runner.Plan(0, 2, 2)),
    (16, 4, None, runner.Plan(4, 4, 1)),
    (16, None, 4, runner.Plan(4, 4, 1)),
    (16, 3, None, runner.Plan(3, 5, 1)),
    (16, 32, None, runner.Plan(32, 1, 1)),  # more processes than CPUs: one thread each
    (16, 1, 3, runner.Plan(0, 3, 16)),
    (4, 8, 8, runner.Plan(8, 8, 1)),  # both given: the user overrides the limit
])
def test_local_plan(cpus, processes, threads, plan):
    got = runner.local_plan(processes, threads, cpus=cpus)
    assert got == plan
    if processes is None or threads is None:
        assert max(got.processes, 1) * got.threads <= max(cpus, got.processes)


def run_script(code, *prefix, timeout=240, environ=None):
    env = dict(os.environ if environ is None else environ,
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([*prefix, sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=timeout)


@pytest.mark.skipif(shutil.which("taskset") is None or len(os.sched_getaffinity(0)) < 2,
                    reason="needs taskset and 2 CPUs")
@pytest.mark.parametrize("bins, cells, computed", [
    (600, 1, "writers 1 None; pool 2"),  # one cell: its jobs side by side on the pool
    # cell1 by chromosome, here while the writers start (on a pool of 2), then a whole
    # cell each in the writers
    (600, 3, "writers 2 1; pool 2"),
    (235, 2, "writers 2 1; pool None"),  # small jobs: all in the writers
])
def test_on_two_cpus_no_more_than_two_threads_compute(tmp_path, bins, cells, computed):
    # Jobs of 600 bins of one cell run in the run's process, on a native pool of 2 threads
    # with at most 2 jobs waiting on it; those of more cells, and small ones, in 2 writer
    # processes of one native thread each (but for the cells split by chromosome, computed
    # on the run's pool of 2 while the writers start). (Counting the threads of the
    # processes instead depends on which helper threads the installed versions of NumPy,
    # h5py and cooler keep.)
    source = write_cells_scool(str(tmp_path / "in.scool"), cells, {"chr1": bins * RES}, RES)
    proc = run_script(f"""
        from rwrimpute import impute_cells, runner, writers
        from rwrimpute.runner import local_plan
        real = writers.CellWriters.__init__
        def init(self, workdir, bins, metadata, processes, scool, compute=None, *rest):
            print("writers", processes, compute and compute["threads"], end="; ")
            real(self, workdir, bins, metadata, processes, scool, compute, *rest)
        writers.CellWriters.__init__ = init
        impute_cells({source!r}, {str(tmp_path / "out.scool")!r}, progress=False)
        print("pool", runner._pool_size)
        print(local_plan())
    """, "taskset", "-c", "0,1")
    assert proc.returncode == 0, proc.stderr
    writers_line, plan_line = proc.stdout.splitlines()
    assert plan_line.split()[:3] == ["Plan(processes=0,", "threads=2,", "jobs=2)"]
    assert writers_line == computed


def test_a_script_without_the_main_guard_fails_without_nested_runs(tmp_path, scool):
    # Each spawned worker runs the script again; the call there must stop before it starts a
    # run of its own on the same destination (and its writer), leaving only the first run's
    # report of the broken workers.
    script = tmp_path / "unguarded.py"
    script.write_text(f"from rwrimpute import impute_cells\n"
                      f"impute_cells({scool!r}, {str(tmp_path / 'out.scool')!r}, processes=2, "
                      f"threads=1, progress=False)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, str(script)], env=env, capture_output=True,
                          text=True, timeout=240)
    assert proc.returncode == 1
    assert "bootstrapping phase" in proc.stderr
    assert proc.stderr.count("job(s) failed") == 1, proc.stderr
    assert not (tmp_path / "out.scool").exists()


BLAS_PROBE = """
import os, sys

def blas_threads():
    \"\"\"(NumPy imported before this job?, threads that importing NumPy started).\"\"\"
    before = "numpy" in sys.modules
    count = len(os.listdir("/proc/self/task"))
    import numpy  # noqa: F401
    return before, len(os.listdir("/proc/self/task")) - count
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
def test_worker_processes_start_numpy_with_one_blas_thread(tmp_path):
    # A worker imports NumPy with its first job, after its initializer has asked for one BLAS
    # thread; a process spawned without the initializer shows what the BLAS starts otherwise.
    (tmp_path / "probe.py").write_text(BLAS_PROBE)
    from rwrimpute._worker import BLAS_THREADS
    environ = {k: v for k, v in os.environ.items() if k not in BLAS_THREADS}
    proc = run_script(f"""
        import concurrent.futures as cf, multiprocessing, sys
        sys.path.insert(0, {str(tmp_path)!r})
        import probe
        from rwrimpute.runner import Plan, _LocalExecutor
        local = _LocalExecutor(Plan(2, 1, 1))
        ours = local.executor.submit(probe.blas_threads).result()
        local.executor.shutdown()
        with cf.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as ex:
            plain = ex.submit(probe.blas_threads).result()
        print(*ours, *plain)
    """, environ=environ)
    assert proc.returncode == 0, proc.stderr
    ours_before, ours, plain_before, plain = proc.stdout.split()
    assert (ours_before, plain_before) == ("False", "False")
    if int(plain) == 0:
        pytest.skip("NumPy's BLAS starts no threads of its own here")
    assert int(ours) == 0, f"{ours} threads against {plain} without the initializer"


def test_a_dask_cluster_of_processes_writes_the_same_file(tmp_path, scool):
    distributed = pytest.importorskip("distributed")
    local, remote = str(tmp_path / "local.scool"), str(tmp_path / "dask.scool")
    with CountingExecutor() as ex:
        impute_cells(scool, local, dist=3_000, executor=ex, progress=False)
    with distributed.LocalCluster(processes=True, n_workers=2, threads_per_worker=1,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        impute_cells(scool, remote, dist=3_000, executor=client.get_executor(), threads=1,
                     progress=False)
        from rwrimpute.cli import main  # the command line, connecting to the scheduler
        assert main(["impute", scool, "-o", str(tmp_path / "cli.scool"), "--dist", "3000",
                     "--scheduler", cluster.scheduler_address, "--quiet"]) == 0
    assert scool_content(remote) == scool_content(local)
    assert scool_content(str(tmp_path / "cli.scool")) == scool_content(local)


def finished_chromosomes(partial):
    """Chromosomes finished, alone or in a finished cell of two (whose chromosome files may
    still be there for a moment)."""
    files = finished_files(partial)
    cells = {f[len("cell-"):-len(".cool")] for f in files if f.endswith(".cool")}
    return 2 * len(cells) + sum(f.endswith(".bin") and f.split("-")[0] not in cells
                                for f in files)


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rpartition(")")[2].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, ValueError):
            pass
    return found


def test_a_killed_run_resumes_to_the_same_file(tmp_path):
    big = {"chr1": 1_000_000, "chr2": 800_000}  # 1000 and 800 bins of 1 kb
    source = write_cells_scool(str(tmp_path / "big.scool"), 5, big, 1_000)
    dest = str(tmp_path / "out.scool")
    partial = tmp_path / ".out.scool.partial"
    # Two worker processes of one thread: each job takes a good part of a second.
    proc = subprocess.Popen(
        [sys.executable, "-c", f"from rwrimpute import impute_cells; impute_cells({source!r}, "
                               f"{dest!r}, dist=100_000, threads=1, processes=2, "
                               "progress=False)"],
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and proc.poll() is None:
        if partial.is_dir() and finished_chromosomes(partial) >= 3:
            break
        time.sleep(0.005)
    helpers = children_of(proc.pid)  # worker processes and the writer
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    assert proc.returncode == -signal.SIGKILL, "the run ended before it could be killed"
    assert helpers
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and any(os.path.exists(f"/proc/{p}") for p in helpers):
        time.sleep(0.05)  # they see the run gone and end too
    assert not [p for p in helpers if os.path.exists(f"/proc/{p}")], "orphans left"
    assert not os.path.exists(dest)
    finished = finished_chromosomes(partial)
    assert 3 <= finished < 10

    with CountingExecutor() as ex:
        summary = impute_cells(source, dest, dist=100_000, resume=True, executor=ex,
                               progress=False)
    assert ex.jobs == 10 - finished  # only what the killed run had not finished
    assert summary["chromosomes"] == 10
    fresh = str(tmp_path / "fresh.scool")
    with CountingExecutor() as ex:
        impute_cells(source, fresh, dist=100_000, executor=ex, progress=False)
    assert scool_content(dest) == scool_content(fresh)
    assert not partial.exists()


@pytest.mark.skipif(sys.version_info < (3, 11), reason="exception notes are Python 3.11's")
def test_an_interrupted_call_says_where_its_work_is_kept(tmp_path, scool, monkeypatch):
    from rwrimpute import writers

    def interrupt(self):
        monkeypatch.undo()  # the run's own clean-up closes the writers for real
        raise KeyboardInterrupt

    monkeypatch.setattr(writers.CellWriters, "close", interrupt)
    with pytest.raises(KeyboardInterrupt) as info:
        impute_cells(scool, str(tmp_path / "out.scool"), progress=False)
    partial = tmp_path / ".out.scool.partial"
    assert info.value.__notes__ == [f"the chromosomes finished so far are kept in {partial}; "
                                    "the same call with resume=True computes only the rest"]
    assert partial.is_dir() and not (tmp_path / "out.scool").exists()


def test_a_second_run_into_the_same_destination_is_refused_while_the_first_runs(
        tmp_path, scool, monkeypatch):
    from rwrimpute.errors import DestinationBusyError
    dest = str(tmp_path / "out.scool")
    lock = tmp_path / ".out.scool.partial.lock"
    closing, go_on = threading.Event(), threading.Event()
    real_close = writers.CellWriters.close

    def close_later(self):
        closing.set()
        go_on.wait(60)
        return real_close(self)

    monkeypatch.setattr(writers.CellWriters, "close", close_later)
    first = cf.ThreadPoolExecutor(1).submit(impute_cells, scool, dest, progress=False)
    assert closing.wait(60)
    for resume in (False, True):
        with pytest.raises(DestinationBusyError, match="another run is writing this destinat"):
            impute_cells(scool, dest, progress=False, resume=resume)
    go_on.set()
    assert first.result(timeout=120)["cells"] == 3  # its files untouched by the second
    for cell in ("cell1", "cell2", "cell3"):
        assert_imputed(f"{dest}::/cells/{cell}", source_maps(f"{scool}::/cells/{cell}"))
    assert not lock.exists()
    monkeypatch.undo()
    assert impute_cells(scool, dest, progress=False)["cells"] == 3  # free again


def test_a_file_system_without_locks_still_runs(tmp_path, scool, monkeypatch):
    import errno
    import fcntl

    def no_locks(fd, operation):
        raise OSError(errno.ENOSYS, "Function not implemented")

    monkeypatch.setattr(fcntl, "flock", no_locks)
    dest = str(tmp_path / "out.scool")
    assert impute_cells(scool, dest, progress=False)["cells"] == 3
    assert sorted(os.listdir(tmp_path)) == ["out.scool"]


def test_pairs_files_parsed_ahead_in_worker_processes(tmp_path, monkeypatch):
    from rwrimpute.errors import InputError
    records = [random_pairs(seed=k) for k in range(3)]
    paths = [write_pairs(tmp_path / f"p{k}.pairs{'.gz' if k else ''}", r)
             for k, r in enumerate(records)]
    made, real = [], runner._PairsAhead

    def parsers(cells, workers):
        made.append(len(cells))
        ahead = real(cells, workers)
        if len(made) == 2:  # the parsers die: the run parses in its process instead
            for process in ahead.executor._processes.values():
                process.kill()
        return ahead

    monkeypatch.setattr(runner, "_PAIRS_AHEAD_BYTES", 0)  # however small the files
    monkeypatch.setattr(runner, "_MAIN_GUARDED", True)  # pytest's main runs no test again
    monkeypatch.setattr(runner, "_PairsAhead", parsers)
    dest = str(tmp_path / "out.scool")
    impute_cells(paths, dest, resolution=RESOLUTION, dist=5_000, progress=False)
    assert made == [3]
    for k, r in enumerate(records):
        assert_imputed(f"{dest}::/cells/p{k}", expected_maps(r), dist_bins=5)
    again = str(tmp_path / "again.scool")
    impute_cells(paths, again, resolution=RESOLUTION, dist=5_000, progress=False)
    assert made == [3, 3] and scool_content(again) == scool_content(dest)
    lines = (tmp_path / "p0.pairs").read_text().splitlines()  # 5 header lines, then pairs
    fields = lines[7].split("\t")
    lines[7] = "\t".join(fields[:2] + ["x"] + fields[3:])
    (tmp_path / "bad.pairs").write_text("\n".join(lines) + "\n")
    with pytest.raises(InputError, match=r"bad.pairs:8: position is not an integer"):
        impute_cells([paths[0], str(tmp_path / "bad.pairs"), paths[2]],
                     str(tmp_path / "bad.scool"), resolution=RESOLUTION, progress=False)
    assert made == [3, 3, 3]
    assert not [p for p in os.listdir(tmp_path) if p.startswith(("bad.scool", ".bad.scool"))]


def test_resume_refuses_a_run_with_other_arguments(tmp_path, scool, monkeypatch):
    leave_room_for_all_but_chr1(scool, monkeypatch)
    dest = str(tmp_path / "out.scool")
    with pytest.raises(CellsFailedError):
        impute_cells(scool, dest, processes=1, progress=False)
    with pytest.raises(ValueError, match="cannot resume"):
        impute_cells(scool, dest, dist=2_000, resume=True, progress=False)
