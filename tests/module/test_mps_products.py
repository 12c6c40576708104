"""Matrix products, convolutions and attention on mps tensors (the emulated Metal device)
against the same calls on CPU tensors, in one child process for the whole file.

Inputs are multiples of 1/4 in [-2, 2], which every float type holds exactly,
so the float32 products are exact on both sides and the half-precision ones
differ from the CPU's by at most the final rounding. Each case builds its
inputs on the CPU, uploads them with .to("mps") and compares values, dtype,
shape and device of the result read back with .cpu().
"""
import json

import pytest

from conftest import run_python

CHILD = r'''
import json, warnings
warnings.simplefilter("ignore")
import torch
import torch.nn.functional as F

def q(*shape, seed=0, dtype=torch.float32):
    n = 1
    for s in shape:
        n *= s
    v = ((torch.arange(n) * 37 + seed * 11) % 17 - 8).to(torch.float32) / 4
    return v.reshape(shape).to(dtype)

def run(case):
    expr, dtype = case
    dt = getattr(torch, dtype)
    env = {"torch": torch, "F": F}
    try:
        # The CPU reference in float32, rounded once to the type.
        want = eval(expr, dict(env, q=q, dev=lambda t: t)).to(dt)
        got = eval(expr, dict(env, q=lambda *s, seed=0: q(*s, seed=seed, dtype=dt), dev=lambda t: t.to("mps")))
        err = (want.float() - got.cpu().float()).abs().max().item() if want.numel() else 0.0
        scale = want.float().abs().max().item() if want.numel() else 0.0
        return {"ok": True, "device": str(got.device), "dtype": str(got.dtype), "want_dtype": str(want.dtype),
                "shape": list(got.shape), "want_shape": list(want.shape), "err": err, "scale": scale}
    except Exception as e:
        return {"ok": False, "type": type(e).__name__, "msg": str(e)[:300]}

print(json.dumps({"%s|%s" % tuple(c): run(c) for c in json.loads(TABLE)}))
'''

# (id, expression over dev() uploads and q() inputs, dtype)
PRODUCTS = [
    ("mm_tile_edges", "dev(q(33, 17)) @ dev(q(17, 65, seed=1))"),
    ("mm_small", "dev(q(7, 9)) @ dev(q(9, 8, seed=1))"),
    ("mm_both_transposed", "dev(q(40, 33)).t() @ dev(q(31, 40, seed=1)).t()"),
    ("matmul_batched", "torch.matmul(dev(q(3, 4, 6)), dev(q(3, 6, 5, seed=1)))"),
    ("matmul_broadcast_weight", "torch.matmul(dev(q(3, 4, 6)), dev(q(6, 5, seed=1)))"),
    ("bmm", "torch.bmm(dev(q(2, 9, 64)), dev(q(2, 64, 31, seed=1)))"),
    ("matvec", "dev(q(65, 33)) @ dev(q(33, seed=1))"),
    ("vecmat", "dev(q(33)) @ dev(q(33, 7, seed=1))"),
    ("dot", "dev(q(64)) @ dev(q(64, seed=1))"),
    ("rank4", "dev(q(2, 3, 5, 8)) @ dev(q(2, 3, 8, 4, seed=1))"),
    ("einsum", "torch.einsum('bij,bkj->bik', dev(q(2, 5, 7)), dev(q(2, 3, 7, seed=1)))"),
    ("linear", "F.linear(dev(q(4, 9)), dev(q(6, 9, seed=1)), dev(q(6, seed=2)))"),
    ("addmm", "torch.addmm(dev(q(6, seed=2)), dev(q(4, 9)), dev(q(9, 6, seed=1)))"),
]
CONVS = [
    ("conv1d_pad_stride", "F.conv1d(dev(q(2, 3, 5)), dev(q(4, 3, 3, seed=1)), padding=1, stride=2)"),
    ("conv1d_dilation_bias", "F.conv1d(dev(q(1, 4, 16)), dev(q(6, 4, 4, seed=1)), dev(q(6, seed=2)), dilation=2)"),
    ("conv1d_groups", "F.conv1d(dev(q(2, 4, 9)), dev(q(6, 2, 3, seed=1)), padding=2, stride=3, groups=2)"),
    ("conv2d", "F.conv2d(dev(q(2, 3, 7, 6)), dev(q(4, 3, 3, 3, seed=1)), padding=1)"),
    ("conv2d_stride_dilation", "F.conv2d(dev(q(1, 2, 9, 8)), dev(q(3, 2, 3, 2, seed=1)), stride=2, dilation=2)"),
    ("conv2d_channels_last_input", "F.conv2d(dev(q(1, 6, 5, 2)).permute(0, 3, 1, 2), dev(q(3, 2, 3, 3, seed=1)), padding=1)"),
    ("conv_transpose1d", "F.conv_transpose1d(dev(q(2, 3, 5)), dev(q(3, 4, 3, seed=1)), stride=2)"),
    ("conv_transpose1d_output_padding",
     "F.conv_transpose1d(dev(q(2, 3, 5)), dev(q(3, 4, 3, seed=1)), stride=2, output_padding=1, padding=1)"),
    ("conv_transpose2d", "F.conv_transpose2d(dev(q(2, 3, 4, 5)), dev(q(3, 2, 3, 3, seed=1)), stride=2, padding=1)"),
]
SDPA = "F.scaled_dot_product_attention"
ATTENTION = [
    ("sdpa", f"{SDPA}(dev(q(2, 3, 5, 8)), dev(q(2, 3, 6, 8, seed=1)), dev(q(2, 3, 6, 8, seed=2)))"),
    ("sdpa_bool_mask", f"{SDPA}(dev(q(2, 3, 5, 8)), dev(q(2, 3, 6, 8, seed=1)), dev(q(2, 3, 6, 8, seed=2)), "
                       "attn_mask=dev(q(5, 6, seed=3)) > 0)"),
    ("sdpa_float_mask", f"{SDPA}(dev(q(2, 3, 5, 8)), dev(q(2, 3, 6, 8, seed=1)), dev(q(2, 3, 6, 8, seed=2)), "
                        "attn_mask=dev(q(5, 6, seed=3)))"),
    ("sdpa_causal", f"{SDPA}(dev(q(2, 3, 6, 8)), dev(q(2, 3, 6, 8, seed=1)), dev(q(2, 3, 6, 8, seed=2)), "
                    "is_causal=True)"),
    # Heads of a fused projection: strided rows, and rows strided along the head dimension.
    ("sdpa_causal_heads_view", f"{SDPA}(dev(q(2, 6, 3, 8)).transpose(1, 2), dev(q(2, 6, 3, 8, seed=1)).transpose(1, 2), "
                               "dev(q(2, 6, 3, 8, seed=2)).transpose(1, 2), is_causal=True)"),
    ("sdpa_causal_column_view", f"{SDPA}(dev(q(2, 3, 8, 6)).transpose(2, 3), dev(q(2, 3, 8, 6, seed=1)).transpose(2, 3), "
                                "dev(q(2, 3, 8, 6, seed=2)).transpose(2, 3), is_causal=True)"),
    ("sdpa_bool_mask_column_view", f"{SDPA}(dev(q(2, 3, 8, 5)).transpose(2, 3), dev(q(2, 3, 6, 8, seed=1)), "
                                   "dev(q(2, 3, 6, 8, seed=2)), attn_mask=dev(q(5, 6, seed=3)) > 0)"),
]
TYPES = ["float32", "float16", "bfloat16"]
CASES = [pytest.param(expr, dt, id=f"{name}-{dt}") for name, expr in PRODUCTS + CONVS + ATTENTION for dt in TYPES]


@pytest.fixture(scope="module")
def results():
    table = [[p.values[0], p.values[1]] for p in CASES]
    r = run_python("TABLE = %r\n" % json.dumps(table) + CHILD, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("expr,dtype", CASES)
def test_mps_result_matches_cpu(results, expr, dtype):
    r = results[f"{expr}|{dtype}"]
    assert r["ok"], r
    assert r["device"] == "mps:0"
    assert (r["dtype"], r["shape"]) == (r["want_dtype"], r["want_shape"])
    tol = {"float32": 1e-6, "float16": 1e-3, "bfloat16": 8e-3}[dtype]
    assert r["err"] <= tol * (1 + r["scale"]), r


def test_conv_net_trains_on_mps_as_on_cpu():
    # Three SGD steps of a small conv net: forward products and convolutions,
    # and their backward passes (transposed convolutions, transposed products).
    code = r'''
import json, warnings
warnings.simplefilter("ignore")
import torch
def make():
    torch.manual_seed(0)
    return torch.nn.Sequential(torch.nn.Conv2d(3, 8, 3, padding=1), torch.nn.ReLU(), torch.nn.Conv2d(8, 4, 3, stride=2),
                               torch.nn.Flatten(), torch.nn.Linear(4 * 3 * 3, 5))
torch.manual_seed(1)
x, y = torch.randn(2, 3, 7, 7), torch.randn(2, 5)
out = {}
for dev in ["cpu", "mps"]:
    net = make().to(dev)
    opt = torch.optim.SGD(net.parameters(), lr=0.05)
    for _ in range(3):
        opt.zero_grad()
        loss = ((net(x.to(dev)) - y.to(dev)) ** 2).mean()
        loss.backward()
        opt.step()
    out[dev] = {"loss": loss.item(), "device": str(loss.device), "params": [p.detach().cpu() for p in net.parameters()]}
err = max((a - b).abs().max().item() for a, b in zip(out["cpu"]["params"], out["mps"]["params"]))
print(json.dumps({"device": out["mps"]["device"], "losses": [out["cpu"]["loss"], out["mps"]["loss"]], "err": err}))
'''
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-3000:]
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert out["device"] == "mps:0"
    cpu_loss, mps_loss = out["losses"]
    assert abs(cpu_loss - mps_loss) <= 1e-5 * (1 + abs(cpu_loss))
    assert out["err"] < 1e-5
