"""A helper process that writes finished cells as `.cool` files, so that the compression and
the pixel tables of the output are made beside the imputation instead of in its process.

    python -m rwrimpute._cellwriter SETTINGS PROCESSES

SETTINGS is a pickle of {"bins": DataFrame, "metadata": dict}. Each line on stdin is a JSON list
[id, out_path, [[result_file, bin_offset], ...]]. The helper imports cooler once, then forks a
child per cell, at most PROCESSES at a time; each cell is written under a temporary name and
renamed, then "ID ok PIXELS" (or "ID error MESSAGE") is printed on a line of its own, in the
order the cells finish. At the end of stdin the helper waits for its children and exits; when
the run that started it is gone, it kills them and exits at once.
"""

from __future__ import annotations

import json
import os
import pickle
import select
import signal
import sys
from typing import Dict


def _one_line(text: str) -> str:
    return " ".join(text.split())


def _write_in_child(settings: dict, out: str, parts):
    """Forks a child that writes one cell and reports on a pipe; returns the pipe's end to
    read and the child's pid."""
    from .writers import exit_with_parent, write_cell_cool
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: this process had no thread when it forked
        os.close(read_end)
        code = 0
        try:
            exit_with_parent()
            reply = f"ok {write_cell_cool(out, settings['bins'], parts, settings['metadata'])}"
        except BaseException as e:  # reported to the run, which lists the cell as failed
            reply, code = "error " + _one_line(f"{type(e).__name__}: {e}"), 1
        os.write(write_end, reply.encode())
        os._exit(code)
    os.close(write_end)
    return read_end, pid


def main(settings_path: str, processes: int) -> int:
    parent = os.getppid()
    # cooler looks for dask DataFrames among the pixels it is given by importing
    # dask.dataframe, seconds of CPU time when dask is installed; this process never passes
    # one, so the import fails at once instead.
    sys.modules.setdefault("dask.dataframe", None)  # type: ignore[arg-type]
    import cooler.create  # noqa: F401 - imported once, before the first cell arrives
    from . import writers  # noqa: F401
    with open(settings_path, "rb") as f:
        settings = pickle.load(f)

    def reply(line: str) -> None:
        try:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()
        except OSError:  # the run is gone
            gone()

    def gone() -> None:
        for _, pid, _ in children.values():
            os.kill(pid, signal.SIGKILL)
        os._exit(1)

    waiting = []  # requests not yet given to a child
    children: Dict[int, tuple] = {}  # pipe -> (request id, pid, reply so far)
    stdin = sys.stdin.fileno()
    buffer = b""
    open_input = True
    while open_input or waiting or children:
        if os.getppid() != parent:  # the run is gone: so are its cells
            gone()
        while waiting and len(children) < processes:
            request, out, parts = waiting.pop(0)
            pipe, pid = _write_in_child(settings, out, parts)
            children[pipe] = (request, pid, b"")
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
                    request = json.loads(line)
                    if request[0] != "cancel":
                        waiting.append(request)
                        continue
                    for pipe, (number, pid, _) in children.items():
                        if number == request[1]:
                            os.kill(pid, signal.SIGKILL)  # its pipe closes: reported below
                    if any(w[0] == request[1] for w in waiting):
                        waiting = [w for w in waiting if w[0] != request[1]]
                        reply(f"{request[1]} error cancelled")
                continue
            request, pid, data_so_far = children[fd]
            data = os.read(fd, 1 << 16)
            if data:
                children[fd] = (request, pid, data_so_far + data)
                continue
            os.close(fd)
            del children[fd]
            _, status = os.waitpid(pid, 0)
            text = data_so_far.decode(errors="replace") or \
                f"error the writer ended with status {os.waitstatus_to_exitcode(status)}"
            reply(f"{request} {text}")
    os._exit(0)  # nothing left to clean up; the interpreter's own teardown takes a while


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1], int(sys.argv[2])))
