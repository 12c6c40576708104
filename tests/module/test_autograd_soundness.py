"""Eager autograd soundness against upstream: in-place writes of graph values
put their receiver in the graph, in-place writes into leaves that require grad
are refused, gradients come back in their input's dtype, an attention mask
gets its gradient, torch.autograd.grad answers for intermediates, inference
mode records nothing, dropped forwards do not fill the tape, and grad mode
belongs to each thread."""
import pytest

from conftest import ours_and_oracle_json, run_python

PRELUDE = r'''
import json, threading, torch, torch.nn as nn, torch.nn.functional as F

def g(t):
    return None if t is None else [round(v, 4) for v in t.detach().float().reshape(-1).tolist()]

def attempt(f):
    try:
        return ["ok", f()]
    except Exception as e:
        return ["error", type(e).__name__, str(e).splitlines()[0][:120]]

CASES = {}
def case(f):
    CASES[f.__name__] = f
    return f

@case
def setitem_full_slice():
    x = torch.tensor([1., 2., 3.], requires_grad=True); w = torch.tensor([2., 3., 4.])
    buf = torch.zeros(3); buf[:] = x
    (buf * w).sum().backward()
    return [g(x.grad), buf.requires_grad]

@case
def iadd_graph_value():
    x = torch.tensor([1., 2., 3.], requires_grad=True)
    buf = torch.zeros(3); buf += x * 2; buf += x
    (buf * buf).sum().backward()
    return g(x.grad)

@case
def index_add_into_buffer():
    x = torch.tensor([1., 2., 3.], requires_grad=True)
    buf = torch.zeros(5); buf.index_add_(0, torch.tensor([0, 2, 4]), x, alpha=2.)
    (buf * torch.arange(5.)).sum().backward()
    return g(x.grad)

@case
def rnn_rows_written():
    torch.manual_seed(0)
    W = torch.randn(3, 3, requires_grad=True)
    h = torch.ones(1, 3); out = torch.zeros(4, 3)
    for t in range(4):
        h = torch.tanh(h @ W); out[t] = h[0]
    (out * torch.arange(12.).reshape(4, 3)).sum().backward()
    return g(W.grad)

@case
def element_written_from_graph():
    a = torch.tensor([1., 2.], requires_grad=True); b = torch.zeros(2)
    b[0] = a[0] * 2
    b.sum().backward()
    return g(a.grad)

@case
def rows_and_columns_written():
    a = torch.arange(6., requires_grad=True)
    m = torch.zeros(3, 4)
    m[1:, 2] = a[:2] * 3
    m[0] = a[2:] ** 2
    m[:, 0] += a[3]
    (m * torch.arange(12.).reshape(3, 4)).sum().backward()
    return g(a.grad)

@case
def copy_into_buffer():
    x = torch.tensor([1., 2.], requires_grad=True)
    buf = torch.zeros(2, 2); buf.copy_(x)
    (buf * torch.tensor([[1., 2.], [3., 4.]])).sum().backward()
    return g(x.grad)

@case
def graph_value_overwritten():
    x = torch.tensor([1., 2.], requires_grad=True)
    h = x * 3; h[1] = 7.
    (h * h).sum().backward()
    return g(x.grad)

@case
def leaf_mul_():
    x = torch.tensor([1., 2.], requires_grad=True)
    x.mul_(2)

@case
def leaf_parameter_add_alpha():
    p = nn.Parameter(torch.tensor([1., 2.]))
    p.add_(torch.ones(2), alpha=0.5)

@case
def leaf_parameter_lerp_():
    p = nn.Parameter(torch.tensor([1., 2.]))
    p.lerp_(torch.zeros(2), 0.25)

@case
def leaf_parameter_updates_under_no_grad():
    p = nn.Parameter(torch.tensor([1., 2.]))
    with torch.no_grad():
        p.mul_(3.)
        p.add_(torch.ones(2), alpha=0.5)
        p.addcdiv_(torch.ones(2), torch.full((2,), 4.), value=-1.)
        p.lerp_(torch.zeros(2), 0.25)
    return [g(p), p.requires_grad, type(p).__name__]

@case
def leaf_slice_write():
    x = torch.tensor([1., 2.], requires_grad=True)
    x[0] = 5.

@case
def leaf_index_write():
    x = torch.tensor([1., 2.], requires_grad=True)
    x[[0]] = 5.

@case
def leaf_ellipsis_write():
    x = torch.tensor([1., 2.], requires_grad=True)
    x[...] = 5.

@case
def leaf_view_add_():
    x = torch.tensor([1., 2., 3., 4.], requires_grad=True)
    x.view(2, 2)[0].add_(1)

@case
def leaf_write_under_no_grad():
    x = torch.tensor([1., 2.], requires_grad=True)
    with torch.no_grad():
        x.mul_(2); x[0] = 7.
    (x * x).sum().backward()
    return [g(x), g(x.grad), x.grad_fn is None]

@case
def bfloat16_leaf_grad_dtype():
    w = torch.ones(3, dtype=torch.bfloat16, requires_grad=True)
    (w * torch.ones(3)).sum().backward()
    return [str(w.grad.dtype), g(w.grad)]

@case
def attention_bias_grad():
    torch.manual_seed(0)
    q = torch.randn(1, 2, 3, 4, requires_grad=True); k = torch.randn(1, 2, 3, 4); v = torch.randn(1, 2, 3, 4)
    bias = torch.randn(3, 3, requires_grad=True)
    F.scaled_dot_product_attention(q, k, v, attn_mask=bias).sum().backward()
    head_bias = torch.randn(2, 1, 3, requires_grad=True)
    (F.scaled_dot_product_attention(q, k, v, attn_mask=head_bias) ** 2).sum().backward()
    return [g(bias.grad), g(head_bias.grad), g(q.grad)]

@case
def grad_of_intermediate():
    x = torch.tensor([1., 2.], requires_grad=True); h = x * 3; y = (h * h).sum()
    gh, = torch.autograd.grad(y, h, retain_graph=True)
    gh2, gx = torch.autograd.grad(y, [h, x])
    return [g(gh), g(gh2), g(gx)]

@case
def inference_mode_records_nothing():
    x = torch.tensor([1., 2.], requires_grad=True)
    with torch.inference_mode():
        y = x * 2
        inside = torch.is_grad_enabled()
    z = (x * 2).sum(); z.backward()
    return [y.requires_grad, y.grad_fn is None, inside, torch.is_grad_enabled(), g(x.grad)]

@case
def grad_mode_is_per_thread():
    seen = []
    torch.set_grad_enabled(False)
    try:
        t = threading.Thread(target=lambda: seen.append(torch.is_grad_enabled())); t.start(); t.join()
    finally:
        torch.set_grad_enabled(True)
    return seen

@case
def two_threads_training():
    def train(seed, out):
        torch.manual_seed(seed)
        torch.manual_seed(seed)
        g0 = torch.Generator().manual_seed(seed)
        model = nn.Sequential(nn.Linear(4, 8), nn.ReLU(), nn.Linear(8, 1))
        with torch.no_grad():
            for p in model.parameters():
                p.copy_(torch.randn(p.shape, generator=g0) * 0.3)
        opt = torch.optim.SGD(model.parameters(), lr=0.05)
        x = torch.randn(16, 4, generator=g0); y = x.sum(1, keepdim=True)
        losses = []
        for _ in range(200):
            opt.zero_grad()
            loss = F.mse_loss(model(x), y)
            loss.backward()
            if any(p.grad is None for p in model.parameters()):
                losses.append("missing grad")
                break
            opt.step()
            losses.append(round(loss.item(), 3))
        out.append(losses[::20] + [len(losses)])
    a, b = [], []
    ta = threading.Thread(target=train, args=(1, a)); tb = threading.Thread(target=train, args=(2, b))
    ta.start(); tb.start(); ta.join(); tb.join()
    return [a, b]

print(json.dumps({k: attempt(f) for k, f in CASES.items()}))
'''

CASE_NAMES = [
    "setitem_full_slice", "iadd_graph_value", "index_add_into_buffer", "rnn_rows_written",
    "element_written_from_graph", "rows_and_columns_written", "copy_into_buffer", "graph_value_overwritten",
    "leaf_mul_", "leaf_parameter_add_alpha", "leaf_parameter_lerp_",
    "leaf_parameter_updates_under_no_grad", "leaf_slice_write", "leaf_index_write", "leaf_ellipsis_write", "leaf_view_add_",
    "leaf_write_under_no_grad", "bfloat16_leaf_grad_dtype", "attention_bias_grad", "grad_of_intermediate",
    "inference_mode_records_nothing", "grad_mode_is_per_thread", "two_threads_training",
]


@pytest.fixture(scope="module")
def results():
    return ours_and_oracle_json(PRELUDE)


@pytest.mark.parametrize("name", [pytest.param(n, id=n) for n in CASE_NAMES])
def test_matches_upstream(results, name):
    ours, oracle = results
    assert set(oracle) == set(CASE_NAMES)
    assert ours[name] == oracle[name]


def test_refusals_are_upstream_refusals(results):
    _, oracle = results
    for name in ("leaf_mul_", "leaf_slice_write", "leaf_index_write", "leaf_ellipsis_write", "leaf_view_add_",
                 "leaf_parameter_add_alpha", "leaf_parameter_lerp_"):
        assert oracle[name][:2] == ["error", "RuntimeError"], (name, oracle[name])
    assert all(oracle[n][0] == "ok" for n in CASE_NAMES if not n.startswith("leaf_") or n.endswith("no_grad"))


def test_writes_the_tape_cannot_place_refuse_loudly():
    # Upstream differentiates these; the tape cannot tell where the written
    # value came from, so each refuses with a reason instead of a None or
    # stale gradient.
    r = run_python(r'''
import torch

def refused(f, kind, text):
    try:
        f()
    except kind as e:
        assert text in str(e), str(e)
        return
    raise AssertionError("expected a refusal")

def base_of_view_written_in_place():
    x = torch.ones(2, requires_grad=True); buf = torch.zeros(3); buf[0:2].add_(x)
    (buf * x.sum()).sum().backward()

def view_taken_before_the_write():
    x = torch.ones(2, requires_grad=True); buf = torch.zeros(3); v = buf[0:2]; buf[1:] = x * 2
    (v * x).sum().backward()

def value_a_rule_needs_was_written():
    x = torch.tensor([1., 2.], requires_grad=True); h = x * 2; y = h * h; h.add_(1)
    y.sum().backward()

refused(base_of_view_written_in_place, NotImplementedError, "in-place write in the graph had changed")
refused(view_taken_before_the_write, NotImplementedError, "in-place write in the graph had changed")
refused(value_a_rule_needs_was_written, NotImplementedError, "an in-place operation wrote into a tensor")
print("ok")
''')
    assert r.returncode == 0, r.stderr[-4000:]
