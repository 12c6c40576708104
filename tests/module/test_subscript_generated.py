"""A fixed-seed generated comparison with upstream of subscript reads and
writes. Each program builds a tensor of one of eight dtypes in one of five
layouts (contiguous, permuted, stepped, expanded, channels-last), indexes it
with a tuple mixing integers, negative integers, 0-dim integer tensors,
slices (steps, negative and out-of-range bounds), None, Ellipsis, bool and
uint8 masks (0-dim ones too), long and int32 index tensors, and lists (empty
ones and lists of bools), and either reads or writes a value (a number, a
0-dim tensor of the receiver's or another dtype, a tensor of the selection's
shape, with leading size-1 dimensions, or of a shape that does not fit).

For a read: the dtype, shape, strides (of a tensor with elements) and values
of the result and whether it
is a view (its _base; a view whose base this system cannot name refuses the
question, which counts as a view; x[...], x[:] and x[()] are the receiver
itself here, an alias upstream). For a write: the whole root tensor after
it. Exceptions by type. Where this system refuses by name (a Python bool
index, several index tensors in one write) the program counts as refused;
everything else must match upstream. Each program prints as a standalone
reproducer on failure."""
import json

from conftest import ours_and_oracle_json
from program_draws import family_count

SEED = 20261214
COUNT = family_count(700)

GENERATOR = r'''
import random
random.seed(SEED)
FLAGS = set()

DTYPES = ["float32", "float64", "int64", "int32", "bool", "float16", "bfloat16", "uint8"]
LAYOUTS = ["contiguous", "permuted", "stepped", "expanded", "channels_last"]

def shape_for(layout):
    if layout == "channels_last":
        return [random.choice([1, 2]), random.choice([2, 3]), random.choice([1, 2, 3]), random.choice([2, 3])]
    rank = random.choice([0, 1, 2, 2, 3, 3, 4])
    return [random.choice([0, 1, 2, 3, 4, 5]) if random.random() < 0.1 else random.choice([1, 2, 3, 4, 5])
            for _ in range(rank)]

def mask_text(sizes):
    n = 1
    for s in sizes:
        n *= s
    bits = [random.random() < 0.5 for _ in range(n)]
    return "torch.tensor(%r, dtype=torch.bool).reshape(%r)" % (bits, list(sizes))

def item(shape, d):
    """One index item facing dimension d of `shape` (d may be past the end)."""
    size = shape[d] if d < len(shape) else 3
    k = random.random()
    if k < 0.16:
        return random.choice([0, size - 1, -1, -size, size, 1]), 1
    if k < 0.34:
        start = random.choice([None, 0, 1, -1, -2, size + 2, -size - 3])
        stop = random.choice([None, size, -1, 2, 0, size + 5])
        step = random.choice([None, None, 1, 2, 3])
        return "slice(%r, %r, %r)" % (start, stop, step), 1
    if k < 0.42:
        return "None", 0
    if k < 0.47 and "ellipsis" not in FLAGS:
        FLAGS.add("ellipsis")
        return "Ellipsis", 0
    if k < 0.52:
        return "torch.tensor(%d)" % random.choice([0, -1, size - 1]), 1
    if k < 0.64:
        n = random.choice([0, 1, 2, 3])
        vals = [random.choice([0, size - 1, -1, 1, -size]) for _ in range(n)]
        form = random.choice(["list", "long", "int32", "long2d"])
        if form == "list":
            return repr(vals), 1
        if form == "long2d" and n:
            return "torch.tensor(%r).reshape(1, %d)" % (vals, n), 1
        return "torch.tensor(%r, dtype=torch.%s)" % (vals, "int32" if form == "int32" else "int64"), 1
    if k < 0.76:
        rank = random.choice([1, 1, 2]) if d < len(shape) else 1
        sizes = shape[d:d + rank] if d + rank <= len(shape) else [size]
        if random.random() < 0.1:
            sizes = [s + 1 for s in sizes]
        return mask_text(sizes), len(sizes)
    if k < 0.81:
        return "torch.tensor(%r)" % random.choice([True, False]), 0
    if k < 0.85:
        return "torch.tensor(%r, dtype=torch.uint8)" % [random.choice([0, 1]) for _ in range(size)], 1
    if k < 0.89:
        return repr([random.random() < 0.5 for _ in range(size)]), 1
    if k < 0.91:
        FLAGS.add("python-bool")
        return random.choice(["True", "False"]), 0
    return random.choice([0, -1]), 1

def index_text(shape):
    FLAGS.clear()
    n = random.choice([1, 1, 2, 2, 3, 4])
    items, d = [], 0
    if random.random() < 0.1 and shape:
        # None before index tensors and full slices only: the new dimension
        # is the one the index tensors skip.
        rows = [random.randrange(-shape[0], shape[0]) for _ in range(random.choice([1, 2]))] if shape[0] else []
        form = random.choice(["%r", "torch.tensor(%r)"]) % rows if rows else "[]"
        return "(None, %s%s)" % (form, random.choice(["", ", slice(None)", ", Ellipsis"]))
    for _ in range(n):
        text, used = item(shape, d)
        items.append(str(text))
        d += used
    if n == 1 and random.random() < 0.6:
        return items[0]
    return "(" + ", ".join(items) + ",)"

def value_text(dtype):
    k = random.random()
    if k < 0.25:
        return "3" if dtype in ("int64", "int32", "uint8") else random.choice(["2.5", "-1.0", "True"])
    if k < 0.4:
        return "torch.tensor(7, dtype=torch.%s)" % dtype
    if k < 0.5:
        return "torch.tensor(2.5, dtype=torch.%s)" % random.choice(["float16", "float64", "int64"])
    if k < 0.75:
        return "like(read, 0)"
    if k < 0.85:
        return "like(read, 1)"
    if k < 0.92:
        return "like(read, 2)"
    return "torch.ones(3, dtype=torch.%s)" % dtype

programs = []
for _ in range(COUNT):
    layout = random.choice(LAYOUTS)
    shape = shape_for(layout)
    dtype = random.choice(DTYPES)
    index = index_text(shape)
    write = random.random() < 0.45
    programs.append({"layout": layout, "shape": shape, "dtype": dtype, "index": index,
                     "value": value_text(dtype) if write else None, "flags": sorted(FLAGS)})
'''

RUNNER = r'''
import json, warnings
import torch
warnings.simplefilter("ignore")

def make(shape, dtype, layout):
    n = 1
    for s in shape:
        n *= s
    flat = torch.arange(n, dtype=torch.float64).remainder(11.0).to(getattr(torch, dtype))
    if layout == "contiguous":
        root = flat.reshape(shape)
        return root, root
    if layout == "permuted":
        root = flat.reshape(shape[::-1])
        return root, (root.permute(*range(len(shape) - 1, -1, -1)) if shape else root)
    if layout == "stepped":
        full = [s * 2 for s in shape]
        m = 1
        for s in full:
            m *= s
        root = torch.arange(m, dtype=torch.float64).remainder(13.0).to(getattr(torch, dtype)).reshape(full)
        return root, root[tuple(slice(None, None, 2) for _ in shape)] if shape else root
    if layout == "expanded":
        if not shape:
            root = flat.reshape(shape)
            return root, root
        root = flat.reshape(shape)[:1] if shape[0] else flat.reshape(shape)
        return root, root.expand(*shape)
    root = flat.reshape(shape).contiguous(memory_format=torch.channels_last)
    return root, root

def like(read, kind):
    if not isinstance(read, torch.Tensor):
        return 1
    if kind == 0:
        return (torch.arange(read.numel(), dtype=torch.float64) + 1).reshape(read.shape).to(read.dtype)
    if kind == 1:
        return (torch.arange(read.numel(), dtype=torch.float64) + 1).reshape(read.shape).to(read.dtype)[None, None]
    return torch.ones(read.shape[-1:], dtype=read.dtype) if read.dim() else torch.ones(1, 1, dtype=read.dtype)

def values(t):
    return [repr(float(v)) for v in t.detach().to(torch.float64).flatten().tolist()]

def named_refusal(e):
    return isinstance(e, NotImplementedError) and "torch._C shim" in str(e)

def run(p):
    root, x = make(p["shape"], p["dtype"], p["layout"])
    index = eval(p["index"])
    try:
        read = x[index]
    except Exception as e:
        read = e
    if p["value"] is None:
        if isinstance(read, Exception):
            return ["refused" if named_refusal(read) else "raises", type(read).__name__]
        try:
            base = "self" if read is x else "view" if read._base is not None else "none"
        except NotImplementedError:
            base = "view"
        # Strides of a tensor without elements are not compared: the two
        # libraries count a size of 0 differently there.
        strides = list(read.stride()) if read.numel() else None
        return ["read", str(read.dtype), list(read.shape), strides, base, values(read)]
    try:
        value = eval(p["value"])
        x[index] = value
    except Exception as e:
        return ["refused" if named_refusal(e) else "raises", type(e).__name__, values(root)]
    return ["write", values(root)]

out = []
for p in programs:
    try:
        out.append(run(p))
    except Exception as e:
        out.append(["harness", type(e).__name__, str(e)])
print(json.dumps([programs, out]))
'''


def reproducer(p):
    lines = ["x = make(%r, %r, %r)  # root, view" % (p["shape"], p["dtype"], p["layout"])]
    lines.append("x[%s] = %s" % (p["index"], p["value"]) if p["value"] else "x[%s]" % p["index"])
    return "; ".join(lines)


def compare():
    code = "SEED = %d\nCOUNT = %d\n" % (SEED, COUNT) + GENERATOR + RUNNER
    (programs, ours), (_, theirs) = ours_and_oracle_json(code)
    differ, refused = [], []
    for p, mine, want in zip(programs, ours, theirs):
        if mine[0] == "read" and mine[4] == "self" and want[4] == "view":
            # x[...], x[:] and x[()] hand back the receiver itself here.
            mine = mine[:4] + ["view"] + mine[5:]
        if mine[:2] == want[:2] and mine[0] == "raises" and p["value"]:
            # Upstream may write part of the selection before it finds an
            # index out of range; here nothing is written then.
            continue
        if mine == want:
            continue
        if mine[0] == "refused":
            refused.append(p)
            continue
        differ.append((reproducer(p), mine, want))
    return programs, ours, refused, differ


def test_generated_subscripts_match_upstream():
    programs, ours, refused, differ = compare()
    assert len(programs) == COUNT
    assert not [o for o in ours if o[0] == "harness"], [o for o in ours if o[0] == "harness"][:3]
    # Named refusals: Python bool items and several index tensors in one write.
    for p in refused:
        assert "python-bool" in p["flags"] or p["value"], reproducer(p)
    assert len(refused) < COUNT // 10
    assert not differ, "%d of %d differ:\n%s" % (len(differ), COUNT, "\n".join(json.dumps(d)[:600] for d in differ[:25]))
