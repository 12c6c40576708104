"""The operator calls a backward makes for its derivative rules take a short
road past the door only when nothing could see them there: with a dispatch
mode active during the backward, or an operand of a tensor subclass, every
step still takes the door, and the gradients keep their
bits, types and layouts -- the same as upstream's."""
import pytest

from conftest import hex_floats_close, ours_and_oracle_json

PRELUDE = """
import json, torch
import torch.nn.functional as F
from torch.utils._python_dispatch import TorchDispatchMode
seen = []
class Log(TorchDispatchMode):
    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        seen.append(func.__name__)
        return func(*args, **(kwargs or {}))
class Sub(torch.Tensor):
    pass
def bits(t):
    return [type(t).__name__, str(t.dtype), list(t.shape), list(t.stride()),
            [float.hex(v) for v in t.detach().flatten().tolist()]]
torch.manual_seed(0)
g = torch.Generator().manual_seed(3)
x = torch.randn(6, 4, generator=g, dtype=torch.float64)
lin = torch.nn.Linear(4, 3).double()
target = torch.randn(6, 3, generator=g, dtype=torch.float64)
"""

# Each body leaves `grads` (tensors) and `extra` (facts to compare).
BODIES = {
    # the plain case: the short road, bit for bit as before
    "plain": "loss = F.mse_loss(lin(x), target)\nloss.backward()\n"
             "grads, extra = [lin.weight.grad, lin.bias.grad], []",
    # a mode entered around the backward sees the rules' calls
    "mode_around_backward": "loss = F.mse_loss(lin.weight.t().__rmatmul__(x) * 0.5, target)\n"
                            "with Log():\n    loss.backward()\n"
                            "grads = [lin.weight.grad]\n"
                            "extra = sorted(set(seen) & {'mm.default', 't.default', 'mul.Tensor'})",
    # a leaf of a plain subclass: its __torch_function__ is not switched off
    "subclass_leaf": "w = torch.randn(4, 3, generator=g, dtype=torch.float64).as_subclass(Sub).requires_grad_()\n"
                     "((x @ w) * 2.0 - target).pow(2).mean().backward()\n"
                     "grads, extra = [w.grad], []",
    # a parameter of float32 under a mode, several uses summed
    "mode_summed_uses": "p = torch.nn.Parameter(torch.randn(5, generator=g))\n"
                        "loss = (p * p).sum() + (p.exp() / 3.0).sum() + p.sum()\n"
                        "with Log():\n    loss.backward()\n"
                        "grads, extra = [p.grad], sorted(set(seen) & {'mul.Tensor'})",
    # a weight's gradient formed as the transpose of a product (a view of a
    # value the backward made) becomes .grad as it is: no copy under the mode
    "weight_grad_kept_as_made": "model = torch.nn.Sequential(torch.nn.Linear(4, 5), torch.nn.ReLU(), torch.nn.Linear(5, 3)).double()\n"
                                "loss = F.mse_loss(model(x), target)\n"
                                "with Log():\n    loss.backward()\n"
                                "grads = [model[0].weight.grad, model[2].weight.grad]\n"
                                "extra = sorted(n for n in set(seen) if 'clone' in n or 'copy' in n or 'contiguous' in n)\n"
                                "extra += [model[0].weight.grad._base is None]",
}

EPILOGUE = "\nprint(json.dumps({'grads': [bits(t) for t in grads], 'extra': extra}))\n"

# The cases whose gradients upstream computes with the same bits on every
# x86 instruction set (element-wise float32 work): compared bit for bit.
# The others sum float64 products through its BLAS, whose last bits follow
# the processor: between its AVX-512, AVX2 and SSE4.2 kernels
# (MKL_ENABLE_INSTRUCTIONS) their gradients here differ by up to 5.3e-16 of
# the value (2-3 ulp), so they are compared within 1e-14 of the larger
# magnitude (or of 1), and their types, dtypes, shapes and strides exactly.
SAME_BITS_EVERYWHERE = {"mode_summed_uses"}
FLOAT64_SPREAD = 1e-14


@pytest.mark.parametrize("name", sorted(BODIES))
def test_rule_calls_match_upstream(name):
    ours, upstream = ours_and_oracle_json(PRELUDE + BODIES[name] + EPILOGUE)
    if name in SAME_BITS_EVERYWHERE:
        assert ours == upstream
        return
    assert ours["extra"] == upstream["extra"]
    assert [g[:4] for g in ours["grads"]] == [g[:4] for g in upstream["grads"]]
    assert hex_floats_close([g[4] for g in ours["grads"]], [g[4] for g in upstream["grads"]], FLOAT64_SPREAD), \
        (ours["grads"], upstream["grads"])
