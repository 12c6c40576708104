"""Accuracy of float32 reductions on large tensors against a float64 reference,
ours next to upstream torch: sums over everything and over each kind of
dimension, means, variances, vector norms, log-sum-exp, softmax, cumulative
sums and the normalisation layers' statistics. Each side reports, per case,
the largest error of its float32 result relative to the largest magnitude of
the float64 reference (numpy, float64 throughout); ours may not be worse than
upstream's by more than a rounding of the result. (That the results do not
depend on the thread count is in test_thread_independence.py.)"""
import json

import pytest

from conftest import run_oracle, run_python

SCRIPT = r'''
import ctypes, json, sys, warnings
warnings.simplefilter("ignore")
import numpy as np
import torch
import torch.nn.functional as F

def mixed(n, seed, spread=13):
    """Deterministic values of mixed signs and magnitudes (exact in float32)."""
    i = np.arange(n, dtype=np.uint64)
    h = (i * np.uint64(2654435761) + np.uint64(seed * 40503)) % np.uint64(1 << 32)
    u = h.astype(np.float64) / float(1 << 32) - 0.5
    k = ((i * np.uint64(7919) + np.uint64(seed)) % np.uint64(spread)).astype(np.int64) - spread // 2
    return np.ldexp(u, k).astype(np.float32)

def T(a):
    a = np.ascontiguousarray(a, dtype=np.float32)
    return torch.frombuffer(bytearray(a.tobytes()), dtype=torch.float32).reshape(a.shape)

def floats64(t):
    """A tensor's values in float64, read as the bytes at its data pointer
    (a Python list of millions of floats cost more than the reductions)."""
    t = t.double().contiguous()
    if not t.numel():
        return np.zeros(t.shape)
    return np.frombuffer(ctypes.string_at(t.data_ptr(), t.numel() * 8), dtype=np.float64).reshape(t.shape)

def lse(a, axis):
    m = a.max(axis=axis, keepdims=True)
    return (m + np.log(np.exp(a - m).sum(axis=axis, keepdims=True))).squeeze(axis)

def softmax(a, axis):
    e = np.exp(a - a.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)

def layer_norm(a):
    m = a.mean(axis=-1, keepdims=True)
    return (a - m) / np.sqrt(((a - m) ** 2).mean(axis=-1, keepdims=True) + 1e-5)

def batch_norm(a):
    m = a.mean(axis=(0, 2), keepdims=True)
    return (a - m) / np.sqrt(((a - m) ** 2).mean(axis=(0, 2), keepdims=True) + 1e-5)

tenth = np.full(16_000_000, 0.1, dtype=np.float32)
m4 = mixed(4_000_000, 1)
pos = np.abs(mixed(2_000_000, 2))
sq = np.full((4000, 4000), 0.1, dtype=np.float32)
m2 = mixed(2000 * 2000, 3).reshape(2000, 2000)
m3 = mixed(200 * 50 * 400, 4).reshape(200, 50, 400)
rows = mixed(8 * 250_000, 5, spread=5).reshape(8, 250_000) * 4
ln = mixed(64 * 65536, 6).reshape(64, 65536) + 1.0
bn = mixed(64 * 16 * 4096, 7).reshape(64, 16, 4096) * 3 + 0.5
cum = mixed(1_000_000, 8) + 0.25
t_tenth, t_m4, t_pos, t_sq, t_m2, t_m3 = T(tenth), T(m4), T(pos), T(sq), T(m2), T(m3)
t_rows, t_ln, t_bn, t_cum = T(rows), T(ln), T(bn), T(cum)
d = lambda a: a.astype(np.float64)

CASES = {
    "full_tenth_sum": (lambda: t_tenth.sum(), lambda: d(tenth).sum()),
    "full_tenth_mean": (lambda: t_tenth.mean(), lambda: d(tenth).mean()),
    "full_tenth_norm1": (lambda: torch.linalg.vector_norm(t_tenth, 1), lambda: np.abs(d(tenth)).sum()),
    "full_tenth_norm2": (lambda: t_tenth.norm(), lambda: np.sqrt((d(tenth) ** 2).sum())),
    "mixed_sum": (lambda: t_m4.sum(), lambda: d(m4).sum()),
    "mixed_mean": (lambda: t_m4.mean(), lambda: d(m4).mean()),
    "mixed_var": (lambda: t_m4.var(), lambda: d(m4).var(ddof=1)),
    "mixed_std": (lambda: t_m4.std(), lambda: d(m4).std(ddof=1)),
    "mixed_norm1": (lambda: t_m4.norm(1), lambda: np.abs(d(m4)).sum()),
    "mixed_norm2": (lambda: t_m4.norm(2), lambda: np.sqrt((d(m4) ** 2).sum())),
    "mixed_norm_inf": (lambda: t_m4.norm(float("inf")), lambda: np.abs(d(m4)).max()),
    "mixed_norm3": (lambda: torch.linalg.vector_norm(t_pos, 3), lambda: (d(pos) ** 3).sum() ** (1 / 3)),
    "mixed_logsumexp": (lambda: t_m4.logsumexp(0), lambda: lse(d(m4), 0)),
    "square_sum_dim0": (lambda: t_sq.sum(0), lambda: d(sq).sum(0)),
    "square_sum_dim1": (lambda: t_sq.sum(1), lambda: d(sq).sum(1)),
    "square_mean_dim0": (lambda: t_sq.mean(0), lambda: d(sq).mean(0)),
    "mixed2_sum_dim0": (lambda: t_m2.sum(0), lambda: d(m2).sum(0)),
    "mixed2_sum_dim1": (lambda: t_m2.sum(1), lambda: d(m2).sum(1)),
    "mixed2_transposed_sum": (lambda: t_m2.t().sum(), lambda: d(m2).sum()),
    "mixed3_sum_dims02": (lambda: t_m3.sum((0, 2)), lambda: d(m3).sum((0, 2))),
    "mixed3_sum_dim1": (lambda: t_m3.sum(1), lambda: d(m3).sum(1)),
    "mixed3_var_dims02": (lambda: t_m3.var((0, 2)), lambda: d(m3).var((0, 2), ddof=1)),
    "mixed2_norm2_dim0": (lambda: t_m2.norm(2, 0), lambda: np.sqrt((d(m2) ** 2).sum(0))),
    "mixed2_norm1_dim1": (lambda: t_m2.norm(1, 1), lambda: np.abs(d(m2)).sum(1)),
    "rows_logsumexp": (lambda: t_rows.logsumexp(1), lambda: lse(d(rows), 1)),
    "rows_softmax": (lambda: torch.softmax(t_rows, -1), lambda: softmax(d(rows), -1)),
    "rows_log_softmax": (lambda: torch.log_softmax(t_rows, -1), lambda: np.log(softmax(d(rows), -1))),
    "rows_softmax_dim0": (lambda: torch.softmax(t_rows.t(), 0), lambda: softmax(d(rows).T, 0)),
    "cumsum": (lambda: t_cum.cumsum(0), lambda: np.cumsum(d(cum))),
    "layer_norm": (lambda: F.layer_norm(t_ln, [65536]), lambda: layer_norm(d(ln))),
    "batch_norm": (lambda: F.batch_norm(t_bn, None, None, training=True), lambda: batch_norm(d(bn))),
}

out = {}
for name in sys.argv[1:]:
    ours, ref = CASES[name]
    r = ours()
    assert r.dtype == torch.float32, (name, r.dtype)
    got = floats64(r)
    want = np.asarray(ref(), dtype=np.float64)
    scale = float(np.abs(want).max())
    err = float(np.abs(got - want).max()) / scale
    out[name] = [err]
print(json.dumps(out))
'''

NAMES = [
    "full_tenth_sum", "full_tenth_mean", "full_tenth_norm1", "full_tenth_norm2", "mixed_sum", "mixed_mean",
    "mixed_var", "mixed_std", "mixed_norm1", "mixed_norm2", "mixed_norm_inf", "mixed_norm3", "mixed_logsumexp",
    "square_sum_dim0", "square_sum_dim1", "square_mean_dim0", "mixed2_sum_dim0", "mixed2_sum_dim1",
    "mixed2_transposed_sum", "mixed3_sum_dims02", "mixed3_sum_dim1", "mixed3_var_dims02", "mixed2_norm2_dim0",
    "mixed2_norm1_dim1", "rows_logsumexp", "rows_softmax", "rows_log_softmax", "rows_softmax_dim0", "cumsum",
    "layer_norm", "batch_norm",
]

# One rounding of a float32 result, relative to its magnitude.
ROUNDING = 2.0 ** -23


def measure(oracle=False):
    code = "import sys; sys.argv += %r\n" % (NAMES,) + SCRIPT
    if oracle:
        # Upstream's reductions split by its thread count, and their error
        # with it (a float32 sum of 4M mixed values: 7.2e-5 at one thread,
        # 3.8e-5 at four, 1.0e-5 at seven): its error is taken at a fixed
        # four threads, so the bar does not move with the machine.
        code = "import torch; torch.set_num_threads(4)\n" + code
        return json.loads(run_oracle(code).strip().splitlines()[-1])
    r = run_python(code, timeout=600)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def errors():
    return measure(), measure(oracle=True)


@pytest.mark.parametrize("name", [pytest.param(n, id=n) for n in NAMES])
def test_within_upstream_error_of_float64(errors, name):
    ours, theirs = errors
    assert ours[name][0] <= theirs[name][0] + ROUNDING, (ours[name][0], theirs[name][0])


# float64 reductions against exact references: the sums of squares, of
# magnitudes and of values taken exactly (math.fsum of the terms, the
# squares split exactly into two float64 parts), the root and the quotient
# then taken in 60-digit arithmetic. Each side reports its error in units of
# 2^-52 of the reference's magnitude.
SCRIPT_F64 = r'''
import ctypes, json, math, sys, warnings
from fractions import Fraction
warnings.simplefilter("ignore")
import numpy as np
import torch
import mpmath
mpmath.mp.dps = 60

def mixed(n, seed, spread=13):
    rng = np.random.default_rng(seed)
    return np.ldexp(rng.random(n) - 0.5, rng.integers(-(spread // 2), spread // 2 + 1, n))

def T(a):
    a = np.ascontiguousarray(a, dtype=np.float64)
    return torch.frombuffer(bytearray(a.tobytes()), dtype=torch.float64).reshape(a.shape)

def exact_sum(terms):
    """The sum of the float64 values in `terms` as an mpf (two fsum parts)."""
    terms = list(map(float, np.ravel(terms)))
    hi = math.fsum(terms)
    lo = math.fsum(terms + [-hi]) if math.isfinite(hi) else 0.0
    return mpmath.mpf(hi) + mpmath.mpf(lo)

def squares(a):
    """a*a as two float64 parts whose sum is exact (Dekker's split)."""
    c = a * 134217729.0
    h = c - (c - a)
    l = a - h
    p = a * a
    return np.concatenate([p, ((h * h - p) + 2 * h * l) + l * l])

def var_ref(a):
    n = a.size
    m = exact_sum(a) / n
    fr = [Fraction(float(v)) for v in a]
    mf = sum(fr, Fraction(0)) / n
    q = sum(((v - mf) ** 2 for v in fr), Fraction(0)) / (n - 1)
    return mpmath.mpf(q.numerator) / q.denominator, m

big = mixed(3_000_000, 11)
pos = np.abs(mixed(3_000_000, 12))
wide = mixed(1000 * 3000, 13).reshape(1000, 3000)
small = mixed(20_000, 14) + 3.0
t_big, t_pos, t_wide, t_small = T(big), T(pos), T(wide), T(small)
sv, sm = var_ref(small)

CASES = {
    "norm2": (lambda: torch.linalg.vector_norm(t_big), lambda: mpmath.sqrt(exact_sum(squares(big)))),
    "norm1": (lambda: torch.linalg.vector_norm(t_big, 1), lambda: exact_sum(np.abs(big))),
    "norm_inf": (lambda: torch.linalg.vector_norm(t_big, float("inf")), lambda: mpmath.mpf(float(np.abs(big).max()))),
    "norm2_dim0": (lambda: torch.linalg.vector_norm(t_wide, dim=0)[:8],
                   lambda: [mpmath.sqrt(exact_sum(squares(wide[:, j]))) for j in range(8)]),
    "norm2_dim1": (lambda: torch.linalg.vector_norm(t_wide, dim=1)[:8],
                   lambda: [mpmath.sqrt(exact_sum(squares(wide[i]))) for i in range(8)]),
    "norm3": (lambda: torch.linalg.vector_norm(t_pos, 3),
              lambda: exact_sum(pos.astype(np.float64) ** 3) ** (mpmath.mpf(1) / 3)),
    "mean": (lambda: t_big.mean(), lambda: exact_sum(big) / big.size),
    "sum": (lambda: t_big.sum(), lambda: exact_sum(big)),
    "var": (lambda: t_small.var(), lambda: sv),
    "std": (lambda: t_small.std(), lambda: mpmath.sqrt(sv)),
    "var_mean_var": (lambda: torch.var_mean(t_small)[0], lambda: sv),
    "var_mean_mean": (lambda: torch.var_mean(t_small)[1], lambda: sm),
    "var_dim0": (lambda: t_wide[:, :4].var(0), lambda: [var_ref(wide[:, j].copy())[0] for j in range(4)]),
}

out = {}
for name in sys.argv[1:]:
    ours, ref = CASES[name]
    got = np.atleast_1d(np.asarray(ours().tolist(), dtype=np.float64))
    want = np.atleast_1d(ref())
    err = max(abs(mpmath.mpf(float(g)) - w) / abs(w) for g, w in zip(got, want))
    out[name] = [float(err * 2 ** 52)]
print(json.dumps(out))
'''

NAMES_F64 = ["norm2", "norm1", "norm_inf", "norm2_dim0", "norm2_dim1", "norm3", "mean", "sum", "var", "std",
             "var_mean_var", "var_mean_mean", "var_dim0"]


@pytest.fixture(scope="module")
def errors_f64():
    code = "import sys; sys.argv += %r\n" % (NAMES_F64,) + SCRIPT_F64
    r = run_python(code, timeout=600)
    assert r.returncode == 0, r.stderr
    oracle = "import torch; torch.set_num_threads(4)\n" + code
    return json.loads(r.stdout.strip().splitlines()[-1]), json.loads(run_oracle(oracle).strip().splitlines()[-1])


# Ours within upstream's error (plus a quarter of a rounding) and within one
# rounding of the exact value, in units of 2^-52.
@pytest.mark.parametrize("name", [pytest.param(n, id=n) for n in NAMES_F64])
def test_float64_within_upstream_error_of_exact(errors_f64, name):
    ours, theirs = errors_f64
    assert ours[name][0] <= max(theirs[name][0], 1.0) + 0.25, (ours[name][0], theirs[name][0])


# Edge inputs (repeated values, magnitudes near the ends of the range,
# cancellation, NaN and infinities), float64 and float32: each result's error
# against the exact value (rational arithmetic; the roots and powers in
# 60-digit arithmetic) in units of 2^-52 or 2^-23 of the exact value's
# magnitude (any error of an exact zero counts as infinite), or the result's
# kind (NaN, +-inf) where the exact value is not finite.
EDGES = r"""
import json, math, warnings
from fractions import Fraction
warnings.simplefilter("ignore")
import mpmath
import torch
mpmath.mp.dps = 60
inf, nan = float("inf"), float("nan")
INPUTS = {
    "tenths3": [0.1] * 3, "tenths7": [0.1] * 7, "tenths1000": [0.1] * 1000, "constant": [3.7] * 4099,
    "huge": [1e300, -1e300, 1e300], "huge_same": [1.5e308] * 5, "tiny": [1e-300, 3e-300, -2e-300],
    "subnormal": [5e-324, 1e-323, 0.0], "nan": [1.0, nan, 2.0], "inf": [1.0, inf, 2.0], "infs": [inf, -inf],
    "one": [2.5], "big_small": [1e20, 1.0, -1e20, 3.0],
}

def mp(q):
    return mpmath.mpf(q.numerator) / q.denominator

def exact(name, vals):
    if any(not math.isfinite(v) for v in vals):
        return None
    fr = [Fraction(v) for v in vals]
    n = len(fr)
    mean = sum(fr, Fraction(0)) / n
    ss = sum(((v - mean) ** 2 for v in fr), Fraction(0))
    var = mp(ss / (n - 1)) if n > 1 else mpmath.mpf("nan")
    norm = lambda p: sum(mpmath.mpf(abs(v)) ** p for v in vals) ** (mpmath.mpf(1) / p)
    return {"var_mean": [var, mp(mean)], "var": [var], "std": [mpmath.sqrt(var)], "mean": [mp(mean)],
            "var0": [mp(ss / n)], "norm2": [mpmath.sqrt(mp(sum((v * v for v in fr), Fraction(0))))],
            "norm1": [mp(sum((abs(v) for v in fr), Fraction(0)))], "norm_inf": [mpmath.mpf(max(map(abs, vals)))],
            "norm3": [norm(3)], "norm_half": [norm(mpmath.mpf(1) / 2)], "norm0": [mpmath.mpf(sum(v != 0 for v in vals))]}

def kind(v):
    return "nan" if v != v else ("inf" if v == inf else ("-inf" if v == -inf else "finite"))

def errors(got, want, unit):
    out = []
    for i, g in enumerate(got):
        w = None if want is None else want[i]
        if w is None or not mpmath.isfinite(w):
            out.append(kind(g))
        elif not math.isfinite(g):
            out.append(float("inf"))
        elif w == 0:
            out.append(0.0 if g == 0 else float("inf"))
        else:
            out.append(float(abs(mpmath.mpf(g) - w) / abs(w) / unit))
    return out

out = {}
for name, vals in INPUTS.items():
    ref = exact(name, vals)
    for dt, unit in ((torch.float64, 2.0 ** -52), (torch.float32, 2.0 ** -23)):
        x = torch.tensor(vals, dtype=dt)
        v, m = torch.var_mean(x)
        got = {"var_mean": [v.item(), m.item()], "var": [x.var().item()], "std": [x.std().item()],
               "mean": [x.mean().item()], "var0": [x.var(unbiased=False).item()]}
        for key, o in (("norm2", 2), ("norm1", 1), ("norm_inf", inf), ("norm3", 3), ("norm_half", 0.5), ("norm0", 0)):
            got[key] = [torch.linalg.vector_norm(x, o).item()]
        if dt == torch.float32 and ref is not None:
            # The exact value of the float32 inputs.
            ref32 = exact(name, [float(t) for t in x.tolist()])
        else:
            ref32 = ref
        r = ref if dt == torch.float64 else ref32
        out[name + ("" if dt == torch.float64 else "_f32")] = {
            k: errors(g, None if r is None else r[k], unit) for k, g in got.items()}
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def edge_answers():
    r = run_python(EDGES)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1]), json.loads(run_oracle(EDGES).strip().splitlines()[-1])


EDGE_NAMES = ["tenths3", "tenths7", "tenths1000", "constant", "huge", "huge_same", "tiny", "subnormal", "nan", "inf",
              "infs", "one", "big_small"]


# Per reduction: a non-finite exact value gives upstream's kind of result;
# otherwise ours is within upstream's error or half a rounding of the exact
# value (a float32 result of float32 inputs may be a rounding off).
@pytest.mark.parametrize("name", [pytest.param(n + s, id=n + s) for n in EDGE_NAMES for s in ("", "_f32")])
def test_edge_inputs_at_least_as_accurate_as_upstream(edge_answers, name):
    ours, theirs = edge_answers
    for key, errs in ours[name].items():
        for a, b in zip(errs, theirs[name][key]):
            if isinstance(b, str) or isinstance(a, str):
                assert a == b, (key, a, b)
            else:
                assert a <= max(b, 0.5) + 0.01, (key, a, b)
