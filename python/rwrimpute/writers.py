"""Writers: finished chromosomes kept beside the destination while a run goes on, and the
destination `.scool` / `.cool` written from them under a temporary name, then renamed."""

from __future__ import annotations

import json
import os
import shutil
import threading
import time
from typing import Iterator, List, Sequence, Tuple

import numpy as np

from .errors import InputError


def metadata_of(params: dict) -> dict:
    """The metadata stored on every output cooler."""
    from . import __version__
    return {"rwrimpute": {"version": __version__, "pad": params["pad"], "std": params["std"],
                          "rp": params["rp"], "tol": params["tol"],
                          "output_dist_bins": params["output_dist_bins"],
                          "band_factor": params["band_factor"]}}


def exit_with_parent() -> None:
    """Ends this helper process as soon as the run that started it is gone (killed, say), so
    that no orphan goes on writing into the run's files while a resumed run starts."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.05)
        os._exit(1)

    threading.Thread(target=watch, name="rwrimpute-parent-watch", daemon=True).start()


def save_triplets(path: str, rows, cols, vals) -> None:
    """Writes result triplets as one file: their count (int64), then the uint32 rows, uint32
    columns and float32 values; written under a temporary name, then renamed."""
    tmp = f"{path}.tmp-{os.getpid()}-{threading.get_ident()}"
    with open(tmp, "wb") as f:
        f.write(np.int64(len(vals)).tobytes())
        for array, dtype in ((rows, np.uint32), (cols, np.uint32), (vals, np.float32)):
            f.write(np.ascontiguousarray(array, dtype=dtype).data)
    os.replace(tmp, path)


def load_triplets(path: str) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    with open(path, "rb") as f:
        data = f.read()
    count = int(np.frombuffer(data, np.int64, 1)[0])
    if len(data) != 8 + 12 * count:
        raise ValueError(f"{path}: truncated")
    rows = np.frombuffer(data, np.uint32, count, 8)
    cols = np.frombuffer(data, np.uint32, count, 8 + 4 * count)
    vals = np.frombuffer(data, np.float32, count, 8 + 8 * count)
    return rows, cols, vals


class PartialResults:
    """The finished chromosomes of a run, one file each, in a directory beside `dest`.

    `manifest.json` records what the run computes (sources, cells, chromosomes, parameters);
    a chromosome counts as finished when its file `<cell>-<chrom>.bin` exists, and a cell when
    its `.cool` file `cell-<cell>.cool` does (its chromosome files are then removed); each
    file appears by an atomic rename once fully written (see `save_triplets`). A killed run thus leaves only whole
    files, and a resumed run with the same manifest keeps them.
    """

    def __init__(self, dest: str, manifest: dict, resume: bool):
        dest = os.path.abspath(dest)
        self.path = os.path.join(os.path.dirname(dest), f".{os.path.basename(dest)}.partial")
        manifest_path = os.path.join(self.path, "manifest.json")
        if resume and os.path.isdir(self.path):
            for name in os.listdir(self.path):  # files a killed run left half-written
                if ".tmp" in name:
                    os.remove(os.path.join(self.path, name))
            try:
                with open(manifest_path) as f:
                    previous = json.load(f)
            except (OSError, ValueError):
                previous = None
            if previous != manifest:
                raise ValueError(f"cannot resume: the unfinished run in {self.path} was started "
                                 "with other sources or arguments; run without resume to "
                                 "start over")
        else:
            shutil.rmtree(self.path, ignore_errors=True)
            os.makedirs(self.path)
            self._atomic_write(manifest_path, json.dumps(manifest, sort_keys=True).encode())

    @staticmethod
    def _atomic_write(path: str, data: bytes) -> None:
        tmp = f"{path}.tmp-{os.getpid()}"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)

    def file(self, cell: int, chrom: int) -> str:
        return os.path.join(self.path, f"{cell}-{chrom}.bin")

    def done(self, cell: int, chrom: int) -> bool:
        return os.path.exists(self.file(cell, chrom)) or os.path.exists(self.cell_file(cell))

    def save(self, cell: int, chrom: int, rows, cols, vals) -> None:
        save_triplets(self.file(cell, chrom), rows, cols, vals)

    def load(self, cell: int, chrom: int) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        return load_triplets(self.file(cell, chrom))

    def cell_file(self, cell: int) -> str:
        return os.path.join(self.path, f"cell-{cell}.cool")

    def remove(self) -> None:
        shutil.rmtree(self.path, ignore_errors=True)


_CHUNK = 1 << 22  # pixels handed to cooler at once: few large writes, bounded memory


def _pixel_chunks(parts: Sequence[Tuple[str, int]]) -> Iterator[dict]:
    """A cell's pixels from its chromosomes' result files (in bin order), joined into large
    chunks in (bin1_id, bin2_id) order."""
    pending: List[tuple] = []
    size = 0
    for k, (path, offset) in enumerate(parts):
        rows, cols, vals = load_triplets(path)
        pending.append((rows, cols, vals, offset))
        size += vals.size
        if size >= _CHUNK or k == len(parts) - 1:
            yield {"bin1_id": np.concatenate([r.astype(np.int64) + o for r, _, _, o in pending]),
                   "bin2_id": np.concatenate([c.astype(np.int64) + o for _, c, _, o in pending]),
                   "count": np.concatenate([v for _, _, v, _ in pending])}
            pending, size = [], 0


def write_cell_cool(out: str, bins, parts: Sequence[Tuple[str, int]], metadata: dict) -> None:
    """Writes one cell as a `.cool` (under a temporary name, then renamed)."""
    import cooler
    # The temporary name is this process's own: a helper of a killed run may still be writing
    # its copy for a moment while the resumed run's helper writes the same cell.
    tmp = f"{out}.tmp-{os.getpid()}"
    # The count dtype is declared, or cooler would store the float counts as integers; the
    # chunks come sorted, upper-triangular and without duplicates, so cooler's own checks of
    # that are skipped.
    cooler.create_cooler(tmp, bins, _pixel_chunks(parts), dtypes={"count": np.float32},
                         metadata=metadata, ordered=True, symmetric_upper=True,
                         boundscheck=False, dupcheck=False, triucheck=False)
    os.replace(tmp, out)


class CellWriters:
    """Helper processes (`rwrimpute._cellwriter`) that write finished cells as `.cool` files
    side by side; `submit` returns a Future that is done when the file is complete."""

    def __init__(self, workdir: str, bins, metadata: dict, processes: int):
        import pickle
        self.settings = os.path.join(workdir, "writer-settings.pickle")
        with open(f"{self.settings}.tmp-{os.getpid()}", "wb") as f:
            pickle.dump({"bins": bins, "metadata": metadata}, f)
        os.replace(f"{self.settings}.tmp-{os.getpid()}", self.settings)
        self.size = processes
        self.procs: List[tuple] = []  # (process, outstanding futures, reader thread)

    def _start(self):
        import collections
        import subprocess
        import sys
        package_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(
            [package_root] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
        proc = subprocess.Popen([sys.executable, "-m", "rwrimpute._cellwriter", self.settings],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                env=env, bufsize=1)
        outstanding = collections.deque()

        def read():
            for line in proc.stdout:
                future = outstanding.popleft()
                if line.startswith("ok"):
                    future.set_result(None)
                else:
                    future.set_exception(RuntimeError(line[len("error "):].strip()))
            while outstanding:  # the helper died
                outstanding.popleft().set_exception(
                    RuntimeError(f"the writer process ended with status {proc.wait()}"))

        reader = threading.Thread(target=read, name="rwrimpute-writer", daemon=True)
        reader.start()
        self.procs.append((proc, outstanding, reader))

    def submit(self, out: str, parts: Sequence[Tuple[str, int]]):
        import concurrent.futures as cf
        import json
        if len(self.procs) < self.size:
            self._start()
        proc, outstanding, _ = min(self.procs, key=lambda p: len(p[1]))
        future = cf.Future()
        outstanding.append(future)
        proc.stdin.write(json.dumps([out, [list(p) for p in parts]]) + "\n")
        proc.stdin.flush()
        return future

    def close(self) -> None:
        for proc, _, reader in self.procs:
            proc.stdin.close()
        for proc, _, reader in self.procs:
            proc.wait()
            reader.join()
        self.procs = []

    def kill(self) -> None:
        for proc, _, _ in self.procs:
            proc.kill()
        self.close()


def assemble(dest: str, names: Sequence[str], cell_files: Sequence[str], bins,
             metadata: dict) -> None:
    """Makes `dest` from the finished cells' `.cool` files: a `.cool` destination is its one
    cell's file; a `.scool` gets its root tables from cooler and each cell's groups copied in
    whole (compressed chunks are copied as they are). Written under a temporary name beside
    `dest`, then renamed."""
    dest = os.path.abspath(dest)
    if not dest.lower().endswith(".scool"):
        (cell_file,) = cell_files
        os.replace(cell_file, dest)
        return
    import cooler
    import h5py
    tmp = os.path.join(os.path.dirname(dest), f".{os.path.basename(dest)}.tmp")
    try:
        cooler.create_scool(tmp, bins, {}, metadata=metadata)
        with h5py.File(tmp, "r+") as out:
            cells = out.require_group("cells")
            for name, path in sorted(zip(names, cell_files)):
                with h5py.File(path, "r") as src:
                    out.copy(src["/"], cells, name=name)
            out.attrs["ncells"] = len(names)
        os.replace(tmp, dest)
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)


def check_destination(dest: str, cells: list) -> str:
    """The kind of `dest` ('.scool' or '.cool'), checked against the cells to be written."""
    lower = os.fspath(dest).lower()
    if lower.endswith(".scool"):
        first = cells[0].bins
        for cell in cells[1:]:
            if cell.bins is not first and not cell.bins.equals(first):
                raise ValueError(f"cells {cells[0].name!r} and {cell.name!r} have different "
                                 "bins; a .scool holds cells of one bin table")
        return ".scool"
    if lower.endswith(".cool"):
        if len(cells) != 1:
            raise ValueError(f"a .cool destination holds one cell; the sources hold "
                             f"{len(cells)} (write a .scool instead)")
        return ".cool"
    raise InputError(f"{dest}: the destination must end in .scool or .cool")
