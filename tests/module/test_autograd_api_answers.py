"""Autograd API answers against upstream: gradients given in another dtype,
writes through .data between forward and backward, requires_grad_ on a
computed tensor, empty batches through attention layers, ignored targets
outside the classes, grad_fn node types, hooks' answers and the layout of a
pooled result that will be differentiated. Each case sets `r` to something
JSON can hold; an exception is described by its type and message."""
import textwrap

import pytest

from conftest import ours_and_oracle_json

PRELUDE = '''
import json, torch, torch.nn as nn, torch.nn.functional as F
def err(f):
    try:
        f()
    except Exception as e:
        return [type(e).__name__, str(e)[:80]]
    return None
def vals(t):
    return None if t is None else [str(t.dtype), list(t.shape), [round(float(v), 5) for v in t.detach().reshape(-1)]]
'''

CASES = [
    pytest.param("x = torch.tensor([[1., 2.], [3., 4.]], dtype=torch.float64, requires_grad=True)\n"
                 "r = [vals(torch.autograd.grad(x @ x, x, g)[0]) for g in\n"
                 "     (torch.ones(2, 2), torch.ones(2, 2, dtype=torch.long), torch.ones(2, 2, dtype=torch.float16))]",
                 id="grad_outputs-of-another-dtype"),
    pytest.param("p = torch.tensor([1., 2., 3.], requires_grad=True)\ny = p * p\np.data.mul_(2)\np.data[0] = 5.\n"
                 "y.sum().backward()\nr = [vals(p.grad), p.data.requires_grad, p.data is p]", id="data-write-before-backward"),
    pytest.param("class Sq(torch.autograd.Function):\n    @staticmethod\n    def forward(ctx, a):\n"
                 "        ctx.save_for_backward(a)\n        return a * a\n    @staticmethod\n    def backward(ctx, g):\n"
                 "        a, = ctx.saved_tensors\n        return 2 * a * g\n"
                 "x = torch.tensor([1., 2., 3.], dtype=torch.float64, requires_grad=True)\ny = Sq.apply(x)\n"
                 "with torch.no_grad():\n    d = x.data\n    d[1] += 1e-6\n    d[1] -= 1e-6\n"
                 "r = [vals(torch.autograd.grad(y.sum(), x)[0])]", id="saved-input-perturbed-through-data"),
    pytest.param("y = torch.ones(3, requires_grad=True)\nz = y * 2\n"
                 "r = [z.requires_grad_(True) is z, z.requires_grad, err(lambda: z.requires_grad_(False))]",
                 id="requires_grad_-on-a-computed-tensor"),
    pytest.param("torch.manual_seed(0)\nm = nn.MultiheadAttention(8, 2, batch_first=True)\n"
                 "q = torch.randn(0, 3, 8, requires_grad=True)\nout, _ = m(q, q, q, need_weights=False)\n"
                 "out.sum().backward()\nr = [list(q.grad.shape), m.in_proj_weight.grad.abs().sum().item()]",
                 id="attention-empty-batch"),
    pytest.param("torch.manual_seed(0)\n"
                 "m = nn.TransformerEncoderLayer(8, 2, dim_feedforward=16, dropout=0.0, batch_first=True)\n"
                 "q = torch.randn(0, 3, 8, requires_grad=True)\nm(q).sum().backward()\n"
                 "r = [list(q.grad.shape), m.linear1.weight.grad.abs().sum().item()]", id="encoder-layer-empty-batch"),
    pytest.param("r = []\nfor red in ('none', 'sum', 'mean'):\n"
                 "    x = torch.tensor([[1., 2., 0.5], [0., 1., 3.], [2., 2., 1.], [1., 0., 0.]], requires_grad=True)\n"
                 "    l = F.cross_entropy(x, torch.tensor([3, 3, 0, 3]), weight=torch.tensor([1., 2., 3.]), ignore_index=3,\n"
                 "                        label_smoothing=0.1, reduction=red)\n"
                 "    l.sum().backward()\n    r.append(vals(x.grad))", id="ignored-targets-outside-the-classes"),
    pytest.param("y = torch.ones(3, requires_grad=True)\n"
                 "r = [isinstance((y * 2).grad_fn, torch.autograd.graph.Node), isinstance(y, torch.autograd.graph.Node),\n"
                 "     isinstance((y * 2).sum().grad_fn, torch.autograd.graph.Node)]", id="grad_fn-is-a-node"),
    pytest.param("y = torch.ones(3, requires_grad=True)\ny.register_hook(lambda g: 1.5)\n"
                 "r = [err(lambda: (y * 2).sum().backward()), y.grad]", id="leaf-hook-returns-a-float"),
    pytest.param("class M(nn.Module):\n    def forward(self, a, b):\n        return a * 2 + b\n"
                 "m, seen = M(), []\n"
                 "m.register_full_backward_hook(lambda mod, gi, go: seen.append([vals(g) for g in gi]))\n"
                 "m(torch.ones(3, requires_grad=True), torch.ones(3)).sum().backward()\nr = seen",
                 id="module-hook-input-without-grad"),
    pytest.param("lin = nn.Linear(3, 3)\nlin.register_full_backward_hook(lambda *a: None)\n"
                 "relu = nn.ReLU(inplace=True)\nrelu.register_full_backward_hook(lambda *a: None)\n"
                 "x = torch.ones(2, 3, requires_grad=True)\n"
                 "r = [err(lambda: nn.Sequential(lin, nn.ReLU(inplace=True))(x)), err(lambda: relu(x * 1)),\n"
                 "     err(lambda: nn.Sequential(lin, nn.ReLU())(x).sum().backward())]",
                 id="inplace-write-into-a-hooked-output"),
    pytest.param("class Dbl(torch.autograd.Function):\n    @staticmethod\n    def forward(ctx, a):\n"
                 "        ctx.mark_dirty(a)\n        return a.mul_(2)\n    @staticmethod\n    def backward(ctx, g):\n"
                 "        return g * 2\n"
                 "class Tail(torch.autograd.Function):\n    @staticmethod\n    def forward(ctx, a):\n        return a[1:]\n"
                 "    @staticmethod\n    def backward(ctx, g):\n        return torch.cat([torch.zeros(1), g])\n"
                 "x = torch.ones(3, requires_grad=True)\n"
                 "r = [err(lambda: Dbl.apply(x * 1).relu_().sum().backward()), vals(x.grad),\n"
                 "     err(lambda: Tail.apply(x * 1).relu_()), err(lambda: Tail.apply(x * 1)[0].relu_()),\n"
                 "     err(lambda: Tail.apply(x * 1).clone().relu_())]", id="inplace-write-into-a-function-view"),
    pytest.param("r = []\nfor rg in (False, True):\n    x = torch.randn(2, 6, 3).transpose(1, 2).requires_grad_(rg)\n"
                 "    r.append([list(f(x).stride()) for f in (lambda t: F.max_pool1d(t, 2), lambda t: F.lp_pool1d(t, 2, 2))])",
                 id="pooled-layout-with-grad"),
]


@pytest.mark.parametrize("program", CASES)
def test_autograd_api_answer_matches_upstream(program):
    ours, oracle = ours_and_oracle_json(PRELUDE + textwrap.dedent(program) + "\nprint(json.dumps(r))\n")
    assert ours == oracle
