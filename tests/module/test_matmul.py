"""Matrix products, the grouped product and QR against upstream torch.

Every case is an expression run under this module and under upstream (one
batched oracle process for the file): values, dtype, shape, exception type
and message must agree. Operands come from `R(*shape, dtype=..., seed=...)`,
small multiples of 1/4 whose products are exact in float32, so most float
results must agree exactly; the reduced floats are compared to their own
precision.
"""
import json

import pytest

from conftest import run_oracle, run_python

PRELUDE = r'''
import json, math, warnings
warnings.simplefilter("ignore")
import torch

def _nest(flat, shape):
    if not shape:
        return flat[0]
    if len(shape) == 1:
        return flat[:shape[0]] if shape[0] else []
    step = len(flat) // shape[0] if shape[0] else 0
    return [_nest(flat[i * step:(i + 1) * step], shape[1:]) for i in range(shape[0])]

def R(*shape, dtype="float32", seed=0):
    n = 1
    for s in shape:
        n *= s
    vals = [((i * 7 + seed * 13 + 3) % 11 - 5) for i in range(n)]
    if dtype.startswith(("float", "bfloat")):
        vals = [v / 4 for v in vals]
    if n == 0:
        return torch.tensor(_nest([], shape) if shape[-1] == 0 and 0 not in shape[:-1] else [], dtype=getattr(torch, dtype))
    return torch.tensor(_nest(vals, list(shape)), dtype=getattr(torch, dtype))

def T(data, dtype="float32"):
    return torch.tensor(data, dtype=getattr(torch, dtype))

def encode(v):
    if isinstance(v, tuple) and type(v) is not tuple:
        return {"type": type(v).__name__, "items": [encode(x) for x in v],
                "named": [encode(getattr(v, f)) for f in ("Q", "R") if hasattr(v, f)]}
    if hasattr(v, "dtype") and hasattr(v, "tolist"):
        return {"dtype": str(v.dtype), "shape": list(v.shape), "values": encode(v.tolist())}
    if isinstance(v, (list, tuple)):
        return [encode(x) for x in v]
    if isinstance(v, float) and not math.isfinite(v):
        return repr(v)
    return v

def run(code):
    try:
        return encode(eval(code, globals()))
    except Exception as e:
        return {"error": type(e).__name__, "msg": str(e).split("\n")[0]}
'''

OURS_OP = r'''
def op(key, *args, **kwargs):
    return torch._C._aten_dispatch(key, *args, **kwargs)
'''
ORACLE_OP = r'''
def op(key, *args, **kwargs):
    _, name, overload = key.split(".")
    return getattr(getattr(torch.ops.aten, name), overload)(*args, **kwargs)
'''

F16 = ("float16", "bfloat16")

CASES = [
    # matmul over every rank combination, through the torch functions
    "torch.matmul(R(3), R(3, seed=1))",
    "torch.matmul(R(3), R(3, 4, seed=1))",
    "torch.matmul(R(4, 3), R(3, seed=1))",
    "torch.matmul(R(4, 3), R(3, 5, seed=1))",
    "torch.matmul(R(2, 4, 3), R(3, seed=1))",
    "torch.matmul(R(3), R(2, 3, 5, seed=1))",
    "torch.matmul(R(2, 4, 3), R(3, 5, seed=1))",
    "torch.matmul(R(4, 3), R(2, 3, 5, seed=1))",
    "torch.matmul(R(2, 4, 3), R(2, 3, 5, seed=1))",
    "torch.matmul(R(2, 1, 4, 3), R(3, 3, 5, seed=1))",
    "torch.matmul(R(7, 3, 4), R(2, 1, 4, 5, seed=1))",
    "torch.matmul(R(2, 5, 3, 4), R(4, 6, seed=1))",
    "torch.matmul(R(2, 1, 2, 1, 3, 4), R(3, 1, 2, 4, 2, seed=1))",
    "torch.matmul(R(2, 2, 2, 2, 2, 3), R(3, 2, seed=1))",
    "R(4, 3) @ R(3, 5, seed=1)",
    "R(2, 4, 3) @ R(3, seed=1)",
    "R(3, 3, dtype='float64') @ R(3, 3, dtype='float64', seed=2)",
    # transposed and sliced operands
    "R(3, 4).t() @ R(3, 5, seed=1)",
    "R(4, 3) @ R(5, 3, seed=1).t()",
    "R(3, 4).t() @ R(5, 3, seed=1).t()",
    "R(4, 6)[:, ::2] @ R(3, 5, seed=1)",
    "R(6, 8)[1:5, 2:7] @ R(5, 6, seed=1)[:, 1:4]",
    "torch.matmul(R(2, 4, 3).transpose(1, 2), R(2, 4, 5, seed=1))",
    "torch.matmul(R(2, 3, 4), R(2, 5, 4, seed=1).transpose(1, 2))",
    "torch.matmul(R(4, 2, 3).transpose(0, 1), R(3, 5, seed=1))",
    "torch.bmm(R(2, 4, 3).transpose(1, 2), R(2, 4, 5, seed=1))",
    # a batch of one against a matrix, read in place (the last row of a sequence, a column of a batch)
    "torch.matmul(R(1, 8, 6)[:, -1:, :], R(5, 6, seed=1).t())",
    "torch.matmul(R(1, 1, 8, 6)[:, :, -1:, :], R(6, 5, seed=1))",
    "torch.matmul(R(5, 6, seed=1), R(1, 6, 8)[:, :, -1:])",
    # one-row products split on the pool (along the inner dimension, or into blocks of outputs)
    "torch.matmul(R(1, 1200), R(1200, 900, seed=1))",
    "torch.addmm(R(900, seed=2), R(1, 1200), R(1200, 900, seed=1))",
    "torch.nn.functional.linear(R(2, 1, 1200), R(900, 1200, seed=1), R(900, seed=2))",
    "torch.matmul(R(1200, 900, seed=1).t(), R(1200))",
    "torch.addmm(R(5, seed=2), R(3, 4).t(), R(3, 5, seed=1), beta=2)",
    "torch.matmul(R(3, 4, dtype='bfloat16').t(), R(3, 2, dtype='bfloat16', seed=1))",
    "torch.matmul(R(3, 4, dtype='int32').t(), R(3, 2, dtype='int32', seed=1))",
    # integer and reduced dtypes
    "torch.matmul(T([[100]], 'int8'), T([[2]], 'int8'))",
    "torch.matmul(T([[2**62, 3]], 'int64'), T([[4], [5]], 'int64'))",
    "torch.matmul(R(2, 3, 4, dtype='int32'), R(4, 2, dtype='int32', seed=1))",
    "torch.matmul(R(3, 4, dtype='int32'), R(2, 4, 2, dtype='int32', seed=1))",
    "torch.matmul(R(2, 3, 4, dtype='int16'), R(1, 4, 5, dtype='int16', seed=1))",
    "torch.matmul(R(4, dtype='int64'), R(4, dtype='int64', seed=1))",
    "torch.matmul(R(3, 4, dtype='uint8'), R(4, 2, dtype='uint8', seed=1))",
    "torch.matmul(R(3, 4, dtype='float16'), R(4, 2, dtype='float16', seed=1))",
    "torch.matmul(R(2, 3, 4, dtype='bfloat16'), R(4, 2, dtype='bfloat16', seed=1))",
    "torch.mm(T([[1.001, 2.003], [0.1, 0.2]], 'bfloat16'), T([[3.01, 1.0], [1.0, 7.3]], 'bfloat16'))",
    # zero-sized dims: k = 0 gives zeros, m or n = 0 gives an empty result
    "torch.matmul(R(2, 0), T([]))",
    "torch.matmul(R(3, 0), R(0))",
    "torch.mm(R(3, 2), R(2, 0))",
    "torch.matmul(R(2, 3, 2), R(2, 0))",
    # the refusals and their messages
    "torch.matmul(T(1.0), R(3))",
    "torch.matmul(R(3), R(4))",
    "torch.matmul(R(3), R(3, dtype='float64'))",
    "torch.matmul(R(3), R(4, 5))",
    "torch.matmul(R(4, 5), R(3))",
    "torch.matmul(R(2, 4, 5), R(3))",
    "torch.matmul(R(3, 4), R(5, dtype='float64'))",
    "torch.matmul(R(3, 4, dtype='float64'), R(4))",
    "torch.matmul(R(2, 3), R(4, 5))",
    "torch.matmul(R(2, 3), R(3, 5, dtype='float64'))",
    "torch.matmul(R(2, 3, 4), R(3, 4, 5))",
    "torch.matmul(R(2, 3, 4), R(2, 5, 6))",
    "torch.matmul(R(2, 3, 4), R(2, 4, 6, dtype='float16'))",
    "torch.matmul(R(3, 4), R(2, 5, 6))",
    "torch.matmul(T([[True, False]]), T([[True], [False]]))",
    "torch.matmul(T([[True, False]]), R(2, 1))",
    "torch.matmul(R(2, 2, dtype='uint32'), R(2, 2, dtype='uint32'))",
    "torch.bmm(R(1, 2, 2, dtype='uint32'), R(1, 2, 2, dtype='uint32'))",
    # mm and bmm
    "torch.mm(R(2, 3), R(3, 4, seed=1))",
    "torch.mm(R(2, 3), R(4, 5))",
    "torch.mm(R(2, 3, 4), R(4, 5))",
    "torch.mm(R(2, 3), R(3))",
    "torch.mm(R(2, 3), R(3, 5, dtype='float64'))",
    "torch.mm(R(2, 3, dtype='int64'), R(3, 5, dtype='int64', seed=3))",
    "torch.mm(T([[True]]), T([[True]]))",
    "torch.mm(R(2, 2, dtype='uint32'), R(2, 2, dtype='uint32'))",
    "torch.bmm(R(2, 3, 4), R(2, 4, 5, seed=1))",
    "torch.bmm(R(2, 3, 4, dtype='float64'), R(2, 4, 5, dtype='float64', seed=1))",
    "torch.bmm(R(2, 3, 4, dtype='int32'), R(2, 4, 5, dtype='int32', seed=1))",
    "torch.bmm(R(3, 4), R(2, 4, 5))",
    "torch.bmm(R(2, 3, 4), R(4, 5))",
    "torch.bmm(R(2, 3, 4), R(3, 4, 5))",
    "torch.bmm(R(2, 3, 4), R(2, 5, 5))",
    "torch.bmm(R(2, 3, 4), R(2, 4, 5, dtype='float64'))",
    "torch.bmm(T([[[True]]]), T([[[True]]]))",
    # addmm and baddbmm with their factors
    "torch.addmm(R(2, 4, seed=2), R(2, 3), R(3, 4, seed=1))",
    "torch.addmm(R(4, seed=2), R(2, 3), R(3, 4, seed=1), beta=0.5, alpha=2)",
    "torch.addmm(T(float('nan')), R(2, 3), R(3, 4, seed=1), beta=0)",
    "torch.addmm(R(2, 4), T([[float('nan')] * 3] * 2), R(3, 4, seed=1), alpha=0, beta=3)",
    "torch.addmm(T([[float('nan')] * 4] * 2), T([[float('inf')] * 3] * 2), R(3, 4, seed=1), alpha=0, beta=0)",
    "torch.addmm(R(2, 2, dtype='int64'), R(2, 2, dtype='int64'), R(2, 2, dtype='int64', seed=1), beta=0.5)",
    "torch.addmm(R(2, 2, dtype='int64'), R(2, 2, dtype='int64'), R(2, 2, dtype='int64', seed=1), alpha=2.7)",
    "torch.addmm(R(1, 4, dtype='float16'), R(2, 3, dtype='float16'), R(3, 4, dtype='float16', seed=1), beta=2)",
    "torch.addmm(R(3), R(2, 3), R(3, 4))",
    # the bias added into the product: a column, a strided row, a row over
    # enough elements to be split across threads, with alpha
    "torch.addmm(R(2, 1, seed=2), R(2, 3), R(3, 4, seed=1))",
    "torch.addmm(R(8, seed=2)[::2], R(2, 3), R(3, 4, seed=1))",
    "torch.addmm(R(530, seed=2), R(520, 16), R(16, 530, seed=1))",
    "torch.addmm(R(4, dtype='float64', seed=2), R(2, 3, dtype='float64'), R(3, 4, dtype='float64', seed=1), alpha=3)",
    # the product added onto the bias: transposed operands (a Linear weight),
    # a 0-d bias, no inner size, columns the BLAS cannot read, NaN and
    # infinity in the bias, an inner size of several BLAS blocks
    "torch.addmm(R(5, seed=2), R(3, 4).t(), R(5, 3, seed=1).t())",
    "torch.addmm(T(1.5), R(2, 3), R(3, 4, seed=1))",
    "torch.addmm(R(2, 4, seed=2), R(2, 0), R(0, 4))",
    "torch.addmm(R(4, seed=2), R(2, 6)[:, ::2], R(3, 4, seed=1))",
    "torch.addmm(T([float('nan'), 1.0, float('inf'), 2.0]), R(2, 3), R(3, 4, seed=1))",
    "torch.addmm(R(64, seed=2), R(96, 1500), R(1500, 64, seed=1))",
    "torch.addmm(R(64, dtype='float64', seed=2), R(96, 1500, dtype='float64'), R(1500, 64, dtype='float64', seed=1))",
    "torch.addmm(R(2, 4), R(2, 3), R(5, 4))",
    "torch.addmm(R(2, 2, 4), R(2, 3), R(3, 4))",
    "torch.addmm(R(2, 4, dtype='float64'), R(2, 3), R(3, 4))",
    "torch.addmm(R(2, 4), R(2, 3), R(3, 4, dtype='float64'))",
    "torch.addmm(R(2, 4), R(2, 3, 1), R(3, 4))",
    "torch.addmm(T([[True]]), T([[True]]), T([[True]]))",
    "torch.addmm(R(2, 2, dtype='uint32'), R(2, 2, dtype='uint32'), R(2, 2, dtype='uint32'))",
    "torch.baddbmm(R(2, 3, 5, seed=3), R(2, 3, 4), R(2, 4, 5, seed=1))",
    "torch.baddbmm(R(5, seed=3), R(2, 3, 4), R(2, 4, 5, seed=1), beta=-1, alpha=0.5)",
    "torch.baddbmm(T(float('nan')), R(2, 3, 4), R(2, 4, 5, seed=1), beta=0)",
    "torch.baddbmm(R(2, 1, 2), T([[[float('inf')]]] * 2), R(2, 1, 2), alpha=0)",
    "torch.baddbmm(R(2, 3, 5, dtype='int32'), R(2, 3, 4, dtype='int32'), R(2, 4, 5, dtype='int32', seed=1), alpha=3)",
    "torch.baddbmm(R(2, 3, 5), R(2, 3, 4), R(2, 4, 5, 1))",
    "torch.baddbmm(R(2, 3, 5), R(2, 3, 4), R(2, 3, 5))",
    "torch.baddbmm(R(4, 3, 5), R(2, 3, 4), R(2, 4, 5))",
    "torch.baddbmm(R(2, 2, 3, 5), R(2, 3, 4), R(2, 4, 5))",
    "torch.baddbmm(R(2, 3, 5), R(2, 3, 4), R(2, 4, 5, dtype='float64'))",
    "torch.baddbmm(R(2, 3, 5, dtype='float64'), R(2, 3, 4), R(2, 4, 5))",
    "torch.baddbmm(R(1, 2, 2, dtype='uint32'), R(1, 2, 2, dtype='uint32'), R(1, 2, 2, dtype='uint32'))",
    # the grouped product
    "op('aten._grouped_mm.default', R(3, 2, 8), R(3, 8, 4, seed=1))",
    "op('aten._grouped_mm.default', R(6, 8), R(2, 8, 4, seed=1), T([2, 6], 'int32'))",
    "op('aten._grouped_mm.default', R(6, 8), R(3, 8, 4, seed=1), T([4, 2, 6], 'int32'))",
    "op('aten._grouped_mm.default', R(3, 8, 4), R(8, 8, seed=1), T([4, 8, 8], 'int32'))",
    "op('aten._grouped_mm.default', R(4, 8), R(8, 4, seed=1), T([3, 3, 8], 'int32'))",
    "op('aten._grouped_mm.default', R(6, 8, dtype='bfloat16'), R(2, 8, 8, dtype='bfloat16', seed=1), T([2, 6], 'int32'))",
    "op('aten._grouped_mm.default', R(6, 6), R(2, 6, 4, seed=1), T([2, 6], 'int32'))",
    "op('aten._grouped_mm.default', R(6, 8), R(2, 8, 4), T([2, 6], 'int64'))",
    "op('aten._grouped_mm.default', R(6, 8), R(2, 8, 4))",
    "op('aten._grouped_mm.default', R(3, 2, 8), R(3, 8, 4), T([2, 6], 'int32'))",
    "op('aten._grouped_mm.default', R(3, 2, 8), R(2, 8, 4))",
    "op('aten._grouped_mm.default', R(6, 8), R(3, 8, 4), T([2, 6], 'int32'))",
    "op('aten._grouped_mm.default', R(6, 8, dtype='float64'), R(2, 8, 4, dtype='float64'), T([2, 6], 'int32'))",
    "op('aten._grouped_mm.default', R(6, 8, dtype='float16'), R(2, 8, 4), T([2, 6], 'int32'))",
    "op('aten._grouped_mm.default', R(8), R(2, 8, 4), T([2, 6], 'int32'))",
    "op('aten._grouped_mm.default', R(6, 8), R(2, 8, 4), T([2, 6], 'int32'), R(4))",
    "op('aten._grouped_mm.default', R(6, 8, dtype='float16'), R(2, 8, 8, dtype='float16'), T([2, 6], 'int32'), None, torch.float32)",
    # QR
    "torch.linalg.qr(T([[0.0, 1.0], [3.0, 4.0]]))",
    "torch.linalg.qr(R(3, 2, dtype='float64'))",
    "torch.linalg.qr(R(3, 2, dtype='float64'), mode='complete')",
    "torch.linalg.qr(R(3, 2, dtype='float64'), mode='r')",
    "torch.linalg.qr(R(2, 4, dtype='float64'))",
    "torch.linalg.qr(R(2, 3, 4, dtype='float64'), mode='complete')",
    "torch.linalg.qr(R(4, 4))",
    "torch.linalg.qr(R(3, 0, dtype='float64'))",
    "torch.linalg.qr(R(3, 0, dtype='float64'), mode='complete')",
    "torch.linalg.qr(T([[1.0, 0.0], [0.0, 1.0]], 'float64'))",
    "torch.linalg.qr(R(4, 3, dtype='float64').transpose(0, 1))",
    "torch.linalg.qr(R(2, 6, 3)[:, ::2], mode='complete')",
    "torch.linalg.qr(R(0, 3, 2, dtype='float64'))",
    "torch.linalg.qr(R(3, 3, dtype='int64'))",
    "torch.linalg.qr(R(3, 3, dtype='float16'))",
    "torch.linalg.qr(R(3))",
    "torch.linalg.qr(R(3, 3), mode='R')",
    "type(torch.linalg.qr(R(3, 3))).__name__",
]

# Upstream's QR comes from LAPACK; the reflections here give the same signs,
# and values agree to rounding.
LOOSE = {"torch.linalg.qr"}


@pytest.fixture(scope="module")
def answers():
    theirs = json.loads(run_oracle(PRELUDE + ORACLE_OP + "print(json.dumps({c: run(c) for c in %r}))" % (CASES,))
                        .strip().splitlines()[-1])
    r = run_python(PRELUDE + OURS_OP + "print(json.dumps({c: run(c) for c in %r}))" % (CASES,))
    assert r.returncode == 0, r.stderr
    ours = json.loads(r.stdout.strip().splitlines()[-1])
    return ours, theirs


def close(a, b, rel, absolute):
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(close(x, y, rel, absolute) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float):
        return abs(a - b) <= absolute + rel * abs(b)
    return a == b


def same(ours, theirs, code):
    if isinstance(theirs, dict) and "error" in theirs:
        return ours == theirs
    if isinstance(theirs, dict) and "items" in theirs:
        return (isinstance(ours, dict) and ours.get("type") == theirs["type"]
                and all(same(o, t, code) for o, t in zip(ours["items"] + ours["named"],
                                                          theirs["items"] + theirs["named"])))
    if isinstance(theirs, dict) and "dtype" in theirs:
        if not isinstance(ours, dict) or ours.get("dtype") != theirs["dtype"] or ours["shape"] != theirs["shape"]:
            return False
        if any(code.startswith(p) for p in LOOSE):
            return close(ours["values"], theirs["values"], 1e-5, 1e-6)
        if theirs["dtype"] in ("torch.float16", "torch.bfloat16"):
            return close(ours["values"], theirs["values"], 1e-2, 1e-3)
        return close(ours["values"], theirs["values"], 0.0, 0.0)
    return ours == theirs


@pytest.mark.parametrize("code", [pytest.param(c, id=c[:90]) for c in CASES])
def test_matches_upstream(answers, code):
    ours, theirs = answers
    assert same(ours[code], theirs[code], code), (ours[code], theirs[code])


# QR's factors are column-major matrices (batches outermost), empty ones
# included: shapes and strides of Q and R as upstream lays them out.
QR_LAYOUT = r'''
import json, torch
out = {}
for shape, mode, dtype in CASES:
    q, r = torch.linalg.qr(torch.ones(shape, dtype=getattr(torch, dtype)).cumsum(-1).sin(), mode=mode)
    out[repr((shape, mode, dtype))] = [list(q.shape), list(q.stride()), list(r.shape), list(r.stride())]
print(json.dumps(out))
'''
QR_LAYOUT_CASES = [(shape, mode, dtype) for shape in [(4, 3), (3, 5), (1, 1), (2, 4, 3), (2, 1, 4), (3, 1, 2, 2),
                                                      (0, 3), (3, 0), (2, 0, 3), (2, 3, 0), (0, 4, 3)]
                   for mode in ("reduced", "complete", "r") for dtype in ("float32", "float64")
                   if dtype == "float32" or len(shape) == 2]


@pytest.fixture(scope="module")
def qr_layouts():
    prog = QR_LAYOUT.replace("CASES", repr(QR_LAYOUT_CASES))
    theirs = json.loads(run_oracle(prog).strip().splitlines()[-1])
    r = run_python(prog)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1]), theirs


@pytest.mark.parametrize("case", [pytest.param(c, id=repr(c)) for c in QR_LAYOUT_CASES])
def test_qr_factor_strides_match_upstream(qr_layouts, case):
    ours, theirs = qr_layouts
    assert ours[repr(case)] == theirs[repr(case)]
