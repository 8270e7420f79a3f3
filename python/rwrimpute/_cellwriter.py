"""The helper process that writes a run's output: each finished cell as a `.cool` file, and,
for a `.scool` destination, every cell copied into one file under a temporary name. All
HDF5 writing of a run but its first tables happens here and in this helper's children, so
that the compression and the pixel tables are made beside the imputation instead of in its
process, and no two handles of the run ever open one file.

    python -m rwrimpute._cellwriter PARENT

The first line on stdin is the path of the settings, a pickle of {"scool": temporary .scool
path or None, "template": the cells' tables but their pixels (writers.write_cell_template),
"compute": settings of runner.impute_cell or None, "processes": PROCESSES}; it comes once the
run has opened its sources and written the template and the .scool's root (its tables and no
cells), while this helper imports what it needs. Once it has read them, the helper replies
"ready" on a line of its own, and the run sends the rest. Each further line on stdin is a JSON
list [id, cell_file, parts, name, cell, todo]: with parts ([[result_file, bin_offset], ...])
one of at most PROCESSES writer children, forked as cells arrive and kept for the next ones,
writes `cell_file` (under a temporary name, then renamed), taking the result files as they
appear; without, the file is there already. With todo ([[number, name, result_file], ...] of
chromosomes of source cell `cell`), the writer computes those itself first (runner.impute_cell)
and writes the cell from them (their result files appear only when one of them failed); with
todo and no cell_file (null), it computes them into their result files, for a cell that a
writer writes from its parts, and the reply's PIXELS is 0. With "share" true in "compute",
writers left idle compute chromosomes of the cells that others compute (see `main`); the result
files of those appear too. For a `.scool` the cell is then copied in as /cells/NAME. The reply
is "ID ok PIXELS" (or "ID error MESSAGE", or "ID failed NUMBER MESSAGE" for a chromosome of
todo that failed) on a line of its own, in the order the cells finish. ["cancel", id] kills the
writer of the cell (a new one takes the next cell) or drops the cell if it has none yet. At the
end of stdin the helper finishes what it was given, sets the cell count of the `.scool`,
replies "end" and exits; when the run that started it is gone, it kills its children and exits
at once (PARENT is the run's pid).
"""

from __future__ import annotations

import json
import os
import pickle
import select
import signal
import sys
from typing import List


def _one_line(text: str) -> str:
    return " ".join(text.split())


class _Writer:
    """A child of the helper that writes cells one after another: requests [id, cell_file,
    parts] come on one pipe, replies "ID ok" or "ID error MESSAGE" go back on another. It
    lives as long as the helper, so that the helper's pages it touches are copied once and
    not for every cell (a forked child took 0.14 CPU-seconds for a cell that a warm one
    writes in 0.07)."""

    def __init__(self, settings: dict, others: List["_Writer"]):
        from ._worker import exit_with_parent
        from .writers import ChromosomeFailed, claim_result, save_triplets, write_cell_cool
        task_read, self.tasks = os.pipe()
        self.replies, reply_write = os.pipe()
        helper = os.getpid()
        pid = os.fork()
        if pid == 0:  # the child: this process has no other thread and no open HDF5 file
            # Only the helper may hold the other writers' pipes, so that each one's end is
            # seen (the run's pipes too, so that they close when the helper ends).
            for fd in [self.tasks, self.replies] + [fd for w in others
                                                    for fd in (w.tasks, w.replies)]:
                os.close(fd)
            devnull = os.open(os.devnull, os.O_RDWR)
            os.dup2(devnull, 0)
            os.dup2(devnull, 1)
            exit_with_parent(helper)
            with os.fdopen(task_read, "r") as tasks, os.fdopen(reply_write, "w") as replies:
                share = bool(settings["compute"] and settings["compute"].get("share"))
                for line in tasks:
                    request, out, parts, cell, todo = json.loads(line)
                    try:
                        failed, computed = None, {}
                        if isinstance(request, str) and not claim_result(todo[0][2]):
                            todo = []  # a chromosome shared out that its cell's writer took
                        if todo:
                            from .runner import impute_cell
                            computed, failed = impute_cell(
                                settings["compute"], cell, todo,
                                claim=claim_result if share and out is not None else None)
                            if out is None and failed is None:  # another writer writes them
                                for path, triplets in computed.items():
                                    save_triplets(path, *triplets)
                            parts = [(computed.get(path, path), offset) for path, offset in parts]
                        if failed is None and out is not None:
                            try:
                                write_cell_cool(out, settings["template"], parts)
                            except ChromosomeFailed as e:  # one another writer computed
                                for path, triplets in computed.items():  # for a resumed run
                                    save_triplets(path, *triplets)
                                failed = (e.chrom, e.message)
                        if failed is None:
                            reply = "ok"
                        else:
                            reply = f"failed {failed[0]} {_one_line(failed[1])}"
                    except BaseException as e:  # reported to the run: the cell failed
                        reply = "error " + _one_line(f"{type(e).__name__}: {e}")
                    replies.write(f"{request} {reply}\n")
                    replies.flush()
            os._exit(0)
        os.close(task_read)
        os.close(reply_write)
        self.pid = pid
        self.cell = None  # (request, name, cell_file) being written, if any
        self.source = None  # and of which source cell
        self.todo = []  # the chromosomes it computes for that request
        self.buffer = b""

    def give(self, request, out: str, parts, name: str, cell, todo) -> None:
        self.cell = (request, name, out)
        self.source, self.todo = cell, todo
        os.write(self.tasks, (json.dumps([request, out, parts, cell, todo]) + "\n").encode())

    def close(self) -> None:
        """Ends the writer's input: it exits once it has seen that."""
        for fd in (self.tasks, self.replies):
            os.close(fd)

    def wait(self) -> None:
        os.waitpid(self.pid, 0)


def main(parent: int) -> int:
    if os.getppid() != parent:  # the run is gone already
        os._exit(1)
    # h5py and NumPy, and for writers that compute their cells the runner, imported once,
    # before they fork; this process imports neither cooler nor pandas.
    import h5py
    from . import runner, writers  # noqa: F401
    stdin = sys.stdin.fileno()
    buffer = b""
    while b"\n" not in buffer:
        data = os.read(stdin, 1 << 16)
        if not data:  # the run stopped before it began
            os._exit(0)
        buffer += data
    line, buffer = buffer.split(b"\n", 1)
    settings_path = line.decode()
    with open(settings_path, "rb") as f:
        settings = pickle.load(f)
    processes = settings["processes"]
    try:  # the run holds its requests back until then, and computes some of them itself
        sys.stdout.write("ready\n")
        sys.stdout.flush()
    except OSError:  # the run is gone
        os._exit(1)
    scool = settings.get("scool")  # its root written by the run already
    copied = 0
    # The .scool, open while cells are copied in (opening it for each cell made this
    # process, which copies every cell, the run's bottleneck at 1 Mb). It is closed before
    # a writer is forked, so that no child inherits an open HDF5 file.
    open_scool: list = []

    def close_scool(quietly: bool = False) -> None:
        while open_scool:
            try:
                open_scool.pop().close()
            except Exception:
                if not quietly:
                    raise

    def reply(line: str) -> None:
        try:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()
        except OSError:  # the run is gone
            gone()

    def gone() -> None:
        for w in writers_:
            os.kill(w.pid, signal.SIGKILL)
        os._exit(1)

    def finish(request, name: str, cell_file: str, written: str) -> None:
        """Copies a written cell into the .scool (if any) and replies with its pixel count."""
        nonlocal copied
        if written.startswith("ok") and cell_file is None:  # chromosomes computed, no cell
            written = "ok 0"
        elif written.startswith("ok"):
            try:
                if scool:
                    if not open_scool:
                        open_scool.append(h5py.File(scool, "r+"))
                    pixels = writers.copy_cell(open_scool[0], cell_file, name)
                    copied += 1
                else:
                    pixels = writers.cell_pixels(cell_file)
                written = f"ok {pixels}"
            except Exception as e:
                close_scool(quietly=True)  # opened afresh for the next cell
                written = "error " + _one_line(f"{type(e).__name__}: {e}")
        reply(f"{request} {written}")

    def cancel(request) -> None:
        nonlocal waiting
        for w in writers_:
            if w.cell and w.cell[0] == request:
                os.kill(w.pid, signal.SIGKILL)  # its pipe closes: reported as failed below
        if any(c[0] == request for c in waiting):
            waiting = [c for c in waiting if c[0] != request]
            reply(f"{request} error cancelled")

    def retire(w: _Writer) -> int:
        """Forgets a writer that has ended; returns its wait status."""
        w.close()
        writers_.remove(w)
        return os.waitpid(w.pid, 0)[1]

    waiting: List[list] = []  # cells to write, not yet given to a writer
    writers_: List[_Writer] = []  # at most `processes`, started as cells arrive
    open_input = True
    # Writers that compute whole cells share their chromosomes out to writers left idle at
    # the end of a run (the end waits for the slowest cell otherwise: within one run, writers
    # took from 1.4 to 2.0 s for the same work). Each claims a chromosome before computing it
    # (`writers.claim_result`); a writer given one of another's is given the last unclaimed one
    # of the cell with the most, computes it into its result file, and the cell's writer,
    # which takes them from the first, waits for that file before it writes the cell.
    share = bool(settings["compute"] and settings["compute"].get("share"))
    shared = set()  # the result files of the chromosomes shared out
    shares = 0  # their requests, "share1", "share2", ...: this process's, never the run's
    nothing_to_share = False  # since the last cell was given to a writer to compute

    def share_out(idle: _Writer) -> bool:
        """Gives `idle` a chromosome of a cell that another writer computes; False when no
        such chromosome is left unclaimed."""
        nonlocal shares, nothing_to_share
        left, owner = [], None
        for w in writers_:
            if w.cell is None or w.cell[2] is None or isinstance(w.cell[0], str):
                continue  # idle, computing chromosomes alone, or computing one shared out
            free = [c for c in w.todo if c[2] not in shared and
                    not os.path.exists(f"{c[2]}.claim")]
            if len(free) > len(left):
                left, owner = free, w
        if owner is None:
            nothing_to_share = True  # claims are never given back
            return False
        chromosome = left[-1]
        shared.add(chromosome[2])
        shares += 1
        try:
            idle.give(f"share{shares}", None, [], owner.cell[1], owner.source, [chromosome])
        except OSError:  # that writer is gone: the chromosome is left to its cell's writer
            idle.cell = None
            retire(idle)
        return True

    def shared_ended(chromosome: list, text: str) -> None:
        """A chromosome shared out is done, or failed (`text` the writer's reply): then the
        writer of its cell, which waits for its result file, is told."""
        if text.startswith("ok"):
            return
        number, _, path = chromosome
        message = text.split(" ", 2)[2] if text.startswith("failed ") else text.partition(" ")[2]
        try:
            writers.fail_result(path, number, message)
        except OSError:  # the cell's writer would wait for good: it is stopped, its cell fails
            for w in writers_:
                if w.cell is not None and chromosome in w.todo and w.cell[2] is not None:
                    os.kill(w.pid, signal.SIGKILL)

    def dispatch() -> None:
        """Gives the waiting cells to idle writers, forking new ones up to `processes`, then
        the chromosomes of others' cells to the writers still idle."""
        nonlocal nothing_to_share
        while waiting:
            idle = next((w for w in writers_ if w.cell is None), None)
            if idle is None and len(writers_) < processes:
                close_scool()
                idle = _Writer(settings, writers_)
                writers_.append(idle)
            if idle is None:
                break
            cell = waiting.pop(0)
            try:
                idle.give(*cell)
            except OSError:  # that writer is gone (killed while idle): another takes the cell
                idle.cell = None
                waiting.insert(0, cell)
                retire(idle)
                continue
            if cell[5] and cell[1] is not None:  # a cell to compute: some to share again
                nothing_to_share = False
        while share and not waiting and not nothing_to_share:
            idle = next((w for w in writers_ if w.cell is None), None)
            if idle is None or not share_out(idle):
                break

    while open_input or waiting or any(w.cell for w in writers_):
        if os.getppid() != parent:  # the run is gone: so are its cells
            gone()
        dispatch()
        by_fd = {w.replies: w for w in writers_}
        watched = list(by_fd) + ([stdin] if open_input else [])
        # Lines read with the settings' line are taken at once.
        ready, _, _ = select.select(watched, [], [], 0 if b"\n" in buffer else 0.05)
        if stdin in ready:
            data = os.read(stdin, 1 << 16)
            if not data:
                open_input = False
            buffer += data
        *lines, buffer = buffer.split(b"\n")
        for line in filter(bytes.strip, lines):
            request, *rest = json.loads(line)
            if request == "cancel":
                cancel(rest[0])
                continue
            out, parts, name, cell, todo = rest
            if parts or todo:
                waiting.append([request, out, parts, name, cell, todo])
            else:  # written by an earlier run
                finish(request, name, out, "ok")
        written = []  # (request, name, cell file, reply) of the cells the writers finished
        for fd in ready:
            if fd == stdin:
                continue
            w = by_fd[fd]
            data = os.read(fd, 1 << 16)
            if data:
                w.buffer += data
                while b"\n" in w.buffer:
                    line, w.buffer = w.buffer.split(b"\n", 1)
                    _, text = line.decode(errors="replace").split(" ", 1)
                    if isinstance(w.cell[0], str):
                        shared_ended(w.todo[0], text)
                    else:
                        written.append((*w.cell, text))
                    w.cell = None
                continue
            # The writer ended (killed, or it crashed): its cell, if any, failed.
            status = retire(w)
            if w.cell:
                request, name, out = w.cell
                ended = f"error the writer ended with status {os.waitstatus_to_exitcode(status)}"
                if isinstance(request, str):
                    shared_ended(w.todo[0], ended)
                else:
                    finish(request, name, out, ended)
        # The writers that finished take their next cells before those cells are copied in:
        # the copies, one after another in this process, kept them waiting (at 1 Mb a
        # writer finishes a cell every 45 ms or so, and a copy takes 2).
        dispatch()
        for cell in written:
            finish(*cell)
    for w in writers_:  # they end side by side: a process's exit takes a while
        w.close()
    close_scool()
    if scool:
        writers.set_cell_count(scool, copied)
    reply("end")  # the output is closed: the run goes on while the writers end
    for w in writers_:
        w.wait()
    os._exit(0)  # nothing left to clean up; the interpreter's own teardown takes a while


if __name__ == "__main__":
    raise SystemExit(main(int(sys.argv[1])))
