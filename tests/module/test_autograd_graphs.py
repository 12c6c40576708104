"""Eager autograd against upstream: grad_fn node names and the gradients of
broadcast_tensors (mse_loss reaches it)."""
import json

import pytest

from conftest import run_oracle, run_python

# Each case returns a JSON-able value; an error is reported by its type.
PRELUDE = r'''
import json, torch, torch.nn as nn, torch.nn.functional as F

def g(t):
    return None if t is None else [round(v, 5) for v in t.detach().reshape(-1).tolist()]

def attempt(f):
    try:
        return ["ok", f()]
    except Exception as e:
        return ["error", type(e).__name__]

CASES = {}
def case(f):
    CASES[f.__name__] = f
    return f

@case
def grad_fn_names():
    t = torch.ones(2, requires_grad=True); u = torch.full((2,), 3., requires_grad=True)
    exprs = {
        "mul_scalar": lambda: t * 2, "rmul_scalar": lambda: 2 * t, "mul_tensor": lambda: t * u,
        "mul_method": lambda: t.mul(2.5), "add_scalar": lambda: t + 2, "radd_scalar": lambda: 2 + t,
        "add_tensor": lambda: t + u, "add_alpha": lambda: torch.add(t, u, alpha=2),
        "sub_scalar": lambda: t - 2, "rsub_scalar": lambda: 2 - t, "sub_tensor": lambda: t - u,
        "div_scalar": lambda: t / 2, "div_tensor": lambda: t / u, "pow_scalar": lambda: t ** 2,
        "rpow_scalar": lambda: 2 ** t, "pow_tensor": lambda: t ** u, "neg": lambda: -t,
        "sum": lambda: t.sum(), "mean": lambda: t.mean(), "exp": lambda: t.exp(),
    }
    return {k: type(f().grad_fn).__name__ for k, f in exprs.items()}

@case
def mse_loss_broadcast_free():
    p = torch.tensor([1., -2., 0.5], requires_grad=True)
    F.mse_loss(p, torch.zeros(3)).backward()
    q = torch.tensor([[1., 2.], [3., 4.]], requires_grad=True)
    target = torch.tensor([0.5, -1.], requires_grad=True)
    F.mse_loss(q, target.expand(2, 2), reduction="sum").backward()
    return [g(p.grad), g(q.grad), g(target.grad)]

@case
def broadcast_tensors_grads():
    out = []
    for shapes in [[(3,), (2, 3)], [(2, 1), (1, 3), ()], [(4, 1, 2), (3, 1), (1,)], [(2, 2), (2, 2)]]:
        ins = [(torch.arange(1., 1. + torch.Size(s).numel()).reshape(s) / 3).requires_grad_() for s in shapes]
        outs = torch.broadcast_tensors(*ins)
        loss = sum((o * (k + 1)).sin().sum() for k, o in enumerate(outs[:-1])) + outs[-1].sum() * 0
        loss.backward()
        out.append([[list(o.shape) for o in outs], [g(i.grad) for i in ins]])
    x = torch.tensor([1., 2.], requires_grad=True)
    y = torch.tensor([[3.], [4.]])
    bx, by = torch.broadcast_tensors(x, y)
    gx, = torch.autograd.grad((bx * by).sum(), [x])
    out.append(g(gx))
    return out

print(json.dumps({k: attempt(f) for k, f in CASES.items()}))
'''

CASE_NAMES = ["grad_fn_names", "mse_loss_broadcast_free", "broadcast_tensors_grads"]


@pytest.fixture(scope="module")
def results():
    r = run_python(PRELUDE)
    assert r.returncode == 0, r.stderr[-4000:]
    ours = json.loads(r.stdout.strip().splitlines()[-1])
    oracle = json.loads(run_oracle(PRELUDE).strip().splitlines()[-1])
    return ours, oracle


@pytest.mark.parametrize("name", [pytest.param(n, id=n) for n in CASE_NAMES])
def test_matches_upstream(results, name):
    ours, oracle = results
    assert set(oracle) == set(CASE_NAMES)
    assert ours[name] == oracle[name]


def test_the_comparison_is_not_vacuous(results):
    _, oracle = results
    assert all(v[0] == "ok" for v in oracle.values()), oracle
    assert oracle["grad_fn_names"][1]["mul_scalar"] == "MulBackward0"
