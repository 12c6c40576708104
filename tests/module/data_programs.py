"""A seeded generator of programs over torch.utils.data and
torch.utils.checkpoint as a user reaches them, and the runner both sides
execute them with.

A program is standalone source text over the RUNNER's helpers (`leaf`,
selection_programs.LEAVES, makes a seeded tensor in a dtype and layout;
`gen(s)` is a torch.Generator seeded with s; `P` a namedtuple of two fields)
that binds `out`: index streams, datasets' items, collated batches, a
loader's batches, and the outputs and gradients of checkpointed functions
beside the same functions run plainly. Each program starts from
torch.manual_seed of its own seed; the runner reports `out` described
(tensors as [dtype, shape, strides, values], numpy arrays and named tuples
tagged by kind) or the exception's type and first message line, then a
digest of the default generator's state and of the program's generator `g`
(when it binds one) afterwards. A program whose first line is "# exact" is
compared bit for bit; the others within a tolerance of their dtype."""

import utils_programs
from program_draws import draw_programs
from selection_programs import LEAVES

RUNNER = LEAVES + r'''
import collections, hashlib
import numpy as np
import torch.nn as nn
import torch.nn.functional as F
from torch.utils.data import (BatchSampler, ConcatDataset, DataLoader, RandomSampler, SequentialSampler, StackDataset,
                              Subset, SubsetRandomSampler, TensorDataset, WeightedRandomSampler, default_collate,
                              default_convert, random_split)
from torch.utils.checkpoint import checkpoint, checkpoint_sequential
torch.set_num_threads(1)
P = collections.namedtuple("P", "a b")


def gen(seed):
    return torch.Generator().manual_seed(seed)


def digest(g):
    return hashlib.sha1(bytes(g.get_state().tolist())).hexdigest()[:16]


def tell(r):
    if isinstance(r, torch.Tensor):
        v = r.detach()
        # A complex tensor's own shape and strides; its values as pairs.
        vals = v if not v.dtype.is_complex else torch.view_as_real(v)
        vals = vals.double().flatten().tolist() if v.dtype != torch.bool else v.flatten().tolist()
        return [str(r.dtype), list(v.shape), list(v.stride()), vals]
    if isinstance(r, np.ndarray):
        return ["ndarray", str(r.dtype), list(r.shape), r.tolist()]
    if isinstance(r, np.generic):
        return ["npscalar", str(r.dtype), r.item()]
    if r is None or isinstance(r, (bool, int, float, str, bytes)):
        return r if not isinstance(r, bytes) else ["bytes", list(r)]
    if isinstance(r, tuple) and hasattr(r, "_fields"):
        return [type(r).__name__] + [tell(x) for x in r]
    if isinstance(r, (tuple, list)):
        return [type(r).__name__, [tell(x) for x in r]]
    if isinstance(r, dict):
        return ["dict", [[str(k), tell(v)] for k, v in r.items()]]
    if isinstance(r, torch.Generator):
        return ["generator", digest(r)]
    return type(r).__name__


def refusal(e):
    return ["exc", type(e).__name__, (str(e).splitlines() or [""])[0][:200]]


def grads_of(*xs):
    """Each tensor's .grad (None where it has none)."""
    return [x.grad for x in xs]


def both_runs(m, x, seed, checkpointed, plain):
    """The result and the gradients of x and m's parameters of a
    checkpointed call and of the plain one, each from torch.manual_seed(seed),
    and whether the two runs' gradients are bit-identical."""
    def once(call):
        for p in [x, *m.parameters()]:
            p.grad = None
        torch.manual_seed(seed)
        r = call()
        y = r["y"] if isinstance(r, dict) else r[0] if isinstance(r, tuple) else r
        y.sum().backward()
        return [r, grads_of(x, *m.parameters())]
    a, b = once(checkpointed), once(plain)
    return [a, b, [u is not None and v is not None and torch.equal(u, v) for u, v in zip(a[1], b[1])]]


def run(program):
    ns = {"torch": torch, "nn": nn, "F": F, "np": np, "P": P, "leaf": leaf, "gen": gen, "grads_of": grads_of,
          "both_runs": both_runs}
    ns.update({k: v for k, v in globals().items() if k[:1].isupper() or k.startswith(("default_", "random_", "check"))})
    return [described(program, ns), digest(torch.default_generator),
            digest(ns["g"]) if isinstance(ns.get("g"), torch.Generator) else None]


def described(program, ns):
    """`out` of the program run from its seed, described, or its refusal."""
    torch.manual_seed(int(program.split("SEED = ")[1].split()[0]))
    try:
        exec(program, ns)
        return tell(ns["out"])
    except Exception as e:
        return refusal(e)

print(json.dumps([run(p) for p in PROGRAMS]))
'''

DTYPES = ["bool", "uint8", "int8", "int16", "int32", "int64", "float16", "bfloat16", "float32", "float64", "complex64"]
SHAPES = [(), (0,), (1,), (3,), (2, 3), (1, 4), (2, 1, 2), (0, 2)]
NP_DTYPES = ["float32", "float64", "float16", "int64", "int32", "int16", "uint8", "int8", "bool", "complex64"]


class Gen(utils_programs.Gen):
    """utils_programs' draws of seeded leaves, a program compared bit for bit
    unless it asks otherwise."""

    def head(self, exact=True):
        return super().head(exact)

    def generator(self):
        """A seeded generator bound to `g`, or the default one (None)."""
        if self.chance(0.7):
            return f"g = gen({self.next_seed()})\n", "g"
        return "", "None"


def sampler_program(g):
    """A sampler's index stream, drawn once or twice (the generator moves on)."""
    setup, gname = g.generator()
    n = g.pick(0, 1, 3, 5, 10, 40)
    source = g.pick(f"range({n})", f"list(range({n}))", f"TensorDataset(torch.arange({n}))")
    kind = g.pick("random", "random", "random", "sequential", "batch", "weighted", "weighted", "subset")
    if kind == "random":
        args = [source, f"replacement={g.chance(0.4)}"]
        if g.chance(0.5):
            args.append(f"num_samples={g.pick(1, 3, 7, 33, 70, 0, -1, 2.5)}")
        s = f"RandomSampler({', '.join(args)}, generator={gname})"
    elif kind == "sequential":
        s = f"SequentialSampler({source})"
    elif kind == "batch":
        inner = g.pick(f"SequentialSampler({source})", f"RandomSampler({source}, generator={gname})",
                       f"SubsetRandomSampler(list(range({n})), generator={gname})")
        s = f"BatchSampler({inner}, {g.pick(1, 2, 3, 4, 0, -2, True, 2.0)}, drop_last={g.chance(0.5)})"
    elif kind == "weighted":
        m = g.pick(1, 3, 4, 6)
        w = [g.pick(0.1, 0.5, 2.0, 1.0, 0.0, 3.5) for _ in range(m)]
        if g.chance(0.1):
            w[0] = g.pick(-1.0, float("nan"), float("inf"))
        if g.chance(0.05):
            w = [0.0] * m
        weights = g.pick(repr(w), repr(tuple(w)), f"torch.tensor({w!r})", f"torch.tensor({w!r}, dtype=torch.float64)",
                         f"torch.tensor({w!r}, dtype=torch.float16)", f"torch.tensor([{w!r}])",
                         f"torch.tensor({w!r}).mul(4).to(torch.int64)")
        s = (f"WeightedRandomSampler({weights}, {g.pick(1, 2, 3, 5, 8, 0, 40)}, replacement={g.chance(0.5)}, "
             f"generator={gname})")
    else:
        idx = g.pick(f"list(range({n}))", f"[{n}, 2, 9, 2]", f"torch.arange({n})", f"range(3, {n + 3})", "[]")
        s = f"SubsetRandomSampler({idx}, generator={gname})"
    tail = g.pick("[list(s)]", "[list(s), list(s)]", "[len(s), list(s)]")
    return g.head() + setup + f"s = {s}\nout = {tail}"


def dataset_program(g):
    """Items, lengths and splits of the map-style datasets."""
    setup, gname = g.generator()
    n = g.pick(0, 1, 3, 4, 6)
    dt = g.pick(*DTYPES)
    a = g.leaf((n,) + g.pick((), (2,), (1, 3)), dt)
    b = g.leaf((n if not g.chance(0.1) else n + 1,), g.pick(*DTYPES))
    ds = f"TensorDataset({a}, {b})" if g.chance(0.8) else f"TensorDataset({a})"
    i = g.pick(0, 1, -1, n - 1, n, -n - 1, "torch.tensor(1)", "slice(0, 2)")
    kind = g.pick("tensor", "stack", "concat", "subset", "split", "split")
    if kind == "tensor":
        body = f"d = {ds}\nout = [len(d), d[{i}]]"
    elif kind == "stack":
        other = g.pick(f"range({n})", f"list(range({n}))", f"range({n})", f"range({n + 1})")
        i = g.pick(0, -1, n - 1, i) if n else i
        body = g.pick(f"d = StackDataset({ds}, {other})\n", f"d = StackDataset(x={ds}, y={other})\n",
                      f"d = StackDataset({ds}, y={other})\n",
                      "d = StackDataset()\n" if g.chance(0.3) else f"d = StackDataset({ds}, {other})\n")
        body += f"out = [len(d), d[{i}], d.__getitems__([0, {n - 1}]) if len(d) else None]"
    elif kind == "concat":
        parts = g.pick(f"[{ds}, {ds}]", f"[{ds}, range(3)]", "[]", f"[{ds}]", f"[range({n}), range(2), range(0)]")
        body = f"d = ConcatDataset({parts})\nout = [len(d), d.cumulative_sizes, d[{i}], d[{g.pick(0, 2, 5, -2, -9)}]]"
    elif kind == "subset":
        idx = g.pick(f"[{n - 1}, 0]", "[]", f"range({n})", f"torch.tensor([0, {n - 1}])", "[5]")
        body = f"d = Subset({ds}, {idx})\nout = [len(d), d[{g.pick(0, -1, 1)}], d.__getitems__([0])]"
    else:
        lengths = g.pick([n], [1, n - 1], [0, n], [n // 2, n - n // 2], [1.0], [0.5, 0.5], [0.3, 0.7], [0.2, 0.3, 0.5],
                         [0.25, 0.25, 0.25, 0.25], [0.1] * 10, [0.5, 0.6], [n + 1], [-1, n + 1], [0.0, 1.0])
        src = g.pick(ds, f"range({n})", f"list(range(10, 10 + {n}))")
        source = gname if gname != "None" else "torch.default_generator"
        body = (f"parts = random_split({src}, {lengths!r}, generator={source})\n"
                "out = [[list(p.indices), len(p)] for p in parts] + [parts[0][0] if len(parts[0]) else None]")
    return g.head() + setup + body


def element(g, depth=0):
    """A sample's maker: each call writes one sample of the same structure
    (fresh seeds) as source: a tensor, a numpy array or number, a Python
    number, a string, or a dict, tuple, list or named tuple of samples."""
    r = g.rng.random()
    if depth < 2 and r < 0.25:
        k = g.pick("dict", "tuple", "list", "P")
        parts = [element(g, depth + 1) for _ in range(2 if k == "P" else g.pick(1, 2, 3))]
        if k == "dict":
            return lambda: "{" + ", ".join(f"{n!r}: {e()}" for n, e in zip("xyz", parts)) + "}"
        if k == "P":
            return lambda: f"P({parts[0]()}, {parts[1]()})"
        open_, close = ("(", ",)") if k == "tuple" else ("[", "]")
        return lambda: open_ + ", ".join(e() for e in parts) + close
    if r < 0.55:
        shape, dt = g.pick(*SHAPES), g.pick(*DTYPES)
        return lambda: g.leaf(shape if not g.chance(0.05) else (4,), dt)
    if r < 0.7:
        shape, dt = g.pick((), (2,), (2, 3), (0,)), g.pick(*NP_DTYPES)
        size = 1
        for d in shape:
            size *= d
        return lambda: f"(np.arange({size}).reshape({shape!r}) * {g.pick(1, -1, 3)}).astype({dt!r})"
    if r < 0.9:
        vals = g.pick(("1.5", "-0.0", "float('nan')", "1e300", "2.0"), ("3", "-7", "0", "2 ** 40"), ("True", "False"),
                      ("np.float32(1.25)", "np.float64(-3.5)", "np.float16(0.5)"),
                      ("np.int64(5)", "np.int32(-2)", "np.uint8(200)", "np.bool_(True)"),
                      ("2 ** 63", "-2 ** 63", "2 ** 64"))
        return lambda: g.pick(*vals)
    return lambda: g.pick("'ab'", "'c'", "b'xy'", "None", "np.array(['a', 'b'])", "1 + 2j", "object()")


def collate_program(g):
    """default_collate of a batch of samples alike in structure, or
    default_convert of one sample or batch."""
    make = element(g)
    k = g.pick(1, 2, 3, 3, 0)
    batch = "[" + ", ".join(make() for _ in range(k)) + "]"
    if g.chance(0.08) and k:
        other = element(g)
        batch = batch[:-1] + ", " + other() + "]"
    call = g.pick("default_collate", "default_collate", "default_collate", "default_convert")
    return g.head() + f"out = {call}({batch})"


def loader_program(g):
    """A loader's batches: iterated, or its sampler's batches collated by
    its collate_fn (what its single-process iterator does), and its length."""
    setup, gname = g.generator()
    n = g.pick(0, 1, 5, 7, 10)
    dt = g.pick(*DTYPES)
    ds = g.pick(f"TensorDataset({g.leaf((n, 2), dt)}, torch.arange({n}))", f"list(range({n}))",
                f"[{{'x': i, 'y': torch.full((2,), i)}} for i in range({n})]",
                f"[(i, float(i) / 2, str(i)) for i in range({n})]")
    args = [f"batch_size={g.pick(1, 2, 3, 4, None, 0)}"]
    if g.chance(0.5):
        args.append(f"shuffle={g.chance(0.7)}")
    if g.chance(0.4):
        args.append(f"drop_last={g.chance(0.6)}")
    if gname != "None":
        args.append("generator=g")
    if g.chance(0.3):
        args.append("collate_fn=" + g.pick("lambda b: b", "default_convert", "default_collate", "tuple"))
    if g.chance(0.1):
        args.append("sampler=" + g.pick(f"SequentialSampler(range({n}))", f"[{n - 1}, 0, 0]",
                                        f"RandomSampler(range({n}), generator=g)"))
    if g.chance(0.05):
        args.append(f"batch_sampler=BatchSampler(range({n}), 2, False)")
    if g.chance(0.1):
        args.append("pin_memory=True")
    direct = g.chance(0.15)
    if direct and g.chance(0.1):
        args.append("num_workers=2")
    body = (f"d = {ds}\ndl = DataLoader(d, {', '.join(args)})\n"
            + ("out = [list(dl), list(dl)]" if direct else
               "batches = [dl.collate_fn([d[i] for i in b]) for b in dl.batch_sampler] if dl.batch_size is not None "
               "else [dl.collate_fn(d[i]) for i in dl.sampler]\n"
               "out = [len(dl), batches, [t.is_pinned() for t in batches if isinstance(t, torch.Tensor)]]"))
    if "sampler=RandomSampler" in body and gname == "None":
        body = "g = gen(0)\n" + body
    return g.head() + setup + body


MODELS = [
    "nn.Sequential(nn.Linear(4, 5), nn.ReLU(), nn.Dropout(0.4), nn.Linear(5, 3))",
    "nn.Sequential(nn.Linear(4, 6), nn.LayerNorm(6), nn.Dropout(0.5), nn.ReLU(), nn.Linear(6, 2))",
    "nn.Sequential(nn.Linear(4, 4), nn.Tanh(), nn.Linear(4, 4), nn.ReLU())",
    "nn.Sequential(nn.Dropout(0.3), nn.Linear(4, 3), nn.LayerNorm(3))",
]


def checkpoint_program(g):
    """A function of a small model checkpointed, beside the same function run
    plainly from the same seed: outputs, gradients, and whether the two runs'
    gradients are bit-identical."""
    dt = g.pick("float32", "float32", "float64")
    model = g.pick(*MODELS)
    reentrant = g.pick(True, True, False)
    rows = g.pick(1, 3, 5)
    x_grad = g.chance(0.85)
    opts = [f"use_reentrant={reentrant}"]
    if g.chance(0.5):
        opts.append(f"preserve_rng_state={g.chance(0.6)}")
    if not reentrant and g.chance(0.3):
        opts.append(f"determinism_check={g.pick('default', 'none')!r}")
    shape = g.pick("", "rand") if "Dropout" not in model else ""
    kwargs = ", scale=2.0" if g.chance(0.4 if not reentrant else 0.05) else ""
    ret = g.pick("y", "y", "(y, 3, 'k')", "(y, y.detach() * 0)", "{'y': y}")
    seq = g.chance(0.2)
    if seq:
        call = (f"checkpoint_sequential(m, {g.pick(1, 2, 3, 5)}, x, use_reentrant={reentrant}"
                + (f", preserve_rng_state={g.chance(0.5)}" if g.chance(0.5) else "") + ")")
        plain = "m(x)"
    else:
        call, plain = f"checkpoint(f, x{kwargs}, {', '.join(opts)})", f"f(x{kwargs})"
    return (g.head(False)
            + f"m = {model}.to(torch.{dt})\n"
            + f"x = {g.leaf((rows, 4), dt, layout='c')}" + (".requires_grad_()\n" if x_grad else "\n")
            + "def f(x, scale=1.0):\n"
            + ("    x = x + torch.rand_like(x)\n" if shape == "rand" else "")
            + f"    y = m(x) * scale\n    return {ret}\n"
            + f"out = both_runs(m, x, {g.next_seed()}, lambda: {call}, lambda: {plain})")


def hooks_program(g):
    """Saved tensors packed and unpacked by hooks, or saved on the CPU."""
    dt = g.pick("float32", "float64")
    expr = g.pick("(x.exp() * w).sin().sum()", "(x * w).sum()", "(x @ w.t()).tanh().sum()",
                  "F.relu(x - w).pow(2).sum()",
                  "torch.sigmoid(x).mul(w).mean()")
    hook = g.pick("hooks", "hooks", "cpu", "nested")
    x, w = g.leaf((2, 3), dt, layout="c"), g.leaf((2, 3), dt, layout="c")
    if hook == "cpu":
        ctx = f"torch.autograd.graph.save_on_cpu(pin_memory={g.chance(0.5)})"
    elif hook == "nested":
        ctx = ("torch.autograd.graph.saved_tensors_hooks(pack, unpack), "
               "torch.autograd.graph.saved_tensors_hooks(pack2, unpack)")
    else:
        ctx = "torch.autograd.graph.saved_tensors_hooks(pack, unpack)"
    change = g.pick("t", "t * 1", "t.clone()", "t.detach()")
    return (g.head(False)
            + f"x = {x}.requires_grad_()\nw = {w}.requires_grad_()\n"
            + "seen = []\n"
            + f"def pack(t):\n    seen.append([str(t.dtype), list(t.shape)])\n    return {change}\n"
            + "def pack2(t):\n    seen.append('outer')\n    return t\n"
            + "def unpack(t):\n    return t\n"
            + f"with {ctx}:\n    y = {expr}\n"
            + "gr = torch.autograd.grad(y, [x, w])\n"
            + "out = [y, gr, len(seen)]")


GENERATORS = [(sampler_program, 26), (dataset_program, 14), (collate_program, 26), (loader_program, 14),
              (checkpoint_program, 16), (hooks_program, 2)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
