"""mps tensors used the way a model uses them, against the same calls on CPU
tensors: in-place ops and fills, where, strided element-wise ops, copies,
products and convolutions, reductions, nn.Linear and a small MLP (forward,
backward and an optimiser step), and printing. One child process runs every
case on our module; upstream's printing of the same values is built once by
the oracle.

Each case builds its inputs on the CPU and uploads them; the result must be
on mps, and afterwards the uploaded inputs must still hold their values (a
copy that shared a device buffer with its source would leak writes back).
Element-wise results are the same bits as the CPU; products, convolutions
and sums accumulate in tile or block order on the device and are compared
within a tolerance of the result's scale.
"""
import json
import math

import pytest

from conftest import run_oracle, run_python
from test_mps_elementwise import decode, same_bits

CHILD = r'''
import copy, json, math, warnings
warnings.simplefilter("ignore")
import torch
F = torch.nn.functional

def inputs(device):
    x = (torch.arange(24, dtype=torch.float32).reshape(4, 6) - 11.5) / 4
    y = torch.linspace(-2, 2, 24).reshape(4, 6)
    x[1, 2], y[2, 3] = -0.0, 0.0
    return x.to(device), y.to(device)

def encode(t):
    def one(v):
        if isinstance(v, float) and (not math.isfinite(v) or (v == 0 and math.copysign(1, v) < 0)):
            return repr(v)
        return v
    t = t.detach()
    return {"device": str(t.device), "dtype": str(t.dtype), "shape": list(t.shape),
            "values": [one(v) for v in t.cpu().reshape(-1).tolist()]}

def outcome(f, device):
    x, y = inputs(device)
    keep = (x.cpu().clone(), y.cpu().clone())
    try:
        r = f(x, y)
        got = encode(r)
        intact = torch.equal(x.cpu(), keep[0]) and torch.equal(y.cpu(), keep[1])
        return {"ok": True, "intact": intact, **got}
    except Exception as e:
        return {"ok": False, "exc": type(e).__name__, "message": str(e)}

def inplace(name, *args, **kwargs):
    def f(x, y):
        r = x.clone()
        getattr(r, name)(*[y if a is Y else a for a in args], **kwargs)
        return r
    return f

Y = object()

def setitem(index, value):
    def f(x, y):
        r = x.clone()
        r[index] = y[index] if value is Y else value
        return r
    return f

def into_slice(x, y):
    r = x.clone()
    r[1:3].add_(y[1:3])
    r[0].mul_(3)
    return r

def iadd(x, y):
    r = x.clone()
    r += y
    return r

def copy_from_host(x, y):
    r = x.clone()
    r.copy_(torch.ones(6))
    return r

def fill_device_value(x, y):
    return x.clone().fill_(y[3, 5])

CASES = {
    "fill": inplace("fill_", 7.5), "fill_int": lambda x, y: x.to(torch.int64).fill_(-3),
    "fill_device_value": fill_device_value, "zero": inplace("zero_"),
    "add_": inplace("add_", Y, alpha=2), "sub_scalar": inplace("sub_", 1.5), "mul_": inplace("mul_", Y),
    "div_scalar": inplace("div_", 4), "clamp_": inplace("clamp_", -1, 1), "relu_": inplace("relu_"),
    "neg_": inplace("neg_"), "exp_": inplace("exp_"), "sigmoid_": inplace("sigmoid_"),
    "masked_fill_": lambda x, y: x.clone().masked_fill_(y > 0, 2.0), "iadd": iadd,
    "copy_": inplace("copy_", Y), "copy_broadcast": lambda x, y: x.clone().copy_(y[2]),
    "copy_from_host": copy_from_host, "into_leading_slices": into_slice,
    "setitem_scalar": setitem(1, 5.0), "setitem_rows": setitem(slice(1, 3), Y),
    "clone_then_write": lambda x, y: x.clone().mul_(0),
    "where_scalar_other": lambda x, y: torch.where(y > 0, x, 0.0),
    "where_scalar_self": lambda x, y: torch.where(y > 0, -1.0, x),
    "where_scalars": lambda x, y: torch.where(y > 0, 1.0, 0.0),
    "where_broadcast_condition": lambda x, y: torch.where(y[:1] > 0, x, y),
    "where_strided": lambda x, y: torch.where(y.t() > 0, x.t(), y.t()),
    "relu_strided": lambda x, y: x.t().relu(), "sigmoid_sliced": lambda x, y: x[:, ::2].sigmoid(),
    "logical_and_strided": lambda x, y: torch.logical_and(x.t(), y.t()),
    "add_strided": lambda x, y: x.t() + y.t(), "abs_strided_int": lambda x, y: (x * 4).to(torch.int64).t().abs(),
    "contiguous_transposed": lambda x, y: x.t().contiguous(), "contiguous_sliced": lambda x, y: x[:, 1:4].contiguous(),
    "contiguous_expanded": lambda x, y: x[:1].expand(3, 6).contiguous(),
    "full": lambda x, y: torch.full((2, 3), 2.5, device=x.device), "zeros_like": lambda x, y: torch.zeros_like(x),
    "argmax": lambda x, y: x.argmax(), "argmax_dim": lambda x, y: y.argmax(1), "max_dim": lambda x, y: x.max(0)[0],
    "half_relu_": lambda x, y: x.half().relu_(),
    # Accumulated on the device in tile or block order.
    "matmul": lambda x, y: x @ y.t(), "bmm": lambda x, y: torch.bmm(x.reshape(2, 2, 6), y.reshape(2, 6, 2)),
    "addmm": lambda x, y: torch.addmm(y[0, :4], x, y.t()),
    "addmm_scaled": lambda x, y: torch.addmm(y[:, :4], x, y.t(), beta=0.5, alpha=2),
    "linear": lambda x, y: F.linear(x, y[:3], y[3, :3]), "linear_no_bias": lambda x, y: F.linear(x, y),
    "conv2d": lambda x, y: F.conv2d(x.reshape(1, 1, 4, 6), y[:2, :2].reshape(1, 1, 2, 2), y[0, :1], padding=1),
    "sum": lambda x, y: x.sum(), "sum_dim": lambda x, y: x.sum(1), "mean": lambda x, y: y.mean(0),
    "softmax": lambda x, y: x.softmax(-1), "softmax_half_dim0": lambda x, y: x.half().softmax(0),
    "safe_softmax_masked": lambda x, y: torch.ops.aten._safe_softmax(x.masked_fill(x[:, :1] < 0, -math.inf), 1),
}

out = {"cases": {}}
for name, f in CASES.items():
    out["cases"][name] = {"cpu": outcome(f, "cpu"), "mps": outcome(f, "mps")}

# What the Parts refuse on mps keeps refusing.
REFUSED = {
    "unevenly_strided_receiver": lambda x, y: x[::2, ::2].add_(1),
    "unevenly_strided_fill": lambda x, y: x.clone()[::2][:, ::2].fill_(1.0),
    "masked_select": lambda x, y: torch.masked_select(x, y > 0),
}
out["refused"] = {name: outcome(f, "mps") for name, f in REFUSED.items()}

# A fill uploads one value and spreads it on the device.
x, _ = inputs("mps")
before = torch._C._metal_counters()
x.fill_(3.0)
after = torch._C._metal_counters()
out["fill_traffic"] = {k: after[k] - before[k] for k in ("host_uploads", "host_upload_bytes", "host_downloads")}
# Softmax is computed on the device: nothing is read back.
before = torch._C._metal_counters()
torch.ops.aten._safe_softmax(x.softmax(0), 1)
out["softmax_downloads"] = torch._C._metal_counters()["host_downloads"] - before["host_downloads"]

# nn modules: the same weights on both devices.
def models():
    torch.manual_seed(0)
    mlp = torch.nn.Sequential(torch.nn.Linear(6, 16), torch.nn.ReLU(), torch.nn.Linear(16, 8), torch.nn.Tanh(),
                              torch.nn.Linear(8, 3))
    return {"linear": torch.nn.Linear(6, 5), "mlp": mlp}

def train(model, device):
    x, y = inputs(device)
    model = copy.deepcopy(model).to(device)
    opt = torch.optim.SGD(model.parameters(), lr=0.1)
    first = model(x)
    loss = (first - y[:, :first.shape[1]]).pow(2).mean()
    loss.backward()
    grads = [encode(p.grad) for p in model.parameters()]
    opt.step()
    return {"forward": encode(first), "loss": encode(loss), "grads": grads,
            "params": [encode(p) for p in model.parameters()], "after": encode(model(x))}

out["models"] = {}
for name, model in models().items():
    entry = {}
    for device in ("cpu", "mps"):
        try:
            entry[device] = {"ok": True, **train(model, device)}
        except Exception as e:
            entry[device] = {"ok": False, "exc": type(e).__name__, "message": str(e)}
    out["models"][name] = entry

# Printing.
printed = []
for dtype, data in json.loads(PRINTED):
    t = torch.tensor(data, dtype=getattr(torch, dtype)).to("mps")
    printed.append([repr(t), str(t.t() if t.dim() == 2 else t)])
big = torch.arange(2000, dtype=torch.float32).reshape(40, 50).to("mps")
printed.append([repr(big), str(big[1:, ::3])])
g = torch.tensor([1.0, 2.0]).to("mps").requires_grad_()
printed.append([repr(g), repr(g + g)])
out["printed"] = printed
print(json.dumps(out))
'''

ORACLE = r'''
import json, torch
import torch._tensor_str as ts
rows = []
def as_mps(t, suffix=None):
    # upstream's own pieces, with the suffixes it adds for an mps tensor
    suffixes = ["device='mps:0'"]
    if t.numel() == 0 and t.dim() != 1:
        suffixes.append("size=" + str(tuple(t.shape)))
    if t.dtype not in (torch.get_default_dtype(), torch.int64, torch.bool):
        suffixes.append("dtype=" + str(t.dtype))
    if suffix:
        suffixes.append(suffix)
    body = "[]" if t.numel() == 0 else ts._tensor_str(t, 7)
    return ts._add_suffixes("tensor(" + body, suffixes, 7, force_newline=False)
for dtype, data in json.loads(PRINTED):
    t = torch.tensor(data, dtype=getattr(torch, dtype))
    rows.append([as_mps(t), as_mps(t.t() if t.dim() == 2 else t)])
big = torch.arange(2000, dtype=torch.float32).reshape(40, 50)
rows.append([as_mps(big), as_mps(big[1:, ::3])])
g = torch.tensor([1.0, 2.0])
rows.append([as_mps(g, "requires_grad=True"), as_mps(g + g, "grad_fn=<AddBackward0>")])
print(json.dumps(rows))
'''

PRINTED = [("float32", [[1.5, -2.0, 3.25], [0.0, 1e-5, 7.0]]), ("float32", [[1.0, 2.0], [3.0, 40000.0]]),
           ("float16", [0.5, -1.25, 3.0]), ("bfloat16", [[2.0, 0.125]]), ("int64", [[3, -40], [5, 600]]),
           ("uint8", [1, 2, 250]), ("bool", [True, False, True]), ("float32", 2.5), ("float32", []),
           ("float32", [[float("nan"), float("inf")], [-1.0, 0.0]])]

# Results accumulated on the device in another order than the CPU's.
ACCUMULATED = {"matmul", "bmm", "addmm", "addmm_scaled", "linear", "linear_no_bias", "conv2d", "sum", "sum_dim",
               "mean", "softmax", "softmax_half_dim0", "safe_softmax_masked"}


@pytest.fixture(scope="module")
def ours():
    r = run_python("PRINTED = %r\n" % json.dumps(PRINTED) + CHILD, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def upstream_printed():
    out = run_oracle("PRINTED = %r\n" % json.dumps(PRINTED) + ORACLE)
    return json.loads(out.strip().splitlines()[-1])


def assert_close(want, got, rel=1e-5):
    assert (got["dtype"], got["shape"]) == (want["dtype"], want["shape"])
    w, g = [decode(v) for v in want["values"]], [decode(v) for v in got["values"]]
    scale = max([abs(v) for v in w if math.isfinite(v)] + [1.0])
    bad = [(i, a, b) for i, (a, b) in enumerate(zip(w, g))
           if math.isnan(a) != math.isnan(b) or (not math.isnan(a) and abs(a - b) > rel * scale)]
    assert not bad, bad[:5]


def assert_same(want, got):
    assert (got["dtype"], got["shape"]) == (want["dtype"], want["shape"])
    bad = [(i, a, b) for i, (a, b) in enumerate(zip(want["values"], got["values"])) if not same_bits(a, b)]
    assert not bad, bad[:5]


CASE_NAMES = [
    "fill", "fill_int", "fill_device_value", "zero", "add_", "sub_scalar", "mul_", "div_scalar", "clamp_", "relu_",
    "neg_", "exp_", "sigmoid_", "masked_fill_", "iadd", "copy_", "copy_broadcast", "copy_from_host",
    "into_leading_slices", "setitem_scalar", "setitem_rows", "clone_then_write",
    "where_scalar_other", "where_scalar_self", "where_scalars", "where_broadcast_condition", "where_strided",
    "relu_strided", "sigmoid_sliced", "logical_and_strided", "add_strided", "abs_strided_int",
    "contiguous_transposed", "contiguous_sliced", "contiguous_expanded", "full", "zeros_like", "argmax",
    "argmax_dim", "max_dim", "half_relu_", "matmul", "bmm", "addmm", "addmm_scaled", "linear", "linear_no_bias",
    "conv2d", "sum", "sum_dim", "mean", "softmax", "softmax_half_dim0", "safe_softmax_masked",
]


@pytest.mark.parametrize("name", [pytest.param(n, id=n) for n in CASE_NAMES])
def test_mps_matches_the_cpu(ours, name):
    cpu, mps = ours["cases"][name]["cpu"], ours["cases"][name]["mps"]
    assert cpu["ok"], cpu
    assert mps["ok"], mps
    assert mps["device"] == "mps:0"
    assert cpu["intact"] and mps["intact"], "an input changed"
    if name in ACCUMULATED:
        assert_close(cpu, mps)
    else:
        assert_same(cpu, mps)


READBACK = ": not implemented for the mps device. This kernel reads the tensor back to host memory"
NONCONTIGUOUS = ": writing through a non-contiguous view is implemented for the CPU backend only in torch._C shim; " \
                "this tensor is on mps:0 with dims {} and strides {}."


@pytest.mark.parametrize("name,exc,fragment", [
    pytest.param("unevenly_strided_receiver", "NotImplementedError",
                 "aten.add_.Scalar" + NONCONTIGUOUS.format("[2, 3]", "[12, 2]"), id="unevenly_strided_receiver"),
    pytest.param("unevenly_strided_fill", "NotImplementedError",
                 "aten.fill_.Scalar" + NONCONTIGUOUS.format("[2, 3]", "[12, 2]"), id="unevenly_strided_fill"),
    pytest.param("masked_select", "NotImplementedError", "aten.masked_select.default" + READBACK, id="masked_select"),
])
def test_still_refused_on_mps(ours, name, exc, fragment):
    got = ours["refused"][name]
    assert not got["ok"], got
    assert got["exc"] == exc
    assert got["message"].startswith(fragment), got["message"]


def test_fills_and_softmax_stay_on_the_device(ours):
    assert ours["fill_traffic"] == {"host_uploads": 1, "host_upload_bytes": 4, "host_downloads": 0}
    assert ours["softmax_downloads"] == 0


@pytest.mark.parametrize("name", ["linear", "mlp"])
def test_modules_forward_backward_and_step_match_the_cpu(ours, name):
    cpu, mps = ours["models"][name]["cpu"], ours["models"][name]["mps"]
    assert cpu["ok"], cpu
    assert mps["ok"], mps
    for key in ("forward", "loss", "after"):
        assert mps[key]["device"] == "mps:0"
        assert_close(cpu[key], mps[key])
    assert len(mps["grads"]) == len(cpu["grads"]) and len(mps["params"]) == len(cpu["params"])
    for want, got in zip(cpu["grads"] + cpu["params"], mps["grads"] + mps["params"]):
        assert got["device"] == "mps:0"
        assert_close(want, got)


def test_printing_matches_upstream(ours, upstream_printed):
    assert len(ours["printed"]) == len(upstream_printed)
    for got, want in zip(ours["printed"], upstream_printed):
        assert got == want
