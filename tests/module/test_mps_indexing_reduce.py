"""Indexing, copies and reductions on mps tensors (the emulated Metal device)
against the same calls on CPU tensors, in one child process for the file.

Each case builds its input on the CPU, uploads it, applies the same
expression on both devices and reads the mps result back. Copies, selections
and integer reductions must give the same bits; float sums are summed in
another order on the device and are compared within a tolerance. Bad
indices raise the CPU's exception on both devices.
"""
import json
import math

import pytest

from conftest import run_python

CHILD = r'''
import json, math, warnings
warnings.simplefilter("ignore")
import torch
F = {"float32": torch.float32, "float16": torch.float16, "bfloat16": torch.bfloat16, "int64": torch.int64,
     "uint8": torch.uint8}

def values(dtype, shape):
    n = math.prod(shape)
    v = (torch.arange(n, dtype=torch.float32) * 0.37) % 11 - 3
    if not dtype.is_floating_point:
        v = (v * 3).round().abs() if dtype == torch.uint8 else (v * 3).round()
    return v.reshape(shape).to(dtype)

def encode(r):
    if isinstance(r, tuple):
        return {"ok": True, "parts": [encode(p) for p in r]}
    def one(v):
        return repr(v) if isinstance(v, float) and not math.isfinite(v) else v
    flat = r.reshape(-1).tolist() if r.dim() else [r.tolist()]
    return {"ok": True, "device": r.device.type, "dtype": str(r.dtype), "shape": list(r.shape),
            "strides": list(r.stride()), "values": [one(v) for v in flat]}

def outcome(f):
    try:
        r = f()
        if isinstance(r, tuple):
            return encode(tuple(p.cpu() for p in r)) | {"devices": [p.device.type for p in r]}
        return encode(r.cpu()) | {"on": r.device.type}
    except Exception as e:
        return {"ok": False, "exc": type(e).__name__, "message": str(e)}

out = {}
for cid, dtype, shape, expr in json.loads(TABLE):
    f = eval("lambda x, d: " + expr)
    x = values(F[dtype], shape)
    out[cid] = {"cpu": outcome(lambda: f(x, "cpu")), "mps": outcome(lambda: f(x.to("mps"), "mps"))}
print(json.dumps(out))
'''

ALL = ("float32", "float16", "bfloat16", "int64", "uint8")
FLOATS = ("float32", "float16", "bfloat16")

# (name, expression over x on device d, dtypes, shape): same bits on both devices.
SAME = [
    ("contiguous_transpose", "x.t().contiguous()", ALL, (5, 7)),
    ("contiguous_slice", "x[:, 1:5].contiguous()", ALL, (5, 7)),
    ("contiguous_rows", "x[::2].contiguous()", ALL, (6, 7)),
    ("contiguous_rank5", "x.permute(4, 2, 0, 3, 1).contiguous()", ALL, (2, 3, 1, 4, 5)),
    ("clone_of_view", "x[1:, ::2].t().clone()", ALL, (5, 7)),
    ("index_select_0", "x.index_select(0, torch.tensor([2, 0, 2, 4], device=d))", ALL, (5, 7)),
    ("index_select_1", "x.index_select(1, torch.tensor([6, 1], device=d))", ALL, (5, 7)),
    ("index_select_view", "x.t().index_select(1, torch.tensor([3, 3, 0], device=d))", ALL, (5, 7)),
    ("index_select_empty", "x.index_select(0, torch.tensor([], dtype=torch.int64, device=d))", ("float32",), (5, 7)),
    ("gather_1", "x.gather(1, torch.tensor([[0, 6], [1, 1], [5, 0], [2, 3], [4, 4]], device=d))", ALL, (5, 7)),
    ("gather_0_smaller", "x.gather(0, torch.tensor([[4, 0, 1], [2, 2, 3]], device=d))", ALL, (5, 7)),
    ("gather_view", "x.t().gather(0, torch.tensor([[1, 0, 2, 4, 3]], device=d))", ALL, (5, 7)),
    ("scatter_1", "x.scatter(1, torch.tensor([[0, 6], [1, 1], [5, 0], [2, 3], [4, 4]], device=d), "
     "torch.arange(10, device='cpu').reshape(5, 2).to(x.dtype).to(d))", FLOATS, (5, 7)),
    ("scatter_0", "x.scatter(0, torch.tensor([[4, 0, 1, 1, 0, 2, 3]], device=d), "
     "torch.full((2, 7), 9, dtype=x.dtype, device='cpu').to(d))", FLOATS, (5, 7)),
    ("scatter_inplace", "x.clone().scatter_(1, torch.tensor([[2], [0], [1], [6], [5]], device=d), "
     "x[:, :1].clone() * 2)", FLOATS, (5, 7)),
    ("max_all", "x.max()", ALL, (5, 7)),
    ("min_all", "x.min()", ALL, (5, 7)),
    ("max_dim", "x.max(1)", ALL, (5, 7)),
    ("min_dim", "x.min(0)", ALL, (5, 7)),
    ("max_dim_keep", "x.max(-1, keepdim=True)", ALL, (3, 1, 1000)),
    ("amax", "x.amax(1)", ALL, (4, 9)),
    ("argmax_all", "x.argmax()", ALL, (5, 7)),
    ("argmax_dim", "x.argmax(1)", ALL, (5, 7)),
    ("argmax_view", "x.t().argmax(0)", ALL, (5, 7)),
    ("argmin_dim", "x.min(1).indices", ALL, (5, 7)),
    ("argmax_single", "x.argmax(1)", ALL, (5, 1)),
    ("max_rank5_view", "x.permute(3, 0, 4, 2, 1).max(2)", ALL, (2, 3, 1, 4, 5)),
    ("sum_int", "x.sum(1)", ("int64", "uint8"), (5, 7)),
    ("sum_int_all", "x.sum()", ("int64",), (5, 7)),
    ("max_nan", "torch.tensor([1.0, float('nan'), 3.0, 2.0], dtype=x.dtype, device=d).max()", FLOATS, (1,)),
    ("argmax_nan", "torch.tensor([[1.0, 5.0, float('nan')], [2.0, 2.0, 1.0]], dtype=x.dtype, device=d).argmax(1)",
     FLOATS, (1,)),
]

# Float sums: another summation order on the device.
CLOSE = [
    ("sum_all", "x.sum()", FLOATS, (5, 7)),
    ("sum_dim", "x.sum(0)", FLOATS, (5, 7)),
    ("sum_dims", "x.sum((2, 0))", FLOATS, (3, 4, 5)),
    ("sum_view", "x.t()[1:].sum(1, keepdim=True)", FLOATS, (5, 7)),
    ("sum_long", "x.sum(-1)", FLOATS, (2, 1000)),
    ("sum_rank5_view", "x.permute(4, 2, 0, 3, 1).sum(3)", FLOATS, (2, 3, 1, 4, 5)),
    ("mean", "x.mean(1)", FLOATS, (5, 7)),
    # Millions of elements per output: float32 accuracy holds on the device too.
    ("sum_millions", "(x.abs() + 0.1).sum()", ("float32",), (4_000_000,)),
    ("mean_millions_rows", "(x.abs() + 0.1).mean(1)", ("float32",), (2, 2_000_000)),
]
TOLERANCE = {"float32": 1e-5, "float16": 1e-2, "bfloat16": 5e-2}

# Bad indices: the CPU's exception on both devices.
RAISES = [
    ("index_select_out_of_range", "x.index_select(1, torch.tensor([1, 7], device=d))", ("float32",), (5, 7)),
    ("index_select_negative", "x.index_select(0, torch.tensor([-1], device=d))", ("float32",), (5, 7)),
    ("gather_out_of_range", "x.gather(1, torch.tensor([[7]], device=d))", ("float32",), (5, 7)),
    ("gather_negative", "x.gather(1, torch.tensor([[-1]], device=d))", ("float32",), (5, 7)),
    ("scatter_out_of_range", "x.scatter(0, torch.tensor([[5, 0, 0, 0, 0, 0, 0]], device=d), x[:1])",
     ("float32",), (5, 7)),
]


def expand(rows):
    return [(f"{name}-{dt}", dt, list(shape), expr) for name, expr, dts, shape in rows for dt in dts]


@pytest.fixture(scope="module")
def results():
    table = expand(SAME) + expand(CLOSE) + expand(RAISES)
    r = run_python("TABLE = %r\n" % json.dumps(table) + CHILD, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


def same_bits(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    return a == b


def parts(r):
    return r["parts"] if "parts" in r else [r]


@pytest.mark.parametrize("case", [pytest.param(c[0], id=c[0]) for c in expand(SAME)])
def test_same_bits_as_the_cpu(results, case):
    cpu, mps = results[case]["cpu"], results[case]["mps"]
    assert cpu["ok"], cpu
    assert mps["ok"], mps
    assert mps.get("on", "mps") == "mps" and all(dv == "mps" for dv in mps.get("devices", []))
    for c, m in zip(parts(cpu), parts(mps), strict=True):
        assert (m["dtype"], m["shape"], m["strides"]) == (c["dtype"], c["shape"], c["strides"])
        assert all(same_bits(float(a) if isinstance(a, str) else a, float(b) if isinstance(b, str) else b)
                   for a, b in zip(c["values"], m["values"], strict=True)), (c["values"][:8], m["values"][:8])


@pytest.mark.parametrize("case", [pytest.param(c[0], id=c[0]) for c in expand(CLOSE)])
def test_float_sums_within_tolerance(results, case):
    cpu, mps = results[case]["cpu"], results[case]["mps"]
    assert cpu["ok"] and mps["ok"], (cpu, mps)
    assert mps["on"] == "mps"
    assert (mps["dtype"], mps["shape"]) == (cpu["dtype"], cpu["shape"])
    tol = TOLERANCE[case.rsplit("-", 1)[1]]
    for c, m in zip(cpu["values"], mps["values"], strict=True):
        assert abs(c - m) <= tol * max(1.0, abs(c)), (c, m)


@pytest.mark.parametrize("case", [pytest.param(c[0], id=c[0]) for c in expand(RAISES)])
def test_bad_indices_raise_like_the_cpu(results, case):
    cpu, mps = results[case]["cpu"], results[case]["mps"]
    assert not cpu["ok"] and not mps["ok"], (cpu, mps)
    assert (mps["exc"], mps["message"]) == (cpu["exc"], cpu["message"])
