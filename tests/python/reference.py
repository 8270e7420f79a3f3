"""A plain NumPy twin of the native numerics, written step for step in the module's order of
operations so that its results can be compared with the module's bit for bit.

Every value is a 32-bit float and every product and sum is rounded to 32 bits, as in the
module. NumPy's element-wise operations on float32 arrays do exactly that, so the code below
vectorises only across independent output elements and keeps each element's own additions
in the documented order: never `@`, `dot`, `sum` or `einsum`, whose internal summation order
is unspecified (np.sum adds pairwise). Constants are always np.float32, because NumPy 1.x
promotes a float32 scalar combined with a Python number to float64.

The one 64-bit computation, the walk's convergence measure, uses np.cumsum, which is a
strictly sequential left-to-right accumulate.

The exponential of the smoothing window is libm's expf, called through ctypes: it is the
function the module calls, and NumPy's own float32 exp differs from it in the last place for
many arguments.
"""

import ctypes
import ctypes.util
import functools
from collections import namedtuple

import numpy as np

F32 = np.float32
ZERO = F32(0.0)
ONE = F32(1.0)
BLOCK = 8192  # elements per block of the restart step and of the convergence measure
DENSE_WALK_ITERATIONS = 30
BANDED_WALK_ITERATIONS = 30


class NativeFailure(Exception):
    """The failure the module reports as its internal-error exception, with the same text."""


Csr = namedtuple("Csr", "indptr indices data nrows ncols")


def quiet(stage):
    """Runs a stage without NumPy's warnings: NaN and infinity are ordinary values here."""
    @functools.wraps(stage)
    def run(*args, **kwargs):
        with np.errstate(all="ignore"):
            return stage(*args, **kwargs)
    return run


def _load_expf():
    name = ctypes.util.find_library("m") or "libm.so.6"
    expf = ctypes.CDLL(name).expf
    expf.restype = ctypes.c_float
    expf.argtypes = [ctypes.c_float]
    return expf


_expf = _load_expf()


def expf(x):
    return F32(_expf(float(x)))


# --- triplet assembly -----------------------------------------------------------------------

def build_csr(rows, cols, vals, nrows, ncols):
    """Sorts triplets by (row, column), keeping input order within a position, and adds
    repeated positions one after another in 32-bit floats. Stored zeros stay."""
    rows = np.asarray(rows, dtype=np.int64)
    cols = np.asarray(cols, dtype=np.int64)
    vals = np.asarray(vals, dtype=F32)
    order = np.argsort(cols, kind="stable")
    order = order[np.argsort(rows[order], kind="stable")]
    rows, cols, vals = rows[order], cols[order], vals[order]

    first = np.ones(len(rows), dtype=bool)
    first[1:] = (rows[1:] != rows[:-1]) | (cols[1:] != cols[:-1])
    group = np.cumsum(first) - 1
    kept = np.flatnonzero(first)
    data = vals[kept].copy()
    # Rank of each record within its group; pass r adds every group's r-th member, so each
    # group's values are added in sorted (input) order while the passes stay vectorised.
    rank = np.arange(len(rows)) - kept[group]
    for r in range(1, int(rank.max(initial=0)) + 1):
        sel = rank == r
        data[group[sel]] = data[group[sel]] + vals[sel]

    kept_rows = rows[kept]
    indptr = np.zeros(nrows + 1, dtype=np.int64)
    np.add.at(indptr, kept_rows + 1, 1)
    indptr = np.cumsum(indptr)
    return Csr(indptr, cols[kept], data, nrows, ncols)


def triplets_to_csr(rows, cols, vals, n):
    """Assembles the first min(len) triplets into an n x n matrix, checking bounds in input
    order (row before column)."""
    m = min(len(rows), len(cols), len(vals))
    rows = np.asarray(rows[:m], dtype=np.int64)
    cols = np.asarray(cols[:m], dtype=np.int64)
    vals = np.asarray(vals[:m], dtype=F32)
    bad = np.flatnonzero((rows >= n) | (cols >= n))
    if len(bad):
        k = bad[0]
        raise NativeFailure("assertion failed: row < self.rows" if rows[k] >= n
                            else "assertion failed: col < self.cols")
    return build_csr(rows, cols, vals, n, n)


def csr_rows(a):
    """Row index of every stored entry."""
    return np.repeat(np.arange(a.nrows), np.diff(a.indptr))


def csr_to_dense(a):
    d = np.zeros((a.nrows, a.ncols), dtype=F32)
    d[csr_rows(a), a.indices] = a.data
    return d


def _entry_passes(a):
    """Yields (rows, entries) for pass p = 0, 1, ...: every row that has a p-th stored entry,
    and the position of that entry in indices/data. Within one pass the rows are distinct, so
    the pass can be vectorised across rows while each row still takes its entries in stored
    (increasing column) order."""
    counts = np.diff(a.indptr)
    for p in range(int(counts.max(initial=0))):
        rows = np.flatnonzero(counts > p)
        yield rows, a.indptr[rows] + p


# --- product and walk -----------------------------------------------------------------------

def spmm(a, q):
    """r(i, j) = sum over the stored entries (k, v) of row i, in column order, of q(k, j) * v,
    accumulated from +0.0 in 32-bit floats."""
    if q.shape[1] == 0:
        raise NativeFailure("chunk_size must not be zero")
    r = np.zeros((a.nrows, q.shape[1]), dtype=F32)
    for rows, entries in _entry_passes(a):
        k = a.indices[entries]
        v = a.data[entries]
        r[rows] = r[rows] + q[k] * v[:, None]
    return r


@quiet
def frobenius_diff(a, b):
    """sqrt of the sum of squared differences: a 64-bit partial sum per 8192-element block,
    in element order from +0.0; the partials added in block order from +0.0; the root
    rounded to 32 bits."""
    a = np.ravel(a).astype(np.float64)
    b = np.ravel(b).astype(np.float64)
    count = min(len(a), len(b))
    total = 0.0
    for begin in range(0, count, BLOCK):
        d = a[begin:begin + BLOCK] - b[begin:begin + BLOCK]
        total += float(np.cumsum(d * d)[-1])
    return F32(np.sqrt(np.float64(total)))


def iterate(start, step, tol, n_iter, trace):
    """From a copy of `start`, replaces the state by step(state) at most n_iter times, stopping
    after the first new state with tol > its distance to the previous one (a NaN on either
    side never stops). When `trace` is a list, each distance is appended to it."""
    q = start.copy()
    for _ in range(n_iter):
        nxt = step(q)
        delta = frobenius_diff(q, nxt)
        if trace is not None:
            trace.append(delta)
        q = nxt
        if F32(tol) > delta:
            break
    return q


@quiet
def random_walk_cpu(a, rp, tol, n_iter, trace=None):
    """Q <- (1 - rp) * (a Q) + rp * P from Q = P = dense(a); rp == 1 returns P at once."""
    rp = F32(rp)
    p = csr_to_dense(a)
    if rp == ONE:
        return p
    omr = ONE - rp
    return iterate(p, lambda q: (omr * spmm(a, q)) + (rp * p), tol, n_iter, trace)


def collect_nonzero(w):
    """Every element not equal to 0.0 (NaN kept), row-major, as (rows, cols, vals)."""
    i, j = np.nonzero(w != ZERO)
    return i.astype(np.uint32), j.astype(np.uint32), w[i, j].astype(F32)


@quiet
def py_random_walk_cpu_csr(rows, cols, vals, n, rp=0.5, tol=0.01, n_iter=30):
    a = triplets_to_csr(rows, cols, vals, n)
    return collect_nonzero(random_walk_cpu(a, rp, tol, n_iter))


# --- imputation: preparation, smoothing, transition matrix ---------------------------------

def drop_diagonal(a):
    keep = csr_rows(a) != a.indices
    return build_csr(csr_rows(a)[keep], a.indices[keep], a.data[keep], a.nrows, a.ncols)


def window_radius(pad, std):
    """floor(float32(pad) * std + 0.5) in 32 bits, converted to int32 with saturation."""
    x = np.floor(F32(pad) * F32(std) + F32(0.5))
    if np.isnan(x):
        return 0
    if x > F32(2147483520.0):
        return 2147483647
    if x < F32(-2147483648.0):
        return -2147483648
    return int(x)


@quiet
def gaussian_window(pad, std):
    """Normalised weights w[0 .. 2r]: expf((-k * k) / q) with q = (std + std) * std, divided by
    their sequential 32-bit sum."""
    std = F32(std)
    r = window_radius(pad, std)
    q = (std + std) * std
    w = np.array([expf((-F32(k) * F32(k)) / q) for k in range(-r, r + 1)], dtype=F32)
    s = ZERO
    for x in w:
        s = s + x
    return w / s


def reflect_index(x, m):
    """Mirrors positions onto 0 .. m-1 about the first and last element (not repeated)."""
    x = np.asarray(x, dtype=np.int64)
    if m == 1:
        return np.zeros_like(x)
    p = 2 * m - 2
    y = x % p  # NumPy's remainder of a positive divisor is already in 0 .. p-1
    return np.where(y < m, y, p - y)


@quiet
def gaussian_smooth(d, pad, std):
    """Row pass, then column pass, each output element summed over the taps in increasing
    order from +0.0 in 32-bit floats."""
    if F32(std) <= ZERO:  # a NaN std goes on and gives a NaN window
        return d.copy()
    nrows, ncols = d.shape
    if ncols == 0:
        raise NativeFailure("chunk_size must not be zero")
    w = gaussian_window(pad, std)
    half = len(w) // 2
    t = np.zeros_like(d)
    for tap, weight in enumerate(w):
        t = t + weight * d[:, reflect_index(np.arange(ncols) - half + tap, ncols)]
    s = np.zeros_like(d)
    for tap, weight in enumerate(w):
        s = s + weight * t[reflect_index(np.arange(nrows) - half + tap, nrows), :]
    return s


@quiet
def build_transition_matrix(s):
    """Zeroes the diagonal (s is modified) and scales each row by float32(1) / (its sequential
    sum); a row summing to 0.0 becomes the self-loop (i, i) = 1.0. The stored positions are
    those whose value was non-zero before scaling."""
    nrows, ncols = s.shape
    diag = np.arange(min(nrows, ncols))
    s[diag, diag] = ZERO
    sums = np.zeros(nrows, dtype=F32)
    for j in range(ncols):
        sums = sums + s[:, j]
    zero_row = sums == ZERO
    inv = ONE / sums
    values = s * inv[:, None]
    stored = (s != ZERO) & ~zero_row[:, None]
    loops = np.flatnonzero(zero_row)
    stored[loops, loops] = True
    values[loops, loops] = ONE
    i, j = np.nonzero(stored)
    return build_csr(i, j, values[i, j], nrows, ncols)


# --- dense output ---------------------------------------------------------------------------

def degree_scale(deg):
    """1.0 where the column sum is 0.0, else float32(1) / sqrt(sum) (NaN for NaN or < 0)."""
    return np.where(deg == ZERO, ONE, ONE / np.sqrt(deg)).astype(F32)


def symmetrize_dense(q):
    c = q.copy()
    return c + c.T


def normalize_degree_dense(q):
    deg = np.zeros(q.shape[1], dtype=F32)
    for i in range(q.shape[0]):
        deg = deg + q[i]
    dinv = degree_scale(deg)
    return (dinv[:, None] * dinv[None, :]) * q


def collect_upper_dense(q, dist_bins):
    n = q.shape[0]
    i, j = np.indices(q.shape)
    within = j >= i
    if 0 < dist_bins < n:
        within &= j - i <= dist_bins
    return collect_nonzero(np.where(within, q, ZERO))


# --- banded walk and output -----------------------------------------------------------------
# A band of half-width h is an n x (2h + 1) array; slot k of row i holds (i, i - h + k).

def band_columns(n, h):
    """Column j of every slot and whether it lies inside 0 .. n-1."""
    j = np.arange(n)[:, None] - h + np.arange(2 * h + 1)[None, :]
    return j, (j >= 0) & (j < n)


def csr_to_band(p, h):
    band = np.zeros((p.nrows, 2 * h + 1), dtype=F32)
    i = csr_rows(p)
    near = np.abs(p.indices - i) <= h
    band[i[near], h + p.indices[near] - i[near]] = p.data[near]
    return band


def banded_product(p, q, h):
    """next(i, j) for |j - i| <= h: the sum over the stored entries (m, v) of row i of P, in
    stored order, of Q(m, j) * v, for the j inside both rows' bands and inside 0 .. n-1."""
    n, width = q.shape
    nxt = np.zeros_like(q)
    slots = np.arange(width)[None, :]
    for rows, entries in _entry_passes(p):
        m = p.indices[entries][:, None]
        v = p.data[entries][:, None]
        i = rows[:, None]
        j = i - h + slots
        lo = np.maximum(np.maximum(0, i - h), m - h)
        hi = np.minimum(np.minimum(n - 1, i + h), m + h)
        inside = (j >= lo) & (j <= hi)
        src = np.clip(h + j - m, 0, width - 1)
        term = q[np.broadcast_to(m, src.shape), src] * v
        nxt[rows] = np.where(inside, nxt[rows] + term, nxt[rows])
    return nxt


@quiet
def random_walk_banded(p, h, rp, tol, trace=None):
    """The walk confined to the band: Q <- rp * band(P) + (1 - rp) * band(P Q), at most 30
    products; P itself enters the product in full."""
    rp = F32(rp)
    b0 = csr_to_band(p, h)
    if rp == ONE:
        return b0
    omr = ONE - rp
    return iterate(b0, lambda q: (rp * b0) + (omr * banded_product(p, q, h)), tol,
                   BANDED_WALK_ITERATIONS, trace)


def symmetrize_band(q, h):
    n, width = q.shape
    j, inside = band_columns(n, h)
    mirror = q[np.clip(j, 0, n - 1), (2 * h - np.arange(width))[None, :]]
    return np.where(inside, q + mirror, ZERO).astype(F32)


def normalize_degree_band(s, h):
    n = s.shape[0]
    deg = np.zeros(n, dtype=F32)
    for i in range(n):
        lo, hi = max(0, i - h), min(i + h, n - 1)
        deg[lo:hi + 1] = deg[lo:hi + 1] + s[i, h + lo - i:h + hi - i + 1]
    dinv = degree_scale(deg)
    j, inside = band_columns(n, h)
    return np.where(inside, (dinv[:, None] * dinv[np.clip(j, 0, n - 1)]) * s, s).astype(F32)


def collect_upper_band(s, h):
    """Slots h .. 2h of each row (j = i .. i + h) that are inside the matrix and not 0.0."""
    n = s.shape[0]
    j, inside = band_columns(n, h)
    keep = inside & (np.arange(2 * h + 1)[None, :] >= h) & (s != ZERO)
    i, k = np.nonzero(keep)
    return i.astype(np.uint32), (i - h + k).astype(np.uint32), s[i, k].astype(F32)


# --- the whole imputation -------------------------------------------------------------------

def to_int32(x):
    return (int(x) + 2 ** 31) % 2 ** 32 - 2 ** 31


def walk_plan(n, output_dist_bins, band_factor):
    """(dist_bins, h): h is the band half-width when the banded walk runs, else None."""
    dist_bins = output_dist_bins if output_dist_bins >= 0 else to_int32(n)
    if band_factor > 0 and dist_bins > 0 and n > dist_bins:
        return dist_bins, min(n - 1, band_factor * dist_bins)
    return dist_bins, None


@quiet
def transition_matrix(rows, cols, vals, n, pad=1, std=1.0):
    """The pipeline up to the transition matrix: assembly, diagonal removal, densifying,
    smoothing (skipped for pad <= 0)."""
    d = csr_to_dense(drop_diagonal(triplets_to_csr(rows, cols, vals, n)))
    s = gaussian_smooth(d, pad, std) if pad > 0 else d
    return build_transition_matrix(s)


@quiet
def py_impute_chromosome_inner(rows, cols, vals, n, pad=1, std=1.0, rp=0.5, tol=0.01,
                               output_dist_bins=-1, band_factor=0):
    p = transition_matrix(rows, cols, vals, n, pad, std)
    dist_bins, h = walk_plan(n, output_dist_bins, band_factor)
    if h is None:
        q = random_walk_cpu(p, rp, tol, DENSE_WALK_ITERATIONS)
        return collect_upper_dense(normalize_degree_dense(symmetrize_dense(q)), dist_bins)
    s = symmetrize_band(random_walk_banded(p, h, rp, tol), h)
    return collect_upper_band(normalize_degree_band(s, h), h)
