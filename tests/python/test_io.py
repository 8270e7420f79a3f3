"""Readers of .pairs, .cool and .scool sources, cell names, and the partial-result files."""

import gzip

import numpy as np
import pytest

pytest.importorskip("cooler")

from cellfiles import CHROMSIZES, RESOLUTION, expected_maps, random_pairs, write_pairs  # noqa
from rwrimpute import readers  # noqa: E402
from rwrimpute.demo import write_cell_cool, write_cells_scool  # noqa: E402
from rwrimpute.errors import InputError  # noqa: E402
from rwrimpute.writers import load_triplets, save_triplets  # noqa: E402


def read_maps(cell):
    return {chrom: c.to_coo().toarray() for chrom, c in cell.contacts(cell.chromnames)}


@pytest.mark.parametrize("name, columns, header", [
    ("a.pairs", None, True),
    ("a.pairs.gz", None, True),
    ("a.pairs", ["readID", "chrom2", "pos2", "strand1", "chrom1", "pos1", "strand2"], True),
])
def test_pairs_binning_and_symmetry(tmp_path, monkeypatch, name, columns, header):
    monkeypatch.setattr(readers, "_BATCH", 50)  # fold the counts many times while streaming
    records = random_pairs(seed=3)
    # Edges of the binning: position 1 and `resolution` are bin 0, resolution + 1 is bin 1,
    # the chromosome's last position is its last (shorter) bin.
    records += [("chr1", 1, "chr1", 1000), ("chr1", 1001, "chr1", 23_500),
                ("chrX", 9_050, "chrX", 9_001), ("chr2", 5, "chrX", 5)]
    path = write_pairs(tmp_path / name, records, columns=columns)
    (cell,) = readers.open_cells(str(path), resolution=RESOLUTION)
    assert cell.name == "a" and cell.chromnames == list(CHROMSIZES)
    assert cell.bins["end"][-1] == 9_050 and cell.bins["start"][-1] == 9_000
    got, want = read_maps(cell), expected_maps(records)
    for chrom in CHROMSIZES:
        np.testing.assert_array_equal(got[chrom], want[chrom])


def test_pairs_without_header_take_chromsizes_and_the_default_columns(tmp_path):
    records = random_pairs(seed=4, count=100)
    path = write_pairs(tmp_path / "b.pairs", records,
                       columns=["readID", "chrom1", "pos1", "chrom2", "pos2"], header=False)
    sizes = tmp_path / "sizes.txt"
    sizes.write_text("chrX\t9050\nchr1\t23500\n")  # another order, chr2 left out
    chromsizes = readers.read_chromsizes(str(sizes))
    (cell,) = readers.open_cells(str(path), resolution=RESOLUTION, chromsizes=chromsizes)
    assert cell.chromnames == ["chrX", "chr1"]
    got, want = read_maps(cell), expected_maps(records)
    for chrom in ("chrX", "chr1"):
        np.testing.assert_array_equal(got[chrom], want[chrom])


@pytest.mark.parametrize("line, words", [
    ("r1\tchr1\t10\tchr1", "expected at least 5 columns, found 4"),
    ("r1\tchr1\tten\tchr1\t20", "position is not an integer"),
    ("r1\tchr1\t10\tchr1\t23501", "position outside 1..23500 of chr1"),
    ("r1\tchr1\t0\tchr1\t5", "position outside"),
])
def test_a_malformed_pairs_line_names_its_file_and_line(tmp_path, line, words):
    path = write_pairs(tmp_path / "bad.pairs", [("chr1", 1, "chr1", 2)] * 3,
                       columns=["readID", "chrom1", "pos1", "chrom2", "pos2"])
    with open(path, "a") as f:
        f.write(line + "\n")
    header_lines = 1 + len(CHROMSIZES) + 1
    (cell,) = readers.open_cells(path, resolution=RESOLUTION)
    with pytest.raises(InputError, match=f"bad.pairs:{header_lines + 4}: {words}"):
        read_maps(cell)


@pytest.mark.parametrize("make, words", [
    (lambda p: p.write_text("not a cooler"), "not a cooler"),
    (lambda p: gzip.open(p, "wb").close() or p.write_bytes(b"\x1f\x8b\x08\x00broken"),
     "not a readable .pairs file"),
])
def test_files_that_are_not_what_their_name_says(tmp_path, make, words):
    path = tmp_path / ("x.cool" if "cooler" in words else "x.pairs.gz")
    make(path)
    with pytest.raises(InputError, match=words):
        readers.open_cells(str(path), resolution=RESOLUTION)


@pytest.mark.parametrize("source, words", [
    ("missing.cool", "no such file"),
    ("x.txt", "unknown kind of file"),
    ("x.pairs", "needs a resolution"),
])
def test_sources_refused_when_opened(tmp_path, source, words):
    if source != "missing.cool":
        (tmp_path / source).write_text("#columns: readID chrom1 pos1 chrom2 pos2\n")
    with pytest.raises(InputError, match=words):
        readers.open_cells(str(tmp_path / source))


@pytest.mark.parametrize("path, name", [
    ("cellA.pairs.gz", "cellA"), ("cellA.pairs", "cellA"), ("x.100000.cool", "x.100000"),
    ("dir/y.mcool", "y"), ("z.scool", "z"), ("plain", "plain"),
])
def test_cell_names(path, name):
    assert readers.cell_name_of(path) == name


def test_synthetic_cells_fit_short_chromosomes(tmp_path):
    # Chromosomes of 1 to 51 bins, as at 1 Mb: every chromosome gets contacts, all inside its
    # own upper triangle.
    import cooler
    lengths = {"c1": 1, "c2": 2, "c10": 10, "c50": 50, "c51": 51}
    path = write_cells_scool(str(tmp_path / "short.scool"), 2,
                             {k: n * RESOLUTION for k, n in lengths.items()}, RESOLUTION)
    for name in cooler.fileops.list_scool_cells(path):
        pixels = cooler.Cooler(f"{path}::{name}").pixels(join=True)[:]
        assert (pixels.chrom1 == pixels.chrom2).all() and (pixels.start1 <= pixels.start2).all()
        assert set(pixels.chrom1) == set(lengths)


# Chromosomes read together in one slice, each in a slice of its own, the first one alone,
# or in an order other than the bins table's.
@pytest.mark.parametrize("read_pixels, order, first_alone", [
    (None, 1, False), (1, 1, False), (None, 1, True), (None, -1, True), (2600, -1, False)])
def test_cooler_sources_read_as_cooler_returns_them(tmp_path, monkeypatch, read_pixels, order,
                                                    first_alone):
    if read_pixels is not None:
        monkeypatch.setattr(readers, "_READ_PIXELS", read_pixels)
    cool = write_cell_cool(str(tmp_path / "one.cool"), CHROMSIZES, RESOLUTION // 10, seed=2)
    scool = write_cells_scool(str(tmp_path / "many.scool"), 3, CHROMSIZES, RESOLUTION // 10)
    import cooler
    # Pixels anywhere in the upper triangle: between chromosomes and on the diagonal too.
    clr = cooler.Cooler(cool)
    n = clr.info["nbins"]
    rng = np.random.default_rng(5)
    a, b = rng.integers(0, n, (2, 3000))
    keys = np.unique(np.minimum(a, b) * n + np.maximum(a, b))
    mixed = str(tmp_path / "mixed.cool")
    cooler.create_cooler(mixed, clr.bins()[["chrom", "start", "end"]][:],
                         {"bin1_id": keys // n, "bin2_id": keys % n,
                          "count": rng.integers(1, 9, keys.size)}, ordered=True)
    cells = readers.open_cells([cool, scool, f"{scool}::/cells/cell2", mixed])
    assert [c.name for c in cells] == ["one", "cell1", "cell2", "cell3", "cell2", "mixed"]
    for cell in cells:
        source = cooler.Cooler(cell.source)
        want = source.matrix(balance=False, sparse=True)
        pixels = source.pixels()[:]
        chroms = cell.chromnames[::order]
        got = list(cell.contacts(chroms, first_alone))
        assert [chrom for chrom, _ in got] == chroms
        for chrom, contacts in got:
            np.testing.assert_array_equal(contacts.to_coo().toarray(),
                                          want.fetch(chrom).toarray())
            # The module's triplets in the order of the stored pixels, then their mirrors.
            lo, hi = source.extent(chrom)
            own = pixels[(pixels.bin1_id >= lo) & (pixels.bin1_id < hi) & (pixels.bin2_id < hi)]
            expected = readers.Contacts(own.bin1_id.to_numpy() - lo, own.bin2_id.to_numpy() - lo,
                                        own["count"].to_numpy(), hi - lo).triplets()
            for a, b in zip(contacts.triplets(), expected):
                assert a.dtype == b.dtype
                np.testing.assert_array_equal(a, b)


def test_partial_results_round_trip_and_truncation(tmp_path):
    rows = np.array([0, 1, 5], np.uint32)
    vals = np.array([0.5, 1.25, -0.0], np.float32)
    path = str(tmp_path / "0-0.bin")
    save_triplets(path, rows, rows + 1, vals)
    got = load_triplets(path)
    for a, b in zip(got, (rows, rows + 1, vals)):
        assert a.tobytes() == b.tobytes() and a.dtype == b.dtype
    for size in (20, 3):
        with open(path, "r+b") as f:
            f.truncate(size)
        with pytest.raises(ValueError, match="truncated"):
            load_triplets(path)
    save_triplets(path, rows[:0], rows[:0], vals[:0])
    assert [a.size for a in load_triplets(path)] == [0, 0, 0]


@pytest.mark.parametrize("nbins, width", [(1, 1), (256, 1), (257, 2), (65_536, 2), (65_537, 4),
                                          (3_000_000_000, 4), (1 << 40, 8)])
def test_bin_ids_compressed_by_the_writer_read_back_through_hdf5(tmp_path, nbins, width):
    pytest.importorskip("isal")
    import h5py
    from rwrimpute import writers
    rng = np.random.default_rng(7)
    ids = writers.bin_id_type(nbins)
    assert ids.itemsize == width
    # Ids up to the last bin, in their narrowest type, in hand-overs that straddle the chunks,
    # with a last chunk part full.
    values = np.sort(np.r_[rng.integers(0, nbins, 998), 0, nbins - 1]).astype(ids)
    with h5py.File(tmp_path / "t.h5", "w") as f:
        column = writers._BinColumn(f.create_dataset("ids", (0,), dtype=np.int64,
                                                     maxshape=(None,), chunks=(64,),
                                                     **writers.H5OPTS), writers._deflate(), ids)
        for piece in np.split(values, [10, 11, 300, 640, 641]):
            column.append(piece)
        column.finish()
    with h5py.File(tmp_path / "t.h5", "r") as f:
        assert (f["ids"].compression, f["ids"].shuffle) == ("gzip", True)
        np.testing.assert_array_equal(f["ids"][:], values.astype(np.int64))


def _bins_table(kind):
    import cooler
    import pandas as pd
    if kind == "fixed":
        return cooler.binnify(pd.Series(CHROMSIZES), RESOLUTION)
    rng = np.random.default_rng(5)
    if kind == "variable":
        chroms, starts, ends = [], [], []
        for chrom, length in CHROMSIZES.items():
            cuts = np.unique(np.r_[0, rng.integers(1, length, 12), length])
            chroms += [chrom] * (cuts.size - 1)
            starts += cuts[:-1].tolist()
            ends += cuts[1:].tolist()
        return pd.DataFrame({"chrom": chroms, "start": starts, "end": ends})
    # Names enough that HDF5 cannot hold their enumeration in a dataset's header.
    names = [f"scaffold_{k:05d}_of_a_draft_assembly" for k in range(3000)]
    counts = rng.integers(1, 3, len(names))
    return pd.DataFrame({"chrom": np.repeat(names, counts),
                         "start": np.concatenate([np.arange(c) * 100 for c in counts]),
                         "end": np.concatenate([np.arange(1, c + 1) * 100 for c in counts])})


def _hdf5_contents(path, storage):
    """Every group's and dataset's attributes, and each dataset's values, dtype, enumeration
    and (for the names in `storage`) chunks and filters; the file's creation date left out."""
    import h5py
    found = {}
    with h5py.File(path, "r") as f:
        def visit(name, node):
            if isinstance(node, h5py.Dataset):
                layout = ((node.chunks, node.compression, node.compression_opts, node.shuffle)
                          if storage(name) else None)
                found[name] = (node[:], node.dtype, h5py.check_enum_dtype(node.dtype), layout,
                               dict(node.attrs))
            else:
                found[name] = dict(node.attrs)
        f.visititems(visit)
        found["/"] = {k: v for k, v in f.attrs.items() if k != "creation-date"}
    return found


def _assert_same_contents(ours, theirs):
    assert ours.keys() == theirs.keys()
    for name in ours:
        if isinstance(ours[name], dict):
            assert ours[name] == theirs[name], (name, ours[name], theirs[name])
            assert {k: type(v) for k, v in ours[name].items()} == \
                {k: type(v) for k, v in theirs[name].items()}, name
            continue
        (data, *rest), (their_data, *their_rest) = ours[name], theirs[name]
        assert rest == their_rest, (name, rest, their_rest)
        assert np.array_equal(data, their_data), name


@pytest.mark.parametrize("kind", ["fixed", "variable", "too many names for an enumeration"])
@pytest.mark.parametrize("bin_ids", ["compressed by the writer", "through HDF5's filters"])
def test_written_cells_and_scool_roots_are_what_cooler_writes(tmp_path, monkeypatch, kind,
                                                               bin_ids):
    import cooler
    from rwrimpute import writers
    if bin_ids == "compressed by the writer":
        pytest.importorskip("isal")
    else:
        monkeypatch.setattr(writers, "_deflate", lambda: None)
    # Chunks of 7 pixels in the file and hand-overs of 9, so that both straddle chromosomes.
    monkeypatch.setattr(writers, "_PIXEL_CHUNK", 7)
    monkeypatch.setattr(writers, "_CHUNK", 9)
    monkeypatch.setattr(writers, "_FIRST_CHUNK", 9)
    bins = _bins_table(kind)
    rng = np.random.default_rng(3)
    parts, pixels = [], []
    chrom = bins["chrom"].to_numpy()
    firsts = np.flatnonzero(np.r_[True, chrom[1:] != chrom[:-1]])
    for k, (first, end) in enumerate(zip(firsts, np.r_[firsts[1:], chrom.size])):
        rows, cols = np.triu_indices(end - first)
        keep = rng.random(rows.size) < (0 if k == 1 else 0.3)  # the second one has no pixel
        rows, cols = rows[keep].astype(np.uint32), cols[keep].astype(np.uint32)
        vals = rng.standard_normal(rows.size).astype(np.float32)
        parts.append((str(tmp_path / f"{k}.bin"), int(first)))
        save_triplets(parts[-1][0], rows, cols, vals)
        pixels.append((rows + first, cols + first, vals))
    metadata = {"rwrimpute": {"pad": 1}}
    template, ours, theirs = (str(tmp_path / name) for name in ("t.h5", "a.cool", "b.cool"))
    writers.write_cell_template(template, bins, metadata)
    writers.write_cell_cool(ours, template, parts)
    table = {name: np.concatenate(column) for name, column in
             zip(("bin1_id", "bin2_id", "count"), zip(*pixels))}
    cooler.create_cooler(theirs, bins, table,
                         dtypes={"count": np.float32}, metadata=metadata, ordered=True,
                         symmetric_upper=True, h5opts=writers.H5OPTS)
    # cooler's bins, names and bin size, as the reader finds them with h5py alone.
    (cell,) = readers.open_cells(theirs)
    clr = cooler.Cooler(theirs)
    want = clr.bins()[:]
    np.testing.assert_array_equal(cell.bins["chrom"], want["chrom"].astype(str))
    for column in ("start", "end"):
        np.testing.assert_array_equal(cell.bins[column], want[column])
    assert (cell.chromnames, cell.binsize) == (clr.chromnames, clr.binsize)
    # The pixel table's chunks and filters are this writer's own.
    a, b = (_hdf5_contents(path, lambda name: not name.startswith("pixels/"))
            for path in (ours, theirs))
    # The total is summed in float32 chunk by chunk, as cooler does, over other chunks.
    assert a["/"].pop("sum") == pytest.approx(b["/"].pop("sum"), rel=1e-6)
    _assert_same_contents(a, b)
    assert ("enum_path" in b["bins/chrom"][-1]) == kind.startswith("too many")
    assert a["/"]["bin-type"] == ("variable" if kind == "variable" else "fixed")
    last = str(chrom[-1])
    np.testing.assert_array_equal(cooler.Cooler(ours).matrix(balance=False).fetch(last),
                                  cooler.Cooler(theirs).matrix(balance=False).fetch(last))
    # The same cell from its triplets in memory: the same tables, in chunks no larger than it.
    monkeypatch.setattr(writers, "_PIXEL_CHUNK", 1 << 16)
    in_memory = str(tmp_path / "m.cool")
    writers.write_cell_cool(in_memory, template, [((rows - first, cols - first, vals), first)
                                                  for (rows, cols, vals), (_, first)
                                                  in zip(pixels, parts)])
    m = _hdf5_contents(in_memory, lambda name: not name.startswith("pixels/"))
    assert m["/"].pop("sum") == pytest.approx(cooler.Cooler(theirs).info["sum"], rel=1e-6)
    _assert_same_contents(m, b)
    assert cooler.Cooler(in_memory).pixels()[:].equals(cooler.Cooler(ours).pixels()[:])
    import h5py
    with h5py.File(in_memory, "r") as f:
        assert f["pixels/count"].chunks == (sum(len(v) for _, _, v in pixels),)

    writers.create_scool_root(ours := str(tmp_path / "a.scool"), bins, metadata)
    cooler.create_scool(theirs := str(tmp_path / "b.scool"), bins, {}, metadata=metadata,
                        h5opts=writers.H5OPTS)
    _assert_same_contents(*(_hdf5_contents(path, lambda name: True) for path in (ours, theirs)))
    # Cells copied into the open .scool, one after the other, as cooler reads them.
    with h5py.File(ours, "r+") as f:
        for name in ("c1", "c2"):
            assert writers.copy_cell(f, in_memory, name) == len(table["count"])
    writers.set_cell_count(ours, 2)
    assert cooler.fileops.is_scool_file(ours)
    for name in ("c1", "c2"):
        assert cooler.Cooler(f"{ours}::/cells/{name}").pixels()[:].equals(
            cooler.Cooler(in_memory).pixels()[:])


def test_scool_cells_in_coolers_order(tmp_path):
    import cooler
    path = write_cells_scool(str(tmp_path / "many.scool"), 11, CHROMSIZES, RESOLUTION // 10)
    names = [cell.name for cell in readers.open_cells(path, None, None)]
    assert names == [g.split("/cells/")[1] for g in cooler.fileops.list_scool_cells(path)]
    assert names[-3:] == ["cell9", "cell10", "cell11"]


@pytest.mark.parametrize("metadata", ["beside the package", "not found there"])
def test_cooler_version_as_cooler_states_it(monkeypatch, metadata):
    cooler = pytest.importorskip("cooler")
    from rwrimpute import writers
    if metadata == "not found there":
        import importlib.util
        monkeypatch.setattr(importlib.util, "find_spec", lambda name, package=None: None)
    assert writers._cooler_version.__wrapped__() == cooler.__version__
