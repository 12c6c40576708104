"""A seeded generator of small programs computing in float16 and bfloat16
across the served families (elementwise arithmetic with alpha and scalar
operands, addcmul/addcdiv/lerp, unary math, reductions, products,
normalisations, convolutions, pools, interpolation, losses, embedding_bag
and one optimizer step), and the runner both sides execute them with.

Operands are float16 or bfloat16, mixed with float32, integer and 0-dim
tensors and Python numbers for promotion; their values are drawn by a
seeded Python generator (the same on both sides) among ordinary values,
values near the dtype's largest, subnormals, NaN and the infinities, and
many small values for long sums. `out` is the result; the runner takes the
gradient of the first floating result for the leaves that ask for one and
reports the result and each gradient as [dtype, shape, strides, values]
(half values are exact as doubles) or the exception's type and message."""

from program_draws import CHILD_SIDE, Draws, draw_programs

RUNNER = r'''
import json, math, random, warnings
warnings.simplefilter("ignore")
import torch
import torch.nn.functional as F
''' + CHILD_SIDE + r'''
BIG = {"float16": 65504.0, "bfloat16": 3.3895e38, "float32": 3.4028e38}
TINY = {"float16": 6.0e-8, "bfloat16": 9.2e-41, "float32": 1.4e-45}

def draw(kind, n, rng, dtype):
    if kind == "normal":
        return [rng.gauss(0.0, 1.5) for _ in range(n)]
    if kind == "pos":
        return [rng.uniform(0.05, 4.0) for _ in range(n)]
    if kind == "small":
        return [rng.uniform(0.0005, 0.003) for _ in range(n)]
    if kind == "big":
        top = BIG.get(dtype, 1e300)
        return [rng.choice((1.0, -1.0)) * top * rng.uniform(0.3, 1.0) if rng.random() < 0.5 else rng.gauss(0.0, 2.0)
                for _ in range(n)]
    if kind == "tiny":
        t = TINY.get(dtype, 1e-310)
        return [rng.choice((1.0, -1.0)) * t * rng.randint(1, 900) if rng.random() < 0.6 else rng.gauss(0.0, 1e-3)
                for _ in range(n)]
    if kind == "edge":
        edges = [0.0, -0.0, float("inf"), float("-inf"), float("nan"), 1.0, -1.0]
        return [rng.choice(edges) if rng.random() < 0.25 else rng.gauss(0.0, 2.0) for _ in range(n)]
    if kind == "int":
        return [float(rng.randint(-5, 9)) for _ in range(n)]
    if kind == "prob":
        return [rng.uniform(0.01, 1.0) for _ in range(n)]
    raise ValueError(kind)

LEAVES = []

def leaf(shape, dtype, kind, seed, layout="c", grad=False):
    """A tensor of `shape` from draw(kind); `layout` c is contiguous, t a
    transpose of the last two dims, s a slice with step 2 of the last dim, e
    an expansion of a size-1 first dim. With `grad`, the dense tensor below
    the layout is a leaf that takes a gradient."""
    rng = random.Random(seed)
    shape = tuple(shape)
    dt = getattr(torch, dtype)
    layout, dense = base_shape(shape, layout)
    vals = draw(kind, math.prod(dense), rng, dtype)
    if dt.is_floating_point:
        # Through float32: the two libraries round a float64 to float16 differently.
        base = torch.tensor(vals, dtype=torch.float64).to(torch.float32).to(dt).reshape(dense)
    elif dt == torch.bool:
        base = torch.tensor([v > 0 for v in vals], dtype=dt).reshape(dense)
    else:
        lo, hi = (0, 255) if dt == torch.uint8 else (-128, 127)
        base = torch.tensor([0 if v != v or abs(v) > 1e9 else min(max(int(v), lo), hi) for v in vals],
                            dtype=dt).reshape(dense)
    if grad and dt.is_floating_point:
        base.requires_grad_(True)
        LEAVES.append(base)
    return laid_out(base, layout, shape)

def step(opt, params, **kw):
    """The parameters after one step of `opt` on them, each gradient that of
    sum(p * p * 0.5 + p), optimizer state from a first step taken before."""
    params = [p.detach().clone().requires_grad_(True) for p in params]
    o = getattr(torch.optim, opt)(params, **kw)
    for _ in range(2):
        o.zero_grad()
        sum((p.float() * p.float() * 0.5 + p.float()).sum() for p in params).backward()
        o.step()
    return [p.detach() for p in params]

describe = in_doubles

def run(program):
    ns = {"torch": torch, "F": F, "leaf": leaf, "step": step}
    return run_with_gradients(program, ns, LEAVES, describe, lambda r: leaf(r.shape, dtype_name(r), "normal", 99))

print(json.dumps([run(p) for p in PROGRAMS]))
'''

HALVES = ["float16", "bfloat16"]


class Gen(Draws):
    """Draws the pieces of one program."""

    def half(self):
        return self.pick(*HALVES)

    def kind(self, extra=()):
        return self.pick("normal", "normal", "normal", "pos", "big", "tiny", "edge", *extra)

    def shape(self, rank=None, small=False):
        rank = self.pick(0, 1, 1, 2, 2, 3) if rank is None else rank
        sizes = (1, 2, 3, 4, 5) if small else (0, 1, 1, 2, 3, 4, 5, 7, 9, 16)
        return tuple(self.pick(*sizes) for _ in range(rank))

    def leaf(self, shape, dtype, kind=None, grad=None, layout=None):
        if grad is None:
            grad = dtype in ("float16", "bfloat16", "float32") and self.chance(0.35)
        kind = kind or self.kind()
        layout = layout or self.layout(shape)
        return f"leaf({tuple(shape)!r}, {dtype!r}, {kind!r}, {self.next_seed()}, {layout!r}, {grad})"

    def other(self, shape, dt):
        """A second operand: the same dtype mostly, else another half, float32,
        an integer tensor, a 0-dim float32 tensor or a Python number."""
        r = self.rng.random()
        if r < 0.45:
            return self.leaf(shape, dt)
        if r < 0.55:
            return self.leaf(shape, self.pick("float16", "bfloat16", "float32"))
        if r < 0.62:
            return self.leaf(shape, self.pick("int32", "int64", "uint8", "bool"), "int", False)
        if r < 0.72:
            return self.leaf((), self.pick("float32", "float64", dt), grad=False)
        return repr(self.pick(0.1, 1.0 / 3.0, 2.5, -7, 3, 1e-4, 1e5, 70000.0, 0.5, 1e-8, float("inf")))\
            .replace("inf", "float('inf')")


def gen_binary(g):
    dt, shape = g.half(), g.shape()
    x = g.leaf(shape, dt)
    y = g.other(shape[-1:] if g.chance(0.2) else shape, dt)
    op = g.pick("add", "sub", "mul", "div", "add", "sub", "maximum", "atan2", "pow", "remainder", "hypot")
    extra = ""
    if op in ("add", "sub") and g.chance(0.6):
        extra = f", alpha={g.pick(0.1, 1.0 / 3.0, 2, -1.5, 1e-3, 3000.0)!r}"
    if op == "div" and g.chance(0.3):
        extra = f", rounding_mode={g.pick('trunc', 'floor')!r}"
    if op == "pow" and g.chance(0.5):
        y = repr(g.pick(2, 0.5, 3, -1, 2.5, -0.5))
    form = g.pick("fn", "fn", "method", "inplace", "out")
    if y.startswith("leaf") is False and op in ("maximum", "atan2", "hypot"):
        y = f"torch.tensor({y}, dtype=torch.{dt})"
    if form == "fn":
        return f"out = torch.{op}({x}, {y}{extra})"
    if form == "method":
        return f"out = {x}.{op}({y}{extra})"
    if form == "inplace":
        return f"a = {x}.detach().clone()\nout = a.{op}_({y}{extra})"
    return f"o = torch.empty(0, dtype=torch.{g.pick(dt, dt, 'float32')})\nout = torch.{op}({x}, {y}{extra}, out=o)"


def gen_pointwise3(g):
    dt, shape = g.half(), g.shape()
    a, b, c = g.leaf(shape, dt), g.leaf(shape, dt), g.leaf(shape, dt, g.pick("normal", "pos"))
    op = g.pick("addcmul", "addcdiv", "lerp")
    if op == "lerp":
        w = g.pick(repr(g.pick(0.3, 0.75, 1.0 / 3.0, 2.0)), c)
        call = f"torch.lerp({a}, {b}, {w})"
    else:
        v = f", value={g.pick(0.1, 1.0 / 3.0, -2, 1e-3, 1000.0)!r}" if g.chance(0.7) else ""
        call = f"torch.{op}({a}, {b}, {c}{v})"
    if g.chance(0.25):
        return f"o = torch.empty(0, dtype=torch.{dt})\nout = {call[:-1]}, out=o)"
    return f"out = {call}"


UNARY = ["torch.exp", "torch.log", "torch.sigmoid", "torch.tanh", "F.gelu", "F.gelu:tanh", "F.silu", "F.softplus",
         "torch.rsqrt", "torch.erf", "torch.sqrt", "torch.reciprocal", "torch.expm1", "torch.log1p", "torch.sin",
         "F.softplus:beta", "torch.exp2", "torch.log2", "F.mish", "F.elu", "F.logsigmoid", "torch.erfinv"]


def gen_unary(g):
    dt, shape = g.half(), g.shape()
    f = g.pick(*UNARY)
    kind = g.pick("normal", "pos", "big", "tiny", "edge") if f != "torch.erfinv" else "prob"
    x = g.leaf(shape, dt, kind)
    if f == "F.gelu:tanh":
        call = f"F.gelu({x}, approximate='tanh')"
    elif f == "F.softplus:beta":
        call = f"F.softplus({x}, beta={g.pick(2.0, 0.5)}, threshold={g.pick(20.0, 3.0, 1.0)})"
    else:
        call = f"{f}({x})"
    if g.chance(0.15) and f.startswith("torch."):
        return f"a = {x}.detach().clone()\nout = a.{f[6:]}_()"
    return f"out = {call}"


def gen_reduction(g):
    dt = g.half()
    long = g.chance(0.3)
    shape = (g.pick(1000, 1500, 3000),) if long else g.shape(g.pick(1, 2, 2, 3))
    kind = g.pick("small", "normal", "pos") if long else g.kind(("small",))
    x = g.leaf(shape, dt, kind)
    rank = len(shape)
    dim = g.rng.randint(-rank, rank - 1) if rank else 0
    op = g.pick("sum", "mean", "var", "std", "norm", "prod", "cumsum", "logsumexp", "softmax", "log_softmax",
                "amax", "nansum")
    if op in ("softmax", "log_softmax"):
        d = f", dtype=torch.{g.pick('float32', dt)}" if g.chance(0.3) else ""
        return f"out = F.{op}({x}, dim={dim}{d})"
    if op == "logsumexp":
        return f"out = torch.logsumexp({x}, {dim})"
    if op == "cumsum":
        d = f", dtype=torch.{g.pick('float32', 'float16', 'bfloat16')}" if g.chance(0.25) else ""
        return f"out = torch.cumsum({x}, {dim}{d})"
    if op == "prod":
        x = g.leaf(shape if not long else (12,), dt, g.pick("pos", "normal"))
        return f"out = torch.prod({x}{', ' + str(dim) if g.chance(0.5) else ''})"
    if op in ("var", "std"):
        c = f", correction={g.pick(0, 1, 2)}" if g.chance(0.4) else ""
        return f"out = torch.{op}({x}{', ' + str(dim) if g.chance(0.5) else ''}{c})"
    if op == "norm":
        return f"out = torch.linalg.vector_norm({x}, {g.pick(2, 1, 3, float('inf'))!r}".replace("inf", "float('inf')") \
            + (f", dim={dim})" if g.chance(0.5) else ")")
    args = f"{dim}, keepdim={g.chance(0.3)}" if g.chance(0.6) else ""
    if op in ("sum", "mean", "nansum") and g.chance(0.3):
        args += (", " if args else "") + f"dtype=torch.{g.pick('float32', 'float16', 'bfloat16')}"
    return f"out = torch.{op}({x}{', ' + args if args else ''})"


def gen_product(g):
    dt = g.half()
    n, k, m, b = g.pick(1, 2, 3, 5), g.pick(1, 3, 8, 64, 300), g.pick(1, 2, 4, 7), g.pick(1, 2, 3)
    kind = g.pick("normal", "normal", "small", "big", "edge")
    op = g.pick("mm", "bmm", "matmul", "linear", "addmm", "baddbmm", "mv", "dot")
    if op == "mm":
        return f"out = torch.mm({g.leaf((n, k), dt, kind)}, {g.leaf((k, m), dt, kind)})"
    if op == "bmm":
        return f"out = torch.bmm({g.leaf((b, n, k), dt, kind)}, {g.leaf((b, k, m), dt, kind)})"
    if op == "matmul":
        return f"out = torch.matmul({g.leaf((b, n, k)[g.pick(0, 1, 2):], dt, kind)}, {g.leaf((k, m), dt, kind)})"
    if op == "linear":
        bias = f", {g.leaf((m,), dt)}" if g.chance(0.6) else ""
        return f"out = F.linear({g.leaf((n, k), dt, kind)}, {g.leaf((m, k), dt, kind)}{bias})"
    if op == "mv":
        return f"out = torch.mv({g.leaf((n, k), dt, kind)}, {g.leaf((k,), dt, kind)})"
    if op == "dot":
        return f"out = torch.dot({g.leaf((k,), dt, kind)}, {g.leaf((k,), dt, kind)})"
    ba = f", beta={g.pick(0.0, 0.5, 1.0, 1.0 / 3.0, 2)!r}, alpha={g.pick(1.0, 0.1, -2, 1.0 / 3.0)!r}"
    if op == "addmm":
        return f"out = torch.addmm({g.leaf(g.pick((n, m), (m,)), dt)}, {g.leaf((n, k), dt, kind)}, " \
               f"{g.leaf((k, m), dt, kind)}{ba if g.chance(0.7) else ''})"
    return f"out = torch.baddbmm({g.leaf((b, n, m), dt)}, {g.leaf((b, n, k), dt, kind)}, " \
           f"{g.leaf((b, k, m), dt, kind)}{ba if g.chance(0.7) else ''})"


def gen_norm(g):
    dt = g.half()
    op = g.pick("layer_norm", "group_norm", "rms_norm")
    kind = g.pick("normal", "normal", "pos", "big", "small")
    affine = g.chance(0.6)
    if op == "group_norm":
        c = g.pick(2, 4, 6)
        shape = (g.pick(1, 2), c, g.pick(1, 3, 5))
        w = f", {g.leaf((c,), dt, grad=False)}, {g.leaf((c,), dt, grad=False)}" if affine else ""
        return f"out = F.group_norm({g.leaf(shape, dt, kind)}, {g.pick(1, 2)}{w})"
    shape = g.shape(g.pick(1, 2, 3), small=True) + (g.pick(3, 8, 50, 600),)
    norm = shape[-g.pick(1, 1, 2):] if len(shape) > 1 else shape
    w = f", {g.leaf(norm, dt, grad=False)}" if affine else ""
    if op == "layer_norm":
        if affine and g.chance(0.6):
            w += f", {g.leaf(norm, dt, grad=False)}"
        return f"out = F.layer_norm({g.leaf(shape, dt, kind)}, {norm!r}{w})"
    eps = f", eps={g.pick(1e-6, 1e-3)}" if g.chance(0.4) else ""
    return f"out = F.rms_norm({g.leaf(shape, dt, kind)}, {norm!r}{w}{eps})"


def gen_conv(g):
    dt = g.half()
    n = g.pick(1, 2)
    cin, cout = g.pick(1, 2, 3), g.pick(1, 2, 4)
    sp = tuple(g.pick(3, 4, 6) for _ in range(n))
    k = tuple(g.pick(1, 2, 3) for _ in range(n))
    bias = f", {g.leaf((cout,), dt)}" if g.chance(0.6) else ""
    extra = f", stride={g.pick(1, 2)}, padding={g.pick(0, 1)}" if g.chance(0.5) else ""
    kind = g.pick("normal", "normal", "big", "small")
    return f"out = F.conv{n}d({g.leaf((g.pick(1, 2), cin) + sp, dt, kind)}, {g.leaf((cout, cin) + k, dt)}{bias}{extra})"


def gen_pool(g):
    dt = g.half()
    shape = (g.pick(1, 2), g.pick(1, 3), g.pick(3, 4, 5, 7), g.pick(3, 4, 6))
    x = g.leaf(shape, dt, g.pick("normal", "big", "small", "edge"))
    op = g.pick("avg", "avg", "adaptive", "max", "interp", "interp")
    if op == "avg":
        return f"out = F.avg_pool2d({x}, {g.pick(2, 3)}, stride={g.pick(1, 2)}, padding=1, " \
               f"count_include_pad={g.chance(0.5)}, ceil_mode={g.chance(0.3)})"
    if op == "adaptive":
        return f"out = F.adaptive_avg_pool2d({x}, {g.pick(1, 2, (2, 3), 5)!r})"
    if op == "max":
        return f"out = F.max_pool2d({x}, 2)"
    mode = g.pick("nearest", "bilinear", "bicubic", "area")
    ac = f", align_corners={g.chance(0.5)}" if mode in ("bilinear", "bicubic") else ""
    size = g.pick("size=(5, 7)", "scale_factor=2.0", "size=(2, 3)", "scale_factor=1.5")
    return f"out = F.interpolate({x}, {size}, mode={mode!r}{ac})"


def gen_loss(g):
    dt = g.half()
    n, c = g.pick(1, 3, 8, 200), g.pick(2, 5)
    red = f", reduction={g.pick('mean', 'sum', 'none')!r}" if g.chance(0.6) else ""
    op = g.pick("mse", "cross_entropy", "nll", "smooth_l1", "kl_div", "l1", "huber", "bce")
    if op in ("mse", "smooth_l1", "l1", "huber"):
        name = {"mse": "mse_loss", "smooth_l1": "smooth_l1_loss", "l1": "l1_loss", "huber": "huber_loss"}[op]
        kind = g.pick("normal", "big", "small")
        beta = f", beta={g.pick(0.5, 2.0)}" if op == "smooth_l1" and g.chance(0.5) else ""
        return f"out = F.{name}({g.leaf((n,), dt, kind)}, {g.leaf((n,), dt, kind, False)}{red}{beta})"
    if op == "bce":
        return f"out = F.binary_cross_entropy({g.leaf((n,), dt, 'prob')}, {g.leaf((n,), dt, 'prob', False)}{red})"
    target = f"torch.tensor({[g.rng.randrange(c) for _ in range(n)]!r})"
    x = g.leaf((n, c), dt, g.pick("normal", "normal", "big"))
    if op == "cross_entropy":
        ls = f", label_smoothing={g.pick(0.1, 0.3)}" if g.chance(0.3) else ""
        return f"out = F.cross_entropy({x}, {target}{red}{ls})"
    if op == "nll":
        return f"out = F.nll_loss(F.log_softmax({x}, 1), {target}{red})"
    lt = f", log_target={g.chance(0.5)}"
    return f"out = F.kl_div(F.log_softmax({x}, 1), F.softmax({g.leaf((n, c), dt, grad=False)}, 1){red}{lt})"


def gen_embedding_bag(g):
    dt = g.half()
    idx = [g.rng.randrange(6) for _ in range(g.pick(4, 6))]
    mode = g.pick("sum", "mean", "max")
    w = g.leaf((6, g.pick(1, 3, 4)), dt, g.pick("normal", "big", "small"))
    psw = ""
    if mode == "sum" and g.chance(0.4):
        psw = f", per_sample_weights={g.leaf((len(idx),), dt, 'pos', False)}"
    return f"out = F.embedding_bag(torch.tensor({idx!r}), {w}, torch.tensor([0, 2]), mode={mode!r}{psw})"


def gen_optimizer(g):
    dt = g.half()
    params = ", ".join(g.leaf(g.shape(g.pick(1, 2), small=True), dt, g.pick("normal", "small", "pos"), False)
                       for _ in range(g.pick(1, 2)))
    opt = g.pick("SGD", "Adam", "AdamW")
    if opt == "SGD":
        momentum = g.pick(0.0, 0.9)
        kw = f"lr={g.pick(0.1, 0.01)}, momentum={momentum}, weight_decay={g.pick(0.0, 1e-2)}, " \
             f"nesterov={momentum > 0 and g.chance(0.4)}"
    else:
        kw = f"lr={g.pick(1e-3, 0.1)}, amsgrad={g.chance(0.5)}, weight_decay={g.pick(0.0, 1e-2)}, " \
             f"foreach={g.pick(False, None)}"
    return f"out = step({opt!r}, [{params}], {kw})"


GENERATORS = [
    (gen_binary, 20), (gen_pointwise3, 6), (gen_unary, 16), (gen_reduction, 16), (gen_product, 10),
    (gen_norm, 7), (gen_conv, 5), (gen_pool, 7), (gen_loss, 8), (gen_embedding_bag, 2), (gen_optimizer, 4),
]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
