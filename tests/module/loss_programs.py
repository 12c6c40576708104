"""A seeded generator of small programs calling the loss functions of
torch.nn.functional (and their torch.nn module forms) and the initialisers of
torch.nn.init, and the runner both sides execute them with.

Every program is standalone source text over the RUNNER's helpers: `leaf`
makes a tensor from values drawn by a seeded Python generator (the same on
both sides, whatever the torch build) in a given dtype and layout, `out` is
the result, and the runner then back-propagates through `out` (when a leaf
asks for a gradient) and reports, per program, the result and each leaf's
gradient as [dtype, shape, strides, values] or the exception's type and
first message line."""
import random

from program_draws import CHILD_SIDE, Draws

RUNNER = r'''
import json, math, random, warnings
warnings.simplefilter("ignore")
import torch
import torch.nn as nn
import torch.nn.functional as F
import torch.nn.init as init
''' + CHILD_SIDE + r'''
EDGES = [0.0, 1.0, -1.0, 0.5, float("inf"), float("-inf"), float("nan"), 1e30, -1e30, 60.0, -60.0, 1e-30]

def draw(kind, n, rng):
    if kind == "normal":
        return [rng.gauss(0.0, 1.5) for _ in range(n)]
    if kind == "prob":
        return [rng.uniform(0.02, 0.98) for _ in range(n)]
    if kind == "prob01":
        return [rng.choice([0.0, 1.0, 0.0, 1.0, 0.3, 0.999]) for _ in range(n)]
    if kind == "bits":
        return [float(rng.randint(0, 1)) for _ in range(n)]
    if kind == "sign":
        return [rng.choice([-1.0, 1.0]) for _ in range(n)]
    if kind == "pos":
        return [rng.uniform(0.05, 3.0) for _ in range(n)]
    if kind == "logits":
        return [rng.choice([-200.0, -40.0, -3.0, 0.0, 2.5, 35.0, 120.0, 1e4]) for _ in range(n)]
    if kind == "edge":
        return [rng.choice(EDGES) if rng.random() < 0.5 else rng.gauss(0.0, 2.0) for _ in range(n)]
    if kind == "logprob":
        return [math.log(rng.uniform(0.01, 1.0)) for _ in range(n)]
    if kind == "int":
        return [float(rng.randint(-3, 3)) for _ in range(n)]
    raise ValueError(kind)

LEAVES = []

def leaf(shape, dtype, kind, seed, layout="c", grad=False):
    """A tensor of `shape` whose values come from draw(kind); `layout` c is
    contiguous, t a transpose of the last two dims, e an expansion of a
    size-1 first dim, s a slice with step 2. With `grad`, the dense tensor
    below the layout is a leaf that takes a gradient."""
    rng = random.Random(seed)
    shape = tuple(shape)
    dt = getattr(torch, dtype)
    layout, dense = base_shape(shape, layout, channels_last=())
    vals = draw(kind, math.prod(dense), rng)
    if dt.is_floating_point:
        base = torch.tensor(vals, dtype=torch.float64).to(dt).reshape(dense)
    else:
        base = torch.tensor([0 if v != v or abs(v) > 1e9 else int(v) for v in vals], dtype=dt).reshape(dense)
    if grad:
        base.requires_grad_(True)
        LEAVES.append(base)
    return laid_out(base, layout, shape)

def labels(shape, classes, seed, bad=False):
    rng = random.Random(seed)
    n = 1
    for s in shape:
        n *= s
    hi = classes if bad else classes - 1
    return torch.tensor([rng.randint(0, hi) for _ in range(n)], dtype=torch.int64).reshape(tuple(shape))

def describe(r):
    return in_doubles(r, seqs=False)

def run(program):
    ns = {"torch": torch, "nn": nn, "F": F, "init": init, "leaf": leaf, "labels": labels}
    return run_with_gradients(program, ns, LEAVES, describe,
                              lambda r: leaf(r.shape, dtype_name(r), "normal", 99) if r.dim() else None,
                              first_of_seq=False, backward=True)

print(json.dumps([run(p) for p in PROGRAMS]))
'''

FLOATS = ["float64", "float64", "float32", "float32", "float16", "bfloat16"]
REDUCTIONS = ["none", "mean", "sum"]


class Gen(Draws):
    """Draws the pieces of one program."""

    def shape(self):
        return self.pick((), (0,), (5,), (3, 4), (2, 3), (2, 3, 4), (4, 1), (1, 4), (3, 0))

    def dtype(self):
        if self.chance(0.05):
            return self.pick("int64", "int32", "bool")
        return self.pick(*FLOATS)

    def layout(self, shape):
        if len(shape) >= 2 and self.chance(0.35):
            return "t"
        if len(shape) >= 1 and self.chance(0.15):
            return self.pick("e", "s")
        return "c"

    def leaf(self, shape, dtype, kind, grad=None):
        if grad is None:
            grad = dtype in ("float64", "float32", "float16", "bfloat16") and self.chance(0.6)
        return (f"leaf({tuple(shape)!r}, {dtype!r}, {kind!r}, {self.next_seed()}, "
                f"{self.layout(shape)!r}, {grad})")

    def other_shape(self, shape):
        """The same shape mostly; sometimes a broadcastable or a mismatched one."""
        r = self.rng.random()
        if r < 0.8 or not shape:
            return shape
        if r < 0.9:
            return shape[1:]
        return tuple(s + 1 for s in shape)

    def reduction(self):
        if self.chance(0.03):
            return "'avg'"
        return repr(self.pick(*REDUCTIONS))


def pointwise_pair(g, fname, xkind, ykind, extra=""):
    shape, dt = g.shape(), g.dtype()
    ydt = dt if g.chance(0.85) else g.pick(*FLOATS)
    x = g.leaf(shape, dt, xkind)
    y = g.leaf(g.other_shape(shape), ydt, ykind)
    return f"out = F.{fname}({x}, {y}, reduction={g.reduction()}{extra})"


def gen_l1(g):
    return pointwise_pair(g, "l1_loss", g.pick("normal", "edge"), "normal")


def gen_smooth_l1(g):
    return pointwise_pair(g, "smooth_l1_loss", g.pick("normal", "edge"), "normal",
                          f", beta={g.pick(1.0, 0.0, 0.5, 2.0)}")


def gen_huber(g):
    return pointwise_pair(g, "huber_loss", g.pick("normal", "edge"), "normal", f", delta={g.pick(1.0, 0.5, 2.0)}")


def gen_bce(g):
    shape, dt = g.shape(), g.dtype()
    x = g.leaf(shape, dt, g.pick("prob", "prob01"))
    t = g.leaf(g.other_shape(shape), dt, g.pick("bits", "prob", "prob01"), grad=g.chance(0.2))
    w = ""
    if g.chance(0.3):
        w = f", weight={g.leaf(shape[-1:] if g.chance(0.5) else shape, dt, 'pos', grad=False)}"
    return f"out = F.binary_cross_entropy({x}, {t}{w}, reduction={g.reduction()})"


def gen_bce_logits(g):
    shape, dt = g.shape(), g.dtype()
    x = g.leaf(shape, dt, g.pick("normal", "logits", "edge"))
    t = g.leaf(g.other_shape(shape), dt, g.pick("bits", "prob"), grad=g.chance(0.3))
    extra = ""
    if g.chance(0.3):
        extra += f", weight={g.leaf(shape[-1:] if g.chance(0.5) else shape, dt, 'pos', grad=g.chance(0.3))}"
    if g.chance(0.4):
        extra += f", pos_weight={g.leaf(shape[-1:], dt, 'pos', grad=g.chance(0.3))}"
    return f"out = F.binary_cross_entropy_with_logits({x}, {t}{extra}, reduction={g.reduction()})"


def gen_kl_div(g):
    shape, dt = g.shape(), g.dtype()
    log_target = g.chance(0.5)
    x = g.leaf(shape, dt, g.pick("logprob", "edge"))
    t = g.leaf(g.other_shape(shape), dt, "logprob" if log_target else g.pick("prob", "prob01"))
    red = g.pick("'none'", "'mean'", "'sum'", "'batchmean'")
    return f"out = F.kl_div({x}, {t}, reduction={red}, log_target={log_target})"


def gen_margin_ranking(g):
    shape, dt = g.pick((5,), (3, 4), (), (0,)), g.dtype()
    a, b = g.leaf(shape, dt, "normal"), g.leaf(g.other_shape(shape), dt, "normal")
    y = g.leaf(shape, dt, "sign", grad=g.chance(0.2))
    return f"out = F.margin_ranking_loss({a}, {b}, {y}, margin={g.pick(0.0, 0.5, 1.0)}, reduction={g.reduction()})"


def gen_triplet(g):
    shape, dt = g.pick((4, 3), (5,), (2, 6), (0, 3)), g.dtype()
    a, p, n = (g.leaf(shape, dt, g.pick("normal", "normal", "edge")) for _ in range(3))
    return (f"out = F.triplet_margin_loss({a}, {p}, {n}, margin={g.pick(1.0, 0.3)}, p={g.pick(1.0, 2.0, 3.0)}, "
            f"swap={g.pick(False, True)}, reduction={g.reduction()})")


def gen_cosine_embedding(g):
    shape, dt = g.pick((4, 3), (3,), (2, 5), (0, 3)), g.dtype()
    a, b = g.leaf(shape, dt, g.pick("normal", "edge")), g.leaf(shape, dt, "normal")
    y = g.leaf(shape[:-1], dt, "sign", grad=False)
    return f"out = F.cosine_embedding_loss({a}, {b}, {y}, margin={g.pick(0.0, 0.5, -0.2)}, reduction={g.reduction()})"


def gen_hinge_embedding(g):
    shape, dt = g.shape(), g.dtype()
    x, y = g.leaf(shape, dt, g.pick("normal", "edge")), g.leaf(g.other_shape(shape), dt, "sign", grad=g.chance(0.2))
    return f"out = F.hinge_embedding_loss({x}, {y}, margin={g.pick(1.0, 0.5, 2.0)}, reduction={g.reduction()})"


def gen_poisson(g):
    shape, dt = g.shape(), g.dtype()
    log_input = g.chance(0.5)
    x = g.leaf(shape, dt, g.pick("normal", "edge") if log_input else g.pick("pos", "prob01"))
    t = g.leaf(g.other_shape(shape), dt, g.pick("pos", "int", "prob01"), grad=g.chance(0.3))
    return (f"out = F.poisson_nll_loss({x}, {t}, log_input={log_input}, full={g.pick(False, True)}, "
            f"eps={g.pick(1e-8, 0.1)}, reduction={g.reduction()})")


def gen_gaussian(g):
    shape, dt = g.pick((4, 3), (5,), (2, 3, 2), ()), g.dtype()
    x, t = g.leaf(shape, dt, g.pick("normal", "normal", "edge")), g.leaf(shape, dt, "normal", grad=g.chance(0.3))
    vshape = g.pick(shape, shape[:-1] + (1,) if shape else shape, shape[:-1])
    v = g.leaf(vshape, dt, g.pick("pos", "pos", "prob01"))
    return (f"out = F.gaussian_nll_loss({x}, {t}, {v}, full={g.pick(False, True)}, eps={g.pick(1e-6, 0.5)}, "
            f"reduction={g.reduction()})")


def gen_soft_margin(g):
    shape, dt = g.shape(), g.dtype()
    x, y = g.leaf(shape, dt, g.pick("normal", "logits", "edge")), g.leaf(g.other_shape(shape), dt, "sign")
    return f"out = F.soft_margin_loss({x}, {y}, reduction={g.reduction()})"


def gen_multilabel_soft_margin(g):
    shape, dt = g.pick((3, 4), (2, 5), (4,), (0, 3)), g.dtype()
    x, y = g.leaf(shape, dt, g.pick("normal", "logits", "edge")), g.leaf(shape, dt, "bits")
    w = f", weight={g.leaf(shape[-1:], dt, 'pos', grad=False)}" if g.chance(0.3) else ""
    return f"out = F.multilabel_soft_margin_loss({x}, {y}{w}, reduction={g.reduction()})"


def gen_multi_margin(g):
    shape, dt = g.pick((3, 4), (2, 5), (4,), (1, 3)), g.dtype()
    x = g.leaf(shape, dt, g.pick("normal", "edge"))
    t = f"labels({shape[:-1]!r}, {shape[-1]}, {g.next_seed()}, bad={g.chance(0.05)})"
    w = f", weight={g.leaf(shape[-1:], dt, 'pos', grad=False)}" if g.chance(0.3) else ""
    return (f"out = F.multi_margin_loss({x}, {t}, p={g.pick(1, 2, 1, 3)}, margin={g.pick(1.0, 0.5)}{w}, "
            f"reduction={g.reduction()})")


def gen_cross_entropy(g):
    shape, dt = g.pick((3, 4), (2, 5), (4,), (2, 3, 2), (0, 3)), g.dtype()
    x = g.leaf(shape, dt, g.pick("normal", "logits", "normal", "edge"))
    cls = shape[1] if len(shape) > 1 else shape[0]
    if g.chance(0.3):
        t = g.leaf(shape, dt, g.pick("prob", "prob01"), grad=g.chance(0.3))
    else:
        tshape = (shape[0],) + shape[2:] if len(shape) > 1 else ()
        t = f"labels({tshape!r}, {cls}, {g.next_seed()})"
    extra = f", label_smoothing={g.pick(0.0, 0.1, 0.5, 1.0)}"
    if g.chance(0.3):
        extra += f", weight={g.leaf((cls,), dt, 'pos', grad=False)}"
    return f"out = F.cross_entropy({x}, {t}{extra}, reduction={g.reduction()})"


MODULES = {
    "l1_loss": "L1Loss", "smooth_l1_loss": "SmoothL1Loss", "huber_loss": "HuberLoss",
    "binary_cross_entropy": "BCELoss", "binary_cross_entropy_with_logits": "BCEWithLogitsLoss",
    "kl_div": "KLDivLoss", "soft_margin_loss": "SoftMarginLoss", "hinge_embedding_loss": "HingeEmbeddingLoss",
}


def gen_module_form(g):
    """A loss called through its torch.nn module."""
    shape, dt = g.pick((3, 4), (5,), ()), g.pick(*FLOATS)
    name = g.pick(*MODULES)
    kind = {"binary_cross_entropy": "prob", "kl_div": "logprob"}.get(name, "normal")
    tkind = {"binary_cross_entropy": "bits", "binary_cross_entropy_with_logits": "prob", "kl_div": "prob",
             "soft_margin_loss": "sign", "hinge_embedding_loss": "sign"}.get(name, "normal")
    red = g.pick("'none'", "'mean'", "'sum'")
    return f"out = nn.{MODULES[name]}(reduction={red})({g.leaf(shape, dt, kind)}, {g.leaf(shape, dt, tkind)})"


def gen_served_module_form(g):
    """Cross entropy, Gaussian NLL and multilabel soft margin through their modules."""
    dt, red = g.pick(*FLOATS), g.pick("'none'", "'mean'", "'sum'")
    form = g.pick("ce", "ce", "gauss", "mlsm")
    if form == "ce":
        x = g.leaf((3, 4), dt, g.pick("normal", "logits"))
        smooth, ignore = g.pick(0.0, 0.2), g.pick(-100, 1)
        return (f"out = nn.CrossEntropyLoss(reduction={red}, label_smoothing={smooth}, ignore_index={ignore})"
                f"({x}, labels((3,), 4, {g.next_seed()}))")
    if form == "gauss":
        x, t, v = g.leaf((4, 2), dt, "normal"), g.leaf((4, 2), dt, "normal"), g.leaf((4, 1), dt, "pos")
        return f"out = nn.GaussianNLLLoss(full={g.pick(False, True)}, reduction={red})({x}, {t}, {v})"
    x, y = g.leaf((3, 4), dt, g.pick("normal", "logits")), g.leaf((3, 4), dt, "bits")
    return f"out = nn.MultiLabelSoftMarginLoss(reduction={red})({x}, {y})"


INIT_SHAPES = [(4, 3), (3, 5), (6,), (), (2, 3, 3), (4, 2, 3, 3), (3, 2, 2, 2, 2), (0, 3), (5, 4)]


def gen_init(g):
    shape, dt = g.pick(*INIT_SHAPES), g.pick("float32", "float32", "float64", "float16", "bfloat16")
    form = g.pick("uniform_", "normal_", "constant_", "ones_", "zeros_", "eye_", "dirac_", "xavier_uniform_",
                  "xavier_normal_", "kaiming_uniform_", "kaiming_normal_", "trunc_normal_", "orthogonal_",
                  "kaiming_uniform_", "kaiming_normal_", "xavier_uniform_")
    args = {
        "uniform_": f", a={g.pick(-1.0, 0.0)}, b={g.pick(1.0, 3.0)}",
        "normal_": f", mean={g.pick(0.0, 2.0)}, std={g.pick(1.0, 0.1)}",
        "constant_": f", {g.pick(0.3, -2.0, 7)}",
        "dirac_": f", groups={g.pick(1, 1, 2)}",
        "xavier_uniform_": f", gain={g.pick(1.0, 2.0)}", "xavier_normal_": f", gain={g.pick(1.0, 0.5)}",
        "kaiming_uniform_": f", a={g.pick(0, 0.2, 5 ** 0.5)}, mode={g.pick('fan_in', 'fan_out')!r}, "
                            f"nonlinearity={g.pick('leaky_relu', 'relu', 'tanh', 'linear', 'selu', 'sigmoid')!r}",
        "kaiming_normal_": f", a={g.pick(0, 0.1)}, mode={g.pick('fan_in', 'fan_out')!r}, "
                           f"nonlinearity={g.pick('leaky_relu', 'relu', 'conv2d')!r}",
        "trunc_normal_": f", mean={g.pick(0.0, 0.5)}, std={g.pick(1.0, 0.2)}, a={g.pick(-2.0, -0.5)}, b={g.pick(2.0, 1.0)}",
        "orthogonal_": f", gain={g.pick(1.0, 1.5)}",
    }.get(form, "")
    seeding = f"torch.manual_seed({g.seed % 10000})"
    if form not in ("constant_", "ones_", "zeros_", "eye_", "dirac_") and g.chance(0.25):
        seeding, args = f"gen = torch.Generator().manual_seed({g.seed % 10000})", args + ", generator=gen"
    return (f"{seeding}\nw = torch.empty({shape!r}, dtype=torch.{dt})\n"
            f"r = init.{form}(w{args})\nout = w if r is w else ('not the tensor', r)")


def gen_bad(g):
    """Calls upstream refuses: integer inputs, a gradient for a target that
    has none, mismatched sizes, class indices out of range."""
    return g.pick(
        f"out = F.l1_loss({g.leaf((3,), 'int64', 'int')}, {g.leaf((3,), 'int64', 'int')})",
        f"out = F.smooth_l1_loss({g.leaf((3,), 'int64', 'int')}, {g.leaf((3,), 'float32', 'normal')})",
        f"out = F.binary_cross_entropy({g.leaf((3,), 'float32', 'prob')}, {g.leaf((4,), 'float32', 'bits')})",
        f"out = F.binary_cross_entropy({g.leaf((3,), 'float32', 'normal')}, {g.leaf((3,), 'float32', 'bits')})",
        f"out = F.binary_cross_entropy({g.leaf((3,), 'float32', 'prob', grad=True)}, "
        f"{g.leaf((3,), 'float32', 'prob', grad=True)})",
        f"out = F.binary_cross_entropy({g.leaf((3,), 'int64', 'bits')}, {g.leaf((3,), 'int64', 'bits')})",
        f"out = F.kl_div({g.leaf((3, 2), 'int64', 'int')}, {g.leaf((3, 2), 'int64', 'int')})",
        f"out = F.multi_margin_loss({g.leaf((2, 3), 'float32', 'normal')}, labels((2,), 3, {g.next_seed()}, bad=True))",
        f"out = F.multi_margin_loss({g.leaf((2, 3), 'float32', 'normal')}, labels((2,), 3, 1), p=3)",
        f"out = F.cross_entropy({g.leaf((2, 3), 'float32', 'normal')}, {g.leaf((2, 4), 'float32', 'prob')})",
        f"out = F.cross_entropy({g.leaf((2, 3), 'float32', 'normal')}, labels((2,), 3, 5), label_smoothing=1.5)",
        f"out = F.cross_entropy({g.leaf((2, 3), 'float32', 'normal')}, {g.leaf((2, 3), 'float64', 'prob')})",
        f"out = F.gaussian_nll_loss({g.leaf((2, 3), 'float32', 'normal')}, {g.leaf((2, 3), 'float32', 'normal')}, "
        f"{g.leaf((2, 3), 'float32', 'int', grad=False)})",
        f"out = F.gaussian_nll_loss({g.leaf((2, 3), 'float32', 'normal')}, {g.leaf((2, 3), 'float32', 'normal')}, "
        f"{g.leaf((3, 2), 'float32', 'pos')})",
        f"out = F.triplet_margin_loss({g.leaf((2, 3), 'float32', 'normal')}, {g.leaf((2, 4), 'float32', 'normal')}, "
        f"{g.leaf((2, 3), 'float32', 'normal')})",
        f"out = F.cosine_embedding_loss({g.leaf((2, 3), 'float32', 'normal')}, {g.leaf((2, 3), 'float32', 'normal')}, "
        f"{g.leaf((3,), 'float32', 'sign')})",
        f"out = F.margin_ranking_loss({g.leaf((3,), 'int64', 'int')}, {g.leaf((3,), 'int64', 'int')}, "
        f"{g.leaf((3,), 'int64', 'sign')})",
        f"out = F.poisson_nll_loss({g.leaf((3,), 'int64', 'int')}, {g.leaf((3,), 'int64', 'int')})",
        f"out = F.cross_entropy({g.leaf((2, 3), 'int64', 'int')}, labels((2,), 3, 5))",
        f"out = F.cross_entropy({g.leaf((2, 3), 'float32', 'normal')}, labels((2,), 3, {g.next_seed()}, bad=True))",
        f"out = F.cross_entropy({g.leaf((2, 3), 'float32', 'normal')}, labels((3,), 3, 5))",
        f"out = F.cross_entropy({g.leaf((2, 3), 'float32', 'normal')}, labels((2,), 3, 5), reduction='avg')",
        f"out = F.cross_entropy({g.leaf((2, 3), 'float32', 'normal')}, labels((2,), 3, 5), "
        f"weight={g.leaf((4,), 'float32', 'pos', grad=False)})",
        f"out = F.cross_entropy({g.leaf((2, 3), 'float32', 'normal')}, labels((2,), 3, 5), ignore_index=1, "
        f"reduction={g.reduction()})",
        f"out = F.gaussian_nll_loss({g.leaf((2, 3), 'float32', 'normal')}, {g.leaf((2, 3), 'float32', 'normal')}, "
        f"-{g.leaf((2, 3), 'float32', 'pos', grad=False)})",
        f"out = F.gaussian_nll_loss({g.leaf((2, 3), 'float32', 'normal')}, {g.leaf((2, 3), 'float32', 'normal')}, "
        f"{g.leaf((2, 3), 'float32', 'pos')}, reduction='avg')",
        f"out = F.gaussian_nll_loss({g.leaf((2, 3), 'float32', 'normal')}, {g.leaf((2, 3), 'float32', 'normal')}, "
        f"{g.leaf((2, 3), 'float32', 'pos')}.item())",
        f"out = F.gaussian_nll_loss({g.leaf((2, 3), 'int64', 'int')}, {g.leaf((2, 3), 'int64', 'int')}, "
        f"{g.leaf((2, 3), 'int64', 'int')})",
        f"out = F.multilabel_soft_margin_loss({g.leaf((2, 3), 'float32', 'normal')}, {g.leaf((2, 4), 'float32', 'bits')})",
        f"w = torch.empty(3, dtype=torch.int64)\nout = init.normal_(w)",
        f"w = torch.empty(3, dtype=torch.int64)\nout = init.trunc_normal_(w)",
        f"w = torch.empty(3, 4, dtype=torch.int32)\nout = init.xavier_uniform_(w)",
        f"w = torch.empty(3, 4)\nout = init.uniform_(w, 2.0, 1.0)",
        f"w = torch.empty(3, 4)\nout = init.orthogonal_(w[:, 0])",
        f"w = torch.empty(3, 4)\nout = init.kaiming_normal_(w, mode='fan_avg')",
        f"w = torch.empty(3, 4)\nout = init.eye_(w.t())",
        f"w = torch.empty(3)\nout = init.xavier_uniform_(w)",
        f"w = torch.empty(3, 4)\nout = init.dirac_(w)",
        f"w = torch.empty(3, 4)\nout = init.kaiming_uniform_(w, nonlinearity='bogus')",
    )


GENERATORS = [
    (gen_l1, 2), (gen_smooth_l1, 2), (gen_huber, 2), (gen_bce, 3), (gen_bce_logits, 3), (gen_kl_div, 3),
    (gen_margin_ranking, 2), (gen_triplet, 2), (gen_cosine_embedding, 2), (gen_hinge_embedding, 2),
    (gen_poisson, 2), (gen_gaussian, 8), (gen_soft_margin, 2), (gen_multilabel_soft_margin, 2),
    (gen_multi_margin, 2), (gen_cross_entropy, 12), (gen_module_form, 2), (gen_served_module_form, 4), (gen_init, 16),
    (gen_bad, 5),
]


def programs(seed, count):
    rng = random.Random(seed)
    makers = [f for f, w in GENERATORS for _ in range(w)]
    return [rng.choice(makers)(Gen(rng)) for _ in range(count)]


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
