"""Scaled dot-product attention (the CPU flash-attention key) against upstream.

Each case runs once under upstream and twice here: on the default path of
engine operations and on the blocked reference kernel. Outputs and
log-sum-exp must agree within the precision of the dtype, and in shape and
strides; refusals must carry upstream's exception type and message.
"""
import json

import pytest

from conftest import run_oracle, run_python
from sine_inputs import SINE_INPUTS

PRELUDE = r'''
import json, math, sys, warnings
warnings.simplefilter("ignore")
import torch

''' + SINE_INPUTS + r'''

def QKV(b, h, l, s, e, dtype="float32", hkv=None, ev=None):
    hkv = h if hkv is None else hkv
    return (R(b, h, l, e, dtype=dtype), R(b, hkv, s, e, dtype=dtype, seed=1),
            R(b, hkv, s, e if ev is None else ev, dtype=dtype, seed=2))

def T(data, dtype="float32"):
    return torch.tensor(data, dtype=getattr(torch, dtype))

NEG = float("-inf")
NAN = float("nan")

def ROWS(t, rows, value=NAN):
    """t with the given rows (second-last axis) set to value."""
    t = t.clone()
    for i in rows:
        t[..., i, :] = value
    return t

def run(code):
    try:
        out, lse = eval(code, globals())
        return [str(out.dtype), [list(out.shape), list(out.stride())], out.tolist(),
                str(lse.dtype), [list(lse.shape), list(lse.stride())], lse.tolist()]
    except Exception as e:
        return {"error": type(e).__name__, "msg": str(e).split("\n")[0]}
'''

OURS_OP = r'''
def attn(*args, **kwargs):
    return torch._C._aten_dispatch("aten._scaled_dot_product_flash_attention_for_cpu.default", *args, **kwargs)
if len(sys.argv) > 1:
    torch._C._shim_sdpa_reference(True)
'''
ORACLE_OP = r'''
def attn(*args, **kwargs):
    return torch.ops.aten._scaled_dot_product_flash_attention_for_cpu.default(*args, **kwargs)
'''

CASES = [
    "attn(*QKV(1, 2, 5, 7, 8))",
    "attn(*QKV(2, 2, 5, 7, 8), is_causal=True)",
    "attn(*QKV(1, 2, 7, 5, 8), is_causal=True)",
    "attn(*QKV(1, 1, 3, 5, 4), is_causal=True)",
    "attn(*QKV(1, 2, 5, 7, 8), attn_mask=R(5, 7, seed=3))",
    "attn(*QKV(2, 2, 5, 7, 8), attn_mask=R(2, 1, 5, 7, seed=3))",
    "attn(*QKV(1, 2, 5, 7, 8), attn_mask=R(1, 1, 1, 7, seed=3), scale=0.25)",
    "attn(*QKV(1, 2, 5, 7, 8), attn_mask=R(5, 7, seed=3), is_causal=True)",
    "attn(*QKV(1, 1, 2, 3, 4), attn_mask=T([[NEG, NEG, NEG], [0.0, NEG, 1.0]]))",
    "attn(*QKV(1, 2, 5, 7, 8), scale=2.0)",
    "attn(*QKV(1, 2, 5, 7, 8), dropout_p=-1.0)",
    "attn(*QKV(2, 1, 3, 4, 5, dtype='float64'), scale=0.3)",
    "attn(*QKV(1, 1, 9, 9, 16, dtype='bfloat16'))",
    "attn(*QKV(1, 1, 9, 9, 3, dtype='float16'), is_causal=True)",
    "attn(*QKV(1, 8, 3, 4, 4, hkv=2))",
    "attn(*QKV(1, 4, 3, 4, 4, hkv=1), is_causal=True)",
    "attn(*QKV(1, 2, 700, 40, 4), is_causal=True)",
    "attn(*QKV(1, 1, 20, 600, 4))",
    # several blocks of query rows, odd lengths, masks with causal cuts
    "attn(*QKV(2, 3, 301, 283, 40), attn_mask=R(301, 283, seed=3), is_causal=True)",
    "attn(*QKV(1, 2, 130, 2000, 8), is_causal=True)",
    "attn(*QKV(2, 2, 257, 129, 24), attn_mask=R(2, 1, 1, 129, seed=3))",
    "attn(*QKV(1, 2, 300, 97, 33, dtype='float64'), attn_mask=R(300, 97, dtype='float64', seed=3), is_causal=True)",
    "attn(*QKV(1, 1, 70, 1000, 5), attn_mask=torch.where(R(70, 1000, seed=3) > 0.9, NEG, 0.0))",
    "attn(*QKV(1, 1, 40, 300, 4), attn_mask=torch.cat([T([[NEG] * 300] * 20), T([[0.0] * 300] * 20)]))",
    # one generated token's query row per head over a cache, on both sides of
    # the size from which the heads are shared among threads
    "attn(*QKV(1, 12, 1, 40, 64))",
    "attn(*QKV(1, 12, 1, 85, 64))",
    "attn(*QKV(1, 12, 1, 86, 64))",
    "attn(*QKV(2, 4, 9, 56, 16), is_causal=True)",
    "attn(*QKV(2, 4, 9, 57, 16), is_causal=True)",
    # heads as strided views of one fused projection; a single query row
    # cut from a longer one, a query row expanded over the sequence
    "attn(R(1, 2, 9, 8)[:, :, 4:5], *QKV(1, 2, 1, 7, 8)[1:])",
    "attn(R(1, 2, 1, 8).expand(1, 2, 5, 8), *QKV(1, 2, 5, 7, 8)[1:], is_causal=True)",
    "attn(*R(2, 5, 3, 2, 8).permute(2, 0, 3, 1, 4).unbind(0))",
    "attn(*R(2, 70, 3, 2, 8).permute(2, 0, 3, 1, 4).unbind(0), is_causal=True)",
    "attn(*R(3, 70, 3, 4, 16).permute(2, 0, 3, 1, 4).unbind(0), is_causal=True, scale=0.3)",
    "attn(*R(1, 40, 3, 3, 8).permute(2, 0, 3, 1, 4).unbind(0), attn_mask=R(40, 40, seed=3))",
    "attn(*R(1, 9, 3, 2, 4, dtype='float64').permute(2, 0, 3, 1, 4).unbind(0), attn_mask=R(9, 9, dtype='float64', seed=3))",
    # infinite scores from an infinite key element
    "attn(R(1, 1, 6, 4), torch.where(torch.arange(36).reshape(1, 1, 9, 4) == 13, float('inf'), "
    "R(1, 1, 9, 4, seed=1)), R(1, 1, 9, 4, seed=2))",
    "attn(R(1, 1, 6, 4), torch.where(torch.arange(36).reshape(1, 1, 9, 4) == 13, float('-inf'), "
    "R(1, 1, 9, 4, seed=1)), R(1, 1, 9, 4, seed=2), is_causal=True)",
    # an infinite score in the exponentials' vector part or in their tail;
    # under the causal cut the last row's block still counts every key
    "attn(torch.ones(1, 1, 2, 2), ROWS(torch.ones(1, 1, 12, 2), [3], float('inf')), R(1, 1, 12, 2, seed=2))",
    "attn(torch.ones(1, 1, 2, 2), ROWS(torch.ones(1, 1, 12, 2), [9], float('inf')), R(1, 1, 12, 2, seed=2))",
    "attn(torch.ones(1, 1, 33, 2), ROWS(torch.ones(1, 1, 40, 2), [32], float('inf')), R(1, 1, 40, 2, seed=2), "
    "is_causal=True)",
] + ["attn(*QKV(1, 2, 6, 5, %d))" % e for e in (1, 2, 3, 4, 5, 7, 16, 64, 100, 128, 256)] + [
    # rows without a score to pick: a NaN query row, a NaN key row under the
    # causal cut, NaN in the mask; below and at one vector of keys
    "attn(ROWS(R(1, 2, 4, 4), [1]), *QKV(1, 2, 4, 7, 4)[1:])",
    "attn(ROWS(R(1, 2, 4, 4), [1]), *QKV(1, 2, 4, 16, 4)[1:])",
    "attn(ROWS(R(1, 1, 4, 4, dtype='float64'), [1]), *QKV(1, 1, 4, 3, 4, dtype='float64')[1:])",
    "attn(ROWS(R(1, 1, 4, 4, dtype='float64'), [1]), *QKV(1, 1, 4, 7, 4, dtype='float64')[1:])",
    "attn(ROWS(R(1, 1, 4, 4, dtype='float64'), [1]), *QKV(1, 1, 4, 8, 4, dtype='float64')[1:])",
    "attn(ROWS(R(1, 1, 4, 4, dtype='bfloat16'), [1]), *QKV(1, 1, 4, 15, 4, dtype='bfloat16')[1:])",
    "attn(R(1, 1, 4, 4), ROWS(R(1, 1, 9, 4, seed=1), [0]), R(1, 1, 9, 4, seed=2), is_causal=True)",
    "attn(R(1, 1, 4, 4), ROWS(R(1, 1, 20, 4, seed=1), [0]), R(1, 1, 20, 4, seed=2), is_causal=True)",
    "attn(ROWS(R(1, 2, 4, 4), [1]), *QKV(1, 2, 4, 7, 4)[1:], attn_mask=R(4, 7, seed=3))",
    "attn(*QKV(1, 2, 4, 7, 4), attn_mask=ROWS(R(4, 7, seed=3), [2]))",
    "attn(*QKV(1, 2, 4, 40, 4), attn_mask=ROWS(R(4, 40, seed=3), [0, 3], NEG), is_causal=True)",
    # refusals
    "attn(*QKV(1, 2, 5, 7, 8, ev=6))",
    "attn(R(1, 2, 5, 8), R(1, 2, 7, 6), R(1, 2, 7, 8))",
    "attn(*QKV(1, 2, 5, 7, 8), dropout_p=0.1)",
    "attn(*QKV(1, 2, 5, 7, 8, dtype='int32'))",
    "attn(R(2, 5, 8), R(2, 7, 8), R(2, 7, 8))",
    "attn(R(1, 2, 5, 8), R(1, 2, 7, 8, dtype='float64'), R(1, 2, 7, 8))",
    "attn(*QKV(1, 2, 5, 7, 8), attn_mask=R(5, 7, dtype='float16'))",
    "attn(*QKV(1, 2, 5, 7, 8), attn_mask=T([[True] * 7] * 5, 'bool'))",
]


def ours_json(script):
    """The last line `script` prints under ours, read as JSON."""
    r = run_python(script)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def answers(code, argv=""):
    r = run_python(PRELUDE + OURS_OP + "print(json.dumps({c: run(c) for c in %r}))" % (CASES,)
                   if not argv else
                   "import sys; sys.argv.append('ref')\n" + PRELUDE + OURS_OP +
                   "print(json.dumps({c: run(c) for c in %r}))" % (CASES,))
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def results():
    theirs = json.loads(run_oracle(PRELUDE + ORACLE_OP + "print(json.dumps({c: run(c) for c in %r}))" % (CASES,))
                        .strip().splitlines()[-1])
    return theirs, answers(CASES), answers(CASES, "ref")


def flat(x):
    if isinstance(x, list):
        for y in x:
            yield from flat(y)
    else:
        yield x


def close(a, b, rel, absolute, vector_width_edges=False):
    """Within tolerance, NaN where the other is. With `vector_width_edges`, a
    part NaN on one side may be 0 or an infinity on the other: upstream's
    answer for a row without a score to pick (a NaN row, a NaN key under the
    causal cut) and for the log-sum-exp of an infinite score is NaN or not by
    whether the keys fill a vector of the processor's width, so no one answer
    holds on every machine there."""
    fa, fb = list(flat(a)), list(flat(b))

    def part(x, y):
        if x == y or (x != x and y != y):
            return True
        if x != x or y != y:
            other = y if x != x else x
            return vector_width_edges and (other == 0 or abs(other) == float("inf"))
        return abs(x - y) <= absolute + rel * abs(y)
    return len(fa) == len(fb) and all(part(x, y) for x, y in zip(fa, fb))


def vector_width_edge(code):
    """Cases with rows without a score to pick or infinite scores."""
    return "ROWS(" in code or "float('inf')" in code or "float('-inf')" in code


TOL = {"torch.float32": (1e-4, 1e-5), "torch.float64": (1e-10, 1e-12), "torch.bfloat16": (2e-2, 1e-2),
       "torch.float16": (2e-3, 1e-3)}


@pytest.mark.parametrize("path", [1, 2], ids=["engine", "reference"])
@pytest.mark.parametrize("code", [pytest.param(c, id=c[:80]) for c in CASES])
def test_matches_upstream(results, code, path):
    theirs, ours = results[0][code], results[path][code]
    if isinstance(theirs, dict):
        assert ours == theirs
        return
    assert isinstance(ours, list), ours
    assert ours[0::3] == theirs[0::3] and ours[1::3] == theirs[1::3]
    edges = vector_width_edge(code)
    rel, absolute = TOL[theirs[0]]
    assert close(ours[2], theirs[2], rel, absolute, edges)
    rel, absolute = TOL[theirs[3]]
    assert close(ours[5], theirs[5], rel, absolute, edges)


# Below a size the heads run in order on the calling thread, from it on they
# are shared among the threads: the bits are the same at every thread count
# on both sides of that size.
THREAD_CASES = [pytest.param(code, id=name) for name, code in {
    "token-cache-40": "attn(*QKV(1, 12, 1, 40, 64))",
    "token-cache-85": "attn(*QKV(1, 12, 1, 85, 64))",
    "token-cache-86": "attn(*QKV(1, 12, 1, 86, 64))",
    "causal-56": "attn(*QKV(2, 4, 9, 56, 16), is_causal=True)",
    "causal-57": "attn(*QKV(2, 4, 9, 57, 16), is_causal=True)",
    "token-mask": "attn(*QKV(1, 12, 1, 40, 64), attn_mask=R(1, 40, seed=3))",
    "long-causal": "attn(*QKV(1, 2, 130, 2000, 8), is_causal=True)",
}.items()]


@pytest.fixture(scope="module")
def thread_bits():
    return ours_json(PRELUDE + OURS_OP + r'''
def bits(code):
    out, lse = eval(code, globals())
    return [out.contiguous().view(torch.int32).flatten().tolist(), lse.contiguous().view(torch.int32).flatten().tolist()]
res = {}
for n in (1, 3, 8):
    torch.set_num_threads(n)
    res[n] = {c: bits(c) for c in %r}
print(json.dumps(res))
''' % ([p.values[0] for p in THREAD_CASES],))


@pytest.mark.parametrize("code", THREAD_CASES)
def test_same_bits_at_every_thread_count(thread_bits, code):
    one = thread_bits["1"][code]
    assert thread_bits["3"][code] == one
    assert thread_bits["8"][code] == one


def test_reference_switch_reports_and_swaps():
    r = run_python("import warnings; warnings.simplefilter('ignore')\nimport torch\n"
                   "f = torch._C._shim_sdpa_reference\n"
                   "print([f(), f(True), f(), f(False), f()])")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().splitlines()[-1] == "[False, False, True, True, False]"


def test_head_counts_that_do_not_divide_are_refused():
    r = run_python(PRELUDE + OURS_OP + "print(json.dumps(run('attn(*QKV(1, 8, 3, 4, 4, hkv=3))')))")
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert out["error"] == "NotImplementedError"
    assert "grouped-query attention with 8 query heads and 3 key/value heads" in out["msg"]


# Through torch.nn.functional with the three gradients: upstream takes the
# fused kernel or composes the math backend (value head size of its own, one
# key/value head broadcast), and the two disagree on rows of NaN scores.
GRAD_PRELUDE = PRELUDE + r'''
def sdpa(q, k, v, **kwargs):
    q, k, v = (t.detach().clone().requires_grad_() for t in (q, k, v))
    o = torch.nn.functional.scaled_dot_product_attention(q, k, v, **kwargs)
    (o * R(*o.shape, dtype=str(o.dtype)[6:], seed=9)).sum().backward()
    return [str(o.dtype), list(o.shape), o.tolist(), q.grad.tolist(), k.grad.tolist(), v.grad.tolist()]

# The heads of one fused projection (x -> q, k, v as strided views of x's
# gradient-taking result), as a decoder block splits them: the gradient of x,
# and the head gradients' strides.
def projected(b, t, h, e, dtype="float32", **kwargs):
    x = R(b, t, 3 * h * e, dtype=dtype, seed=4).requires_grad_()
    q, k, v = (p.view(b, t, h, e).transpose(1, 2) for p in (x * 1).split(h * e, dim=2))
    o = torch.nn.functional.scaled_dot_product_attention(q, k, v, **kwargs)
    grads = torch.autograd.grad((o * R(*o.shape, dtype=dtype, seed=9)).sum(), (q, k, v, x))
    return [str(o.dtype), [list(o.shape)] + [list(g.stride()) for g in grads], o.tolist(), grads[3].tolist()]

def run_grad(code):
    try:
        return eval(code, globals())
    except Exception as e:
        return {"error": type(e).__name__, "msg": str(e).split("\n")[0]}
'''

BOOL_ROW_OFF = "ROWS(torch.ones(16, 16, dtype=torch.bool), [3], False)"
GRAD_CASES = [
    pytest.param("sdpa(*QKV(2, 4, 16, 16, 8, ev=12))", id="value-head-12"),
    pytest.param("sdpa(*QKV(2, 4, 16, 16, 8, ev=12), is_causal=True)", id="value-head-12-causal"),
    pytest.param("sdpa(*QKV(2, 4, 16, 16, 8, ev=12), attn_mask=R(16, 16, seed=3))", id="value-head-12-float-mask"),
    pytest.param("sdpa(*QKV(2, 4, 16, 16, 8, ev=12), attn_mask=" + BOOL_ROW_OFF + ")", id="value-head-12-bool-row-off"),
    pytest.param("sdpa(*QKV(1, 2, 9, 20, 8, ev=3), dropout_p=0.0, scale=0.5)", id="value-head-3-dropout-0"),
    pytest.param("sdpa(*QKV(2, 4, 16, 16, 8, dtype='float64', ev=12), is_causal=True)", id="value-head-12-f64-causal"),
    pytest.param("sdpa(*QKV(1, 2, 6, 9, 4, dtype='float64', ev=7), attn_mask=R(6, 9, dtype='float64', seed=3))",
                 id="value-head-7-f64-mask"),
    pytest.param("sdpa(*QKV(2, 2, 100, 100, 16), is_causal=True)", id="fused-causal-blocks-of-32"),
    pytest.param("sdpa(*QKV(1, 2, 300, 280, 8, dtype='float64'), is_causal=True)", id="fused-causal-blocks-of-64-f64"),
    pytest.param("sdpa(*QKV(1, 2, 16, 16, 8), attn_mask=" + BOOL_ROW_OFF + ")", id="fused-bool-row-off"),
    pytest.param("sdpa(*QKV(1, 2, 4, 40, 8), attn_mask=ROWS(torch.zeros(4, 40), [1], NEG))", id="fused-float-row-off"),
    pytest.param("sdpa(ROWS(R(1, 2, 4, 8), [1]), *QKV(1, 2, 4, 7, 8)[1:])", id="fused-nan-row-short"),
    pytest.param("sdpa(ROWS(R(1, 2, 4, 8), [1]), *QKV(1, 2, 4, 16, 8)[1:])", id="fused-nan-row-long"),
    pytest.param("sdpa(ROWS(R(1, 1, 4, 8, dtype='float64'), [1]), *QKV(1, 1, 4, 7, 8, dtype='float64')[1:])",
                 id="fused-nan-row-short-f64"),
    pytest.param("sdpa(R(1, 1, 4, 4), ROWS(R(1, 1, 9, 4, seed=1), [0]), R(1, 1, 9, 4, seed=2), is_causal=True)",
                 id="fused-nan-key-causal"),
    pytest.param("sdpa(ROWS(R(1, 2, 4, 8), [1]), *QKV(1, 2, 4, 7, 8)[1:], attn_mask=torch.zeros(4, 7))",
                 id="fused-nan-row-mask"),
    pytest.param("sdpa(ROWS(R(1, 2, 4, 8), [1]), *QKV(1, 2, 4, 7, 8, ev=5)[1:])", id="math-nan-row"),
    pytest.param("sdpa(*QKV(1, 2, 4, 7, 8, ev=5), attn_mask=ROWS(torch.ones(4, 7, dtype=torch.bool), [2], False))",
                 id="math-bool-row-off"),
    pytest.param("sdpa(ROWS(R(1, 2, 4, 8), [1]), *QKV(1, 2, 4, 7, 8, hkv=1)[1:])", id="math-broadcast-kv-nan-row"),
    pytest.param("sdpa(R(1, 2, 3, 2), R(1, 2, 5, 3, seed=1), R(1, 2, 5, 2, seed=2))", id="math-key-head-differs"),
    pytest.param("projected(2, 40, 4, 8, is_causal=True)", id="projection-heads-causal"),
    pytest.param("projected(1, 7, 3, 5)", id="projection-heads"),
    pytest.param("projected(2, 9, 2, 4, dtype='float64', is_causal=True)", id="projection-heads-f64-causal"),
]


@pytest.fixture(scope="module")
def grad_results():
    codes = [p.values[0] for p in GRAD_CASES]
    script = GRAD_PRELUDE + "print(json.dumps({c: run_grad(c) for c in %r}))" % (codes,)
    theirs = json.loads(run_oracle(script).strip().splitlines()[-1])
    return theirs, ours_json(script)


@pytest.mark.parametrize("code", GRAD_CASES)
def test_functional_and_gradients_match_upstream(grad_results, code):
    theirs, ours = grad_results[0][code], grad_results[1][code]
    if isinstance(theirs, dict):
        assert ours == theirs
        return
    assert isinstance(ours, list), ours
    assert ours[:2] == theirs[:2]
    rel, absolute = TOL[theirs[0]]
    for mine, want in zip(ours[2:], theirs[2:]):
        assert close(mine, want, rel, absolute, vector_width_edge(code))
