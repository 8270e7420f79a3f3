"""Writers: finished chromosomes kept beside the destination while a run goes on, and the
destination `.scool` / `.cool` written from them under a temporary name, then renamed."""

from __future__ import annotations

import collections
import functools
import json
import os
import shutil
import threading
import time
from typing import Callable, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from ._worker import start_helper, stop_helper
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
    # The arrays as they are, in one system call where it can take them all: it lets the
    # other threads of a run take the interpreter lock, where joining them into one buffer
    # first held it for the copy (74 MB for chr1 at 100 kb).
    buffers = [memoryview(np.int64(len(vals)).tobytes())] + [
        np.ascontiguousarray(array, dtype=dtype).view(np.uint8).data
        for array, dtype in ((rows, np.uint32), (cols, np.uint32), (vals, np.float32))]
    buffers = [b for b in buffers if b.nbytes]
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
    try:
        while buffers:
            written = os.writev(fd, buffers)
            while buffers and written >= buffers[0].nbytes:
                written -= buffers.pop(0).nbytes
            if written:
                buffers[0] = buffers[0][written:]
    finally:
        os.close(fd)
    os.replace(tmp, path)


def load_triplets(path: str) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The triplets of a file that `save_triplets` wrote, as read-only arrays over a mapping
    of it (no copy of what may be hundreds of megabytes, nor fresh pages for one)."""
    import mmap
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        if size < 8:
            raise ValueError(f"{path}: truncated")
        data = mmap.mmap(f.fileno(), size, prot=mmap.PROT_READ,
                         flags=mmap.MAP_SHARED | getattr(mmap, "MAP_POPULATE", 0))
    count = int(np.frombuffer(data, np.int64, 1)[0])
    if size != 8 + 12 * count:
        raise ValueError(f"{path}: truncated")
    rows = np.frombuffer(data, np.uint32, count, 8)
    cols = np.frombuffer(data, np.uint32, count, 8 + 4 * count)
    vals = np.frombuffer(data, np.float32, count, 8 + 8 * count)
    return rows, cols, vals


def partial_dir(dest: str) -> str:
    """The directory beside `dest` where a run into `dest` keeps what it has finished."""
    dest = os.path.abspath(dest)
    return os.path.join(os.path.dirname(dest), f".{os.path.basename(dest)}.partial")


class PartialResults:
    """The finished chromosomes of a run, one file each, in a directory beside `dest`.

    `manifest.json` records what the run computes (sources, cells, chromosomes, parameters);
    a chromosome counts as finished when its file `<cell>-<chrom>.bin` exists, and a cell when
    its `.cool` file `cell-<cell>.cool` does (its chromosome files are then removed); each
    file appears by an atomic rename once fully written (see `save_triplets`). A killed run
    thus leaves only whole files, and a resumed run with the same manifest keeps them.
    """

    def __init__(self, dest: str, manifest: dict, resume: bool):
        self.path = partial_dir(dest)
        # Held until `release`: a second run into the same destination would remove or mix
        # this one's files.
        self._lock: Optional[int] = _lock_exclusively(f"{self.path}.lock", dest)
        try:
            self._open(manifest, resume)
        except BaseException:
            self.release()
            raise

    def _open(self, manifest: dict, resume: bool) -> None:
        manifest_path = os.path.join(self.path, "manifest.json")
        if resume and os.path.isdir(self.path):
            for name in os.listdir(self.path):  # files a killed run left half-written,
                if ".tmp" in name or name.endswith((".claim", ".failed")):  # and its claims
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
        # Formatted, not joined: a run of 1000 cells names 46,000 of them before it starts.
        return f"{self.path}{os.sep}{cell}-{chrom}.bin"

    def finished(self) -> set:
        """What the directory holds, from one listing (instead of a look-up per chromosome):
        (cell, chrom) for each chromosome's file, (cell, None) for each cell's file."""
        import re
        found = set()
        for name in os.listdir(self.path):
            match = re.fullmatch(r"(\d+)-(\d+)\.bin|cell-(\d+)\.cool", name)
            if match is not None:
                cell, chrom, whole = match.groups()
                found.add((int(cell), int(chrom)) if whole is None else (int(whole), None))
        return found

    def save(self, cell: int, chrom: int, rows, cols, vals) -> None:
        save_triplets(self.file(cell, chrom), rows, cols, vals)

    def load(self, cell: int, chrom: int) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        return load_triplets(self.file(cell, chrom))

    def cell_file(self, cell: int) -> str:
        return os.path.join(self.path, f"cell-{cell}.cool")

    def remove(self) -> None:
        # The files side by side: removing one waits for the pages of it that the kernel is
        # writing out (a run at 100 kb leaves some 100 MB of each cell).
        try:
            names = os.listdir(self.path)
        except OSError:
            return
        paths = [os.path.join(self.path, name) for name in names]
        if len(paths) > 1:
            from concurrent.futures import ThreadPoolExecutor
            threads = min(8, len(paths))
            # Each thread a share of the files (a task per file cost more than the unlinking
            # for the 1000 small cells of a run at 1 Mb: 84 against 25 ms).
            with ThreadPoolExecutor(threads) as pool:
                list(pool.map(_remove_quietly, (paths[k::threads] for k in range(threads))))
        shutil.rmtree(self.path, ignore_errors=True)

    def release(self) -> None:
        """Lets another run write the destination (once this run is over)."""
        if self._lock is not None:
            _unlock(f"{self.path}.lock", self._lock)
            self._lock = None


def _lock_exclusively(path: str, dest: str) -> int:
    """An exclusive lock (flock) on the file `path`, made if missing with its directory: the
    open descriptor that holds it. A lock file is removed by its holder at the end (`_unlock`),
    so a lock taken on a file that is no longer the one at `path` is given up and retried.
    Where the file system has no locks, the descriptor comes back without one."""
    import fcntl
    from .errors import DestinationBusyError
    os.makedirs(os.path.dirname(path), exist_ok=True)
    while True:
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            raise DestinationBusyError(f"{dest}: another run is writing this destination "
                                       f"(it holds {path}); wait for it to end, or write "
                                       "to another file") from None
        except OSError:  # a file system without locks (Lustre mounted without flock, say)
            return fd  # runs as before, unguarded
        except BaseException:
            os.close(fd)
            raise
        try:
            if os.stat(path).st_ino == os.fstat(fd).st_ino:
                return fd
        except FileNotFoundError:
            pass
        os.close(fd)


def _unlock(path: str, fd: int) -> None:
    try:
        os.remove(path)  # while still held: a run waiting on this file then retries
    except OSError:
        pass
    os.close(fd)


def _remove_quietly(paths: Sequence[str]) -> None:
    for path in paths:
        try:
            os.remove(path)
        except OSError:  # a directory, or gone already
            pass


_CHUNK = 1 << 22  # pixels written at once: few large writes, bounded memory

# Storage of the written tables: gzip at its fastest level, after the byte shuffle (which
# nearly halves what gzip leaves of the bin id columns). Both are built into every HDF5
# library, so any HDF5 or cooler reader opens the files. A cell of 740k pixels took 0.30 s
# to write at level 1 against 0.39 s at cooler's default level 6, into a file 5 % larger.
H5OPTS = {"compression": "gzip", "compression_opts": 1, "shuffle": True}


_FIRST_CHUNK = 1 << 17  # pixels at least, before the chromosomes that are there are written


def claim_result(path: str) -> bool:
    """Claims the computing of the chromosome whose result file is `path`, for a run's writers
    that share the chromosomes of their cells (see rwrimpute._cellwriter): True for the first
    process to ask, which computes it and saves the file, False for every other. A claim is a
    file beside the result that only one creation can make."""
    try:
        os.close(os.open(f"{path}.claim", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
    except FileExistsError:
        return False
    return True


def fail_result(path: str, chrom: int, message: str) -> None:
    """Records that the claimed chromosome `chrom` (its number in its cell's list) of result
    file `path` failed with `message`: a writer waiting for the file then fails its cell
    with `ChromosomeFailed` instead of waiting for good."""
    PartialResults._atomic_write(f"{path}.failed", f"{chrom} {message}".encode())


def _ready(path, wait: bool) -> bool:
    """Whether a chromosome's result file is there (or its triplets, given in memory); with
    `wait`, waits until it is, or raises `ChromosomeFailed` if its computing failed
    (`fail_result`)."""
    while isinstance(path, str) and not os.path.exists(path):
        if not wait:
            return False
        try:
            with open(f"{path}.failed") as f:
                chrom, _, message = f.read().partition(" ")
        except FileNotFoundError:
            time.sleep(0.005)
            continue
        raise ChromosomeFailed(int(chrom), message)
    return True


def _pixel_chunks(parts: Sequence[Tuple[object, int]], ids: np.dtype) -> Iterator[dict]:
    """A cell's pixels from its chromosomes' result files or triplets (in bin order), joined
    into large chunks in (bin1_id, bin2_id) order, the bin ids as `ids` (an unsigned type
    that holds every bin id of the cell). The files may still be being computed: each is
    waited for, and what is there is handed on while the next is not, so that little is left
    to write when the cell's last chromosome arrives."""
    pending: List[tuple] = []
    size = 0
    buffers: dict = {}  # the columns' arrays, reused for each chunk (fresh pages cost time)
    for k, (path, offset) in enumerate(parts):
        _ready(path, wait=True)
        rows, cols, vals = load_triplets(path) if isinstance(path, str) else path
        pending.append((rows, cols, vals, offset))
        size += vals.size
        if size >= _CHUNK or k == len(parts) - 1 or (
                size >= _FIRST_CHUNK and not _ready(parts[k + 1][0], wait=False)):
            yield _joined(pending, size, buffers, ids)
            pending, size = [], 0


def _joined(pending: List[tuple], size: int, buffers: dict, ids: np.dtype) -> dict:
    """The pixels of consecutive chromosomes ((rows, cols, vals, bin offset) each) as one
    chunk of table columns, each filled in one pass (a cell of 740k pixels: 11 instead of
    15 ms with a cast, an addition and a concatenation per column), in `buffers` (the
    previous chunk's arrays, which the chunk overwrites) where they are large enough. The
    bin ids are of type `ids`, narrower than the table's int64 (a sixth less time to write
    a cell of 23.5 M pixels at 100 kb, whose ids take two bytes)."""
    if len(buffers.get("count", ())) < size:
        buffers.update({"bin1_id": np.empty(size, ids), "bin2_id": np.empty(size, ids),
                        "count": np.empty(size, np.float32)})
    chunk = {name: array[:size] for name, array in buffers.items()}
    at = 0
    for rows, cols, vals, offset in pending:
        end = at + vals.size
        # Every id is below the cell's bin count, which `ids` holds: no sum overflows it.
        np.add(rows, offset, out=chunk["bin1_id"][at:end], dtype=ids, casting="unsafe")
        np.add(cols, offset, out=chunk["bin2_id"][at:end], dtype=ids, casting="unsafe")
        chunk["count"][at:end] = vals
        at = end
    return chunk


# The pixel tables are written here rather than by cooler's writer, which reads a cell's
# bin1_id column back (and decompresses it) to index it and spends as long again on its
# input checks and tables as on the compression. Chunks of 64k pixels, where h5py's automatic
# chunking gives a few thousand: some 28 times fewer chunks to index, at about the same speed.
_PIXEL_CHUNK = 1 << 16
# The bin ids, sorted and with long runs, shrink some 80-fold under gzip level 1 after the
# shuffle, for a fraction of the time gzip takes on the float counts, whose mantissa bytes do
# not compress: gzip spent 0.09 CPU-seconds on the counts of a cell of 740k pixels to make
# them 14 % smaller. They are stored as they are, a file 15 to 20 % larger.
_COUNT_OPTS: dict = {}


# Where ISA-L's deflate is installed, the bin ids' chunks are shuffled and compressed here and
# stored as they are (`_BinColumn`), in the same filters, which HDF5 reads back as its own. For
# the 24 chunks of bin ids of a cell of 740k pixels that took 8 ms where HDF5's shuffle and
# zlib took 30, into chunks a third smaller.
@functools.lru_cache(maxsize=None)
def _deflate() -> Optional[Callable[[memoryview], bytes]]:
    """ISA-L's zlib-format deflate at level 1, or None where it is not installed (or where
    the machine's integers are big-endian, which `_BinColumn` does not shuffle)."""
    import sys
    if sys.byteorder != "little":
        return None
    try:
        from isal import isal_zlib
    except ImportError:
        return None
    return functools.partial(isal_zlib.compress, level=1)


class _Column:
    """A column of a pixel table, appended to through HDF5's own filters."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.size = 0

    def append(self, values: np.ndarray) -> None:
        self.dataset.resize((self.size + values.size,))
        self.dataset[self.size:] = values
        self.size += values.size

    def finish(self) -> None:
        pass


class _BinColumn(_Column):
    """A column of bin ids, appended to as arrays of an unsigned type narrower than the
    dataset's (see `bin_id_type`), whose whole chunks are compressed by `deflate` and stored
    as they are; the values short of a chunk wait for the next ones, the last chunk is filled
    with zeros."""

    def __init__(self, dataset, deflate, ids: np.dtype):
        super().__init__(dataset)
        self.deflate = deflate
        self.chunk = dataset.chunks[0]
        self.ids = np.dtype(ids)
        self.stored = 0  # values in the chunks stored
        self.carry = np.empty(0, self.ids)
        # A chunk's shuffled bytes: the ids' own bytes first, then the high bytes of the
        # dataset's type, which are zeros in every chunk.
        self.planes = np.zeros((dataset.dtype.itemsize, self.chunk), np.uint8)

    def append(self, values: np.ndarray) -> None:
        self.size += values.size
        self.dataset.resize((self.size,))
        at = 0
        if self.carry.size:
            at = min(self.chunk - self.carry.size, values.size)
            self.carry = np.concatenate([self.carry, values[:at]])
            if self.carry.size < self.chunk:
                return
            self._store(self.carry)
        whole = at + (values.size - at) // self.chunk * self.chunk
        for start in range(at, whole, self.chunk):
            self._store(values[start:start + self.chunk])
        self.carry = values[whole:].copy()

    def finish(self) -> None:
        if self.carry.size:
            last = np.zeros(self.chunk, self.ids)
            last[:self.carry.size] = self.carry
            self._store(last)
            self.carry = self.carry[:0]

    def _store(self, values: np.ndarray) -> None:
        # HDF5's shuffle of the dataset's little-endian integers: the first bytes of all
        # values, then all their second bytes, ...; each byte taken by a shift and a
        # truncating cast (four times faster than a strided copy of the bytes).
        for byte in range(self.ids.itemsize):
            np.right_shift(values, self.ids.type(8 * byte), out=self.planes[byte],
                           casting="unsafe")
        self.dataset.id.write_direct_chunk((self.stored,), self.deflate(memoryview(self.planes)))
        self.stored += self.chunk


def bin_id_type(nbins: int) -> np.dtype:
    """The narrowest unsigned type that holds every bin id of `nbins` bins."""
    for ids in (np.uint8, np.uint16, np.uint32):
        if nbins - 1 <= np.iinfo(ids).max:
            return np.dtype(ids)
    return np.dtype(np.uint64)


# The cooler format that the tables written here follow (cooler's format version 3, and
# version 1 for a .scool root), so that cooler and any HDF5 reader open the files. They are
# written with h5py alone: the writer helper then imports neither cooler nor pandas, which
# cost it about a CPU-second per run.
_COOLER_FORMAT = {"format": "HDF5::Cooler", "format-version": 3}
_SCOOL_FORMAT = {"format": "HDF5::SCOOL", "format-version": 1}
_FORMAT_URL = "https://github.com/open2c/cooler"


def bin_columns(bins) -> dict:
    """The columns of a bins table (a DataFrame or a mapping) as plain NumPy arrays: chrom
    names as text, start and end as int64. They pickle without pandas."""
    return {"chrom": np.asarray(bins["chrom"]).astype(str, copy=False),
            "start": np.asarray(bins["start"], dtype=np.int64),
            "end": np.asarray(bins["end"], dtype=np.int64)}


def _bin_size(chrom_ids: np.ndarray, sizes: np.ndarray):
    """The one size of the bins but each chromosome's last, or None when they vary or no
    chromosome has two bins: cooler's "fixed" and "variable" bins."""
    order = np.argsort(chrom_ids, kind="stable")
    ids = chrom_ids[order]
    last = np.r_[ids[1:] != ids[:-1], True]  # each chromosome's last row, in row order
    found = sizes[order[~last]]
    return int(found[0]) if found.size and (found == found[0]).all() else None


# np.unique is not used here: its first call imports numpy.ma, which cost the writer helper
# 25 to 40 ms before its first cell.
def _first_of_each(values: np.ndarray):
    """The distinct values of `values`, sorted, and the index of each one's first place."""
    order = np.argsort(values, kind="stable")
    ordered = values[order]
    first = np.r_[True, ordered[1:] != ordered[:-1]] if values.size else np.zeros(0, bool)
    return ordered[first], order[first]


def _write_tables(f, bins, metadata: dict, scool: bool) -> None:
    """The chromosome and bin tables of `bins` into the open HDF5 file `f`, and the file's
    attributes, as cooler writes them: chromosomes in the order of their last bin, each as
    long as that bin's end; the bins' chromosomes as an enumeration of the names, or as
    their indices where HDF5 cannot hold an enumeration of that many names."""
    import datetime
    import h5py
    columns = bin_columns(bins)
    chrom, start, end = columns["chrom"], columns["start"], columns["end"]
    names, first_from_end = _first_of_each(chrom[::-1])
    last = np.sort(chrom.size - 1 - first_from_end)
    chroms = chrom[last]
    id_of_name = np.empty(names.size, np.int32)
    id_of_name[np.searchsorted(names, chroms)] = np.arange(chroms.size, dtype=np.int32)
    chrom_ids = id_of_name[np.searchsorted(names, chrom)]
    group = f.create_group("chroms")
    group.create_dataset("name", data=np.array(chroms.tolist(), dtype="S"), **H5OPTS)
    group.create_dataset("length", data=end[last], dtype=np.int32, **H5OPTS)
    group = f.create_group("bins")
    enum = h5py.enum_dtype({name: k for k, name in enumerate(chroms.tolist())},
                           basetype=np.int32)
    try:
        group.create_dataset("chrom", data=chrom_ids, dtype=enum, **H5OPTS)
    except ValueError:  # too many names for an enumeration's header
        group.create_dataset("chrom", data=chrom_ids, dtype=np.int32, **H5OPTS)
        group["chrom"].attrs["enum_path"] = "/chroms/name"
    group.create_dataset("start", data=start, dtype=np.int32, **H5OPTS)
    group.create_dataset("end", data=end, dtype=np.int32, **H5OPTS)
    size = _bin_size(chrom_ids, end - start)
    info = {"bin-type": "fixed" if size is not None else "variable",
            "bin-size": size if size is not None else "null",
            "nchroms": chroms.size, "nbins": chrom.size}
    if scool:
        info.update(_SCOOL_FORMAT, ncells=0)
    else:
        info.update(_COOLER_FORMAT, **{"storage-mode": "symmetric-upper"})
        # Each chromosome's first bin, over the runs of the bins' chromosomes, as cooler
        # indexes them.
        offsets = np.zeros(chroms.size + 1, np.int64)
        runs = np.flatnonzero(np.r_[True, chrom_ids[1:] != chrom_ids[:-1]])
        at = 0
        for row, value in zip(runs.tolist(), chrom_ids[runs].tolist()):
            offsets[at:value + 1] = row
            at = value + 1
        offsets[at:] = chrom.size
        f.create_group("indexes").create_dataset("chrom_offset", data=offsets, **H5OPTS)
    info.update({"genome-assembly": "unknown", "metadata": json.dumps(metadata),
                 "creation-date": datetime.datetime.now().isoformat(),
                 "generated-by": f"cooler-{_cooler_version()}", "format-url": _FORMAT_URL})
    f.attrs.update(info)


@functools.lru_cache(maxsize=None)
def _cooler_version() -> str:
    """cooler's version as cooler states it (its distribution's), read from the metadata
    beside the package where it is found there: importing importlib.metadata took the writer
    helper 0.1 s, before its first cell."""
    import importlib.util
    spec = importlib.util.find_spec("cooler")
    if spec is not None and spec.submodule_search_locations:
        site = os.path.dirname(list(spec.submodule_search_locations)[0])
        try:
            found = [n for n in os.listdir(site)
                     if n.startswith("cooler-") and n.endswith(".dist-info")]
        except OSError:
            found = []
        if len(found) == 1:
            try:
                with open(os.path.join(site, found[0], "METADATA"), encoding="utf-8") as f:
                    for line in f:
                        if line.startswith("Version:"):
                            return line.split(":", 1)[1].strip()
                        if not line.strip():
                            break
            except OSError:
                pass
    import importlib.metadata
    try:
        return importlib.metadata.version("cooler")
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


def write_cell_template(path: str, bins, metadata: dict) -> None:
    """A cooler with `bins` and no pixel table: the chromosome and bin tables, the chromosome
    index and the attributes of every cell of a run are copied from it (see
    `write_cell_cool`)."""
    import h5py
    tmp = f"{path}.tmp-{os.getpid()}"
    with h5py.File(tmp, "w") as f:
        _write_tables(f, bins, metadata, scool=False)
    os.replace(tmp, path)


def write_cell_cool(out: str, template: str, parts: Sequence[Tuple[object, int]]) -> None:
    """Writes one cell as a `.cool` (under a temporary name, then renamed) from its
    chromosomes' result files, waiting for those still being computed, or from their result
    triplets (rows, cols, vals) where `parts` gives them in place of a file. It starts as a copy
    of `template` (see `write_cell_template`): the chromosome and bin tables, the chromosome
    index and the attributes; the pixel table, its index and the attributes that depend on
    the pixels (`nnz`, `sum`, `creation-date`) are the cell's own, as cooler would write
    them. (Copying the file's bytes took 10 ms for a cell of 32k pixels at 1 Mb, where
    copying its tables and attributes with h5py took 14.)"""
    import datetime
    import h5py
    # The temporary name is this process's own: a helper of a killed run may still be writing
    # its copy for a moment while the resumed run's helper writes the same cell.
    tmp = f"{out}.tmp-{os.getpid()}"
    shutil.copyfile(template, tmp)
    with h5py.File(tmp, "r+") as f:
        nbins = int(f.attrs["nbins"])
        most = nbins * (nbins + 1) // 2  # the whole upper triangle, as cooler allows
        chunk = min(_PIXEL_CHUNK, most)
        if not any(isinstance(path, str) for path, _ in parts):
            # Every pixel at hand: chunks no larger than the cell, whose unused tail HDF5
            # would compress too.
            chunk = min(chunk, sum(len(triplets[2]) for triplets, _ in parts))
        pixels = f.create_group("pixels")
        deflate = _deflate()

        def column(name, dtype, opts):
            return pixels.create_dataset(name, (0,), dtype=dtype, maxshape=(most,),
                                         chunks=(max(1, chunk),), **opts)
        ids = bin_id_type(nbins)
        columns = {name: (_BinColumn(column(name, np.int64, H5OPTS), deflate, ids) if deflate
                          else _Column(column(name, np.int64, H5OPTS)))
                   for name in ("bin1_id", "bin2_id")}
        columns["count"] = _Column(column("count", np.float32, _COUNT_OPTS))
        # Where each bin's rows begin: the pixels are in bin order, so the pixels before bin b
        # are those of every piece that lie before it there.
        offsets = np.zeros(nbins + 1, np.int64)
        nnz, total = 0, 0
        bins = np.arange(nbins, dtype=ids)
        for piece in _pixel_chunks(parts, ids):
            for name, values in piece.items():
                columns[name].append(values)
            nnz += piece["count"].size
            total += piece["count"].sum()  # as cooler sums them: a float32 sum per chunk
            offsets[:-1] += np.searchsorted(piece["bin1_id"], bins)
        offsets[-1] = nnz
        for values in columns.values():
            values.finish()
        f["indexes"].create_dataset("bin1_offset", data=offsets, **H5OPTS)
        f.attrs["nnz"] = nnz
        f.attrs["sum"] = total
        f.attrs["creation-date"] = datetime.datetime.now().isoformat()
    os.replace(tmp, out)


def cell_pixels(path: str) -> int:
    """The pixel count of a cell's `.cool` file."""
    import h5py
    with h5py.File(path, "r") as f:
        return int(f.attrs["nnz"])


def create_scool_root(path: str, bins, metadata: dict) -> None:
    """A `.scool` with its root tables (chromosomes, bins) and no cells yet, as cooler's
    `create_scool` writes it."""
    import h5py
    with h5py.File(path, "w") as f:
        _write_tables(f, bins, metadata, scool=True)


def copy_cell(scool, cell_file: str, name: str) -> int:
    """Copies a cell's `.cool` file into `scool` (a `.scool` open for writing, see
    `create_scool_root`) as /cells/NAME, compressed chunks as they are; returns its pixel
    count. (Hard links to the root's tables, as cooler's `create_scool` makes them, took
    longer at 1 Mb: 2.4 instead of 1.5 ms a cell.)"""
    import h5py
    with h5py.File(cell_file, "r") as src:
        scool.copy(src["/"], scool.require_group("cells"), name=name)
        return int(src.attrs["nnz"])


def set_cell_count(scool: str, cells: int) -> None:
    import h5py
    with h5py.File(scool, "r+") as out:
        out.attrs["ncells"] = cells


class ChromosomeFailed(RuntimeError):
    """A chromosome that a writer computed itself (see `CellWriters`) failed: `chrom` is its
    number in the cell's list, `message` what went wrong."""

    def __init__(self, chrom: int, message: str):
        super().__init__(message)
        self.chrom = chrom
        self.message = message


class CellWriters:
    """The helper process (`rwrimpute._cellwriter`) that writes finished cells as `.cool`
    files, `processes` side by side, and for a `.scool` destination copies each into
    `scool`, a temporary file, as it is written. It starts at once (or was started before by
    `start_helper`, given as `helper`), so that its imports overlap the run's preparations
    and first jobs, and forks its writers after them, as cells arrive, at
    most `processes`, each kept for the next cells. `submit` returns a Future of the
    cell's pixel count, done when the cell is written (and copied). A cell may be
    submitted before its chromosomes are computed: its writer takes them as they come; a
    cell that will not get them all must be cancelled.

    With `compute` (the settings of `runner.impute_cell`), a cell submitted with the
    chromosomes it lacks has its writer compute them itself first, one after the other, and
    a chromosome that fails there fails the cell's Future with `ChromosomeFailed`."""

    def __init__(self, workdir: str, bins, metadata: dict, processes: int,
                 scool: "str | None", compute: Optional[dict] = None,
                 helper: "Optional[subprocess.Popen]" = None):
        import itertools
        import pickle
        self.proc = start_helper() if helper is None else helper
        # Every cell's tables but its pixels, written once and copied into each cell by the
        # writers, and the .scool's root: here while the helper imports what it needs (the
        # helper opens them only after this process has closed them).
        template = os.path.join(workdir, "writer-template.h5")
        try:
            write_cell_template(template, bins, metadata)
            if scool:
                create_scool_root(scool, bins, metadata)
        except BaseException:
            if helper is None:
                stop_helper(self.proc)
            raise
        settings = os.path.join(workdir, "writer-settings.pickle")
        with open(f"{settings}.tmp-{os.getpid()}", "wb") as f:
            pickle.dump({"scool": scool, "template": template, "compute": compute,
                         "processes": processes}, f)
        os.replace(f"{settings}.tmp-{os.getpid()}", settings)
        try:  # the first line: where the settings are (a short line, which the pipe holds)
            self.proc.stdin.write(settings + "\n")
            self.proc.stdin.flush()
        except OSError:  # the helper died: the reader thread reports it
            pass
        self.futures: dict = {}
        self.gone = False  # the helper ended: no reply will come
        self.finished = threading.Event()  # the helper closed the output, or ended
        self.status: Optional[int] = None
        self.requests = itertools.count()
        self.lock = threading.Lock()
        # Requests go to the helper from a thread of their own, once the helper says it is
        # ready (it has imported what it needs and read its settings): until then they wait
        # here, where the run may take some back to compute them itself (`take`), and a
        # run's requests for all its cells do not fill the pipe (96 cells took the run 0.9 s
        # before its first job could start when it wrote them there itself).
        self.outbox: "collections.deque" = collections.deque()  # (request, fields) or None
        self.ready = False
        self.changed = threading.Condition(self.lock)
        self.reader = threading.Thread(target=self._read, name="rwrimpute-writer", daemon=True)
        self.reader.start()
        self.sender = threading.Thread(target=self._send, name="rwrimpute-writer-requests",
                                       daemon=True)
        self.sender.start()

    def _post(self, item) -> None:
        with self.changed:
            self.outbox.append(item)
            self.changed.notify_all()

    def _send(self) -> None:
        """Passes the requests on in their order once the helper is ready; None closes the
        helper's input."""
        while True:
            with self.changed:
                self.changed.wait_for(lambda: self.ready and self.outbox)
                item = self.outbox.popleft()
            if item is None:
                try:
                    self.proc.stdin.close()
                except OSError:
                    pass
                return
            request, fields = item
            try:
                self.proc.stdin.write(json.dumps(fields) + "\n")
                self.proc.stdin.flush()
            except OSError as e:  # the helper died
                if request is None:  # a cancellation: the reader fails the cell
                    continue
                with self.lock:  # unless its reader has failed the future already
                    future = self.futures.pop(request, None)
                if future is not None:
                    future.set_exception(RuntimeError(f"the writer process is gone ({e})"))

    def _read(self) -> None:
        for line in self.proc.stdout:
            if line == "ready\n":
                with self.changed:
                    self.ready = True
                    self.changed.notify_all()
                continue
            if line == "end\n":  # every file of the output is closed: the run may go on
                self.status = 0
                self.finished.set()
                continue
            request, status, text = (line.rstrip("\n").split(" ", 2) + [""])[:3]
            with self.lock:
                future = self.futures.pop(int(request))
            if status == "ok":
                future.set_result(int(text))
            elif status == "failed":
                chrom, _, message = text.partition(" ")
                future.set_exception(ChromosomeFailed(int(chrom), message))
            else:
                future.set_exception(RuntimeError(text.strip()))
        status = self.proc.wait()
        with self.changed:  # the helper ended: what is left fails as it is sent
            futures, self.futures = list(self.futures.values()), {}
            self.gone = self.ready = True
            self.changed.notify_all()
        for future in futures:
            future.set_exception(RuntimeError(f"the writer process ended with status {status}"))
        if not self.finished.is_set():
            self.status = status
            self.finished.set()

    def submit(self, out: Optional[str], parts: Sequence[Tuple[str, int]], name: str,
               cell: Optional[int] = None, todo: Sequence[Tuple[int, str, str]] = ()):
        """Writes the cell `name` into `out` from `parts` ([] when `out` is written already)
        and copies it into the `.scool`; with `compute`, its writer first computes `todo`
        ((number, name, result file) of each chromosome it lacks) of source cell `cell`. With
        `out` None, a writer computes `todo` into the result files and writes no cell."""
        import concurrent.futures as cf
        future = cf.Future()
        with self.lock:
            if self.gone:
                future.set_exception(RuntimeError("the writer process is gone"))
                return future
            request = next(self.requests)
            self.futures[request] = future
        self._post((request, [request, out, [list(p) for p in parts], name, cell,
                              [list(t) for t in todo]]))
        return future

    def take(self) -> Optional[Tuple[int, int, list]]:
        """A request to compute chromosomes into their result files and write no cell that
        the helper has not been sent yet, taken back for the run to compute itself while the
        helper starts: the first (they come largest first), as (request, cell, todo); None
        once the helper is ready or none is left. The run ends it with `end`."""
        with self.lock:
            if self.ready:
                return None
            found = next((item for item in self.outbox if item is not None and
                          item[0] is not None and item[1][1] is None and item[1][5]), None)
            if found is None:
                return None
            self.outbox.remove(found)
            return found[0], found[1][4], found[1][5]

    def end(self, request: int, error: Optional[BaseException] = None) -> None:
        """Ends `take`'s `request`: computed (its files saved), or `error`."""
        with self.lock:
            future = self.futures.pop(request, None)
        if future is None:  # failed already: the helper is gone
            return
        if error is None:
            future.set_result(0)
        else:
            future.set_exception(error)

    def cancel(self, future) -> None:
        """Gives up the cell of `future` (one of its chromosomes failed): its writer, waiting
        for that chromosome, is stopped and the future fails."""
        with self.lock:
            request = next((r for r, f in self.futures.items() if f is future), None)
        if request is not None:  # after the cell's own request, in the order sent
            self._post((None, ["cancel", request]))

    def close(self) -> int:
        """Waits until every submitted cell is written (or failed) and the helper has closed
        the output; returns 0, or the exit status of a helper that ended before it could.
        The helper's own exit, after its writers', is then waited for by the reader thread,
        beside the rest of the run (it took some 35 ms)."""
        if self.sender.is_alive():
            self._post(None)
            self.sender.join()
        self.finished.wait()
        return self.status

    def kill(self) -> None:
        self.proc.kill()  # its writers see it gone and end too
        self.close()


def scool_tmp(dest: str) -> str:
    """The temporary name a `.scool` destination is written under, beside it."""
    dest = os.path.abspath(dest)
    return os.path.join(os.path.dirname(dest), f".{os.path.basename(dest)}.tmp")


def check_destination(dest: str, cells: list) -> str:
    """The kind of `dest` ('.scool' or '.cool'), checked against the cells to be written; a
    destination that is one of the sources' files is refused (it would replace the input)."""
    if os.path.exists(dest):
        for path in dict.fromkeys(cell.source.partition("::")[0] for cell in cells):
            if os.path.exists(path) and os.path.samefile(path, dest):
                raise InputError(f"{dest}: the destination is also a source; write the "
                                 "imputed cells to another file")
    lower = os.fspath(dest).lower()
    if lower.endswith(".scool"):
        from .readers import same_bins
        for cell in cells[1:]:
            if not same_bins(cell.bins, cells[0].bins):
                raise ValueError(f"cells {cells[0].name!r} and {cell.name!r} have different "
                                 "bins; a .scool holds cells of one bin table")
        return ".scool"
    if lower.endswith(".cool"):
        if len(cells) != 1:
            raise ValueError(f"a .cool destination holds one cell; the sources hold "
                             f"{len(cells)} (write a .scool instead)")
        return ".cool"
    raise InputError(f"{dest}: the destination must end in .scool or .cool")
