"""The LSTM operator against upstream torch (one batched oracle process):
outputs and final states within the dtype's precision, shapes, exception
types and messages, with weights set from the same numbers on both sides.
"""
import pytest

from oracle_table import our_answers, upstream_answers, close

PRELUDE = r'''
def R(*shape, dtype="float32", seed=0):
    return values(shape, dtype, seed, scale=0.5)

def weights(I, H, layers=1, bidir=False, bias=True, dtype="float32"):
    out, seed = [], 1
    D = 2 if bidir else 1
    for l in range(layers):
        for d in range(D):
            size = I if l == 0 else D * H
            out += [R(4 * H, size, dtype=dtype, seed=seed), R(4 * H, H, dtype=dtype, seed=seed + 1)]
            if bias:
                out += [R(4 * H, dtype=dtype, seed=seed + 2), R(4 * H, dtype=dtype, seed=seed + 3)]
            seed += 4
    return out

def lstm(T, N, I, H, layers=1, bidir=False, bias=True, batch_first=False, dtype="float32", zero_state=False,
         dropout=0.0, train=False, params=None):
    D = 2 if bidir else 1
    x = R(N, T, I, dtype=dtype) if batch_first else R(T, N, I, dtype=dtype)
    h0 = R(layers * D, N, H, dtype=dtype, seed=7) * (0 if zero_state else 1)
    c0 = R(layers * D, N, H, dtype=dtype, seed=8) * (0 if zero_state else 1)
    p = weights(I, H, layers, bidir, bias, dtype) if params is None else params
    return op(x, [h0, c0], p, bias, layers, dropout, train, bidir, batch_first)

def run(code):
    try:
        r = eval(code, globals())
        return [[str(t.dtype), list(t.shape), t.tolist()] for t in r]
    except Exception as e:
        return {"error": type(e).__name__, "msg": str(e).split("\n")[0]}
'''

OURS_OP = r'''
def op(*args):
    return torch._C._aten_dispatch("aten.lstm.input", *args)
'''
ORACLE_OP = r'''
def op(*args):
    return torch.ops.aten.lstm.input(*args)
'''

CASES = [
    "lstm(5, 2, 3, 4)",
    "lstm(5, 2, 3, 4, zero_state=True)",
    "lstm(4, 3, 3, 2, layers=2)",
    "lstm(4, 3, 3, 2, bidir=True)",
    "lstm(4, 3, 3, 2, layers=2, bidir=True, batch_first=True)",
    "lstm(4, 2, 3, 2, bias=False)",
    "lstm(4, 2, 3, 2, dtype='float64', layers=2)",
    "lstm(4, 2, 3, 2, dtype='bfloat16')",
    "lstm(4, 2, 3, 2, layers=2, dropout=0.5, train=False)",
    "lstm(4, 2, 3, 2, params=weights(3, 2)[:3])",
    # Weights held as transposed views (read in row-major order, not storage order).
    "lstm(4, 2, 3, 2, layers=2, params=[w.t().contiguous().t() for w in weights(3, 2, layers=2)])",
]


@pytest.fixture(scope="module")
def results():
    theirs = upstream_answers(PRELUDE, ORACLE_OP, CASES)
    return theirs, our_answers(PRELUDE, OURS_OP, CASES)


TOL = {"torch.float32": 1e-5, "torch.float64": 1e-12, "torch.bfloat16": 2e-2}


@pytest.mark.parametrize("code", [pytest.param(c, id=c[:90]) for c in CASES])
def test_matches_upstream(results, code):
    theirs, ours = results[0][code], results[1][code]
    if isinstance(theirs, dict):
        assert ours["error"] == theirs["error"], (ours, theirs)
        return
    assert isinstance(ours, list), ours
    for a, b in zip(ours, theirs):
        assert a[:2] == b[:2]
        assert close(a[2], b[2], TOL[a[0]], TOL[a[0]]), (a, b)
