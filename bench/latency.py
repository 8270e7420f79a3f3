"""One-cell latency: the module against the NumPy/SciPy pipeline (or build A against build B).

    PYTHONPATH=python .venv/bin/python bench/latency.py [--sizes 249,498,2490,4980]
        [--cpus all --cpus 0,1] [--repeats 5] [--dist 100] [--contacts 40000] [--seed 1]
    .venv/bin/python bench/latency.py --a /work/main/python --b python   # A/B of two builds

Each timed call imputes one synthetic chr1 cell (bench/common.py) of n bins on the dense
path (output_dist_bins=--dist): n = 249, 498, 2490, 4980 are 1 Mb, 500 kb, 100 kb, 50 kb.
Every CPU set given with --cpus ("all", or a list such as 0,1) gets its own worker
processes, pinned to those CPUs, with the module's pool and the peer's BLAS sized to them.
The workers stay alive, and the calls are interleaved A B A B (module, peer dense walk,
peer sparse walk; or build A, build B) over all sizes for every repeat, after one untimed
warm-up call each, and a rest of --pause seconds before each timed call (OpenBLAS's threads
spin on every CPU for a while after a GEMM, which would slow the call that follows); the
cells are built before any timing. Figures are medians.

The peer is bench/peer.py with its dense walk (BLAS GEMM on as many threads as CPUs) and its
sparse walk (SciPy, one thread); the faster median of the two counts. The largest relative
difference between the peer's result and the module's is printed for each size. In A/B mode
(--a DIR --b DIR, each DIR holding a rwrimpute package with its own _native.abi3.so) the
ratio B/A is A's median over B's (above 1: B is faster), and the first results of the two
builds are compared bit for bit; --peer adds the peer and each build's ratio to it. "vs
peer" is the faster peer walk's median over the build's, with the targets where they apply.

Targets (all CPUs): 10x the peer at 100 kb and 50 kb; on 2 CPUs 4x at 100 kb.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import common

TARGETS = {("all", 2490): 10.0, ("all", 4980): 10.0, (2, 2490): 4.0}


def worker(args):
    cells = {}

    def cell(n):
        if n not in cells:
            cells[n] = common.cell(n, args.contacts, args.seed)
        return cells[n]

    module = common.import_module_from(args.dir)
    if args.kind == "module":
        def run(n, what):
            return module.py_impute_chromosome_inner(*cell(n), n, output_dist_bins=args.dist)
    else:
        import peer

        def run(n, what):
            return peer.impute(*cell(n), n, output_dist_bins=args.dist, how=what)

    def handle(request):
        n = request["n"]
        if "check" in request:
            import peer
            ours = module.py_impute_chromosome_inner(*cell(n), n, output_dist_bins=args.dist)
            return {w: peer.max_relative_difference(
                ours, peer.impute(*cell(n), n, output_dist_bins=args.dist, how=w), n)
                for w in peer.WALKS}
        cell(n)
        start = time.perf_counter()
        result = run(n, request["what"])
        reply = {"seconds": time.perf_counter() - start}
        if request.get("digest"):
            reply["digest"] = common.digest(result)
        return reply

    return common.serve(handle)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="249,498,2490,4980", help="numbers of bins")
    parser.add_argument("--cpus", action="append",
                        help="CPU set: 'all' or a list like 0,1 (repeatable; default all and 0,1)")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--dist", type=int, default=100, help="output_dist_bins")
    parser.add_argument("--walks", default="dense,sparse", help="the peer's walks to time")
    parser.add_argument("--pause", type=float, default=0.3,
                        help="seconds of rest before each timed call")
    common.add_arguments(parser)
    args = parser.parse_args(argv)
    if args.worker:
        return worker(args)

    builds, dir_a, dir_b, use_peer = common.plan(args)
    sizes = [int(s) for s in args.sizes.split(",")]
    cpu_sets = args.cpus or ["all", "0,1"]
    walks = args.walks.split(",") if use_peer else []
    print(f"latency: {common.describe_machine()}")
    print(f"{common.describe_builds(builds)}; {args.contacts} contacts per cell, seed {args.seed}, output_dist_bins "
          f"{args.dist}, {args.repeats} repeats", flush=True)

    results = []
    for cpu_text in cpu_sets:
        cpus = common.cpu_list(cpu_text)
        k = len(cpus)
        blas = {v: str(k) for v in common.THREAD_VARIABLES}
        pin = None if cpu_text == "all" else cpus
        workers = {}
        for name, path in builds:
            workers[name] = common.Worker(__file__, worker_argv(args, "module", path), pin, k)
        if use_peer:
            workers["peer"] = common.Worker(__file__, worker_argv(args, "peer", dir_a), pin,
                                            env=blas)
        cases = [(name, "module") for name, _ in builds] + [("peer", w) for w in walks]
        times = {(c, n): [] for c in cases for n in sizes}
        digests = {}
        try:
            for n in sizes:
                for case in cases:
                    workers[case[0]].ask(n=n, what=case[1])  # warm-up
            for repeat in range(args.repeats):
                for n in sizes:
                    for case in cases:
                        # The previous call's threads rest first: OpenBLAS's spin for a while
                        # after each GEMM, on every CPU, would slow whatever runs next.
                        time.sleep(args.pause)
                        reply = workers[case[0]].ask(n=n, what=case[1], digest=repeat == 0)
                        times[(case, n)].append(reply["seconds"])
                        if "digest" in reply and case[1] == "module":
                            digests.setdefault(n, {})[case[0]] = reply["digest"]
                print(f"  {cpu_text}: repeat {repeat + 1}/{args.repeats} done",
                      file=sys.stderr, flush=True)
            checks = {n: workers["peer"].ask(n=n, check=True) for n in sizes} \
                if use_peer and not results else {}
        finally:
            for w in workers.values():
                w.close()
        results.append((cpu_text, k, cases, times, digests, checks))

    for cpu_text, k, cases, times, digests, checks in results:
        label = "all CPUs" if cpu_text == "all" else f"CPUs {cpu_text}"
        print(f"\n{label} ({k} threads): median seconds per cell")
        names = [c[0] if c[1] == "module" else f"peer {c[1]}" for c in cases]
        header = f"{'n':>6} {'bins':>7}" + "".join(f"{x:>13}" for x in names)
        header += f"{'B/A':>7}" if dir_b else ""
        header += "".join(f"{name + ' vs peer':>12}" for name, _ in builds) if use_peer else ""
        print(header + "  note")
        print("-" * (len(header) + 6))
        for n in sizes:
            med = {c: common.median(times[(c, n)]) for c in cases}
            line = f"{n:>6} {common.resolution(n):>7}" + "".join(f"{med[c]:>13.4f}" for c in cases)
            notes = []
            if dir_b:
                line += f"{med[('A', 'module')] / med[('B', 'module')]:>6.2f}x"
                same = len(set(digests[n].values())) == 1
                notes.append("A and B bit-identical" if same else "A and B DIFFER")
            if use_peer:
                best = min(med[c] for c in cases if c[0] == "peer")
                target = TARGETS.get(("all" if cpu_text == "all" else k, n))
                for name, _ in builds:
                    ratio = best / med[(name, "module")]
                    line += f"{ratio:>11.2f}x"
                    if target:
                        notes.append(f"{name} {target:g}x: {common.verdict(ratio >= target)}")
            print(line + "  " + "; ".join(notes))
        for n, diff in checks.items():
            print(f"check n={n}: largest relative difference peer vs module: "
                  + ", ".join(f"{w} walk {d:.1e}" for w, d in diff.items()))
    return 0


def worker_argv(args, kind, path):
    return ["--kind", kind, "--dir", path, "--contacts", str(args.contacts), "--seed",
            str(args.seed), "--dist", str(args.dist)]


if __name__ == "__main__":
    raise SystemExit(main())
