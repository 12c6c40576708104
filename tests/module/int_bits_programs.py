"""Programs over integer and bool tensors at their edges, for
test_int_bits_generated.py: the bitwise operators and shifts (counts below
0, 0, the bit width and beyond), the integer division family (by zero, by
-1 at the lowest value, negative operands), wrapping add/sub/mul/neg/abs and
square, pow with integer exponents, gcd and lcm, clamp and the extrema with
numbers of another kind, sums and products and their running forms, sign,
casts between integers and floats, bool arithmetic, in-place forms on
integer receivers, mixed signed and unsigned promotion and Python numbers,
over every integer dtype and bool, in several layouts, empty and 0-dim.

A program is a few lines of source: its leaves (`mk(values, dtype, shape,
layout)`), then `r = ...`. The runner (RUN) describes r as [dtype, shape,
strides, values] (integers as Python ints, floats by repr) or the exception
as ["exc", type, first line], and the first leaf afterwards."""
import random

from program_draws import CHILD_SIDE, REFUSED_BY_NAME, Draws, draw_programs

INTS = ["uint8", "int8", "int16", "int32", "int64", "uint16", "uint32", "uint64"]
BASIC = INTS[:5]
WIDTH = {"uint8": 8, "int8": 8, "int16": 16, "int32": 32, "int64": 64, "uint16": 16, "uint32": 32, "uint64": 64,
         "bool": 1}
SHAPES = [(), (4,), (2, 3), (3, 2), (1, 3), (0,), (2, 0)]


def bounds(dtype):
    if dtype == "bool":
        return 0, 1
    w = WIDTH[dtype]
    return (0, (1 << w) - 1) if dtype.startswith("u") else (-(1 << (w - 1)), (1 << (w - 1)) - 1)


class IntDraws(Draws):
    def dtype(self, uncommon=0.2):
        r = self.rng.random()
        if r < 0.08:
            return "bool"
        return self.pick(*INTS) if r < 0.08 + uncommon else self.pick(*BASIC)

    def value(self, dtype):
        lo, hi = bounds(dtype)
        if dtype == "bool":
            return self.pick(0, 1)
        if self.chance(0.6):
            edges = [lo, hi, 0, 1, lo + 1, hi - 1] + ([-1] if lo < 0 else [])
            return self.pick(*edges)
        return self.rng.randint(lo, hi) if self.chance(0.5) else self.rng.randint(max(lo, -100), min(hi, 100))

    def shape(self):
        """A drawn shape, empty one time in ten."""
        return self.pick(*SHAPES[5:]) if self.chance(0.1) else self.pick(*SHAPES[:5])

    def leaf(self, name, dtype, shape, values=None):
        """A line binding `name` to a tensor of `dtype` and `shape` in a drawn layout."""
        layout = self.layout(shape)
        n = _numel(_base(shape, layout))
        vals = [values() for _ in range(n)] if values else [self.value(dtype) for _ in range(n)]
        return f"{name} = mk({vals!r}, '{dtype}', {tuple(shape)!r}, '{layout}')"

    def other_shape(self, shape):
        """A shape that broadcasts with `shape`: itself mostly, else a trailing part or a size-1 dim."""
        if not shape or self.chance(0.6):
            return shape
        if self.chance(0.5):
            return shape[1:]
        return (1,) + tuple(shape[1:])

    def number(self, dtype):
        """A Python number for a scalar slot: an edge of `dtype` or of int64, a small int, a bool or a float."""
        r = self.rng.random()
        if r < 0.45:
            return repr(self.value(dtype if dtype != "bool" else "int8"))
        if r < 0.6:
            return self.pick("2**63 - 1", "-2**63", "255", "-129", "65536", "2**31")
        if r < 0.75:
            return self.pick("True", "False")
        if r < 0.9:
            return self.pick("2.5", "-1.5", "0.0", "1e20")
        return repr(self.rng.randint(-5, 5))


def _base(shape, layout):
    if layout == "t":
        return tuple(shape[:-2]) + (shape[-1], shape[-2])
    if layout == "s":
        return tuple(shape[:-1]) + (shape[-1] * 2,)
    if layout == "e":
        return (1,) + tuple(shape[1:])
    return tuple(shape)


def _numel(shape):
    n = 1
    for s in shape:
        n *= s
    return n


def two_leaves(d, dtype=None, other=None, same=0.6):
    dtype = dtype or d.dtype()
    shape = d.shape()
    other = other or (dtype if d.chance(same) else d.dtype())
    return [d.leaf("a", dtype, shape), d.leaf("b", other, d.other_shape(shape))], dtype, other


def bitwise(d):
    lines, dt, _ = two_leaves(d)
    op = d.pick("a & b", "a | b", "a ^ b", "torch.bitwise_and(a, b)", "torch.bitwise_or(a, b)",
                "torch.bitwise_xor(a, b)", "a & {n}", "{n} | a", "a ^ {n}", "torch.bitwise_xor(a, {n})",
                "~a", "torch.bitwise_not(a)", "a.bitwise_not()", "torch.bitwise_and({n}, a)")
    return "\n".join(lines + ["r = " + op.format(n=d.number(dt))])


def shift(d):
    dt = d.dtype(0.25)
    shape = d.shape()
    w = WIDTH[dt]
    counts = [-1, -5, 0, 1, w - 1, w, w + 1, 63, 64, 65, 100]
    a = d.leaf("a", dt, shape)
    cdt = dt if d.chance(0.6) else d.dtype()
    lo, hi = bounds(cdt)
    b = d.leaf("b", cdt, d.other_shape(shape), lambda: max(lo, min(hi, d.pick(*counts))))
    n = d.pick(*counts)
    op = d.pick("a << b", "a >> b", "torch.bitwise_left_shift(a, b)", "torch.bitwise_right_shift(a, b)",
                f"a << {n}", f"a >> {n}", f"torch.bitwise_left_shift(a, {n})", f"a.bitwise_right_shift({n})",
                f"{n} << a", f"{n} >> b", "a.clone().__ilshift__(b)", "a.clone().__irshift__(b)",
                f"a.clone().bitwise_left_shift_({n})")
    return "\n".join([a, b, "r = " + op])


def division(d):
    """The division family; division rounding toward zero never meets the
    lowest int32 or int64 over -1 (upstream's kernel ends its process there)."""
    op = d.pick("a // b", "a % b", "torch.floor_divide(a, b)", "torch.remainder(a, b)", "torch.fmod(a, b)",
                "torch.div(a, b, rounding_mode='trunc')", "torch.div(a, b, rounding_mode='floor')",
                "torch.div(a, b)", "a / b", "a // {n}", "a % {n}", "torch.fmod(a, {n})",
                "torch.div(a, {n}, rounding_mode='trunc')", "torch.div(a, {n}, rounding_mode='floor')",
                "torch.remainder({n}, b)", "{n} // b", "{n} % b", "a.clone().floor_divide_(b)",
                "a.clone().remainder_({n})", "a.clone().fmod_(b)", "a.clone().div_(b, rounding_mode='trunc')")
    dt, other = d.dtype(0.15), d.dtype(0.15)
    other = dt if d.chance(0.6) else other
    lo, _ = bounds(dt)
    shape = d.shape()
    trunc = "trunc" in op and dt in ("int32", "int64")
    lines = [d.leaf("a", dt, shape, lambda: (lambda v: v + 1 if trunc and v == lo else v)(d.value(dt))),
             d.leaf("b", other, d.other_shape(shape))]
    n = d.pick("0", "-1", "1", "2", "-3", repr(lo), "True", "2.5", "0.0")
    return "\n".join(lines + ["r = " + op.format(n=n)])


def lowest_by_minus_one(d):
    """The lowest value of a signed dtype against -1 and 0; division rounding
    toward zero and lcm at int8 and int16 only (upstream's kernels end their
    process at the others)."""
    dt = d.pick("int8", "int16", "int32", "int64")
    lo, _ = bounds(dt)
    shape = d.pick((3,), (2, 2), ())
    a = d.leaf("a", dt, shape, lambda: d.pick(lo, lo, -1, 7))
    b = d.leaf("b", dt, shape, lambda: d.pick(-1, -1, 0, lo))
    trunc = ["torch.div(a, b, rounding_mode='trunc')", "torch.div(a, -1, rounding_mode='trunc')"]
    op = d.pick("a // b", "a % b", "torch.fmod(a, b)", *(trunc if dt in ("int8", "int16") else []),
                "torch.div(a, b, rounding_mode='floor')", "a // -1", "a % -1", "torch.fmod(a, -1)",
                "torch.remainder(a, -1)", "a * -1", "-a", "a.abs()",
                "a.neg()", "torch.gcd(a, b)", *(["torch.lcm(a, b)"] if dt in ("int8", "int16") else []))
    return "\n".join([a, b, "r = " + op])


def wrapping(d):
    lines, dt, _ = two_leaves(d, d.dtype(0.15))
    n = d.number(dt)
    op = d.pick("a + b", "a - b", "a * b", "-a", "torch.neg(a)", "a.abs()", "torch.abs(a)", "torch.square(a)",
                "a * a", "torch.add(a, b, alpha={n})", "torch.sub(a, b, alpha=2)", "a + {n}", "a - {n}",
                "a * {n}", "{n} - a", "torch.rsub(a, b)", "a.clone().add_(b)", "a.clone().mul_({n})",
                "a.clone().neg_()", "a.clone().abs_()", "torch.negative(a)", "torch.absolute(a)")
    return "\n".join(lines + ["r = " + op.format(n=n)])


def powers(d):
    dt = d.dtype(0.1)
    shape = d.shape()
    a = d.leaf("a", dt, shape)
    edt = dt if d.chance(0.6) else d.dtype(0.1)
    lo, hi = bounds(edt)
    b = d.leaf("b", edt, d.other_shape(shape), lambda: max(lo, min(hi, d.pick(0, 1, 2, 3, 7, 63, 64, -1, -2))))
    n = d.pick("0", "1", "2", "3", "-1", "-2", "0.5", "2.0", "True", "64")
    op = d.pick("a ** b", "torch.pow(a, b)", "a ** {n}", "torch.pow(a, {n})", "{n} ** b", "torch.pow({n}, b)",
                "torch.square(a)", "a.clone().pow_({n})", "a.clone().pow_(b)", "torch.float_power(a, {n})")
    return "\n".join([a, b, "r = " + op.format(n=n)])


def divisors(d):
    """gcd and lcm; lcm never meets the lowest int32 or int64 (upstream's
    lcm can end its process there, dividing it by -1)."""
    op = d.pick("torch.gcd(a, b)", "torch.lcm(a, b)", "a.gcd(b)", "a.lcm(b)", "a.clone().gcd_(b)",
                "a.clone().lcm_(b)", "torch.gcd(a, torch.tensor({n}))")
    dt, other = d.pick(*BASIC, "bool"), d.pick(*BASIC, "bool")
    other = dt if d.chance(0.6) else other
    shape = d.shape()

    def value(t):
        v = d.value(t)
        return v + 1 if "lcm" in op and v in (-(1 << 31), -(1 << 63)) else v
    lines = [d.leaf("a", dt, shape, lambda: value(dt)), d.leaf("b", other, d.other_shape(shape), lambda: value(other))]
    n = d.pick("0", "-1", "6", "True", "2.5")
    return "\n".join(lines + ["r = " + op.format(n=n)])


def bounded(d):
    lines, dt, _ = two_leaves(d)
    n, m = d.number(dt), d.number(dt)
    op = d.pick("torch.clamp(a, {n}, {m})", "torch.clamp(a, min={n})", "torch.clamp(a, max={m})",
                "a.clip({n}, {m})", "torch.clamp(a, b)", "torch.clamp(a, None, b)", "torch.clamp(a, b, b)",
                "torch.minimum(a, b)", "torch.maximum(a, b)", "torch.min(a, b)", "torch.max(a, b)",
                "torch.fmin(a, b)", "torch.fmax(a, b)", "a.clone().clamp_({n}, {m})", "a.clone().clamp_(min=b)",
                "a.clone().clamp_min_({n})", "torch.clamp_max(a, {m})")
    return "\n".join(lines + ["r = " + op.format(n=n, m=m)])


def reductions(d):
    dt = d.dtype(0.15)
    shape = d.pick((4,), (2, 3), (3, 2), (0,), (2, 0), ())
    a = d.leaf("a", dt, shape)
    dim = d.pick(0, -1)
    out = d.pick("None", "torch.int8", "torch.int32", "torch.int64", "torch.uint8", "torch.float64", "torch.bool")
    op = d.pick("a.sum()", "a.prod()", "torch.sum(a, {dim})", "torch.prod(a, {dim})", "a.cumsum({dim})",
                "a.cumprod({dim})", "torch.sum(a, dtype={out})", "a.prod(dtype={out})",
                "torch.cumsum(a, {dim}, dtype={out})", "a.cumprod({dim}, dtype={out})", "a.sum({dim}, keepdim=True)",
                "a.nansum()", "a.max()", "a.min()", "a.amax({dim})", "a.amin()", "a.argmax()", "a.argmin({dim})",
                "torch.cummax(a, {dim})", "torch.cummin(a, {dim})", "a.aminmax()")
    return "\n".join([a, "r = " + op.format(dim=dim, out=out)])


def signs(d):
    dt = d.dtype(0.2)
    a = d.leaf("a", dt, d.shape())
    op = d.pick("torch.sign(a)", "torch.sgn(a)", "a.sign()", "a.clone().sign_()", "torch.signbit(a)",
                "a.clone().sgn_()", "torch.positive(a)", "a.bool()", "a.logical_not()")
    return "\n".join([a, "r = " + op])


FLOATS = ["float('nan')", "float('inf')", "-float('inf')", "0.0", "-0.0", "2.5", "-2.5", "-1.0", "255.5", "256.0",
          "-129.0", "1e10", "-1e10", "3e19", "2.0**63", "-2.0**63", "65535.75", "127.9", "-128.9"]


def casts(d):
    """Integer to float, and float to integer, with the float values drawn
    from FLOATS: the runner flags a float-to-integer cast of a value the
    integer dtype cannot hold (a cast undefined upstream)."""
    dt = d.dtype(0.2)
    shape = d.pick((4,), (2, 3), (3, 2), ())
    if d.chance(0.4):
        a = d.leaf("a", dt, shape)
        fl = d.pick("float32", "float64", "float16", "bfloat16")
        op = d.pick(f"a.to(torch.{fl})", f"a.{fl}()" if fl in ("float", "double", "half") else f"a.to(torch.{fl})",
                    "a.double()", "a.float()", "a.half()", f"torch.zeros({shape!r}, dtype=torch.{fl}).copy_(a)",
                    "a.to(torch.int64)", "a.to(torch.uint8)", "a.to(torch.int8)", "a.to(torch.bool)",
                    f"a.to(torch.{d.pick(*INTS)})")
        return "\n".join([a, "r = " + op])
    fl = d.pick("float32", "float64", "float16")
    n = _numel(shape)
    vals = ", ".join(d.pick(*FLOATS) for _ in range(n))
    a = f"a = torch.tensor([{vals}], dtype=torch.{fl}).reshape({shape!r})"
    op = d.pick(f"a.to(torch.{dt})", "a.long()", "a.int()", "a.short()", "a.byte()", "a.char()", "a.bool()",
                f"torch.zeros({shape!r}, dtype=torch.{dt}).copy_(a)", f"a.type(torch.{dt})")
    return "\n".join([a, "r = " + op])


def bools(d):
    shape = d.shape()
    a = d.leaf("a", "bool", shape)
    b = d.leaf("b", d.pick("bool", "bool", "uint8", "int64"), d.other_shape(shape))
    op = d.pick("a + b", "a * b", "a - b", "-a", "a / b", "a // b", "a % b", "a + 1", "a * True", "True + a",
                "a - True", "a ** 2", "a.sum()", "a.prod()", "a.cumsum(-1)", "torch.add(a, b, alpha=2)", "~a",
                "a & b", "a ^ True", "a << 1", "a.abs()", "a.clone().add_(b)", "a.clone().mul_(b)",
                "torch.minimum(a, b)", "a.max()", "a.sign()", "torch.clamp(a, 0, 1)", "a.clone().mul_(2)")
    return "\n".join([a, b, "r = " + op])


def in_place(d):
    dt = d.pick(*BASIC, "bool", "uint16")
    shape = d.shape()
    a = d.leaf("a", dt, shape)
    flt = d.pick("torch.float32", "torch.float64")
    other = d.pick("b", f"b.to({flt})", "1.5", "2", "True", "-1", "300", "b.to(torch.int64)", "b.to(torch.bool)")
    b = d.leaf("b", d.pick(*BASIC), d.other_shape(shape))
    op = d.pick("add_", "sub_", "mul_", "div_", "floor_divide_", "remainder_", "fmod_", "bitwise_and_", "bitwise_or_",
                "bitwise_xor_", "pow_", "clamp_min_", "clamp_max_", "copy_", "lerp_", "true_divide_",
                "__iand__", "__ior__", "__ixor__", "__ilshift__", "__irshift__", "__iadd__", "__imul__",
                "__ifloordiv__", "__imod__", "__itruediv__", "__isub__")
    if op == "copy_" and other[0].isdigit():
        other = "b"
    extra = ", 0.5" if op == "lerp_" else ""
    return "\n".join([a, b, f"c = a.clone()\nr = c.{op}({other}{extra})"])


def promotion(d):
    dt = d.dtype(0.3)
    shape = d.shape()
    a = d.leaf("a", dt, shape)
    kind = d.rng.random()
    if kind < 0.4:
        b = d.leaf("b", d.dtype(0.3), d.other_shape(shape))
    elif kind < 0.7:
        odt = d.dtype(0.3)
        b = f"b = mk([{d.value(odt)}], '{odt}', (), 'c')"
    else:
        b = f"b = {d.number(dt)}"
    op = d.pick("a + b", "a * b", "a - b", "b - a", "a == b", "a < b", "a >= b", "torch.eq(a, b)", "a != b",
                "torch.maximum(a, torch.as_tensor(b))", "torch.where(a > 0, a, b)", "torch.result_type(a, b)",
                "torch.add(a, b).dtype", "a & b", "torch.cat([a.flatten(), torch.as_tensor(b).flatten()])")
    return "\n".join([a, b, "r = " + op])


GENERATORS = [(bitwise, 4), (shift, 5), (division, 6), (lowest_by_minus_one, 2), (wrapping, 5), (powers, 4),
              (divisors, 3), (bounded, 4), (reductions, 5), (signs, 2), (casts, 4), (bools, 3), (in_place, 5),
              (promotion, 5)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, IntDraws)


RUN = r'''
import json, math, warnings
warnings.simplefilter("ignore")
import torch
''' + CHILD_SIDE + r'''

def wrapped(v):
    """An int as the int64 whose bits it has (an edge of uint64 above 2**63 included)."""
    v &= (1 << 64) - 1
    return v - (1 << 64) if v >= 1 << 63 else v

def mk(vals, dtype, shape, layout):
    layout, base = base_shape(shape, layout)
    dt = getattr(torch, dtype)
    t = torch.tensor([wrapped(v) for v in vals], dtype=torch.int64).to(dt).reshape(base)
    return laid_out(t, layout, shape)

def unsigned_bits(t):
    """A uint64 tensor's values as Python ints, read through int64 bits."""
    return [v & ((1 << 64) - 1) for v in t.contiguous().view(torch.int64).flatten().tolist()]

def tell(r):
    if isinstance(r, torch.Tensor):
        v = r.detach()
        if v.dtype.is_floating_point:
            vals = [repr(x) for x in v.double().flatten().tolist()]
        elif v.dtype == torch.uint64:
            vals = unsigned_bits(v)
        else:
            vals = v.flatten().tolist()
        return [str(v.dtype), list(v.shape), list(v.stride()), vals]
    if isinstance(r, (tuple, list)):
        return ["seq", [tell(x) for x in r]]
    return ["py", repr(r)]

def undefined_cast(src, dtype):
    """Whether a float tensor holds a value an integer dtype cannot hold."""
    if dtype.is_floating_point or dtype == torch.bool or not src.dtype.is_floating_point:
        return False
    info = torch.iinfo(dtype)
    for x in src.double().flatten().tolist():
        if not math.isfinite(x) or math.trunc(x) < info.min or math.trunc(x) > info.max:
            return True
    return False

def result_of(lines, ns):
    """The result the lines bind to r, told, or their refusal."""
    try:
        exec(lines, ns)
        return tell(ns["r"])
    except Exception as e:
        return refusal(e, 600)

def run(program):
    ns = {"torch": torch, "mk": mk}
    setup, rest = split_at_result(program)
    try:
        exec(setup, ns)
    except Exception as e:
        return [harness_fault(e), None, False]
    head = result_of(rest, ns)
    src = ns.get("a")
    ub = False
    if isinstance(src, torch.Tensor) and isinstance(ns.get("r"), torch.Tensor) and src.dtype.is_floating_point:
        ub = undefined_cast(src, ns["r"].dtype)
    return [head, tell(src) if isinstance(src, torch.Tensor) else None, ub]

print(json.dumps([run(p) for p in PROGRAMS]))
'''


def script(programs):
    return f"PROGRAMS = {programs!r}\n" + RUN


def classify_answers(extra_refused=()):
    """The classifier of both sides' answers to these scripts: equal,
    both-refuse, refused-by-name (our refusal names a word of
    REFUSED_BY_NAME or of `extra_refused`), undefined-cast or different."""
    words = tuple(w.lower() for w in REFUSED_BY_NAME + tuple(extra_refused))

    def classify(program, ours, theirs):
        (head, leaf, _), (their_head, their_leaf, undefined) = ours, theirs
        if head[0] in ("exc", "harness") and any(w in head[2].lower() for w in words):
            return "refused-by-name"
        if head[0] == "harness" or their_head[0] == "harness" or leaf != their_leaf:
            return "different"
        if head[0] == "exc" or their_head[0] == "exc":
            return "both-refuse" if head[:2] == their_head[:2] else "different"
        if head == their_head:
            return "equal"
        return "undefined-cast" if undefined else "different"

    return classify
