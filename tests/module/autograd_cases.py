"""Shared machinery of the autograd tests: cases written once, run under
upstream torch and under ours in one subprocess per side, answers compared.

A case is Python source that sets `result`; `encode` turns tensors into
(dtype, shape, values) and exceptions into (type, message).
"""
import json
import math
import textwrap

from conftest import run_oracle, run_python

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

def run_case(src):
    scope = {"torch": torch, "grads": grads}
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
        return not str(e).startswith("aten op not implemented")
    except Exception:
        pass
    return True

out["__implemented__"] = [k for k, src in PROBES if _built(k, src)]
print("@@" + json.dumps(out))
'''


# How to call each operator key a case may need, to learn whether it is built.
PROBES = [
    ("aten.neg.default", "op(t)"), ("aten.exp.default", "op(t)"), ("aten.log.default", "op(t)"),
    ("aten.sin.default", "op(t)"), ("aten.cos.default", "op(t)"), ("aten.sqrt.default", "op(t)"),
    ("aten.rsqrt.default", "op(t)"), ("aten.tanh.default", "op(t)"), ("aten.sigmoid.default", "op(t)"),
    ("aten.relu.default", "op(t)"), ("aten.silu.default", "op(t)"), ("aten.gelu.default", "op(t)"),
    ("aten.erf.default", "op(t)"), ("aten.pow.Tensor_Scalar", "op(t, 2.0)"), ("aten.gt.Scalar", "op(t, 0.0)"),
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
