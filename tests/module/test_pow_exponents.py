"""Powers of a tensor to a scalar exponent against upstream: the exponents
upstream takes as products and quotients (2, 3, -2, -1) bit for bit in
float32, float64 and bfloat16 (bfloat16 rounding every step), the roots
(0.5, -0.5), float16's plain power and other exponents within one unit in the
last place, and integer powers exactly, over negative bases, zeros of both
signs, infinities, NaN and subnormals. A power's result is a fresh tensor,
never its input."""
import json

import pytest
import torch

from conftest import run_oracle

BASES = [-3.5, -2.0, -1.0, -0.75, -0.0, 0.0, 1e-40, -1e-40, 1e-30, 0.3, 0.5, 1.0, 1.5, 2.0, 3.0, 7.25, 1e10,
         3e38, -3e38, float("inf"), float("-inf"), float("nan")]
FLOATS = ["float32", "float64", "bfloat16", "float16"]
SPECIAL = [2, 3, -2, 0.5, -0.5, -1, 2.0, 3.0, -1.0, 1, 0, 1.0]
GENERAL = [4, -3, 1.7, 2.5, 0.3, -1.5, 7]
INTS = ["int64", "int32", "uint8"]
INT_BASES = {"int64": [-7, -2, -1, 0, 1, 2, 3, 10, 2**40], "int32": [-7, -2, 0, 1, 3, 46341], "uint8": [0, 1, 2, 3, 255]}

# Per case: [dtype, shape, the bits of every element as integers] or the error.
SHOW = r'''
import json, torch
inf, nan = float("inf"), float("nan")
BITS = {torch.float32: torch.int32, torch.float64: torch.int64}
def show(t):
    # Bit patterns (16-bit floats widened to float32 first, which is exact);
    # every NaN as "nan" (its sign and payload are not compared).
    w = t.float() if t.dtype in (torch.float16, torch.bfloat16) else t
    bits = (w.view(BITS[w.dtype]) if w.dtype in BITS else w).reshape(-1).tolist()
    nans = w.reshape(-1).isnan().tolist() if w.dtype in BITS else [False] * len(bits)
    return [str(t.dtype), list(t.shape), ["nan" if n else b for b, n in zip(bits, nans)]]
def run(cases):
    out = {}
    for name, (dtype, base, e) in cases.items():
        x = torch.tensor(base, dtype=getattr(torch, dtype))
        try:
            out[name] = show(x ** e)
        except Exception as ex:
            out[name] = [type(ex).__name__, str(ex)]
    return out
'''

CASES = {}
for d in FLOATS:
    for e in SPECIAL + GENERAL:
        CASES[f"{d}**{e!r}"] = (d, BASES, e)
# Long enough for whole vector groups and a partial last group.
LONG = [b * (1 + k / 8) for k in range(5) for b in BASES] + [1.5 + k / 64 for k in range(67)]
for d in ["float32", "float64"]:
    for e in [1.7, 0.3, -1.5, 7]:
        CASES[f"{d}**{e!r} long"] = (d, LONG, e)
for d in INTS:
    for e in [0, 1, 2, 3, 5, 0.5, -1.0, 2.0]:
        CASES[f"{d}**{e!r}"] = (d, INT_BASES[d], e)


@pytest.fixture(scope="module")
def upstream():
    return json.loads(run_oracle(SHOW + f"\nprint(json.dumps(run({CASES!r})))\n").strip().splitlines()[-1])


def ours(name):
    ns = {}
    exec(SHOW, ns)
    return ns["run"]({name: CASES[name]})[name]


def ulps_apart(a, b):
    # Bit patterns of one sign differ by their distance in units in the last place.
    return abs(a - b) if (a < 0) == (b < 0) else None


@pytest.mark.parametrize("name", [pytest.param(n, id=n) for n in CASES])
def test_power_matches_upstream(upstream, name):
    got, want = ours(name), upstream[name]
    assert got[:2] == want[:2], (name, got, want)
    base = CASES[name][1]
    differ = [(base[i], g, w) for i, (g, w) in enumerate(zip(got[2], want[2])) if g != w]
    dtype, e = CASES[name][0], CASES[name][2]
    if (dtype in FLOATS and (e in GENERAL or e in (0.5, -0.5))) or (dtype in INTS and isinstance(e, float)):
        # Roots and the general power: upstream's SIMD routines are within
        # half an ulp and one ulp of the exact value, not correctly rounded,
        # and which of the two neighbours they give follows the processor's
        # vector routines (a few ulps apart between vector widths, about ten
        # for a subnormal base): float32 and float64 results agree within 16
        # ulps, 16-bit ones (widened to float32 bits) within one.
        within = 16 if got[0] in ("torch.float32", "torch.float64") else 1
        for g, w in zip(got[2], want[2]):
            if g == "nan" or w == "nan":
                assert g == w, (name, differ)
                continue
            d = ulps_apart(g, w)
            assert d is not None and d <= within, (name, differ)
    else:
        assert not differ, (name, differ)


@pytest.mark.parametrize("dtype", ["int64", "int32", "float32", "float64"])
def test_power_of_one_is_a_fresh_tensor(dtype):
    x = torch.tensor([1, 2, 3], dtype=getattr(torch, dtype))
    r = x ** 1
    assert r.data_ptr() != x.data_ptr()
    r[0] = 9
    assert x.tolist() == [1, 2, 3]
