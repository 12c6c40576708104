"""A seeded generator of objects saved with torch.save and loaded with
torch.load, and the runner both sides execute them with.

A program is standalone source text that binds `obj` (tensors of every
dtype, 0-dim and empty ones, views of one base saved together or alone,
the same tensor twice, bare storages, Parameters, tensors that require grad, nn.Module and
optimizer state dicts, inside dicts, lists, tuples and OrderedDicts beside
numbers, strings and None), and a save target and load options. The runner
has two phases: `save` builds every object and writes it into a directory
(a path, a BytesIO or an open file) and describes the object as built;
`load` reads every file of a directory back (weights_only, map_location,
mmap; from a path, a file or a BytesIO) and describes what was loaded, then
writes one element through the first tensor of every storage and describes
the values again, so a lost or false sharing shows.

A tensor is described by its type, dtype, shape, strides, storage offset,
requires_grad and values bit for bit (floats as float.hex); the tensors of a
description are numbered in the order met, and each names the first tensor
of its storage (a storage is described as the bytes tensor over it)."""
import json

from program_draws import CHILD_SIDE, Draws, draw_programs

RUNNER = r'''
import collections, hashlib, io, json, os, random, warnings
warnings.simplefilter("ignore")
import torch
''' + CHILD_SIDE + r'''
FLOAT_EDGES = [0.0, -0.0, 1.0, -1.5, 0.1, 3.25, float("inf"), float("-inf"), float("nan"), 1e38, 3.4e38, -1e-40,
               1e-45, 6e-8, 65504.0, 1e300, -1e-310, 2.0 ** -126, 1.0 / 3.0]
INT_LIMITS = {"uint8": (0, 255), "int8": (-128, 127), "int16": (-32768, 32767), "int32": (-2 ** 31, 2 ** 31 - 1),
              "uint32": (0, 2 ** 32 - 1), "int64": (-2 ** 63, 2 ** 63 - 1)}

def leaf(dtype, shape, seed, grad=False):
    """A tensor of `shape` in `dtype` of values a seeded Python generator draws, limits and specials included."""
    rng = random.Random(seed)
    n = 1
    for s in shape:
        n *= s
    if dtype == "bool":
        vals = [rng.random() < 0.5 for _ in range(n)]
    elif dtype in INT_LIMITS:
        lo, hi = INT_LIMITS[dtype]
        vals = [rng.choice([lo, hi, 0, 1, -1 if lo < 0 else 2, rng.randint(lo, hi)]) for _ in range(n)]
    elif dtype.startswith("complex"):
        vals = [complex(rng.choice(FLOAT_EDGES[:6] + [rng.uniform(-9, 9)]), rng.uniform(-9, 9)) for _ in range(n)]
    else:
        vals = [rng.choice(FLOAT_EDGES + [rng.uniform(-100, 100)] * 6) for _ in range(n)]
    t = torch.tensor(vals, dtype=getattr(torch, dtype)).reshape(shape)
    return t.requires_grad_() if grad else t

def fixed(module):
    """The module with its parameters and floating buffers set to values of its own position."""
    with torch.no_grad():
        for i, t in enumerate(list(module.parameters()) + list(module.buffers())):
            if t.is_floating_point():
                t.copy_((torch.arange(t.numel(), dtype=torch.float64).reshape(t.shape) / 8 - i).to(t.dtype))
    return module

def _values(t):
    t = t.detach()
    if t.dtype.is_complex:
        return [[float(z.real).hex(), float(z.imag).hex()] for z in t.reshape(-1).tolist()]
    vals = t.reshape(-1).tolist()
    return [float(v).hex() if isinstance(v, float) else v for v in vals]

def _digest(vals):
    """Long value lists by a digest of their text."""
    return vals if len(vals) <= 64 else ["sha256", hashlib.sha256(json.dumps(vals).encode()).hexdigest()]

def _storage_key(t):
    s = t.untyped_storage()
    return (s.data_ptr(), s.nbytes()) if s.nbytes() else ("empty", id(t))

def describe(obj, seen):
    if isinstance(obj, torch.Tensor):
        seen.append(obj)
        return ["T", type(obj).__name__, str(obj.dtype), list(obj.shape), list(obj.stride()), obj.storage_offset(),
                obj.requires_grad, obj.untyped_storage().nbytes(), _digest(_values(obj))]
    if isinstance(obj, (torch.UntypedStorage, torch.TypedStorage)):
        raw = obj.untyped() if isinstance(obj, torch.TypedStorage) else obj
        seen.append(torch.empty(0, dtype=torch.uint8).set_(raw, 0, [raw.nbytes()], [1]))
        return ["S", type(obj).__name__, str(getattr(obj, "dtype", None)), raw.nbytes(), _digest(_values(seen[-1]))]
    if isinstance(obj, collections.OrderedDict):
        return ["OD", [[repr(k), describe(v, seen)] for k, v in obj.items()], hasattr(obj, "_metadata")]
    if isinstance(obj, dict):
        return ["D", [[repr(k), describe(v, seen)] for k, v in obj.items()]]
    if isinstance(obj, (list, tuple)):
        return [type(obj).__name__, [describe(v, seen) for v in obj]]
    if isinstance(obj, float):
        return ["float", obj.hex()]
    return [type(obj).__name__, repr(obj)]

def full(obj):
    """The description, each tensor's first tensor of its storage, and the values after a write through each
    storage's first tensor."""
    seen = []
    head = describe(obj, seen)
    firsts, owners = [], {}
    for i, t in enumerate(seen):
        firsts.append(owners.setdefault(_storage_key(t), i))
    after = None
    try:
        with torch.no_grad():
            for i, t in enumerate(seen):
                if firsts[i] == i and t.numel():
                    one = t.detach().as_strided([], [], t.storage_offset())
                    one.fill_(True if t.dtype == torch.bool else 7)
        after = [_digest(_values(t)) for t in seen]
    except Exception as e:
        after = ["exc", type(e).__name__]
    return [head, firsts, after]

def write(obj, path, target, **options):
    """torch.save of `obj` into the file at `path`: to the path, to the file opened, or to a BytesIO whose bytes
    are then written there."""
    if target == "path":
        torch.save(obj, path, **options)
    elif target == "file":
        with open(path, "wb") as f:
            torch.save(obj, f, **options)
    else:
        buf = io.BytesIO()
        torch.save(obj, buf, **options)
        with open(path, "wb") as f:
            f.write(buf.getvalue())

def save_all(programs, folder, side):
    out = []
    for i, p in enumerate(programs):
        ns = {"torch": torch, "leaf": leaf, "fixed": fixed, "collections": collections}
        path = os.path.join(folder, f"{side}-{i}.pt")
        try:
            exec(p["build"], ns)
            obj = ns["obj"]
            write(obj, path, p["target"])
            out.append(full(obj))
        except Exception as e:
            out.append(refusal(e, 200))
    return out

def load_one(p, path):
    kw = {}
    if p["weights_only"] is not None:
        kw["weights_only"] = p["weights_only"]
    if p["map_location"] is not None:
        kw["map_location"] = eval(p["map_location"])
    if p["mmap"]:
        kw["mmap"] = True
    if p["source"] == "path":
        return torch.load(path, **kw)
    if p["source"] == "file":
        with open(path, "rb") as f:
            return torch.load(f, **kw)
    with open(path, "rb") as f:
        return torch.load(io.BytesIO(f.read()), **kw)

def load_all(programs, folder, side):
    out = []
    for i, p in enumerate(programs):
        path = os.path.join(folder, f"{side}-{i}.pt")
        if not os.path.exists(path):
            out.append(["unsaved"])
            continue
        try:
            out.append(full(load_one(p, path)))
        except Exception as e:
            out.append(refusal(e, 200))
    return out
'''

DTYPES = ["bool", "uint8", "int8", "int16", "int32", "int64", "float16", "bfloat16", "float32", "float32",
          "float64"] * 3 + ["complex64", "uint32"]
FLOATS = ["float16", "bfloat16", "float32", "float64"]
SHAPES = [(), (0,), (1,), (5,), (2, 3), (3, 1), (0, 4), (2, 0, 3), (1, 1, 1), (4, 3)]


def _leaf(d, dtype=None, shape=None, grad=False):
    dtype = dtype or d.pick(*DTYPES)
    shape = SHAPES[d.rng.randrange(len(SHAPES))] if shape is None else shape
    g = ", grad=True" if grad and dtype in FLOATS + ["complex64"] else ""
    return f"leaf({dtype!r}, {tuple(shape)!r}, {d.next_seed()}{g})"


# Views of a 1-D base `b` of 24 elements: transposed, stepped, expanded,
# offset, as_strided, empty with an offset, 0-dim, narrowed.
VIEWS = ["b.reshape(4, 6).t()", "b[1::3]", "b[2:6].expand(3, 4)", "b[5:]", "b.as_strided([3, 2], [1, 5], 4)",
         "b[7:7]", "b[9]", "b.reshape(2, 3, 4)[:, :, 1:3]", "b.reshape(6, 4)[::2, 1:3].transpose(0, 1)",
         "b.reshape(4, 6)[2:3]", "b.unsqueeze(0).expand(2, 24)", "b[3:11].view(2, 4)"]


def _base(d):
    return f"b = {_leaf(d, shape=(24,))}\n"


def single(d):
    return f"obj = {_leaf(d, grad=d.chance(0.15))}\n"


def views_with_base(d):
    picks = d.rng.sample(VIEWS, d.rng.randint(1, 4))
    items = ["b"] + picks
    d.rng.shuffle(items)
    return _base(d) + f"obj = [{', '.join(items)}]\n"


def views_alone(d):
    picks = d.rng.sample(VIEWS, d.rng.randint(1, 3))
    if len(picks) == 1 and d.chance(0.5):
        return _base(d) + f"obj = {picks[0]}\n"
    return _base(d) + f"obj = {{{', '.join(f'{k!r}: {v}' for k, v in zip('vwxy', picks))}}}\n"


def twice(d):
    t = _leaf(d)
    shape = d.pick("[t, t]", "(t, {'again': t})", "{'a': t, 'b': t}")
    return f"t = {t}\nobj = {shape}\n"


def containers(d):
    n = d.rng.randint(1, 5)
    vals = [d.pick(_leaf(d), "3", "-2.5", "float('nan')", "-0.0", "'text'", "None", "True", "2 ** 70", "1e308",
                   "(1, 'two')", "[]", "{}") for _ in range(n)]
    kind = d.pick("dict", "list", "tuple", "od", "nested")
    if kind == "dict":
        body = "{" + ", ".join(f"'k{i}': {v}" for i, v in enumerate(vals)) + "}"
    elif kind == "list":
        body = "[" + ", ".join(vals) + "]"
    elif kind == "tuple":
        body = "(" + ", ".join(vals) + ",)"
    elif kind == "od":
        body = "collections.OrderedDict([" + ", ".join(f"('k{i}', {v})" for i, v in enumerate(vals)) + "])"
    else:
        body = "{'outer': [" + ", ".join(vals) + "], 3: (" + _leaf(d) + ", {'deep': " + vals[0] + "})}"
    return f"obj = {body}\n"


def parameters(d):
    dtype = d.pick(*FLOATS)
    grad = d.pick("True", "False")
    p = f"torch.nn.Parameter({_leaf(d, dtype)}, requires_grad={grad})"
    kind = d.pick("alone", "dict", "grad-made", "view-param")
    if kind == "alone":
        return f"obj = {p}\n"
    if kind == "dict":
        return f"p = {p}\nobj = {{'p': p, 'q': {_leaf(d, dtype, grad=True)}, 'same': p}}\n"
    if kind == "grad-made":
        return f"x = {_leaf(d, dtype, grad=True)}\nobj = [x, x * 2, x.detach()]\n"
    return _base(d) + (
        f"b = b.to(torch.{dtype})\nobj = [torch.nn.Parameter(b[2:8], requires_grad={grad}), b]\n")


MODULES = ["torch.nn.Linear(3, 2)", "torch.nn.Linear(4, 3, bias=False)", "torch.nn.BatchNorm1d(3)",
           "torch.nn.Sequential(torch.nn.Linear(2, 3), torch.nn.ReLU(), torch.nn.Linear(3, 1))",
           "torch.nn.Embedding(5, 2)", "torch.nn.LayerNorm(4)", "torch.nn.Conv1d(2, 3, 2)"]


def state_dict(d):
    m = d.pick(*MODULES)
    cast = d.pick("", "", ".double()", ".half()")
    keep = d.pick("m.state_dict()", "m.state_dict(keep_vars=True)", "{'model': m.state_dict(), 'epoch': 3}")
    return f"m = fixed({m}{cast})\nobj = {keep}\n"


def optimizer_state(d):
    opt = d.pick("torch.optim.SGD(m.parameters(), lr=0.5, momentum=0.5)", "torch.optim.SGD(m.parameters(), lr=0.25)",
                 "torch.optim.Adam(m.parameters(), lr=0.5)")
    steps = d.pick(0, 1, 2)
    grads = "".join("for p in m.parameters():\n    p.grad = torch.ones_like(p) / 4\no.step()\n" for _ in range(steps))
    body = f"m = fixed(torch.nn.Linear(2, 2))\no = {opt}\n{grads}"
    return body + d.pick("obj = o.state_dict()\n", "obj = {'model': m.state_dict(), 'optim': o.state_dict()}\n")


def many(d):
    """Many tensors in one file (more records than one digit names), some views of a few bases, or one large
    tensor (records past 64 KiB)."""
    if d.chance(0.3):
        return f"obj = {{'big': {_leaf(d, shape=d.pick((70001,), (300, 257), (3, 40000)))}}}\n"
    bases = [_leaf(d, shape=(24,)) for _ in range(d.rng.randint(1, 3))]
    items = [f"bases[{d.rng.randrange(len(bases))}]" + d.pick("", "[3:]", "[::5]", "[1:9].view(2, 4).t()")
             if d.chance(0.5) else _leaf(d) for _ in range(d.rng.randint(11, 40))]
    return f"bases = [{', '.join(bases)}]\nobj = {{str(k): v for k, v in enumerate([{', '.join(items)}])}}\n"


def retyped(d):
    """Views of one storage as two dtypes: upstream refuses to save them together."""
    dtype, other = d.pick(("float32", "int32"), ("int16", "float16"), ("bfloat16", "int16"), ("float64", "int64"),
                          ("uint8", "int8"), ("int8", "bool"))
    views = (f"[b, b.view(torch.{other})]", f"b[4:].view(torch.{other})",
             f"{{'x': b[2:], 'y': b.view(torch.{other})[1:]}}")
    return f"b = {_leaf(d, dtype, (24,))}\nobj = " + d.pick(*views) + "\n"


# Objects beside tensors that weights_only loading refuses or admits by name,
# and some no pickle holds.
ODDITIES = ["torch.float16", "torch.Size([2, 3])", "torch.device('cpu')", "slice(1, 5, 2)", "complex(1.5, -2.0)",
            "b'bytes'", "{1, 2}", "frozenset([3])", "collections.Counter('aab')", "lambda: 1", "bytearray(b'xy')",
            "collections.defaultdict(int, {'a': 1})", "torch.int64", "range(3)", "Ellipsis"]


def oddities(d):
    t, odd = _leaf(d), d.pick(*ODDITIES)
    return "obj = " + d.pick(f"[{t}, {odd}]", f"{{'t': {t}, 'odd': {odd}}}", odd) + "\n"


def storages(d):
    t = _leaf(d, shape=d.pick((5,), (2, 3), (0,)))
    kept = d.pick("[t, t.untyped_storage()]", "t.untyped_storage()", "{'s': t.untyped_storage()}")
    return f"t = {t}\nobj = {kept}\n"


GENERATORS = [(single, 6), (views_with_base, 5), (views_alone, 4), (twice, 2), (containers, 4), (parameters, 3),
              (state_dict, 3), (optimizer_state, 2), (oddities, 3), (storages, 1), (many, 2), (retyped, 1)]


def _program(d):
    gen = d.rng.choices([g for g, _ in GENERATORS], [w for _, w in GENERATORS])[0]
    build = gen(d)
    source = d.pick("path", "path", "file", "bytes")
    return {"build": build, "target": d.pick("path", "path", "file", "bytes"), "source": source,
            "weights_only": d.pick(None, None, True, False), "map_location": d.pick(None, None, "'cpu'",
                                                                                     "torch.device('cpu')"),
            "mmap": d.chance(0.3 if source == "path" else 0.05)}


def programs(seed, count):
    return draw_programs(seed, count, [(_program, 1)], Draws)


def script(programs, phase, folder, side, runner=RUNNER, saver="save_all"):
    """The runner's source for one phase on one side: saves as `side` (ours or upstream) or loads the files of
    `side`; prints one JSON line. (A runner that extends this one names its own saver.)"""
    call = saver if phase == "save" else "load_all"
    return runner + f"PROGRAMS = json.loads({json.dumps(programs)!r})\n" \
                    f"print(json.dumps({call}(PROGRAMS, {folder!r}, {side!r})))\n"


def _last_json(text):
    return json.loads(text.strip().splitlines()[-1])


def exchanged(script_of, programs_, folder):
    """Runs a two-phase exchange (`script_of(programs, phase, folder, side)`, as `script` here) and returns per
    program: [built by ours, built by upstream, upstream loads upstream's, ours loads upstream's, upstream loads
    ours', ours loads ours']."""
    from conftest import run_oracle, run_python
    folder = str(folder)

    def ours(phase, side):
        r = run_python(script_of(programs_, phase, folder, side), timeout=300)
        assert r.returncode == 0, r.stderr[-4000:]
        return _last_json(r.stdout)

    def theirs(phase, side):
        return _last_json(run_oracle(script_of(programs_, phase, folder, side), timeout=300))

    built = [ours("save", "ours"), theirs("save", "upstream")]
    loads = [theirs("load", "upstream"), ours("load", "upstream"), theirs("load", "ours"), ours("load", "ours")]
    return [list(row) for row in zip(*built, *loads)]


def refused(x):
    """Whether a described answer is a refusal."""
    return x[:1] == ["exc"]


def alike(a, b):
    """Two answers alike: refusals by their exception type, descriptions whole."""
    return a[:2] == b[:2] if refused(a) or refused(b) else a == b
