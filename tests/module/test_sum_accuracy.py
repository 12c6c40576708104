"""Seeded comparison of float32 and float64 sums and means with upstream,
judged against the exact sum (math.fsum): over run lengths from 1 to 10^6,
mixes of values (uniform, normal, mixed magnitudes, cancelling pairs,
integers, repeated constants) and layouts (contiguous, reduced along the
last or the first dimension, transposed, stepped), each result of ours is
no further from the exact value than upstream's on the same data, or is
the exact value correctly rounded. A float32 or float64 sum is rounded
once from a nearly exact total and a mean divides that total by the count
before its one rounding, so this holds case by case, not on average."""
import json
import math
import os
import tempfile
from fractions import Fraction

import numpy as np
import pytest

from conftest import run_oracle, run_python

SEED = 98
# The suite runs lengths up to 65537; SUM_ACCURACY_FULL=1 adds 100003 and 10^6.
LENGTHS = [1, 2, 3, 7, 12, 16, 17, 31, 33, 100, 1000, 1023, 1025, 4097, 65537]
if os.environ.get("SUM_ACCURACY_FULL"):
    LENGTHS += [100_003, 1_000_000]
MIXES = ["uniform", "normal", "magnitudes", "cancelling", "int16", "tenth"]
DTYPES = ["float32", "float64"]


def values(mix, n, dtype, rng):
    if mix == "uniform":
        v = rng.random(n)
    elif mix == "normal":
        v = rng.standard_normal(n)
    elif mix == "magnitudes":
        v = np.ldexp(rng.random(n) - 0.5, rng.integers(-20, 21, n))
    elif mix == "cancelling":
        # Pairs x, -x (in shuffled places) over a small remainder: the total
        # is tiny beside the sum of magnitudes.
        half = rng.standard_normal((n + 1) // 2) * 1e4
        v = np.concatenate([half, -half])[:n] + rng.standard_normal(n) * 1e-3
        rng.shuffle(v)
    elif mix == "int16":
        v = np.full(n, 32767.0)
    else:
        v = np.full(n, 0.1)
    return v.astype(dtype)


# Each case: (dtype, mix, n, layout); the layout names how the run is laid
# out and reduced: "flat" (the whole run), "rows" (a [k, n/k] view summed
# over its last dimension), "cols" (a [n/k, k] view summed over its first),
# "t" (the transpose of a [k, n/k] view, summed whole) and "step" (every
# other element of a run twice as long).
def cases():
    out = []
    for dtype in DTYPES:
        for mix in MIXES:
            for n in LENGTHS:
                out.append((dtype, mix, n, "flat"))
                if n % 4 == 0 or n > 1000:
                    out.append((dtype, mix, n - n % 4, "rows"))
                    out.append((dtype, mix, n - n % 4, "cols"))
                    out.append((dtype, mix, n - n % 4, "t"))
                if n <= 100_003:
                    out.append((dtype, mix, n, "step"))
    return out


CHILD = r'''
import json, os, sys, warnings
warnings.simplefilter("ignore")
import numpy as np
import torch
torch.set_num_threads(4)
d = os.environ["SUM_ACCURACY_DIR"]
cases = json.load(open(os.path.join(d, "cases.json")))
out = []
for i, (dtype, mix, n, layout) in enumerate(cases):
    a = np.load(os.path.join(d, "%d.npy" % i))
    t = torch.frombuffer(bytearray(a.tobytes()), dtype=getattr(torch, dtype)) if len(a) else torch.tensor([], dtype=getattr(torch, dtype))
    if layout == "rows":
        v = t.reshape(4, -1); s, m = v.sum(1), v.mean(1)
    elif layout == "cols":
        v = t.reshape(-1, 4); s, m = v.sum(0), v.mean(0)
    elif layout == "t":
        v = t.reshape(4, -1).t(); s, m = v.sum(), v.mean()
    elif layout == "step":
        v = torch.stack([t, t], 1).reshape(-1)[::2]; s, m = v.sum(), v.mean()
    else:
        s, m = t.sum(), t.mean()
    out.append([s.reshape(-1).tolist(), m.reshape(-1).tolist(), str(s.dtype), str(m.dtype)])
print(json.dumps(out))
'''


def exact_parts(a, layout):
    """The exact sums of the parts a layout reduces, as Python floats."""
    x = a.astype(np.float64)
    if layout == "rows":
        parts = list(x.reshape(4, -1))
    elif layout == "cols":
        parts = list(x.reshape(-1, 4).T)
    else:
        parts = [x]
    return parts, len(parts[0])


def error(got, exact):
    return abs(got - exact) if math.isfinite(got) else math.inf


def exact_error(got, part, count):
    """|got - sum(part) / count|, the sum taken as s1 + s2 (math.fsum, then
    the fsum of what s1 leaves): within 2^-106 of it, so the comparison of two
    errors is decided exactly."""
    if not math.isfinite(got):
        return math.inf
    s1 = math.fsum(part)
    s2 = math.fsum(np.append(part, -s1))
    return float(abs(Fraction(got) - (Fraction(s1) + Fraction(s2)) / count))


def half_ulp(exact, dtype):
    return 0.5 * float(np.spacing(getattr(np, dtype)(abs(exact)))) * (1 + 2.0 ** -20)


@pytest.fixture(scope="module")
def answers():
    rng = np.random.default_rng(SEED)
    table = cases()
    with tempfile.TemporaryDirectory() as d:
        arrays = []
        for i, (dtype, mix, n, layout) in enumerate(table):
            a = values(mix, n, dtype, rng)
            arrays.append(a)
            np.save(os.path.join(d, "%d.npy" % i), a)
        json.dump(table, open(os.path.join(d, "cases.json"), "w"))
        r = run_python(CHILD, script_env={"SUM_ACCURACY_DIR": d}, timeout=600)
        assert r.returncode == 0, r.stderr[-4000:]
        ours = json.loads(r.stdout.strip().splitlines()[-1])
        theirs = json.loads(run_oracle(CHILD, timeout=600, script_env={"SUM_ACCURACY_DIR": d}).strip().splitlines()[-1])
    return table, arrays, ours, theirs


def test_sums_and_means_never_less_accurate_than_upstream(answers):
    table, arrays, ours, theirs = answers
    worse = []
    worst = {}
    for (dtype, mix, n, layout), a, o, t in zip(table, arrays, ours, theirs):
        assert o[2:] == t[2:] == [f"torch.{dtype}"] * 2
        parts, count = exact_parts(a, layout)
        for kind, got, want in (("sum", o[0], t[0]), ("mean", o[1], t[1])):
            for part, g, w in zip(parts, got, want):
                # math.fsum is the exact sum rounded once; where that rounding
                # could decide, the errors are taken exactly.
                divisor = count if kind == "mean" else 1
                e = math.fsum(part) / divisor
                mine, up = error(g, e), error(w, e)
                if mine > max(up, half_ulp(e, dtype)) * (1 - 1e-6):
                    mine, up = exact_error(g, part, divisor), exact_error(w, part, divisor)
                key = (dtype, kind)
                scale = abs(e) or 1.0
                worst[key] = (max(worst.get(key, (0, 0))[0], mine / scale), max(worst.get(key, (0, 0))[1], up / scale))
                if mine > max(up, half_ulp(e, dtype)):
                    worse.append((dtype, mix, n, layout, kind, g, w, e))
    print("largest relative errors (ours, upstream):", worst)
    assert not worse, (len(worse), worse[:10])
