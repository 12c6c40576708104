"""Eager autograd against upstream: independent graphs on one thread each keep
their own lifetime, grad_fn node names, and broadcast_tensors' gradients."""
import pytest

from conftest import ours_and_oracle_json, run_python

# Each case body leaves a JSON-able `result`; errors are reported by type and
# by whether the message is upstream's "second time" error.
PRELUDE = r'''
import copy, json, torch, torch.nn as nn, torch.nn.functional as F

def g(t):
    return None if t is None else [round(v, 5) for v in t.detach().reshape(-1).tolist()]

def attempt(f):
    try:
        return ["ok", f()]
    except Exception as e:
        return ["error", type(e).__name__, "second time" in str(e)]

def two_models():
    torch.manual_seed(0)
    a = nn.Linear(3, 2); b = nn.Linear(3, 2)
    x = torch.arange(12.).reshape(4, 3) / 10
    return a, b, x

CASES = {}
def case(f):
    CASES[f.__name__] = f
    return f

@case
def independent_a_then_b():
    a, b, x = two_models()
    la = a(x).sum(); lb = b(x).sum()
    s1 = attempt(lambda: la.backward())
    mid = [a.weight.grad is None, b.weight.grad is None]
    s2 = attempt(lambda: lb.backward())
    return [s1, mid, s2, g(a.weight.grad), g(a.bias.grad), g(b.weight.grad), g(b.bias.grad)]

@case
def independent_b_then_a():
    a, b, x = two_models()
    la = (a(x) ** 2).mean(); lb = b(x).tanh().sum()
    s1 = attempt(lambda: lb.backward())
    s2 = attempt(lambda: la.backward())
    s3 = attempt(lambda: la.backward())
    return [s1, s2, s3, g(a.weight.grad), g(b.weight.grad)]

@case
def shared_hidden_second_backward_fails():
    a, _, x = two_models()
    h = a(x)
    l1 = h.sum(); l2 = (h * h).sum()
    return [attempt(lambda: l1.backward()), attempt(lambda: l2.backward()), g(a.weight.grad)]

@case
def shared_hidden_retained():
    a, _, x = two_models()
    h = a(x)
    l1 = h.sum(); l2 = (h * h).sum()
    s1 = attempt(lambda: l1.backward(retain_graph=True))
    s2 = attempt(lambda: l2.backward())
    s3 = attempt(lambda: l2.backward())
    return [s1, s2, s3, g(a.weight.grad), g(a.bias.grad)]

@case
def retained_then_other_graph():
    a, b, x = two_models()
    la = a(x).sum(); lb = b(x).sum()
    s = [attempt(lambda: la.backward(retain_graph=True)), attempt(lambda: lb.backward()),
         attempt(lambda: la.backward()), attempt(lambda: lb.backward())]
    return s + [g(a.weight.grad), g(b.weight.grad)]

@case
def interleaved_training():
    a, b, x = two_models()
    oa = torch.optim.SGD(a.parameters(), lr=0.1); ob = torch.optim.SGD(b.parameters(), lr=0.05)
    t = torch.tensor([[1., -1.]]).expand(4, 2)
    losses = []
    for _ in range(3):
        oa.zero_grad(); ob.zero_grad()
        la = ((a(x) - t) ** 2).mean()
        lb = ((b(x) + t) ** 2).mean()
        la.backward(); oa.step()
        lb2 = lb + 0.0
        lb2.backward(); ob.step()
        losses += [round(la.item(), 5), round(lb.item(), 5)]
    return [losses, g(a.weight), g(b.weight)]

@case
def logged_forward_kept_across_step():
    a, _, x = two_models()
    opt = torch.optim.SGD(a.parameters(), lr=0.1)
    losses = []
    for _ in range(3):
        logged = a(x)                 # never differentiated, alive across the step
        opt.zero_grad()
        loss = a(x).pow(2).mean()
        loss.backward(); opt.step()
        losses.append(round(loss.item(), 5))
    return [losses, g(logged), attempt(lambda: copy.deepcopy(a)(x).sum().backward())]

@case
def autograd_grad_while_other_pending():
    a, b, x = two_models()
    lb = b(x).sum()
    la = (a(x) * 3).sum()
    gw, = torch.autograd.grad(la, [a.weight])
    s = attempt(lambda: lb.backward())
    return [g(gw), a.weight.grad is None, s, g(b.weight.grad)]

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

def grad_fn_name_table(exprs):
    return {k: type(f().grad_fn).__name__ for k, f in exprs.items()}

@case
def grad_fn_names_declared_by_rows():
    # Overloads whose node upstream numbers or names apart from the operator.
    t = torch.rand(2, 3, requires_grad=True); u = torch.rand(2, 3, requires_grad=True)
    m = torch.rand(3, 4, requires_grad=True); img = torch.rand(1, 2, 4, 4, requires_grad=True)
    i = torch.tensor([0, 1]); col = torch.tensor([[0], [1]])
    return grad_fn_name_table({
        "pow_tensor_tensor": lambda: t ** u, "pow_scalar_base": lambda: torch.pow(2., t), "max_all": lambda: t.max(),
        "min_all": lambda: t.min(), "matmul_2d": lambda: t @ m, "clamp_scalars": lambda: t.clamp(0., 1.),
        "rsub_scalar": lambda: 2 - t, "sum_dim": lambda: t.sum(1), "mean_dim": lambda: t.mean(1),
        "prod_dim": lambda: t.prod(1), "round_decimals": lambda: t.round(decimals=1),
        "max_pair": lambda: torch.max(t, u), "min_pair": lambda: torch.min(t, u),
        "multiply": lambda: t.multiply(u), "div_floor": lambda: torch.div(t, u, rounding_mode="floor"),
        "div_floor_scalar": lambda: torch.div(t, 2, rounding_mode="floor"),
        "masked_fill_tensor": lambda: t.masked_fill(t > .5, torch.tensor(0.)),
        "scatter_value": lambda: t.scatter(1, col, 1.), "diff": lambda: t.diff(), "contiguous": lambda: t.t().contiguous(),
        "nll_loss": lambda: F.nll_loss(t, i), "cross_entropy": lambda: F.cross_entropy(t, i),
        "max_pool2d": lambda: F.max_pool2d(img, 2), "max_pool1d": lambda: F.max_pool1d(t.unsqueeze(0), 2),
        "adaptive_avg_pool1d": lambda: F.adaptive_avg_pool1d(t.unsqueeze(0), 2),
        "softmax": lambda: t.softmax(1), "log_softmax": lambda: t.log_softmax(1), "to_dtype": lambda: t.double(),
        "sort_stable": lambda: torch.sort(t, stable=True)[0],
    })

@case
def grad_fn_names_from_operator_names():
    # The operator's name in camel case, a letter after a digit starting a word.
    t = torch.rand(2, 3, requires_grad=True); img = torch.rand(1, 2, 4, 4, requires_grad=True)
    return grad_fn_name_table({
        "avg_pool2d": lambda: F.avg_pool2d(img, 2), "adaptive_avg_pool2d": lambda: F.adaptive_avg_pool2d(img, (2, 2)),
        "reflection_pad2d": lambda: F.pad(img, (1, 1, 1, 1), mode="reflect"),
        "replication_pad2d": lambda: F.pad(img, (1, 1, 1, 1), mode="replicate"),
        "upsample_nearest2d": lambda: F.interpolate(img, scale_factor=2),
        "upsample_bilinear2d": lambda: F.interpolate(img, scale_factor=2, mode="bilinear"),
        "im2col": lambda: F.unfold(img, 2), "col2im": lambda: F.fold(F.unfold(img, 2), (4, 4), 2),
        "rfft": lambda: torch.fft.rfft(t), "layer_norm": lambda: F.layer_norm(t, (3,)),
        "gelu": lambda: F.gelu(t), "index_select": lambda: t.index_select(0, torch.tensor([1])),
        "cat": lambda: torch.cat([t, t]), "where": lambda: torch.where(t > 0.5, t, t * 2),
        "sort": lambda: t.sort(1)[0], "topk": lambda: t.topk(2)[0], "unique": lambda: torch.unique(t),
    })

@case
def grad_fn_names_of_in_place_writes():
    t = torch.rand(2, 3, requires_grad=True); u = torch.rand(2, 3, requires_grad=True)
    w = lambda: t * 1
    return grad_fn_name_table({
        "mul_tensor": lambda: w().mul_(u), "add_tensor": lambda: w().add_(u), "sub_tensor": lambda: w().sub_(u),
        "div_tensor": lambda: w().div_(u), "sigmoid": lambda: w().sigmoid_(), "relu": lambda: w().relu_(),
        "exp": lambda: w().exp_(), "neg": lambda: w().neg_(), "masked_fill": lambda: w().masked_fill_(t > .5, 0.),
        "clamp": lambda: w().clamp_(0., 1.), "t": lambda: w().t_(), "fill_scalar": lambda: w().fill_(1.),
        "fill_tensor": lambda: w().fill_(torch.tensor(1.)), "copy": lambda: torch.zeros(2, 3).copy_(t),
        "scatter_value": lambda: w().scatter_(1, torch.tensor([[0], [1]]), 1.),
        "round_decimals": lambda: w().round_(decimals=1),
    })

@case
def grad_fn_names_of_views():
    t = torch.rand(2, 3, requires_grad=True); s = torch.rand(1, 3, requires_grad=True)
    names = grad_fn_name_table({
        "squeeze_dim": lambda: s.squeeze(0), "squeeze_dims": lambda: s.squeeze((0,)), "reshape": lambda: t.reshape(6),
        "unflatten": lambda: t.unflatten(1, (3, 1)), "view": lambda: t.view(3, 2), "t": lambda: t.t(),
        "split_with_sizes": lambda: t.split([1, 2], 1)[0], "unbind": lambda: t.unbind(0)[0], "select": lambda: t[0],
        "expand": lambda: s.expand(2, 3), "permute": lambda: t.permute(1, 0),
    })
    # A write into a view of a several-view result names the first view's node.
    messages = {}
    for k, f in {"split": lambda x: x.split(1)[0], "unbind": lambda x: x.unbind(0)[1],
                 "split_with_sizes": lambda x: x.split([1, 1])[1],
                 "t_of_unbind": lambda x: x.unsqueeze(0).unbind(0)[0].t(),
                 "squeeze_of_unbind": lambda x: x.unflatten(0, (2, 1)).squeeze(1).unbind(0)[0].squeeze(0)}.items():
        try:
            f(t * 1).mul_(2)
            messages[k] = None
        except RuntimeError as e:
            messages[k] = str(e).split(" is a view")[0]
    return [names, messages]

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

CASE_NAMES = [
    "independent_a_then_b", "independent_b_then_a", "shared_hidden_second_backward_fails", "shared_hidden_retained",
    "retained_then_other_graph", "interleaved_training", "logged_forward_kept_across_step",
    "autograd_grad_while_other_pending", "grad_fn_names", "grad_fn_names_declared_by_rows",
    "grad_fn_names_from_operator_names", "grad_fn_names_of_in_place_writes", "grad_fn_names_of_views",
    "mse_loss_broadcast_free", "broadcast_tensors_grads",
]


@pytest.fixture(scope="module")
def results():
    return ours_and_oracle_json(PRELUDE)


@pytest.mark.parametrize("name", [pytest.param(n, id=n) for n in CASE_NAMES])
def test_matches_upstream(results, name):
    ours, oracle = results
    assert set(oracle) == set(CASE_NAMES)
    assert ours[name] == oracle[name]


def test_expected_shape_of_the_answers(results):
    _, oracle = results
    # Guards against a case that compares two identical failures.
    assert all(v[0] == "ok" for v in oracle.values()), oracle
    assert oracle["shared_hidden_second_backward_fails"][1][1] == ["error", "RuntimeError", True]
    assert oracle["independent_a_then_b"][1][2] == ["ok", None]


def test_backward_frees_only_its_own_graph():
    r = run_python(r'''
import torch
C = torch._C
C._eager_reset()
x = torch.tensor([1., 2.])
w = torch.tensor([3., 4.], requires_grad=True)
v = torch.tensor([5., 6.], requires_grad=True)
la = (x * w).sum()            # 2 nodes
h = x * v                     # 1 node, read by two losses
l1 = h.sum(); l2 = (h * h).sum()
assert C._eager_tape_size() == 6, C._eager_tape_size()
la.backward()
assert C._eager_tape_size() == 4 and w.grad.tolist() == [1., 2.]
l1.backward()                 # h's node stays as a marker: l2 still reads it
assert C._eager_tape_size() == 3 and v.grad.tolist() == [1., 2.]
try:
    l2.backward()
    raise AssertionError("expected the second-time error")
except RuntimeError as e:
    assert "Trying to backward through the graph a second time" in str(e)
assert C._eager_tape_size() == 0
with torch.no_grad():
    w.add_(1.0)               # the consumed graph no longer holds w
y = (w * 2.0).sum()
y.backward()
assert w.grad.tolist() == [3., 4.] and C._eager_tape_size() == 0
''')
    assert r.returncode == 0, r.stderr[-4000:]


def test_a_write_refuses_only_the_graphs_that_read_it():
    r = run_python(r'''
import torch
C = torch._C
C._eager_reset()
w = torch.tensor([3., 4.], requires_grad=True)
v = torch.tensor([5., 6.], requires_grad=True)
la = (w * w).sum()
lb = (v * 2.0).sum()
with torch.no_grad():
    w.add_(1.0)
assert C._eager_reason().startswith("an in-place operation wrote into a tensor the eager graph holds")
lb.backward()
assert v.grad.tolist() == [2., 2.]
try:
    la.backward()
    raise AssertionError("expected the in-place refusal")
except RuntimeError as e:
    assert "cannot differentiate this graph -- an in-place operation" in str(e)
assert C._eager_tape_size() == 0 and C._eager_reason() is None
lc = (w * w).sum()            # read again after the write: a fresh graph
lc.backward()
assert w.grad.tolist() == [8., 10.]
''')
    assert r.returncode == 0, r.stderr[-4000:]
