"""Benchmark of the imputation against a hand-written NumPy/SciPy pipeline, with thread scaling.

    PYTHONPATH=python .venv/bin/python bench/bench_impute.py [--sizes 1000,2500,5000]
        [--repeats 5] [--threads 1,2,all] [--contacts-per-bin 7] [--seed 1]

Cases, each timed on synthetic single-cell contact maps (rwrimpute.example.synthetic_cell):

- impute dense: py_impute_chromosome_inner(..., output_dist_bins=100), the unbanded walk;
- impute band: the same with band_factor=2, the walk confined to a band of half-width 200;
- walk csr: py_random_walk_cpu_csr on the same contacts, rows normalised to sum 1 (as a caller
  would hand it a transition matrix; raw counts make the walk diverge);
- numpy/scipy: the dense imputation written by hand with NumPy and SciPy in float32
  (bench/peer.py with its sparse walk: mirrored Gaussian filter, row normalisation, the walk
  with SciPy's sparse `P @ Q`, symmetrisation, degree normalisation, the band near the
  diagonal). It is a speed yardstick, not a correctness reference: its sums run in other
  orders, so its values differ in the last bits; the largest relative difference to the
  module's dense result is printed as a check.

The cells hold both triangles of the symmetric map (bench/common.py), contacts per bin
times n contacts. bench/throughput.py, bench/latency.py and bench/highres.py are the
benchmarks of whole-machine throughput, one-cell latency and the high-resolution banded
path.

The module's pool size is fixed once per process, so every thread count runs in its own
worker process (RWRIMPUTE_NUM_THREADS set), and SciPy in another. The workers stay alive and
the repeats are interleaved round-robin over all of them, so that a noisy machine slows every
case alike. The first repeat's results are hashed, to show that every thread count gives the
same bits. Each figure is the median over the repeats, after one untimed warm-up call per
worker. Ratios: "vs SciPy" is SciPy's median over the case's (above 1: faster than SciPy),
"vs 1 thread" the same case's median at one thread over this one (the speed-up).
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time

import common
import peer

DIST_BINS = 100
BAND_FACTOR = 2
MODULE_CASES = ("impute dense", "impute band", "walk csr")
SCIPY_CASE = "numpy/scipy"


# ---- Work done inside the worker processes ----

def make_cell(n, contacts_per_bin, seed):
    return common.cell(n, contacts_per_bin * n, seed)


def row_normalised(rows, cols, vals, n):
    import numpy as np
    sums = np.zeros(n, dtype=np.float64)
    np.add.at(sums, rows, vals)
    return rows, cols, (vals / sums[rows]).astype(np.float32)


def scipy_impute(rows, cols, vals, n):
    return peer.impute(rows, cols, vals, n, output_dist_bins=DIST_BINS, how="sparse")


def worker(args):
    """Answers one JSON request per line: {"case": ..., "n": ...} -> {"seconds": ...}."""
    cells = {}

    def cell(n):
        if n not in cells:
            cells[n] = make_cell(n, args.contacts_per_bin, args.seed)
        return cells[n]

    if args.worker == "scipy":
        run_case = {SCIPY_CASE: lambda n: scipy_impute(*cell(n), n)}
    else:
        import rwrimpute
        normalised = {}

        def walk(n):
            if n not in normalised:
                normalised[n] = row_normalised(*cell(n), n)
            return rwrimpute.py_random_walk_cpu_csr(*normalised[n], n)

        run_case = {
            "impute dense": lambda n: rwrimpute.py_impute_chromosome_inner(
                *cell(n), n, output_dist_bins=DIST_BINS),
            "impute band": lambda n: rwrimpute.py_impute_chromosome_inner(
                *cell(n), n, output_dist_bins=DIST_BINS, band_factor=BAND_FACTOR),
            "walk csr": walk,
        }
    for line in sys.stdin:
        request = json.loads(line)
        n = request["n"]
        if request.get("check"):
            import rwrimpute
            ours = rwrimpute.py_impute_chromosome_inner(*cell(n), n, output_dist_bins=DIST_BINS)
            reply = {"max_rel_diff": peer.max_relative_difference(ours, scipy_impute(*cell(n), n),
                                                                     n)}
        else:
            start = time.perf_counter()
            result = run_case[request["case"]](n)
            reply = {"seconds": time.perf_counter() - start}
            if request.get("digest"):
                digest = hashlib.sha1()
                for array in result:
                    digest.update(array.tobytes())
                reply["digest"] = digest.hexdigest()
        print(json.dumps(reply), flush=True)
    return 0


# ---- The driver ----

class Worker:
    def __init__(self, kind, threads, args):
        env = dict(os.environ)
        if threads:
            env["RWRIMPUTE_NUM_THREADS"] = str(threads)
        command = [sys.executable, os.path.abspath(__file__), "--worker", kind,
                   "--contacts-per-bin", str(args.contacts_per_bin), "--seed", str(args.seed)]
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def ask(self, **request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise SystemExit(f"bench: a worker process died (exit code {self.process.wait()})")
        return json.loads(line)

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def thread_counts(text):
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    counts = []
    for part in text.split(","):
        count = cpus if part.strip() == "all" else int(part)
        if count not in counts:
            counts.append(count)
    return counts, cpus


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000,2500,5000", help="chromosome sizes n (bins)")
    parser.add_argument("--repeats", type=int, default=5, help="timed runs per case")
    parser.add_argument("--threads", default="1,2,all", help="pool sizes; 'all' = every CPU")
    parser.add_argument("--contacts-per-bin", type=int, default=7)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--no-scipy", action="store_true", help="time the module only")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        return worker(args)

    use_scipy = not args.no_scipy
    if use_scipy:
        try:
            import scipy
        except ImportError:
            print("bench: scipy is not installed, so the NumPy/SciPy yardstick cannot run.\n"
                  "       Install it with: .venv/bin/python -m pip install -r "
                  "bench/requirements.txt\n       (or run bash bench/run.sh, or pass --no-scipy "
                  "to time the module alone)", file=sys.stderr)
            return 2
    import numpy as np
    import rwrimpute

    sizes = [int(s) for s in args.sizes.split(",")]
    counts, cpus = thread_counts(args.threads)
    versions = f"numpy {np.__version__}" + (f", scipy {scipy.__version__}" if use_scipy else "")
    print(f"rwrimpute from {os.path.dirname(rwrimpute.__file__)}; {versions}; {cpus} CPUs; "
          f"{args.repeats} repeats, contacts per bin {args.contacts_per_bin}, seed {args.seed}",
          flush=True)

    workers = {("module", t): Worker("module", t, args) for t in counts}
    if use_scipy:
        workers[("scipy", 0)] = Worker("scipy", 0, args)
    jobs = []  # (case, n, worker key)
    for n in sizes:
        if use_scipy:
            jobs.append((SCIPY_CASE, n, ("scipy", 0)))
        for case in MODULE_CASES:
            jobs.extend((case, n, ("module", t)) for t in counts)
    try:
        for key, w in workers.items():  # warm-up: imports, pool start, first-touch effects
            w.ask(case=SCIPY_CASE if key[0] == "scipy" else "impute dense", n=min(sizes))
        times = {job: [] for job in jobs}
        digests = {}
        for repeat in range(args.repeats):
            for job in jobs:
                reply = workers[job[2]].ask(case=job[0], n=job[1], digest=repeat == 0)
                times[job].append(reply["seconds"])
                if "digest" in reply and job[2][0] == "module":
                    digests.setdefault(job[:2], set()).add(reply["digest"])
            print(f"  repeat {repeat + 1}/{args.repeats} done", file=sys.stderr, flush=True)
        checks = {n: workers[("scipy", 0)].ask(check=True, n=n)["max_rel_diff"]
                  for n in sizes} if use_scipy else {}
    finally:
        for w in workers.values():
            w.close()

    median = {job: statistics.median(t) for job, t in times.items()}
    header = (f"{'case':<14}{'n':>6}{'threads':>9}{'median s':>11}{'vs SciPy':>10}"
              f"{'vs 1 thread':>13}")
    print(header)
    print("-" * len(header))
    for job in jobs:
        case, n, (kind, t) = job
        scipy_s = median.get((SCIPY_CASE, n, ("scipy", 0)))
        vs_scipy = f"{scipy_s / median[job]:.2f}x" if scipy_s else "-"
        one = median.get((case, n, ("module", 1))) if kind == "module" else None
        vs_one = f"{one / median[job]:.2f}x" if one else "-"
        label = "1" if kind == "scipy" else str(t)
        print(f"{case:<14}{n:>6}{label:>9}{median[job]:>11.4f}{vs_scipy:>10}{vs_one:>13}")
    differ = [f"{case} n={n}" for (case, n), found in digests.items() if len(found) > 1]
    print(f"module results bit-identical across {', '.join(map(str, counts))} threads: "
          + ("yes" if not differ else "NO (" + ", ".join(differ) + ")"))
    for n, diff in checks.items():
        print(f"check n={n}: largest relative difference SciPy vs module (dense) {diff:.2e}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
