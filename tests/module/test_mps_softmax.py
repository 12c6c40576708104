"""Softmax and safe softmax of mps tensors (the emulated Metal device).

Every case builds its input on the CPU from integer arithmetic (the same
values under upstream and ours), marks some elements -inf, +inf or NaN, takes
the view, uploads it and normalises it on the device. Checked three ways:

- against upstream's CPU result for the same call: dtype, shape, strides and
  values within a few units of the last place (NaN and zero positions exact);
- bit for bit against digests recorded from the device path these results
  have always come from (fixtures/mps_softmax_digests.json), so the device's
  summation order and rounding cannot drift unnoticed;
- the device work is one compute encoder per softmax whatever the dtype,
  view or dimension.
"""
import base64
import hashlib
import json
import os

import numpy as np
import pytest

from conftest import run_oracle, run_python

DIGESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "mps_softmax_digests.json")

# (id, dtype, shape, dim, view, call, marks). The shape is the view's. Views:
# "c" contiguous, "t" the last two dims swapped from a contiguous base, "s"
# every second element of the last dim of a base twice as wide (and one
# element in), "e" the first dim expanded from size 1. Calls: "soft"
# aten._softmax, "safe" aten._safe_softmax, "safe_f32" the same asked for
# float32, "soft_f32" F.softmax with dtype=float32. Marks: "ninf" some -inf
# elements, "row" the first slice along dim all -inf, "nan" one NaN, "inf" one
# +inf, "big" values spread to +-80.
CASES = [
    ("f32_row", "float32", [5, 37], -1, "c", "soft", ""),
    ("f32_dim0", "float32", [37, 5], 0, "c", "soft", ""),
    ("f32_mid", "float32", [3, 41, 6], 1, "c", "soft", "ninf"),
    ("f32_rank4_dim0", "float32", [3, 2, 4, 5], 0, "c", "soft", ""),
    ("f32_one", "float32", [4, 1], 1, "c", "soft", ""),
    ("f32_widths", "float32", [2, 3, 65], 2, "c", "soft", "big"),
    ("f32_two", "float32", [6, 2], -1, "c", "soft", ""),
    ("f32_33", "float32", [3, 33], 1, "c", "soft", ""),
    ("f32_129", "float32", [2, 129], 1, "c", "soft", ""),
    ("f32_long", "float32", [3, 5000], 1, "c", "soft", "big"),
    ("f32_cascade", "float32", [2, 40000], 1, "c", "soft", ""),
    ("f32_cascade_dim0", "float32", [20000, 3], 0, "c", "soft", ""),
    ("f32_deep_cascade", "float32", [1, 300000], 1, "c", "soft", ""),
    ("f32_transposed", "float32", [7, 19], 1, "t", "soft", ""),
    ("f32_transposed_dim0", "float32", [7, 19], 0, "t", "soft", ""),
    ("f32_sliced", "float32", [4, 23], 1, "s", "soft", "ninf"),
    ("f32_expanded", "float32", [3, 4, 9], 0, "e", "soft", ""),
    ("f32_ninf_row", "float32", [4, 10], 1, "c", "soft", "row"),
    ("f32_nan", "float32", [4, 10], 1, "c", "soft", "nan"),
    ("f32_inf", "float32", [4, 10], 0, "c", "soft", "inf"),
    ("f32_0d", "float32", [], 0, "c", "soft", ""),
    ("f32_empty", "float32", [0, 5], 1, "c", "soft", ""),
    ("f32_empty_dim", "float32", [5, 0], 1, "c", "soft", ""),
    ("f16_row", "float16", [6, 300], -1, "c", "soft", "big"),
    ("f16_dim0", "float16", [50, 7], 0, "c", "soft", "ninf"),
    ("f16_transposed", "float16", [9, 14], 1, "t", "soft", ""),
    ("f16_long", "float16", [2, 20000], 1, "c", "soft", ""),
    ("f16_nan", "float16", [3, 8], 1, "c", "soft", "nan"),
    ("bf16_row", "bfloat16", [6, 300], -1, "c", "soft", "big"),
    ("bf16_mid", "bfloat16", [4, 70, 3], 1, "c", "soft", "ninf"),
    ("bf16_sliced", "bfloat16", [5, 31], 1, "s", "soft", ""),
    ("bf16_long", "bfloat16", [2, 20000], 1, "c", "soft", ""),
    ("safe_f32_row", "float32", [4, 10], 1, "c", "safe", "row"),
    ("safe_f32_dim0", "float32", [12, 5], 0, "c", "safe", "row"),
    ("safe_f32_nan", "float32", [4, 10], 1, "c", "safe", "nan"),
    ("safe_f32_mixed", "float32", [3, 300], 1, "c", "safe", "ninf"),
    ("safe_f32_transposed", "float32", [6, 11], 0, "t", "safe", "row"),
    ("safe_f16_row", "float16", [5, 40], 1, "c", "safe", "row"),
    ("safe_bf16_mid", "bfloat16", [2, 33, 4], 1, "c", "safe", "row"),
    ("safe_f16_as_f32", "float16", [5, 40], 1, "c", "safe_f32", "row"),
    ("safe_bf16_as_f32", "bfloat16", [3, 9], 0, "c", "safe_f32", ""),
    ("safe_0d", "float32", [], -1, "c", "safe", ""),
    ("safe_empty", "float16", [0, 3], 0, "c", "safe", ""),
    ("soft_f16_as_f32", "float16", [4, 50], 1, "c", "soft_f32", ""),
]

CHILD = r'''
import base64, hashlib, json, warnings
warnings.simplefilter("ignore")
import torch
F = torch.nn.functional
DT = {"float32": torch.float32, "float16": torch.float16, "bfloat16": torch.bfloat16}

def numbers(n, seed):
    i = torch.arange(n, dtype=torch.int64)
    u = (i * 1103515245 + 12345 + seed * 2654435761) % 2147483648
    return (u.to(torch.float64) / 2147483648.0) * 8.0 - 4.0

def build(dtype, shape, dim, view, marks, seed):
    base_shape = list(shape)
    if view == "t":
        base_shape[-2], base_shape[-1] = shape[-1], shape[-2]
    elif view == "s":
        base_shape[-1] = 2 * shape[-1] + 1
    elif view == "e":
        base_shape[0] = 1
    n = 1
    for s in base_shape:
        n *= s
    v = numbers(n, seed)
    if "big" in marks:
        v = v * 20.0
    b = v.reshape(base_shape).to(torch.float32).to(DT[dtype])
    if view == "t":
        x = b.transpose(-2, -1)
    elif view == "s":
        x = b[..., 1::2]
    elif view == "e":
        x = b.expand(shape)
    else:
        x = b
    if x.numel() and x.dim():
        flat = [0] * x.dim()
        def at(k):
            idx = list(flat)
            idx[dim] = k % x.shape[dim]
            return tuple(idx)
        if "ninf" in marks:
            for k in range(0, x.shape[dim], 3):
                x[at(k)] = float("-inf")
        if "row" in marks:
            sl = [0] * x.dim()
            sl[dim] = slice(None)
            x[tuple(sl)] = float("-inf")
        if "nan" in marks:
            x[at(1)] = float("nan")
        if "inf" in marks:
            x[at(2)] = float("inf")
    return b, x

def call(x, dim, how):
    if how == "soft":
        return torch.ops.aten._softmax(x, dim, False)
    if how == "safe":
        return torch.ops.aten._safe_softmax(x, dim)
    if how == "safe_f32":
        return torch.ops.aten._safe_softmax(x, dim, dtype=torch.float32)
    return F.softmax(x, dim, dtype=torch.float32)

def raw(t):
    # 16-bit values widen exactly, so their float32 bytes identify them.
    return bytes(t.detach().cpu().float().contiguous().reshape(-1).view(torch.uint8).tolist())

out = {}
for cid, dtype, shape, dim, view, how, marks in json.loads(CASES):
    b, x = build(dtype, shape, dim, view, marks, len(cid))
    ins = hashlib.sha256(raw(x)).hexdigest()
    if DEVICE != "cpu":
        base = b.to(DEVICE)
        if view == "t":
            x = base.transpose(-2, -1)
        elif view == "s":
            x = base[..., 1::2]
        elif view == "e":
            x = base.expand(shape)
        else:
            x = base
    before = torch._C._metal_counters()["compute_encoders"] if DEVICE == "mps" else 0
    r = call(x, dim, how)
    after = torch._C._metal_counters()["compute_encoders"] if DEVICE == "mps" else 0
    data = raw(r)
    out[cid] = {"device": str(r.device), "dtype": str(r.dtype), "shape": list(r.shape), "stride": list(r.stride()),
                "input": ins, "digest": hashlib.sha256(data).hexdigest(), "encoders": after - before,
                "raw": base64.b64encode(data).decode()}
print(json.dumps(out))
'''


def script(device):
    return "DEVICE = %r\nCASES = %r\n" % (device, json.dumps(CASES)) + CHILD


@pytest.fixture(scope="module")
def ours():
    r = run_python(script("mps"), timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def upstream():
    return json.loads(run_oracle(script("cpu"), timeout=600).strip().splitlines()[-1])


def decoded(case):
    return np.frombuffer(base64.b64decode(case["raw"]), dtype=np.float32).astype(np.float64)


# Allowed distance from upstream: (relative, absolute) -- float32 sums of
# thousands of terms in another order, one unit in the last place of the
# 16-bit types, the smallest subnormal.
TOLERANCE = {"torch.float32": (1e-5, 1.5e-45), "torch.float16": (1e-3, 6e-8), "torch.bfloat16": (8e-3, 1e-40)}

IDS = [pytest.param(c[0], id=c[0]) for c in CASES]


@pytest.mark.parametrize("cid", IDS)
def test_matches_upstream(ours, upstream, cid):
    got, want = ours[cid], upstream[cid]
    assert got["input"] == want["input"], "the inputs differ"
    assert got["device"] == "mps:0"
    assert (got["dtype"], got["shape"]) == (want["dtype"], want["shape"])
    if 0 not in want["shape"]:
        assert got["stride"] == want["stride"]
    g, w = decoded(got), decoded(want)
    assert np.array_equal(np.isnan(g), np.isnan(w))
    assert np.array_equal(g == 0, w == 0)
    rel, absolute = TOLERANCE[want["dtype"]]
    bad = np.flatnonzero(np.abs(g - w) > rel * np.abs(w) + absolute)
    assert bad.size == 0, [(int(i), g[i], w[i]) for i in bad[:5]]


@pytest.mark.parametrize("cid", IDS)
def test_same_bits_as_recorded(ours, cid):
    with open(DIGESTS) as f:
        recorded = json.load(f)[cid]
    assert ours[cid]["input"] == recorded["input"], "the inputs differ from the recorded ones"
    assert ours[cid]["digest"] == recorded["digest"]


# Non-empty cases with dimensions: one encoder for the softmax, one more
# where the call first converts a 16-bit input to float32.
@pytest.mark.parametrize("cid,encoders", [
    pytest.param(c[0], 2 if c[5].endswith("_f32") and c[1] != "float32" else 1, id=c[0])
    for c in CASES if c[2] and 0 not in c[2]])
def test_one_launch(ours, cid, encoders):
    assert ours[cid]["encoders"] == encoders
