"""Synthetic cells for the demo: one imputed chromosome with its picture, and a small
multi-cell `.scool` to try the many-cell run on."""

from __future__ import annotations

import os
import tempfile
from typing import Dict, List

import numpy as np

from .example import synthetic_cell

DEMO_RESOLUTION = 100_000
DEMO_BINS = 1200
DEMO_DIST = 10_000_000
CELL_CHROMS = {"chr1": 60_000_000, "chr2": 45_000_000, "chr3": 30_000_000}


def _bins(chromsizes: Dict[str, int], resolution: int):
    import pandas as pd

    from .readers import _make_bins
    return pd.DataFrame(_make_bins(chromsizes, resolution))


def _pixels(chromsizes: Dict[str, int], resolution: int, seed: int) -> dict:
    """Upper-triangle pixels of one synthetic cell over these chromosomes (7 contacts a bin)."""
    rows: List[np.ndarray] = []
    cols: List[np.ndarray] = []
    vals: List[np.ndarray] = []
    offset = 0
    for k, length in enumerate(chromsizes.values()):
        n = -(-length // resolution)
        r, c, v = synthetic_cell(n, 7 * n, seed * 1000 + k)
        rows.append(r.astype(np.int64) + offset)
        cols.append(c.astype(np.int64) + offset)
        vals.append(v.astype(np.int32))
        offset += n
    return {"bin1_id": np.concatenate(rows), "bin2_id": np.concatenate(cols),
            "count": np.concatenate(vals)}


def write_cells_scool(path: str, n_cells: int, chromsizes: Dict[str, int] = CELL_CHROMS,
                      resolution: int = DEMO_RESOLUTION) -> str:
    """Writes `n_cells` synthetic cells (cell1, cell2, ...) as a raw `.scool`; returns path."""
    import cooler
    bins = _bins(chromsizes, resolution)
    cells = {f"cell{i + 1}": _pixels(chromsizes, resolution, seed=i + 1)
             for i in range(n_cells)}
    cooler.create_scool(path, bins, cells, ordered=True)
    return path


def write_cell_cool(path: str, chromsizes: Dict[str, int], resolution: int, seed: int) -> str:
    """Writes one synthetic cell as a raw `.cool`; returns path."""
    import cooler
    cooler.create_cooler(path, _bins(chromsizes, resolution),
                         _pixels(chromsizes, resolution, seed), ordered=True)
    return path


def run_demo(out_dir: str = ".", cells: int = 0, progress=None) -> List[str]:
    """Imputes the built-in synthetic cell into `out_dir/demo.cool`, draws raw and imputed
    maps side by side into `out_dir/demo.png`, and with `cells` > 0 also writes that many
    raw synthetic cells to `out_dir/demo_cells.scool`. Returns the paths written."""
    from .errors import require
    from .plot import plot_cooler
    from .runner import impute_cells

    require("matplotlib", "plot")
    os.makedirs(out_dir, exist_ok=True)
    cool = os.path.join(out_dir, "demo.cool")
    png = os.path.join(out_dir, "demo.png")
    chromsizes = {"chrS": DEMO_BINS * DEMO_RESOLUTION}
    with tempfile.TemporaryDirectory(dir=out_dir, prefix=".demo-") as tmp:
        raw = write_cell_cool(os.path.join(tmp, "demo.cool"), chromsizes, DEMO_RESOLUTION, 0)
        impute_cells(raw, cool, dist=DEMO_DIST, progress=progress)
        plot_cooler(cool, "chrS", png, raw=raw)
    paths = [cool, png]
    if cells > 0:
        paths.append(write_cells_scool(os.path.join(out_dir, "demo_cells.scool"), cells))
    return paths
