"""A seeded generator of calls to the element-wise binary and ternary
operators (arithmetic with alpha, the division modes, remainders, powers,
two-argument maths, extrema, bitwise operators and shifts, comparisons,
logical operators, where, lerp, addcmul, addcdiv, clamp with tensor bounds,
xlogy) as functions, methods, Python operators, in-place forms and out=
forms, and the runner both sides execute them with.

A program is standalone source text over the runner's helpers: `leaf`
(selection_programs.LEAVES) makes a tensor in a dtype and layout, `ints` an
integer tensor of given values (shift counts, divisors). Operands are
tensors broadcasting against each other, Python numbers (bools, ints up to
and beyond 2**63, floats with the infinities and NaN, complex numbers) and
zero-dimensional tensors of other dtypes. The program binds `out`; an
in-place form's receiver is `a`, an out= form's given tensor `o`, and the
runner reports whether the call handed back that very tensor. A program
that binds `wrt` also has the gradients of `out` with respect to those
tensors compared."""
import math

from program_draws import Draws, draw_programs
from selection_programs import LEAVES

RUNNER = LEAVES + r'''
import numpy as np

def ints(vals, shape, dtype):
    return torch.tensor(vals, dtype=getattr(torch, dtype)).reshape(tuple(shape))

def run(program):
    lines = program.splitlines()
    ns = {"torch": torch, "leaf": leaf, "ints": ints, "np": np}
    try:
        exec("\n".join(lines[:-1]), ns)
    except Exception as e:
        return [["harness"] + refusal(e, 400)[1:], None, None]
    try:
        exec(lines[-1], ns)
        out = ns["out"]
        head = describe(out)
    except Exception as e:
        return [refusal(e, 400), None, None]
    handed = None
    if "o" in ns:
        handed = [out is ns["o"], describe(ns["o"])]
    elif "a0" in ns:
        handed = [out is ns["a0"]]
    elif lines[-1].startswith("out = a.") and "_(" in lines[-1]:
        handed = [out is ns["a"]]
    grads = None
    if "wrt" in ns and isinstance(out, torch.Tensor) and out.requires_grad:
        try:
            grads = gradients(out, ns["wrt"], cotangent(out), unless_none(describe))
        except Exception as e:
            grads = refusal(e, 400)
    return [head, handed, grads]

print(json.dumps([run(p) for p in PROGRAMS]))
'''

FLOATS = ["float32", "float64", "float16", "bfloat16"]
INTS = ["uint8", "int8", "int16", "int32", "int64"]
DTYPES = ["bool", *INTS, "int64", "int32", *FLOATS, "float32", "float64", "complex64"]
BITS = {"uint8": 8, "int8": 8, "int16": 16, "int32": 32, "int64": 64, "bool": 1}

# name: (Python operator or None, the categories it computes in: b bool, i integer, f floating, c complex).
BINARY = {
    "add": ("+", "bifc"), "sub": ("-", "ifc"), "mul": ("*", "bifc"), "div": ("/", "bifc"),
    "true_divide": (None, "bifc"), "floor_divide": ("//", "if"), "remainder": ("%", "if"), "fmod": (None, "if"),
    "pow": ("**", "ifc"), "float_power": (None, "if"), "atan2": (None, "if"), "hypot": (None, "f"),
    "copysign": (None, "if"), "nextafter": (None, "f"), "maximum": (None, "bif"), "minimum": (None, "bif"),
    "fmax": (None, "if"), "fmin": (None, "if"), "bitwise_and": ("&", "bi"), "bitwise_or": ("|", "bi"),
    "bitwise_xor": ("^", "bi"), "bitwise_left_shift": ("<<", "i"), "bitwise_right_shift": (">>", "i"),
    "eq": ("==", "bifc"), "ne": ("!=", "bifc"), "lt": ("<", "bif"), "le": ("<=", "bif"), "gt": (">", "bif"),
    "ge": (">=", "bif"), "logical_and": (None, "bif"), "logical_or": (None, "bif"), "logical_xor": (None, "bif"),
    "xlogy": (None, "if"),
}
# The operators the tables serve; the rest are drawn less often (they refuse by name).
SERVED = ("add", "sub", "mul", "div", "floor_divide", "remainder", "fmod", "pow", "maximum", "bitwise_and",
          "bitwise_or", "bitwise_xor", "eq", "ne", "lt", "le", "gt", "ge", "logical_and")
# Operators whose first operand may be a Python number in the function form.
NUMBER_FIRST = ("pow", "xlogy", "bitwise_left_shift", "bitwise_right_shift", "float_power", "remainder",
                "bitwise_and", "bitwise_or", "bitwise_xor")
# Operators that have gradients (floating operands).
DIFFERENTIABLE = ("add", "sub", "mul", "div", "true_divide", "remainder", "fmod", "pow", "float_power", "atan2",
                  "hypot", "copysign", "maximum", "minimum", "fmax", "fmin", "xlogy", "where", "lerp", "addcmul",
                  "addcdiv", "clamp", "clip")
SHAPES = [(), (1,), (5,), (0,), (3, 4), (4, 3), (1, 6), (6, 1), (2, 3, 4), (2, 1, 3), (1, 1, 3), (3, 0),
          (2, 3, 4, 5), (2, 1, 3, 3), (1, 3, 1, 2), (17,), (2, 2)]
NUMBERS = {
    "b": ["True", "False"],
    "i": ["0", "1", "-1", "2", "3", "7", "-3", "255", "256", "-129", "2**31", "2**63 - 1", "-2**63", "2**63",
          "2**64", "10**20", "64", "65", "-2"],
    "f": ["0.5", "-1.5", "2.0", "0.0", "-0.0", "1e-3", "3.25", "float('inf')", "float('-inf')", "float('nan')",
          "1e300", "65504.0", "1e-40"],
    "c": ["1j", "(2 - 0.5j)", "complex(0, 0)"],
}


class Gen(Draws):
    """Draws the pieces of one program."""

    def dtype(self, cats="bifc"):
        allowed = [d for d in DTYPES if category(d) in cats]
        if not allowed or self.chance(0.08):
            allowed = DTYPES
        return self.pick(*allowed)

    def kind(self, dtype, divisor=False):
        if dtype in FLOATS or dtype.startswith("complex"):
            return self.pick("halves", "halves", "ties", "edge", "nan", "normal") if dtype in FLOATS else \
                self.pick("halves", "ties")
        if divisor and self.chance(0.6):
            return "big"
        return self.pick("count", "ties", "big", "halves")

    def layout(self, shape):
        if 0 in shape:
            return "c"
        if len(shape) == 4 and self.chance(0.3):
            return "cl"
        if len(shape) >= 2 and self.chance(0.3):
            return "t"
        if len(shape) >= 1 and self.chance(0.2):
            return self.pick("s", "e")
        return "c"

    def leaf(self, shape, dtype, kind=None, grad=False):
        kind = kind or self.kind(dtype)
        layout = "c" if dtype.startswith("complex") else self.layout(shape)
        text = f"leaf({tuple(shape)!r}, {dtype!r}, {kind!r}, {self.next_seed()}, {layout!r})"
        return text + (".requires_grad_()" if grad else "")

    def other_shape(self, shape):
        """A shape broadcasting against `shape`: the same, a suffix, ones in
        some places, a zero-dimensional one, rarely one that does not
        broadcast."""
        r = self.rng.random()
        if r < 0.45:
            return shape
        if r < 0.6:
            return shape[self.rng.randint(0, len(shape)):]
        if r < 0.85:
            return tuple(1 if self.chance(0.5) else s for s in shape)
        if r < 0.95:
            return ()
        return tuple(s + 1 for s in shape) or (2,)

    def number(self, cats):
        cat = self.pick(*cats)
        return self.pick(*NUMBERS[cat])

    def shift_counts(self, shape, dtype):
        n = math.prod(shape)
        bits = BITS.get(dtype, 8)
        vals = [self.pick(0, 1, 3, bits - 1, bits, bits + 1, -1, -3, 70) for _ in range(n)]
        if dtype == "uint8":
            vals = [v % 256 for v in vals]
        return f"ints({vals!r}, {tuple(shape)!r}, {dtype!r})"


def category(dtype):
    return "b" if dtype == "bool" else "i" if dtype in INTS else "f" if dtype in FLOATS else "c"


def operand(g, name, shape, dtype, grad, second=False):
    """A tensor operand, or now and then a number or a zero-dimensional tensor of another dtype."""
    cats = BINARY.get(name, (None, "bif"))[1]
    r = g.rng.random()
    if second and r < 0.25:
        return g.number(cats + ("b" if g.chance(0.1) else ""))
    if r < 0.33:
        zdt = g.dtype(cats)
        if g.chance(0.3) or zdt.startswith("complex"):
            return g.leaf((), zdt)
        small = [v for v in NUMBERS[category(zdt)] if "**" not in v and v not in ("255", "256", "-129", "1e300")]
        return f"torch.tensor({g.pick(*small)}, dtype=torch.{zdt})"
    if second and name in ("bitwise_left_shift", "bitwise_right_shift") and dtype in BITS and g.chance(0.7):
        return g.shift_counts(shape, dtype)
    divisor = second and name in ("div", "floor_divide", "remainder", "fmod", "true_divide")
    return g.leaf(shape, dtype, g.kind(dtype, divisor), grad)


def receiver_and_call(g, name, args, kwargs, sym, number_first=False):
    """The last line in one of the forms; `a` is the first operand's name."""
    kw = "".join(f", {k}={v}" for k, v in kwargs.items())
    form = g.pick("fn", "fn", "method", "inplace", "inplace", "out", "out") if sym is None or kwargs else \
        g.pick("fn", "method", "op", "op", "rop", "inplace", "out", "iop")
    rest = args[1:]
    if number_first:
        form = "op" if form in ("op", "rop", "iop") else "fn"
    if form == "op":
        return f"out = a {sym} {rest[0]}"
    if form == "rop":
        return f"out = {rest[0]} {sym} a"
    if form == "iop" and sym not in ("==", "!=", "<", "<=", ">", ">="):
        return f"a0 = a; a {sym}= {rest[0]}; out = a"
    if form in ("method", "inplace"):
        under = "_" if form == "inplace" else ""
        return f"out = a.{name}{under}({', '.join(rest)}{kw})".replace("(, ", "(")
    return f"out = torch.{name}({', '.join(args)}{kw})"


def in_place(call):
    return "_(" in call or "; out = a" in call


def out_tensor(g, shape, dtype):
    """The given tensor of an out= form: mostly of the result's shape and dtype."""
    r = g.rng.random()
    if r < 0.25:
        dtype = g.pick(*DTYPES[:-1])
    elif r < 0.35:
        shape = g.pick((0,), (2,), (5, 5), ())
    if len(shape) >= 2 and g.chance(0.2):
        return f"o = torch.zeros({tuple(reversed(shape))!r}, dtype=torch.{dtype}).t()" if len(shape) == 2 else \
            f"o = torch.zeros({tuple(shape)!r}, dtype=torch.{dtype})"
    return f"o = torch.zeros({tuple(shape)!r}, dtype=torch.{dtype})"


# Alphas of add and sub: the common ones, and the edges of their reading
# (the ends of int64's range and past them, bools, None, non-finite and
# signed-zero floats, numpy numbers and a 0-dim tensor).
ALPHAS = ("2", "-1", "0.5", "True", "False", "1.5", "2**40")
ALPHA_EDGES = ALPHAS + ("0", "1", "None", "2**63 - 1", "-2**63", "-2**63 + 1", "2**63", "2**64 - 1", "-2**63 - 1",
                        "2**64", "-0.0", "float('nan')", "float('inf')", "-float('inf')", "1e308", "3.4e38", "1e-45",
                        "np.int64(3)", "np.float32(0.5)", "np.bool_(True)", "torch.tensor(2)", "torch.tensor(0.5)",
                        "1 + 0j")


# Numbers given to a scalar-taking operator (add's and sub's alpha, lerp's
# weight, addcmul's and addcdiv's value, mul's and div's other operand) at the
# edges of their conversion to the result's computing type: parts at
# float32's largest finite value and just past it, past float64's range of
# float32, ints at 2**63 and 2**64, infinities, NaN and -0.0 in either part of
# a complex number, bools, numpy numbers and 0-dim tensors.
SCALAR_EDGES = ALPHA_EDGES + (
    "3.4028234663852886e38", "-3.4028234663852886e38", "3.4028235677973366e38", "-3.5e38", "1e308j",
    "complex(3.4028234663852886e38, -3.4028234663852886e38)", "complex(3.5e38, 0)", "complex(0, -3.5e38)",
    "complex(0, float('inf'))", "complex(float('-inf'), 1)", "complex(float('nan'), 0)", "complex(1, float('nan'))",
    "complex(-0.0, -0.0)", "complex(0.5, -0.0)", "(2 - 0.5j)", "1j", "np.complex64(1j)", "np.complex128(1e308j)",
    "np.float64(1e308)", "np.float32(-0.0)", "torch.tensor(1e308, dtype=torch.float64)",
    "torch.tensor(float('inf'))", "torch.tensor(1 + 2j)", "np.uint64(2**63)")
SCALAR_DTYPES = ("complex64", "complex64", "complex128", "float32", "float64", "float16", "bfloat16", "int64")


def gen_scalar_edge(g):
    """A scalar-taking operator on complex or real operands with a number at
    the edges of its conversion (SCALAR_EDGES)."""
    name = g.pick("lerp", "addcmul", "addcdiv", "add", "sub", "mul", "div")
    shape = g.pick((), (1,), (5,), (3, 4), (2, 1, 3), (0,))
    dt = g.pick(*SCALAR_DTYPES)
    number = g.pick(*SCALAR_EDGES)
    lines = [f"a = {g.leaf(shape, dt)}"]
    other = lambda: g.leaf(g.other_shape(shape) if g.chance(0.3) else shape, dt if g.chance(0.85) else
                           g.pick(*SCALAR_DTYPES))
    kwargs = {}
    if name == "lerp":
        lines.append(f"b = {other()}")
        args = ["a", "b", number]
    elif name in ("addcmul", "addcdiv"):
        lines += [f"t1 = {other()}", f"t2 = {other()}"]
        args = ["a", "t1", "t2"]
        kwargs["value"] = number
    elif name in ("add", "sub"):
        lines.append(f"b = {other()}")
        args = ["a", "b"]
        kwargs["alpha"] = number
    else:
        args = ["a", number]
    form = g.pick("method", "method", "inplace", "fn")
    if form == "fn" and name == "lerp":
        form = "method"
    kw = "".join(f", {k}={v}" for k, v in kwargs.items())
    if form == "fn":
        call = f"out = torch.{name}({', '.join(args)}{kw})"
    else:
        call = f"out = a.{name}{'_' if form == 'inplace' else ''}({', '.join(args[1:])}{kw})"
    return "\n".join(lines + [call])


def gen_binary(g):
    name = g.pick(*SERVED) if g.chance(0.8) else g.pick(*BINARY)
    return binary_program(g, name, ALPHAS, 0.35)


def gen_alpha(g):
    """add or sub with an alpha drawn from the edges of its reading."""
    return binary_program(g, g.pick("add", "sub"), ALPHA_EDGES, 0.9)


def binary_program(g, name, alphas, alpha_chance):
    sym, cats = BINARY[name]
    shape = g.pick(*SHAPES)
    dt = g.dtype(cats)
    grad = name in DIFFERENTIABLE and dt in FLOATS and g.chance(0.35)
    lines = []
    a_text = g.leaf(shape, dt, None, grad)
    number_first = name in NUMBER_FIRST and g.chance(0.08)
    if number_first:
        a_text = g.number(cats)
    lines.append(f"a = {a_text}")
    dt2 = dt if g.chance(0.6) else g.dtype(cats)
    b_grad = grad and dt2 in FLOATS and g.chance(0.7)
    b_text = operand(g, name, g.other_shape(shape), dt2, b_grad, second=True)
    lines.append(f"b = {b_text}")
    kwargs = {}
    if name in ("add", "sub") and g.chance(alpha_chance):
        kwargs["alpha"] = g.pick(*alphas)
    if name == "div" and g.chance(0.6):
        kwargs["rounding_mode"] = g.pick("'trunc'", "'floor'", "None")
    call = receiver_and_call(g, name, ["a", "b"], kwargs, sym, number_first)
    if call.startswith("out = torch.") and g.chance(0.3):
        lines.append(out_tensor(g, shape, dt))
        call = call[:-1] + ", out=o)"
    wrt = [v for v, t in (("a", a_text), ("b", b_text)) if "requires_grad_" in t]
    if wrt and not in_place(call):
        lines.append(f"wrt = [{', '.join(wrt)}]")
    return "\n".join(lines + [call])


def gen_where(g):
    shape = g.pick(*SHAPES)
    dt = g.dtype()
    grad = dt in FLOATS and g.chance(0.35)
    cond_shape = g.other_shape(shape)
    cond = f"leaf({cond_shape!r}, 'bool', 'ties', {g.next_seed()}, {g.layout(cond_shape)!r})"
    if g.chance(0.05):
        cond = g.leaf(cond_shape, g.pick("uint8", "float32"))
    lines = [f"c = {cond}"]
    a = g.leaf(shape, dt, None, grad) if g.chance(0.8) else g.number("bif")
    b = operand(g, "where", g.other_shape(shape), dt if g.chance(0.6) else g.dtype(), grad and g.chance(0.6), True)
    lines += [f"a = {a}", f"b = {b}"]
    form = g.pick("fn", "fn", "method", "out")
    if form == "method" and not a.startswith("leaf"):
        form = "fn"
    if form == "method":
        call = "out = a.where(c, b)"
    elif form == "out":
        lines.append(out_tensor(g, shape, dt))
        call = "out = torch.where(c, a, b, out=o)"
    else:
        call = "out = torch.where(c, a, b)"
    wrt = [v for v, t in (("a", a), ("b", b)) if "requires_grad_" in t]
    if wrt:
        lines.append(f"wrt = [{', '.join(wrt)}]")
    return "\n".join(lines + [call])


def gen_ternary(g):
    name = g.pick("lerp", "lerp", "addcmul", "addcdiv", "clamp", "clamp", "clip")
    shape = g.pick(*SHAPES)
    dt = g.dtype("f" if name in ("lerp", "addcdiv") else "if")
    grad = dt in FLOATS and g.chance(0.35)
    lines = [f"a = {g.leaf(shape, dt, None, grad)}"]
    names = ["a"]
    kwargs = {}
    if name == "lerp":
        lines.append(f"b = {g.leaf(g.other_shape(shape), dt if g.chance(0.85) else g.dtype(), None, grad)}")
        w = g.pick("0.25", "0.5", "0.75", "-1.0", "2.0", "True", "3") if g.chance(0.5) else \
            g.leaf(g.other_shape(shape), dt if g.chance(0.85) else g.dtype("f"), g.pick("halves", "normal"), grad)
        lines.append(f"w = {w}")
        args = ["b", "w"]
    elif name in ("addcmul", "addcdiv"):
        for v in ("t1", "t2"):
            lines.append(f"{v} = {g.leaf(g.other_shape(shape), dt if g.chance(0.85) else g.dtype(), None, grad)}")
        args = ["t1", "t2"]
        if g.chance(0.5):
            kwargs["value"] = g.pick("2", "0.5", "-1", "True", "1.5", "3")
    else:
        args = []
        for k in ("min", "max"):
            if g.chance(0.75):
                lines.append(f"{k}_ = {g.leaf(g.other_shape(shape), dt if g.chance(0.8) else g.dtype('bif'))}")
                kwargs[k] = f"{k}_"
            elif g.chance(0.5):
                kwargs[k] = g.number("if")
    call = receiver_and_call(g, name, names + args, kwargs, None)
    if call.startswith("out = torch.") and g.chance(0.3):
        lines.append(out_tensor(g, shape, dt))
        call = call[:-1] + ", out=o)"
    if grad and not in_place(call):
        wrt = [ln.split(" = ")[0] for ln in lines if "requires_grad_" in ln]
        lines.append(f"wrt = [{', '.join(wrt)}]")
    return "\n".join(lines + [call])


def gen_broadcast_receiver(g):
    """In-place forms whose receiver would have to grow, or whose result
    category does not fit the receiver."""
    name = g.pick("add", "sub", "mul", "div", "remainder", "pow", "bitwise_and", "eq", "maximum", "clamp")
    shape = g.pick((3,), (1, 4), (2, 1), (), (1,))
    other = g.pick((2, 3), (3, 4), (2, 2), (5,), ())
    dt = g.pick("int64", "int32", "uint8", "bool", "float32", "float16")
    dt2 = g.pick("float32", "int64", "bool", "float64", "int8")
    b = g.leaf(other, dt2) if g.chance(0.7) else g.number("bifc")
    op = "clamp_(min=b)" if name == "clamp" else f"{name}_(b)"
    return f"a = {g.leaf(shape, dt)}\nb = {b}\nout = a.{op}"


GENERATORS = [(gen_binary, 16), (gen_where, 3), (gen_ternary, 4), (gen_broadcast_receiver, 2)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def alpha_programs(seed, count):
    """add and sub (functions, methods, operators, in place, out=) with alphas at the edges of their reading."""
    return draw_programs(seed, count, [(gen_alpha, 1)], Gen)


def scalar_edge_programs(seed, count):
    """Scalar-taking operators on complex and real operands with numbers at the edges of their conversion."""
    return draw_programs(seed, count, [(gen_scalar_edge, 1)], Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER


def answer_kind(mine, want, alike, named, no_rule):
    """The kind of one RUNNER answer of ours against upstream's: refused-by-name
    (`named(r)` of our refusal), both-refuse or different for refusals, then
    the result, the handed-back tensor and each gradient by `alike(a, b,
    gradient)` ("equal" or a kind of difference); no-rule where the tape has
    no derivative rule (its wording contains one of `no_rule`)."""
    (head, handed, grads), (their_head, their_handed, their_grads) = mine, want
    if named(head):
        return "refused-by-name"
    if head[0] in ("exc", "harness") or their_head[0] in ("exc", "harness"):
        return "both-refuse" if head[:2] == their_head[:2] else "different"
    if (kind := alike(head, their_head, False)) != "equal":
        return kind
    if (handed or [None])[0] != (their_handed or [None])[0]:
        return "different"
    if handed and len(handed) > 1 and (kind := alike(handed[1], their_handed[1], False)) != "equal":
        return kind
    if isinstance(grads, list) and grads[:1] == ["exc"]:
        if any(w in grads[2] for w in no_rule):
            return "no-rule"
        if named(grads):
            return "refused-by-name"
        return "equal" if grads[:2] == (their_grads or [])[:2] else "different"
    if (grads is None) != (their_grads is None):
        return "different"
    if grads is None:
        return "equal"
    if their_grads[:1] == ["exc"] or len(grads) != len(their_grads):
        return "different"
    kinds = ["different" if (g is None) != (t is None) else "equal" if g is None else alike(g, t, True)
             for g, t in zip(grads, their_grads)]
    return next((k for k in kinds if k == "different"), next((k for k in kinds if k != "equal"), "equal"))
