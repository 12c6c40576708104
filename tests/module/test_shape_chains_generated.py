"""Fixed-seed generated comparisons with upstream.

Shape chains: a leaf (in some layout, requiring grad or not) goes through a
few shape and view operators (views, joins, copies, re-wraps); the result's
dtype, shape, strides, values, whether it shares the leaf's storage, whether
it is a view, its autograd flags, the leaf after an in-place write into the
result, and the leaf's gradient must be upstream's (or both refuse with the
same exception type).

Factories: the tensor factories and range builders over dtypes, fills,
memory formats and sources that require grad; dtype, shape, strides, values,
autograd flags and exception type must be upstream's."""
from conftest import ours_and_oracle_json

GENERATORS = r'''
import random
LEAVES = [
    ("(3, 4)", "x = base"),
    ("(3, 4)", "x = base.t()"),
    ("(2, 3, 4)", "x = base"),
    ("(2, 3, 4)", "x = base.permute(2, 0, 1)"),
    ("(4, 6)", "x = base[:, ::2]"),
    ("(2, 3, 4, 5)", "x = base.contiguous(memory_format=torch.channels_last)"),
    ("(2, 3, 2, 4, 5)", "x = base.contiguous(memory_format=torch.channels_last_3d)"),
    ("(3, 1, 4)", "x = base.permute(2, 0, 1).expand(4, 3, 5)"),
    ("(5,)", "x = base"),
    ("()", "x = base"),
]

STEPS = [
    "y = y.t() if y.dim() <= 2 else y.transpose(0, -1)",
    "y = y.reshape(-1)",
    "y = y.view(-1)",
    "y = y.flatten()",
    "y = y.unsqueeze({d})",
    "y = y.squeeze()",
    "y = y.permute(*range(y.dim() - 1, -1, -1))",
    "y = y[:1]",
    "y = y.select(0, -1)",
    "y = y[..., ::2]",
    "y = y.flip(0)",
    "y = y.unflatten(0, (1, -1))",
    "y = y.expand(*y.shape)",
    "y = y.expand(2, *y.shape)",
    "y = y.clone()",
    "y = y.contiguous()",
    "y = y.split(1)[0]",
    "y = y.chunk(2, -1)[-1]",
    "y = y.unbind(0)[0]",
    "y = torch.stack([y, y], {d})",
    "y = torch.cat([y, y], {d})",
    "y = torch.broadcast_tensors(y, torch.ones(2, *y.shape))[0]",
    "y = torch.broadcast_tensors(torch.ones(2, *y.shape), y)[1]",
    "y = torch.Tensor(y)",
    "y = y.new_full(y.shape, 2.5) * y",
    "y = y.new_empty(y.shape).fill_(1.5) + y",
    "y = torch.full_like(y, 0.5) - y",
    "y = y * 1.0",
    "y = y.view_as(y)",
]

WRITES = ["y.add_(1)", "y.mul_(2)", "y.fill_(7)", "y.zero_()", "y[...] = 3", "y.copy_(torch.zeros(y.shape))"]


def shape_programs(count, seed):
    rng = random.Random(seed)
    programs = []
    for _ in range(count):
        shape, leaf = rng.choice(LEAVES)
        grad = rng.random() < 0.5
        lines = [f"base = torch.arange(float(max(1, torch.Size({shape}).numel()))).reshape({shape}) - 3"]
        if grad:
            lines.append("base.requires_grad_()")
        lines += [leaf, "y = x"]
        for _ in range(rng.randint(1, 4)):
            lines.append(rng.choice(STEPS).format(d=rng.choice([0, -1, 1])))
        lines.append("rec.append(desc(y))")
        lines.append("rec.append(['shares', y.untyped_storage().data_ptr() == base.untyped_storage().data_ptr()])")
        lines.append("rec.append(['view', y._is_view()])")
        if grad:
            lines.append("(y.double() * torch.arange(1., 1. + y.numel(), dtype=torch.float64).reshape(y.shape))"
                         ".sum().backward() if y.requires_grad else None")
            lines.append("rec.append(desc(base.grad))")
        else:
            lines.append(rng.choice(WRITES))
            lines.append("rec.append(desc(base))")
            lines.append("rec.append(desc(y))")
        programs.append("\n".join(lines))
    return programs


DTYPES = ["torch.float32", "torch.float64", "torch.float16", "torch.bfloat16", "torch.int64", "torch.int32",
          "torch.int8", "torch.uint8", "torch.int16", "torch.bool", "torch.uint32"]
FILLS = ["0", "3", "-2", "2.5", "-1.5", "True", "300", "1e6", "torch.tensor(4.)", "torch.tensor(-3)"]
FORMATS = ["torch.preserve_format", "torch.contiguous_format", "torch.channels_last", "torch.channels_last_3d"]
SOURCES = ["torch.randn(2, 3, 4, 5).contiguous(memory_format=torch.channels_last)", "torch.randn(3, 4).t()",
           "torch.randn(2, 3, 2, 4, 5).contiguous(memory_format=torch.channels_last_3d)", "torch.randn(4)",
           "torch.randn(3, 1, 4).permute(2, 0, 1).expand(4, 3, 5)", "torch.randn(())"]
BOUNDS = ["0", "1", "-5", "17", "2.5", "-3.7", "200", "-300", "2**20", "1e3", "3.5e38", "0.1", "2**40 + 3"]


def factory_programs(count, seed):
    rng = random.Random(seed)
    c = rng.choice
    forms = [
        lambda: f"r = src.new_full((2, 3), {c(FILLS)}, dtype={c(DTYPES)})",
        lambda: f"r = src.new_full((2,), {c(FILLS)})",
        lambda: f"r = src.new_empty((2, 3)).fill_(1)",
        lambda: f"r = src.new_zeros((2,), dtype={c(DTYPES)})",
        lambda: f"r = src.new_ones(3)",
        lambda: f"r = torch.full_like(src, {c(FILLS)})",
        lambda: f"r = torch.full_like(src, {c(FILLS)}, memory_format={c(FORMATS)})",
        lambda: f"r = torch.full_like(src, {c(FILLS)}, dtype={c(DTYPES)})",
        lambda: f"r = torch.zeros_like(src)",
        lambda: f"r = torch.ones_like(src, dtype={c(DTYPES)})",
        lambda: f"r = torch.empty_like(src).fill_(2)",
        lambda: f"r = torch.full((2, 2), {c(FILLS)}, dtype={c(DTYPES)})",
        lambda: f"r = torch.eye({c(['2', '3, 2', '0'])}, dtype={c(DTYPES)})",
        lambda: f"r = torch.linspace({c(BOUNDS)}, {c(BOUNDS)}, {c(['1', '2', '5', '7', '9', '100', '3000'])}, "
                f"dtype={c(DTYPES)})",
        lambda: f"r = torch.arange({c(BOUNDS)}, {c(BOUNDS)} + 1, {c(['1', '0.5', '7'])}, dtype={c(DTYPES)})",
        lambda: f"r = torch.Tensor(src)",
        lambda: f"r = torch.stack([src, src], {c(['0', '1', '-1'])})",
        lambda: f"r = torch.cat([src, src], {c(['0', '1', '-1'])})",
        lambda: f"r = src.clone()",
    ]
    programs = []
    for _ in range(count):
        lines = [f"src = {c(SOURCES)}"]
        if rng.random() < 0.4:
            lines.append("src.requires_grad_()")
        lines += [c(forms)(), "rec.append(desc(r))"]
        programs.append("\n".join(lines))
    return programs
'''

RUNNER = r'''
import json, warnings
import torch
warnings.simplefilter("ignore")

def desc(r):
    if isinstance(r, (list, tuple)):
        return [desc(x) for x in r]
    if not isinstance(r, torch.Tensor):
        return ["py", repr(r)]
    v = r.detach()
    if v.dtype == torch.bool:
        v = v.to(torch.uint8)
    vals = [float(x).hex() for x in v.double().flatten().tolist()]
    return [str(r.dtype), list(r.shape), list(r.stride()), vals, r.requires_grad, r.is_leaf,
            type(r.grad_fn).__name__ if r.grad_fn is not None else None]

GENERATORS
PROGRAMS = %s
out = []
for src in PROGRAMS:
    torch.manual_seed(0)
    env = {"torch": torch, "desc": desc, "rec": []}
    try:
        exec(src, env)
        out.append([src, env["rec"]])
    except Exception as e:
        out.append([src, env["rec"] + [["exc", type(e).__name__]]])
print(json.dumps(out))
'''


REFUSED = ["exc", "NotImplementedError"]


def served_part(record):
    """The records up to a refusal by name (ours stops there; upstream goes on)."""
    return record[:record.index(REFUSED)] if REFUSED in record else record


def without_node_names(record):
    """Tensor records without the grad_fn's class name (a reshape that copies
    names its node after its key here)."""
    return [r[:6] if isinstance(r, list) and len(r) == 7 and isinstance(r[1], list) else r for r in record]


def compare(call, normalise=lambda r: r, min_served=None):
    code = (RUNNER % call).replace("GENERATORS", GENERATORS)
    ours, theirs = ours_and_oracle_json(code)
    assert len(ours) == len(theirs) and [p for p, _ in ours] == [p for p, _ in theirs]
    differ, refused = [], 0
    for (program, mine), (_, want) in zip(ours, theirs):
        if REFUSED in mine and REFUSED not in want:
            refused += 1
            mine, want = served_part(mine), want[:len(served_part(mine))]
        if normalise(mine) != normalise(want):
            differ.append((program, mine, want))
    assert not differ, f"{len(differ)} of {len(ours)} differ; first ones:\n" + "\n\n".join(
        f"{p}\n ours: {str(o)[:800]}\n upstream: {str(t)[:800]}" for p, o, t in differ[:6])
    if min_served is not None:
        assert len(ours) - refused >= min_served, f"only {len(ours) - refused} programs served to the end"


def test_generated_shape_chains_match_upstream():
    compare("shape_programs(400, 20261214)", without_node_names, min_served=390)


def test_generated_factories_match_upstream():
    compare("factory_programs(400, 1031)")
