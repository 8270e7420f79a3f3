"""Writers: finished chromosomes kept beside the destination while a run goes on, and the
destination `.scool` / `.cool` written from them under a temporary name, then renamed."""

from __future__ import annotations

import json
import os
import shutil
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


class PartialResults:
    """The finished chromosomes of a run, one file each, in a directory beside `dest`.

    `manifest.json` records what the run computes (sources, cells, chromosomes, parameters);
    a chromosome counts as finished when its file `<cell>-<chrom>.npz` exists, and each such
    file appears by an atomic rename once fully written. A killed run thus leaves only whole
    files, and a resumed run with the same manifest keeps them.
    """

    def __init__(self, dest: str, manifest: dict, resume: bool):
        dest = os.path.abspath(dest)
        self.path = os.path.join(os.path.dirname(dest), f".{os.path.basename(dest)}.partial")
        manifest_path = os.path.join(self.path, "manifest.json")
        if resume and os.path.isdir(self.path):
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

    def _file(self, cell: int, chrom: int) -> str:
        return os.path.join(self.path, f"{cell}-{chrom}.npz")

    def done(self, cell: int, chrom: int) -> bool:
        return os.path.exists(self._file(cell, chrom))

    def save(self, cell: int, chrom: int, rows, cols, vals) -> None:
        path = self._file(cell, chrom)
        tmp = f"{path}.tmp-{os.getpid()}.npz"
        np.savez(tmp, rows=rows, cols=cols, vals=vals)
        os.replace(tmp, path)

    def load(self, cell: int, chrom: int) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        with np.load(self._file(cell, chrom)) as f:
            return f["rows"], f["cols"], f["vals"]

    def remove(self) -> None:
        shutil.rmtree(self.path, ignore_errors=True)


def _pixel_chunks(partial: PartialResults, cell_index: int, offsets: Sequence[int],
                  count: List[int]) -> Iterator[dict]:
    """One cell's pixels, a chromosome at a time, in (bin1_id, bin2_id) order."""
    for k, offset in enumerate(offsets):
        rows, cols, vals = partial.load(cell_index, k)
        count[0] += vals.size
        yield {"bin1_id": rows.astype(np.int64) + offset,
               "bin2_id": cols.astype(np.int64) + offset, "count": vals}


def write_output(dest: str, partial: PartialResults, cells: list, plans: list,
                 metadata: dict) -> int:
    """Writes every cell's finished chromosomes to `dest` (a .scool, or a .cool of one cell)
    under a temporary name, then renames it; returns the number of pixels written.

    `plans[i]` lists (chrom index in the run, offset of its first bin) for cell i."""
    import cooler
    dest = os.path.abspath(dest)
    tmp = os.path.join(os.path.dirname(dest), f".{os.path.basename(dest)}.tmp-{os.getpid()}")
    count = [0]
    # Declared, or cooler would store the float counts as integers.
    dtypes = {"count": np.float32}
    try:
        if dest.lower().endswith(".cool"):
            (cell,), (plan,) = cells, plans
            cooler.create_cooler(tmp, cell.bins, _pixel_chunks(partial, 0, [o for _, o in plan],
                                                               count),
                                 dtypes=dtypes, metadata=metadata, ordered=True,
                                 symmetric_upper=True)
        else:
            chunks = {cell.name: _pixel_chunks(partial, i, [o for _, o in plan], count)
                      for i, (cell, plan) in enumerate(zip(cells, plans))}
            cooler.create_scool(tmp, cells[0].bins, chunks, dtypes=dtypes, metadata=metadata,
                                ordered=True, symmetric_upper=True)
        os.replace(tmp, dest)
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)
    return count[0]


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
