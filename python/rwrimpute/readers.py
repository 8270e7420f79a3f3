"""Readers: cells of `.scool`, `.cool`, `.mcool` and 4DN `.pairs` files as per-chromosome
symmetric contact maps."""

from __future__ import annotations

import contextlib
import functools
import gzip
import json
import os
import re
from dataclasses import dataclass, field
from typing import Callable, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from ._arrays import as_float32, as_uint32
from .errors import InputError

# Known endings, longest first, so that "x.pairs.gz" loses ".pairs.gz" and not ".gz".
_ENDINGS = (".pairs.gz", ".pairs", ".scool", ".mcool", ".cool")


def split_uri(source: str) -> Tuple[str, Optional[str]]:
    """'file::/group' -> ('file', '/group'); a plain path -> (path, None)."""
    path, sep, group = str(source).partition("::")
    return path, (group if sep else None)


def kind_of(path: str) -> Optional[str]:
    """The known ending of a file name ('.pairs.gz', '.cool', ...), or None."""
    lower = path.lower()
    return next((e for e in _ENDINGS if lower.endswith(e)), None)


def cell_name_of(path: str) -> str:
    """A cell's name from its file name: the name without its known ending."""
    base = os.path.basename(path)
    ending = kind_of(base)
    return base[: -len(ending)] if ending else base


@dataclass
class Cell:
    """One cell of an input: its name, bins and a way to read each chromosome's map.

    `bins` maps chrom, start and end to arrays (see `_plain_bins`); `chromnames` and
    `offsets` follow the bins table's order (offsets[i] is the first bin of chromosome i,
    offsets[-1] the bin count).
    """

    name: str
    source: str
    bins: Dict[str, np.ndarray]
    chromnames: List[str]
    offsets: np.ndarray
    binsize: Optional[int]

    def size(self, chrom: str) -> int:
        i = self.chromnames.index(chrom)
        return int(self.offsets[i + 1] - self.offsets[i])

    def offset(self, chrom: str) -> int:
        return int(self.offsets[self.chromnames.index(chrom)])

    def contacts(self, chroms: Sequence[str],
                 first_alone: bool = False) -> Iterator[Tuple[str, Contacts]]:
        """(chrom, its contacts) for each of `chroms`, in the given order; with
        `first_alone`, the first one as soon as it is read, before the others."""
        raise NotImplementedError


def _plain_bins(chrom, start, end) -> Dict[str, np.ndarray]:
    """A bins table as plain arrays: chromosome names as text, start and end as int64, so
    that tables of the same bins compare equal whichever reader made them (`same_bins`)."""
    return {"chrom": np.asarray(chrom).astype(str), "start": np.asarray(start, dtype=np.int64),
            "end": np.asarray(end, dtype=np.int64)}


def same_bins(a: Dict[str, np.ndarray], b: Dict[str, np.ndarray]) -> bool:
    return a is b or all(np.array_equal(a[c], b[c]) for c in ("chrom", "start", "end"))


def _bins_layout(bins) -> Tuple[List[str], np.ndarray]:
    chrom = bins["chrom"]
    starts = np.flatnonzero(np.r_[True, chrom[1:] != chrom[:-1]])
    names = [str(c) for c in chrom[starts]]
    return names, np.r_[starts, len(chrom)].astype(np.int64)


@dataclass
class Contacts:
    """One chromosome's contacts: n bins and (i, j, v) triplets, either one per unordered
    pair with i <= j (`upper`), or the whole map as stored (not `upper`)."""

    i: np.ndarray
    j: np.ndarray
    v: np.ndarray
    n: int
    upper: bool = True

    def triplets(self):
        """The symmetric map as the module's (rows, cols, vals): each off-diagonal contact in
        both triangles (the given pairs first, then their mirror images), the diagonal once."""
        if not self.upper:
            return as_uint32(self.i), as_uint32(self.j), as_float32(self.v)
        off = self.i != self.j
        rows = np.concatenate([self.i, self.j[off]]).astype(np.uint32, copy=False)
        cols = np.concatenate([self.j, self.i[off]]).astype(np.uint32, copy=False)
        vals = np.concatenate([self.v, self.v[off]]).astype(np.float32, copy=False)
        return rows, cols, vals

    @property
    def entries(self) -> int:
        """How many triplets the module receives, at most."""
        return self.v.size * (2 if self.upper else 1)

    def to_coo(self) -> "sp.coo_array":
        """The symmetric map as an n x n coo_array, entries in the order of `triplets`."""
        import scipy.sparse as sp
        rows, cols, vals = self.triplets()
        return sp.coo_array((vals, (rows.astype(np.int64), cols.astype(np.int64))),
                            shape=(self.n, self.n))


# -- coolers -------------------------------------------------------------------------------


@dataclass
class CoolerCell(Cell):
    uri: str = ""

    def contacts(self, chroms, first_alone=False, file=None):
        """As `Cell.contacts`; `file`, when given, is the source file open already (h5py),
        and stays open."""
        import h5py
        path, group = split_uri(self.uri)
        with h5py.File(path, "r") if file is None else contextlib.nullcontext(file) as f:
            root = f[group or "/"]
            mode = root.attrs.get("storage-mode", "symmetric-upper")
            if isinstance(mode, bytes):
                mode = mode.decode()
            if mode == "symmetric-upper":
                yield from self._upper_contacts(root, chroms, first_alone)
                return
        import cooler
        selector = cooler.Cooler(self.uri).matrix(balance=False, sparse=True)
        for chrom in chroms:
            m = selector.fetch(chrom)
            yield chrom, Contacts(m.row, m.col, m.data, m.shape[0], upper=False)

    def _upper_contacts(self, root, chroms, first_alone):
        """Upper-triangle storage: a chromosome's pixels are the rows of its bins, sorted by
        bin1_id, found through the bin1 index. The pixels of the chromosomes asked for one
        after the other are read in one slice of each column while that slice stays within
        `_READ_PIXELS` pixels (one chromosome's at least), and cut apart in memory; with
        `first_alone` the first chromosome's alone (at the start of a run every job thread
        waits for it)."""
        index = root["indexes/bin1_offset"][:]
        columns = [root["pixels"][c] for c in ("bin1_id", "bin2_id", "count")]
        spans = []
        for chrom in chroms:
            k = self.chromnames.index(chrom)
            lo, hi = int(self.offsets[k]), int(self.offsets[k + 1])
            spans.append((chrom, lo, hi, int(index[lo]), int(index[hi]), k))
        start = 0
        while start < len(spans):
            first, last = spans[start][3], spans[start][4]
            stop = start + 1
            while ((0 < start or not first_alone) and stop < len(spans) and
                   max(last, spans[stop][4]) - min(first, spans[stop][3]) <= _READ_PIXELS):
                first, last = min(first, spans[stop][3]), max(last, spans[stop][4])
                stop += 1
            bin1, bin2, count = (column[first:last] for column in columns)
            yield from _cut_upper(bin1, bin2, count, first, index, self.offsets,
                                  spans[start:stop])
            start = stop


def _cut_upper(bin1, bin2, count, first, index, offsets, spans):
    """The chromosomes of `spans` ((chrom, lo, hi, a, b, k): bins [lo, hi), pixels [a, b),
    chromosome k of the bins table) from one slice of upper-triangle pixels that starts at
    pixel `first`: each as the triplets that `Contacts.triplets` makes of its
    intra-chromosomal pixels, in the same order. The triplets of all the slice's chromosomes
    are built together in a few passes and handed out as views. Passes per chromosome, a
    few microseconds each, were most of the time of a run of many small chromosomes: each
    one lets the job threads take the interpreter lock in between."""
    # Per pixel: its chromosome, whether it is intra-chromosomal, its bins within the
    # chromosome; then, for the pixels kept, the places of the pair and of its mirror image
    # (diagonal pixels have none), each chromosome's pairs followed by their mirror images.
    chrom = np.searchsorted(offsets, bin1, side="right") - 1
    keep = bin2 < offsets[chrom + 1]
    chrom = chrom[keep]
    i = bin1[keep] - offsets[chrom]
    j = bin2[keep] - offsets[chrom]
    v = count[keep]
    off = i != j
    kept = np.zeros(len(keep) + 1, dtype=np.int64)  # kept pixels before each of the slice
    np.cumsum(keep, out=kept[1:])
    kept_before = kept[np.clip(index[offsets] - first, 0, len(keep))]  # ... each chromosome
    mirrors_before = np.zeros(len(i) + 1, dtype=np.int64)  # off-diagonal pixels before each
    np.cumsum(off, out=mirrors_before[1:])
    ends = kept_before[1:]
    pair_at = np.arange(len(i)) + mirrors_before[kept_before[:-1]][chrom]
    mirror_at = (ends[chrom] + mirrors_before[:-1])[off]
    total = len(i) + int(mirrors_before[-1])
    rows, cols, vals = (np.empty(total, dtype) for dtype in (np.uint32, np.uint32, np.float32))
    rows[pair_at], cols[pair_at], vals[pair_at] = i, j, v
    rows[mirror_at], cols[mirror_at], vals[mirror_at] = j[off], i[off], v[off]
    for name, lo, hi, _, _, k in spans:
        b0 = int(kept_before[k] + mirrors_before[kept_before[k]])
        b1 = int(kept_before[k + 1] + mirrors_before[kept_before[k + 1]])
        yield name, Contacts(rows[b0:b1], cols[b0:b1], vals[b0:b1], hi - lo, upper=False)


# Pixels of a cooler read in one slice, at most (unless one chromosome): whole cells at 100 kb
# and coarser, a few hundred MB of passes over a slice in `_cut_upper`.
_READ_PIXELS = 1 << 22


# The cooler format as `_open_cooler` and `_open_scool` check it (cooler's own checks, read
# with h5py alone: importing cooler, with pandas, takes half a second, which a run that only
# reads upper-triangle pixels need not spend).
_COOLER_MAGIC = "HDF5::Cooler"
_SCOOL_MAGIC = "HDF5::SCOOL"


def _natural_key(name: str) -> tuple:
    """cooler's natural sort order: runs of digits compare as numbers."""
    return tuple(int(x) if x.isdigit() else x for x in re.split(r"(\d+)", name) if x)


def _attr_text(value):
    return value.decode() if isinstance(value, bytes) else value


def _is_cooler_group(group) -> bool:
    return _attr_text(group.attrs.get("format")) == _COOLER_MAGIC


def _read_bins(root) -> Dict[str, np.ndarray]:
    """The bins table of an open cooler group, chromosome ids named as cooler names them:
    by the enum of `bins/chrom` when it has one, else by `chroms/name`."""
    import h5py
    ids = root["bins/chrom"]
    enum = h5py.check_dtype(enum=ids.dtype)
    if enum is not None:
        names = np.array(sorted(enum, key=enum.__getitem__), dtype=str)
    else:
        names = root["chroms/name"][:].astype(str)
    return _plain_bins(names[ids[:].astype(np.int64)], root["bins/start"][:],
                       root["bins/end"][:])


def _bin_size(root) -> Optional[int]:
    """The "bin-size" attribute as cooler reads it: an int, or None for bins of varying size."""
    value = _attr_text(root.attrs.get("bin-size"))
    if isinstance(value, str):
        try:
            value = json.loads(value)
        except ValueError:
            return None
    try:
        return int(value) if value is not None and np.isfinite(value) else None
    except (TypeError, ValueError):
        return None


def _open_cooler(uri: str, name: str) -> CoolerCell:
    import h5py
    path, group = split_uri(uri)
    try:
        f = h5py.File(path, "r") if h5py.is_hdf5(path) else None
    except OSError:
        f = None
    if f is None:
        raise InputError(f"{uri}: not a cooler")
    with f:
        root = f.get(group or "/")
        if not isinstance(root, h5py.Group) or not _is_cooler_group(root):
            raise InputError(f"{uri}: not a cooler")
        try:
            bins, binsize = _read_bins(root), _bin_size(root)
        except (KeyError, TypeError, ValueError, IndexError, OSError) as e:
            raise InputError(f"{uri}: not a readable cooler ({e})") from None
    names, offsets = _bins_layout(bins)
    return CoolerCell(name=name, source=uri, bins=bins, chromnames=names, offsets=offsets,
                      binsize=binsize, uri=uri)


def _scool_groups(path: str, every_cell: bool) -> Optional[List[str]]:
    """The groups of the cells of a `.scool` (the children of /cells, in cooler's natural
    order), or None when it is not one: its root's format and tables, and each child of
    /cells a cooler; without `every_cell`, only the first (reading each cell's attributes
    takes a quarter of a millisecond). cooler's list_scool_cells finds the same by visiting
    every group and table of the file, a second for a few hundred cells."""
    import h5py
    try:
        if h5py.is_hdf5(path):
            with h5py.File(path, "r") as f:
                cells = f.get("cells")
                if (_attr_text(f.attrs.get("format")) == _SCOOL_MAGIC and
                        all(key in f for key in ("chroms", "bins")) and
                        isinstance(cells, h5py.Group)):
                    names = sorted(cells, key=_natural_key)
                    if all(isinstance(cells[name], h5py.Group) and _is_cooler_group(cells[name])
                           for name in (names if every_cell else names[:1])):
                        return [f"/cells/{name}" for name in names]
    except OSError:
        pass
    return None


def check_scool_cells(path: str) -> None:
    """Raises InputError unless every cell of the `.scool` at `path` is a cooler."""
    if _scool_groups(path, every_cell=True) is None:
        raise InputError(f"{path}: not a single-cell cooler (.scool)")


def _open_scool(path: str, deferred: Optional[list]) -> List[CoolerCell]:
    groups = _scool_groups(path, every_cell=deferred is None)
    if groups is None:
        raise InputError(f"{path}: not a single-cell cooler (.scool)")
    if deferred is not None:
        deferred.append(functools.partial(check_scool_cells, path))
    if not groups:
        raise InputError(f"{path}: holds no cells")
    first = _open_cooler(f"{path}::{groups[0]}", groups[0].split("/cells/", 1)[-1])
    cells = [first]
    # The cells of a .scool share its bin table: read it once.
    for group in groups[1:]:
        cells.append(CoolerCell(name=group.split("/cells/", 1)[-1], source=f"{path}::{group}",
                                bins=first.bins, chromnames=first.chromnames,
                                offsets=first.offsets, binsize=first.binsize,
                                uri=f"{path}::{group}"))
    return cells


# -- 4DN pairs -----------------------------------------------------------------------------

_DEFAULT_COLUMNS = ["readID", "chrom1", "pos1", "chrom2", "pos2"]
_BATCH = 1 << 18  # lines parsed before their bins are folded into the counts


def read_chromsizes(path: str) -> Dict[str, int]:
    """NAME<TAB>LENGTH lines, in file order."""
    sizes: Dict[str, int] = {}
    try:
        with open(path) as f:
            for number, line in enumerate(f, 1):
                if not line.strip() or line.startswith("#"):
                    continue
                parts = line.split()
                try:
                    name, length = parts[0], int(parts[1])
                    if length < 1:
                        raise ValueError
                except (IndexError, ValueError):
                    raise InputError(f"{path}:{number}: expected NAME<TAB>LENGTH") from None
                sizes[name] = length
    except FileNotFoundError:
        raise InputError(f"{path}: no such file") from None
    if not sizes:
        raise InputError(f"{path}: no chromosome sizes")
    return sizes


def _open_text(path: str):
    return gzip.open(path, "rt") if path.lower().endswith(".gz") else open(path)


def _read_pairs_header(path: str):
    """(chromsizes from #chromsize lines, column names, number of header lines)."""
    sizes: Dict[str, int] = {}
    columns = None
    count = 0
    try:
        with _open_text(path) as f:
            for line in f:
                if not line.startswith("#"):
                    break
                count += 1
                if line.startswith("#chromsize:"):
                    parts = line[len("#chromsize:"):].split()
                    try:
                        sizes[parts[0]] = int(parts[1])
                    except (IndexError, ValueError):
                        raise InputError(f"{path}:{count}: malformed #chromsize line") from None
                elif line.startswith("#columns:"):
                    columns = line[len("#columns:"):].split()
    except (OSError, EOFError, UnicodeDecodeError) as e:
        if isinstance(e, FileNotFoundError):
            raise InputError(f"{path}: no such file") from None
        raise InputError(f"{path}: not a readable .pairs file ({e})") from None
    return sizes, columns, count


@dataclass
class PairsCell(Cell):
    path: str = ""
    resolution: int = 0
    columns: List[str] = field(default_factory=list)
    chromsizes: Dict[str, int] = field(default_factory=dict)
    # What `read_counts` returns, made elsewhere (in another process, ahead of the run's
    # need); None: read here.
    counts: Optional[Callable[[], Dict[str, Tuple[np.ndarray, np.ndarray]]]] = None

    def contacts(self, chroms, first_alone=False):
        counts = self.read_counts() if self.counts is None else self.counts()
        for chrom in chroms:
            n = self.size(chrom)
            keys, values = counts.get(chrom, (np.zeros(0, np.int64), np.zeros(0, np.float32)))
            yield chrom, Contacts(keys // n, keys % n, values, n)

    def read_counts(self) -> Dict[str, Tuple[np.ndarray, np.ndarray]]:
        """Per chromosome: the keys i * n + j (i <= j) of its intra-chromosomal bin pairs and
        their counts. Streams the file; memory grows with the distinct pairs, not the lines."""
        try:
            c1, p1, c2, p2 = (self.columns.index(c) for c in ("chrom1", "pos1", "chrom2", "pos2"))
        except ValueError:
            raise InputError(f"{self.path}: the #columns line lacks chrom1, pos1, chrom2 or pos2")
        width = max(c1, p1, c2, p2) + 1
        index = {name: k for k, name in enumerate(self.chromnames)}
        sizes = [self.chromsizes[name] for name in self.chromnames]
        nbins = [self.size(name) for name in self.chromnames]
        res = self.resolution
        pending: List[List[int]] = [[] for _ in self.chromnames]
        folded: List[Tuple[np.ndarray, np.ndarray]] = [
            (np.zeros(0, np.int64), np.zeros(0, np.float64)) for _ in self.chromnames]

        def fold(k):
            keys, vals = folded[k]
            new, new_counts = np.unique(np.asarray(pending[k], dtype=np.int64), return_counts=True)
            keys = np.concatenate([keys, new])
            vals = np.concatenate([vals, new_counts.astype(np.float64)])
            order = np.argsort(keys, kind="stable")
            keys, vals = keys[order], vals[order]
            first = np.r_[True, keys[1:] != keys[:-1]]
            folded[k] = (keys[first], np.add.reduceat(vals, np.flatnonzero(first)))
            pending[k] = []

        number = 0
        try:
            with _open_text(self.path) as f:
                for number, line in enumerate(f, 1):
                    if line.startswith("#"):
                        continue
                    parts = line.split()
                    if len(parts) < width:
                        if not parts:
                            continue
                        raise InputError(f"{self.path}:{number}: expected at least {width} "
                                         f"columns, found {len(parts)}")
                    k = index.get(parts[c1])
                    if k is None or parts[c2] != parts[c1]:
                        continue  # between chromosomes, or on a chromosome not in the sizes
                    try:
                        a, b = int(parts[p1]), int(parts[p2])
                    except ValueError:
                        raise InputError(f"{self.path}:{number}: position is not an integer") from None
                    if not (1 <= a <= sizes[k] and 1 <= b <= sizes[k]):
                        raise InputError(f"{self.path}:{number}: position outside 1..{sizes[k]} "
                                         f"of {parts[c1]}")
                    a, b = (a - 1) // res, (b - 1) // res
                    if a > b:
                        a, b = b, a
                    bucket = pending[k]
                    bucket.append(a * nbins[k] + b)
                    if len(bucket) >= _BATCH:
                        fold(k)
        except (OSError, EOFError, UnicodeDecodeError) as e:
            raise InputError(f"{self.path}:{number + 1}: cannot read ({e})") from None
        out = {}
        for k, name in enumerate(self.chromnames):
            if pending[k]:
                fold(k)
            out[name] = (folded[k][0], folded[k][1].astype(np.float32))
        return out


def _make_bins(chromsizes: Dict[str, int], resolution: int) -> Dict[str, np.ndarray]:
    chrom, start, end = [], [], []
    for name, length in chromsizes.items():
        s = np.arange(0, length, resolution, dtype=np.int64)
        chrom.append(np.full(s.size, name))
        start.append(s)
        end.append(np.minimum(s + resolution, length))
    return _plain_bins(np.concatenate(chrom), np.concatenate(start), np.concatenate(end))


def _open_pairs(path: str, resolution: Optional[int], chromsizes: Optional[Dict[str, int]]):
    if not os.path.exists(path):
        raise InputError(f"{path}: no such file")
    if resolution is None:
        raise InputError(f"{path}: a .pairs source needs a resolution (bin size in base pairs)")
    header_sizes, columns, _ = _read_pairs_header(path)
    sizes = chromsizes or header_sizes
    if not sizes:
        raise InputError(f"{path}: no #chromsize lines; give the chromosome sizes")
    bins = _make_bins(sizes, resolution)
    names, offsets = _bins_layout(bins)
    return PairsCell(name=cell_name_of(path), source=path, bins=bins, chromnames=names,
                     offsets=offsets, binsize=resolution, path=path, resolution=resolution,
                     columns=columns or list(_DEFAULT_COLUMNS), chromsizes=dict(sizes))


def open_cells(sources, resolution: Optional[int] = None,
               chromsizes: Optional[Dict[str, int]] = None,
               deferred: Optional[list] = None) -> List[Cell]:
    """The cells of every source, in order (see `impute_cells` for the kinds of source).
    With a list `deferred`, the check that each cell of a `.scool` is a cooler is not made
    here but appended to it as a function to call, which raises InputError as the check
    here would."""
    if isinstance(sources, (str, os.PathLike)):
        sources = [sources]
    if resolution is not None and (int(resolution) != resolution or resolution < 1):
        raise ValueError(f"resolution must be a positive whole number of base pairs, "
                         f"not {resolution!r}")
    cells: List[Cell] = []
    for source in sources:
        source = os.fspath(source)
        path, group = split_uri(source)
        ending = kind_of(path)
        if not os.path.exists(path):
            raise InputError(f"{path}: no such file")
        if ending in (".pairs", ".pairs.gz") and group is None:
            cells.append(_open_pairs(path, resolution, chromsizes))
        elif ending == ".scool" and group is None:
            cells.extend(_open_scool(path, deferred))
        elif ending == ".mcool" and group is None:
            if resolution is None:
                raise InputError(f"{path}: name a resolution ({path}::/resolutions/BP) "
                                 "or give one")
            cells.append(_open_cooler(f"{path}::/resolutions/{int(resolution)}",
                                      cell_name_of(path)))
        elif ending in (".cool", ".mcool", ".scool"):
            name = group.rsplit("/", 1)[-1] if ending == ".scool" and group else cell_name_of(path)
            cells.append(_open_cooler(source, name))
        else:
            raise InputError(f"{source}: unknown kind of file (expected .scool, .cool, "
                             ".mcool, .pairs or .pairs.gz)")
    return cells
