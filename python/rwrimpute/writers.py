"""Writers: finished chromosomes kept beside the destination while a run goes on, and the
destination `.scool` / `.cool` written from them under a temporary name, then renamed."""

from __future__ import annotations

import json
import os
import shutil
import threading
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
    a chromosome counts as finished when its file `<cell>-<chrom>.bin` exists, and each such
    file appears by an atomic rename once fully written (see `save_triplets`). A killed run thus leaves only whole
    files, and a resumed run with the same manifest keeps them.
    """

    def __init__(self, dest: str, manifest: dict, resume: bool):
        dest = os.path.abspath(dest)
        self.path = os.path.join(os.path.dirname(dest), f".{os.path.basename(dest)}.partial")
        manifest_path = os.path.join(self.path, "manifest.json")
        if resume and os.path.isdir(self.path):
            for name in os.listdir(self.path):  # files a killed run left half-written
                if ".tmp-" in name:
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
        return os.path.exists(self.file(cell, chrom))

    def save(self, cell: int, chrom: int, rows, cols, vals) -> None:
        save_triplets(self.file(cell, chrom), rows, cols, vals)

    def load(self, cell: int, chrom: int) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        return load_triplets(self.file(cell, chrom))

    def remove(self) -> None:
        shutil.rmtree(self.path, ignore_errors=True)


_CHUNK = 1 << 22  # pixels handed to cooler at once: few large writes, bounded memory


def _pixel_chunks(partial: PartialResults, cell: int, offsets: Sequence[int],
                  count: List[int]) -> Iterator[dict]:
    """One cell's pixels in (bin1_id, bin2_id) order, chromosomes joined into large chunks."""
    parts: List[tuple] = []
    size = 0
    for k, offset in enumerate(offsets):
        rows, cols, vals = partial.load(cell, k)
        parts.append((rows, cols, vals, offset))
        size += vals.size
        if size >= _CHUNK or k == len(offsets) - 1:
            count[0] += size
            yield {"bin1_id": np.concatenate([r.astype(np.int64) + o for r, _, _, o in parts]),
                   "bin2_id": np.concatenate([c.astype(np.int64) + o for _, c, _, o in parts]),
                   "count": np.concatenate([v for _, _, v, _ in parts])}
            parts, size = [], 0


class OutputWriter:
    """Writes finished cells into a temporary file beside `dest`, one cell at a time as each
    finishes, and renames it to `dest` when every cell is in. The temporary file is never
    reused: a resumed run rewrites it from the finished chromosomes."""

    def __init__(self, dest: str, partial: PartialResults, cells: list, offsets: list,
                 metadata: dict):
        dest = os.path.abspath(dest)
        self.dest = dest
        self.tmp = os.path.join(os.path.dirname(dest), f".{os.path.basename(dest)}.tmp")
        self.partial, self.cells, self.offsets, self.metadata = partial, cells, offsets, metadata
        self.scool = not dest.lower().endswith(".cool")
        self.pixels = 0
        if os.path.exists(self.tmp):
            os.remove(self.tmp)

    def add(self, i: int) -> None:
        """Appends cell i, all of whose chromosomes are finished."""
        import cooler
        count = [0]
        chunks = _pixel_chunks(self.partial, i, self.offsets[i], count)
        # The count dtype is declared, or cooler would store the float counts as integers;
        # the chunks come sorted, upper-triangular and without duplicates, so cooler's own
        # checks of that are skipped.
        options = dict(dtypes={"count": np.float32}, metadata=self.metadata, ordered=True,
                       symmetric_upper=True, boundscheck=False, dupcheck=False,
                       triucheck=False)
        if self.scool:
            cooler.create_scool(self.tmp, self.cells[i].bins, {self.cells[i].name: chunks},
                                mode="a", **options)
        else:
            cooler.create_cooler(self.tmp, self.cells[i].bins, chunks, **options)
        self.pixels += count[0]

    def finish(self) -> int:
        """Renames the complete file to `dest`; returns the number of pixels written."""
        os.replace(self.tmp, self.dest)
        return self.pixels

    def abort(self) -> None:
        if os.path.exists(self.tmp):
            os.remove(self.tmp)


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
