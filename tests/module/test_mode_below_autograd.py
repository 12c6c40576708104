"""A torch-dispatch mode's handler runs below autograd, as upstream's Python
key does: what it computes records no gradient and refuses no leaf write, and
the call is recorded around it. torch.export's fake tensors rely on this."""
import json

import pytest

from conftest import ours_and_oracle_json, run_oracle, run_python

MODE = """
import json, torch
from torch.utils._python_dispatch import TorchDispatchMode
seen = []
class Log(TorchDispatchMode):
    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        out = func(*args, **(kwargs or {}))
        seen.append([out.requires_grad, out.grad_fn is None, torch.is_grad_enabled()])
        return out
w = torch.tensor([[1., 2.], [3., 4.]], requires_grad=True)
with Log():
    y = %s
out = {"inner": seen, "outer": [y.requires_grad, type(y.grad_fn).__name__]}
y.sum().backward()
out["grad"] = w.grad.tolist()
print(json.dumps(out))
"""


@pytest.mark.parametrize("expr", [
    pytest.param("w.t()", id="view"),
    pytest.param("torch.mm(w, w)", id="product"),
    pytest.param("w.neg()", id="unary"),
])
def test_handler_runs_below_autograd(expr):
    ours, upstream = ours_and_oracle_json(MODE % expr)
    assert ours == upstream


def test_leaf_write_in_handler_is_not_refused_but_call_is():
    code = """
import json, torch
from torch.utils._python_dispatch import TorchDispatchMode
class Inner(TorchDispatchMode):
    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        if func is torch.ops.aten.mul.Tensor:
            leaf = torch.zeros(2, requires_grad=True)
            leaf.add_(1)
            return leaf
        return func(*args, **(kwargs or {}))
out = {}
w = torch.ones(2, requires_grad=True)
with Inner():
    r = w * torch.ones(2)
    out["inside"] = [r.tolist(), r.requires_grad]
    try:
        w.add_(1)
        out["outer_write"] = "served"
    except RuntimeError as e:
        out["outer_write"] = str(e)
print(json.dumps(out))
"""
    ours, upstream = ours_and_oracle_json(code)
    assert ours == upstream


EXPORT = """
import json, torch, torch.nn as nn
torch.manual_seed(0)
models = {
    "linear": (nn.Linear(2, 2), torch.randn(3, 2)),
    "mlp": (nn.Sequential(nn.Linear(2, 4), nn.ReLU(), nn.Linear(4, 1)), torch.randn(3, 2)),
    "conv": (nn.Conv2d(1, 2, 3), torch.randn(1, 1, 5, 5)),
    "layer_norm": (nn.LayerNorm(4), torch.randn(2, 4)),
}
out = {}
for name, (m, x) in models.items():
    ep = torch.export.export(m, (x,))
    specs = [(s.kind.name, s.target) for s in ep.graph_signature.input_specs]
    out[name] = [specs, torch.allclose(ep.module()(x), m(x)), list(ep.module()(x).shape)]
print(json.dumps(out))
"""


def test_export_of_modules_with_parameters():
    ours, upstream = ours_and_oracle_json(EXPORT)
    assert ours == upstream


STACK = """
import json, torch
from torch._subclasses.fake_tensor import FakeTensorMode
from torch.utils._python_dispatch import TorchDispatchMode
class L(TorchDispatchMode):
    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        return func(*args, **(kwargs or {}))
C = torch._C
names = lambda: [type(C._get_dispatch_stack_at(i)).__name__ for i in range(C._len_torch_dispatch_stack())]
out = {"empty": names()}
with FakeTensorMode():
    out["fake"] = names()
    with L():
        out["fake_user"] = names()
        popped = [C._pop_torch_dispatch_stack(None) for _ in range(2)]
        out["popped"] = [type(m).__name__ for m in popped] + names()
        try:
            C._pop_torch_dispatch_stack(None)
        except RuntimeError as e:
            out["pop_empty"] = str(e)
        for m in reversed(popped):
            C._push_on_torch_dispatch_stack(m)
        out["restored"] = names()
        try:
            C._get_dispatch_stack_at(5)
        except RuntimeError as e:
            out["too_big"] = str(e)
    with torch.utils._python_dispatch._disable_current_modes():
        out["disabled"] = [names(), C._get_dispatch_mode(C._TorchDispatchModeKey.FAKE) is None,
                           type(torch.ones(2)).__name__]
    out["after"] = names()
print(json.dumps(out))
"""


def test_dispatch_stack_counts_infrastructure_modes_as_upstream():
    # The infrastructure modes sit below the user's; disabling the current modes takes them too.
    ours, upstream = ours_and_oracle_json(STACK)
    assert ours == upstream


def test_dynamic_shapes_refuse_by_name_and_static_draft_export_serves():
    code = """
import json, torch
class M(torch.nn.Module):
    def forward(self, a):
        return (a * 2).sum(0)
x = torch.ones(4, 2)
out = {}
try:
    torch.export.export(M(), (x,), dynamic_shapes={"a": {0: torch.export.Dim("b")}})
    out["dynamic"] = "served"
except NotImplementedError as e:
    out["dynamic"] = str(e).split(" -- ")[0]
ep = torch.export.draft_export(M(), (x,))
out["draft"] = [ep.module()(x).tolist(), [n.op for n in ep.graph.nodes]]
print(json.dumps(out))
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-4000:]
    ours = json.loads(r.stdout.strip().splitlines()[-1])
    assert ours["dynamic"] == "not implemented in torch._C shim: symbolic sizes"
    upstream = json.loads(run_oracle(code).strip().splitlines()[-1])
    assert ours["draft"] == upstream["draft"]
