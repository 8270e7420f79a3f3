"""High resolution on the banded path: seconds and peak resident memory of one call, in a fresh process.

    PYTHONPATH=python .venv/bin/python bench/highres.py [--cases 24896:500:1,49792:1000:1]
        [--repeats 3] [--limit-gb 12] [--cpus all] [--peer]
    .venv/bin/python bench/highres.py --a /work/main/python --b python   # A/B of two builds

A case n:d:f is a synthetic chr1 cell (bench/common.py) of n bins imputed with
output_dist_bins=d and band_factor=f: 24896:500:1 is 10 kb, 49792:1000:1 is 5 kb. Every
measurement runs in a child process of its own, which imports the module, builds the
input, limits its address space (RLIMIT_AS, --limit-gb, so that a call that needs too
much fails with MemoryError instead of exhausting a shared machine), records its resident
size, resets the kernel's peak mark (/proc/self/clear_refs), calls
py_impute_chromosome_inner once and reads the peak mark again (VmHWM). Printed: the call's
seconds, its peak over the resident size before it ("call"), and the child's absolute
peak ("peak"); medians over --repeats children, interleaved A B A B in A/B mode (--a DIR
--b DIR, each DIR holding a rwrimpute package with its own _native.abi3.so), where the
results of the two builds are also compared bit for bit. GB here is 10^9 bytes.

--peer adds bench/peer.py's banded pipeline (impute_banded: sparse smoothing, the walk
over the diagonals of the band) at the first case, measured the same way, with the largest
relative difference to the module's result. It takes minutes.

Targets: 10 kb in at most 1.0 s and 1 GB peak, 5 kb in at most 2 GB peak (the absolute
peak of the child counts).
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time

import common

TARGETS = {(24896, 500, 1): (1.0, 1.0), (49792, 1000, 1): (None, 2.0)}  # seconds, GB


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def worker(args):
    module = common.import_module_from(args.dir)
    n, dist, factor = (int(x) for x in args.case.split(":"))
    cell = common.cell(n, args.contacts, args.seed)
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (int(args.limit_gb * 1e9), hard))
    if args.kind == "peer":
        import scipy.ndimage  # noqa: F401  (imported before the measurement)
        import scipy.sparse  # noqa: F401

        import peer

        def call():
            return peer.impute_banded(*cell, n, output_dist_bins=dist, band_factor=factor)
    else:
        def call():
            return module.py_impute_chromosome_inner(*cell, n, output_dist_bins=dist,
                                                     band_factor=factor)
    reply = {}
    before = status_kb("VmRSS")
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        reply["reset"] = True
    except OSError:
        reply["reset"] = False
    start = time.perf_counter()
    try:
        result = call()
    except Exception as e:  # MemoryError above all; reported, not raised
        reply["error"] = f"{type(e).__name__}: {e}" if str(e) else type(e).__name__
        result = None
    reply["seconds"] = time.perf_counter() - start
    peak = status_kb("VmHWM") if reply["reset"] else \
        resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    reply.update(before=before * 1024, peak=peak * 1024,
                 maxrss=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
    if result is not None:
        reply["digest"] = common.digest(result)
        reply["entries"] = len(result[0])
        if args.kind == "peer":
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
            ours = module.py_impute_chromosome_inner(*cell, n, output_dist_bins=dist,
                                                     band_factor=factor)
            reply["max_rel_diff"] = peer.max_relative_difference(ours, result, n)
    print(json.dumps(reply), flush=True)
    return 0


def run_child(args, kind, path, case):
    command = [sys.executable, os.path.abspath(__file__), "--worker", "--kind", kind,
               "--dir", path, "--case", case, "--limit-gb", str(args.limit_gb),
               "--contacts", str(args.contacts), "--seed", str(args.seed)]
    env = dict(os.environ)
    env.update({v: "1" for v in common.THREAD_VARIABLES})
    cpus = None if args.cpus == "all" else common.cpu_list(args.cpus)
    # The module's pool would otherwise take its size from OMP_NUM_THREADS, set to 1 above
    # for the peer's BLAS.
    env["RWRIMPUTE_NUM_THREADS"] = str(len(cpus or os.sched_getaffinity(0)))

    def pin():
        if cpus:
            os.sched_setaffinity(0, cpus)

    done = subprocess.run(command, env=env, stdout=subprocess.PIPE, text=True, preexec_fn=pin)
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        return {"error": f"child exited with code {done.returncode}"}
    return json.loads(lines[-1])


def target_text(target):
    seconds, limit_gb = target
    return "at most " + (f"{seconds:g} s and " if seconds else "") + f"{limit_gb:g} GB: "


def gb(nbytes):
    return nbytes / 1e9


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", default="24896:500:1,49792:1000:1",
                        help="n:output_dist_bins:band_factor, comma-separated")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--limit-gb", type=float, default=12.0,
                        help="address-space limit of each child, GB")
    parser.add_argument("--cpus", default="all", help="'all' or a CPU list such as 0,1")
    common.add_arguments(parser, "also the NumPy/SciPy banded pipeline at the first case (slow)")
    parser.add_argument("--case", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        return worker(args)

    builds, dir_a, dir_b, _ = common.plan(args, peer_by_default=False)
    cases = args.cases.split(",")
    print(f"highres: {common.describe_machine()}; module threads: {args.cpus}")
    print(f"{common.describe_builds(builds)}; {args.contacts} contacts per cell, seed {args.seed}, {args.repeats} fresh "
          f"processes per case, address space limited to {args.limit_gb:g} GB", flush=True)

    runs = {}
    for repeat in range(args.repeats):
        for case in cases:
            for name, path in builds:
                runs.setdefault((case, name), []).append(run_child(args, "module", path, case))
        print(f"  repeat {repeat + 1}/{args.repeats} done", file=sys.stderr, flush=True)
    if args.peer:
        runs[(cases[0], "peer")] = [run_child(args, "peer", dir_a, cases[0])]

    header = (f"{'case':<16}{'bins':>7}{'build':>7}{'seconds':>9}{'call GB':>9}{'peak GB':>9}"
              f"{'entries':>10}  note")
    print("\n" + header)
    print("-" * len(header))
    for (case, name), replies in runs.items():
        n, dist, factor = (int(x) for x in case.split(":"))
        ok = [r for r in replies if "error" not in r]
        errors = sorted({r["error"] for r in replies if "error" in r})
        label = f"{common.resolution(n):>7}{name:>7}"
        target = TARGETS.get((n, dist, factor)) if name != "peer" else None
        if not ok:
            print(f"{case:<16}{label}{'-':>9}{'-':>9}{'-':>9}{'-':>10}  failed: "
                  + "; ".join(errors) + (f"; {target_text(target)}not met" if target else ""))
            continue
        seconds = common.median([r["seconds"] for r in ok])
        call = common.median([r["peak"] - r["before"] for r in ok])
        peak = common.median([r["peak"] for r in ok])
        notes = []
        if errors:
            notes.append(f"{len(replies) - len(ok)} failed: " + "; ".join(errors))
        if not ok[0]["reset"]:
            notes.append("peak from ru_maxrss (clear_refs unavailable)")
        if "max_rel_diff" in ok[0]:
            notes.append(f"largest relative difference to the module {ok[0]['max_rel_diff']:.1e}")
        if len({r["digest"] for r in ok}) > 1:
            notes.append("results differ between runs")
        if target:
            t_s, t_gb = target
            # A failed run counts against the target: a verdict needs every run to succeed.
            met = not errors and gb(peak) <= t_gb and (t_s is None or seconds <= t_s)
            notes.append(target_text(target) + common.verdict(met))
        print(f"{case:<16}{label}{seconds:>9.3f}{gb(call):>9.2f}{gb(peak):>9.2f}"
              f"{ok[0]['entries']:>10}  " + "; ".join(notes))
    if dir_b:
        for case in cases:
            found = {r.get("digest") for name in ("A", "B") for r in runs[(case, name)]}
            if None in found:
                print(f"{case}: a run failed, results not compared")
            else:
                print(f"{case}: results of A and B " +
                      ("bit-identical" if len(found) == 1 else "DIFFER"))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
