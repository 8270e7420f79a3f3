"""Many-cell throughput of `impute_cells` against hand-arranged uses of the module.

    PYTHONPATH=python .venv/bin/python bench/bench_runner.py [--cells 16] [--repeats 3]
    PYTHONPATH=python taskset -c 0,1 .venv/bin/python bench/bench_runner.py --cells 4   # 2 CPUs

Writes synthetic cells (human-like chromosome lengths) to a raw .scool once, then, in
interleaved rounds, each arrangement in a fresh interpreter (a process can size its native
pool only once):

- by hand: the cells' per-chromosome triplets loaded into memory beforehand, and
  `py_impute_chromosome_inner` called directly, results kept in the calling process, with
  P worker processes x T pool threads (ProcessPoolExecutor, set_num_threads in the
  initializer), or J threads side by side in one process on one pool of all CPUs;
- by hand, file to file: the best of those arrangements between reading every cell's pixels
  in one slice (cooler's pixel table) and writing every cell with `cooler.create_scool`
  (float counts, the same options and storage as the runner), one phase after the other;
- the runner: `impute_cells` from the raw .scool to an imputed .scool, reading and writing
  included, with its default arrangement (and with the arrangements given by --runner);
- with --cli, the command `rwrimpute impute` doing the same, timed from its start to its
  exit (the interpreter's start and every import included, unlike the rest).

Prints the median seconds of each, the chromosomes per second, and each one's throughput as
a fraction of the best hand arrangement (compute only) and of the file-to-file hand run.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

# Human chromosome lengths in Mb (GRCh38, rounded), chr1..chr22, chrX.
CHROM_MB = [248, 242, 198, 190, 181, 171, 159, 145, 138, 134, 135, 133, 114, 107, 102, 90, 83,
            80, 59, 64, 47, 51, 156]


def chromsizes():
    return {f"chr{i + 1 if i < 22 else 'X'}": mb * 1_000_000 for i, mb in enumerate(CHROM_MB)}


def arrangements(cpus):
    hand = []
    p = cpus
    while p >= 1:
        hand.append(("processes", p, max(1, cpus // p)))
        p //= 2
    for j in sorted({1, max(1, cpus // 4), cpus}):
        hand.append(("threads", j, cpus))
    return hand


# -- the measured work, each in a fresh interpreter ------------------------------------------


def _load(scool):
    """Every cell's pixels in one slice, cut by chromosome into symmetric triplets."""
    import cooler
    import numpy as np
    jobs, layout = [], []
    for group in cooler.fileops.list_scool_cells(scool):
        clr = cooler.Cooler(f"{scool}::{group}")
        pix = clr.pixels()[:]
        i, j, v = (pix[c].to_numpy() for c in ("bin1_id", "bin2_id", "count"))
        offsets = []
        for chrom in clr.chromnames:
            lo, hi = clr.extent(chrom)
            keep = (i >= lo) & (i < hi) & (j < hi)
            a, b, x = i[keep] - lo, j[keep] - lo, v[keep]
            off = a != b
            jobs.append((np.r_[a, b[off]].astype(np.uint32), np.r_[b, a[off]].astype(np.uint32),
                         np.r_[x, x[off]].astype(np.float32), hi - lo))
            offsets.append(lo)
        layout.append((group.split("/")[-1], offsets))
    return jobs, layout, clr.bins()[["chrom", "start", "end"]][:]


def _write(path, layout, bins, results):
    import cooler
    import numpy as np
    from rwrimpute.writers import H5OPTS  # the runner's storage options
    k = 0
    for name, offsets in layout:
        parts = results[k:k + len(offsets)]
        k += len(offsets)
        pixels = {"bin1_id": np.concatenate([r.astype(np.int64) + o for (r, _, _), o in
                                             zip(parts, offsets)]),
                  "bin2_id": np.concatenate([c.astype(np.int64) + o for (_, c, _), o in
                                             zip(parts, offsets)]),
                  "count": np.concatenate([v for _, _, v in parts])}
        cooler.create_scool(path, bins, {name: pixels}, mode="a", dtypes={"count": np.float32},
                            ordered=True, boundscheck=False, dupcheck=False, triucheck=False,
                            h5opts=H5OPTS)


def _init(threads):
    from rwrimpute import set_num_threads
    set_num_threads(threads)


def _call(r, c, v, n, dist_bins, band_factor):
    from rwrimpute import py_impute_chromosome_inner
    return py_impute_chromosome_inner(r, c, v, n, output_dist_bins=dist_bins,
                                      band_factor=band_factor)


def run_hand(kind, a, b, scool, dist_bins, band_factor, files=False):
    import concurrent.futures as cf
    import multiprocessing
    if files:
        import cooler.create  # noqa: F401 - imports outside the clock, as for the others
        start = time.perf_counter()
    jobs, layout, bins = _load(scool)
    if kind == "processes":
        ex = cf.ProcessPoolExecutor(a, mp_context=multiprocessing.get_context("spawn"),
                                    initializer=_init, initargs=(b,))
        list(ex.map(_init, [b] * a))  # workers started before the clock starts
    else:
        _init(b)
        ex = cf.ThreadPoolExecutor(a)
    if not files:
        start = time.perf_counter()
    futures = [ex.submit(_call, *job, dist_bins, band_factor) for job in jobs]
    results = [f.result() for f in futures]
    if files:
        with tempfile.TemporaryDirectory(dir=os.path.dirname(scool)) as tmp:
            _write(os.path.join(tmp, "out.scool"), layout, bins, results)
    seconds = time.perf_counter() - start
    ex.shutdown()
    return seconds, len(jobs), sum(r[2].size for r in results)


def run_runner(processes, threads, scool, dist, band_factor):
    from rwrimpute import impute_cells
    import cooler.create  # noqa: F401 - imports outside the clock, as for the others
    with tempfile.TemporaryDirectory(dir=os.path.dirname(scool)) as tmp:
        start = time.perf_counter()
        s = impute_cells(scool, os.path.join(tmp, "out.scool"), dist=dist,
                         band_factor=band_factor, processes=processes, threads=threads,
                         progress=False)
        return time.perf_counter() - start, s["chromosomes"], s["pixels"]


def plain_interpreter(where):
    """A virtual environment in `where` that sees this interpreter's packages but not its
    editable install of rwrimpute, whose import hook would take precedence over PYTHONPATH
    in A's run and in the helper processes that run starts: the path of its python."""
    import site
    import venv
    venv.create(where, with_pip=False)
    python = os.path.join(where, "bin", "python")
    own = subprocess.run([python, "-c", "import site; print(site.getsitepackages()[0])"],
                         capture_output=True, text=True, check=True).stdout.strip()
    with open(os.path.join(own, "packages.pth"), "w") as f:  # paths only: no .pth of theirs
        f.write("\n".join(site.getsitepackages()) + "\n")
    return python


# -- the driver --------------------------------------------------------------------------


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, default=16)
    parser.add_argument("--resolution", type=int, default=200_000)
    parser.add_argument("--dist", type=int, default=10_000_000,
                        help="bp; 0: whole chromosomes (impute_cells' default)")
    parser.add_argument("--band-factor", type=int, default=0)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--runner", default="",
                        help="extra runner arrangements, P:T,P:T (default arrangement always)")
    parser.add_argument("--a", metavar="DIR",
                        help="also run impute_cells (default arrangement) of the rwrimpute "
                             "package in DIR (a worktree's python/), interleaved with this one")
    parser.add_argument("--no-file-to-file", action="store_true",
                        help="leave out the hand run between the files (with cooler's "
                             "writer, the longest of all: 90 s for 1000 cells at 1 Mb)")
    parser.add_argument("--hand", default="",
                        help="only these hand arrangements, e.g. 15x1,t15 (P processes x T "
                             "threads, or J job threads on one pool of every CPU); default: "
                             "halving the processes from one per CPU, and 1, CPUs/4 and CPUs "
                             "job threads")
    parser.add_argument("--cli", action="store_true",
                        help="also time the command `rwrimpute impute` (of A too, with --a) "
                             "from its start to its exit, imports included")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    dist_bins = args.dist // args.resolution if args.dist else -1

    if args.worker:
        case = json.loads(args.worker)
        if case.get("path"):
            import rwrimpute
            found = os.path.realpath(rwrimpute.__file__)
            if not found.startswith(os.path.realpath(case["path"]) + os.sep):
                sys.exit(f"bench: rwrimpute came from {found}, not {case['path']}")
        if case["kind"] == "runner":
            out = run_runner(case["p"], case["t"], case["scool"], args.dist or None,
                             args.band_factor)
        else:
            out = run_hand(case["kind"], case["a"], case["b"], case["scool"],
                           dist_bins, args.band_factor, case.get("files"))
        print(json.dumps(out))
        return 0

    from rwrimpute import runner
    from rwrimpute.demo import write_cells_scool
    cpus = runner.available_cpus()
    n = max(CHROM_MB) * 1_000_000 // args.resolution
    if runner.job_work(n, dist_bins, args.band_factor) < runner._CELL_WORK:
        plan = f"{cpus} writer processes computing whole cells, 1 thread each"
    elif args.cells >= cpus:  # unless the memory holds fewer writers than CPUs
        split = len(runner._split_cells(list(range(args.cells)), cpus))
        plan = (f"{cpus} writer processes computing whole cells, 1 thread each, "
                f"{split} of them by chromosome")
    else:
        plan = f"jobs in its process, {runner.local_plan()}"
    print(f"{cpus} CPUs; {args.cells} cells x {len(CHROM_MB)} chromosomes at "
          f"{args.resolution // 1000} kb ({min(CHROM_MB) * 1_000_000 // args.resolution}-"
          f"{n} bins), dist {f'{args.dist} bp' if args.dist else 'whole chromosomes'}, "
          f"band_factor {args.band_factor}; runner default: {plan}")
    hand = arrangements(cpus)
    if args.hand:
        wanted = set(args.hand.split(","))
        hand = [(k, a, b) for k, a, b in hand
                if (f"{a}x{b}" if k == "processes" else f"t{a}") in wanted]
        if not hand:
            sys.exit(f"bench: none of --hand {args.hand} is among this machine's arrangements")
    cases = [(f"by hand: {a} x {b} threads" if k == "processes" else
              f"by hand: {a} job threads, pool {b}",
              {"kind": k, "a": a, "b": b}) for k, a, b in hand]
    if not args.no_file_to_file:
        cases.append(("by hand, file to file (best arrangement)", None))
    cases.append(("impute_cells (default)", {"kind": "runner", "p": None, "t": None}))
    if args.a:
        cases.append(("impute_cells (default) of A", {"kind": "runner", "p": None, "t": None,
                                                       "path": os.path.abspath(args.a)}))
    if args.cli:
        cases.append(("rwrimpute impute, whole command", {"kind": "cli"}))
        if args.a:
            cases.append(("rwrimpute impute of A, whole command",
                          {"kind": "cli", "path": os.path.abspath(args.a)}))
    for item in filter(None, args.runner.split(",")):
        p, t = (int(x) for x in item.split(":"))
        cases.append((f"impute_cells --processes {p} --threads {t}",
                      {"kind": "runner", "p": p, "t": t}))

    times = {name: [] for name, _ in cases}
    plain = None  # the interpreter of A's runs
    with tempfile.TemporaryDirectory() as tmp:
        scool = os.path.join(tmp, "cells.scool")
        write_cells_scool(scool, args.cells, chromsizes(), args.resolution)
        for rep in range(args.repeats):
            order = cases[rep % len(cases):] + cases[:rep % len(cases)]  # interleaved
            for name, case in order:
                if case is None:  # the best hand arrangement so far, between the files
                    best = min((statistics.median(t), n) for n, t in times.items()
                               if n.startswith("by hand: ") and t)[1]
                    case = dict(dict(cases)[best], files=True)
                case = dict(case, scool=scool)
                env, python = dict(os.environ), sys.executable
                if case.get("path"):  # the other build's package first on the path
                    env["PYTHONPATH"] = os.pathsep.join(
                        [case["path"]] + env.get("PYTHONPATH", "").split(os.pathsep))
                    plain = python = plain or plain_interpreter(os.path.join(tmp, "venv-a"))
                if case["kind"] == "cli":
                    out = os.path.join(tmp, "cli.scool")
                    command = [python, "-m", "rwrimpute", "impute", scool, "-o", out, "--quiet",
                               "--band-factor", str(args.band_factor)]
                    start = time.perf_counter()
                    proc = subprocess.run(command + (["--dist", str(args.dist)] if args.dist
                                                     else []), capture_output=True, env=env)
                    times[name].append(time.perf_counter() - start)
                    if proc.returncode != 0:
                        sys.exit(f"{name} failed with status {proc.returncode}:\n"
                                 f"{proc.stderr.decode()}")
                    os.remove(out)
                    continue
                proc = subprocess.run([python, __file__, "--worker", json.dumps(case),
                                       "--dist", str(args.dist), "--resolution",
                                       str(args.resolution), "--band-factor",
                                       str(args.band_factor)],
                                      capture_output=True, text=True, env=env)
                if proc.returncode != 0:
                    sys.exit(f"{name} failed with status {proc.returncode}:\n{proc.stderr}")
                seconds, jobs, entries = json.loads(proc.stdout.splitlines()[-1])
                times[name].append(seconds)
    medians = {name: statistics.median(t) for name, t in times.items()}
    best_hand = min(m for name, m in medians.items() if name.startswith("by hand: "))
    files = medians.get("by hand, file to file (best arrangement)")
    print(f"{'arrangement':<44} {'median s':>9} {'chrom/s':>9} {'vs best by hand':>16} "
          f"{'vs file to file':>16}")
    for name, _ in cases:
        m = medians[name]
        versus_files = f"{files / m:15.0%}" if files else f"{'-':>15}"
        print(f"{name:<44} {m:9.3f} {jobs / m:9.1f} {best_hand / m:15.0%} {versus_files}")
    ours = best_hand / medians["impute_cells (default)"]
    print(f"impute_cells (default) at {ours:.0%} of the best hand arrangement, compute only "
          f"(target 90 %: {'met' if ours >= 0.9 else 'not met'})")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
