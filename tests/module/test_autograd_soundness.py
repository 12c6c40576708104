"""Eager autograd soundness against upstream: in-place writes of graph values
put their receiver in the graph -- also through any view of a tensor outside
it -- in-place writes into leaves that require grad are refused, gradients
come back in their input's dtype, an attention mask gets its gradient,
torch.autograd.grad answers for intermediates, retained results get theirs,
powers at zero and unreduced losses differentiate as upstream's, inference
mode records nothing, dropped forwards do not fill the tape, and grad mode
belongs to each thread."""
import pytest

from conftest import ours_and_oracle_json, run_python

# What the tables share: values rounded for comparison, an error kept
# as its type, and leaf tensors.
TABLE_HELPERS = r'''
import json, torch, torch.nn.functional as F

def g(t):
    return None if t is None else [round(v, 4) for v in t.detach().float().reshape(-1).tolist()]

def attempt(f):
    try:
        return ["ok", f()]
    except Exception as e:
        return ["error", type(e).__name__]

def leaf(*v):
    return torch.tensor(list(v), requires_grad=True)
'''


PRELUDE = TABLE_HELPERS + r'''
import threading, torch.nn as nn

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
def leaf_views_written():
    x = torch.tensor([[1., 2.], [3., 4.]], requires_grad=True)
    views = {
        "t": lambda: x.t(), "transpose": lambda: x.transpose(0, 1), "permute": lambda: x.permute(1, 0),
        "unsqueeze": lambda: x.unsqueeze(0), "squeeze": lambda: x.unsqueeze(0).squeeze(0),
        "reshape": lambda: x.reshape(4), "expand": lambda: x[:1].expand(3, 2),
        "unflatten": lambda: x.reshape(4).unflatten(0, (2, 2)),
        "as_strided": lambda: x.as_strided((2,), (1,)), "alias": lambda: torch.ops.aten.alias(x),
        "clone": lambda: x.clone(), "mul": lambda: x * 1.0,
    }
    out = {}
    for name, make in views.items():
        try:
            make().mul_(2.)
            out[name] = "ok"
        except RuntimeError as e:
            out[name] = str(e)
    return out

@case
def multi_view_outputs_written():
    # Results of unbind/split (and views of them) refuse in-place writes
    # while they require grad, leaf base or not; plain bases, detached ones
    # and no_grad writes are allowed.
    def fresh(leaf):
        x = torch.tensor([[1., 2., 3.], [4., 5., 6.]], requires_grad=True)
        return x if leaf else x * 1
    writes = {
        "unbind": lambda y: y.unbind(0)[1], "unbind_dim1": lambda y: y.unbind(1)[2],
        "split": lambda y: y.split(1)[1], "chunk": lambda y: y.chunk(3, 1)[1],
        "split_with_sizes": lambda y: y.split([1, 1])[1],
        "ops_split_with_sizes": lambda y: torch.ops.aten.split_with_sizes.default(y, [1, 1])[0],
        "select_of_unbind": lambda y: y.unbind(0)[1][0], "slice_of_split": lambda y: y.split(1)[0][:, 1:],
        "view_of_unbind": lambda y: y.unbind(0)[0].view(3), "t_of_unbind": lambda y: y.unbind(0)[0].unsqueeze(0).t(),
        "squeeze_of_split": lambda y: y.split(1)[1].squeeze(0), "split_of_split": lambda y: y.split(1)[1].split(1, 1)[2],
        "reshape_of_unbind": lambda y: y.unbind(0)[0].reshape(3, 1),
    }
    out = {}
    for name, make in writes.items():
        for leaf in (True, False):
            try:
                make(fresh(leaf)).mul_(2.)
                out[f"{name}/{leaf}"] = "ok"
            except RuntimeError as e:
                out[f"{name}/{leaf}"] = str(e)
    plain = torch.ones(2, 3).unbind(0)[1].add_(1)
    y = fresh(False); parts = y.unbind(0)
    with torch.no_grad():
        parts[1].add_(1)
    detached = fresh(True).detach().split(1)[0].add_(1)
    z = fresh(False).unbind(0)[1] * 2; z.add_(1)
    out["allowed"] = [g(plain), g(y), g(detached), g(z)]
    return out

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

@case
def unread_operands_written_before_backward():
    # Rules that never read a value leave it free to change before the
    # backward: a linear layer's bias (addmm's added term) and a quotient's
    # dividend, written in place under no_grad.
    lin = nn.Linear(3, 2)
    x = torch.ones(4, 3)
    num = torch.tensor([1., 2.], requires_grad=True)
    den = torch.tensor([4., 8.])
    loss = lin(x).sum() + (num / den).sum()
    with torch.no_grad():
        lin.bias.add_(1)
        num.mul_(3)
    loss.backward()
    return [g(lin.bias.grad), g(lin.weight.grad), g(num.grad)]

@case
def leaf_set_forms():
    # set_ replaces the receiver's data: an in-place write, refused on a leaf
    # that requires grad (and on a view of one) in every overload, before the
    # arguments' values are looked at; under no_grad it is allowed.
    src = torch.zeros(4)
    forms = {
        "empty": lambda x: x.set_(),
        "tensor": lambda x: x.set_(src),
        "source_keyword": lambda x: x.set_(source=src),
        "storage": lambda x: x.set_(src.untyped_storage()),
        "storage_sized": lambda x: x.set_(src.untyped_storage(), 0, (2,)),
        "storage_strided": lambda x: x.set_(src.untyped_storage(), 0, (2,), (1,)),
        "storage_too_small": lambda x: x.set_(src.untyped_storage(), 0, (100,)),
        "view_of_leaf": lambda x: x[:2].set_(src),
    }
    out = {name: attempt(lambda: list(f(torch.ones(4, requires_grad=True)).shape)) for name, f in forms.items()}
    for name in ("empty", "tensor", "storage_sized", "storage_strided"):
        x = torch.ones(4, requires_grad=True)
        with torch.no_grad():
            out[name + "_no_grad"] = attempt(lambda: list(forms[name](x).shape))
        out[name + "_no_grad"].append([x.requires_grad, x.is_leaf])
    out["plain_tensor"] = attempt(lambda: list(forms["tensor"](torch.ones(4)).shape))
    return out

print(json.dumps({k: attempt(f) for k, f in CASES.items()}))
'''

CASE_NAMES = [
    "setitem_full_slice", "iadd_graph_value", "index_add_into_buffer", "rnn_rows_written",
    "element_written_from_graph", "rows_and_columns_written", "copy_into_buffer", "graph_value_overwritten",
    "leaf_mul_", "leaf_parameter_add_alpha", "leaf_parameter_lerp_",
    "leaf_parameter_updates_under_no_grad", "leaf_slice_write", "leaf_index_write", "leaf_ellipsis_write", "leaf_view_add_",
    "leaf_views_written", "multi_view_outputs_written", "leaf_write_under_no_grad", "bfloat16_leaf_grad_dtype", "attention_bias_grad", "grad_of_intermediate",
    "inference_mode_records_nothing", "grad_mode_is_per_thread", "two_threads_training", "leaf_set_forms",
    "unread_operands_written_before_backward",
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
    # A write through a view off the CPU, which upstream differentiates: the
    # tape cannot tell where the written value came from, so it refuses by
    # name instead of giving a None or stale gradient. A value a rule reads,
    # written after the read: upstream's version check refuses the backward
    # with a RuntimeError, and so does the tape, with its reason.
    r = run_python(r'''
import torch

def refused(f, kind, text):
    try:
        f()
    except kind as e:
        assert text in str(e), str(e)
        return
    raise AssertionError("expected a refusal")

def view_of_a_device_tensor_written():
    x = torch.ones(2, device="mps", requires_grad=True); buf = torch.zeros(3, device="mps"); buf[0:2].add_(x)
    assert buf.requires_grad
    (buf * buf).sum().backward()

def value_a_rule_needs_was_written():
    x = torch.tensor([1., 2.], requires_grad=True); h = x * 2; y = h * h; h.add_(1)
    y.sum().backward()

def view_read_before_a_write_into_its_storage():
    x = torch.tensor([1., 2.], requires_grad=True); buf = torch.zeros(3); buf[1:].copy_(x)
    y = buf * buf; buf[0].copy_(x[0] * 3)
    y.sum().backward()

refused(view_of_a_device_tensor_written, NotImplementedError, "in-place write in the graph had changed")
refused(value_a_rule_needs_was_written, RuntimeError, "an in-place operation wrote into a tensor")
refused(view_read_before_a_write_into_its_storage, RuntimeError, "an in-place operation wrote into a tensor")
print("ok")
''')
    assert r.returncode == 0, r.stderr[-4000:]


# ---- writes through views of tensors outside the graph ----
#
# Every view-producing op x every in-place write form, into a buffer that is
# either a plain tensor or a graph value: the gradients of the written value
# and of the buffer's own source, the buffer's requires_grad and its values.

VIEW_WRITES = TABLE_HELPERS + r'''

# Each view: (shape of the buffer, the view of it that is written).
VIEWS = {
    "slice": ((5,), lambda b: b[1:4]),
    "select": ((2, 3), lambda b: b[1]),
    "view_then_select": ((6,), lambda b: b.view(2, 3)[1]),
    "whole_view": ((3,), lambda b: b.view(3)),
    "t_then_select": ((3, 2), lambda b: b.t()[1]),
    "transpose_column": ((3, 3), lambda b: b.transpose(0, 1)[:, 2]),
    "permute_then_select": ((3, 2), lambda b: b.permute(1, 0)[0]),
    "stepped_slice": ((6,), lambda b: b[::2]),
    "unsqueeze": ((3,), lambda b: b.unsqueeze(0)),
    "squeeze": ((3, 1), lambda b: b.squeeze(1)),
    "reshape_then_slice": ((2, 3), lambda b: b.reshape(6)[2:5]),
    "flatten_then_slice": ((3, 2), lambda b: b.flatten()[1:4]),
    "stepped_columns": ((2, 4), lambda b: b[:, 1::2]),
    "view_of_view": ((2, 2, 3), lambda b: b[1].view(6)[1:4]),
}

WRITES = {
    "copy_": lambda v, s: v.copy_(s),
    "add_": lambda v, s: v.add_(s),
    "sub_": lambda v, s: v.sub_(s, alpha=2),
    "mul_": lambda v, s: v.mul_(s),
    "div_": lambda v, s: v.div_(s + 3),
    "iadd": lambda v, s: v.__iadd__(s),
    "imul": lambda v, s: v.__imul__(s),
    "setitem_all": lambda v, s: v.__setitem__(Ellipsis, s),
    "setitem_first": lambda v, s: v.__setitem__(0, s[0] if s.dim() else s),
}

def run(view, write, base):
    shape, make = VIEWS[view]
    n = 1
    for d in shape:
        n *= d
    p = torch.linspace(0.5, 2.0, n).reshape(shape).requires_grad_()
    buf = p * 1.0 if base == "graph" else torch.linspace(0.5, 2.0, n).reshape(shape)
    v = make(buf)
    x = torch.linspace(-1.0, 1.5, v.numel()).reshape(v.shape).requires_grad_()
    WRITES[write](v, x * 1.5)
    w = torch.linspace(1.0, 3.0, n).reshape(shape)
    loss = (buf * buf * w).sum() + (x * x).sum()
    flag = buf.requires_grad
    loss.backward()
    return [g(x.grad), g(p.grad) if base == "graph" else None, flag, g(buf)]

out = {}
for view in VIEWS:
    for write in WRITES:
        for base in ("plain", "graph"):
            out["{}-{}-{}".format(view, write, base)] = attempt(lambda: run(view, write, base))
print(json.dumps(out))
'''

VIEW_NAMES = ["slice", "select", "view_then_select", "whole_view", "t_then_select", "transpose_column",
              "permute_then_select", "stepped_slice", "unsqueeze", "squeeze", "reshape_then_slice",
              "flatten_then_slice", "stepped_columns", "view_of_view"]
WRITE_NAMES = ["copy_", "add_", "sub_", "mul_", "div_", "iadd", "imul", "setitem_all", "setitem_first"]
VIEW_WRITE_IDS = ["{}-{}-{}".format(v, w, b) for v in VIEW_NAMES for w in WRITE_NAMES for b in ("plain", "graph")]


# The reproducers of the same fault and their neighbours: writes through
# views taken before or after other writes, several writes into one storage,
# values written from outside the graph over graph values.
VIEW_PATTERNS = TABLE_HELPERS + r'''
CASES = {}
def case(f):
    CASES[f.__name__] = f
    return f

@case
def issue_copy_into_slice():
    x = leaf(1., 2., 3.)
    buf = torch.zeros(3); buf[1:].copy_(x[:2])
    loss = (buf ** 2).sum() + x.sum(); loss.backward()
    return [g(x.grad), buf.requires_grad, g(buf)]

@case
def issue_transposed_column_setitem():
    x = leaf(1., 2., 3.)
    buf = torch.zeros(2, 3); buf.t()[:, 0] = x
    ((buf * torch.arange(6.).reshape(2, 3)) ** 2).sum().backward()
    return [g(x.grad), buf.requires_grad, g(buf)]

@case
def issue_view_row_setitem():
    x = leaf(1., 2., 3.)
    buf = torch.zeros(6); buf.view(2, 3)[1] = x
    (buf * torch.arange(6.)).sum().backward()
    return [g(x.grad), buf.requires_grad]

@case
def issue_view_full_slice_setitem():
    x = leaf(1., 2., 3.)
    buf = torch.zeros(3); buf.view(3)[:] = x
    (buf * buf).sum().backward()
    return [g(x.grad), buf.requires_grad]

@case
def issue_iadd_through_view_object():
    x = leaf(1., 2., 3.)
    buf = torch.ones(3); v = buf.view(3); v += x
    (buf * buf).sum().backward()
    return [g(x.grad), buf.requires_grad, v.requires_grad]

@case
def issue_select_copy():
    x = leaf(1., 2., 3.)
    buf = torch.zeros(2, 3); buf[1].copy_(x * 2)
    (buf * torch.arange(6.).reshape(2, 3)).sum().backward()
    return [g(x.grad), buf.requires_grad]

@case
def issue_unsqueeze_copy():
    x = leaf(1., 2., 3.)
    buf = torch.zeros(3); buf.unsqueeze(0).copy_(x.unsqueeze(0))
    (buf ** 3).sum().backward()
    return [g(x.grad), buf.requires_grad]

@case
def issue_view_taken_before_write():
    x = leaf(1., 2., 3.)
    buf = torch.zeros(5); s = buf[1:]; buf[1:4] = x
    (s * torch.arange(4.)).sum().backward()
    return [g(x.grad), s.requires_grad, g(s)]

@case
def view_before_write_through_other_view():
    x = leaf(1., 2.)
    buf = torch.zeros(2, 3); s = buf.view(6); buf[:, 1].copy_(x)
    (s * s * torch.arange(6.)).sum().backward()
    return [g(x.grad), g(s)]

@case
def overlapping_views_written():
    x = leaf(1., 2., 3.)
    buf = torch.ones(5); a = buf[:3]
    a.add_(x); b = buf[2:]; b.add_(x * 2)
    (buf * torch.arange(5.)).sum().backward()
    return [g(x.grad), g(buf)]

@case
def write_then_read_through_new_view():
    x = leaf(1., 2.)
    buf = torch.zeros(4); buf[1:3].copy_(x)
    t = buf[:2]
    (t * t).sum().backward()
    return [g(x.grad), t.requires_grad]

@case
def plain_value_written_over_graph_value():
    x = leaf(1., 2., 3.)
    buf = torch.zeros(3); buf.view(3).copy_(x); buf[0] = 5.
    (buf * buf).sum().backward()
    return [g(x.grad), g(buf)]

@case
def fill_over_graph_value():
    x = leaf(1., 2., 3.)
    buf = torch.zeros(4); buf[:3].copy_(x); buf[1:3].fill_(0.5)
    (buf * buf).sum().backward()
    return [g(x.grad), g(buf)]

@case
def zero_over_graph_value():
    x = leaf(1., 2., 3.)
    buf = torch.zeros(4); buf[1:].copy_(x); buf[2:].zero_()
    (buf * buf).sum().backward()
    return [g(x.grad), g(buf)]

@case
def graph_value_viewed_and_scaled():
    x = leaf(1., 2., 3.)
    h = x * 2; hv = h[1:]; hv.mul_(3)
    (h * h).sum().backward()
    return [g(x.grad), g(h)]

@case
def graph_value_view_written_from_graph():
    x = leaf(1., 2., 3.)
    h = x * 2; h[1:].mul_(x[:2])
    (h * torch.arange(3.)).sum().backward()
    return [g(x.grad), g(h)]

@case
def two_writes_one_storage():
    x = leaf(1., 2.); y = leaf(3., 4., 5.)
    buf = torch.zeros(2, 3)
    buf[0, :2].copy_(x); buf[1].add_(y); buf.t()[2].mul_(x + 1)
    (buf * buf).sum().backward()
    return [g(x.grad), g(y.grad), g(buf)]

@case
def write_then_reduction_of_base():
    x = leaf(1., 2., 3.)
    buf = torch.zeros(2, 3); buf[1].copy_(x)
    buf.sum(0).pow(2).sum().backward()
    return [g(x.grad)]

@case
def write_into_row_of_matrix_then_matmul():
    torch.manual_seed(0)
    x = torch.randn(3, requires_grad=True); w = torch.randn(3, 2)
    buf = torch.zeros(2, 3); buf[0].copy_(x)
    (buf @ w).sum().backward()
    return [g(x.grad)]

@case
def base_of_view_written_in_place():
    x = torch.ones(2, requires_grad=True); buf = torch.zeros(3); buf[0:2].add_(x)
    (buf * x.sum()).sum().backward()
    return [g(x.grad)]

@case
def view_taken_before_a_graph_write():
    x = torch.ones(2, requires_grad=True); buf = torch.zeros(3); v = buf[0:2]; buf[1:] = x * 2
    (v * x).sum().backward()
    return [g(x.grad), g(v)]

@case
def in_place_ops_on_graph_values():
    out = []
    for op in (lambda h: h.relu_(), lambda h: h.sigmoid_(), lambda h: h.tanh_(), lambda h: h.exp_(),
               lambda h: h.div_(3), lambda h: h.neg_(), lambda h: h.sub_(3),
               lambda h: h.masked_fill_(torch.tensor([True, False, False]), 0.)):
        x = leaf(-1., 0.5, 2.)
        h = x * 2; op(h); (h * torch.tensor([1., 2., 3.])).sum().backward()
        out.append(g(x.grad))
    return out

@case
def in_place_op_through_view_of_plain_buffer():
    x = leaf(-1., 0.5, 2.)
    buf = torch.zeros(3); buf[1:].copy_(x[:2]); buf[1:].relu_()
    (buf * buf).sum().backward()
    return [g(x.grad), g(buf)]

@case
def rows_written_through_select_objects():
    w = leaf(0.5, -1.0); out = torch.zeros(4, 2); h = torch.ones(2)
    for i in range(4):
        h = torch.tanh(h * w); out[i].copy_(h)
    (out * torch.arange(8.).reshape(4, 2)).sum().backward()
    return g(w.grad)

@case
def view_write_backward_twice_with_retain_graph():
    x = leaf(1., 2.); buf = torch.zeros(3); buf[1:].copy_(x)
    loss = (buf * buf).sum(); loss.backward(retain_graph=True); first = g(x.grad); loss.backward()
    return [first, g(x.grad)]

@case
def view_write_then_new_graph_after_backward():
    x = leaf(1., 2.); buf = torch.zeros(3); buf[1:].copy_(x)
    (buf * buf).sum().backward(); first = g(x.grad)
    other = torch.zeros(3); other[:2].copy_(x * 3); other.sum().backward()
    return [first, g(x.grad), buf.requires_grad]

@case
def view_write_flags_and_detached_alias():
    x = leaf(1., 2.); buf = torch.zeros(3); buf[1:].copy_(x)
    d = buf.detach()
    with torch.no_grad():
        y = buf * 2
    return [d.requires_grad, buf.requires_grad, buf.is_leaf, buf.grad_fn is None, y.requires_grad]

@case
def integer_value_written_over_graph_value():
    x = leaf(1., 2.); buf = torch.zeros(3); buf[1:].copy_(x); buf[0:2].copy_(torch.tensor([7, 8]))
    (buf * buf).sum().backward()
    return [g(x.grad), g(buf)]

@case
def float64_and_bfloat16_buffers():
    x = torch.tensor([1., 2.], dtype=torch.float64, requires_grad=True)
    buf = torch.zeros(2, 2, dtype=torch.float64); buf[:, 1].copy_(x); (buf ** 2).sum().backward()
    y = leaf(1., 2.); low = torch.zeros(3, dtype=torch.bfloat16); low[1:].copy_(y); (low.float() * 3).sum().backward()
    return [g(x.grad), g(y.grad)]

@case
def advanced_index_gradient():
    x = leaf(1., 2., 3., 4.)
    (x[[0, 2, 2]] * torch.tensor([1., 2., 3.])).sum().backward()
    return g(x.grad)

@case
def add_scalar_in_place_on_graph_value():
    x = leaf(1., 2.)
    h = x * 2; h.add_(1); h.mul_(x)
    h.sum().backward()
    return [g(x.grad)]

print(json.dumps({k: attempt(f) for k, f in CASES.items()}))
'''

VIEW_PATTERN_NAMES = [
    "issue_copy_into_slice", "issue_transposed_column_setitem", "issue_view_row_setitem",
    "issue_view_full_slice_setitem", "issue_iadd_through_view_object", "issue_select_copy", "issue_unsqueeze_copy",
    "issue_view_taken_before_write", "view_before_write_through_other_view", "overlapping_views_written",
    "write_then_read_through_new_view", "plain_value_written_over_graph_value", "fill_over_graph_value",
    "zero_over_graph_value", "graph_value_viewed_and_scaled", "graph_value_view_written_from_graph",
    "two_writes_one_storage", "write_then_reduction_of_base", "write_into_row_of_matrix_then_matmul",
    "base_of_view_written_in_place", "view_taken_before_a_graph_write", "in_place_ops_on_graph_values",
    "in_place_op_through_view_of_plain_buffer", "rows_written_through_select_objects",
    "view_write_backward_twice_with_retain_graph", "view_write_then_new_graph_after_backward",
    "view_write_flags_and_detached_alias", "integer_value_written_over_graph_value", "float64_and_bfloat16_buffers",
    "advanced_index_gradient",
    "add_scalar_in_place_on_graph_value",
]


# ---- retain_grad, powers at zero, unreduced losses ----

GRAD_VALUES = TABLE_HELPERS + r'''
CASES = {}

def retain_intermediate():
    x = leaf(1., 2., 3.); h = x * 2; h.retain_grad()
    (h * h).sum().backward()
    return [h.retains_grad, g(h.grad), g(x.grad)]

def retain_root():
    x = leaf(1., 2.); y = (x * 2).sum(); y.retain_grad()
    y.backward()
    return [g(y.grad), g(x.grad)]

def retain_accumulates_over_backwards():
    x = leaf(1., 2.); h = x * 3; h.retain_grad()
    (h * h).sum().backward(retain_graph=True)
    (h.sum() * 3).backward()
    return [g(h.grad), g(x.grad)]

def retain_view_of_intermediate():
    x = leaf(1., 2., 3.); h = x.exp(); v = h[1:]; v.retain_grad(); h.retain_grad()
    (v * torch.tensor([2., 5.])).sum().backward()
    return [g(v.grad), g(h.grad)]

def retain_used_twice():
    x = leaf(1., 2.); h = x + 1; h.retain_grad()
    (h * h + h.sin()).sum().backward()
    return [g(h.grad)]

def retain_not_filled_by_autograd_grad():
    x = leaf(1., 2.); h = x * 2; h.retain_grad()
    gx, = torch.autograd.grad((h * h).sum(), x)
    return [h.grad is None, g(gx)]

def retain_with_seed():
    x = leaf(1., 2.); h = x * 2; h.retain_grad(); y = h * h
    y.backward(torch.tensor([1., 10.]))
    return [g(h.grad), g(x.grad)]

for f in (retain_intermediate, retain_root, retain_accumulates_over_backwards, retain_view_of_intermediate,
          retain_used_twice, retain_not_filled_by_autograd_grad, retain_with_seed):
    CASES[f.__name__] = f

def power(form, e):
    def f():
        y = leaf(0., 1., 2.)
        out = {"op": lambda: y ** e, "torch_pow": lambda: torch.pow(y, e), "method": lambda: y.pow(e)}[form]()
        out.sum().backward()
        return [g(out), g(y.grad)]
    return f

for form in ("op", "torch_pow", "method"):
    for e in (0, 0.0, 1, 2, 3, 0.5, 2.5):
        CASES["pow-{}-{}".format(form, e)] = power(form, e)

def loss_case(fn, reduction, weighted, ignore, rank):
    def f():
        torch.manual_seed(0)
        logits = torch.randn(4, 5) if rank == 2 else torch.randn(5)
        logits.requires_grad_()
        target = torch.tensor([1, 0, 4, 1]) if rank == 2 else torch.tensor(1)
        kw = {"reduction": reduction}
        if weighted:
            kw["weight"] = torch.tensor([1., 2., 0.5, 1., 3.])
        if ignore:
            kw["ignore_index"] = 1 if rank == 2 else 3
        if fn == "cross_entropy":
            loss = F.cross_entropy(logits, target, **kw)
        elif fn == "cross_entropy_smoothed":
            loss = F.cross_entropy(logits, target, label_smoothing=0.2, **kw)
        else:
            loss = F.nll_loss(F.log_softmax(logits, -1), target, **kw)
        scale = torch.arange(1., 5.) if reduction == "none" and rank == 2 else 1.0
        (loss * scale).sum().backward()
        return [g(loss), g(logits.grad)]
    return f

for fn in ("cross_entropy", "cross_entropy_smoothed", "nll_loss"):
    for reduction in ("none", "mean", "sum"):
        for weighted in (False, True):
            for ignore in (False, True):
                for rank in (2, 1):
                    name = "{}-{}-{}-{}-{}d".format(fn, reduction, "weighted" if weighted else "plain",
                                                    "ignore" if ignore else "all", rank)
                    CASES[name] = loss_case(fn, reduction, weighted, ignore, rank)

print(json.dumps({k: attempt(f) for k, f in CASES.items()}))
'''

RETAIN_NAMES = ["retain_intermediate", "retain_root", "retain_accumulates_over_backwards",
                "retain_view_of_intermediate", "retain_used_twice", "retain_not_filled_by_autograd_grad",
                "retain_with_seed"]
POWER_NAMES = ["pow-{}-{}".format(f, e) for f in ("op", "torch_pow", "method") for e in (0, 0.0, 1, 2, 3, 0.5, 2.5)]
LOSS_NAMES = ["{}-{}-{}-{}-{}d".format(fn, r, w, i, k) for fn in ("cross_entropy", "cross_entropy_smoothed", "nll_loss")
              for r in ("none", "mean", "sum") for w in ("plain", "weighted") for i in ("all", "ignore")
              for k in (2, 1)]


# Each table runs once per worker, on ours and on upstream; every case of it
# computes upstream and must give upstream's answer here.
TABLES = {
    "view_writes": (VIEW_WRITES, VIEW_WRITE_IDS),
    "view_patterns": (VIEW_PATTERNS, VIEW_PATTERN_NAMES),
    "grad_values": (GRAD_VALUES, RETAIN_NAMES + POWER_NAMES + LOSS_NAMES),
}
_ANSWERS = {}


@pytest.mark.parametrize("table,name", [pytest.param(t, n, id="{}-{}".format(t, n))
                                        for t, (_, names) in TABLES.items() for n in names])
def test_table_matches_upstream(table, name):
    code, names = TABLES[table]
    if table not in _ANSWERS:
        _ANSWERS[table] = ours_and_oracle_json(code)
    ours, oracle = _ANSWERS[table]
    assert set(oracle) == set(names)
    assert oracle[name][0] == "ok", oracle[name]
    assert ours[name] == oracle[name]


def test_backward_of_another_threads_tensor_names_the_thread():
    # Upstream's graph is process-wide; here each thread records its own, so
    # the backward is refused -- and the message says why, first.
    r = run_python(r'''
import threading, torch
x = torch.tensor([1., 2.], requires_grad=True)
box = []
t = threading.Thread(target=lambda: box.append((x * 2).sum())); t.start(); t.join()
try:
    box[0].backward()
except RuntimeError as e:
    print(str(e).splitlines()[0])
''')
    assert r.returncode == 0, r.stderr[-4000:]
    assert r.stdout.startswith("torch._C eager: this tensor was computed in another thread"), r.stdout
    assert "second time" not in r.stdout
