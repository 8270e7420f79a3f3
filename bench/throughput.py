"""Many-cell throughput, every CPU busy: the module against the NumPy/SciPy pipeline in a process pool.

    PYTHONPATH=python .venv/bin/python bench/throughput.py [--sizes 249,2490]
        [--arrangements 1x16x1,1x4x4,16x1x1,...] [--repeats 5] [--seconds 2]
    .venv/bin/python bench/throughput.py --a /work/main/python --b python   # A/B of two builds

Cells per second on synthetic chr1 cells (bench/common.py; --cells different ones, cycled)
of n bins on the dense path (output_dist_bins=--dist): n = 249 is 1 Mb, 2490 is 100 kb.

The module runs in arrangements PxTxK: P processes, each with T Python threads that call
py_impute_chromosome_inner side by side (the interpreter lock is released during the call)
on the process's pool of K threads (set_num_threads(K)). The pool is process-wide and its
callers wait while its workers run their loops, so the T threads of a process share K
workers: P x K is the number of CPUs (1x16x1 would put 16 threads on one worker).
The threads of a process take cells from one shared counter; the processes share a round's
cells equally.
The peer is bench/peer.py in a ProcessPoolExecutor of one process per CPU, each with one
BLAS thread (OPENBLAS_NUM_THREADS=1 and the like are set in the environment the pool is
started from, before NumPy is imported), once with its dense walk and once with its sparse
walk; each task imputes one cell and returns the number of entries.

Every arrangement and peer lives in worker processes that stay alive for one size; after a
warm-up round and a calibration round (its cell count is chosen so that a round takes about
--seconds, at least two cells per slot), the rounds are interleaved over all of them,
--repeats times; each round's cell count follows the median pace so far. A round is timed
by the driver from the request to the last reply; the figure is the round's cells over that
time, the median over the repeats. Ratios are against the faster peer walk; the targets
(8x at 100 kb, 4x at 1 Mb) compare the best arrangement with it. In A/B mode (--a DIR --b
DIR, each DIR holding a rwrimpute package with its own _native.abi3.so) every arrangement
runs for both builds and the ratio is B's cells/s over A's; --peer adds the peer (and the
targets for each build).
"""

from __future__ import annotations

import argparse
import os
import sys
import threading
import time

import common

TARGETS = {2490: 8.0, 249: 4.0}
MIN_PER_SLOT = 2
DEFAULT_ARRANGEMENTS = "1x16x16,1x4x16,16x1x1,16x2x1,8x1x2,4x1x4"


# ---- Inside the workers ----

def make_cells(args, sizes):
    return {n: [common.cell(n, args.contacts, args.seed + s) for s in range(args.cells)]
            for n in sizes}


def module_worker(args):
    module = common.import_module_from(args.dir)
    module.set_num_threads(args.pool)
    cells = {}

    def round_(n, count):
        if n not in cells:
            cells.update(make_cells(args, [n]))
        lock = threading.Lock()
        taken = [0]

        def run():
            while True:
                with lock:
                    index = taken[0]
                    if index >= count:
                        return
                    taken[0] += 1
                c = cells[n][index % len(cells[n])]
                module.py_impute_chromosome_inner(*c, n, output_dist_bins=args.dist)

        threads = [threading.Thread(target=run) for _ in range(args.threads)]
        start = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return time.perf_counter() - start

    def handle(request):
        n = request["n"]
        reply = {"seconds": round_(n, request["count"])}
        if request.get("digest"):
            reply["digest"] = common.digest(module.py_impute_chromosome_inner(
                *cells[n][0], n, output_dist_bins=args.dist))
        return reply

    return common.serve(handle)


_pool_cells = {}
_pool_args = None


def pool_init(args, sizes):
    global _pool_args
    _pool_args = args
    common.import_module_from(args.dir)  # the cells come from this build's example module
    _pool_cells.update(make_cells(args, sizes))


def pool_task(n, index, how):
    import peer

    c = _pool_cells[n][index % len(_pool_cells[n])]
    return len(peer.impute(*c, n, output_dist_bins=_pool_args.dist, how=how)[0])


def peer_worker(args):
    import concurrent.futures
    import multiprocessing

    sizes = [int(s) for s in args.sizes.split(",")]
    cpus = len(os.sched_getaffinity(0))
    pool = concurrent.futures.ProcessPoolExecutor(
        cpus, mp_context=multiprocessing.get_context("spawn"), initializer=pool_init,
        initargs=(args, sizes))

    def handle(request):
        n = request["n"]
        if request.get("check"):
            import peer
            module = common.import_module_from(args.dir)
            c = make_cells(args, [n])[n][0]
            ours = module.py_impute_chromosome_inner(*c, n, output_dist_bins=args.dist)
            return {w: peer.max_relative_difference(
                ours, peer.impute(*c, n, output_dist_bins=args.dist, how=w), n)
                for w in peer.WALKS}
        count = request["count"]
        start = time.perf_counter()
        list(pool.map(pool_task, [n] * count, range(count), [request["how"]] * count))
        return {"seconds": time.perf_counter() - start}

    try:
        return common.serve(handle)
    finally:
        pool.shutdown()


# ---- The driver ----

class Config:
    """One arrangement of one build, or one peer walk: its workers and its rounds."""

    def __init__(self, label, workers, slots, how=None):
        self.label, self.workers, self.slots, self.how = label, workers, slots, how
        self.rates, self.counts, self.pace = [], [], []
        self.digest = None

    def next_count(self, seconds):
        """Cells for the next round: about `seconds` at the median rate so far (calibration
        included), at least MIN_PER_SLOT per slot (one slot per Python thread or pool
        process), a multiple of the slots."""
        per_slot = common.median(self.pace) * seconds / self.slots
        return self.slots * max(MIN_PER_SLOT, round(per_slot))

    def calibrate(self, n, seconds):
        """A round of one cell per slot, then one of about `seconds`, to set the pace."""
        self.pace = [self.round(n, self.slots)]
        self.pace = [self.round(n, self.next_count(seconds))]

    def timed_round(self, n, seconds):
        count = self.next_count(seconds)
        rate = self.round(n, count)
        self.counts.append(count)
        self.rates.append(rate)
        self.pace.append(rate)

    def round(self, n, count, digest=False):
        share = -(-count // len(self.workers))
        start = time.perf_counter()
        for w in self.workers:
            if self.how:
                w.send(n=n, count=share, how=self.how)
            else:
                w.send(n=n, count=share, digest=digest)
        replies = [w.receive() for w in self.workers]
        seconds = time.perf_counter() - start
        if digest:
            found = {r["digest"] for r in replies}
            self.digest = found.pop() if len(found) == 1 else "differ"
        return share * len(self.workers) / seconds

    def close(self):
        for w in self.workers:
            w.close()


def parse_arrangement(text, cpus):
    p, t, k = (int(x) for x in text.lower().split("x"))
    if p * k != cpus:
        print(f"bench: arrangement {text} has {p * k} pool threads on {cpus} CPUs",
              file=sys.stderr)
    return p, t, k


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="249,2490", help="numbers of bins")
    parser.add_argument("--arrangements", default=DEFAULT_ARRANGEMENTS,
                        help="processes x threads x pool threads, comma-separated")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=3.0, help="length of a round")
    parser.add_argument("--cells", type=int, default=8, help="different cells per size")
    parser.add_argument("--dist", type=int, default=100, help="output_dist_bins")
    parser.add_argument("--walks", default="dense,sparse", help="the peer's walks to time")
    common.add_arguments(parser)
    parser.add_argument("--threads", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--pool", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        return module_worker(args) if args.kind == "module" else peer_worker(args)

    builds, dir_a, dir_b, use_peer = common.plan(args)
    sizes = [int(s) for s in args.sizes.split(",")]
    cpus = len(os.sched_getaffinity(0))
    arrangements = [(a, parse_arrangement(a, cpus)) for a in args.arrangements.split(",")]
    print(f"throughput: {common.describe_machine()}")
    print(f"{common.describe_builds(builds)}; {args.cells} cells of {args.contacts} contacts (seeds {args.seed}..), "
          f"output_dist_bins {args.dist}, {args.repeats} rounds of about {args.seconds:g} s",
          flush=True)

    base = ["--contacts", str(args.contacts), "--seed", str(args.seed), "--dist",
            str(args.dist), "--cells", str(args.cells), "--sizes", args.sizes]
    blas = {v: "1" for v in common.THREAD_VARIABLES}
    tables = []
    for n in sizes:
        configs = []
        try:
            for name, path in builds:
                for text, (p, t, k) in arrangements:
                    workers = [common.Worker(__file__, base + ["--kind", "module", "--dir", path,
                                                               "--threads", str(t), "--pool",
                                                               str(k)]) for _ in range(p)]
                    configs.append(Config(f"{name} {text}", workers, p * t))
            if use_peer:
                w = common.Worker(__file__, base + ["--kind", "peer", "--dir", dir_a], env=blas)
                for how in args.walks.split(","):
                    configs.append(Config(f"peer {how}", [w], cpus, how))
            for c in configs:
                c.round(n, c.slots, digest=not c.how)  # warm-up
            for c in configs:
                c.calibrate(n, args.seconds)
            for repeat in range(args.repeats):
                for c in configs:
                    c.timed_round(n, args.seconds)
                print(f"  n={n}: round {repeat + 1}/{args.repeats} done", file=sys.stderr,
                      flush=True)
            check = configs[-1].workers[0].ask(n=n, check=True) if use_peer else None
        finally:
            for c in configs:
                c.close()
        tables.append((n, configs, check))

    for n, configs, check in tables:
        print(f"\nn = {n} ({common.resolution(n)}): cells per second, median of "
              f"{args.repeats} rounds")
        med = {c.label: common.median(c.rates) for c in configs}
        peers = [c for c in configs if c.how]
        best_peer = max(peers, key=lambda c: med[c.label]) if peers else None
        header = f"{'case':<16}{'cells/round':>12}{'cells/s':>10}{'vs peer':>9}"
        header += f"{'vs A':>8}" if dir_b else ""
        print(header)
        print("-" * len(header))
        for c in configs:
            line = f"{c.label:<16}{common.median(c.counts):>12g}{med[c.label]:>10.1f}"
            line += f"{med[c.label] / med[best_peer.label]:>8.2f}x" if best_peer else f"{'-':>9}"
            if dir_b and c.label.startswith("B "):
                line += f"{med[c.label] / med['A ' + c.label[2:]]:>7.2f}x"
            print(line)
        for name, _ in builds:
            mine = [c for c in configs if c.label.startswith(name + " ")]
            best = max(mine, key=lambda c: med[c.label])
            line = f"best {name}: {best.label[2:]} {med[best.label]:.1f} cells/s"
            if best_peer:
                ratio = med[best.label] / med[best_peer.label]
                line += f", {ratio:.2f}x the {best_peer.label} walk ({med[best_peer.label]:.1f})"
                if n in TARGETS:
                    line += f"; target {TARGETS[n]:g}x: {common.verdict(ratio >= TARGETS[n])}"
            print(line)
        digests = {c.digest for c in configs if not c.how}
        print("module results bit-identical across arrangements"
              + (" and builds" if dir_b else "") + ": "
              + ("yes" if len(digests) == 1 and "differ" not in digests else "NO"))
        if check:
            print(f"check n={n}: largest relative difference peer vs module: "
                  + ", ".join(f"{w} walk {d:.1e}" for w, d in check.items()))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
