"""A seeded generator of torch.save / torch.load round trips over the
options a caller picks, and the runner both sides execute them with.

exchange_programs.py draws the objects of a checkpoint; this generator
draws how the checkpoint is written and read: the pickle protocol, the
container (zip or legacy), the target (a path, an open file, a BytesIO, or
a path no file can be written at: a folder, a path under a missing folder,
a path under a regular file), a file damaged after it was written
(truncated, or one byte flipped), weights_only, map_location as a string, a
torch.device, a dict or a callable (onto this build's device or one it does
not have), mmap, and where the load reads from. Its objects lean on what
the other generator leaves out: every dtype (uint16/uint64, complex128 and
the float8 types among them), typed storages beside the tensors over them,
torch.Size, dtypes, devices, layouts and memory formats, whole modules,
optimizer states of several optimizers, and instances of a class the
runner defines (weights_only refuses them).

The runner is exchange_programs' (leaf, fixed, describe, full: a
description of the loaded object bit for bit with its storage sharing),
with a description of a module by its type and its state, and phases of its
own: `save` writes every program's object with its save options (damaging
the file as the program says), describing the object and the file's records
(name, size, alignment), and exchange_programs' `load_all` reads every
file back with its load options."""

from exchange_programs import FLOATS, RUNNER as EXCHANGE_RUNNER, _base, _leaf, script as exchange_script
from program_draws import Draws, draw_programs

RUNNER = EXCHANGE_RUNNER + r'''
import struct

class Thing:
    """An object of a class of this script's own: weights_only loading refuses it."""
    def __init__(self, x):
        self.x = x
    def __repr__(self):
        return f"Thing({self.x!r})"

_described_alone = describe

def describe(obj, seen):
    if isinstance(obj, torch.nn.Module):
        return ["M", type(obj).__name__, obj.training, describe(obj.state_dict(keep_vars=True), seen)]
    if isinstance(obj, Thing):
        return ["Thing", describe(obj.x, seen)]
    if isinstance(obj, (torch.dtype, torch.device, torch.layout, torch.memory_format, torch.Size)):
        return [type(obj).__name__, str(obj)]
    return _described_alone(obj, seen)

def damage(path, how):
    """Cuts the file at a fraction of its length, or flips every bit of the byte at one."""
    kind, frac = how
    data = bytearray(open(path, "rb").read())
    at = min(int(len(data) * frac), max(len(data) - 1, 0))
    if kind == "cut":
        data = data[:at]
    elif data:
        data[at] ^= 0xFF
    with open(path, "wb") as f:
        f.write(bytes(data))

def bad_target(folder, i, kind):
    """A path no checkpoint can be written at, and the folder whose entries a failed save must leave."""
    place = os.path.join(folder, f"bad-{i}")
    os.makedirs(place)
    if kind == "folder":
        os.makedirs(os.path.join(place, "target"))
        open(os.path.join(place, "target", "kept"), "w").write("kept")
        return os.path.join(place, "target"), place
    if kind == "missing-parent":
        return os.path.join(place, "absent", "x.pt"), place
    open(os.path.join(place, "plain"), "w").write("plain")
    return os.path.join(place, "plain", "x.pt"), place

def tree(place):
    return sorted([os.path.relpath(os.path.join(r, n), place) for r, ds, fs in os.walk(place) for n in ds + fs])

def records(path):
    """A checkpoint's records in the order written: [name below the archive's folder, size, offset of the bytes
    modulo 64, and for the small records beside the pickle and the storages a digest of the bytes]; None for a
    file that is no zip archive (the legacy container). Left out: the serialization id upstream draws anew on
    every save; the pickle's bytes (the pickler's memo follows the identity of the strings it meets, which
    differs between interpreters: what it holds is what the loads describe) and the storages' (their values are
    described bit for bit, NaN payloads aside, which the conversions that made them choose)."""
    import zipfile
    if not zipfile.is_zipfile(path):
        return None
    out = []
    with open(path, "rb") as raw, zipfile.ZipFile(path) as z:
        for info in z.infolist():
            name = info.filename.split("/", 1)[1]
            if name == ".data/serialization_id":
                continue
            raw.seek(info.header_offset + 26)
            n, m = struct.unpack("<HH", raw.read(4))
            data = z.read(info)
            small = name != "data.pkl" and not name.startswith("data/")
            out.append([name, None if name == "data.pkl" else len(data), (info.header_offset + 30 + n + m) % 64,
                        hashlib.sha256(data).hexdigest()[:16] if small else None])
    return out

def save_with(programs, folder, side):
    out = []
    for i, p in enumerate(programs):
        ns = {"torch": torch, "leaf": leaf, "fixed": fixed, "collections": collections, "Thing": Thing}
        path = os.path.join(folder, f"{side}-{i}.pt")
        kw = dict(p["save"])
        try:
            exec(p["build"], ns)
            obj = ns["obj"]
            if p["target"] in ("folder", "missing-parent", "file-parent"):
                target, place = bad_target(folder, f"{side}-{i}", p["target"])
                try:
                    torch.save(obj, target, **kw)
                    out.append(["saved", tree(place)])
                except Exception as e:
                    out.append(refusal(e, 200) + [tree(place)])
                continue
            write(obj, path, p["target"], **kw)
            kept = records(path)
            if p["damage"]:
                damage(path, p["damage"])
            out.append(full(obj) + [kept])
        except Exception as e:
            if os.path.exists(path):
                os.unlink(path)
            out.append(refusal(e, 200))
    return out

'''

ALL_DTYPES = ["bool", "uint8", "int8", "int16", "int32", "int64", "float16", "bfloat16", "float32", "float64",
              "complex64", "uint32", "uint16", "uint64", "complex128", "float8_e4m3fn", "float8_e5m2",
              "float8_e4m3fnuz", "float8_e5m2fnuz"]
# Dtypes the leaf helper does not draw in itself, and the dtype drawn for them before the cast.
CAST_FROM = {"uint16": "uint8", "uint64": "int64", "complex128": "complex64", "float8_e4m3fn": "float32",
             "float8_e5m2": "float32", "float8_e4m3fnuz": "float32", "float8_e5m2fnuz": "float32"}
SHAPES = [(), (0,), (1,), (6,), (2, 3), (3, 1), (0, 2), (2, 1, 3), (4, 4)]


def _any_leaf(d, dtype=None, shape=None):
    dtype = dtype or d.pick(*ALL_DTYPES)
    shape = SHAPES[d.rng.randrange(len(SHAPES))] if shape is None else shape
    if dtype in CAST_FROM:
        return f"{_leaf(d, CAST_FROM[dtype], shape)}.to(torch.{dtype})"
    return _leaf(d, dtype, shape)


def dtypes(d):
    """One tensor of any dtype, as it is or in another layout over its storage."""
    dtype = d.pick(*ALL_DTYPES)
    shape = d.pick((2, 3), (4, 4), (6,), (3, 1), (), (0,))
    t = _any_leaf(d, dtype, shape)
    layout = d.pick("t", "t.t()" if len(shape) == 2 else "t", "t[1:]" if shape and shape[0] else "t",
                    "t[::2]" if shape else "t", "t.expand(2, *t.shape)", "[t, t[:1]]" if shape else "[t, t]")
    return f"t = {t}\nobj = {layout}\n"


def storages(d):
    """Views of one base beside its typed and untyped storages."""
    dtype = d.pick("float32", "int64", "float16", "uint8", "bool", "float64", "int16", "complex64")
    kept = d.rng.sample(["b.untyped_storage()", "b.storage()", "b[4:].storage()", "b[2:9]", "b.reshape(4, 6).t()",
                         "b[5]", "b[::4]", "torch.TypedStorage([1, 2, 3], dtype=torch.int16)"], d.rng.randint(1, 4))
    grad = dtype in FLOATS and d.chance(0.25)
    b = f"b = {_leaf(d, dtype, (24,), grad)}\n"
    if grad:
        kept = [k for k in kept if "storage" not in k] or ["b"]
    return b + f"obj = [{', '.join(['b'] + kept if d.chance(0.6) else kept)}]\n"


OBJECTS = ["torch.Size([2, 3])", "torch.Size([])", "torch.Size([0, 5])", "torch.float16", "torch.bfloat16",
           "torch.complex128", "torch.uint16", "torch.float8_e5m2", "torch.bool", "torch.device('cpu')",
           "torch.device('cpu', 0)", "torch.device('cuda', 1)", "torch.device('meta')", "torch.strided",
           "torch.channels_last", "torch.contiguous_format", "torch.preserve_format", "torch.sparse_coo",
           "Thing(3)", "[Thing('x'), 2]"]


def objects(d):
    """Objects beside tensors a checkpoint holds: sizes, dtypes, devices, layouts, a class of the runner's."""
    picks = d.rng.sample(OBJECTS, d.rng.randint(1, 3))
    if d.chance(0.5):
        picks.append(_any_leaf(d))
    body = d.pick("[" + ", ".join(picks) + "]", "{" + ", ".join(f"'k{i}': {v}" for i, v in enumerate(picks)) + "}",
                  "collections.OrderedDict([" + ", ".join(f"('k{i}', {v})" for i, v in enumerate(picks)) + "])",
                  "(" + ", ".join(picks) + ",)")
    return f"obj = {body}\n"


def parameters(d):
    """Parameters, tensors that require grad and their views, alone and beside one another."""
    dtype = d.pick(*FLOATS)
    grad = d.pick("True", "False")
    kind = d.pick("alone", "view", "data", "non-leaf", "mixed")
    if kind == "alone":
        return f"obj = torch.nn.Parameter({_leaf(d, dtype)}, requires_grad={grad})\n"
    if kind == "view":
        return _base(d) + f"b = b.to(torch.{dtype})\nobj = [b, torch.nn.Parameter(b[3:9].view(2, 3), requires_grad={grad})]\n"
    if kind == "data":
        return f"p = torch.nn.Parameter({_leaf(d, dtype, (2, 3))})\nobj = {{'p': p, 'data': p.data, 'half': p.data[1]}}\n"
    if kind == "non-leaf":
        return f"x = {_leaf(d, dtype, (6,), True)}\nobj = [x, x[1:4], x.detach()[::2]]\n"
    return (f"p = torch.nn.Parameter({_leaf(d, dtype, (4,))}, requires_grad={grad})\n"
            f"obj = (p, {_leaf(d, dtype, (2,), True)}, {_any_leaf(d)})\n")


MODULES = ["torch.nn.Linear(3, 2)", "torch.nn.Conv2d(2, 2, 2)", "torch.nn.BatchNorm2d(2)", "torch.nn.GRU(2, 3)",
           "torch.nn.Sequential(torch.nn.Linear(2, 4), torch.nn.Tanh(), torch.nn.LayerNorm(4))",
           "torch.nn.Embedding(4, 3, padding_idx=0)", "torch.nn.BatchNorm1d(3, affine=False)"]
OPTIMIZERS = ["torch.optim.SGD(m.parameters(), lr=0.5, momentum=0.9, nesterov=True)",
              "torch.optim.AdamW(m.parameters(), lr=0.25)", "torch.optim.RMSprop(m.parameters(), lr=0.1)",
              "torch.optim.Adagrad(m.parameters(), lr=0.5)", "torch.optim.Adam(m.parameters(), lr=0.5, amsgrad=True)"]


def modules(d):
    """Whole modules, their state dicts, and optimizer states after a few steps."""
    m = f"m = fixed({d.pick(*MODULES)}{d.pick('', '', '.double()', '.bfloat16()')})\n"
    kind = d.pick("module", "state", "optimizer", "both")
    if kind == "module":
        return m + d.pick("obj = m\n", "obj = {'net': m, 'epoch': 2}\n", "m.eval()\nobj = [m]\n")
    if kind == "state":
        return m + d.pick("obj = m.state_dict()\n", "obj = m.state_dict(keep_vars=True)\n")
    steps = d.pick(1, 2)
    o = f"o = {d.pick(*OPTIMIZERS)}\n" + "".join(
        "for p in m.parameters():\n    p.grad = torch.ones_like(p) / 4\no.step()\n" for _ in range(steps))
    return m + o + d.pick("obj = o.state_dict()\n", "obj = {'model': m.state_dict(), 'optim': o.state_dict()}\n")


def simple(d):
    """A few tensors, for the options and damage to work on."""
    picks = [_leaf(d, d.pick("float32", "int64", "float64", "bool", "bfloat16"), d.pick((3,), (2, 3), (5,)))
             for _ in range(d.rng.randint(1, 3))]
    return "obj = {" + ", ".join(f"'t{i}': {v}" for i, v in enumerate(picks)) + ", 'step': 7}\n"


EXTRAS = ["t.tag = 'kept'\nobj = [t]\n", "p = torch.nn.Parameter(t.float())\np.note = [1, 2]\nobj = {'p': p}\n",
          "obj = t.reshape(1, -1, 1, 1).expand(2, -1, 2, 3).contiguous(memory_format=torch.channels_last)\n",
          "obj = [t.float().to(torch.complex64).conj()]\n", "obj = [torch.view_as_real(t.float().to(torch.complex64))]\n",
          "obj = [t.to_sparse()]\n", "obj = [torch.Generator().manual_seed(5).get_state()]\n",
          "obj = torch.nn.Buffer(t.float())\n", "obj = [t, t.T if t.dim() == 2 else t.flip(0)]\n",
          "obj = [t.unfold(0, 2, 1)]\n", "obj = {'x': t.float().requires_grad_().exp()}\n"]


def extras(d):
    """Tensors that carry more than their values: attributes, a memory format, a lazy conjugate, a sparse
    layout, a generator's state; and tensors made by operators."""
    return f"t = {_leaf(d, d.pick('float32', 'int64', 'float64', 'int32'), d.pick((4,), (6,), (2, 3)))}\n" + d.pick(*EXTRAS)


GENERATORS = [(dtypes, 7), (storages, 4), (objects, 4), (parameters, 3), (modules, 4), (simple, 5), (extras, 3)]

MAP_LOCATIONS = ["'cpu'", "torch.device('cpu')", "{'cpu': 'cpu'}", "lambda s, loc: s", "lambda s, loc: None",
                 "'cuda'", "'cuda:1'", "torch.device('cuda')", "{'cpu': 'cuda:0'}", "'meta'",
                 "lambda s, loc: s.cpu()", "'mps'", "{'cuda': 'cpu'}"]
DAMAGE = [("cut", 0.0), ("cut", 0.02), ("cut", 0.3), ("cut", 0.6), ("cut", 0.97), ("cut", 0.999),
          ("flip", 0.05), ("flip", 0.2), ("flip", 0.5), ("flip", 0.8), ("flip", 0.985), ("flip", 0.999)]


def _program(d):
    gen = d.rng.choices([g for g, _ in GENERATORS], [w for _, w in GENERATORS])[0]
    build = gen(d)
    save = {}
    if d.chance(0.35):
        save["pickle_protocol"] = d.pick(0, 1, 2, 3, 4, 5)
    if d.chance(0.08):
        save["_use_new_zipfile_serialization"] = False
    target = d.pick("path", "path", "file", "bytes")
    if d.chance(0.05):
        target = d.pick("folder", "missing-parent", "file-parent")
    source = d.pick("path", "path", "file", "bytes")
    if gen is simple and d.chance(0.6):
        # A damaged file is read plainly, so a load that reads it whole can be
        # told from the undamaged object (protocol 0 files load on neither side).
        if save.get("pickle_protocol") == 0:
            del save["pickle_protocol"]
        return {"build": build, "save": save, "target": target, "source": source, "damage": d.pick(*DAMAGE),
                "weights_only": False, "map_location": None, "mmap": False}
    return {"build": build, "save": save, "target": target, "source": source, "damage": None,
            "weights_only": d.pick(None, None, True, False),
            "map_location": d.pick(*MAP_LOCATIONS) if d.chance(0.45) else None,
            "mmap": d.chance(0.3 if source == "path" else 0.05)}


def programs(seed, count):
    return draw_programs(seed, count, [(_program, 1)], Draws)


def script(programs, phase, folder, side):
    """The runner's source for one phase on one side (exchange_programs.script with this runner)."""
    return exchange_script(programs, phase, folder, side, RUNNER, "save_with")
