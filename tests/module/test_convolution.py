"""The convolution operator against upstream torch.

Every case is a call of "aten.convolution.default" run here and under
upstream (one batched oracle process for the file): values within float
tolerance (float64 tight), dtype, shape, exception type and message. A
second run with another thread count must give the same bits.
"""
import json

import pytest

from conftest import run_oracle, run_python

PRELUDE = r'''
import json, math, sys, warnings
warnings.simplefilter("ignore")
import torch
import numpy as np

def R(*shape, dtype="float32", seed=0):
    n = 1
    for s in shape:
        n *= s
    vals = np.array([math.sin(i * 0.61 + seed * 1.7) for i in range(n)], dtype=np.float64).reshape(shape)
    t = torch.tensor(vals.astype(np.float32 if dtype in ("float32", "float16", "bfloat16") else np.float64))
    return t if dtype in ("float32", "float64") else torch.tensor(vals.tolist(), dtype=getattr(torch, dtype))

def conv(x, w, b=None, stride=1, padding=0, dilation=1, transposed=False, output_padding=0, groups=1):
    n = x.dim() - 2
    lst = lambda v: list(v) if isinstance(v, (list, tuple)) else [v] * max(n, 1)
    return op(x, w, b, lst(stride), lst(padding), lst(dilation), transposed, lst(output_padding), groups)

def run(code):
    try:
        r = eval(code, globals())
        return [str(r.dtype), list(r.shape), r.tolist()]
    except Exception as e:
        return {"error": type(e).__name__, "msg": str(e).split("\n")[0]}
'''

OURS_OP = r'''
def op(*args):
    return torch._C._aten_dispatch("aten.convolution.default", *args)
'''
ORACLE_OP = r'''
def op(*args):
    return torch.ops.aten.convolution.default(*args)
'''

CASES = []
for k in (1, 3, 5, 7):
    CASES.append(f"conv(R(2, 3, 9, 10), R(4, 3, {k}, {k}, seed=1))")
    CASES.append(f"conv(R(1, 2, 11), R(3, 2, {k}, seed=1), padding={k // 2})")
CASES += [
    # 2-D: stride, padding, dilation, groups, bias, batch
    "conv(R(2, 3, 9, 10), R(4, 3, 3, 3, seed=1), stride=2)",
    "conv(R(2, 3, 9, 10), R(4, 3, 3, 3, seed=1), padding=1)",
    "conv(R(2, 3, 9, 10), R(4, 3, 3, 3, seed=1), padding=[1, 2])",
    "conv(R(2, 3, 9, 10), R(4, 3, 3, 3, seed=1), padding=[2, 0], stride=2)",
    "conv(R(2, 3, 9, 10), R(4, 3, 3, 3, seed=1), dilation=2, padding=2)",
    "conv(R(2, 4, 9, 10), R(6, 2, 3, 3, seed=1), groups=2)",
    "conv(R(2, 4, 9, 10), R(4, 1, 3, 3, seed=1), groups=4, padding=1)",
    "conv(R(2, 3, 9, 10), R(4, 3, 3, 3, seed=1), R(4, seed=2), padding=1)",
    "conv(R(2, 3, 9, 10), R(5, 3, 1, 1, seed=1))",
    "conv(R(2, 3, 9, 10), R(5, 3, 1, 1, seed=1), R(5, seed=2), stride=2)",
    "conv(R(2, 3, 5, 5), R(5, 3, 1, 1, seed=1), padding=1)",
    "conv(R(1, 3, 5, 5), R(5, 3, 1, 1, seed=1), dilation=2)",
    "conv(R(1, 2, 6, 7), R(3, 2, 1, 3, seed=1), padding=1)",
    "conv(R(1, 2, 6, 7), R(3, 2, 3, 1, seed=1))",
    "conv(R(1, 1, 30, 40), R(2, 1, 3, 3, seed=1), padding=1)",
    "conv(R(2, 3, 9, 10, dtype='float64'), R(4, 3, 3, 3, dtype='float64', seed=1), R(4, dtype='float64'), padding=1)",
    "conv(R(2, 3, 6, 6, dtype='bfloat16'), R(4, 3, 3, 3, dtype='bfloat16', seed=1), padding=1)",
    "conv(R(2, 3, 6, 6, dtype='float16'), R(4, 3, 3, 3, dtype='float16', seed=1))",
    # 1-D
    "conv(R(2, 4, 20), R(6, 2, 3, seed=1), groups=2, stride=2, dilation=2)",
    "conv(R(2, 4, 20), R(6, 4, 3, seed=1), R(6, seed=2), padding=2, stride=3)",
    "conv(R(2, 4, 20, dtype='float64'), R(6, 4, 4, dtype='float64', seed=1), padding=1)",
    # transposed
    "conv(R(2, 4, 7), R(4, 3, 3, seed=1), transposed=True)",
    "conv(R(2, 4, 7), R(4, 3, 3, seed=1), transposed=True, stride=2, output_padding=1)",
    "conv(R(2, 4, 7), R(4, 3, 3, seed=1), R(3, seed=2), transposed=True, stride=2, padding=1, dilation=2)",
    "conv(R(2, 4, 7), R(4, 3, 3, seed=1), transposed=True, groups=2)",
    "conv(R(2, 4, 5, 6), R(4, 3, 3, 3, seed=1), transposed=True)",
    "conv(R(2, 4, 5, 6), R(4, 3, 3, 3, seed=1), R(3, seed=2), transposed=True, stride=2, padding=1, output_padding=1)",
    "conv(R(2, 4, 5, 6), R(4, 3, 2, 2, seed=1), transposed=True, stride=2)",
    "conv(R(1, 2, 5, 6, dtype='float64'), R(2, 3, 3, 3, dtype='float64', seed=1), transposed=True, dilation=2)",
    # refusals with upstream's messages
    "conv(R(2, 4, 5, 5), R(6, 4, 3, 3), groups=3)",
    "conv(R(2, 4, 5, 5), R(6, 3, 3, 3))",
    "conv(R(2, 4, 5, 5), R(7, 2, 3, 3), groups=2)",
    "conv(R(2, 4, 5, 5), R(6, 4, 7, 7))",
    "conv(R(2, 4, 5), R(6, 4, 7))",
    "conv(R(2, 4, 5, 5), R(6, 4, 3, 3), stride=0)",
    "conv(R(2, 4, 5, 5), R(6, 4, 3, 3), padding=-1)",
    "conv(R(2, 4, 5, 5), R(6, 4, 3, 3), dilation=0)",
    "conv(R(2, 4, 5, 5), R(6, 4, 3, 3), groups=0)",
    "conv(R(2, 4, 5, 5), R(6, 4, 3, 3), stride=[1, 2, 3])",
    "conv(R(2, 4, 5, 5), R(6, 4, 3, 3), R(5))",
    "conv(R(2, 4, 5, 5), R(6, 4, 3, 3, dtype='float64'))",
    "conv(R(2, 4, 5), R(6, 4, 3), transposed=True)",
    "conv(R(2, 4, 5), R(4, 6, 3), transposed=True, stride=2, output_padding=2)",
]


def ours_answers(threads):
    r = run_python(PRELUDE + OURS_OP + "print(json.dumps({c: run(c) for c in %r}))" % (CASES,),
                   env={"ONDREL_NUM_THREADS": str(threads)})
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def results():
    theirs = json.loads(run_oracle(PRELUDE + ORACLE_OP + "print(json.dumps({c: run(c) for c in %r}))" % (CASES,))
                        .strip().splitlines()[-1])
    return theirs, ours_answers(8), ours_answers(1)


def flat(x):
    if isinstance(x, list):
        for y in x:
            yield from flat(y)
    else:
        yield x


TOL = {"torch.float32": (1e-5, 1e-5), "torch.float64": (1e-12, 1e-12), "torch.bfloat16": (1e-2, 2e-2),
       "torch.float16": (2e-3, 2e-3)}


@pytest.mark.parametrize("code", [pytest.param(c, id=c[:90]) for c in CASES])
def test_matches_upstream(results, code):
    theirs, ours, _ = results
    mine = ours[code]
    if isinstance(theirs[code], dict):
        assert mine == theirs[code]
        return
    assert isinstance(mine, list), mine
    assert mine[:2] == theirs[code][:2]
    rel, absolute = TOL[mine[0]]
    a, b = list(flat(mine[2])), list(flat(theirs[code][2]))
    assert len(a) == len(b)
    assert all(abs(x - y) <= absolute + rel * abs(y) for x, y in zip(a, b)), max(abs(x - y) for x, y in zip(a, b))


def test_results_do_not_depend_on_the_thread_count(results):
    _, many, one = results
    assert many == one


OWN = [
    ("conv(R(2, 4, 5, 5), R(6, 4, 3, 3), stride=[1, 2])", "NotImplementedError",
     "aten.convolution.default: an asymmetric stride [1, 2] is not implemented in torch._C shim"),
    ("conv(R(2, 4, 5, 5), R(4, 3, 3, 3), transposed=True, padding=[1, 3])", "NotImplementedError",
     "aten.convolution.default: an asymmetric padding [1, 3] is not implemented"),
    ("conv(R(2, 4, 5, 5), R(4, 3, 3, 3), transposed=True, groups=2)", "NotImplementedError",
     "aten.convolution.default: a grouped 2-D transposed convolution (groups=2) is not implemented"),
    ("conv(R(2, 4, 5, 5, 5), R(6, 4, 3, 3, 3))", "NotImplementedError", "got 5-D"),
    ("conv(R(2, 4, 5, 5), R(6, 4, 3, 3), output_padding=[0, 1])", "NotImplementedError",
     "a non-zero output_padding is only meaningful for a transposed convolution"),
    ("conv(torch.tensor([[[1, 2, 3]]]), torch.tensor([[[1, 1]]]))", "NotImplementedError",
     "only floating-point convolution is implemented in torch._C shim, got Long"),
]


@pytest.mark.parametrize("code,kind,text", [pytest.param(*c, id=c[0][:80]) for c in OWN])
def test_forms_this_module_does_not_compute_are_refused_by_name(code, kind, text):
    r = run_python(PRELUDE + OURS_OP + "print(json.dumps(run(%r)))" % code)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert out["error"] == kind and text in out["msg"], out
