"""`impute_cells` from .pairs files: parsed in the run's process, or ahead of it by worker
processes (the runner's default once the files hold 32 MB or more together).

    PYTHONPATH=python .venv/bin/python bench/bench_pairs.py [--files 15] [--lines 1000000]
    PYTHONPATH=python taskset -c 0,1 .venv/bin/python bench/bench_pairs.py --files 4

Writes synthetic 4DN .pairs.gz files once (three human-like chromosomes, 80 % of the pairs
within one), then, in interleaved rounds, runs `impute_cells` over all of them in a fresh
interpreter each time, with the parsing ahead switched off (A) and on (B). Prints the median
seconds of each and B's speed-up, and checks that both wrote the same pixels.
"""

from __future__ import annotations

import argparse
import gzip
import json
import os
import statistics
import subprocess
import sys
import tempfile

SIZES = {"chr1": 248_000_000, "chr2": 242_000_000, "chrX": 156_000_000}


def write_pairs(path, lines, seed):
    import numpy as np
    rng = np.random.default_rng(seed)
    names = list(SIZES)
    c1 = rng.integers(0, len(names), lines)
    c2 = np.where(rng.random(lines) < 0.8, c1, rng.integers(0, len(names), lines))
    p1 = rng.integers(1, 150_000_000, lines)
    p2 = np.minimum(p1 + rng.geometric(1e-6, lines), 150_000_000)
    with gzip.open(path, "wt", compresslevel=1) as f:
        f.write("## pairs format v1.0\n")
        f.writelines(f"#chromsize: {name} {size}\n" for name, size in SIZES.items())
        f.write("#columns: readID chrom1 pos1 chrom2 pos2 strand1 strand2\n")
        f.writelines(f"r{k}\t{names[a]}\t{x}\t{names[b]}\t{y}\t+\t-\n"
                     for k, (a, x, b, y) in enumerate(zip(c1, p1, c2, p2)))


def run(paths, dest, resolution, dist, ahead):
    import time
    from rwrimpute import impute_cells, runner
    runner._MAIN_GUARDED = True  # this script's run is behind its guard, as the command's is
    if not ahead:
        runner._PAIRS_AHEAD_BYTES = 1 << 62
    start = time.perf_counter()
    impute_cells(paths, dest, resolution=resolution, dist=dist, progress=False)
    return time.perf_counter() - start


def pixels(path):
    import cooler
    return {cell: cooler.Cooler(f"{path}::{cell}").pixels()[:].to_numpy().tobytes()
            for cell in cooler.fileops.list_scool_cells(path)}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=15)
    parser.add_argument("--lines", type=int, default=1_000_000, help="pairs per file")
    parser.add_argument("--resolution", type=int, default=1_000_000)
    parser.add_argument("--dist", type=int, default=10_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        case = json.loads(args.worker)
        print(run(case["paths"], case["dest"], args.resolution, args.dist, case["ahead"]))
        return 0

    from rwrimpute.runner import available_cpus
    with tempfile.TemporaryDirectory() as tmp:
        paths = [os.path.join(tmp, f"cell{k}.pairs.gz") for k in range(args.files)]
        for k, path in enumerate(paths):
            write_pairs(path, args.lines, seed=k)
        size = sum(os.path.getsize(p) for p in paths)
        print(f"{available_cpus()} CPUs; {args.files} files of {args.lines} pairs "
              f"({size / 2**20:.0f} MB gzipped) at {args.resolution // 1000} kb, "
              f"dist {args.dist} bp")
        times = {False: [], True: []}
        for rep in range(args.repeats):
            for ahead in ((False, True) if rep % 2 == 0 else (True, False)):
                dest = os.path.join(tmp, f"out-{ahead}.scool")
                case = {"paths": paths, "dest": dest, "ahead": ahead}
                proc = subprocess.run([sys.executable, __file__, "--worker", json.dumps(case),
                                       "--resolution", str(args.resolution),
                                       "--dist", str(args.dist)],
                                      capture_output=True, text=True)
                if proc.returncode != 0:
                    sys.exit(f"run failed with status {proc.returncode}:\n{proc.stderr}")
                times[ahead].append(float(proc.stdout.splitlines()[-1]))
        same = pixels(os.path.join(tmp, "out-False.scool")) == pixels(
            os.path.join(tmp, "out-True.scool"))
    a, b = statistics.median(times[False]), statistics.median(times[True])
    print(f"A, parsed in the run's process: {a:.3f} s")
    print(f"B, parsed ahead by worker processes: {b:.3f} s")
    print(f"B/A speed-up {a / b:.2f}x; the same pixels: {same}")
    return 0 if same else 1


if __name__ == "__main__":
    raise SystemExit(main())
