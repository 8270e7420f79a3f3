"""Imputes a built-in synthetic single-cell contact map and prints what it did.

    python -m rwrimpute.example [--bins N] [--contacts K] [--dist D] [--band-factor F]
                                [--threads T] [--seed S]
"""

from __future__ import annotations

import argparse
import time

import numpy as np

from . import _native


def synthetic_cell(n_bins: int, n_contacts: int, seed: int = 0):
    """One cell's contacts on a chromosome of n_bins bins, as uint32/uint32/float32 triplets.

    Genomic distances follow a power law (contact probability ~ d^-1, as in bulk maps), plus
    a few "loop" anchors that pair up repeatedly; positions are uniform along the chromosome.
    Contacts at the same pair of bins are summed; the upper triangle holds each pair once.
    """
    rng = np.random.default_rng(seed)
    dist = np.floor(np.exp(rng.uniform(0.0, np.log(n_bins), n_contacts))).astype(np.int64) - 1
    dist = np.clip(dist, 0, n_bins - 1)
    start = (rng.random(n_contacts) * (n_bins - dist)).astype(np.int64)
    # Anchors at least 50 bins from the end where there is room (a short chromosome has its
    # anchors at bin 0 and its loops clipped to its last bin).
    anchors = rng.integers(0, max(1, n_bins - 50), size=max(1, n_bins // 200))
    loop_i = rng.choice(anchors, size=n_contacts // 20)
    loop_j = np.minimum(loop_i + rng.integers(20, 50, size=loop_i.size), n_bins - 1)
    i = np.concatenate([start, loop_i])
    j = np.concatenate([start + dist, loop_j])
    key, counts = np.unique(i * n_bins + j, return_counts=True)
    rows = (key // n_bins).astype(np.uint32)
    cols = (key % n_bins).astype(np.uint32)
    return rows, cols, counts.astype(np.float32)


def path_of(n: int, output_dist_bins: int, band_factor: int) -> str:
    """Which walk the imputation takes for these arguments, and its band half-width."""
    dist_bins = output_dist_bins if output_dist_bins >= 0 else n
    if band_factor > 0 and dist_bins > 0 and n > dist_bins:
        return f"banded (half-width {min(n - 1, band_factor * dist_bins)})"
    return "dense"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bins", type=int, default=3000)
    parser.add_argument("--contacts", type=int, default=20000)
    parser.add_argument("--dist", type=int, default=100, help="output_dist_bins")
    parser.add_argument("--band-factor", type=int, default=2)
    parser.add_argument("--threads", type=int, default=0, help="0: the pool's default size")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)

    built = _native.set_num_threads(args.threads)
    print(f"worker pool: set_num_threads({args.threads}) -> {built}")
    rows, cols, vals = synthetic_cell(args.bins, args.contacts, args.seed)
    print(f"input: {args.bins} bins, {vals.size} non-zero pairs from {args.contacts} contacts "
          f"(total {vals.sum():.0f})")
    print(f"path: {path_of(args.bins, args.dist, args.band_factor)}, "
          f"output_dist_bins={args.dist}, band_factor={args.band_factor}")

    start = time.perf_counter()
    out_rows, out_cols, out_vals = _native.py_impute_chromosome_inner(
        rows, cols, vals, args.bins, output_dist_bins=args.dist, band_factor=args.band_factor)
    elapsed = time.perf_counter() - start
    print(f"imputed in {elapsed:.3f} s: {out_vals.size} entries returned "
          f"(rows {out_rows.dtype}, cols {out_cols.dtype}, vals {out_vals.dtype})")
    if out_vals.size:
        span = int((out_cols.astype(np.int64) - out_rows).max())
        print(f"largest distance from the diagonal: {span} bins; values in "
              f"[{out_vals.min():.3g}, {out_vals.max():.3g}], sum {out_vals.sum(dtype=np.float64):.6g}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
