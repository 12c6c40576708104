"""Gradients one step off the common path, against upstream: a write into a
storage that an expanded or overlapping view holds, an operand that aliases
an in-place call's receiver, intermediates and retained bases whose values
later writes reach, graphs reused by a second backward, and results whose
graph a backward consumed."""
import pytest

from conftest import ours_and_oracle_json

PROGRAMS = r'''
import json, torch

def g(t):
    return None if t is None else [round(v, 6) for v in t.detach().double().reshape(-1).tolist()]

def attempt(f):
    try:
        return ["ok", f()]
    except Exception as e:
        return ["error", type(e).__name__]

def leaf(*v, dtype=torch.float32):
    return torch.tensor(list(v), dtype=dtype, requires_grad=True)

def expanded_then_slice_written(write):
    c = torch.ones(4, requires_grad=True); u = c * 1
    r = u[:1].expand(3)
    write(u[1:])
    r.sum().backward()
    return g(c.grad)

def expanded_read_before_write():
    c = torch.ones(4, requires_grad=True); u = c * 1
    s = u[:1].expand(3).sum()
    u[1:].fill_(2.)
    (s + u.sum()).backward()
    return g(c.grad)

def linear_class_token():
    torch.manual_seed(0)
    lin = torch.nn.Linear(3, 4); x = torch.randn(5, 3)
    h = lin(x); cls = h[:, :1].expand(5, 2); h[:, 1:].relu_()
    (cls.sum() + h.sum()).backward()
    return g(lin.bias.grad)

def overlapping_windows_then_write(view):
    c = torch.arange(1., 7.).requires_grad_(); u = c * 1
    r = view(u)
    u[4:].mul_(2)
    (r * torch.arange(1., r.numel() + 1.).reshape(r.shape)).sum().backward()
    return g(c.grad)

def operand_aliases_receiver():
    c = leaf(2., 1, 1, 3)
    u = c * 1; r = u[::2]; u[3].fill_(5.)
    u[0:2].mul_(r)
    return [g(t) for t in torch.autograd.grad(u[0], c)]

def retained_base_written_through_view():
    x = leaf(.5, -1, 2, -3)
    y = x * 3; y.retain_grad()
    y[1:3].mul_(2)
    y[1:3].sum().backward()
    return g(y.grad)

def grad_of_base_written_through_view():
    x = leaf(.5, -1, 2, -3)
    y = x * 3
    y[1:3].mul_(2)
    return [g(t) for t in torch.autograd.grad(y[1:3].sum(), [y])]

def intermediate_before_a_written_result():
    a = leaf(1., 2., 3., dtype=torch.float64)
    u = a * 2; y = u * 1.0; y.add_(1.0)
    return [g(t) for t in torch.autograd.grad(y.sum(), [u, a])]

def retained_before_a_written_result():
    a = leaf(1., 2., 3., dtype=torch.float64)
    u = a * 1; u.retain_grad(); y = u * 3; y.mul_(2); y.sum().backward()
    return g(u.grad)

def retained_base_and_a_later_view():
    a = leaf(1., 2., 3., dtype=torch.float64)
    u = a * 1; u.retain_grad(); u[0:1].mul_(2); v = u[1:]
    (u.sum() + v.sum()).backward()
    return g(u.grad)

def retained_overwritten_after_last_use():
    a = leaf(1., 2., 3.)
    u = a * 1; y = u * 2; u.retain_grad(); u[0:1].sigmoid_(); y.sum().backward()
    return g(u.grad)

def written_through_a_view_of_the_result():
    a = leaf(1., 2., 3.)
    u = a * 2; z = u * 1.0; z[1:].add_(1.0)
    return [g(t) for t in torch.autograd.grad(z.sum(), [u, a])]

def written_cat_of_an_intermediate():
    a = leaf(1., 2., 3.)
    u = a * 2; y = torch.cat([u, u]); y.sigmoid_()
    return [g(t) for t in torch.autograd.grad(y.sum(), [u, a])]

def twice(make, reset=False):
    a = leaf(1., 2., 3., 4.); v = make(a)
    (v * 2).sum().backward()
    if reset:
        a.grad = None
    (v * 2).sum().backward()
    return g(a.grad)

WRITES = {"relu_": lambda t: t.relu_(), "fill_": lambda t: t.fill_(3.), "zero_": lambda t: t.zero_(),
          "mul_": lambda t: t.mul_(2), "add_": lambda t: t.add_(1), "copy_": lambda t: t.copy_(t * 3),
          "masked_fill_": lambda t: t.masked_fill_(t > 0, 2.), "sigmoid_": lambda t: t.sigmoid_()}
VIEWS = {"unfold": lambda u: u.unfold(0, 3, 1), "as_strided_repeat": lambda u: u.as_strided((4,), (0,)),
         "expand_as": lambda u: u[:1].expand_as(u), "select_expand": lambda u: u.select(0, 0).expand(3),
         "unsqueeze_expand": lambda u: u[:2].unsqueeze(0).expand(2, 2)}
MAKES = {"slice": lambda a: a[::2], "view": lambda a: a.view(2, 2), "t": lambda a: a.view(2, 2).t(),
         "expand": lambda a: a.expand(2, 4), "add": lambda a: a + 1, "slice_of_add": lambda a: (a + 1)[::2],
         "mul": lambda a: a * 1.0, "slice_of_mul": lambda a: (a * 2)[::2], "exp": lambda a: a.exp(),
         "clone": lambda a: a.clone(), "cat": lambda a: torch.cat([a, a]), "double": lambda a: a.double()}

out = {}
for name, w in WRITES.items():
    out["expanded_then_slice_" + name] = attempt(lambda: expanded_then_slice_written(w))
for name, v in VIEWS.items():
    out["overlapping_" + name] = attempt(lambda: overlapping_windows_then_write(v))
for name, m in MAKES.items():
    out["twice_" + name] = attempt(lambda: twice(m))
    out["twice_after_reset_" + name] = attempt(lambda: twice(m, reset=True))
for f in (expanded_read_before_write, linear_class_token, operand_aliases_receiver,
          retained_base_written_through_view, grad_of_base_written_through_view,
          intermediate_before_a_written_result, retained_before_a_written_result, retained_base_and_a_later_view,
          retained_overwritten_after_last_use, written_through_a_view_of_the_result, written_cat_of_an_intermediate):
    out[f.__name__] = attempt(f)
print(json.dumps(out))
'''


@pytest.fixture(scope="module")
def answers():
    return ours_and_oracle_json(PROGRAMS)


def _same(ours, oracle):
    if oracle[0] == "error":
        # A refusal by name (NotImplementedError, a RuntimeError) stands for upstream's RuntimeError.
        return ours[0] == "error" and (ours[1] == oracle[1] or (oracle[1], ours[1]) == ("RuntimeError",
                                                                                          "NotImplementedError"))
    return ours == oracle


def test_every_program_matches_upstream(answers):
    ours, oracle = answers
    assert set(ours) == set(oracle)
    wrong = {k: (ours[k], oracle[k]) for k in oracle if not _same(ours[k], oracle[k])}
    assert not wrong, wrong
