"""A seeded generator of small gradient programs whose inputs sit where the
function is not smooth or repeats itself, and the runner both sides execute
them with: extrema, order statistics and running extrema over ties and whole
equal rows; logsumexp and softmax over rows of -inf; norms, distances and
normalize at zero vectors; moments with one element or a correction past the
count; products with zeros; the activations, clamps and shrinks at their
breakpoints; the element-wise maths at the ends of their domains (0, the
infinities, +-1, subnormals); powers with zero bases; where with a NaN or an
infinity in the branch it does not take; the two-argument maths at (0, 0);
writes, scatters and gathers with repeated indices; max pooling over tied
windows; the losses at their margins. A quarter of the programs also take the
gradient of their gradient (create_graph).

A program is standalone source text over the runner's helpers: `T(values,
shape, dtype, layout)` makes a leaf that takes a gradient from a text of
numbers ("0 -0 inf nan 1e-310"), so a failing program prints its inputs;
`C(...)` a constant of the same kind; `I(ints, shape)` an index tensor and
`B(bits, shape)` a mask. The program binds `out`. A first line "# double"
asks for the second-order gradients too. The runner answers [the result,
the leaves' gradients, the second-order answer], each tensor as [dtype,
shape, strides, values as hex floats] (a complex tensor's values as its
(real, imaginary) pairs) and a refusal as its exception's type and first
line."""
import math

from program_draws import CHILD_SIDE, Draws, draw_programs

RUNNER = r'''
import json, math, warnings
warnings.simplefilter("ignore")
import torch
import torch.nn.functional as F
''' + CHILD_SIDE + r'''
LEAVES = []
# The cotangent's entries, cycled: none of them zero, so that no gradient
# entry is hidden by the seed.
SEED_VALUES = [1.0, -0.5, 2.0, 0.25, -1.5, 0.75, 3.0]

def dense(text, shape, dtype, layout):
    dt = getattr(torch, dtype)
    layout, base = base_shape(tuple(shape), layout)
    vals = torch.tensor([float(v) for v in text.split()], dtype=torch.float64)
    if dt.is_complex:
        x = torch.view_as_complex(vals.to(dt.to_real()).reshape(base + (2,)).contiguous())
    else:
        x = vals.to(dt).reshape(base)
    return laid_out(x, layout, tuple(shape)).clone()

def T(text, shape, dtype="float64", layout="c"):
    x = dense(text, shape, dtype, layout).requires_grad_()
    LEAVES.append(x)
    return x

def C(text, shape, dtype="float64", layout="c"):
    return dense(text, shape, dtype, layout)

def I(ints, shape):
    return torch.tensor(ints, dtype=torch.int64).reshape(tuple(shape))

def B(bits, shape):
    return torch.tensor([bool(b) for b in bits]).reshape(tuple(shape))

def hexes(v):
    v = v.detach()
    if v.dtype.is_complex:
        v = torch.view_as_real(v.resolve_conj() if v.is_conj() else v)
    if v.dtype == torch.bool:
        return v.flatten().tolist()
    if not v.dtype.is_floating_point:
        return v.flatten().tolist()
    return [float.hex(f) for f in v.double().flatten().tolist()]

def tell(r):
    if isinstance(r, torch.Tensor):
        return [str(r.dtype), list(r.shape), list(r.stride()), hexes(r)]
    if r is None:
        return None
    if isinstance(r, (tuple, list)):
        return ["seq", [tell(x) for x in r]]
    return ["py", repr(r)]

def cotangent(r, shift=0):
    vals = [SEED_VALUES[(k + shift) % len(SEED_VALUES)] for k in range(r.numel())]
    if r.dtype.is_complex:
        return torch.tensor([complex(v, -v / 2) for v in vals], dtype=r.dtype).reshape(r.shape)
    return torch.tensor(vals, dtype=torch.float64).to(r.dtype).reshape(r.shape)

def second_order(program, ns):
    """The program run again, its gradients taken with a graph: [which of
    them carry one, the leaves' gradients of the sum of those gradients
    weighted by a second cotangent] (None where none carries one), or the
    refusal."""
    del LEAVES[:]
    try:
        exec(program, ns)
        out = ns["out"]
        gs = torch.autograd.grad(out, LEAVES, cotangent(out), allow_unused=True, create_graph=True)
    except Exception as e:
        return refusal(e)
    flags = [g is not None and g.requires_grad for g in gs]
    live = [g for g in gs if g is not None and g.requires_grad]
    if not live:
        return [flags, None]
    try:
        total = sum(((torch.view_as_real(g) if g.is_complex() else g) * cotangent(
            torch.view_as_real(g) if g.is_complex() else g, 3)).sum() for g in live)
        return [flags, [tell(h) for h in torch.autograd.grad(total, LEAVES, allow_unused=True)]]
    except Exception as e:
        return [flags, refusal(e)]

def run(program):
    del LEAVES[:]
    ns = {"torch": torch, "F": F, "T": T, "C": C, "I": I, "B": B, "inf": math.inf, "nan": math.nan}
    head, rest = split_at_result(program)
    try:
        exec(head, ns)
    except Exception as e:
        return [harness_fault(e), None, None]
    try:
        exec(rest, ns)
        out = ns["out"]
        told = tell(out)
    except Exception as e:
        return [refusal(e), None, None]
    if not (isinstance(out, torch.Tensor) and out.requires_grad):
        return [told, ["no-graph"], None]
    try:
        first = [tell(g) for g in torch.autograd.grad(out, LEAVES, cotangent(out), allow_unused=True)]
    except Exception as e:
        return [told, refusal(e), None]
    return [told, first, second_order(program, ns) if program.startswith("# double") else None]

print(json.dumps([run(p) for p in PROGRAMS]))
'''

# The values a leaf draws from: the edges every function meets, and per block
# its own breakpoints. A dtype's subnormal and overflowing values by name.
EDGES = ("0", "-0", "1", "-1", "inf", "-inf", "nan", "0.5", "-0.5", "2", "-2", "tiny", "big")
TIES = ("0", "1", "-1", "2", "1", "0")
SPECIAL = {"float64": {"tiny": "1e-310", "big": "1e300"}, "float32": {"tiny": "1e-40", "big": "3e38"},
           "complex128": {"tiny": "1e-310", "big": "1e300"}, "complex64": {"tiny": "1e-40", "big": "3e38"}}
PLAIN = ("0.25", "-0.75", "1.5", "-1.25", "0.625", "-2.5", "3")


class Gen(Draws):
    """Draws the pieces of one kink program."""

    def dtype(self):
        return self.pick("float64", "float64", "float32")

    def vals(self, n, pool=EDGES, p=0.5, dtype="float64", ties=0.3):
        """n numbers as text: from `pool` with chance p, plain otherwise, and
        with chance `ties` repeating earlier ones."""
        out = []
        for _ in range(n):
            if out and self.chance(ties):
                out.append(self.pick(*out))
            else:
                out.append(self.pick(*pool) if self.chance(p) else self.pick(*PLAIN))
        special = SPECIAL[dtype]
        return " ".join(special.get(v, v) for v in out)

    def rows(self, shape, pool, p, dtype, ties):
        """Values whose rows (along the last dim) repeat whole at times."""
        if len(shape) < 2 or not self.chance(0.5):
            return self.vals(math.prod(shape), pool, p, dtype, ties)
        row = self.vals(shape[-1], pool, p, dtype, ties)
        return " ".join(row if self.chance(0.6) else self.vals(shape[-1], pool, p, dtype, ties)
                        for _ in range(math.prod(shape[:-1])))

    def layout(self, shape):
        return "t" if len(shape) >= 2 and 0 not in shape and self.chance(0.15) else "c"

    def leaf(self, shape, dtype, pool=EDGES, p=0.5, const=False, layout=None, ties=0.3):
        shape = tuple(shape)
        layout = self.layout(shape) if layout is None else layout
        n = math.prod(shape) * (2 if dtype.startswith("complex") else 1)
        text = self.rows(shape, pool, p, dtype, ties) if not dtype.startswith("complex") else self.vals(
            n, pool, p, dtype, ties)
        tail = f", {layout!r}" if layout != "c" else ""
        return f"{'C' if const else 'T'}({text!r}, {shape!r}, {dtype!r}{tail})"

    def dim(self, shape):
        return self.rng.randrange(-len(shape), len(shape)) if shape else 0

    def keep(self):
        return ", keepdim=True" if self.chance(0.3) else ""


def _shape(g):
    return g.pick((4,), (5,), (2, 3), (3, 4), (2, 2, 2), (1, 3), (3, 1))


def gen_extrema(g):
    """max/min whole and along a dim, amax/amin over dims, aminmax, over ties
    and equal rows, NaN and the infinities."""
    shape, dt = _shape(g), g.dtype()
    x = g.leaf(shape, dt, g.pick(TIES, EDGES, ("0", "-0", "inf", "-inf", "nan", "1")), g.pick(0.6, 0.9))
    d = g.dim(shape)
    dims = g.pick(d, (0, -1) if len(shape) >= 2 else 0, ())
    call = g.pick("torch.max(x)", "x.min()", f"torch.max(x, {d}{g.keep()}).values", f"torch.min(x, {d}{g.keep()})[0]",
                  f"torch.amax(x, {dims!r}{g.keep()})", f"torch.amin(x, {dims!r}{g.keep()})",
                  f"x.amax({d})", "torch.aminmax(x).min", f"torch.aminmax(x, dim={d}{g.keep()}).max",
                  f"x.max(dim={d}).values * x.min(dim={d}).values")
    return f"x = {x}\nout = {call}"


def gen_pair_extrema(g):
    """maximum/minimum/fmax/fmin of two leaves that tie, hold NaN or meet a constant."""
    shape, dt = _shape(g), g.dtype()
    pool = g.pick(TIES, ("0", "-0", "nan", "1", "inf", "-inf"))
    x = g.leaf(shape, dt, pool, 0.9)
    y = g.leaf(g.pick(shape, shape[-1:]), dt, pool, 0.9, const=g.chance(0.25))
    op = g.pick("maximum", "minimum", "fmax", "fmin", "max", "min")
    form = g.pick(f"torch.{op}(x, y)", f"torch.{op}(x, y)", f"torch.{op}(x, x)", f"torch.{op}(y, x * 1)")
    return f"x = {x}\ny = {y}\nout = {form}"


def gen_order(g):
    """Order statistics over ties: median, nanmedian, kthvalue, mode, sort,
    topk, msort, a gather by argsort, cummax and cummin."""
    shape, dt = _shape(g), g.dtype()
    x = g.leaf(shape, dt, g.pick(TIES, TIES, ("0", "-0", "nan", "1", "inf")), 0.8)
    d = g.dim(shape)
    n = shape[d] if shape else 1
    k = g.rng.randint(1, n)
    call = g.pick("torch.median(x)", f"torch.median(x, {d}{g.keep()}).values", "torch.nanmedian(x)",
                  f"torch.nanmedian(x, {d}).values", f"torch.kthvalue(x, {k}, {d}{g.keep()}).values",
                  f"torch.mode(x, {d}).values", f"torch.sort(x, {d}, descending={g.pick(True, False)}).values",
                  f"torch.sort(x, dim={d}, stable=True).values", f"torch.topk(x, {k}, {d}).values",
                  f"torch.topk(x, {k}, {d}, largest=False).values", "torch.msort(x)",
                  f"x.gather({d}, x.argsort({d}))", f"torch.cummax(x, {d}).values", f"torch.cummin(x, {d})[0]")
    return f"x = {x}\nout = {call}"


def gen_logsumexp(g):
    """logsumexp, softmax, log_softmax and logcumsumexp over rows holding -inf
    (all of them at times) and inf."""
    shape, dt = g.pick((4,), (2, 3), (3, 4), (2, 2, 2)), g.dtype()
    x = g.leaf(shape, dt, g.pick(("-inf", "-inf", "0", "1"), ("inf", "-inf", "0"), ("-inf",), ("nan", "-inf", "1")),
               g.pick(0.5, 0.8, 1.0))
    d = g.dim(shape)
    call = g.pick(f"torch.logsumexp(x, {d}{g.keep()})", f"torch.logsumexp(x, {g.pick((0, -1), (), (0,))!r})",
                  f"torch.softmax(x, {d})", f"torch.log_softmax(x, {d})", f"F.softmax(x, dim={d})",
                  f"F.log_softmax(x, {d})", f"torch.logcumsumexp(x, {d})", f"F.softmin(x, {d})")
    return f"x = {x}\nout = {call}"


INF = "float('inf')"
ORDS = ("0", "1", "2", INF, "float('-inf')", "0.5", "3", "-1")
ZERO_ROWS = ("0", "-0", "0", "1", "-1")


def gen_norms(g):
    """Norms of zero vectors (and zero rows), distances at zero, normalize and
    cosine similarity of a zero vector."""
    dt = g.pick("float64", "float64", "float32", "complex128")
    shape = g.pick((3,), (2, 3), (3, 2), (2, 2))
    x = g.leaf(shape, dt, ZERO_ROWS if g.chance(0.7) else EDGES, 0.9)
    p = g.pick(*ORDS)
    d = g.dim(shape)
    real = not dt.startswith("complex")
    forms = [f"torch.linalg.vector_norm(x, {p})", f"torch.linalg.vector_norm(x, {p}, {d}{g.keep()})",
             f"torch.norm(x, {p})", f"x.norm({p}, {d})", f"torch.linalg.norm(x)"]
    if len(shape) == 2:
        forms += [f"torch.linalg.matrix_norm(x, {g.pick(repr('fro'), repr('nuc'), '1', '-1', INF, '2')})",
                  f"torch.norm(x, {g.pick(repr('fro'), repr('nuc'))})"]
    if real:
        y = g.leaf(shape, dt, ZERO_ROWS, 0.9, const=g.chance(0.3))
        pd = g.pick("0", "1", "2", "float('inf')", "3", "0.5")
        forms += [f"torch.dist(x, {y}, {pd})", f"F.normalize(x, {g.pick('1', '2', INF)}, {d})",
                  f"F.cosine_similarity(x, {y}, {d})", f"F.pairwise_distance(x, {y}, {pd})"]
        if len(shape) == 2:
            forms.append(f"torch.cdist(x, {y}, {pd})")
            forms.append(f"torch.cdist(x, x, {pd})")
    return f"x = {x}\nout = {g.pick(*forms)}"


def gen_moments(g):
    """std and var with one element along the dim, or a correction at or past the count."""
    dt = g.dtype()
    shape = g.pick((1,), (3,), (1, 3), (2, 1), (2, 3))
    x = g.leaf(shape, dt, TIES + ("inf", "nan"), 0.8)
    d = g.dim(shape)
    c = g.pick(0, 1, 2, 3, 5)
    call = g.pick(f"torch.std(x, {d}, correction={c}{g.keep()})", f"torch.var(x, {d}, correction={c})",
                  f"torch.var(x, correction={c})", "torch.std(x)", f"x.var({d})",
                  f"torch.var_mean(x, {d}, correction={c})[0]", f"torch.std_mean(x, correction={c})[0]",
                  f"torch.std(x, {d}, unbiased={g.pick(True, False)})")
    return f"x = {x}\nout = {call}"


def gen_prod(g):
    """prod and cumprod with one zero, two, or all zeros along a lane."""
    dt = g.pick("float64", "float64", "float32", "complex128")
    shape = g.pick((4,), (2, 3), (3, 3), (2, 2, 2))
    x = g.leaf(shape, dt, g.pick(("0", "-0", "1", "2"), ("0",), ("0", "inf", "nan", "-1")), g.pick(0.3, 0.6, 1.0),
               ties=0.2)
    d = g.dim(shape)
    call = g.pick("torch.prod(x)", f"torch.prod(x, {d}{g.keep()})", f"torch.cumprod(x, {d})", f"x.prod({d})",
                  f"torch.cumprod(x, {d}).sum({d})")
    return f"x = {x}\nout = {call}"


# Activations and their breakpoints.
ACTIVATIONS = [
    ("x.abs()", ("0", "-0")), ("torch.sign(x)", ("0", "-0")), ("torch.sgn(x)", ("0", "-0")),
    ("torch.relu(x)", ("0", "-0")), ("F.relu6(x)", ("0", "6", "-0")), ("F.hardtanh(x)", ("1", "-1")),
    ("F.hardtanh(x, -0.5, 2.0)", ("-0.5", "2")), ("F.hardtanh(x, 1.0, 1.0)", ("1",)),
    ("F.leaky_relu(x, 0.1)", ("0", "-0")), ("F.leaky_relu(x, -2.0)", ("0",)), ("F.elu(x)", ("0", "-0")),
    ("F.elu(x, 0.5)", ("0",)), ("F.celu(x, 2.0)", ("0", "-0")), ("F.selu(x)", ("0", "-0")),
    ("F.hardsigmoid(x)", ("3", "-3")), ("F.hardswish(x)", ("3", "-3", "0")), ("F.softplus(x)", ("20", "-20")),
    ("F.softplus(x, 2.0, 1.0)", ("0.5", "1")), ("F.softplus(x, 1.0, 0.0)", ("0",)), ("F.threshold(x, 1.0, 5.0)", ("1",)),
    ("F.threshold(x, 0.0, 0.0)", ("0", "-0")), ("F.hardshrink(x, 0.5)", ("0.5", "-0.5")),
    ("F.softshrink(x, 0.5)", ("0.5", "-0.5")), ("F.softshrink(x, 0.0)", ("0", "-0")), ("F.rrelu(x)", ("0",)),
    ("F.glu(x.reshape(-1)[:4])", ("0", "inf")), ("F.silu(x)", ("inf", "-inf")), ("F.mish(x)", ("inf", "-inf")),
    ("F.gelu(x)", ("inf", "-inf")), ("F.logsigmoid(x)", ("inf", "-inf")), ("F.tanhshrink(x)", ("inf",)),
    ("torch.relu(x) * torch.relu(-x)", ("0", "-0")), ("F.relu(x).sqrt()", ("0", "-0")),
]


def gen_activation(g):
    shape, dt = g.pick((4,), (2, 3), (5,)), g.dtype()
    form, points = g.pick(*ACTIVATIONS)
    if "gelu" in form:
        dt = "float64"  # as in gen_chain
    x = g.leaf(shape, dt, points + ("inf", "-inf", "nan"), 0.7)
    if g.chance(0.25) and not form.startswith("F.glu"):
        form = form.replace("(x", "(x.clone()", 1).replace("x.abs()", "x.clone().abs_()")
        form = form.replace("F.relu6(x.clone()", "F.relu6(x.clone(), inplace=True").replace(
            "F.leaky_relu(x.clone(), 0.1", "F.leaky_relu(x.clone(), 0.1, True")
    return f"x = {x}\nout = {form}"


def gen_clamp(g):
    """clamp / clip / clamp_min / clamp_max at the bounds, with min > max and
    with tensor bounds (leaves too) that tie with the input."""
    shape, dt = g.pick((4,), (2, 3), (5,)), g.dtype()
    lo, hi = g.pick(("-1", "1"), ("0", "0"), ("1", "-1"), ("0.5", "2"), ("-inf", "inf"), ("nan", "1"))
    x = g.leaf(shape, dt, (lo, hi, "nan", "inf", "-inf", "0"), 0.7)
    lohi = f"{float(lo)!r}, {float(hi)!r}".replace("inf", "float('inf')").replace("nan", "float('nan')")
    forms = [f"torch.clamp(x, {lohi})", f"x.clip({lohi})", f"torch.clamp(x, min={float(lo)!r})".replace("inf", "float('inf')").replace("nan", "float('nan')"),
             f"x.clamp_max({float(hi)!r})".replace("inf", "float('inf')").replace("nan", "float('nan')"),
             f"x.clone().clamp_({lohi})"]
    if "nan" not in lo + hi:
        b = g.leaf(shape[-1:], dt, (lo, hi, "0", "nan"), 0.8, const=g.chance(0.4))
        c = g.leaf(shape, dt, (lo, hi, "0"), 0.8, const=g.chance(0.4))
        forms += [f"torch.clamp(x, {b}, {c})", f"torch.clamp(x, min={b})", f"torch.clamp(x, max={c})",
                  f"torch.clamp_min(x, {b})", f"torch.clamp_max(x, {c})", f"torch.clip(x, {c}, {b})",
                  f"torch.clamp(x, x)"]
    return f"x = {x}\nout = {g.pick(*forms)}"


def gen_where(g):
    """where taking one branch while the other holds NaN or an infinity (its
    gradient is masked, not multiplied)."""
    shape, dt = g.pick((4,), (2, 3)), g.dtype()
    x = g.leaf(shape, dt, ("0", "-0", "-1", "inf", "1", "nan"), 0.8)
    cond = g.pick("x > 0", "x != 0", "x.isfinite()", "x >= 1", "x < 0")
    branch = g.pick("x.sqrt()", "x.log()", "1 / x", "x.rsqrt()", "x ** 0.5", "x.log1p()", "x.reciprocal()",
                    "x.acos()", "(x * 0).exp() / x", "torch.atanh(x)")
    other = g.pick("x", "0.0", "torch.zeros_like(x)", "x * 2", f"{g.leaf(shape, dt, EDGES, 0.6)}")
    flip = g.chance(0.3)
    a, b = (other, branch) if flip else (branch, other)
    cond = f"~({cond})" if flip else cond
    return f"x = {x}\nout = torch.where({cond}, {a}, {b})"


# Element-wise maths and the ends of their domains.
DOMAIN = [
    ("x.sqrt()", ("0", "-0", "inf", "tiny")), ("x.rsqrt()", ("0", "-0", "inf")), ("x.log()", ("0", "-0", "inf", "tiny")),
    ("x.log1p()", ("-1", "0", "inf")), ("x.log2()", ("0", "inf")), ("x.log10()", ("0", "-0")),
    ("x.reciprocal()", ("0", "-0", "inf", "-inf", "tiny")), ("1 / x", ("0", "-0", "inf")),
    ("x.exp()", ("inf", "-inf", "big")), ("x.expm1()", ("inf", "-inf")), ("x.asin()", ("1", "-1")),
    ("x.acos()", ("1", "-1")), ("x.atanh()", ("1", "-1")), ("torch.erfinv(x)", ("1", "-1", "0")),
    ("torch.logit(x)", ("0", "1")), ("torch.logit(x, 0.25)", ("0.25", "0.75", "0", "1")),
    ("torch.logit(x, 0.0)", ("0", "1")), ("torch.sinc(x)", ("0", "-0", "inf")), ("x.acosh()", ("1", "inf")),
    ("x.asinh()", ("inf", "-inf", "big")), ("x.sigmoid()", ("inf", "-inf")), ("x.tanh()", ("inf", "-inf")),
    ("x.atan()", ("inf", "-inf")), ("torch.lgamma(x)", ("0", "-1", "-2", "inf")), ("torch.digamma(x)", ("0", "-1", "1")),
    ("x.erf()", ("inf", "-inf")), ("x.erfc()", ("inf", "-inf")), ("torch.special.ndtri(x)", ("0", "1")),
    ("torch.special.i0(x)", ("0", "inf")), ("torch.special.entr(x)", ("0", "-0", "inf")),
    ("torch.special.log_ndtr(x)", ("-inf", "inf")), ("torch.special.erfcx(x)", ("inf", "-inf")),
    ("torch.special.expit(x)", ("inf", "-inf")), ("torch.deg2rad(x)", ("inf",)), ("x.sin()", ("inf",)),
    ("x.cos()", ("inf",)), ("x.tan()", ("inf",)), ("x.sinh()", ("big", "inf")), ("x.cosh()", ("big", "-inf")),
    ("x.exp2()", ("inf", "-inf")), ("x.square()", ("inf", "big")), ("torch.nan_to_num(x)", ("inf", "-inf", "nan")),
    ("torch.nan_to_num(x, 0.0, 1.0, -1.0)", ("nan", "inf")),
]
COMPLEX_DOMAIN = ("x.abs()", "x.sgn()", "x.sqrt()", "x.log()", "x.reciprocal()", "1 / x", "x.exp()", "x.angle()",
                  "x.rsqrt()", "x.tanh()", "x.sigmoid()", "x.square()", "x.asin()")


def gen_domain(g):
    shape = g.pick((4,), (2, 3), (5,))
    if g.chance(0.15):
        dt = g.pick("complex128", "complex64")
        x = g.leaf(shape, dt, ("0", "-0", "inf", "1", "-1", "nan"), 0.6)
        return f"x = {x}\nout = {g.pick(*COMPLEX_DOMAIN)}"
    dt = g.dtype()
    form, points = g.pick(*DOMAIN)
    x = g.leaf(shape, dt, points + ("nan", "0"), 0.7)
    return f"x = {x}\nout = {form}"


def gen_pow(g):
    """Powers with zero and negative bases, zero and fractional exponents,
    tensor exponents, float_power and a number to a tensor power."""
    shape, dt = g.pick((4,), (2, 3), (5,)), g.dtype()
    x = g.leaf(shape, dt, ("0", "-0", "-1", "inf", "-2", "1", "-inf", "nan"), 0.7)
    c = g.pick("0", "0.5", "1", "2", "-1", "3", "-0.5", "1.5", "0.0", "-2", "2.5", "1e-3", "float('inf')")
    y = g.leaf(g.pick(shape, shape[-1:]), dt, ("0", "0.5", "1", "2", "-1", "1.5", "-0.5", "inf"), 0.8,
               const=g.chance(0.3))
    form = g.pick(f"x ** {c}", f"torch.pow(x, {c})", f"x.pow({y})", f"x ** {y}", f"torch.float_power(x, {c})",
                  f"torch.float_power(x, {y})", f"{g.pick('0.0', '2.0', '-2.0', '1.0', '0.5')} ** x",
                  f"torch.pow({g.pick('0.0', '2.0', '1.0')}, x)", f"x.clone().pow_({c})", f"x * x ** {c}")
    return f"x = {x}\nout = {form}"


def gen_binary(g):
    """atan2 and hypot at (0, 0), xlogy and xlog1py at 0, copysign at 0 and
    -0, fmod and remainder at multiples, lerp at weights 0 and 1, division
    at 0."""
    shape, dt = g.pick((4,), (2, 3), (5,)), g.dtype()
    pool = ("0", "-0", "1", "-1", "inf", "-inf", "nan", "2", "-2")
    x = g.leaf(shape, dt, pool, 0.8)
    y = g.leaf(g.pick(shape, shape[-1:]), dt, pool, 0.8, const=g.chance(0.25))
    w = g.pick("0.0", "1.0", "0.5", g.leaf(shape, dt, ("0", "1", "0.5", "nan"), 0.9, const=g.chance(0.5)))
    num = g.pick("2.0", "-0.0", "0.0", "1.5", "float('inf')")
    form = g.pick(f"torch.atan2(x, y)", f"torch.atan2(y, x)", f"torch.hypot(x, y)", f"torch.xlogy(x, y)",
                  f"torch.special.xlogy(y, x)", f"torch.special.xlog1py(x, y)", f"torch.xlogy(x, {num})",
                  f"torch.copysign(x, y)", f"torch.copysign(x, {num})", f"torch.fmod(x, y)",
                  f"torch.remainder(x, y)", f"torch.fmod(x, {num})", f"torch.remainder(x, {num})", f"x % y",
                  f"torch.lerp(x, y, {w})", f"x.lerp(y, {w})", f"x / y", f"torch.div(x, y, rounding_mode='floor')",
                  f"torch.true_divide(x, {num})", f"torch.hypot(x, x)", f"torch.atan2(x, x)", f"x * y",
                  f"torch.addcdiv(x, y, x, value=0.5)", f"torch.addcmul(x, y, y, value=2.0)")
    return f"x = {x}\ny = {y}\nout = {form}"


def gen_rounding(g):
    shape, dt = g.pick((4,), (2, 3)), g.dtype()
    x = g.leaf(shape, dt, ("0.5", "-0.5", "1.5", "2", "inf", "nan", "-0"), 0.8)
    form = g.pick("x.floor()", "x.ceil()", "x.round()", "x.trunc()", "x.frac()", "torch.round(x, decimals=1)",
                  "x.fix()", "x.floor() * x", "x.frac() * x", "torch.sign(x) * x")
    return f"x = {x}\nout = {form}"


def gen_index(g):
    """masked_fill, index_put (accumulating or not), scatter, scatter_add,
    scatter_reduce, index_add, put and gathers with repeated indices."""
    dt = g.dtype()
    n = g.pick(4, 5)
    pool = ("0", "1", "-1", "2", "0", "inf", "nan")
    x = g.leaf((n,), dt, pool, 0.7)
    m = g.pick(3, 4, 6)
    src = g.leaf((m,), dt, pool, 0.7, const=g.chance(0.2))
    idx = [g.rng.randrange(n) for _ in range(m)]
    if g.chance(0.6):
        idx[-1] = idx[0]
    ix = f"I({idx!r}, ({m},))"
    mask = [int(g.chance(0.5)) for _ in range(n)]
    v = g.leaf((), dt, ("0", "inf", "nan", "1"), 0.6)
    red = g.pick("sum", "prod", "mean", "amax", "amin")
    form = g.pick(f"x.index_put(({ix},), src)", f"x.index_put(({ix},), src, accumulate=True)",
                  f"x.clone().index_put_(({ix},), src, True)", f"x.scatter(0, {ix}, src)",
                  f"x.scatter_add(0, {ix}, src)", f"torch.scatter_add(x, 0, {ix}, src)",
                  f"x.scatter_reduce(0, {ix}, src, {red!r})",
                  f"x.scatter_reduce(0, {ix}, src, {red!r}, include_self=False)",
                  f"x.index_add(0, {ix}, src)", f"x.index_add(0, {ix}, src, alpha=-2.0)",
                  f"x.gather(0, {ix})", f"x.index_select(0, {ix})", f"x.take({ix})", f"x[{ix}]",
                  f"x.clone().put_({ix}, src, accumulate=True)", f"x.masked_fill(B({mask!r}, ({n},)), v)",
                  f"x.masked_fill(B({mask!r}, ({n},)), float('nan'))", f"torch.where(B({mask!r}, ({n},)), x, v)",
                  f"x.masked_scatter(B({mask!r}, ({n},)), src.repeat(2))", f"x.index_fill(0, {ix}, v)",
                  f"x.index_fill(0, {ix}, -1.5)")
    return f"x = {x}\nsrc = {src}\nv = {v}\nout = {form}"


def gen_pool(g):
    """max pooling over windows that tie or hold -inf, adaptive max pooling,
    power-average pooling at zero windows."""
    dt = g.dtype()
    pool = ("1", "1", "0", "-inf", "2", "nan", "-0")
    if g.chance(0.5):
        shape = g.pick((1, 6), (2, 1, 5), (1, 2, 4))
        x = g.leaf(shape, dt, pool, 0.8)
        form = g.pick(f"F.max_pool1d(x, {g.pick(2, 3)}, {g.pick(1, 2)})", f"F.max_pool1d(x, 2, 1, 1)",
                      f"F.max_pool1d(x, 3, 2, ceil_mode=True)", f"F.max_pool1d(x, 2, dilation=2)",
                      f"F.adaptive_max_pool1d(x, {g.pick(1, 2, 3)})", f"F.max_pool1d(x, 2, return_indices=True)[0]",
                      f"F.lp_pool1d(x, {g.pick(1.0, 2.0, 3.0)}, 2)", f"F.avg_pool1d(x, 2, 1, 1, count_include_pad=False)")
    else:
        shape = g.pick((1, 3, 3), (1, 1, 4, 4), (2, 3, 4))
        x = g.leaf(shape, dt, pool, 0.8)
        form = g.pick(f"F.max_pool2d(x, 2)", f"F.max_pool2d(x, 2, 1)", f"F.max_pool2d(x, 3, 1, 1)",
                      f"F.max_pool2d(x, 2, ceil_mode=True)", f"F.adaptive_max_pool2d(x, {g.pick(1, 2, (1, 2))})",
                      f"F.max_pool2d(x, (1, 2), (1, 1))", f"F.lp_pool2d(x, 2.0, 2)", f"F.max_pool2d(x, 2, dilation=1, padding=1)")
    return f"x = {x}\nout = {form}"


def gen_loss(g):
    """The losses at their kinks: smooth_l1 / huber at |d| = beta / delta,
    l1 at 0, the margin losses at the margin, cosine terms with a zero
    vector, kl_div with zero targets, binary cross entropy at 0 and 1, nll
    with ignore_index."""
    dt = g.dtype()
    red = g.pick("'mean'", "'sum'", "'none'")
    n = g.pick(4, 3)
    a = g.leaf((n,), dt, ("0", "1", "-1", "0.5", "2"), 0.8)
    b = g.leaf((n,), dt, ("0", "1", "-1", "0.5", "2"), 0.8, const=g.chance(0.5))
    forms = [f"F.smooth_l1_loss(a, b, reduction={red}, beta={g.pick(1.0, 0.5, 0.0)})",
             f"F.huber_loss(a, b, reduction={red}, delta={g.pick(1.0, 0.5)})", f"F.l1_loss(a, b, reduction={red})",
             f"F.mse_loss(a, b, reduction={red})",
             f"F.hinge_embedding_loss(a, C({' '.join(g.pick('1', '-1') for _ in range(n))!r}, ({n},)), "
             f"margin={g.pick(1.0, 0.5, 0.0)}, reduction={red})",
             f"F.margin_ranking_loss(a, b, C({' '.join(g.pick('1', '-1') for _ in range(n))!r}, ({n},)), "
             f"margin={g.pick(0.0, 0.5, 1.0)}, reduction={red})",
             f"F.soft_margin_loss(a, C({' '.join(g.pick('1', '-1') for _ in range(n))!r}, ({n},)), reduction={red})",
             f"F.kl_div(a, {g.leaf((n,), dt, ('0', '0', '1', '0.5'), 1.0, const=True)}, reduction={red})",
             f"F.kl_div(a, b, reduction={red}, log_target=True)",
             f"F.kl_div(a, b.abs(), reduction={g.pick(repr('batchmean'), red)})",
             f"F.binary_cross_entropy(a.clamp(0, 1), {g.leaf((n,), dt, ('0', '1', '0.5'), 1.0, const=True)}, "
             f"reduction={red})",
             f"F.binary_cross_entropy({g.leaf((n,), dt, ('0', '1', '0.5'), 1.0)}, b.clamp(0, 1), reduction={red})",
             f"F.binary_cross_entropy_with_logits(a, b.clamp(0, 1), reduction={red})",
             f"F.binary_cross_entropy_with_logits(a * float('inf'), b.clamp(0, 1), reduction={red})",
             f"F.poisson_nll_loss(a, b.abs(), log_input={g.pick(True, False)}, reduction={red})",
             f"F.soft_margin_loss(a * 0, b, reduction={red})"]
    m = g.leaf((n, 3), dt, ("0", "1", "-1", "0.5", "1"), 0.8)
    t = [g.rng.randrange(3) for _ in range(n)]
    forms += [f"F.nll_loss(m, I({t!r}, ({n},)), ignore_index={g.pick(t[0], 1, -100)}, reduction={red})",
              f"F.cross_entropy(m, I({t!r}, ({n},)), ignore_index={t[0]}, reduction={red})",
              f"F.cross_entropy(m * float('-inf'), I({t!r}, ({n},)), reduction={red})",
              f"F.cross_entropy(m, I({t!r}, ({n},)), label_smoothing=0.1, ignore_index={t[0]}, reduction={red})",
              f"F.multi_margin_loss(m, I({t!r}, ({n},)), margin={g.pick(1.0, 0.5)}, reduction={red})",
              f"F.multilabel_margin_loss(m, I({[[k, -1, 0] for k in t]!r}, ({n}, 3)), reduction={red})",
              f"F.cosine_embedding_loss(m, {g.leaf((n, 3), dt, ZERO_ROWS, 0.9, const=g.chance(0.5))}, "
              f"C({' '.join(g.pick('1', '-1') for _ in range(n))!r}, ({n},)), margin={g.pick(0.0, 0.5)}, reduction={red})",
              f"F.triplet_margin_loss(m, {g.leaf((n, 3), dt, ZERO_ROWS, 0.9)}, {g.leaf((n, 3), dt, ZERO_ROWS, 0.9)}, "
              f"margin={g.pick(1.0, 0.0)}, p={g.pick(1.0, 2.0)}, reduction={red})",
              f"F.triplet_margin_loss(m, m, m, reduction={red})"]
    return f"a = {a}\nb = {b}\nm = {m}\nout = {g.pick(*forms)}"


# Chains of the element-wise maps whose kinks compound: the outer map's
# derivative read where the inner one is 0, infinite or NaN.
CHAINS = [
    ("x.relu()", ("0", "-0")), ("x.sqrt()", ("0", "-0", "inf", "tiny", "-1")), ("x.rsqrt()", ("0", "-0", "inf")),
    ("x.log()", ("0", "-0", "inf", "tiny", "-1")), ("x.exp()", ("inf", "-inf", "big")),
    ("x.sigmoid()", ("inf", "-inf", "big")), ("x.tanh()", ("inf", "-inf", "big")), ("F.silu(x)", ("inf", "-inf")),
    ("F.gelu(x)", ("inf", "-inf")), ("F.tanhshrink(x)", ("inf", "-inf")), ("x.sin()", ("inf", "0")),
    ("x.cos()", ("inf", "-0")), ("x.square()", ("inf", "big", "-0")), ("-x", ("0", "inf")),
    ("x * x.log()", ("0", "-0", "inf")), ("x.relu().sqrt()", ("0", "-0")), ("x.sqrt().log()", ("0", "inf")),
    ("x.exp().log()", ("inf", "-inf", "big")), ("x.sigmoid().log()", ("-inf", "inf", "big")),
    ("(x * 0).exp()", ("inf", "nan")), ("x.sqrt() * 0", ("0", "inf")), ("x.relu() * x.rsqrt()", ("0", "-0")),
    ("x.tanh().sqrt()", ("0", "-0", "inf")), ("torch.relu(x.log())", ("0", "1")), ("x.exp().rsqrt()", ("inf", "-inf")),
    ("(x - x).sqrt()", ("0", "inf")), ("x / x", ("0", "inf")), ("x.sqrt().square()", ("0", "inf")),
    ("x * x", ("inf", "big", "-0")), ("x.pow(1) * x.pow(0)", ("0", "inf")),
]
SCALAR_POWERS = ("0", "0.0", "0.5", "1", "2", "-1", "3", "-0.5", "1.5", "-2", "2.5", "1e-3", "-3", "0.25")


def gen_chain(g):
    """One or two served element-wise maps at their kinks, or a scalar power
    of a zero, negative or infinite base."""
    shape, dt = g.pick((4,), (2, 3), (5,)), g.dtype()
    if g.chance(0.3):
        c = g.pick(*SCALAR_POWERS)
        x = g.leaf(shape, dt, ("0", "-0", "-1", "inf", "-inf", "nan", "tiny", "-2"), 0.7)
        form = g.pick(f"x.pow({c})", f"x ** {c}", f"torch.pow(x, {c})", f"x.square().pow({c})",
                      f"x.relu().pow({c})", f"x.pow({c}).sum()", f"x.exp().pow({c})")
        return f"x = {x}\nout = {form}"
    form, points = g.pick(*CHAINS)
    if g.chance(0.3):
        outer, _ = g.pick(*CHAINS[:14])
        form = outer.replace("x", f"({form})")
    if "gelu" in form:
        # upstream's float32 gelu takes its vectorised erf, NaN at an infinity
        # on some processors and 1 on others.
        dt = "float64"
    x = g.leaf(shape, dt, points + ("nan", "0", "inf"), 0.7)
    return f"x = {x}\nout = {form}"


def gen_arith(g):
    """Products, quotients and sums meeting 0 times infinity, 0 / 0 and
    inf - inf; lerp at weights 0 and 1; where and masked_fill over a branch
    of NaN; nan_to_num."""
    shape, dt = g.pick((4,), (2, 3), (5,)), g.dtype()
    pool = ("0", "-0", "inf", "-inf", "nan", "1", "-1", "tiny", "big")
    x = g.leaf(shape, dt, pool, 0.7)
    y = g.leaf(g.pick(shape, shape, shape[-1:], ()), dt, pool, 0.7, const=g.chance(0.25))
    num = g.pick("0.0", "-0.0", "float('inf')", "float('nan')", "2.0", "1e300", "-1.0")
    w = g.pick("0.0", "1.0", "0.5", "-1.0", "2.0", "float('inf')")
    mask = g.pick("x > 0", "x != x", "x.abs() == float('inf')", "y == 0", "x <= y")
    wt = g.leaf(g.pick(shape, shape[-1:]), dt, ("0", "1", "0.5", "-0", "inf", "nan", "0.25", "2"), 0.8,
                const=g.chance(0.3))
    form = g.pick(f"x * y", f"x / y", f"y / x", f"x + y", f"x - y", f"x * {num}", f"x / {num}", f"{num} / x",
                  f"x * y * x", f"(x + y) / (x - y)", f"x.lerp(y, {w})", f"x.lerp(y, {wt})", f"y.lerp(x, {wt})",
                  f"torch.where({mask}, x, y)",
                  f"torch.where({mask}, x / y, x * y)", f"torch.where({mask}, x.log(), y.sqrt())",
                  f"x.masked_fill({mask}, {num})", f"(x * y).masked_fill({mask}, 0.0)", f"torch.nan_to_num(x * y)",
                  f"torch.nan_to_num(x, 0.0, 1.0, -1.0)", f"torch.nan_to_num(x / y, posinf=5.0)",
                  f"x.sum() * y", f"x.mean() / y", f"torch.where({mask}, x, {num})")
    if form.startswith(("x.sum()", "x.mean()")):
        # No tiny or huge addends: which of them a cancelling sum keeps
        # follows upstream's order of summation.
        x = g.leaf(shape, dt, ("0", "-0", "inf", "-inf", "nan", "1", "-1"), 0.7)
    return f"x = {x}\ny = {y}\nout = {form}"


def gen_softmax(g):
    """softmax, log_softmax and softmin over rows of -inf (whole ones too),
    inf and NaN; cross_entropy and nll_loss with -inf logits, ignored
    targets (all of them at times), class weights with zeros and label
    smoothing."""
    dt = g.dtype()
    pool = g.pick(("-inf", "-inf", "0", "1"), ("inf", "-inf", "0"), ("-inf",), ("nan", "-inf", "1"), TIES)
    if g.chance(0.5):
        shape = g.pick((4,), (2, 3), (3, 4), (2, 2, 2), (3, 1))
        x = g.leaf(shape, dt, pool, g.pick(0.5, 0.8, 1.0))
        d = g.dim(shape)
        call = g.pick(f"torch.softmax(x, {d})", f"torch.log_softmax(x, {d})", f"F.softmax(x, dim={d})",
                      f"F.log_softmax(x, {d})", f"F.softmin(x, {d})", f"x.softmax({d}) * x",
                      f"x.log_softmax({d}).exp()", f"torch.special.log_softmax(x, {d})")
        return f"x = {x}\nout = {call}"
    n, c = g.pick(2, 3, 4), g.pick(2, 3)
    m = g.leaf((n, c), dt, pool, g.pick(0.5, 0.8))
    t = [g.rng.randrange(c) for _ in range(n)]
    ign = g.pick(t[0], -100, 1) if g.chance(0.5) else None
    if ign is not None and g.chance(0.3):
        t = [ign if ign >= 0 else t[0]] * n
        ign = t[0]
    red = g.pick("'mean'", "'sum'", "'none'")
    wt = f", weight={g.leaf((c,), dt, ('0', '1', '2', '0.5'), 0.9, const=True)}" if g.chance(0.3) else ""
    ignore = f", ignore_index={ign}" if ign is not None else ""
    smooth = f", label_smoothing={g.pick(0.1, 0.5, 1.0)}" if g.chance(0.3) else ""
    call = g.pick(f"F.cross_entropy(m, I({t!r}, ({n},)){wt}{ignore}{smooth}, reduction={red})",
                  f"F.nll_loss(m, I({t!r}, ({n},)){wt}{ignore}, reduction={red})",
                  f"F.nll_loss(F.log_softmax(m, 1), I({t!r}, ({n},)){wt}{ignore}, reduction={red})")
    return f"m = {m}\nout = {call}"


def gen_norm_layers(g):
    """layer_norm over constant rows (a zero variance), batch_norm in
    training over a constant channel, with infinities and NaN, and their
    weight and bias as leaves."""
    dt = g.dtype()
    # No values near the largest: upstream's float32 statistics overflow in
    # an order (and to NaN or an infinity) of their own.
    pool = g.pick(TIES, ("1", "1", "1"), ("0", "inf", "1"), ("nan", "1"), ("tiny", "1"))
    if g.chance(0.5):
        shape = g.pick((2, 3), (3, 4), (2, 2, 2), (4, 1))
        x = g.leaf(shape, dt, pool, 0.9, ties=0.6)
        k = g.pick(1, 2) if len(shape) > 2 else 1
        ns = shape[-k:]
        w = g.leaf(ns, dt, ("0", "1", "-1", "2"), 0.8) if g.chance(0.5) else "None"
        b = g.leaf(ns, dt, ("0", "1", "-1"), 0.8) if g.chance(0.5) else "None"
        eps = g.pick("1e-5", "0.0", "1e-12", "1.0")
        return f"x = {x}\nout = F.layer_norm(x, {ns!r}, {w}, {b}, eps={eps})"
    shape = g.pick((3, 2), (4, 3), (2, 2, 3), (3, 2, 2))
    # float64: upstream's float32 batch statistics round in an order of their
    # own, and a channel of equal values magnifies that into its result.
    dt = "float64"
    x = g.leaf(shape, dt, pool, 0.9, ties=0.6)
    c = shape[1]
    w = g.leaf((c,), dt, ("0", "1", "-1", "2"), 0.8) if g.chance(0.5) else "None"
    b = g.leaf((c,), dt, ("0", "1", "-1"), 0.8) if g.chance(0.5) else "None"
    eps = g.pick("1e-5", "0.0", "1.0")
    return f"x = {x}\nout = F.batch_norm(x, None, None, {w}, {b}, training=True, eps={eps})"


def gen_avg_pool(g):
    """Average pooling over windows holding inf, -inf and NaN, with padding,
    ceil_mode, count_include_pad and divisor_override."""
    dt = g.dtype()
    pool = ("1", "0", "-inf", "inf", "nan", "2", "-0")
    if g.chance(0.5):
        x = g.leaf(g.pick((1, 6), (2, 1, 5), (1, 2, 4)), dt, pool, 0.6)
        form = g.pick("F.avg_pool1d(x, 2)", "F.avg_pool1d(x, 3, 2, 1)", "F.avg_pool1d(x, 2, 1, 1, count_include_pad=False)",
                      "F.avg_pool1d(x, 3, 2, ceil_mode=True)", "F.avg_pool1d(x, 2, 2, 1, True, False)",
                      "F.adaptive_avg_pool1d(x, 2)")
    else:
        x = g.leaf(g.pick((1, 3, 3), (1, 1, 4, 4), (2, 3, 4)), dt, pool, 0.6)
        form = g.pick("F.avg_pool2d(x, 2)", "F.avg_pool2d(x, 2, 1)", "F.avg_pool2d(x, 3, 1, 1)",
                      "F.avg_pool2d(x, 2, ceil_mode=True)", "F.avg_pool2d(x, 2, 1, 1, count_include_pad=False)",
                      "F.avg_pool2d(x, 2, divisor_override=3)", "F.adaptive_avg_pool2d(x, 2)",
                      "F.avg_pool2d(x, 3, 2, 1, True, False)")
    return f"x = {x}\nout = {form}"


def gen_embedding(g):
    """Embedding rows gathered with repeats, a padding row, gradients scaled
    by frequency; a gather by repeated indices, index_put_ accumulating over
    them, a write of a leaf at repeated positions."""
    dt = g.dtype()
    n, d = g.pick(3, 4, 5), g.pick(1, 2, 3)
    w = g.leaf((n, d), dt, ("0", "1", "inf", "nan", "-1"), 0.5)
    m = g.pick(3, 4, 6)
    idx = [g.rng.randrange(n) for _ in range(m)]
    if g.chance(0.7):
        idx[-1] = idx[0]
    ix = f"I({idx!r}, ({m},))"
    if g.chance(0.5):
        pad = f", padding_idx={g.pick(idx[0], -1, n - 1)}" if g.chance(0.5) else ""
        freq = ", scale_grad_by_freq=True" if g.chance(0.5) else ""
        return f"w = {w}\nout = F.embedding({ix}, w{pad}{freq})"
    v = g.leaf((m, d), dt, ("0", "1", "inf", "nan"), 0.4)
    form = g.pick(f"w[{ix}]", f"w[{ix}] * w[{ix}]", f"w[:, 0][{ix}]", f"w.clone().index_put_(({ix},), v, True)",
                  f"w.clone().index_put_(({ix},), v, accumulate=True) * w", f"w[{ix}].sum(0)",
                  f"(w * 1).index_put_(({ix},), v)")
    return f"w = {w}\nv = {v}\nout = {form}"


def gen_product(g):
    """Matrix products, linear, einsum and outer products whose factors hold
    zeros beside infinities and NaN."""
    dt = g.dtype()
    pool = ("0", "-0", "inf", "nan", "1", "-1")
    a = g.leaf((2, 3), dt, pool, 0.6)
    b = g.leaf((3, 2), dt, pool, 0.6, const=g.chance(0.3))
    v = g.leaf((3,), dt, pool, 0.6)
    form = g.pick("a @ b", "torch.matmul(a, b)", "F.linear(a, b.t())", "F.linear(a, b.t(), a[:, 0])",
                  "torch.einsum('ij,jk->ik', a, b)", "torch.outer(v, v)", "a @ v", "torch.outer(a[0], v)",
                  "torch.einsum('i,i->', v, v)")
    return f"a = {a}\nb = {b}\nv = {v}\nout = {form}"


def gen_served_loss(g):
    """mse_loss where input and target tie, gaussian_nll_loss with variances
    at and below eps (clamped), and with full."""
    dt = g.dtype()
    n = g.pick(3, 4)
    pool = ("0", "1", "-1", "inf", "nan", "0.5")
    a = g.leaf((n,), dt, pool, 0.6)
    b = g.leaf((n,), dt, pool, 0.6, const=g.chance(0.4), ties=0.6)
    red = g.pick("'mean'", "'sum'", "'none'")
    var = g.leaf((n,), dt, ("0", "1e-6", "1", "-0", "inf", "tiny"), 0.8)
    form = g.pick(f"F.mse_loss(a, b, reduction={red})", f"F.mse_loss(a, a, reduction={red})",
                  f"F.gaussian_nll_loss(a, b, {var}, reduction={red})",
                  f"F.gaussian_nll_loss(a, b, {var}, full=True, eps={g.pick('1e-6', '0.5', '1.0')}, reduction={red})",
                  f"F.mse_loss(a.relu(), b, reduction={red})")
    return f"a = {a}\nb = {b}\nout = {form}"


def gen_reduce(g):
    """sum and mean over infinities of both signs and NaN, whole, along dims
    and of size-1 and empty lanes."""
    dt = g.dtype()
    shape = g.pick((4,), (2, 3), (3, 1), (2, 0), (1, 1, 3))
    x = g.leaf(shape, dt, ("inf", "-inf", "nan", "big", "0"), 0.6)
    d = g.dim(shape)
    form = g.pick("x.sum()", "x.mean()", f"x.sum({d}{g.keep()})", f"x.mean({d}{g.keep()})", f"torch.sum(x, ())",
                  f"x.mean(({d},))", f"x.sum(dtype=torch.float64)", f"(x * x).mean({d})")
    return f"x = {x}\nout = {form}"


def gen_inplace(g):
    """The served maps and products in place on a copy of a leaf (and on a
    view of the copy), at their kinks; dropout at p 0 and 1."""
    shape, dt = g.pick((4,), (2, 3), (3, 2)), g.dtype()
    pool = ("0", "-0", "inf", "-inf", "nan", "1", "-1", "tiny")
    x = g.leaf(shape, dt, pool, 0.7)
    y = g.leaf(shape, dt, pool, 0.7, const=g.chance(0.3))
    target = g.pick("c", "c", "c[1:]", "c[:, :1]" if len(shape) == 2 else "c[::2]")
    op = g.pick("relu_()", "sqrt_()", "exp_()", "sigmoid_()", "tanh_()", "log_()", "rsqrt_()", "neg_()",
                "mul_(0.0)", "mul_(float('inf'))", "div_(0.0)", "add_(float('-inf'))", "square_()", "sin_()",
                "masked_fill_(c[{t}] != c[{t}], 0.0)", "clamp_(0.0)")
    if target == "c" and g.chance(0.4):
        op = g.pick("mul_(y)", "div_(y)", "add_(y)", "sub_(y)", "lerp_(y, 0.75)", "lerp_(y, 0.25)")
    op = op.replace("c[{t}]", target)
    tail = g.pick("c", "c * x", "c.sum()", "c.sum() * x")
    drop = g.pick("F.dropout(x, 0.0)", "F.dropout(x, 1.0)", "F.dropout(x * y, 1.0)", "F.dropout(x, 0.0, False)")
    if g.chance(0.15):
        return f"x = {x}\ny = {y}\nout = {drop}"
    return f"x = {x}\ny = {y}\nc = x * 1\n{target}.{op}\nout = {tail}"


def gen_soft_targets(g):
    """cross_entropy with class probabilities as targets (zeros among them)
    beside -inf and inf logits, label smoothing over them, softmax taking a
    wider dtype; batch_norm in evaluation over a zero running variance."""
    dt = g.dtype()
    n, c = g.pick(2, 3), g.pick(2, 3)
    m = g.leaf((n, c), dt, ("-inf", "0", "1", "inf", "-inf"), g.pick(0.4, 0.8))
    t = g.leaf((n, c), dt, ("0", "1", "0.5"), 1.0, const=g.chance(0.6))
    red = g.pick("'mean'", "'sum'", "'none'")
    if g.chance(0.25):
        # Row-major: over a zero running variance with eps 0 upstream's answer
        # follows the input's layout (NaN over a row-major one, as ours).
        x = g.leaf((3, c), dt, ("0", "1", "inf", "nan"), 0.6, layout="c")
        rv = g.leaf((c,), dt, ("0", "1", "-0"), 1.0, const=True)
        rm = g.leaf((c,), dt, ("0", "1", "inf"), 1.0, const=True)
        w = g.leaf((c,), dt, ("0", "1", "-1"), 0.8) if g.chance(0.5) else "None"
        return f"x = {x}\nout = F.batch_norm(x, {rm}, {rv}, {w}, None, training=False, eps={g.pick('0.0', '1e-5')})"
    form = g.pick(f"F.cross_entropy(m, t, reduction={red})", f"F.cross_entropy(m, t.softmax(1), reduction={red})",
                  f"F.cross_entropy(m, t, label_smoothing={g.pick(0.1, 1.0)}, reduction={red})",
                  f"F.softmax(m, 1, dtype=torch.float64)", f"F.log_softmax(m, 0, dtype=torch.float64)",
                  f"(t * F.log_softmax(m, 1)).sum()", f"F.cross_entropy(m, t.argmax(1), reduction={red})")
    return f"m = {m}\nt = {t}\nout = {form}"



GENERATORS = [
    # the served operators at their kinks
    (gen_chain, 22), (gen_arith, 16), (gen_softmax, 12), (gen_norm_layers, 7), (gen_avg_pool, 5),
    (gen_embedding, 8), (gen_product, 4), (gen_served_loss, 5), (gen_reduce, 5), (gen_inplace, 10),
    (gen_soft_targets, 6),
    # families our tables serve in part or refuse by name (each counted as it is served)
    (gen_extrema, 4), (gen_pair_extrema, 2), (gen_order, 3), (gen_logsumexp, 2), (gen_norms, 3), (gen_moments, 1),
    (gen_prod, 2), (gen_activation, 5), (gen_clamp, 3), (gen_where, 2), (gen_domain, 5), (gen_pow, 3),
    (gen_binary, 3), (gen_rounding, 1), (gen_index, 3), (gen_pool, 2), (gen_loss, 4),
]


def program(make, g):
    """One program of `make`'s, a sixth of them asking for second-order gradients too."""
    text = make(g)
    return "# double\n" + text if g.chance(0.16) else text


def programs(seed, count):
    return draw_programs(seed, count, [(lambda g, f=f: program(f, g), w) for f, w in GENERATORS], Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
