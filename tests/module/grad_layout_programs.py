"""A seeded generator of one-operator gradient programs for comparing the
layout of every gradient torch.autograd.grad returns with upstream's: an
operator with a derivative rule (elementwise, in-place, products,
reductions, softmax, views and joins, convolution, pooling, normalisation,
embedding, losses, attention) applied to leaves laid out contiguous,
transposed, stepped or offset, differentiated with a gradient that is
expanded (a sum), contiguous or transposed. Each program is source text, so a
failing one prints as a standalone reproducer; RUNNER executes a batch on
either side and prints dtype, shape, strides and values of each gradient as
JSON."""
import random

RUNNER = r'''
import json, torch
import torch.nn.functional as F

def leaf(shape, layout, dtype, g):
    shape = list(shape)
    if layout == "t" and len(shape) >= 2:
        t = torch.rand(shape[::-1], generator=g, dtype=dtype).permute(*range(len(shape) - 1, -1, -1))
    elif layout == "step" and shape:
        t = torch.rand(shape[:-1] + [shape[-1] * 2], generator=g, dtype=dtype)[..., ::2]
    elif layout == "offset" and shape:
        t = torch.rand([shape[0] + 1] + shape[1:], generator=g, dtype=dtype)[1:]
    else:
        t = torch.rand(shape, generator=g, dtype=dtype)
    return (t + 0.5).requires_grad_()

def seed_grad(out, form, g):
    if form == "t" and out.dim() >= 2:
        return torch.rand(list(out.shape)[::-1], generator=g, dtype=out.dtype).permute(*range(out.dim() - 1, -1, -1))
    return torch.rand(out.shape, generator=g, dtype=out.dtype)

def describe(x, values):
    if x is None:
        return None
    return [str(x.dtype), list(x.shape), list(x.stride()),
            [float(v) for v in x.detach().reshape(-1).tolist()] if values else None]

def answer(p):
    g = torch.Generator().manual_seed(p["seed"])
    dtype = getattr(torch, p["dtype"])
    env = {"torch": torch, "F": F}
    exec(p["src"], env)
    L = [leaf(s, lay, dtype, g) for s, lay in zip(p["shapes"], p["layouts"])]
    try:
        torch.manual_seed(0)
        out = env["build"](*L)
        if p["grad"] == "sum":
            gs = torch.autograd.grad(out.sum(), L, allow_unused=True)
        else:
            gs = torch.autograd.grad(out, L, seed_grad(out, p["grad"], g), allow_unused=True)
        return ["ok", [describe(x, p["values"]) for x in gs]]
    except Exception as e:
        return ["error", type(e).__name__, str(e)[:300]]

print(json.dumps([answer(p) for p in json.loads(PROGRAMS_JSON)]))
'''

# (source of build(...), leaf shapes, whether values are compared). Shapes
# name the leaves in order; every leaf is differentiated.
_M = [(4, 3), (2, 3, 4)]


def _ops(rng):
    s = rng.choice(_M)
    last = s[-1]
    unary = ["a.exp()", "a.sin()", "a.cos()", "a.tanh()", "a.sigmoid()", "a.relu()", "F.gelu(a)", "F.silu(a)",
             "a.log()", "a.sqrt()", "a.rsqrt()", "a.pow(2)", "-a", "a * 2.5", "a / 3", "a + 1", "a - 1", "1 - a",
             "a.clone()", "(a * 1).contiguous()", "a.to(torch.float32) if a.dtype == torch.float64 else a.double()",
             "(a * 1).relu_()", "a.softmax(0)", "a.softmax(-1)", "a.log_softmax(-1)", "a.log_softmax(0)",
             "a.sum(0)", "a.sum(-1, keepdim=True)", "a.mean()", "a.mean(0)", "a.mean(-1, keepdim=True)",
             "a.view(-1)", "a.reshape(-1, 2)", "a.transpose(0, 1)", "a.unsqueeze(1)", "a[0]", "a[1:3]",
             "a[:, 1:]", "a.split(2, 0)[1]", "a[:, :1].expand(*a.shape)", "a[torch.tensor([2, 0, 2])]",
             "F.pad(a, (1, 2))", "a.permute(*range(a.dim() - 1, -1, -1))", "(a * 1).zero_() + a",
             "(a * 1).fill_(2.0) * a", "a.masked_fill(a > 1, 0.5)", "a.unsqueeze(0).squeeze(0)",
             "F.layer_norm(a, a.shape[-1:])"]
    binary = ["a + b", "a - b", "a * b", "a / b", "torch.where(a > 1, a, b)", "(a * 1).add_(b)", "(a * 1).sub_(b)",
              "(a * 1).copy_(b)", "torch.cat([a, b.expand(a.shape)])", "torch.broadcast_tensors(a, b)[1] * a"]
    forms = [(f"def build(a):\n    return {e}\n", [s], True) for e in unary]
    for e in binary:
        bshape = rng.choice([s, (1, last), (last,)])
        forms.append((f"def build(a, b):\n    return {e}\n", [s, bshape], True))
    forms += [
        ("def build(a, b):\n    return a.mm(b)\n", [(4, 3), (3, 5)], True),
        ("def build(a, b):\n    return a @ b.t()\n", [(4, 3), (5, 3)], True),
        ("def build(a, b):\n    return a @ b\n", [(2, 3, 4), (4, 5)], True),
        ("def build(a, b):\n    return torch.bmm(a, b)\n", [(2, 3, 4), (2, 4, 5)], True),
        ("def build(c, a, b):\n    return torch.addmm(c, a, b)\n", [(4, 5), (4, 3), (3, 5)], True),
        ("def build(x, w, b):\n    return F.linear(x, w, b)\n", [(4, 3), (6, 3), (6,)], True),
        ("def build(x, w):\n    return F.linear(x, w)\n", [(2, 4, 3), (5, 3)], True),
        ("def build(a, b):\n    return (a * 1).index_add_(0, torch.tensor([0, 2]), b)\n", [(4, 3), (2, 3)], True),
        ("def build(a, b):\n    return (a * 1).index_put_((torch.tensor([3, 1]),), b)\n", [(4, 3), (2, 3)], True),
        ("def build(w):\n    return F.embedding(torch.tensor([[0, 2], [3, 2]]), w)\n", [(5, 3)], True),
        ("def build(x):\n    return F.nll_loss(x.log_softmax(-1), torch.tensor([0, 2, 1, 2]))\n", [(4, 3)], True),
        ("def build(x):\n    return F.cross_entropy(x, torch.tensor([0, 2, 1, 2]), label_smoothing=0.1)\n",
         [(4, 3)], True),
        ("def build(x, w, b):\n    return F.layer_norm(x, (4,), w, b)\n", [(3, 4), (4,), (4,)], True),
        ("def build(x, w, b):\n    return F.batch_norm(x, None, None, w, b, training=True)\n",
         [(5, 3), (3,), (3,)], True),
        ("def build(x, w, b):\n    return F.batch_norm(x, None, None, w, b, training=True)\n",
         [(2, 3, 4, 2), (3,), (3,)], True),
        ("def build(x):\n    return F.dropout(x, 0.5)\n", [s], False),
        ("def build(q, k, v):\n    return F.scaled_dot_product_attention(q, k, v)\n",
         [(1, 2, 4, 8), (1, 2, 4, 8), (1, 2, 4, 8)], True),
    ]
    for pad, stride in ((0, 1), (2, 1), (1, 2)):
        forms.append((f"def build(x, w, b):\n    return F.conv1d(x, w, b, stride={stride}, padding={pad})\n",
                      [(2, 2, 7), (3, 2, 3), (3,)], True))
        forms.append((f"def build(x, w):\n    return F.conv2d(x, w, stride={stride}, padding={pad})\n",
                      [(1, 2, 5, 5), (3, 2, 3, 3)], True))
    forms += [
        ("def build(x):\n    return F.avg_pool2d(x, 2)\n", [(1, 2, 4, 4)], True),
        ("def build(x):\n    return F.adaptive_avg_pool2d(x, (2, 3))\n", [(1, 2, 4, 6)], True),
        ("def build(x):\n    return F.avg_pool1d(x, 2)\n", [(2, 3, 6)], True),
    ]
    return forms


def generate(seed):
    rng = random.Random(seed)
    src, shapes, values = rng.choice(_ops(rng))
    layouts = [rng.choice(["c", "c", "t", "step", "offset"]) for _ in shapes]
    return {"src": src, "shapes": [list(s) for s in shapes], "layouts": layouts, "seed": seed,
            "dtype": rng.choice(["float32", "float64"]), "grad": rng.choice(["sum", "c", "t"]), "values": values}


def _product_forms(rng):
    """The matrix products over drawn sizes, square ones (where a transposed
    gradient has the incoming gradient's shape) as often as not, rows and
    columns of one element included."""
    n, k, m = (rng.choice([2, 3]),) * 3 if rng.random() < 0.5 else (rng.choice([1, 2, 3, 4]) for _ in range(3))
    beta, alpha = rng.choice([(1, 1), (2, 1), (1, 0.5), (0, 3)])
    c = rng.choice([(n, m), (m,), (1, m), (n, 1)])
    return [
        ("def build(a, b):\n    return a.mm(b)\n", [(n, k), (k, m)]),
        (f"def build(c, a, b):\n    return torch.addmm(c, a, b, beta={beta}, alpha={alpha})\n", [c, (n, k), (k, m)]),
        ("def build(a, b):\n    return a @ b\n", [(n, k), (k, m)]),
        ("def build(a, b):\n    return a @ b\n", [(2, n, k), (k, m)]),
        ("def build(a, b):\n    return torch.bmm(a, b)\n", [(2, n, k), (2, k, m)]),
        ("def build(x, w, b):\n    return F.linear(x, w, b)\n", [(n, k), (m, k), (m,)]),
    ]


def generate_product(seed):
    """One matrix product's program: operands contiguous, transposed, stepped
    or offset, differentiated by a contiguous, transposed or summed gradient."""
    rng = random.Random(seed)
    src, shapes = rng.choice(_product_forms(rng))
    layouts = [rng.choice(["c", "t", "t", "step", "offset"]) for _ in shapes]
    return {"src": src, "shapes": [list(s) for s in shapes], "layouts": layouts, "seed": seed,
            "dtype": rng.choice(["float32", "float64"]), "grad": rng.choice(["sum", "c", "t", "t"]), "values": True}


def runner_source(programs):
    import json
    return f"PROGRAMS_JSON = {json.dumps(json.dumps(programs))}\n" + RUNNER
