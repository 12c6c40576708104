"""A seeded generator of programs that differentiate twice or three times,
and the runner both sides execute them with.

A program builds its inputs with the runner's `leaf` (values from a seeded
Python generator, the same on both sides, in a dtype and a layout), binds a
small function `f` of them made of served operators (elementwise maps at
their kinks, broadcasting binaries, reductions, products, softmax and the
normalisations, losses, activations, indexing and reshaping chains,
convolutions) and then `out` through one of the runner's ways of taking
gradients: torch.autograd.grad with create_graph=True followed by a second
(and a third) grad, backward(create_graph=True), the functional hessian,
hvp, vhp, jacobian(create_graph=True), jvp and vjp, torch.func's hessian
and jacobians, a grad through a checkpoint; first-order gradients
asked for again (no graph below them, a freed graph), roots and inputs that
do not require grad, unused inputs with allow_unused and materialize_grads,
a leaf as its own root, a seed that requires grad.

The runner reports `out` as nested [dtype, shape, strides, values] (complex
values as pairs) beside the requires_grad flag of each tensor in it, or the
exception's type and first message line."""

from program_draws import CHILD_SIDE, Draws, draw_programs

RUNNER = r'''
import json, math, random, warnings
warnings.simplefilter("ignore")
import torch
import torch.nn.functional as F
from torch.autograd import functional as AF
''' + CHILD_SIDE + r'''
EDGES = [0.0, -0.0, 1.0, -1.0, 0.5, 2.0, float("inf"), float("-inf"), float("nan")]

def draw(kind, n, rng):
    if kind == "normal":
        return [rng.gauss(0.0, 1.0) for _ in range(n)]
    if kind == "ties":
        return [float(rng.randint(-1, 1)) for _ in range(n)]
    if kind == "edge":
        return [rng.choice(EDGES) if rng.random() < 0.25 else rng.gauss(0.0, 1.0) for _ in range(n)]
    if kind == "pos":
        return [rng.uniform(0.2, 2.0) for _ in range(n)]
    if kind == "prob":
        return [rng.uniform(0.05, 0.95) for _ in range(n)]
    raise ValueError(kind)

def leaf(shape, dtype, kind, seed, layout="c", grad=True):
    """A tensor of `shape` from draw(kind) in `layout` (base_shape's c, t,
    s, e) over a dense leaf; with `grad` the leaf requires grad and the
    layout's view of it is returned."""
    rng = random.Random(seed)
    shape = tuple(shape)
    dt = getattr(torch, dtype)
    layout, dense = base_shape(shape, layout)
    n = math.prod(dense)
    if dt.is_complex:
        # From parts of its shape: a complex tensor is built whole here.
        plane = torch.float32 if dt == torch.complex64 else torch.float64
        re, im = (torch.tensor(draw(kind, n, rng), dtype=torch.float64).to(plane).reshape(dense) for _ in "ri")
        base = torch.complex(re, im)
    else:
        # Through float32: the two libraries round a float64 to float16 differently.
        base = torch.tensor(draw(kind, n, rng), dtype=torch.float64).to(torch.float32).to(dt).reshape(dense)
    if grad:
        base.requires_grad_(True)
    return laid_out(base, layout, shape)

def labels(vals, shape):
    return torch.tensor(vals, dtype=torch.int64).reshape(tuple(shape))

def cot(y, seed=7):
    """A fixed cotangent for y (its dtype and shape, detached)."""
    return leaf(y.shape, dtype_name(y), "normal", seed, grad=False)

def scalar_of(ys):
    """One real number from a tensor or a sequence of them (None skipped):
    their sums, each weighted by a fixed cotangent."""
    ys = [ys] if isinstance(ys, torch.Tensor) else [y for y in ys if y is not None]
    total = 0
    for k, y in enumerate(ys):
        w = (y * cot(y, 11 + k)).sum()
        total = total + (w.real if w.is_complex() else w)
    return total

def grad2(f, xs, third=False, **kw):
    y = f(*xs)
    g = torch.autograd.grad(y, xs, cot(y), create_graph=True, allow_unused=True)
    h = torch.autograd.grad(scalar_of(g), xs, create_graph=third, allow_unused=True, **kw)
    if not third:
        return [g, h]
    return [g, h, torch.autograd.grad(scalar_of(h), xs, allow_unused=True, **kw)]

def backward2(f, xs):
    y = f(*xs)
    y.backward(cot(y), create_graph=True)
    gs = [x.grad for x in xs]
    return [gs, torch.autograd.grad(scalar_of(gs), xs, allow_unused=True)]

def first_then_second(f, xs):
    y = f(*xs)
    g = torch.autograd.grad(y, xs, cot(y), allow_unused=True)
    try:
        again = torch.autograd.grad(scalar_of(g), xs, allow_unused=True)
    except Exception as e:
        again = refusal(e)
    return [g, again]

def again_after(f, xs, retain, create):
    """The same gradient asked for twice."""
    y = f(*xs)
    first = torch.autograd.grad(y, xs, cot(y), retain_graph=retain, create_graph=create, allow_unused=True)
    return [first, torch.autograd.grad(y, xs, cot(y), allow_unused=True)]

def unused(f, xs, create, **kw):
    spare = leaf((2,), dtype_name(xs[0]), "normal", 5)
    y = f(*xs)
    return torch.autograd.grad(y, list(xs) + [spare], cot(y), create_graph=create, **kw)

def custom(f, xs, recorded, twice):
    """f's gradient through an autograd.Function whose backward is
    torch.autograd.grad of f (under enable_grad where `recorded`), then
    (with `twice`) a second grad through the first with create_graph=True."""
    class Through(torch.autograd.Function):
        @staticmethod
        def forward(ctx, *ins):
            ctx.save_for_backward(*ins)
            with torch.no_grad():
                return f(*ins)

        @staticmethod
        def backward(ctx, g):
            ins = [x.detach().requires_grad_() for x in ctx.saved_tensors]
            with torch.enable_grad():
                y = f(*ins)
                gs = torch.autograd.grad(y, ins, g, allow_unused=True)
                return gs if not recorded else tuple(None if d is None else d * 1 for d in gs)

    y = Through.apply(*xs)
    g = torch.autograd.grad(y, xs, cot(y), allow_unused=True, create_graph=twice)
    return [g, torch.autograd.grad(scalar_of(g), xs, allow_unused=True)] if twice else g

def total(f):
    return lambda *xs: scalar_of(f(*xs))

def tell(r):
    return [nested(r, complex_pairs=True), flags(r)]

def flags(r):
    if isinstance(r, torch.Tensor):
        return r.requires_grad
    if isinstance(r, (tuple, list)):
        return [flags(x) for x in r]
    return None

def run(program):
    ns = {"torch": torch, "F": F, "AF": AF, "leaf": leaf, "labels": labels, "cot": cot, "grad2": grad2,
          "backward2": backward2, "first_then_second": first_then_second, "again_after": again_after,
          "unused": unused, "custom": custom, "total": total, "scalar_of": scalar_of}
    setup, rest = split_at_result(program)
    try:
        exec(setup, ns)
    except Exception as e:
        return harness_fault(e)
    try:
        exec(rest, ns)
        return tell(ns["out"])
    except Exception as e:
        return refusal(e)

print(json.dumps([run(p) for p in PROGRAMS]))
'''

FLOATS = ["float32", "float64", "float64"]
ODD_FLOATS = ["float16", "bfloat16"]


class Gen(Draws):
    """Draws the pieces of one program."""

    def dtype(self):
        if self.chance(0.06):
            return self.pick(*ODD_FLOATS)
        return self.pick(*FLOATS)

    def shape(self, rank=None):
        rank = self.pick(0, 1, 1, 2, 2, 2, 3) if rank is None else rank
        return tuple(self.pick(0, 1, 2, 3, 3, 4) if self.chance(0.08) else self.pick(1, 2, 3, 4)
                     for _ in range(rank))

    def leaf(self, shape, dtype, kind=None, grad=True):
        kind = kind or self.pick("normal", "normal", "ties", "edge" if self.chance(0.3) else "normal")
        layout = "c" if dtype.startswith("complex") else self.layout(shape)
        return f"leaf({tuple(shape)!r}, {dtype!r}, {kind!r}, {self.next_seed()}, {layout!r}, {grad})"


# Function bodies over a (and b, c): (body, what each input needs) by family.
# An input's need is a (rank, kind) pair; rank None is any, "same" the
# shape of a.
def unary(g):
    pw = g.pick(0, 1, 2, 3, 0.5, -1, -2, 1.5, -0.5)
    body = g.pick(
        "a.exp()", "torch.log(a)", "a.sin()", "a.cos()", "a.tanh()", "torch.sigmoid(a)", "a.sqrt()", "a.rsqrt()",
        f"a.pow({pw})", f"a ** {pw}", f"torch.pow(a, {pw})", "a.abs()", "a.neg()", "a.reciprocal()", "a.square()",
        "torch.clamp(a, -1.0, 1.0)", "a.clamp(min=0.0)", "a.clamp(max=1.0)", "torch.exp(a).log()",
        "torch.where(a > 0, a * a, a.exp())", "a.masked_fill(a < 0, 0.5) * a", "a.log1p()", "a.expm1()",
        "a.erf()", "torch.atan(a)", "a.sinh()", "a.asin()", "torch.logit(a)")
    kind = "pos" if any(w in body for w in ("log(", "sqrt", "rsqrt", "pow(0.5", "** 0.5", "1.5", "-0.5")) else \
        "prob" if any(w in body for w in ("asin", "logit")) else g.pick("normal", "ties", "edge")
    return body, [(None, kind)]


def binary(g):
    body = g.pick("a * b", "a + b", "a - b", "a / b", "a * b * a", "torch.maximum(a, b)", "torch.minimum(a, b)",
                  "torch.pow(a, b)", "a.pow(b)", "torch.atan2(a, b)", "torch.hypot(a, b)", "a * b.exp()",
                  "torch.where(a > b, a, b) * a", "torch.addcmul(a, a, b, value=0.5)", "torch.lerp(a, b, 0.25)")
    kind = "pos" if "pow" in body or "/" in body else g.pick("normal", "ties")
    return body, [(None, kind), (g.pick("same", "bcast"), kind)]


def reduction(g):
    d = g.pick(0, -1)
    body = g.pick(
        "(a * a).sum()", "(a * a).mean()", f"(a * a).sum({d})", f"(a.sin()).mean({d}, keepdim=True)", "a.prod()",
        f"a.prod({d})", "a.amax()", f"a.amax({d})", "a.amin()", f"torch.logsumexp(a, {d})", "a.norm()",
        "torch.linalg.vector_norm(a)", "torch.linalg.vector_norm(a, " + g.pick("1", "3", "float('inf')") + ")",
        "a.var()", f"a.std({d})", f"a.var({d}, correction=0)", "torch.cumsum(a, 0) * a", "a.max()",
        f"torch.cumprod(a, 0)", "a.norm(p=2) * a", "torch.dist(a, a.detach() * 0.5)")
    kind = g.pick("normal", "ties", "edge") if "prod" not in body else g.pick("normal", "ties")
    return body, [(g.pick(1, 2, 2, 3) if "(a, 0)" in body or f"({d}" in body else None, kind)]


def product(g):
    n, k, m, bt = g.pick(1, 2, 3), g.pick(1, 2, 3), g.pick(1, 2, 3), g.pick(1, 2)
    form = g.pick("mm", "matmul", "bmm", "bcast", "linear", "einsum", "vec", "mv")
    if form == "mm":
        return "torch.mm(a, b) * torch.mm(a, b)", [((n, k), "normal"), ((k, m), "normal")]
    if form == "matmul":
        return "(a @ b).tanh()", [((bt, n, k), "normal"), ((k, m), "normal")]
    if form == "bmm":
        return "torch.bmm(a, b).pow(2)", [((bt, n, k), "normal"), ((bt, k, m), "normal")]
    if form == "bcast":
        return "torch.matmul(a, b) * a.sum()", [((bt, 1, n, k), "normal"), ((2, k, m), "normal")]
    if form == "linear":
        return "F.linear(a, b, c).sigmoid()", [((n, k), "normal"), ((m, k), "normal"), ((m,), "normal")]
    if form == "einsum":
        return g.pick("torch.einsum('ij,jk->ik', a, b) ** 2", "torch.einsum('ij,jk->', a, b) * a"), \
            [((n, k), "normal"), ((k, m), "normal")]
    if form == "mv":
        return "torch.mv(a, b).exp()", [((n, k), "normal"), ((k,), "normal")]
    return "torch.dot(a, b) * a", [((k,), "normal"), ((k,), "normal")]


def normalise(g):
    body = g.pick("F.softmax(a, -1)", "F.log_softmax(a, -1)", "F.softmax(a, 0) * a",
                  "F.layer_norm(a, a.shape[-1:])", "F.layer_norm(a, a.shape[-1:], b, None)",
                  "F.group_norm(a, 1)", "F.normalize(a, dim=-1)", "F.rms_norm(a, a.shape[-1:])",
                  "torch.softmax(a * a, -1)")
    if "group_norm" in body:
        return body, [((2, 2, 3), g.pick("normal", "ties"))]
    if ", b," in body:
        return body, [((2, 3), "normal"), ((3,), "normal")]
    return body, [(g.pick(1, 2, 2, 3), g.pick("normal", "ties", "edge"))]


def loss(g):
    red = g.pick("mean", "sum", "none")
    form = g.pick("mse", "ce", "nll", "bce", "bcel", "smooth", "huber", "l1", "kl")
    if form == "ce":
        ls = g.pick(0.0, 0.0, 0.1)
        n = g.pick(1, 3)
        return (f"F.cross_entropy(a, labels({[g.rng.randrange(4) for _ in range(n)]!r}, ({n},)), "
                f"reduction={red!r}, label_smoothing={ls})"), [((n, 4), "normal")]
    if form == "nll":
        return (f"F.nll_loss(F.log_softmax(a, -1), labels({[g.rng.randrange(3) for _ in range(2)]!r}, (2,)), "
                f"reduction={red!r})"), [((2, 3), "normal")]
    if form == "bce":
        return f"F.binary_cross_entropy(a, b, reduction={red!r})", [((2, 3), "prob"), ("same", "prob")]
    if form == "bcel":
        return f"F.binary_cross_entropy_with_logits(a, b, reduction={red!r})", [((2, 3), "normal"), ("same", "prob")]
    if form == "kl":
        return f"F.kl_div(F.log_softmax(a, -1), b, reduction={red!r})", [((2, 3), "normal"), ("same", "prob")]
    fn = {"mse": "F.mse_loss", "smooth": "F.smooth_l1_loss", "huber": "F.huber_loss", "l1": "F.l1_loss"}[form]
    extra = f", beta={g.pick(1.0, 0.5)}" if form == "smooth" else f", delta={g.pick(1.0, 0.5)}" if form == "huber" else ""
    return f"{fn}(a, b, reduction={red!r}{extra})", [(None, g.pick("normal", "ties")), ("same", "ties")]


def activation(g):
    body = g.pick("F.relu(a) * a", "F.relu(a)", "F.gelu(a)", "F.gelu(a, approximate='tanh')", "F.silu(a)",
                  "F.elu(a)", "F.elu(a, alpha=0.5) * a", "F.leaky_relu(a, 0.1) * a", "F.softplus(a)",
                  f"F.softplus(a, beta=2.0, threshold={g.pick(1.0, 20.0)})", "F.hardtanh(a) * a",
                  "F.mish(a)", "F.selu(a)", "F.celu(a)", "F.hardswish(a)", "F.logsigmoid(a)", "F.softsign(a)",
                  "F.tanhshrink(a)", "F.relu6(a) * a", "F.hardsigmoid(a) * a")
    return body, [(None, g.pick("normal", "ties", "edge"))]


def indexing(g):
    form = g.pick("select", "gather", "slice", "cat", "stack", "expand", "chain", "index", "flip", "repeat")
    if form == "select":
        return "torch.index_select(a, 0, labels([1, 0, 1], (3,))) ** 3", [((2, 3), "normal")]
    if form == "gather":
        return "torch.gather(a, 1, labels([0, 2, 1, 1], (2, 2))).exp()", [((2, 3), "normal")]
    if form == "slice":
        return "a[:, 1:].sin() * a[:, :-1]", [((3, 3), "normal")]
    if form == "cat":
        return "torch.cat([a * a, b.exp()], 0)", [((2, 3), "normal"), ((1, 3), "normal")]
    if form == "stack":
        return "torch.stack([a, a * b], -1) ** 2", [((2, 3), "normal"), ("same", "normal")]
    if form == "expand":
        return "a.expand(3, 2).pow(3)", [((1, 2), "normal")]
    if form == "index":
        return "a[labels([0, 0, 1], (3,))] ** 2", [((2, 3), "normal")]
    if form == "flip":
        return "a.flip(0) * a", [((3,), "normal")]
    if form == "repeat":
        return "a.repeat(2, 1).tanh()", [((2, 2), "normal")]
    return "a.reshape(-1).view(3, 2).t().transpose(0, 1).reshape(2, 3) ** 3", [((2, 3), "normal")]


def conv(g):
    if g.chance(0.5):
        return f"F.conv1d(a, b, padding={g.pick(0, 1)}).pow(2)", [((1, 2, 5), "normal"), ((3, 2, 2), "normal")]
    return (f"F.conv2d(a, b, stride={g.pick(1, 2)}).tanh()", [((1, 2, 4, 4), "normal"), ((2, 2, 2, 2), "normal")])


def complexes(g):
    body = g.pick("(a * b).abs()", "(a * a).real", "a.exp().imag", "(a * b.conj()).abs() ** 2", "(a + b).abs()")
    return body, [((2,), "normal"), ("same", "normal")]


FAMILIES = [(unary, 8), (binary, 5), (reduction, 6), (product, 5), (normalise, 4), (loss, 5), (activation, 6),
            (indexing, 4), (conv, 2)]


def inputs(g, needs, dtype):
    """The inputs' lines and names (a, b, c) for the needs a body lists."""
    lines, first = [], None
    for name, (rank, kind) in zip("abc", needs):
        if rank == "same":
            shape = first
        elif rank == "bcast":
            # The last sizes of a's shape, some of them 1.
            shape = tuple(n if g.chance(0.5) else 1 for n in first[g.rng.randint(0, len(first)):])
        elif isinstance(rank, tuple):
            shape = rank
        else:
            shape = g.shape(rank)
        first = shape if first is None else first
        lines.append(f"{name} = {g.leaf(shape, dtype, kind)}")
    return lines, [n for n, _ in zip("abc", needs)]


def body_of(g, complex_ok=True):
    if complex_ok and g.chance(0.05):
        body, needs = complexes(g)
        return body, needs, g.pick("complex64", "complex128")
    makers = [f for f, w in FAMILIES for _ in range(w)]
    body, needs = g.pick(*makers)(g)
    return body, needs, g.dtype()


def function(g, complex_ok=True):
    """The lines making a function's inputs, their names, their list's text
    and the line binding the function `f`."""
    body, needs, dt = body_of(g, complex_ok)
    lines, names = inputs(g, needs, dt)
    return lines, names, "[" + ", ".join(names) + "]", f"f = lambda {', '.join(names)}: {body}"


def gen_second(g):
    """A gradient of a gradient (sometimes a third), or the functional forms."""
    lines, names, xs, f = function(g)
    tup = "(" + ", ".join(names) + ",)"
    way = g.pick("grad2", "grad2", "grad2", "grad3", "hessian", "hvp", "vhp", "jacobian", "jvp", "vjp_cg", "backward2",
                 "func", "checkpoint")
    if way == "grad2":
        kw = g.pick("", "", ", materialize_grads=True")
        call = f"grad2(f, {xs}{kw})"
    elif way == "grad3":
        call = f"grad2(f, {xs}, third=True)"
    elif way == "hessian":
        call = f"AF.hessian(total(f), {tup}{g.pick('', ', create_graph=True', ', strict=True')})"
    elif way in ("hvp", "vhp"):
        call = f"AF.{way}(total(f), {tup}, tuple(cot(x, 3) for x in {tup}))"
    elif way == "jacobian":
        call = f"scalar_of(AF.jacobian(f, {tup}, create_graph=True))"
        call = f"torch.autograd.grad({call}, {xs}, allow_unused=True)"
    elif way == "jvp":
        call = f"AF.jvp(f, {tup}, tuple(cot(x, 3) for x in {tup}))"
    elif way == "vjp_cg":
        call = (f"(lambda r: [r, torch.autograd.grad(scalar_of(r[1]), {xs}, allow_unused=True)])"
                f"(AF.vjp(f, {tup}, cot(f(*{xs})), create_graph=True))")
    elif way == "func":
        call = f"torch.func.{g.pick('hessian', 'jacfwd', 'jacrev')}(total(f), argnums={tuple(range(len(names)))})(*{xs})"
    elif way == "checkpoint":
        call = f"grad2(lambda *xs: torch.utils.checkpoint.checkpoint(f, *xs, use_reentrant=False), {xs})"
    else:
        call = f"backward2(f, {xs})"
    return "\n".join(lines + [f, f"out = {call}"])


def gen_first(g):
    """First-order gradients meeting what higher orders ask: a second grad
    through a gradient without a graph, the graph asked for again, vjp."""
    lines, names, xs, f = function(g)
    way = g.pick("first", "first", "again", "again_retained", "again_created", "vjp", "seed_grad", "seed_backward",
                 "custom")
    if way == "first":
        call = f"first_then_second(f, {xs})"
    elif way == "again":
        call = f"again_after(f, {xs}, None, False)"
    elif way == "again_retained":
        call = f"again_after(f, {xs}, True, False)"
    elif way == "again_created":
        call = f"again_after(f, {xs}, {g.pick(None, False)}, True)"
    elif way == "vjp":
        call = f"AF.vjp(f, tuple({xs}), cot(f(*{xs})))"
    elif way == "seed_grad":
        call = (f"(lambda y: torch.autograd.grad(y, {xs}, cot(y).requires_grad_(), allow_unused=True))"
                f"(f(*{xs}))")
    elif way == "seed_backward":
        call = f"(lambda y: [y.backward(cot(y).requires_grad_()), [x.grad for x in {xs}]])(f(*{xs}))"
    else:
        call = f"custom(f, {xs}, {g.chance(0.5)}, {g.chance(0.5)})"
    return "\n".join(lines + [f, f"out = {call}"])


# The line that marks a program upstream refuses before it differentiates.
FIRST = "# refused before differentiating"


def gen_refused(g):
    """What upstream refuses before any graph is built, with create_graph:
    a root or an input that does not require grad, an unused input, a second
    grad of a graph freed by the first."""
    lines, names, xs, f = function(g, complex_ok=False)
    form = g.pick("root", "input", "unused", "unused_ok", "unused_zero", "freed", "leaf_root", "plain_root")
    if form in ("root", "input", "plain_root"):
        lines.append(FIRST)
    if form == "root":
        call = f"(lambda y: torch.autograd.grad(y.detach(), {xs}, cot(y), create_graph=True))(f(*{xs}))"
    elif form == "input":
        call = (f"(lambda y: torch.autograd.grad(y, {xs} + [torch.ones(2)], cot(y), create_graph=True))"
                f"(f(*{xs}))")
    elif form == "unused":
        call = f"unused(f, {xs}, True)"
    elif form == "unused_ok":
        call = f"unused(f, {xs}, {g.pick(True, False)}, allow_unused=True)"
    elif form == "unused_zero":
        call = f"unused(f, {xs}, {g.pick(True, False)}, materialize_grads=True)"
    elif form == "freed":
        call = f"again_after(f, {xs}, False, True)"
    elif form == "leaf_root":
        call = f"torch.autograd.grad(a, [a], cot(a), create_graph={g.pick(True, False)})"
        lines = [lines[0].replace(", 't', ", ", 'c', ").replace(", 's', ", ", 'c', ").replace(", 'e', ", ", 'c', ")]
    else:
        call = f"torch.autograd.grad(torch.ones(()), {xs}, create_graph=True)"
    return "\n".join(lines + [f, f"out = {call}"])


GENERATORS = [(gen_second, 12), (gen_first, 6), (gen_refused, 4)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
