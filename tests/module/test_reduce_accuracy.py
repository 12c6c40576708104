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
