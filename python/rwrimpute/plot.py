"""Heatmaps of contact maps: one cooler's chromosome or region, beside its raw map if given."""

from __future__ import annotations

from typing import Optional, Sequence, Tuple

import numpy as np

from .errors import InputError, require


def parse_region(text: str) -> Tuple[int, int]:
    """'START-END' in base pairs (commas and underscores allowed) -> (start, end)."""
    try:
        start, end = (int(part.replace(",", "").replace("_", "")) for part in text.split("-"))
    except ValueError:
        raise ValueError(f"region {text!r}: expected START-END in base pairs") from None
    if not 0 <= start < end:
        raise ValueError(f"region {text!r}: expected 0 <= START < END")
    return start, end


def _region_matrix(uri: str, chrom: str, region: Optional[Tuple[int, int]]):
    """The dense map of `chrom` (or its region), with its extent in base pairs."""
    import cooler
    try:
        clr = cooler.Cooler(uri)
    except Exception:
        raise InputError(f"{uri}: not a cooler") from None
    if chrom not in clr.chromnames:
        raise ValueError(f"unknown chromosome {chrom!r} in {uri}")
    length = int(clr.chromsizes[chrom])
    start, end = region if region is not None else (0, length)
    end = min(end, length)
    if start >= end:
        raise ValueError(f"region {start}-{end} lies outside {chrom} (length {length})")
    matrix = clr.matrix(balance=False, sparse=True).fetch((chrom, start, end))
    lo, hi = clr.extent((chrom, start, end))
    bins = clr.bins()[lo:hi]
    extent = (int(bins["start"].iloc[0]), int(bins["end"].iloc[-1]))
    return np.asarray(matrix.toarray(), dtype=np.float64), extent


def plot_maps(maps: Sequence[Tuple[str, np.ndarray, Tuple[int, int]]], out: str,
              chrom: str) -> str:
    """Heatmaps of (title, dense map, (start, end) in bp) side by side, log colour scale,
    axes in Mb; writes a PNG of at least 800 x 400 pixels and returns its path."""
    require("matplotlib", "plot")
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.colors import LogNorm

    fig, axes = plt.subplots(1, len(maps), figsize=(6.5 * len(maps), 6), dpi=100,
                             squeeze=False, constrained_layout=True)
    for ax, (title, matrix, (start, end)) in zip(axes[0], maps):
        positive = matrix[matrix > 0]
        if positive.size:
            norm = LogNorm(vmin=positive.min(), vmax=positive.max())
        else:
            norm = None
        shown = np.where(matrix > 0, matrix, np.nan)
        image = ax.imshow(shown, norm=norm, cmap="YlOrRd", interpolation="nearest",
                          extent=(start / 1e6, end / 1e6, end / 1e6, start / 1e6))
        ax.set_title(title)
        ax.set_xlabel(f"{chrom} (Mb)")
        ax.set_ylabel(f"{chrom} (Mb)")
        fig.colorbar(image, ax=ax, shrink=0.8, label="contacts (log scale)")
    fig.savefig(out, format="png")
    plt.close(fig)
    return out


def plot_cooler(uri: str, chrom: str, out: str, region: Optional[Tuple[int, int]] = None,
                raw: Optional[str] = None) -> str:
    """A heatmap of one cooler's `chrom` (or region of it), beside `raw`'s when given.

    Parameters
    ----------
    uri : str
        A cooler: a `.cool`, `.mcool::/resolutions/R` or `.scool::/cells/NAME`.
    chrom : str
        The chromosome.
    out : str
        The PNG to write.
    region : (int, int), optional
        Start and end in base pairs; the whole chromosome by default.
    raw : str, optional
        The raw cooler to show beside it, on the left.

    Returns
    -------
    str
        `out`.
    """
    require("matplotlib", "plot")
    maps = []
    if raw is not None:
        maps.append(("raw",) + _region_matrix(raw, chrom, region))
    maps.append(("imputed" if raw is not None else uri,) + _region_matrix(uri, chrom, region))
    return plot_maps(maps, out, chrom)
