"""A seeded generator of programs over a tensor's metadata and the tensors
made from a tensor, and the runner both sides execute them with.

The calls: Tensor.new_empty / new_zeros / new_ones / new_full / new_tensor
(sizes as ints, tuples, lists, torch.Size and 0-dim tensors; dtype= and
requires_grad=); Tensor.type, type_as, to(other), to(dtype, copy=True) and
the dtype shorthands; the queries element_size, nbytes, itemsize, numel,
dim, ndimension, nelement, is_contiguous(memory_format=),
is_floating_point, is_complex, is_signed, storage_offset, stride(d) and
size(d) (negative and out-of-range dims among them); the distances between
the data pointers of views and the sizes of their untyped storages;
as_strided (with a storage offset, in place too), set_ (from a tensor, a
storage, a storage with offset, size and stride, and bare), resize_ and
resize_as_ (growing, shrinking, with a memory format), clone and contiguous
by memory format; in-place arithmetic whose result type the operand cannot
hold, and out= targets of another dtype; and torch.save / torch.load of
views sharing a storage, strided tensors and the narrower dtypes.

A program is standalone source text over the runner's `leaf` (a tensor of
seeded values in a dtype and layout: c, t, s, e, cl or p; the lines making
the leaves come first, a fault there is the harness's) and `reloaded`
(an object through torch.save and torch.load in memory); it binds `out`,
and `blank = True` where the values of its tensors are left open upstream
(new_empty, and the storage a resize_ grows). The answer tells tensors by
type, dtype, shape, strides, storage offset, requires_grad and values bit
for bit (floats as float.hex), torch.Size, dtypes and plain values by
repr, sequences item by item; or the exception's type and first line."""

from program_draws import CHILD_SIDE, Draws, draw_programs

RUNNER = r'''
import io, json, random, warnings
warnings.simplefilter("ignore")
import torch
''' + CHILD_SIDE + r'''

def hexed(v):
    if isinstance(v, complex):
        return [v.real.hex(), v.imag.hex()]
    if isinstance(v, float):
        return v.hex()
    return v

def tell(r, blank):
    if isinstance(r, torch.Tensor):
        v = r.detach()
        vals = None if blank else [hexed(x) for x in v.flatten().tolist()]
        return ["T", type(r).__name__, str(r.dtype), list(r.shape), list(r.stride()), r.storage_offset(),
                r.requires_grad, vals]
    if isinstance(r, torch.Size):
        return ["Size", list(r)]
    if isinstance(r, (tuple, list)):
        return [type(r).__name__, [tell(x, blank) for x in r]]
    if isinstance(r, float):
        return ["float", r.hex()]
    if isinstance(r, Refused):
        return r.told
    return [type(r).__name__, repr(r)]

def leaf(dtype, shape, layout, seed, tame=False):
    """A tensor of `shape` in `dtype` and `layout` of values a seeded Python
    generator draws (with `tame`, floats every integer dtype holds), over a
    dense tensor of its own (no view of a tensor gone)."""
    rng = random.Random(seed)
    layout, below = base_shape(tuple(shape), layout, channels_last=(4,), reversed_dims=True)
    n = 1
    for s in below:
        n *= s
    dt = getattr(torch, dtype)
    if dt == torch.bool:
        vals = [rng.random() < 0.5 for _ in range(n)]
    elif dt.is_complex:
        part = torch.float64 if dt == torch.complex128 else torch.float32
        re, im = ([rng.randint(-8, 8) / 4 for _ in range(n)] for _ in range(2))
        base = torch.complex(torch.tensor(re, dtype=part), torch.tensor(im, dtype=part)).reshape(below)
        return laid_out(base.clone(), layout, tuple(shape))
    elif dt.is_floating_point:
        wild = [] if tame else [-2.25, 0.1, 1e4, float("inf"), float("nan")]
        vals = [rng.choice([0.0, -0.0, 1.5, rng.randint(0 if tame else -40, 40) / 8] + wild) for _ in range(n)]
    elif dt == torch.uint8:
        vals = [rng.randint(0, 255) for _ in range(n)]
    else:
        vals = [rng.randint(0 if tame else -100, 100) for _ in range(n)]
    return laid_out(torch.tensor(vals, dtype=dt).reshape(below).clone(), layout, tuple(shape))

def reloaded(obj):
    buf = io.BytesIO()
    torch.save(obj, buf)
    buf.seek(0)
    return torch.load(buf)

def each(*calls):
    """Each call's answer, or its refusal, so that one refusal hides none of the others."""
    out = []
    for f in calls:
        try:
            out.append(f())
        except Exception as e:
            out.append(Refused(e))
    return out

class Refused:
    def __init__(self, e):
        self.told = refusal(e)

def dist(a, b):
    """The distance between two tensors' data pointers where they share a
    storage (whether each is 0, where one is)."""
    pa, pb = a.data_ptr(), b.data_ptr()
    if not (pa and pb):
        return ["null", pa == 0, pb == 0]
    return pa - pb if shares(a, b) else "apart"

def shares(a, b):
    return a.untyped_storage().data_ptr() == b.untyped_storage().data_ptr()

def run(program):
    lines = program.splitlines()
    at = next(i for i, line in enumerate(lines) if " = leaf(" not in line)
    head, body = "\n".join(lines[:at]), "\n".join(lines[at:])
    ns = {"torch": torch, "leaf": leaf, "reloaded": reloaded, "shares": shares, "each": each,
          "dist": dist}
    try:
        exec(head, ns)
    except Exception as e:
        return harness_fault(e)
    try:
        exec(body, ns)
        return tell(ns["out"], ns.get("blank", False))
    except Exception as e:
        return refusal(e)

print(json.dumps([run(p) for p in PROGRAMS]))
'''

DTYPES = ["bool", "uint8", "int8", "int16", "int32", "int64", "float16", "bfloat16", "float32", "float64",
          "complex64", "complex128"]
REALS = DTYPES[:-2]
FLOATS = ["float16", "bfloat16", "float32", "float64"]
INTS = ["uint8", "int8", "int16", "int32", "int64"]
SHAPES = [(), (0,), (1,), (5,), (2, 3), (3, 1), (1, 4), (2, 0), (2, 3, 4), (1, 3, 2, 2), (2, 3, 2, 3), (2, 1, 1, 3)]
SHORTHANDS = ["float", "double", "half", "bfloat16", "int", "long", "short", "char", "byte", "bool", "cfloat",
              "cdouble"]
LEGACY = ["torch.FloatTensor", "torch.DoubleTensor", "torch.HalfTensor", "torch.BFloat16Tensor", "torch.LongTensor",
          "torch.IntTensor", "torch.ShortTensor", "torch.CharTensor", "torch.ByteTensor", "torch.BoolTensor",
          "torch.ComplexFloatTensor", "torch.BogusTensor", "FloatTensor"]
FORMATS = ["torch.contiguous_format", "torch.channels_last", "torch.preserve_format", "torch.channels_last_3d"]


class Gen(Draws):
    """Draws the pieces of one program."""

    def layout(self, shape):
        return self.any_layout(shape, 0.25, 0.45, 0.65)

    def leaf(self, dtype=None, shape=None, layout=None, tame=False):
        dtype = dtype or (self.pick(*REALS) if self.chance(0.9) else self.pick(*DTYPES))
        shape = self.pick(*SHAPES) if shape is None else shape
        layout = self.layout(shape) if layout is None else layout
        return f"leaf({dtype!r}, {tuple(shape)!r}, {layout!r}, {self.next_seed()}{', True' if tame else ''})"

    def sizes(self):
        """A size argument list in one of the forms the factories take."""
        dims = self.pick((), (0,), (3,), (2, 3), (1, 0, 2), (2, 1, 2), (-1,), (2, -3))
        form = self.pick("ints", "tuple", "list", "Size", "tensors", "tuple")
        if form == "ints":
            return ", ".join(str(d) for d in dims) if dims else "()"
        if form == "list":
            return repr(list(dims))
        if form == "Size":
            return f"torch.Size({list(dims)!r})"
        if form == "tensors" and dims:
            dt = self.pick("int64", "int32", "uint8", "int64", "float32")
            return "(" + "".join(f"torch.tensor({d}, dtype=torch.{dt}), " for d in dims) + ")"
        return repr(tuple(dims))

    def dim(self, rank):
        """A dim for a tensor of `rank` dims, out of range now and then."""
        span = max(rank, 1)
        return self.rng.randint(-span - 1, span) if self.chance(0.2) else self.rng.randint(-span, span - 1)


def gen_new(g):
    """new_empty / new_zeros / new_ones / new_full / new_tensor."""
    lines = [f"x = {g.leaf(tame=True)}"]
    if g.chance(0.15):
        lines.append("x.requires_grad_(x.is_floating_point() or x.is_complex())")
    if g.chance(0.1):
        lines.append("x = torch.nn.Parameter(x.double(), requires_grad=False)")
    name = g.pick("new_empty", "new_zeros", "new_ones", "new_full", "new_full", "new_tensor", "new_tensor")
    if name == "new_full":
        fill = g.pick("1", "-3", "2.5", "True", "1j", "float('nan')", "300", "torch.tensor(2)", "torch.tensor(1.5)")
        args = [g.sizes(), fill]
    elif name == "new_tensor":
        args = [g.pick("[1, 2, 3]", "[[1.5, 2.0]]", "3", "2.5", "[True, False]", "[1j, 2]", "[]", "x",
                       "x.t() if x.dim() == 2 else x", "[x.flatten()[0].item()] if x.numel() else []",
                       "(1, 2.5)", "[[1, 2], [3]]", "torch.tensor([4, 5], dtype=torch.int8)")]
    else:
        args = [g.sizes()]
    if g.chance(0.45):
        args.append(f"dtype=torch.{g.pick(*DTYPES)}")
    if g.chance(0.25):
        args.append(f"requires_grad={g.pick(True, False)}")
    if g.chance(0.1):
        args.append(g.pick("device='cpu'", "device=x.device", "layout=torch.strided", "pin_memory=False"))
    lines.append(f"out = x.{name}({', '.join(args)})")
    if name == "new_empty":
        lines.append("blank = True")
    return "\n".join(lines)


def gen_type(g):
    """type(...) / type_as / to(other) / to(dtype, copy=True) / the shorthands."""
    lines = [f"x = {g.leaf(tame=True)}"]
    form = g.pick("type", "type_str", "type_none", "type_as", "to_other", "to_copy", "short", "short", "is_same")
    if form == "type":
        call = f"x.type(torch.{g.pick(*DTYPES)}{', non_blocking=True' if g.chance(0.2) else ''})"
    elif form == "type_str":
        call = f"x.type({g.pick(*LEGACY)!r})"
    elif form == "type_none":
        call = g.pick("x.type()", "x.type(None)", "x.type(dtype=None)", "x.type(torch.FloatTensor)",
                      "x.type(torch.LongTensor)", "x.type(x.type())")
    elif form == "type_as":
        lines.append(f"y = {g.leaf(shape=g.pick((1,), (), (0,)))}")
        call = "x.type_as(y)"
    elif form == "to_other":
        lines.append(f"y = {g.leaf(shape=g.pick((1,), (), (2, 2)))}")
        call = f"x.to(y{g.pick('', ', copy=True', ', non_blocking=True', ', True, True')})"
    elif form == "to_copy":
        call = f"x.to(torch.{g.pick(*DTYPES)}, copy={g.pick(True, False)})"
    elif form == "short":
        call = f"x.{g.pick(*SHORTHANDS)}({g.pick('', '', 'memory_format=torch.preserve_format', 'torch.contiguous_format')})"
    else:
        dt = g.pick(*DTYPES)
        call = f"(lambda y: (y is x, shares(y, x) if y.numel() else None, y))(x.to(torch.{dt}))"
    lines.append(f"out = {call}")
    return "\n".join(lines)


def gen_query(g):
    """The metadata queries, a tuple of several."""
    shape = g.pick(*SHAPES)
    lines = [f"x = {g.leaf(shape=shape)}"]
    n = len(shape)
    picks = []
    for _ in range(g.rng.randint(2, 5)):
        picks.append(g.pick(
            "x.element_size()", "x.nbytes", "x.itemsize", "x.numel()", "x.dim()", "x.ndimension()", "x.nelement()",
            "x.ndim", "x.is_floating_point()", "x.is_complex()", "x.is_signed()", "x.storage_offset()",
            f"x.stride({g.dim(n)})", f"x.size({g.dim(n)})", f"x.shape[{g.dim(n)}]", "x.size()", "x.stride()",
            f"x.is_contiguous(memory_format={g.pick(*FORMATS)})", "x.is_contiguous()", "x.is_non_overlapping_and_dense()",
            "torch.is_floating_point(x)", "torch.is_complex(x)", "torch.numel(x)", "x.dtype.itemsize",
            "x.dtype.is_signed", "x.untyped_storage().nbytes()", "x.untyped_storage().element_size()",
            f"x.size(dim={g.dim(n)})", f"x.stride(dim={g.dim(n)})", "x.is_leaf", "x.layout", "x.device",
            "x.dtype.to_real()", "x.is_inference()", "x.is_set_to(x)", "x.is_sparse",
            "x.ndimension.__self__ is x"))
    lines.append(f"out = each({', '.join('lambda: ' + p for p in picks)})")
    return "\n".join(lines)


VIEWS = ["x[1:]", "x[..., 1:]", "x[::2]", "x.t()", "x.transpose(0, -1)", "x.flatten()[2:]", "x[1:].view(-1)",
         "x.narrow(-1, 1, 1)", "x.unsqueeze(0)[:, 1:]", "x.view(torch.int16) if x.element_size() >= 2 else x[1:]",
         "x.view(torch.uint8)[1:]", "x.diagonal(offset=1)", "x.select(0, -1)", "x.unfold(-1, 2, 1)",
         "x.as_strided([2], [3], 1)", "x.expand(2, *x.shape)", "x[1:][1:]", "x[1:].view(torch.uint8)", "x.view(torch.int32)[1:] if x.element_size() == 8 else x",
         "x[..., 1:].view(torch.int8) if x.element_size() == 1 else x.t()"]


def gen_ptr(g):
    """Data pointer distances, storage sizes and storage offsets of views."""
    shape = g.pick((4, 6), (3, 5), (6,), (2, 3, 4), (8,))
    lines = [f"x = {g.leaf(shape=shape, layout='c')}"]
    view = g.pick(*VIEWS)
    lines.append(f"v = {view}")
    lines.append(f"w = {g.pick(*VIEWS).replace('x', 'v')}")
    picks = [g.pick("dist(v, x)", "dist(w, v)", "v.storage_offset()",
                    "w.storage_offset()", "v.untyped_storage().nbytes()", "w.untyped_storage().nbytes()",
                    "shares(v, x)", "shares(w, x)", "v.untyped_storage().data_ptr() - x.data_ptr() if x.numel() and shares(v, x) else None",
                    "v._base is x", "w._base is x", "v._is_view()", "w.is_contiguous()", "v.stride()", "w.stride()",
                    "v.untyped_storage().size()", "len(w.untyped_storage())",
                    "v.untyped_storage()[0] if v.untyped_storage().nbytes() else None",
                    "x.untyped_storage().data_ptr() - x.data_ptr()", "w.storage_offset() * w.element_size()",
                    "dist(w, x)")
             for _ in range(g.rng.randint(2, 5))]
    lines.append(f"out = each({', '.join('lambda: ' + p for p in picks)}, lambda: w)")
    return "\n".join(lines)


def gen_as_strided(g):
    """as_strided with sizes, strides and a storage offset, over a base or a view, and in place."""
    lines = [f"x = {g.leaf(shape=g.pick((12,), (3, 4), (2, 3, 2), (24,)), layout=g.pick('c', 'c', 't', 's'))}"]
    src = g.pick("x", "x", "x[1:]", "x.flatten()[3:] if x.is_contiguous() else x")
    size = g.pick([2, 2], [3], [2, 3], [], [0], [3, 2], [4, 1], [2, 2, 2], [-1], [13])
    stride = [g.pick(0, 1, 1, 2, 3, 4, -1) for _ in size] if g.chance(0.9) else [1]
    offset = g.pick("", "", ", 0", ", 1", ", 2", ", 5", ", -1", ", 30", ", None", ", storage_offset=3")
    fn = g.pick("{s}.as_strided({a})", "torch.as_strided({s}, {a})", "{s}.clone().as_strided_({a})",
                "{s}.as_strided({a}).contiguous()", "{s}.as_strided({a}).add_(1)")
    lines.append(f"out = {fn.format(s=src, a=f'{size!r}, {stride!r}{offset}')}")
    if "add_" in fn:
        lines[-1] = f"out = ({fn.format(s=src, a=f'{size!r}, {stride!r}{offset}')}, x)"
    return "\n".join(lines)


def gen_set(g):
    """set_ from a tensor, from a storage, from a storage with offset, size and stride, and bare."""
    dt = g.pick(*DTYPES)
    lines = [f"x = {g.leaf(dtype=dt, shape=g.pick((2, 3), (5,), (), (0,)))}",
             f"y = {g.leaf(dtype=g.pick(dt, dt, dt, *DTYPES), shape=g.pick((4, 3), (6,), (2, 2, 3)), layout=g.pick('c', 'c', 't'))}"]
    form = g.pick("y", "y[1:]", "y.untyped_storage()", "y.untyped_storage(), 0, [2, 2]",
                  "y.untyped_storage(), 1, [2, 2], [1, 2]", "y.untyped_storage(), 2, (3,)", "",
                  "y.untyped_storage(), 0, [100]", "y.storage()", "y.untyped_storage(), -1, [2]",
                  "source=y", "y.untyped_storage(), storage_offset=1, size=[2], stride=[3]",
                  "y.untyped_storage(), 1, [2, 2], [0, 1]")
    lines.append(f"r = x.set_({form})")
    lines.append(g.pick("out = (r is x, x, shares(x, y), x.is_set_to(y))",
                        "x.fill_(1) if x.numel() else None\nout = (x, y)",
                        "out = (x.storage_offset(), x.untyped_storage().nbytes(), x.stride(), x.dtype)"))
    return "\n".join(lines)


def gen_resize(g):
    """resize_ and resize_as_: growing, shrinking, by memory format."""
    dt = g.pick(*DTYPES)
    shape = g.pick((2, 3), (6,), (2, 3, 2, 2), (0,), ())
    lines = [f"x = {g.leaf(dtype=dt, shape=shape, layout=g.pick('c', 'c', 'c', 't', 's'))}",
             "n0 = x.numel()", "keep0 = x.flatten().tolist() if x.is_contiguous() else None"]
    new = g.pick([3], [2, 3], [6], [1], [0], [2, 2, 2, 2], [3, 3], [12], [2, 3, 2, 2], [-1], [2, -2], [])
    if g.chance(0.3):
        lines.append(f"y = {g.leaf(dtype=g.pick(dt, *DTYPES), shape=tuple(max(s, 0) for s in new), layout='c')}")
        call = f"x.resize_as_(y{g.pick('', ', memory_format=torch.channels_last', ', memory_format=torch.preserve_format')})"
    else:
        mf = g.pick("", "", f", memory_format={g.pick(*FORMATS)}")
        call = f"x.resize_({', '.join(str(s) for s in new) if g.chance(0.5) and new else repr(new)}{mf})"
    lines.append(f"r = {call}")
    lines.append("k = min(n0, r.numel())")
    lines.append("out = (r is x, r, r.untyped_storage().nbytes() >= r.numel() * r.element_size(), "
                 "keep0 is not None and r.is_contiguous() and r.flatten()[:k].tolist() == keep0[:k])")
    lines.append("blank = True")
    return "\n".join(lines)


def gen_clone(g):
    """clone and contiguous by memory format over the layouts."""
    shape = g.pick((2, 3, 2, 2), (1, 3, 1, 2), (2, 1, 3, 3), (2, 3), (2, 2, 2, 2, 2), (3, 1, 1, 1), (0, 2, 1, 3))
    lines = [f"x = {g.leaf(shape=shape)}"]
    fmt = g.pick(*FORMATS)
    call = g.pick(f"x.clone(memory_format={fmt})", f"x.contiguous(memory_format={fmt})", "x.clone()",
                  f"torch.clone(x, memory_format={fmt})", f"x.to(memory_format={fmt})",
                  f"torch.empty_like(x, memory_format={fmt}).copy_(x)", f"x.contiguous(memory_format={fmt}).clone()")
    lines.append(f"out = (lambda r: (r, r is x, r.is_contiguous(memory_format={fmt})))({call})")
    return "\n".join(lines)


OPS = ["add_", "sub_", "mul_", "div_", "true_divide_", "floor_divide_", "remainder_", "pow_", "bitwise_and_",
       "logical_and_", "clamp_", "fmod_", "copysign_", "atan2_", "hypot_", "maximum", "lt_", "eq_"]


def gen_promote(g):
    """In-place arithmetic whose result type the operand's dtype cannot hold, and out= targets."""
    a = g.pick(*DTYPES)
    lines = [f"x = {g.leaf(dtype=a, shape=g.pick((3,), (2, 3)), layout='c')}"]
    other = g.pick("2", "2.5", "True", "1j", "-1", "y", "y", "y")
    if other == "y":
        lines.append(f"y = {g.leaf(dtype=g.pick(*DTYPES), shape=g.pick((), (3,), (1,)))}")
    form = g.pick("inplace", "inplace", "inplace", "out", "out", "op_out")
    if form == "inplace":
        name = g.pick(*OPS)
        if name == "clamp_":
            call = f"x.clamp_(min={other})"
        elif name == "maximum":
            call = f"x.maximum({other})"
        else:
            call = f"x.{name}({other})"
        lines.append(f"out = ({call}, x)")
    else:
        target = g.pick(*DTYPES)
        shape = g.pick("x.shape", "x.shape", "(0,)", "(7,)")
        lines.append(f"o = torch.zeros({shape}, dtype=torch.{target})")
        name = g.pick("add", "sub", "mul", "div", "eq", "lt", "logical_and", "bitwise_or", "floor_divide",
                      "maximum", "pow", "neg", "abs", "sqrt", "sum", "sign", "round", "where")
        arg = "x" if other in ("2", "2.5", "True", "1j", "-1") else "y"
        if name in ("neg", "abs", "sqrt", "sign", "round"):
            call = f"torch.{name}(x, out=o)"
        elif name == "sum":
            call = f"torch.sum(x, 0, out=o)"
        elif name == "where":
            call = f"torch.where(x != 0, x, {arg}, out=o)"
        else:
            call = f"torch.{name}(x, {other if form == 'op_out' else arg}, out=o)"
        lines.append(f"out = (lambda r: (r is o, r))({call})")
    return "\n".join(lines)


SAVED = [
    "[x, x[1:], x.t() if x.dim() == 2 else x]", "{'a': x[::2], 'b': x}", "[x.flatten()[1:3], x.flatten()[2:]]",
    "x.t() if x.dim() == 2 else x[::-1] if False else x", "(x.as_strided([2], [2], 1), x)",
    "[x.expand(2, *x.shape), x]", "[x.view(torch.uint8), x] if x.dtype != torch.bool else [x.view(torch.uint8)]",
    "x.untyped_storage()", "[x.unsqueeze(0), x.squeeze()]", "[x.narrow(0, 1, 1), x.narrow(0, 0, 1)] if x.dim() else [x]",
    "torch.nn.Parameter(x.double()) if not x.is_complex() else x",
]


def gen_save(g):
    """torch.save / torch.load in memory of views sharing storage, strided tensors and every dtype."""
    shape = g.pick((2, 3), (4,), (3, 2, 2), (2, 4))
    lines = [f"x = {g.leaf(shape=shape, layout=g.pick('c', 'c', 't', 's'))}",
             f"l = reloaded({g.pick(*SAVED)})",
             "ts = [v for v in (l.values() if isinstance(l, dict) else l if isinstance(l, (list, tuple)) else [l]) "
             "if isinstance(v, torch.Tensor)]"]
    lines.append(g.pick(
        "out = (l, [shares(a, b) for a in ts for b in ts])",
        "[t.fill_(True if t.dtype == torch.bool else 7) for t in ts[:1] if t.numel() and t.stride() != (0,) * t.dim()]\nout = l",
        "out = ([t.storage_offset() for t in ts], [t.untyped_storage().nbytes() for t in ts], l)"))
    return "\n".join(lines)


GENERATORS = [
    (gen_new, 18), (gen_type, 10), (gen_query, 12), (gen_ptr, 10), (gen_as_strided, 10), (gen_set, 8),
    (gen_resize, 3), (gen_clone, 8), (gen_promote, 14), (gen_save, 8),
]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
