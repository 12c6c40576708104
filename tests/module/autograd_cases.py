"""Shared machinery of the autograd tests: cases written once, run under
upstream torch and under ours in one subprocess per side, answers compared.

A case is Python source that sets `result`; `encode` turns tensors into
(dtype, shape, values) and exceptions into (type, message).
"""
import json
import math
import textwrap

from conftest import run_oracle, run_python

# Source of a helper the in-process test bodies use: fn() must raise `kind`
# with a message equal to (exact) or starting with `text`.
RAISES = """
def raises(fn, kind, text, exact=False):
    try:
        fn()
    except kind as e:
        assert (str(e) == text) if exact else str(e).startswith(text), str(e)
    else:
        raise AssertionError("no " + kind.__name__ + ": " + text)
"""

PRELUDE = r'''
import json, math, sys, warnings
warnings.simplefilter("ignore")
import torch

def encode(v):
    if isinstance(v, torch.Tensor):
        return {"dtype": str(v.dtype), "shape": list(v.shape), "values": encode(v.tolist())}
    if isinstance(v, (list, tuple)):
        return [encode(x) for x in v]
    if isinstance(v, dict):
        return {k: encode(x) for k, x in v.items()}
    if isinstance(v, float) and not math.isfinite(v):
        return repr(v)
    return v

def grads(out, inputs, seed=None):
    return torch.autograd.grad(out, inputs, seed, allow_unused=True)

def V(*shape, seed=0, lo=-2.0, hi=2.0, dtype=None):
    """A deterministic tensor of the shape, its values spread over [lo, hi)."""
    n = 1
    for d in shape:
        n *= d
    vals = [lo + (hi - lo) * (((i + 1) * 0.6180339887498949 + seed * 0.4142135623730951) % 1.0) for i in range(n)]
    it = iter(vals)
    def build(dims):
        if not dims:
            return next(it)
        return [build(dims[1:]) for _ in range(dims[0])]
    return torch.tensor(build(list(shape)), dtype=dtype)

def seed_like(out, seed=7):
    return V(*out.shape, seed=seed, dtype=out.dtype)

def check(f, *inputs, seed=7):
    """Gradients of f at the inputs (leaves that require grad) with a fixed seed."""
    xs = [x.requires_grad_(True) if x.dtype.is_floating_point else x for x in inputs]
    out = f(*xs)
    if isinstance(out, (tuple, list)):
        out = out[0]
    wanted = [x for x in xs if x.requires_grad]
    return [out] + list(grads(out, wanted, seed_like(out, seed)))

def fd_check(f, *inputs, eps=1e-6):
    """Largest gap between the analytic float64 gradients and central differences."""
    xs = [torch.tensor(x.tolist(), dtype=torch.float64) for x in inputs]
    analytic = check(f, *xs)[1:]
    out = f(*[torch.tensor(x.tolist(), dtype=torch.float64) for x in xs])
    w = seed_like(out if not isinstance(out, (tuple, list)) else out[0]).tolist()
    def flat(v):
        return [e for row in v for e in flat(row)] if isinstance(v, list) else [v]
    wf = flat(w)
    def value(args):
        o = f(*args)
        o = o[0] if isinstance(o, (tuple, list)) else o
        return sum(a * b for a, b in zip(flat(o.tolist()), wf))
    worst = 0.0
    for k, x in enumerate(xs):
        base = flat(x.tolist())
        got = flat(analytic[k].tolist())
        for j in range(len(base)):
            def at(delta):
                v = list(base)
                v[j] += delta
                it = iter(v)
                def build(dims):
                    if not dims:
                        return next(it)
                    return [build(dims[1:]) for _ in range(dims[0])]
                args = [torch.tensor(build(list(y.shape)), dtype=torch.float64) if i == k else
                        torch.tensor(y.tolist(), dtype=torch.float64) for i, y in enumerate(xs)]
                return value(args)
            numeric = (at(eps) - at(-eps)) / (2 * eps)
            worst = max(worst, abs(numeric - got[j]) / max(1.0, abs(numeric)))
    return worst

def run_case(src):
    scope = {"torch": torch, "F": torch.nn.functional, "grads": grads, "V": V, "check": check, "fd_check": fd_check, "seed_like": seed_like}
    try:
        exec(src, scope)
        return {"ok": encode(scope.get("result"))}
    except Exception as e:
        return {"error": [type(e).__name__, str(e)]}

out = {}
for name, src in CASES:
    out[name] = run_case(src)
    torch._C._eager_reset() if hasattr(torch._C, "_eager_reset") else None
def _built(key, src):
    try:
        eval(src, {"torch": torch, "op": lambda *a, **k: torch._C._aten_dispatch(key, *a, **k),
                   "t": torch.tensor([[1., -2.], [3., 4.]]), "i": torch.tensor([1, 0])})
    except NotImplementedError as e:
        return not str(e).startswith(("aten op not implemented", "not implemented in torch._C shim: torch."))
    except Exception:
        pass
    return True

out["__implemented__"] = [k for k, src in PROBES if _built(k, src)]
print("@@" + json.dumps(out))
'''


# How to call each operator key a case may need, to learn whether it is built.
PROBES = [
    ("torch._C._nn.silu", "torch._C._nn.silu(t)"),
    ("torch._C._nn.gelu", "torch._C._nn.gelu(t)"),
    ("torch._C._nn.linear", "torch._C._nn.linear(t, t)"),
    ("torch._C._nn.pad", "torch._C._nn.pad(t, [1, 1])"),
    ("torch._C._nn.avg_pool2d", "torch._C._nn.avg_pool2d(t[None], 1)"),
    ("torch._C._nn.adaptive_avg_pool2d", "torch._C._nn.adaptive_avg_pool2d(t[None], 1)"),
    ("torch._C._nn.scaled_dot_product_attention",
     "torch._C._nn.scaled_dot_product_attention(t[None, None], t[None, None], t[None, None])"),
    ("torch.conv1d", "torch.conv1d(t[None], t[None])"),
    ("torch.conv2d", "torch.conv2d(t[None, None], t[None, None])"),
    ("aten.neg.default", "op(t)"), ("aten.exp.default", "op(t)"), ("aten.log.default", "op(t)"),
    ("aten.sin.default", "op(t)"), ("aten.cos.default", "op(t)"), ("aten.sqrt.default", "op(t)"),
    ("aten.rsqrt.default", "op(t)"), ("aten.tanh.default", "op(t)"), ("aten.sigmoid.default", "op(t)"),
    ("aten.relu.default", "op(t)"), ("aten.silu.default", "op(t)"), ("aten.gelu.default", "op(t)"),
    ("aten.erf.default", "op(t)"), ("aten.pow.Tensor_Scalar", "op(t, 2.0)"), ("aten.rsub.Scalar", "op(t, 1.0)"), ("aten.gt.Scalar", "op(t, 0.0)"),
    ("aten.le.Scalar", "op(t, 0.0)"), ("aten.where.ScalarSelf", "op(torch.tensor([True, False]), 0.0, t)"),
    ("aten.ne.Scalar", "op(t, 0.0)"), ("aten.eq.Scalar", "op(t, 0.0)"),
    ("aten.where.self", "op(torch.tensor([True, False]), t, t)"),
    ("aten.where.ScalarOther", "op(torch.tensor([True, False]), t, 0.0)"),
    ("aten.masked_fill.Scalar", "op(t, torch.tensor([True, False]), 0.0)"),
    ("aten.zeros_like.default", "op(t)"), ("aten.ones_like.default", "op(t)"),
    ("aten.zeros.default", "op([2])"), ("aten.ones.default", "op([2])"),
    ("aten.sum.dim_IntList", "op(t, [0], False)"), ("aten.sum.default", "op(t)"), ("aten.mean.default", "op(t)"),
    ("aten.mean.dim", "op(t, [0])"), ("aten.reshape.default", "op(t, [4])"), ("aten.expand.default", "op(t, [2, 2])"),
    ("aten.view.default", "op(t, [4])"), ("aten.t.default", "op(t)"), ("aten.transpose.int", "op(t, 0, 1)"),
    ("aten.permute.default", "op(t, [1, 0])"), ("aten.unsqueeze.default", "op(t, 0)"),
    ("aten.squeeze.dim", "op(t, 0)"), ("aten.select.int", "op(t, 0, 1)"), ("aten.slice.Tensor", "op(t, 0, 0, 1, 1)"),
    ("aten.split.Tensor", "op(t, 1)"), ("aten.cat.default", "op([t, t])"),
    ("aten.constant_pad_nd.default", "op(t, [1, 1], 0.0)"), ("aten.contiguous.default", "op(t)"),
    ("aten.clone.default", "op(t)"), ("aten.detach.default", "op(t)"), ("aten.alias.default", "op(t)"),
    ("aten._to_copy.default", "op(t, dtype=torch.float64)"), ("aten.mm.default", "op(t, t)"),
    ("aten.bmm.default", "op(t[None] if False else torch.tensor([[[1., 2.]]]), torch.tensor([[[1.], [2.]]]))"),
    ("aten.matmul.default", "op(t, t)"), ("aten.addmm.default", "op(t, t, t)"),
    ("aten._softmax.default", "op(t, -1, False)"), ("aten._log_softmax.default", "op(t, -1, False)"),
    ("aten._safe_softmax.default", "op(t, -1)"), ("aten.tril.default", "op(t)"),
    ("aten.index.Tensor", "op(t, [i])"), ("aten.scatter.src", "op(t, 1, torch.tensor([[0], [1]]), t)"),
    ("aten.clamp.default", "op(i, 0, None)"), ("aten.index_put_.default", "op(t.clone(), [i], t, True)"),
    ("aten.nll_loss_forward.default", "op(t, i, None, 1, -100)"),
    ("aten.native_layer_norm.default", "op(t, [2], None, None, 1e-5)"),
    ("aten.embedding.default", "op(t, i)"),
    ("aten.convolution.default", "op(torch.tensor([[[1., 2.]]]), torch.tensor([[[1.]]]), None, [1], [0], [1], "
                                 "False, [0], 1)"),
    ("aten.native_batch_norm.default", "op(torch.tensor([[1.], [2.]]), None, None, None, None, True, 0.1, 1e-5)"),
    ("aten.avg_pool2d.default", "op(torch.tensor([[[[1., 2.], [3., 4.]]]]), [2])"),
    ("aten.adaptive_avg_pool2d.default", "op(torch.tensor([[[[1., 2.], [3., 4.]]]]), [1])"),
    ("aten.native_dropout.default", "op(t, 0.5, True)"),
    ("aten._scaled_dot_product_flash_attention_for_cpu.default",
     "op(torch.tensor([[[[1., 2.]]]]), torch.tensor([[[[1., 2.]]]]), torch.tensor([[[[1., 2.]]]]))"),
]


def run_cases(cases, oracle=True):
    """{name: answer} for cases [(name, src)] under ours, and under upstream when asked."""
    code = ("CASES = " + repr([(n, textwrap.dedent(s)) for n, s in cases]) + "\nPROBES = " + repr(PROBES) + "\n" +
            PRELUDE)
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-4000:]
    ours = json.loads(r.stdout.split("@@", 1)[1])
    theirs = None
    if oracle:
        theirs = json.loads(run_oracle(code.replace('torch._C._eager_reset() if hasattr(torch._C, "_eager_reset") '
                                                    'else None', "None")).split("@@", 1)[1])
    return ours, theirs


def upstream_case_table(cases):
    """The module-scoped `answers` fixture (every case under ours and under
    upstream) and the test comparing each case's answer, error type
    included; a test module binds them to its own names:
        answers, test_against_upstream = upstream_case_table(CASES)"""
    import pytest

    @pytest.fixture(scope="module", name="answers")
    def answers_fixture():
        return run_cases(cases)

    @pytest.mark.parametrize("name", [pytest.param(n, id=n) for n, _ in cases])
    def test_against_upstream(answers, name):
        ours, theirs = answers
        a, b = ours[name], theirs[name]
        if "error" in b:
            assert "error" in a and a["error"][0] == b["error"][0], (a, b)
            return
        assert "ok" in a, a
        assert close(a["ok"], b["ok"]), (a, b)

    return answers_fixture, test_against_upstream


def close(a, b, rtol=1e-5, atol=1e-6):
    """Structural equality with a float tolerance."""
    if isinstance(a, float) or isinstance(b, float):
        if isinstance(a, str) or isinstance(b, str):
            return a == b
        return math.isclose(a, b, rel_tol=rtol, abs_tol=atol)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(close(x, y, rtol, atol) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(close(a[k], b[k], rtol, atol) for k in a)
    return a == b


def skip_unless_implemented(ours, keys):
    """Skips when one of the operator keys a case needs has not landed in this build."""
    import pytest
    absent = [k for k in keys if k not in set(ours["__implemented__"])]
    if absent:
        pytest.skip("operators not built yet: " + ", ".join(absent))


# Refusals of operators or bindings this build does not carry yet (not of the tape).
NOT_BUILT = ("aten op not implemented in torch._C shim", "not implemented in torch._C shim:")


def skip_if_not_built(answer):
    """Skips a case whose answer is the refusal of a binding or operator not built yet."""
    import pytest
    err = answer.get("error")
    if err and (err[0] == "NotImplementedError" and err[1].startswith(NOT_BUILT) or
                err[0] == "AttributeError" and "'_Unimplemented'" in err[1]):
        pytest.skip("not built yet: " + err[1][:200])
