"""The imputation written by hand with NumPy and SciPy: the yardstick of the benchmarks.

Every stage computes what the module computes, in float32 where the module does, but with
NumPy's and SciPy's own loops, so sums run in other orders and the values differ in the last
bits (`max_relative_difference` measures by how much; about 1e-6 is expected):

- the input (both triangles, as the module takes it) is summed into compressed rows, the
  diagonal dropped and the rest densified;
- `scipy.ndimage.gaussian_filter` with mode "mirror" and truncate=pad smooths it (its radius
  int(pad * std + 0.5) is the module's window radius);
- the diagonal is zeroed, every row scaled by the reciprocal of its sum, and a row that sums
  to zero becomes a self-loop;
- the walk with restart, Q <- (1 - rp) P Q + rp P from Q = P, stops when the Frobenius
  distance of two iterates is below tol or after 30 products. Two ways: "dense" multiplies
  dense matrices (`A @ Q`, BLAS GEMM), "sparse" keeps P in SciPy's compressed rows
  (`P @ Q`, SciPy's sparse-dense product);
- Q + Q^T, scaled by the inverse square roots of its column sums (1 where a sum is zero), and
  the non-zero entries of the upper triangle within output_dist_bins of the diagonal.

`impute_banded` is the banded path written the same way (band_factor > 0): the smoothing as
a product of sparse window matrices, the walk over diagonals of an n x (2h + 1) band.
"""

from __future__ import annotations

import functools

import numpy as np

WALKS = ("dense", "sparse")
N_ITER = 30


def transition_dense(rows, cols, vals, n, pad=1, std=1.0):
    """The transition matrix as a dense float32 array (smoothed, diagonal zeroed, rows scaled)."""
    import scipy.ndimage
    import scipy.sparse

    off = rows != cols
    a = scipy.sparse.csr_matrix((vals[off], (rows[off], cols[off])), shape=(n, n),
                                dtype=np.float32)
    s = a.toarray()
    if pad > 0:
        if std > 0:
            s = scipy.ndimage.gaussian_filter(s, sigma=std, mode="mirror", truncate=pad)
    np.fill_diagonal(s, 0)
    row_sums = s.sum(axis=1, dtype=np.float32)
    empty = row_sums == 0
    row_sums[empty] = 1
    s *= (np.float32(1) / row_sums)[:, None]
    s[empty] = 0
    s[empty, empty] = 1  # a row without contacts stays where it is
    return s


def walk(p, rp=0.5, tol=0.01, how="dense"):
    """The walk with restart over the dense transition matrix p; `how` is "dense" or "sparse"."""
    import scipy.sparse

    rp = np.float32(rp)
    if rp == 1:
        return p.copy()
    restart = rp * p
    omr = np.float32(1) - rp
    q = p.copy()
    r = np.empty_like(p)
    op = scipy.sparse.csr_matrix(p) if how == "sparse" else p
    for _ in range(N_ITER):
        if how == "sparse":
            r = op @ q
        else:
            np.matmul(op, q, out=r)
        r *= omr
        r += restart
        q -= r
        delta = np.sqrt(np.vdot(q, q))
        q, r = r, q
        if delta < tol:
            break
    return q


@functools.lru_cache(maxsize=8)
def band_pairs(n, dist_bins):
    """Row and column indices of the upper-triangle pairs the result may hold, row-major."""
    limit = dist_bins if 0 < dist_bins < n else n - 1
    counts = np.minimum(limit, n - 1 - np.arange(n)) + 1
    i = np.repeat(np.arange(n), counts)
    first = np.repeat(np.cumsum(counts) - counts, counts)
    return i, i + (np.arange(i.size) - first)


def normalised_band(q, dist_bins):
    """Q + Q^T scaled by the inverse square roots of its column sums, as triplets near the diagonal."""
    n = q.shape[0]
    q = q + q.T
    deg = q.sum(axis=0, dtype=np.float32)
    zero = deg == 0
    dinv = np.float32(1) / np.sqrt(np.where(zero, np.float32(1), deg))
    dinv[zero] = 1
    i, j = band_pairs(n, dist_bins)
    v = (dinv[i] * dinv[j]) * q[i, j]
    keep = v != 0
    return i[keep].astype(np.uint32), j[keep].astype(np.uint32), v[keep]


def impute(rows, cols, vals, n, pad=1, std=1.0, rp=0.5, tol=0.01, output_dist_bins=-1,
           how="dense"):
    """The dense path of the imputation; returns (rows, cols, vals) like the module."""
    dist_bins = output_dist_bins if output_dist_bins >= 0 else n
    q = walk(transition_dense(rows, cols, vals, n, pad, std), rp, tol, how)
    return normalised_band(q, dist_bins)


# ---- The banded path ----

def window_matrix(n, pad, std):
    """The smoothing along one axis as a sparse n x n matrix: mirrored, normalised Gaussian taps."""
    import scipy.sparse

    radius = int(pad * std + 0.5)
    taps = np.exp(-0.5 * (np.arange(-radius, radius + 1) / std) ** 2)
    taps /= taps.sum()
    if n == 1:
        return scipy.sparse.csr_matrix(np.ones((1, 1)))
    period = 2 * n - 2
    pos = (np.arange(n)[:, None] + np.arange(-radius, radius + 1)[None, :]) % period
    pos = np.where(pos < n, pos, period - pos)
    rows = np.repeat(np.arange(n), taps.size)
    return scipy.sparse.csr_matrix((np.tile(taps, n), (rows, pos.ravel())), shape=(n, n))


def transition_sparse(rows, cols, vals, n, pad=1, std=1.0):
    """The transition matrix in compressed rows, built without any n x n buffer."""
    import scipy.sparse

    off = rows != cols
    s = scipy.sparse.csr_matrix((vals[off].astype(np.float64), (rows[off], cols[off])),
                                shape=(n, n))
    if pad > 0 and std > 0:
        k = window_matrix(n, pad, std)
        s = k @ s @ k.T
    s = s.astype(np.float32).tocoo()
    keep = (s.row != s.col) & (s.data != 0)
    s = scipy.sparse.csr_matrix((s.data[keep], (s.row[keep], s.col[keep])), shape=(n, n))
    row_sums = np.asarray(s.sum(axis=1, dtype=np.float32)).ravel()
    empty = row_sums == 0
    row_sums[empty] = 1
    s = scipy.sparse.diags(np.float32(1) / row_sums) @ s
    loops = scipy.sparse.csr_matrix((np.ones(empty.sum(), np.float32),
                                     (np.flatnonzero(empty), np.flatnonzero(empty))),
                                    shape=(n, n))
    return (s + loops).tocsr().astype(np.float32)


def impute_banded(rows, cols, vals, n, pad=1, std=1.0, rp=0.5, tol=0.01, output_dist_bins=100,
                  band_factor=1):
    """The banded path (band_factor > 0, 0 < output_dist_bins < n); returns triplets."""
    p = transition_sparse(rows, cols, vals, n, pad, std).tocoo()
    h = min(n - 1, band_factor * output_dist_bins)
    width = 2 * h + 1
    offsets = p.col.astype(np.int64) - p.row
    near = np.abs(offsets) <= 2 * h
    by_offset = {}
    order = np.argsort(offsets[near], kind="stable")
    d_sorted = offsets[near][order]
    i_sorted = p.row[near][order].astype(np.int64)
    v_sorted = p.data[near][order]
    starts = np.flatnonzero(np.r_[True, d_sorted[1:] != d_sorted[:-1]])
    for start, stop in zip(starts, np.r_[starts[1:], d_sorted.size]):
        by_offset[int(d_sorted[start])] = (i_sorted[start:stop], v_sorted[start:stop])

    b0 = np.zeros((n, width), np.float32)
    for d, (i, v) in by_offset.items():
        if abs(d) <= h:
            b0[i, h + d] = v
    rp = np.float32(rp)
    q = b0.copy()
    if rp != 1:
        omr = np.float32(1) - rp
        restart = rp * b0
        for _ in range(N_ITER):
            nxt = np.zeros_like(q)
            # Entry (i, m = i + d) of P adds Q[m, j] to next[i, j] for every j in both bands:
            # next[i, k] += v * Q[i + d, k - d] in band offsets k = h + j - i.
            for d, (i, v) in by_offset.items():
                lo, hi = max(0, d), min(width, width + d)
                if lo < hi:
                    nxt[i, lo:hi] += v[:, None] * q[i + d, lo - d:hi - d]
            nxt *= omr
            nxt += restart
            q -= nxt
            delta = np.sqrt(np.vdot(q, q))
            q = nxt
            if delta < tol:
                break
    # Q + Q^T over the band: S[i, h + d] = Q[i, h + d] + Q[i + d, h - d].
    s = q.copy()
    for d in range(-h, h + 1):
        i = np.arange(max(0, -d), min(n, n - d))
        s[i, h + d] += q[i + d, h - d]
    deg = np.zeros(n, np.float32)
    for d in range(-h, h + 1):
        i = np.arange(max(0, -d), min(n, n - d))
        deg[i + d] += s[i, h + d]
    zero = deg == 0
    dinv = np.float32(1) / np.sqrt(np.where(zero, np.float32(1), deg))
    dinv[zero] = 1
    out_i, out_j, out_v = [], [], []
    for d in range(0, h + 1):
        i = np.arange(0, n - d)
        v = (dinv[i] * dinv[i + d]) * s[i, h + d]
        keep = v != 0
        out_i.append(i[keep])
        out_j.append(i[keep] + d)
        out_v.append(v[keep])
    i, j, v = (np.concatenate(x) for x in (out_i, out_j, out_v))
    order = np.lexsort((j, i))
    return i[order].astype(np.uint32), j[order].astype(np.uint32), v[order]


def max_relative_difference(ours, theirs, n):
    """Largest |a - b| / max(|a|, |b|) over the pairs either result holds (absent = 0)."""
    keys = [r.astype(np.int64) * n + c for r, c, _ in (ours, theirs)]
    union = np.union1d(*keys)
    values = []
    for key, (_, _, v) in zip(keys, (ours, theirs)):
        full = np.zeros(union.size, dtype=np.float64)
        full[np.searchsorted(union, key)] = v
        values.append(full)
    a, b = values
    scale = np.maximum(np.abs(a), np.abs(b))
    return float(np.max(np.abs(a - b) / np.where(scale == 0, 1, scale))) if union.size else 0.0
