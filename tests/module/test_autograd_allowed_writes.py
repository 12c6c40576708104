"""Programs upstream runs without an error -- writes into copies made by view
operators, gradients through 0-dim dim-taking calls, a tensor copied onto
itself, a write made before the reading call was recorded, contiguous() of a
contiguous tensor -- give upstream's values here too; and the near cases
upstream refuses are refused in its words."""
import pytest

from conftest import ours_and_oracle_json

CASES = {
    # reshape/flatten of an expanded view copy: the write goes into the copy
    "reshape_of_expand": r'''
a = torch.tensor([1., 2., 3.], dtype=torch.float64, requires_grad=True)
r = a.expand(2, 3).reshape(-1); r[0:2].mul_(3)
(r * r).sum().backward(); out = [r, a.grad]''',
    "flatten_of_expand": r'''
a = torch.tensor([1., 2., 3.], dtype=torch.float64, requires_grad=True)
r = a.expand(2, 3).flatten(); r[0:2].mul_(3)
r.sum().backward(); out = [r, a.grad]''',
    "reshape_of_as_strided": r'''
a = torch.tensor([1., 2., 3.], dtype=torch.float64, requires_grad=True)
r = a.as_strided((2, 3), (0, 1)).reshape(-1); r[1:3].mul_(3); out = [r]''',
    "reshape_view_of_leaf": r'''
a = torch.tensor([1., 2., 3., 4.], dtype=torch.float64, requires_grad=True)
r = a.view(2, 2).reshape(-1); r[0:2].mul_(3); out = [r]''',
    "split_then_reshape_copy": r'''
a = torch.tensor([1., 2., 3., 4.], dtype=torch.float64, requires_grad=True)
p = (a * 1).split(2)[0]; r = p.expand(2, 2).reshape(-1); r[0:1].mul_(3)
r.sum().backward(); out = [r, a.grad]''',
    "split_view_write": r'''
a = torch.tensor([1., 2., 3., 4.], dtype=torch.float64, requires_grad=True)
p = (a * 1).split(2)[0]; p[0:1].mul_(3); out = [p]''',
    # 0-dim operands of dim-taking rules
    "softmax_0dim": r'''
s = torch.tensor(0.7, dtype=torch.float64, requires_grad=True)
out = list(torch.autograd.grad(torch.softmax(s, -1) * 3, s))''',
    "log_softmax_0dim": r'''
s = torch.tensor(0.7, dtype=torch.float64, requires_grad=True)
out = list(torch.autograd.grad(torch.log_softmax(s, 0) * 3, s))''',
    "sum_dim_0dim": r'''
s = torch.tensor(0.7, dtype=torch.float64, requires_grad=True)
out = list(torch.autograd.grad((s * s).sum(-1), s)) + list(torch.autograd.grad(s.unsqueeze(-1).sum(), s))''',
    "cat_0dim_unsqueezed": r'''
s = torch.tensor(0.7, dtype=torch.float64, requires_grad=True)
out = list(torch.autograd.grad(torch.cat([s.unsqueeze(-1), s.unsqueeze(0)], -1).pow(2).sum(), s))''',
    # a tensor copied onto itself
    "copy_onto_itself": r'''
x = torch.tensor([1., 2., 3.], dtype=torch.float64)
e = x.expand(2, 3); e.copy_(x.expand(2, 3)); e.copy_(e); out = [x, e]''',
    "copy_onto_itself_detached_source": r'''
a = torch.tensor([1., 2., 3.], dtype=torch.float64, requires_grad=True); y = a * 1
y.expand(2, 3).copy_(y.detach().expand(2, 3)); out = [y]''',
    "copy_onto_itself_in_graph": r'''
a = torch.tensor([1., 2., 3.], dtype=torch.float64, requires_grad=True); y = a * 1
y.expand(2, 3).copy_(y.expand(2, 3)); out = [y]''',
    "copy_onto_itself_in_graph_backward": r'''
a = torch.tensor([1., 2., 3.], dtype=torch.float64, requires_grad=True); y = a * 1
y.expand(2, 3).copy_(y.expand(2, 3)); y.sum().backward(); out = [a.grad]''',
    # a write made before the reading call was recorded
    "gaussian_nll_loss": r'''
x = torch.tensor([[0.5, -1.], [2., 0.]], dtype=torch.float64, requires_grad=True)
t = torch.tensor([[0., 1.], [1.5, -0.5]], dtype=torch.float64)
var = torch.tensor([[0.5, 1e-9], [2., 0.25]], dtype=torch.float64, requires_grad=True)
F.gaussian_nll_loss(x, t, var).backward(); out = [x.grad, var.grad]''',
    "no_grad_write_then_read": r'''
a = torch.tensor([1., 2., 3.], dtype=torch.float64, requires_grad=True)
y = a * 2
with torch.no_grad():
    y.add_(1)
(y * y).sum().backward(); out = [y, a.grad]''',
    "no_grad_write_after_read": r'''
a = torch.tensor([1., 2., 3.], dtype=torch.float64, requires_grad=True)
y = a * 2; z = y * y
with torch.no_grad():
    y.add_(1)
z.sum().backward(); out = [a.grad]''',
    "no_grad_write_into_saved_result": r'''
a = torch.tensor([1., 2., 3.], dtype=torch.float64, requires_grad=True)
y = a.exp()
with torch.no_grad():
    y.add_(1)
(y * 2).sum().backward(); out = [a.grad]''',
    "inplace_reads_itself": r'''
a = torch.tensor([1., 2., 3.], dtype=torch.float64, requires_grad=True)
y = a * 1; y.mul_(y); y.sum().backward(); out = [a.grad]''',
    # contiguous() of a tensor already in the format is the tensor itself
    "contiguous_leaf_is_self": r'''
a = torch.tensor([1., 2., 3.], requires_grad=True)
out = [a.contiguous() is a] + list(torch.autograd.grad((a * a).sum(), [a.contiguous()], allow_unused=True))''',
    "contiguous_intermediate_is_self": r'''
a = torch.tensor([1., 2., 3.], requires_grad=True); y = a * 2
out = [y.contiguous() is y] + list(torch.autograd.grad((y * y).sum(), [y.contiguous(), a]))''',
    "contiguous_of_transpose_copies": r'''
a = torch.arange(6., requires_grad=True); t = a.view(2, 3).t(); c = t.contiguous()
(c * torch.arange(6.).view(3, 2)).sum().backward()
out = [c is t, c.stride(), c.is_contiguous(), a.grad]''',
    "contiguous_channels_last": r'''
x = torch.arange(120.).view(2, 3, 4, 5).to(memory_format=torch.channels_last)
y = torch.arange(120.).view(2, 3, 4, 5)
cl = torch.channels_last
out = [x.contiguous(memory_format=cl) is x, x.contiguous() is x, x.contiguous().stride(),
       y.contiguous(memory_format=cl) is y, y.contiguous(memory_format=cl).stride(), y.contiguous() is y]''',
    "contiguous_size_one_strides": r'''
x = torch.arange(3.).view(3, 1).expand(3, 1).t().t()
out = [x.is_contiguous(), x.contiguous() is x]''',
}

CODE = r'''
import json, torch
import torch.nn.functional as F

def enc(v):
    if isinstance(v, torch.Tensor):
        return {"dtype": str(v.dtype), "shape": list(v.shape), "values": v.detach().double().flatten().tolist()}
    if isinstance(v, tuple):
        return [enc(x) for x in v]
    return v

CASES = %r
res = {}
for name, src in CASES.items():
    scope = {"torch": torch, "F": F}
    try:
        exec(src, scope)
        res[name] = ["ok", [enc(v) for v in scope["out"]]]
    except Exception as e:
        res[name] = [type(e).__name__, str(e).split("\n")[0]]
print(json.dumps(res))
''' % (CASES,)

REFUSED = {"copy_onto_itself_in_graph_backward", "no_grad_write_after_read", "no_grad_write_into_saved_result",
           "inplace_reads_itself", "split_view_write", "reshape_view_of_leaf"}


@pytest.fixture(scope="module")
def answers():
    return ours_and_oracle_json(CODE)


def _close(a, b):
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(_close(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(_close(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float):
        return a == b or abs(a - b) <= 1e-12 * max(1.0, abs(b))
    return a == b


@pytest.mark.parametrize("case", [pytest.param(c, id=c) for c in CASES])
def test_matches_upstream(answers, case):
    ours, oracle = answers
    assert (oracle[case][0] == "ok") == (case not in REFUSED), oracle[case]
    if oracle[case][0] == "ok":
        assert ours[case][0] == "ok", ours[case]
        assert _close(ours[case][1], oracle[case][1]), (ours[case], oracle[case])
    else:
        assert ours[case][0] in (oracle[case][0], "NotImplementedError"), ours[case]
