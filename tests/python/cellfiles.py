"""Small input files for the tests of readers, runner and command line, and the check that an
output holds, for every chromosome, exactly `impute` of that chromosome's map."""

import gzip

import numpy as np

CHROMSIZES = {"chr1": 23_500, "chr2": 16_000, "chrX": 9_050}  # 1 kb bins: 24, 16, 10 bins
RESOLUTION = 1_000


def random_pairs(seed=0, count=600, chromsizes=CHROMSIZES):
    """(chrom1, pos1, chrom2, pos2) records, 1-based, mostly within chromosomes."""
    rng = np.random.default_rng(seed)
    names = list(chromsizes)
    records = []
    for _ in range(count):
        c1 = names[rng.integers(len(names))]
        c2 = c1 if rng.random() < 0.9 else names[rng.integers(len(names))]
        p1 = int(rng.integers(1, chromsizes[c1] + 1))
        p2 = int(min(chromsizes[c2], max(1, p1 + rng.integers(-6000, 6000)))) if c1 == c2 \
            else int(rng.integers(1, chromsizes[c2] + 1))
        records.append((c1, p1, c2, p2))
    return records


def write_pairs(path, records, chromsizes=CHROMSIZES, columns=None, header=True):
    """A 4DN pairs file; `columns` orders the columns (the #columns line names them)."""
    columns = columns or ["readID", "chrom1", "pos1", "chrom2", "pos2", "strand1", "strand2"]
    lines = ["## pairs format v1.0"] if header else []
    if header:
        lines += [f"#chromsize: {name} {length}" for name, length in chromsizes.items()]
        lines.append("#columns: " + " ".join(columns))
    for k, (c1, p1, c2, p2) in enumerate(records):
        value = {"readID": f"r{k}", "chrom1": c1, "pos1": p1, "chrom2": c2, "pos2": p2,
                 "strand1": "+", "strand2": "-"}
        lines.append("\t".join(str(value[c]) for c in columns))
    text = "\n".join(lines) + "\n"
    opener = gzip.open if str(path).endswith(".gz") else open
    with opener(path, "wt") as f:
        f.write(text)
    return str(path)


def expected_maps(records, chromsizes=CHROMSIZES, resolution=RESOLUTION):
    """Per chromosome, the symmetric dense map the records make (computed independently of
    the reader: each contact in both triangles, the diagonal once)."""
    maps = {name: np.zeros((-(-length // resolution),) * 2) for name, length in
            chromsizes.items()}
    for c1, p1, c2, p2 in records:
        if c1 != c2:
            continue
        a, b = (p1 - 1) // resolution, (p2 - 1) // resolution
        maps[c1][a, b] += 1
        if a != b:
            maps[c1][b, a] += 1
    return maps


def source_maps(uri):
    """Per chromosome, the map of a cooler as cooler returns it (both triangles)."""
    import cooler
    clr = cooler.Cooler(uri)
    sel = clr.matrix(balance=False, sparse=True)
    return {chrom: sel.fetch(chrom) for chrom in clr.chromnames}


def assert_imputed(out_uri, maps, dist_bins=None, **kw):
    """The cooler at out_uri holds, chromosome by chromosome, exactly impute(map), in upper
    triangle storage with float counts, and carries the run's metadata."""
    import cooler
    import scipy.sparse as sp
    import rwrimpute
    clr = cooler.Cooler(out_uri)
    assert clr.storage_mode == "symmetric-upper"
    pixels = clr.pixels()[:]
    assert pixels["count"].dtype.kind == "f"
    meta = clr.info["metadata"]["rwrimpute"]
    assert meta["version"] == rwrimpute.__version__
    assert meta["output_dist_bins"] == (-1 if dist_bins is None else dist_bins)
    for key in ("pad", "std", "rp", "tol", "band_factor"):
        assert key in meta
    seen = 0
    for chrom, matrix in maps.items():
        lo, hi = clr.extent(chrom)
        mine = pixels[(pixels["bin1_id"] >= lo) & (pixels["bin1_id"] < hi)]
        want = rwrimpute.impute(sp.coo_array(matrix), dist_bins=dist_bins, **kw)
        np.testing.assert_array_equal(mine["bin1_id"].to_numpy() - lo, want.row)
        np.testing.assert_array_equal(mine["bin2_id"].to_numpy() - lo, want.col)
        assert mine["count"].to_numpy(np.float32).tobytes() == want.data.tobytes()
        seen += len(mine)
    assert seen == len(pixels)  # nothing between chromosomes, nothing else


def cooler_content(uri):
    """What two runs must agree on: bins, pixels and metadata of one cooler."""
    import cooler
    clr = cooler.Cooler(uri)
    return (clr.bins()[:].to_dict("list"), clr.pixels()[:].to_dict("list"),
            clr.info.get("metadata"), clr.info["nbins"])


def scool_content(path):
    import cooler
    return {group: cooler_content(f"{path}::{group}")
            for group in cooler.fileops.list_scool_cells(path)}
