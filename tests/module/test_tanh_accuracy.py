"""float32 tanh against a float64 reference, ours next to upstream torch: a
sweep of every exponent (random mantissas, both signs), random values at
four scales and the edge values. Per side: the share of results equal to the
float64 tanh rounded to float32, and the largest error in units in the last
place. Ours must be correctly rounded at least as often as upstream's and
within half a unit (plus the float64 evaluation's error) everywhere; the edge
values are correctly rounded (the special ones upstream's bits); every
instruction-set level gives the same bits."""
import json

import pytest

from conftest import run_oracle, run_python

SCRIPT = r'''
import ctypes, hashlib, json, sys, warnings
warnings.simplefilter("ignore")
import numpy as np
import torch

rng = np.random.default_rng(134)
parts = []
# Every biased exponent (subnormals' 0 included), both signs, 512 mantissas.
exps = np.repeat(np.arange(255, dtype=np.uint32), 512)
mant = rng.integers(0, 1 << 23, size=exps.size, dtype=np.uint32)
bits = (exps << np.uint32(23)) | mant
parts += [bits.view(np.float32), (bits | np.uint32(0x80000000)).view(np.float32)]
# Random values at four scales.
for scale in (0.01, 0.3, 1.0, 4.0):
    parts.append((rng.standard_normal(200_000) * scale).astype(np.float32))
EDGES = [0.0, -0.0, float("inf"), float("-inf"), float("nan"), 1e-45, -1e-45, 1.1754942e-38, 1.1754944e-38,
         2.0 ** -12, -(2.0 ** -12), 2.0 ** -13, 0.55, 0.5493061, 0.54930615, 0.625, 0.62499994, -0.625, 1.0, 9.0,
         9.01, 9.0109, 9.02, -9.02, 9.5, 20.0, 3.4028235e38, -3.4028235e38]
edges = np.array(EDGES, dtype=np.float32)
parts.append(edges)
x = np.concatenate(parts)
r = torch.tanh(torch.frombuffer(bytearray(x.tobytes()), dtype=torch.float32)).contiguous()
y = np.frombuffer(ctypes.string_at(r.data_ptr(), r.numel() * 4), dtype=np.float32)

finite = np.isfinite(x)
ref = np.tanh(x.astype(np.float64))
want = ref.astype(np.float32)
same = (y.view(np.uint32) == want.view(np.uint32)) | (np.isnan(y) & np.isnan(want))
# Error in units of the gap between the two float32 values around the
# reference.
v = np.abs(ref[finite])
f = v.astype(np.float32)
above = f.astype(np.float64) > v
lo = np.where(above, np.nextafter(f, np.float32(0)), f).astype(np.float64)
hi = np.where(above, f, np.nextafter(f, np.float32(np.inf))).astype(np.float64)
err = np.abs(np.abs(y[finite]).astype(np.float64) - v) / (hi - lo)
worst = int(np.argmax(err))
print(json.dumps({
    "share": float(same[finite].mean()),
    "count": int(finite.sum()),
    "worst": float(err[worst]),
    "worst_x": float(x[finite][worst]),
    "nan_kept": bool(np.isnan(y[np.isnan(x)]).all()),
    "edges": [int(b) for b in y[-len(EDGES):].view(np.uint32)],
    "edges_rounded": [int(b) for b in want[-len(EDGES):].view(np.uint32)],
    "digest": hashlib.sha256(y.tobytes()).hexdigest(),
}))
'''


def answer(raw):
    return json.loads(raw.strip().splitlines()[-1])


def ours(env=None):
    r = run_python(SCRIPT, env=env, timeout=300)
    assert r.returncode == 0, r.stderr
    return answer(r.stdout)


@pytest.fixture(scope="module")
def both():
    return ours(), answer(run_oracle(SCRIPT))


def test_correctly_rounded_at_least_as_often_as_upstream(both):
    mine, theirs = both
    assert mine["count"] == theirs["count"]
    assert mine["share"] >= theirs["share"], (mine, theirs)
    assert mine["worst"] <= 0.5 + 2.0 ** -16, mine
    assert mine["nan_kept"]


# The edge values give the float64 tanh rounded to float32 (upstream's, bar
# the rare value it rounds the other way: 9.0109 gives 1 there, the float
# below 1 here and in float64), and the special values upstream's bits.
SPECIAL = [0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 19, 25, 26, 27]


def test_edge_values_are_correctly_rounded(both):
    mine, theirs = both
    nan_at = 4  # NaN's bits (its sign) are not compared
    for i, (a, w) in enumerate(zip(mine["edges"], mine["edges_rounded"])):
        if i != nan_at:
            assert a == w, (i, hex(a), hex(w))
    for i in SPECIAL:
        assert mine["edges"][i] == theirs["edges"][i], (i, hex(mine["edges"][i]), hex(theirs["edges"][i]))


# The engine's instruction-set level, forced in a fresh process: the same bits
# at every level (the engine's own tests compare the kernels' widths
# directly; where the variable is not read, each run is the default one).
@pytest.mark.parametrize("level", ["baseline", "avx2", "avx512"])
def test_same_bits_at_every_level(both, level):
    mine, _ = both
    forced = ours(env={"ONDREL_CPU_LEVEL": level})
    assert forced["digest"] == mine["digest"], level
