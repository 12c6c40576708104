"""Seeded one-call programs over the dispatcher's gates: operands on cpu, meta
and mps, of every dtype kind (bool, bool bytes other than 0/1, complex,
float8, the integer types mps names, reduced floats), in several layouts
(transposed, stepped, expanded, zero-dimensional), passed positionally, by
keyword and in lists, to out-of-place, in-place and list operators, some with
leaves that require grad. Each program is a few lines of source ending in
`r = <call>`, so a failing one prints as a reproducer."""
import random

SEED, COUNT = 20261215, 600

DEVICES = ["cpu", "cpu", "cpu", "meta", "mps"]
DTYPES = ["float32", "float32", "float64", "float16", "bfloat16", "int64", "int32", "int16", "uint8", "bool",
          "bytes", "complex64", "float8_e4m3fn"]
LAYOUTS = ["dense", "dense", "t", "step", "expand", "scalar", "row"]
FLOATS = {"float32", "float64", "float16", "bfloat16", "complex64"}

# Calls over a, b (tensors), s (a zero-dimensional tensor) and m (a bool tensor).
FORMS = [
    "a + b", "a - b", "a * b", "a / b", "torch.add(a, b, alpha=2)", "torch.mul(a, 2)", "a * 1.5", "2.0 * a",
    "a ** 2", "a.pow(1)", "2 ** a", "torch.pow(a, b)", "a // b", "a == b", "a < b", "a & b", "~a",
    "torch.ops.aten.add.Tensor(self=a, other=b)", "torch.ops.aten.mul.Tensor(a, other=b)",
    "torch.ops.aten.div.Tensor_mode(a, b, rounding_mode='floor')", "torch.ops.aten.sub.Tensor(a, b, alpha=3)",
    "a.neg()", "a.abs()", "a.exp()", "a.sum()", "a.sum(0)", "torch.softmax(a, -1)", "a.clone()",
    "a.contiguous()", "a.float()", "a.to(torch.float64)", "a.view(-1)", "a.reshape(-1)", "a[0]", "a.any()",
    "a.max()", "a.t()", "a.unsqueeze(0)", "a.index_select(0, torch.tensor([0, 1]))",
    "torch.where(m, a, b)", "torch.where(m, a, 0.5)", "a.masked_fill(m, 1.0)", "m.sum()", "m.int()", "m & m",
    "torch.cat([a, b])", "torch.stack([a, b])", "torch.cat((a, b, s))", "torch.ops.aten.cat.default(tensors=[a, b])",
    "torch.ops.aten.stack.default([a, b], dim=1)",
    "a @ b", "torch.matmul(a[0], b[0])", "torch.mm(a, b)",
    "a.add_(b)", "a.sub_(s)", "a.mul_(b)", "a.div_(b)", "a.mul_(2)", "a.copy_(b)", "a.copy_(s)", "a.fill_(s)",
    "a.add_(a)", "a.add_(a.t())", "a[1:].add_(a[:-1])", "a.masked_fill_(m, 0)", "a.zero_()",
    "torch.ops.aten.add_.Tensor(a, other=b)", "a.t().mul_(b)", "b.expand(4, 4).add_(a)",
]


def tensor_expr(rng, dtype=None, device=None, layout=None):
    dtype = dtype or rng.choice(DTYPES)
    device = device or rng.choice(DEVICES)
    layout = layout or rng.choice(LAYOUTS)
    return "t(%r, %r, %r)" % (dtype, device, layout), dtype


def programs():
    rng = random.Random(SEED)
    out = []
    for _ in range(COUNT):
        form = rng.choice(FORMS)
        # Most calls keep to one device and one dtype, so the gates after the
        # device scan are reached; the rest mix them.
        device = rng.choice(DEVICES)
        dtype = rng.choice(DTYPES)
        a, da = tensor_expr(rng, dtype, device)
        b, db = tensor_expr(rng, dtype if rng.random() < 0.6 else None, device if rng.random() < 0.7 else None)
        s, _ = tensor_expr(rng, None, device if rng.random() < 0.7 else "cpu", "scalar")
        m, _ = tensor_expr(rng, rng.choice(["bool", "bytes"]), device if rng.random() < 0.8 else "cpu", "dense")
        lines = ["a = %s" % a, "b = %s" % b, "s = %s" % s, "m = %s" % m]
        if da in FLOATS and rng.random() < 0.3:
            lines.append("a.requires_grad_()")
        if db in FLOATS and rng.random() < 0.2:
            lines.append("b.requires_grad_()")
        lines.append("r = " + form)
        out.append("\n".join(lines))
    return out


# Runs on either side: makes the operands and describes each program's end:
# the exception's type and message, or the result's shape, strides, offset,
# dtype, device, values (off meta), whether it requires grad and its grad_fn.
SCRIPT = r'''
import json, warnings
import torch
warnings.simplefilter("ignore")

def t(dtype, device, layout):
    if dtype == "complex64":
        re = t("float32", "cpu", layout)
        return torch.complex(re, re * 0.5 - 1.0).to(device)
    if dtype == "bytes":
        base = torch.tensor([0, 1, 2, 255, 0, 3, 1, 128] * 4, dtype=torch.uint8).view(torch.bool)
    else:
        x = torch.arange(32, dtype=torch.float64) * 0.75 - 9.0
        if dtype == "bool":
            base = x > 0
        elif dtype == "uint8":
            base = (torch.arange(32) * 5).remainder(23).to(torch.uint8)
        else:
            base = x.to(getattr(torch, dtype))
    base = base.to(device)
    if layout == "scalar":
        return base[5].clone()
    if layout == "row":
        return base[:4].clone()
    if layout == "t":
        return base[:16].reshape(4, 4).t()
    if layout == "step":
        return base.reshape(4, 8)[:, ::2]
    if layout == "expand":
        return base[4:8].reshape(1, 4).expand(4, 4)
    return base[8:24].reshape(4, 4).clone()

def values(r):
    if r.device.type == "meta":
        return None
    v = r.detach().cpu()
    if v.is_complex():
        return [[repr(z.real), repr(z.imag)] for z in v.to(torch.complex128).flatten().tolist()]
    return [repr(float(z)) for z in v.to(torch.float64).flatten().tolist()]

def describe(r):
    if isinstance(r, torch.Tensor):
        return [list(r.shape), list(r.stride()), r.storage_offset(), str(r.dtype), str(r.device), values(r),
                r.requires_grad, type(r.grad_fn).__name__ if r.grad_fn is not None else None]
    if isinstance(r, (tuple, list)):
        return [type(r).__name__, [describe(x) for x in r]]
    return [type(r).__name__, repr(r)]

# Each program stands alone, as in a process of its own: no eager tape is
# carried from one to the next.
reset = getattr(torch._C, "_eager_reset", None)

def run(code):
    env = {"torch": torch, "t": t}
    if reset is not None:
        reset()
    try:
        exec(code, env)
        return describe(env["r"])
    except Exception as e:
        return [type(e).__name__, str(e)]

print(json.dumps([run(c) for c in %r]))
'''
