"""A seeded generator of programs converting tensors between dtypes and
layouts and constructing them, and the runner both sides execute them with.

The calls: Tensor.to (a dtype, another tensor, copy=, non_blocking=,
memory_format=), Tensor.type, the dtype shorthands (.float(), .half(), ...),
type_as, clone and contiguous with a memory format; torch.tensor,
torch.as_tensor and torch.asarray of nested lists, tuples, numbers and
tensors; the factories arange, linspace, logspace, full, full_like, zeros,
ones, empty and their _like forms, eye, tril_indices, triu_indices and
scalar_tensor.

A program is standalone source text over the runner's helpers: `src` makes
a tensor of given values in a dtype and layout without a cast of its own
kind (bits set through an integer or float64 tensor of the same width where
the values are not plain), the program binds `out`, and may bind `x` (the
operand whose identity and storage the answer reports), `wrt` (tensors
whose gradients of `out` are compared, a fixed cotangent of halves) and
`blank` (the values are left open upstream: empty and empty_like). The
answer is [dtype, shape, strides, values] with floats written as
float.hex (-0.0 and each NaN seen), whether `out` is `x` and whether it
shares x's storage, the warnings' types, and the gradients; or the
exception's type and first message line.

Left out of the draws, being left open upstream: a float outside the range
of an integer dtype (NaN and the infinities among them) converted to it,
which also keeps negative floats from uint8."""

from program_draws import CHILD_SIDE, Draws, draw_programs

RUNNER = r'''
import json, math, warnings
import torch
''' + CHILD_SIDE + r'''

def hexed(v):
    if isinstance(v, complex):
        return [v.real.hex(), v.imag.hex()]
    if isinstance(v, float):
        return v.hex()
    return v

def values(t):
    return [hexed(v) for v in t.detach().flatten().tolist()]

def describe(r):
    if isinstance(r, torch.Tensor):
        return [str(r.dtype), list(r.shape), list(r.stride()), values(r)]
    if isinstance(r, (tuple, list)):
        return ["seq", type(r).__name__, [describe(v) for v in r]]
    return ["py", type(r).__name__, repr(r)]

WIDE = {torch.float64: torch.int64, torch.float32: torch.int32, torch.float16: torch.int16,
        torch.bfloat16: torch.int16}

def src(vals, dtype, shape, layout="c", bits=False):
    """A tensor of `shape` holding `vals` (row-major) in `dtype`; with
    `bits`, vals are the integer bit patterns of a float dtype (complex: of
    its real parts, pairs). Layouts: c contiguous, t a transpose of the last
    two dims, s every other element of a wider last dim, e an expansion of
    the first row, cl channels-last (4 dims), p a permutation (last dim
    first)."""
    dt = getattr(torch, dtype)
    shape = tuple(shape)
    if layout == "t" and len(shape) >= 2:
        base_shape = shape[:-2] + (shape[-1], shape[-2])
    elif layout == "s" and len(shape) >= 1:
        base_shape = shape[:-1] + (shape[-1] * 2,)
        vals = [w for k in range(0, len(vals), max(shape[-1], 1))
                for v in vals[k:k + shape[-1]] for w in (v, v)]
    elif layout == "p" and len(shape) >= 2:
        base_shape = shape[1:] + shape[:1]
    else:
        base_shape = shape
    if dt.is_complex:
        part = torch.float64 if dt == torch.complex128 else torch.float32
        if bits:
            re, im = (torch.tensor([pair[k] for pair in vals], dtype=WIDE[part]).view(part) for k in (0, 1))
        else:
            re, im = (torch.tensor([c for v in vals for c in (v.real, v.imag)][k::2], dtype=part) for k in (0, 1))
        base = torch.complex(re, im)
    elif bits:
        base = torch.tensor(vals, dtype=WIDE[dt]).view(dt)
    else:
        base = torch.tensor(vals, dtype=dt)
    if layout == "t" and len(shape) >= 2:
        return base.reshape(base_shape).transpose(-1, -2)
    if layout == "p" and len(shape) >= 2:
        return base.reshape(base_shape).permute(len(shape) - 1, *range(len(shape) - 1))
    if layout == "s" and len(shape) >= 1:
        return base.reshape(base_shape)[..., ::2]
    if layout == "e" and len(shape) >= 1:
        return base.reshape(shape)[:1].expand(shape)
    if layout == "cl" and len(shape) == 4:
        return base.reshape(shape).contiguous(memory_format=torch.channels_last)
    return base.reshape(shape)

def cotangent(r):
    n = r.numel()
    c = torch.tensor([(k % 7 - 3) / 2 for k in range(n)], dtype=torch.float64)
    return c.to(r.dtype).reshape(r.shape)

def run(program):
    head, body = split_at_result(program, ("out =",))
    ns = {"torch": torch, "src": src, "math": math}
    try:
        exec(head, ns)
    except Exception as e:
        return [harness_fault(e), None, None, None]
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            exec(body, ns)
        except Exception as e:
            return [refusal(e), None, None, sorted({w.category.__name__ for w in seen})]
    out = ns["out"]
    try:
        head = describe(out)
        if ns.get("blank") and isinstance(out, torch.Tensor):
            head[3] = None
        x = ns.get("x")
        same = None
        if isinstance(x, torch.Tensor) and isinstance(out, torch.Tensor):
            same = [out is x, out.numel() > 0 and out.untyped_storage().data_ptr() == x.untyped_storage().data_ptr()]
        grads = None
        # A result that is a leaf itself has no graph to differentiate
        # through: the tape's matter, not the conversion's.
        if "wrt" in ns and not any(out is w for w in ns["wrt"]):
            try:
                grads = gradients(out, ns["wrt"], cotangent(out), unless_none(describe))
            except Exception as e:
                grads = refusal(e)
    except Exception as e:
        return [harness_fault(e), None, None, None]
    return [head, same, grads, sorted({w.category.__name__ for w in seen})]

print(json.dumps([run(p) for p in PROGRAMS]))
'''

DTYPES = ["bool", "uint8", "int8", "int16", "int32", "int64", "float16", "bfloat16", "float32", "float64",
          "complex64", "complex128"]
INTS = {"uint8": (0, 255), "int8": (-128, 127), "int16": (-2 ** 15, 2 ** 15 - 1), "int32": (-2 ** 31, 2 ** 31 - 1),
        "int64": (-2 ** 63, 2 ** 63 - 1)}
FLOATS = ["float16", "bfloat16", "float32", "float64"]
SHORTHANDS = {"float": "float32", "double": "float64", "half": "float16", "bfloat16": "bfloat16", "int": "int32",
              "long": "int64", "short": "int16", "char": "int8", "byte": "uint8", "bool": "bool",
              "cfloat": "complex64", "cdouble": "complex128"}
LEGACY = {"float32": "torch.FloatTensor", "float64": "torch.DoubleTensor", "float16": "torch.HalfTensor",
          "bfloat16": "torch.BFloat16Tensor", "int64": "torch.LongTensor", "int32": "torch.IntTensor",
          "int16": "torch.ShortTensor", "int8": "torch.CharTensor", "uint8": "torch.ByteTensor",
          "bool": "torch.BoolTensor"}
SHAPES = [(), (0,), (1,), (5,), (2, 3), (3, 1), (1, 4), (2, 0), (2, 3, 4), (1, 3, 2, 2), (2, 3, 2, 3), (2, 1, 1, 3)]

# Float64 bit patterns at the rounding edges of the narrower floats: ties
# between neighbours of float32, float16 and bfloat16 (even and odd
# neighbours), the values just beside them, their largest finite values and
# the first values that round to inf, their subnormals and the halfway
# points under the smallest of them, -0.0, NaNs of either sign and payload.
F64_EDGES = [
    0x3FF0000010000000, 0x3FF0000030000000, 0x3FF0000010000001, 0x3FF000000FFFFFFF,  # float32 ties
    0x3FF0020000000000, 0x3FF0060000000000, 0x3FF0020000000001,  # float16 ties
    0x3FF0080000000000, 0x3FF0180000000000, 0x3FF0080000000001,  # bfloat16 ties
    0x40EFFE0000000000, 0x40EFFE0000000001, 0x40EFFDFFFFFFFFFF, 0x40F0000000000000,  # float16 max / inf
    0x47EFFFFFE0000000, 0x47EFFFFFEFFFFFFF, 0x47EFFFFFF0000000, 0x7FEFFFFFFFFFFFFF,  # float32 max / inf
    0x47EFE00000000000, 0x47EFF00000000000,  # bfloat16 max / tie to inf
    0x3E70000000000000, 0x3E60000000000000, 0x3E60000000000001, 0x3E78000000000000,  # float16 subnormals
    0x36A0000000000000, 0x3690000000000000, 0x3690000000000001, 0x36A8000000000000,  # float32 subnormals
    0x3810000000000000, 0x380FFFFFFFFFFFFF, 0x0000000000000001, 0x8000000000000000,
    0x7FF0000000000000, 0xFFF0000000000000, 0x7FF8000000000000, 0xFFF8000000000000, 0x7FF0000000000001,
    0x3FB999999999999A, 0xBFD5555555555555, 0x4340000000000001, 0x43E0000000000000, 0xC3E0000000000000,
]
# Float32 bit patterns at the edges of float16 and bfloat16.
F32_EDGES = [0x3F801000, 0x3F803000, 0x3F801001, 0x3F808000, 0x3F818000, 0x3F808001, 0x477FF000, 0x477FEFFF,
             0x7F7FFFFF, 0x7F7F8000, 0x33800000, 0x33000000, 0x33000001, 0x00000001, 0x00800000, 0x80000000,
             0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000, 0x7F800001, 0x3DCCCCCD, 0x5F000000, 0xDF000000]
F16_EDGES = [0x0001, 0x03FF, 0x0400, 0x7BFF, 0x7C00, 0xFC00, 0x7E00, 0xFE00, 0x7C01, 0x8000, 0x3555, 0x3C01]
BF16_EDGES = [0x0001, 0x007F, 0x0080, 0x7F7F, 0x7F80, 0xFF80, 0x7FC0, 0xFFC0, 0x7F81, 0x8000, 0x3EAB, 0x3F81]
BITS = {"float64": (F64_EDGES, 64), "float32": (F32_EDGES, 32), "float16": (F16_EDGES, 16),
        "bfloat16": (BF16_EDGES, 16)}


def numel(shape):
    n = 1
    for s in shape:
        n *= s
    return n


def signed(b, width):
    return b - (1 << width) if b >= 1 << (width - 1) else b


class Gen(Draws):
    """Draws the pieces of one program."""

    def layout(self, shape):
        return self.any_layout(shape, 0.3, 0.5, 0.7)

    def ints(self, dtype, n, target):
        """n ints of `dtype`; its limits and their neighbours among them."""
        lo, hi = INTS[dtype]
        edges = [lo, hi, lo + 1, hi - 1, 0, -1, 1, 127, 128, 255, 256, -129, 2 ** 24 + 1, 2 ** 53 + 1, 2 ** 31,
                 -2 ** 31 - 1, 2 ** 63 - 1, -2 ** 63, 2 ** 62 + 2 ** 9 + 1, 2 ** 63 - 512, 2 ** 63 - 513]
        edges = [e for e in edges if lo <= e <= hi]
        return [self.pick(*edges) if self.chance(0.5) else self.rng.randint(max(lo, -300), min(hi, 300))
                for _ in range(n)]

    def float_vals(self, dtype, n, target):
        """n bit patterns of a float dtype; with an integer target, only
        values its range holds (toward zero)."""
        if target in INTS:
            lo, hi = INTS[target]
            out = []
            for _ in range(n):
                # Each exact in every float dtype (or the range check below
                # sees the value the source holds).
                v = self.pick(0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, 0.75, 127.5, -127.5, 255.0, 2.0 ** 14 + 64,
                              2.0 ** 31 - 128, -2.0 ** 31, 2.0 ** 62, -2.0 ** 63, float(self.rng.randint(-200, 200)) / 4)
                if dtype in ("float16", "bfloat16") and abs(v) > 6e4:
                    v = 3.0
                out.append(v if lo - 1 < v < hi + 1 and not (v < 0 and lo == 0) else 0.25)
            return out, False
        edges, width = BITS[dtype]
        import struct
        fmt = {64: "<d", 32: "<f", 16: "<e"}[width]
        out = []
        for _ in range(n):
            if self.chance(0.6):
                out.append(signed(self.pick(*edges), width))
            else:
                v = self.rng.gauss(0.0, 1e3) if self.chance(0.5) else self.rng.randint(-40, 40) / 8
                if width == 16 and dtype == "bfloat16":
                    b = struct.unpack("<I", struct.pack("<f", v))[0] >> 16
                else:
                    b = struct.unpack({64: "<q", 32: "<i", 16: "<h"}[width], struct.pack(fmt, v))[0]
                out.append(signed(b & ((1 << width) - 1), width))
        return out, True

    def values(self, dtype, n, target):
        """(values, whether they are bit patterns) of a source tensor."""
        if dtype == "bool":
            return [self.chance(0.5) for _ in range(n)], False
        if dtype in INTS:
            vals = self.ints(dtype, n, target)
            return vals, False
        if dtype in FLOATS:
            return self.float_vals(dtype, n, target)
        part = "float64" if dtype == "complex128" else "float32"
        if target in INTS:
            re, _ = self.float_vals(part, n, target)
            return [complex(r, self.pick(0.0, 2.5, -1.0)) for r in re], False
        re, _ = self.float_vals(part, n, target)
        im, _ = self.float_vals(part, n, target)
        return [[a, b] for a, b in zip(re, im)], True

    def keywords(self, args, dtype, grad=0.0):
        """Appends dtype= (with chance `dtype`) and requires_grad=True (with chance `grad`) to `args`."""
        if self.chance(dtype):
            args.append(f"dtype=torch.{self.pick(*DTYPES)}")
        if grad and self.chance(grad):
            args.append("requires_grad=True")
        return args

    def src(self, dtype, shape=None, target=None, layout=None):
        shape = self.pick(*SHAPES) if shape is None else shape
        vals, bits = self.values(dtype, numel(shape), target)
        layout = self.layout(shape) if layout is None else layout
        return f"src({vals!r}, {dtype!r}, {tuple(shape)!r}, {layout!r}, {bits})"


def gen_cast(g):
    """One source dtype converted to another by one of the conversion calls."""
    a, b = g.pick(*DTYPES), g.pick(*DTYPES)
    lines = [f"x = {g.src(a, target=b)}"]
    grad = a in FLOATS + ["complex64", "complex128"] and b in FLOATS + ["complex64", "complex128"] and g.chance(0.3)
    if grad:
        lines.append("x.requires_grad_()")
    form = g.pick("to", "to", "to", "to_kw", "to_other", "type", "type_str", "short", "short", "type_as", "fn_to")
    if form == "short":
        name = g.pick(*[k for k, v in SHORTHANDS.items() if v == b] or ["float"])
        call = f"x.{name}()"
    elif form == "to_kw":
        kw = [f"dtype=torch.{b}"] + [f"copy={g.chance(0.5)}"] * g.chance(0.6) + [f"non_blocking={g.chance(0.5)}"] * g.chance(0.4)
        call = f"x.to({', '.join(kw)})"
    elif form == "to_other":
        lines.append(f"y = {g.src(b, shape=g.pick((), (2,), (0,)), target=b)}")
        call = f"x.to(y{', copy=True' if g.chance(0.3) else ''})"
    elif form == "type":
        call = f"x.type(torch.{b})"
    elif form == "type_str":
        call = f"x.type({LEGACY.get(b, 'torch.FloatTensor')!r})"
    elif form == "type_as":
        lines.append(f"y = {g.src(b, shape=(1,), target=b)}")
        call = "x.type_as(y)"
    elif form == "fn_to":
        call = f"torch.Tensor.to(x, torch.{b}, {g.chance(0.5)}, {g.chance(0.5)})"
    else:
        call = f"x.to(torch.{b}{', copy=True' if g.chance(0.3) else ''})"
    lines.append(f"out = {call}")
    if grad:
        lines.append("wrt = [x]")
    return "\n".join(lines)


def gen_memory_format(g):
    """Dense copies and conversions by memory format: preserve, contiguous, channels-last."""
    dt, to = g.pick(*DTYPES), g.pick(*DTYPES)
    shape = g.pick((2, 3, 2, 3), (1, 3, 2, 2), (2, 1, 1, 3), (2, 3, 1, 1), (2, 0, 2, 2), (3, 4), (2, 3, 4), (5,), ())
    lines = [f"x = {g.src(dt, shape=shape, target=to)}"]
    fmt = g.pick("torch.preserve_format", "torch.contiguous_format", "torch.channels_last")
    call = g.pick(f"x.clone(memory_format={fmt})", f"x.to(memory_format={fmt})",
                  f"x.to(torch.{to}, memory_format={fmt})", f"x.contiguous(memory_format={fmt})",
                  "x.contiguous()", "x.clone()", f"x.to(x.dtype, copy=True, memory_format={fmt})",
                  f"torch.clone(x, memory_format={fmt})")
    lines.append(f"out = {call}")
    return "\n".join(lines)


def gen_like(g):
    """The _like factories over operands of every layout, and their memory formats."""
    dt = g.pick(*DTYPES)
    shape = g.pick((2, 3, 2, 3), (1, 3, 2, 2), (2, 1, 1, 3), (3, 4), (2, 3, 4), (5,), (), (0, 3))
    lines = [f"x = {g.src(dt, shape=shape, target=dt)}"]
    name = g.pick("zeros_like", "ones_like", "empty_like", "full_like", "full_like")
    args = ["x"]
    if name == "full_like":
        args.append(g.pick("True", "3", "-7", "2.5", "float('nan')", "1e40", "(1+2j)", "300", "-1.5", "2**40", "-0.0"))
    g.keywords(args, 0.4)
    if g.chance(0.4):
        args.append(f"memory_format={g.pick('torch.preserve_format', 'torch.contiguous_format', 'torch.channels_last')}")
    call = f"torch.{name}({', '.join(args)})"
    lines.append(f"out = {call}")
    if name == "empty_like":
        lines.append("blank = True")
    return "\n".join(lines)


def scalar(g, kinds):
    kind = g.pick(*kinds)
    if kind == "bool":
        return repr(g.chance(0.5))
    if kind == "int":
        return repr(g.pick(0, 1, -1, 7, -300, 255, 2 ** 31, 2 ** 53 + 1, 2 ** 63 - 1, -2 ** 63, g.rng.randint(-50, 50)))
    if kind == "bigint":
        return repr(g.pick(2 ** 63, -2 ** 63 - 1, 2 ** 64, 10 ** 30))
    if kind == "float":
        return g.pick("0.0", "-0.0", "0.1", "1.5", "-2.5", "1e300", "1e-310", "float('nan')", "float('inf')",
                      "-float('inf')", "65520.0", "3.4028235e38", "1.0000000596046448", "1e-45", repr(g.rng.gauss(0, 10)))
    if kind == "complex":
        return g.pick("1j", "(1+2j)", "complex(0.5, -0.0)", "complex(float('nan'), 1.0)", "(-0-0j)")
    if kind == "tensor0":
        return g.pick("torch.tensor(3)", "torch.tensor(2.5)", "torch.tensor(True)", "torch.tensor(1.5, dtype=torch.float16)",
                      "torch.tensor(7, dtype=torch.uint8)", "torch.tensor(1+1j)")
    if kind == "tensor1":
        return g.pick("torch.tensor([1, 2])", "torch.tensor([0.5])")
    raise ValueError(kind)


def nested(g, kinds, depth):
    """A nested list (or tuple) literal `depth` deep of scalars of `kinds`:
    rows of one length, now and then an empty or a ragged one."""
    dims = [g.pick(0, 1, 2, 3) if k == depth - 1 else g.pick(1, 2, 3) for k in range(depth)]

    def build(k):
        if k == depth:
            return scalar(g, kinds)
        n = dims[k]
        if k < depth - 1 and g.chance(0.03):
            n = max(n - 1, 0) if g.chance(0.5) else n + 1
        rows = [build(k + 1) for _ in range(n)]
        if k < depth - 1 and rows and g.chance(0.02):
            rows[-1] = scalar(g, kinds)
        body = ", ".join(rows)
        return f"({body},)" if rows and g.chance(0.2) else f"[{body}]"

    return build(0)


def gen_tensor(g):
    """torch.tensor / as_tensor / asarray of nested Python data."""
    kinds = g.pick(("bool",), ("int",), ("float",), ("complex",), ("int", "float"), ("bool", "int"),
                   ("bool", "float", "int"), ("int", "complex"), ("int", "bigint"), ("int", "tensor0"),
                   ("float", "tensor0"), ("tensor1",), ("bool", "int", "float", "complex"))
    data = nested(g, kinds, g.pick(0, 1, 1, 2, 2, 3))
    fn = g.pick("torch.tensor", "torch.tensor", "torch.as_tensor", "torch.asarray")
    return f"out = {fn}({', '.join(g.keywords([data], 0.45, 0.15))})"


def gen_tensor_of_tensor(g):
    """torch.tensor, as_tensor and asarray of a tensor: a copy, the same tensor, or a conversion."""
    a = g.pick(*DTYPES)
    b = g.pick(*DTYPES)
    lines = [f"x = {g.src(a, target=b)}"]
    fn = g.pick("torch.tensor", "torch.as_tensor", "torch.asarray", "torch.as_tensor")
    args = ["x"]
    if g.chance(0.5):
        args.append(f"dtype=torch.{b}")
    if fn == "torch.asarray" and g.chance(0.4):
        args.append(f"copy={g.pick(True, False, None)}")
    lines.append(f"out = {fn}({', '.join(args)})")
    return "\n".join(lines)


def number(g, kinds=("int", "float")):
    kind = g.pick(*kinds)
    if kind == "int":
        return repr(g.pick(0, 1, 2, 3, 5, 10, -1, -4, 7, 100))
    return repr(g.pick(0.0, 0.1, 0.3, 1.0, -1.0, 0.5, 2.5, 1e-3, -0.7, 0.2))


def gen_arange(g):
    form = g.pick(1, 2, 3, 3, 3)
    args = [number(g) for _ in range(form)]
    if form == 3 and g.chance(0.6):
        args[0], args[1], args[2] = g.pick(("0", "1", "0.1"), ("0", "1", "0.3"), ("1", "0", "-0.1"), ("0", "2", "0.2"),
                                           ("-1", "1", "0.25"), ("0", "5", "0"), ("5", "0", "1"), ("0", "10", "3"),
                                           ("1.0", "1.3", "0.1"), ("0", "0.9", "0.3"), ("10", "-3", "-4"),
                                           ("0", "float('inf')", "1"), ("0", "float('nan')", "1"), ("2", "2", "1"),
                                           ("0", "2**40", "2**38"), ("0.5", "3", "1"), ("0", "1e-6", "1e-7"),
                                           ("-0.0", "1", "0.5"))
    return f"out = torch.arange({', '.join(g.keywords(args, 0.5, 0.1))})"


def gen_linspace(g):
    name = g.pick("linspace", "linspace", "logspace")
    start, end = g.pick(("0", "1"), ("-1", "1"), ("0", "10"), ("1", "0"), ("2", "-3"), ("0.5", "2.25"), ("0", "255"),
                        ("-5", "5"), ("1e-3", "1e3"), ("0", "float('inf')"), ("(1+1j)", "(2-1j)"))
    steps = g.pick(0, 1, 2, 3, 5, 7, 11, -1)
    args = [start, end, str(steps)]
    if name == "logspace" and g.chance(0.5):
        args.append(f"base={g.pick(2, 2.0, 10.0, 0.5, -2.0, 1)}")
    return f"out = torch.{name}({', '.join(g.keywords(args, 0.5))})"


def gen_fill(g):
    """full, zeros, ones, empty, eye, tril/triu_indices, scalar_tensor."""
    size = g.pick((), (0,), (3,), (2, 3), (1, 0, 2), [2, 2], (-1,))
    name = g.pick("full", "full", "full", "zeros", "ones", "empty", "eye", "tril_indices", "triu_indices",
                  "scalar_tensor")
    lines = []
    if name == "full":
        args = [repr(tuple(size)), scalar(g, ("bool", "int", "float", "complex", "tensor0"))]
    elif name in ("zeros", "ones", "empty"):
        args = [", ".join(str(s) for s in size) if g.chance(0.5) and size else repr(tuple(size))]
    elif name == "eye":
        args = [str(g.pick(0, 1, 3, 4, -1))] + [str(g.pick(0, 2, 5, -2))] * g.chance(0.5)
    elif name in ("tril_indices", "triu_indices"):
        args = [str(g.pick(0, 1, 3, 4)), str(g.pick(0, 2, 3, 5))] + [str(g.pick(-2, -1, 0, 1, 3))] * g.chance(0.6)
    else:
        args = [scalar(g, ("bool", "int", "float", "complex"))]
    g.keywords(args, 0.45, 0.1 if name in ("full", "zeros", "ones", "empty") else 0.0)
    lines.append(f"out = torch.{name}({', '.join(args)})")
    if name == "empty":
        lines.append("blank = True")
    return "\n".join(lines)


def gen_identity(g):
    """Whether a conversion to what a tensor already is returns it, a view, or a copy."""
    dt = g.pick(*DTYPES)
    lines = [f"x = {g.src(dt, target=dt)}"]
    call = g.pick(f"x.to(torch.{dt})", f"x.to(torch.{dt}, copy=True)", f"x.to(torch.{dt}, copy=False)",
                  "x.to(x)", "x.to('cpu')", "x.to(device='cpu', dtype=x.dtype)", "x.type(x.dtype)", "x.type(x.type())",
                  "x.type_as(x)", "x.contiguous()", "x.to(memory_format=torch.preserve_format)",
                  "torch.as_tensor(x)", "torch.as_tensor(x, dtype=x.dtype)", "torch.asarray(x)",
                  "x.to(x.dtype, non_blocking=True)", "x.to('cpu', torch." + dt + ")",
                  "x." + next(k for k, v in SHORTHANDS.items() if v == dt) + "()")
    lines.append(f"out = {call}")
    return "\n".join(lines)


def gen_bad(g):
    """Calls upstream refuses."""
    return "out = " + g.pick(
        "torch.tensor([[1, 2], [3]])", "torch.tensor([[1, 2], 3])", "torch.tensor([1, [2]])", "torch.tensor(2**64)",
        "torch.tensor([2**63])", "torch.tensor([-2**63 - 1])", "torch.tensor([1, 2**64])", "torch.tensor(300, dtype=torch.uint8)",
        "torch.tensor([1.5, 'a'])", "torch.tensor(None)", "torch.tensor([None])", "torch.tensor({1: 2})",
        "torch.tensor([torch.tensor([1, 2]), torch.tensor([3])])", "torch.tensor([1j], dtype=torch.int64)",
        "torch.tensor([float('nan')], dtype=torch.int64)", "torch.tensor(1e300, dtype=torch.float32)",
        "torch.tensor([2**40], dtype=torch.int32)", "torch.tensor(-1, dtype=torch.uint8)",
        "torch.arange(0, 5, 0)", "torch.arange(5, 0, 1)", "torch.arange(0, 5, -1)", "torch.arange(float('nan'))",
        "torch.arange(0, float('inf'))", "torch.arange(1j)", "torch.linspace(0, 1, -1)", "torch.full((2,), 1j, dtype=torch.float32)",
        "torch.full((-1,), 1.0)", "torch.zeros(-2)", "torch.eye(-1)", "torch.ones((2, 3), dtype=torch.int32).to('meta_bogus')",
        "torch.zeros(2).to(torch.float32, memory_format=torch.channels_last)", "torch.zeros(2, 3).contiguous(memory_format=torch.channels_last)",
        "torch.zeros(2, 3, 2, 2).to(1)", "torch.zeros(2).type('torch.BogusTensor')", "torch.zeros(2).type_as(3)",
        "torch.tensor([1, 2], dtype=torch.float32, requires_grad=True).long().requires_grad_()",
        "torch.tensor([1, 2], requires_grad=True)", "torch.full((2,), True, dtype=torch.int8).to(torch.bool, copy=5)",
        "torch.zeros(2, dtype=torch.complex64).to(torch.float32)", "torch.zeros(2, dtype=torch.complex64).float()",
        "torch.tensor([[]])", "torch.tensor([[], []], dtype=torch.bool)", "torch.tensor(())", "torch.tensor([(), ()])",
        "torch.scalar_tensor(torch.zeros(2))", "torch.tril_indices(-1, 2)", "torch.triu_indices(3, -2)",
        "torch.zeros(3).to(torch.int32, torch.int64)", "torch.ones(3).to(torch.zeros(2), torch.int32)",
    )


GENERATORS = [
    (gen_cast, 30), (gen_memory_format, 8), (gen_like, 7), (gen_tensor, 14), (gen_tensor_of_tensor, 5),
    (gen_arange, 6), (gen_linspace, 5), (gen_fill, 8), (gen_identity, 7), (gen_bad, 5),
]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
