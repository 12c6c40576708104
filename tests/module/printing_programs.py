"""A seeded generator of programs that print tensors and turn them into
Python and NumPy values, and the runner both sides execute them with.

The calls: repr, str and format (with and without a format string) of
tensors of every dtype, values mixing NaN, the infinities, -0.0, huge,
tiny and subnormal floats, integers held as floats and integer limits,
shapes from 0-dim and empty to 3-D and past the summarising threshold,
transposed, stepped and expanded views, leaves that require grad, results
with a grad_fn, Parameters and meta tensors, under torch.set_printoptions;
Tensor.item and tolist; int, float, bool and complex of a tensor;
operator.index, range and list indexing and slicing by a tensor; len,
iter, reversed, `in` and hash; numpy, np.asarray, __array__ and
torch.from_numpy (values, dtypes, strides, a write on one side seen on
the other); Python and NumPy numbers on either side of an operator with a
tensor, and first in the arithmetic functions; copy.copy, copy.deepcopy and
pickle round trips.

A program is standalone source text over the runner's `src`, which makes a
tensor of given values in a dtype and layout; it binds `out`, and its lines
before the one binding `out` only set it up. The answer describes `out`:
text exactly, floats as float.hex (-0.0 and NaN seen), tensors and arrays
by dtype, shape, strides and values (and a tensor's requires_grad and
grad_fn), other values by type and repr; or the exception's type and first
message line. The print options are restored after each program."""

import math

from program_draws import CHILD_SIDE, Draws, draw_programs

RUNNER = r'''
import copy, json, math, operator, pickle, warnings
import numpy as np
import torch
''' + CHILD_SIDE + r'''
warnings.simplefilter("ignore")

def describe(v):
    if isinstance(v, bool) or v is None:
        return [type(v).__name__, v]
    if isinstance(v, (str, int)):
        return [type(v).__name__, v]
    if isinstance(v, float):
        return ["float", v.hex()]
    if isinstance(v, complex):
        return ["complex", v.real.hex(), v.imag.hex()]
    if isinstance(v, torch.Tensor):
        vals = None if v.is_meta else describe(v.detach().tolist())
        grad_fn = None if v.grad_fn is None else type(v.grad_fn).__name__
        return ["tensor", type(v).__name__, str(v.dtype), str(v.device), list(v.shape), list(v.stride()), vals,
                v.requires_grad, grad_fn]
    if isinstance(v, np.ndarray):
        return ["ndarray", str(v.dtype), list(v.shape), list(v.strides), describe(v.tolist())]
    if isinstance(v, np.generic):
        return ["np", type(v).__name__, describe(v.item())]
    if isinstance(v, (list, tuple)):
        return [type(v).__name__, [describe(x) for x in v]]
    return [type(v).__name__, repr(v)]

def src(vals, dtype, shape, layout="c", grad=False):
    """A tensor of `shape` holding `vals` (row-major) in `dtype` through
    float64 or int64 (bool: as is); layouts: c contiguous, t the transpose
    of a tensor of the reversed last two dims, s every other element of a
    twice-as-long last dim, e the first row expanded, o a tensor past the
    first element of its storage."""
    dt = getattr(torch, dtype)
    shape = tuple(shape)
    n = math.prod(shape)
    wide = torch.bool if dt == torch.bool else torch.float64 if dt.is_floating_point else torch.int64
    if layout == "t" and len(shape) >= 2:
        flat = torch.tensor(vals, dtype=wide).reshape(shape).transpose(-1, -2).contiguous().to(dt)
        base = flat.transpose(-1, -2)
    elif layout == "s" and len(shape) >= 1:
        full = torch.tensor(vals, dtype=wide).reshape(shape).to(dt)
        base = torch.stack([full, full], dim=-1).flatten(-2)[..., ::2]
    elif layout == "e" and len(shape) >= 1 and n:
        base = torch.tensor(vals[:n // shape[0]], dtype=wide).to(dt).reshape((1,) + shape[1:]).expand(shape)
    elif layout == "o":
        base = torch.tensor(vals[:1] + vals, dtype=wide).to(dt)[1:].reshape(shape)
    else:
        base = torch.tensor(vals, dtype=wide).to(dt).reshape(shape)
    if grad:
        base = base.detach().requires_grad_()
    return base

def run(program):
    head, body = split_at_result(program, ("out =", "y =", "a =", "t ="))
    ns = {"torch": torch, "np": np, "src": src, "math": math, "copy": copy, "pickle": pickle,
          "operator": operator}
    try:
        try:
            exec(head, ns)
        except Exception as e:
            return [harness_fault(e, 200)]
        try:
            exec(body, ns)
        except Exception as e:
            return [refusal(e, 600)]
        try:
            return [["ok"], describe(ns["out"])]
        except Exception as e:
            return [harness_fault(e, 200)]
    finally:
        torch.set_printoptions(profile="default")

print(json.dumps([run(p) for p in PROGRAMS]))
'''

DTYPES = ["bool", "uint8", "int8", "int16", "int32", "int64", "float16", "bfloat16", "float32", "float64",
          "complex64"]
REAL = DTYPES[:-1]
FLOATS = ["float16", "bfloat16", "float32", "float64"]
INTS = {"uint8": (0, 255), "int8": (-128, 127), "int16": (-2 ** 15, 2 ** 15 - 1), "int32": (-2 ** 31, 2 ** 31 - 1),
        "int64": (-2 ** 63, 2 ** 63 - 1)}
SHAPES = [(), (), (0,), (0, 3), (3, 0, 2), (1,), (1, 1), (4,), (7,), (2, 3), (3, 1), (1, 4), (2, 3, 4), (2, 1, 3)]
LARGE = [(1001,), (1200,), (40, 30), (3, 20, 20), (2, 600), (600, 2)]
# Float values by the printing rule they reach: integers held as floats,
# plain fractions, ranges wide enough for scientific notation, the
# non-finite values, -0.0, float16 and float32 subnormals and the largest
# finite values of the narrow floats.
WHOLE = ["0.0", "1.0", "-1.0", "2.0", "3.0", "-7.0", "100.0", "12345.0", "1e8", "2.0**24 + 1", "-0.0", "65504.0"]
PLAIN = ["0.5", "-0.25", "0.1", "1 / 3", "-2.5", "3.14159", "12.375", "0.001", "99.99", "-1e-3", "7.8125e-3"]
WIDE = ["1e-5", "1e-8", "1e30", "1e300", "1e-300", "6e-8", "1e-40", "5e-324", "3.4e38", "1.5e10", "-2e-7",
        "123456789.0", "1e16", "3.3895e38", "2.0**-149", "2.0**-24", "9.999e-5", "1e4"]
ODD = ["float('nan')", "float('inf')", "float('-inf')", "-0.0"]
PROFILES = ["default", "short", "full"]


class Gen(Draws):
    """Draws the pieces of one program."""

    def floats(self, n):
        """n float expressions drawn from one or two of the value families."""
        families = [self.pick(WHOLE, PLAIN, WIDE, WHOLE + ODD, PLAIN + ODD, WIDE + ODD, WHOLE + PLAIN + WIDE + ODD)]
        if self.chance(0.2):
            families.append(ODD)
        pool = [v for f in families for v in f]
        if self.chance(0.1):
            pool = [self.pick(*ODD)]
        return [self.pick(*pool) for _ in range(n)]

    def ints(self, dtype, n):
        lo, hi = INTS[dtype]
        edges = [e for e in (lo, hi, lo + 1, hi - 1, 0, 1, -1, 100, -100, 2 ** 31 - 1, 2 ** 53 + 1) if lo <= e <= hi]
        small = self.chance(0.4)
        return [str(self.rng.randint(max(lo, -20), min(hi, 20)) if small or self.chance(0.5) else self.pick(*edges))
                for _ in range(n)]

    def values(self, dtype, n):
        """The text of a list of n values for `dtype` (a formula past 64)."""
        if n > 64:
            if dtype == "bool":
                return f"[k % 3 == 0 for k in range({n})]"
            if dtype in INTS:
                lo, hi = INTS[dtype]
                span = min(hi - lo, 2 ** 40)
                return f"[{lo} + (k * 7919) % {span} for k in range({n})]"
            scale = self.pick("1.0", "1e-3", "1e5", "0.37", "1e-6")
            odd = self.pick("", " if k % 97 else float('nan')", " if k % 89 else float('inf')")
            return f"[(k * 7919 % 2003 - 1001) * {scale}{odd} for k in range({n})]"
        if dtype == "bool":
            return "[" + ", ".join(str(self.chance(0.5)) for _ in range(n)) + "]"
        if dtype in INTS:
            return "[" + ", ".join(self.ints(dtype, n)) + "]"
        return "[" + ", ".join(self.floats(n)) + "]"

    def layout(self, shape):
        if not shape or 0 in shape:
            return "c"
        return self.pick("c", "c", "t", "s", "e", "o") if len(shape) >= 2 else self.pick("c", "c", "s", "e", "o")

    def tensor(self, dtype, shape=None, grad=False, layout=None):
        """The source text of a tensor, complex ones built from two real ones."""
        shape = self.pick(*SHAPES) if shape is None else tuple(shape)
        layout = self.layout(shape) if layout is None else layout
        if dtype == "complex64":
            re, im = (self.tensor("float32", shape, layout=layout) for _ in range(2))
            text = f"torch.complex({re}, {im})"
            return f"{text}.requires_grad_()" if grad else text
        return f"src({self.values(dtype, math.prod(shape))}, {dtype!r}, {shape!r}, {layout!r}{', True' if grad else ''})"

    def wrapped(self, dtype, shape=None):
        """A tensor, and for floats sometimes a leaf that requires grad, a
        result with a grad_fn or a Parameter."""
        grad = dtype in FLOATS + ["complex64"] and self.chance(0.35)
        text = self.tensor(dtype, shape, grad=grad)
        if grad:
            text = self.pick(text, f"({text} * 1)", f"({text}).clone()", f"torch.nn.Parameter({text}.detach())",
                             f"({text} + 0)")
        return text

    def print_options(self):
        """A torch.set_printoptions line (or none)."""
        if not self.chance(0.45):
            return []
        opts = []
        if self.chance(0.15):
            opts.append(f"profile={self.pick(*PROFILES)!r}")
        for name, choices in (("precision", (0, 1, 2, 3, 6, 10)), ("sci_mode", (True, False)),
                              ("linewidth", (10, 30, 50, 120)), ("threshold", (0, 5, 10, 1000, "math.inf")),
                              ("edgeitems", (1, 2, 4))):
            if self.chance(0.3):
                opts.append(f"{name}={self.pick(*choices)}")
        return [f"torch.set_printoptions({', '.join(opts)})"] if opts else []


def gen_repr(g):
    """repr, str or an f-string of a tensor, under drawn print options."""
    dt = g.pick(*DTYPES, *FLOATS)
    shape = g.pick(*LARGE) if g.chance(0.2) else None
    lines = g.print_options() + [f"x = {g.wrapped(dt, shape)}"]
    lines.append("out = " + g.pick("repr(x)", "str(x)", "f'{x}'", "repr([x, x[..., :1]])", "x.__repr__()",
                                   "'{}'.format(x)"))
    return "\n".join(lines)


def gen_repr_meta(g):
    """repr of tensors on meta, and of ones made by an op from them."""
    dt = g.pick(*REAL)
    shape = g.pick((), (0,), (2, 3), (1200,), (3, 4, 5))
    grad = dt in FLOATS and g.chance(0.4)
    lines = g.print_options() + [f"x = torch.empty({shape!r}, dtype=torch.{dt}, device='meta'"
                                 f"{', requires_grad=True' if grad else ''})"]
    lines.append("out = " + g.pick("repr(x)", "str(x)", "repr(x.t() if x.dim() == 2 else x)", "repr(x + 1)",
                                   "repr(x.sum())", "f'{x}'"))
    return "\n".join(lines)


def gen_format(g):
    """format and f-strings with a format string, on 0-dim and other tensors."""
    dt = g.pick(*DTYPES, *FLOATS)
    shape = g.pick((), (), (), (1,), (2,))
    lines = [f"x = {g.wrapped(dt, shape)}"]
    fmt = g.pick("", ".3f", "e", ".2e", "g", ">12", "+.1f", "d", "x", "%", ".0f", "^9.2", "n", "_")
    form = g.pick("f'{{x:{s}}}'", "format(x, {s!r})", "'{{:{s}}}'.format(x)", "x.__format__({s!r})")
    lines.append("out = " + form.format(s=fmt))
    return "\n".join(lines)


def gen_scalar(g):
    """item, int, float, bool, complex, operator.index and the uses of a tensor as an index."""
    dt = g.pick(*DTYPES)
    shape = g.pick((), (), (), (1,), (1, 1), (2,), (0,), (3, 2))
    lines = [f"x = {g.wrapped(dt, shape)}"]
    lines.append("out = " + g.pick("x.item()", "int(x)", "float(x)", "bool(x)", "complex(x)", "operator.index(x)",
                                   "list(range(x))", "list(range(10))[x]", "list(range(10))[x:]",
                                   "'abcdefgh'[x]", "[x.item(), type(x.item()).__name__]", "round(x)",
                                   "math.floor(x)", "x.__index__()", "abs(x)", "-x"))
    return "\n".join(lines)


def gen_tolist(g):
    """tolist of tensors of every dtype, shape and layout."""
    dt = g.pick(*DTYPES)
    shape = g.pick(*LARGE) if g.chance(0.1) else None
    return "\n".join([f"x = {g.wrapped(dt, shape)}",
                      "out = " + g.pick("x.tolist()", "x.tolist()", "(x.transpose(0, -1) if x.dim() else x).tolist()",
                                        "[type(v).__name__ for v in x.flatten().tolist()]")])


def gen_sequence(g):
    """len, iter, reversed, `in` and hash."""
    dt = g.pick(*DTYPES)
    lines = [f"x = {g.wrapped(dt)}"]
    probe = g.pick("0", "1", "-1", "2.5", "True", "float('nan')", "float('inf')", "-0.0", "127", "255",
                   "x.flatten()[:1]", "torch.tensor(1)", "'a'", "None", "x")
    lines.append("out = " + g.pick("len(x)", "list(iter(x))", "list(reversed(x))", f"{probe} in x",
                                   "x.__contains__(" + probe + ")", "hash(x) == id(x)", "[v.shape for v in x]",
                                   "list(x.unbind(0))", "list(map(float, x))", "sorted(x.flatten().tolist())"))
    return "\n".join(lines)


def gen_numpy_out(g):
    """numpy, np.asarray and __array__ of tensors: values, dtype, strides,
    and a write through the array seen by the tensor."""
    dt = g.pick(*DTYPES)
    lines = [f"x = {g.wrapped(dt)}"]
    form = g.pick("x.numpy()", "np.asarray(x)", "x.__array__()", "np.array(x)", "x.numpy(force=True)",
                  "np.asarray(x, dtype=np.float64)", "x.__array__(np.int64)", "np.asarray(x.t())",
                  "x.detach().numpy()")
    if g.chance(0.3):
        lines.append(f"a = {form}")
        lines.append("a.reshape(-1)[:1] = 1 if a.size else 0")
        lines.append("out = [a, x]")
    else:
        lines.append(f"out = {form}")
    return "\n".join(lines)


NP_DTYPES = ["bool_", "uint8", "int8", "int16", "int32", "int64", "float16", "float32", "float64", "complex64",
             "complex128", "uint16", "uint32", "uint64", "longlong", "intc"]


def gen_from_numpy(g):
    """torch.from_numpy, torch.as_tensor and torch.tensor of arrays of many
    dtypes and layouts, and the storage they share."""
    dt = g.pick(*NP_DTYPES)
    shape = g.pick((), (0,), (5,), (2, 3), (3, 4), (2, 3, 4), (0, 2))
    n = math.prod(shape)
    vals = "[" + ", ".join(g.pick("0", "1", "2", "7", "100", "3") for _ in range(n)) + "]"
    lines = [f"a = np.array({vals}, dtype=np.{dt}).reshape({shape!r})"]
    view = g.pick("a", "a", "a.T", "a[..., ::2]" if shape else "a", "a[::-1]" if shape else "a",
                  "np.broadcast_to(a, (2,) + a.shape)", "a.astype(a.dtype.newbyteorder())")
    lines.append(f"b = {view}")
    form = g.pick("torch.from_numpy(b)", "torch.as_tensor(b)", "torch.tensor(b)", "torch.asarray(b)")
    if g.chance(0.4):
        lines.append(f"t = {form}")
        lines.append("t.reshape(-1)[:1] = 5 if t.numel() else 0" if g.chance(0.5) else "b.reshape(-1)[:1] = 9 if b.flags.writeable else 0")
        lines.append("out = [t, b]")
    else:
        lines.append(f"out = {form}")
    return "\n".join(lines)


def gen_number_operand(g):
    """Python and NumPy numbers (and NumPy arrays) on either side of an
    operator with a tensor."""
    dt = g.pick(*REAL)
    lines = [f"x = {g.wrapped(dt, g.pick((), (3,), (2, 2)))}"]
    scalar = g.pick("np.float64(2.5)", "np.float32(1.5)", "np.int64(3)", "np.int32(-2)", "np.bool_(True)",
                    "np.float16(0.5)", "np.uint8(7)", "np.array(2.0)", "np.array([1.0, 2.0, 3.0])",
                    "np.complex128(1+1j)", "3", "-7", "2.5", "True", "300", "1e10", "-0.0", "2**40")
    op = g.pick("+", "*", "-", "/", "<", "==", "**", "//")
    lines.append("out = " + (f"{scalar} {op} x" if g.chance(0.5) else f"x {op} {scalar}"))
    return "\n".join(lines)


def gen_leading_number(g):
    """The arithmetic functions with a number (Python's or NumPy's) where a
    tensor is expected first: the dtype they compute in, integers wrapping
    round, floats past a narrow float's range, bools."""
    dt = g.pick(*REAL)
    number = g.pick("3", "-1", "300", "2**40", "True", "False", "2.5", "-0.0", "1e10", "float('nan')",
                    "float('inf')", "np.int64(7)", "np.float32(0.5)", "np.bool_(True)", "np.uint8(200)")
    lines = [f"x = {g.wrapped(dt, g.pick((), (), (3,), (2, 2)))}"]
    name = g.pick("add", "sub", "mul", "multiply", "div", "floor_divide")
    extra = g.pick("", "", ", alpha=2", ", alpha=0.5", ", rounding_mode='floor'") if name in ("add", "sub", "div") else ""
    if extra.startswith(", alpha") and name == "div" or extra.startswith(", rounding") and name != "div":
        extra = ""
    second = g.pick("x", "x", f"{g.pick('4', '0.25', 'True')}")
    lines.append(f"out = torch.{name}({number}, {second}{extra})")
    return "\n".join(lines)


def gen_copies(g):
    """copy.copy, copy.deepcopy and pickle round trips: values, identity,
    storage sharing, requires_grad, grad_fn and .grad."""
    dt = g.pick(*REAL, *FLOATS)
    floats = dt in FLOATS
    lines = [f"x = {g.tensor(dt)}"]
    if floats and g.chance(0.5):
        lines.append("x.requires_grad_()")
        if g.chance(0.5):
            lines.append("x.grad = torch.ones_like(x)")
        if g.chance(0.3):
            lines.append("x = x * 2")
    if g.chance(0.2):
        lines.append("x = torch.nn.Parameter(x.detach(), requires_grad=x.requires_grad)" if floats else "x = x")
    way = g.pick("copy.copy(x)", "copy.deepcopy(x)", "pickle.loads(pickle.dumps(x))",
                 "copy.deepcopy([x, x.view(-1)[:1]])", "pickle.loads(pickle.dumps([x, x.view(-1)[:1]]))",
                 "copy.deepcopy({'a': x, 'b': x})")
    lines.append(f"y = {way}")
    lines.append("out = " + g.pick(
        "y",
        "[y is x] if isinstance(y, torch.Tensor) else y",
        "[y.untyped_storage().data_ptr() == x.untyped_storage().data_ptr(), y.grad, type(y).__name__]"
        " if isinstance(y, torch.Tensor) else y",
        "[y[0].untyped_storage().data_ptr() == y[1].untyped_storage().data_ptr()] if isinstance(y, list) else"
        " [y['a'] is y['b']] if isinstance(y, dict) else y.is_leaf"))
    return "\n".join(lines)


GENERATORS = [(gen_repr, 10), (gen_repr_meta, 1), (gen_format, 3), (gen_scalar, 4), (gen_tolist, 2),
              (gen_sequence, 3), (gen_numpy_out, 1), (gen_from_numpy, 2), (gen_number_operand, 3), (gen_leading_number, 3),
              (gen_copies, 2)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
