"""The helper process that writes a run's output: each finished cell as a `.cool` file, and,
for a `.scool` destination, every cell copied into one file under a temporary name. All
HDF5 writing of a run happens here and in this helper's children, so that the compression
and the pixel tables are made beside the imputation instead of in its process, and no two
handles of the run ever open one file.

    python -m rwrimpute._cellwriter SETTINGS PROCESSES PARENT

SETTINGS is a pickle of {"bins": DataFrame, "metadata": dict, "scool": temporary .scool path
or None}. Each line on stdin is a JSON list [id, cell_file, parts, name]: with parts
([[result_file, bin_offset], ...]) a child forked for the cell writes `cell_file` (under a
temporary name, then renamed), taking the result files as they appear; without, the file is
there already. For a `.scool` the cell is then copied in as /cells/NAME. The reply is
"ID ok PIXELS" (or "ID error MESSAGE") on a line of its own, in the order the cells finish;
at most PROCESSES children write at once. ["cancel", id] stops a cell's child (or drops the
cell if it has none yet).
At the end of stdin the helper finishes what it was given, sets the cell count of the
`.scool` and exits; when the run that started it is gone, it kills its children and exits
at once (PARENT is the run's pid).
"""

from __future__ import annotations

import json
import os
import pickle
import select
import signal
import sys
from typing import Dict, List


def _one_line(text: str) -> str:
    return " ".join(text.split())


def _write_in_child(settings: dict, out: str, parts):
    """Forks a child that writes one cell and reports on a pipe; returns the pipe's end to
    read and the child's pid."""
    from ._worker import exit_with_parent
    from .writers import write_cell_cool
    read_end, write_end = os.pipe()
    helper = os.getpid()
    pid = os.fork()
    if pid == 0:  # the child: this process has no other thread and no open HDF5 file
        os.close(read_end)
        # The run's pipes are the helper's alone, so that they close when the helper ends.
        devnull = os.open(os.devnull, os.O_RDWR)
        os.dup2(devnull, 0)
        os.dup2(devnull, 1)
        code = 0
        try:
            exit_with_parent(helper)
            write_cell_cool(out, settings["bins"], parts, settings["metadata"])
            reply = "ok"
        except BaseException as e:  # reported to the run, which lists the cell as failed
            reply, code = "error " + _one_line(f"{type(e).__name__}: {e}"), 1
        os.write(write_end, reply.encode())
        os._exit(code)
    os.close(write_end)
    return read_end, pid


def main(settings_path: str, processes: int, parent: int) -> int:
    if os.getppid() != parent:  # the run is gone already
        os._exit(1)
    # cooler looks for dask DataFrames among the pixels it is given by importing
    # dask.dataframe, a second of CPU time or more when dask is installed, and again on every
    # call when that import fails; this process never passes one, so the import fails at once.
    sys.modules.setdefault("dask.dataframe", None)  # type: ignore[arg-type]
    import cooler.create  # noqa: F401 - imported once, before the first cell arrives
    from . import writers
    with open(settings_path, "rb") as f:
        settings = pickle.load(f)
    scool = settings.get("scool")
    if scool:
        writers.create_scool_root(scool, settings["bins"], settings["metadata"])
    copied = 0

    def reply(line: str) -> None:
        try:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()
        except OSError:  # the run is gone
            gone()

    def gone() -> None:
        for _, pid, _, _ in children.values():
            os.kill(pid, signal.SIGKILL)
        os._exit(1)

    def finish(request, name: str, cell_file: str, written: str) -> None:
        """Copies a written cell into the .scool (if any) and replies with its pixel count."""
        nonlocal copied
        if written.startswith("ok"):
            try:
                if scool:
                    pixels = writers.copy_cell(scool, cell_file, name)
                    copied += 1
                else:
                    pixels = writers.cell_pixels(cell_file)
                written = f"ok {pixels}"
            except Exception as e:
                written = "error " + _one_line(f"{type(e).__name__}: {e}")
        reply(f"{request} {written}")

    def cancel(request) -> None:
        nonlocal waiting
        for number, pid, _, _ in children.values():
            if number == request:
                os.kill(pid, signal.SIGKILL)  # its pipe closes: reported as failed below
        if any(w[0] == request for w in waiting):
            waiting = [w for w in waiting if w[0] != request]
            reply(f"{request} error cancelled")

    waiting: List[list] = []  # cells to write, not yet given to a child
    children: Dict[int, tuple] = {}  # pipe -> (request, pid, reply so far, (name, file))
    stdin = sys.stdin.fileno()
    buffer = b""
    open_input = True
    while open_input or waiting or children:
        if os.getppid() != parent:  # the run is gone: so are its cells
            gone()
        while waiting and len(children) < processes:
            request, out, parts, name = waiting.pop(0)
            pipe, pid = _write_in_child(settings, out, parts)
            children[pipe] = (request, pid, b"", (name, out))
        watched = list(children) + ([stdin] if open_input else [])
        ready, _, _ = select.select(watched, [], [], 0.05)
        for fd in ready:
            if fd == stdin:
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
                    out, parts, name = rest
                    if parts:
                        waiting.append([request, out, parts, name])
                    else:  # written by an earlier run
                        finish(request, name, out, "ok")
                continue
            request, pid, so_far, (name, out) = children[fd]
            data = os.read(fd, 1 << 16)
            if data:
                children[fd] = (request, pid, so_far + data, (name, out))
                continue
            os.close(fd)
            del children[fd]
            _, status = os.waitpid(pid, 0)
            text = so_far.decode(errors="replace") or \
                f"error the writer ended with status {os.waitstatus_to_exitcode(status)}"
            finish(request, name, out, text)
    if scool:
        writers.set_cell_count(scool, copied)
    sys.stdout.flush()
    os._exit(0)  # nothing left to clean up; the interpreter's own teardown takes a while


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
