"""A seeded generator of small programs calling the spatial functions of
torch.nn.functional (pooling, padding, interpolation, unfold and fold, pixel
shuffles) and its normalisations, and the runner both sides execute them with.

Every program is standalone source text over the RUNNER's helpers: `leaf`
makes a tensor from values drawn by a seeded Python generator (the same on
both sides, whatever the torch build) in a given dtype and layout, `out` is
the result (a tensor or a tuple of tensors), and the runner then takes the
gradient of the first floating result with torch.autograd.grad for the
leaves that ask for one, and reports the result and each gradient as
[dtype, shape, strides, values] or the exception's type and first message
line."""

from program_draws import CHILD_SIDE, Draws, draw_programs

RUNNER = r'''
import json, math, random, warnings
warnings.simplefilter("ignore")
import torch
import torch.nn.functional as F
''' + CHILD_SIDE + r'''
EDGES = [0.0, -0.0, 1.0, -1.0, 0.5, float("inf"), float("-inf"), float("nan"), 1e30, -1e30, 3.0]

def draw(kind, n, rng):
    if kind == "normal":
        return [rng.gauss(0.0, 1.5) for _ in range(n)]
    if kind == "ties":
        return [float(rng.randint(-2, 2)) for _ in range(n)]
    if kind == "edge":
        return [rng.choice(EDGES) if rng.random() < 0.3 else rng.gauss(0.0, 2.0) for _ in range(n)]
    if kind == "nonfinite":
        return [rng.choice(EDGES[:8]) if rng.random() < 0.2 else rng.gauss(0.0, 2.0) for _ in range(n)]
    if kind == "pos":
        return [rng.uniform(0.1, 3.0) for _ in range(n)]
    if kind == "int":
        return [float(rng.randint(0, 9)) for _ in range(n)]
    raise ValueError(kind)

LEAVES = []

def leaf(shape, dtype, kind, seed, layout="c", grad=False):
    """A tensor of `shape` from draw(kind); `layout` c is contiguous, t a
    transpose of the last two dims, s a slice with step 2 of the last dim,
    e an expansion of a size-1 first dim, cl channels-last (4 or 5 dims).
    With `grad`, the dense tensor below the layout is a leaf that takes a
    gradient."""
    rng = random.Random(seed)
    shape = tuple(shape)
    dt = getattr(torch, dtype)
    layout, dense = base_shape(shape, layout)
    vals = draw(kind, math.prod(dense), rng)
    if dt.is_floating_point:
        # Through float32: the two libraries round a float64 to float16 differently.
        base = torch.tensor(vals, dtype=torch.float64).to(torch.float32).to(dt).reshape(dense)
    else:
        base = torch.tensor([0 if v != v or abs(v) > 1e9 else int(v) for v in vals], dtype=dt).reshape(dense)
    if layout == "cl":
        # The channels-last tensor itself is the leaf.
        layout, base = "c", laid_out(base, layout, shape)
    if grad and dt.is_floating_point:
        base.requires_grad_(True)
        LEAVES.append(base)
    return laid_out(base, layout, shape)

describe = in_doubles

def run(program):
    ns = {"torch": torch, "F": F, "leaf": leaf}
    return run_with_gradients(program, ns, LEAVES, describe, lambda r: leaf(r.shape, dtype_name(r), "normal", 99))

print(json.dumps([run(p) for p in PROGRAMS]))
'''

FLOATS = ["float32", "float32", "float64", "float64", "float16", "bfloat16"]
SIZES = [0, 1, 1, 2, 3, 4, 5, 5, 6, 7, 8]


class Gen(Draws):
    """Draws the pieces of one program."""

    def dtype(self, ints=0.08):
        if self.chance(ints):
            return self.pick("int64", "int32", "uint8", "bool")
        return self.pick(*FLOATS)

    def kind(self, dtype):
        if dtype not in FLOATS:
            return "int"
        return self.pick("normal", "normal", "ties", "edge", "pos")

    def layout(self, shape):
        # Views of an empty tensor step over an empty dimension otherwise
        # than upstream's, whatever operator follows: those inputs stay dense.
        if 0 in shape:
            return "c"
        if len(shape) in (4, 5) and self.chance(0.25):
            return "cl"
        if len(shape) >= 2 and self.chance(0.2):
            return "t"
        if len(shape) >= 1 and self.chance(0.15):
            return self.pick("s", "e")
        return "c"

    def leaf(self, shape, dtype, kind=None, grad=None, layouts=None):
        """`layouts`: those allowed besides the dense one (all by default)."""
        if grad is None:
            grad = dtype in FLOATS and self.chance(0.6)
        kind = kind or self.kind(dtype)
        layout = self.layout(shape)
        if layouts is not None and layout not in layouts:
            layout = "c"
        return f"leaf({tuple(shape)!r}, {dtype!r}, {kind!r}, {self.next_seed()}, {layout!r}, {grad})"

    def spatial(self, n, small=False):
        """Spatial sizes of `n` dims; rarely one of them empty."""
        sizes = [self.pick(*SIZES) if not small else self.pick(1, 2, 3, 4) for _ in range(n)]
        return [s if s or self.chance(0.4) else self.pick(3, 5) for s in sizes]

    def input_shape(self, n, small=False):
        """(N, C, *spatial) mostly, (C, *spatial) sometimes, a wrong rank rarely."""
        sp = self.spatial(n, small)
        r = self.rng.random()
        if r < 0.03:
            return tuple(sp)
        if r < 0.25:
            return (self.pick(1, 2, 3),) + tuple(sp)
        return (self.pick(1, 2, 0 if self.chance(0.1) else 1), self.pick(1, 2, 3)) + tuple(sp)

    def ints(self, n, lo, hi, scalar=0.5):
        """An int or a tuple of `n` ints in [lo, hi]."""
        if self.chance(scalar):
            return self.rng.randint(lo, hi)
        return tuple(self.rng.randint(lo, hi) for _ in range(n))


def gen_avg_pool(g):
    n = g.pick(1, 2, 2, 3)
    shape, dt = g.input_shape(n), g.dtype()
    k = g.ints(n, 1, 4)
    args = [g.leaf(shape, dt), repr(k)]
    if g.chance(0.7):
        args.append(f"stride={g.ints(n, 1, 3)!r}" if g.chance(0.85) else "stride=None")
    if g.chance(0.6):
        args.append(f"padding={g.ints(n, 0, 3)!r}")
    if g.chance(0.4):
        args.append(f"ceil_mode={g.chance(0.5)}")
    if g.chance(0.4):
        args.append(f"count_include_pad={g.chance(0.5)}")
    if n > 1 and g.chance(0.2):
        args.append(f"divisor_override={g.pick(1, 3, 0, None)}")
    return f"out = F.avg_pool{n}d({', '.join(args)})"


def gen_max_pool(g):
    n = g.pick(1, 1, 2, 2, 2, 3)
    shape, dt = g.input_shape(n), g.dtype(0.12)
    kind = "int" if dt not in FLOATS else g.pick("normal", "ties", "ties", "edge")
    k = g.ints(n, 1, 4)
    # Upstream's three-dimensional gradient writes outside its input where a
    # window lies wholly in the padding (its process ends): no gradient there.
    args = [g.leaf(shape, dt, kind, False if n == 3 else None), repr(k)]
    if g.chance(0.7):
        args.append(f"stride={g.ints(n, 1, 3)!r}")
    if g.chance(0.6):
        args.append(f"padding={g.ints(n, 0, 2)!r}")
    if g.chance(0.4):
        args.append(f"dilation={g.ints(n, 1, 3)!r}")
    if g.chance(0.4):
        args.append(f"ceil_mode={g.chance(0.5)}")
    if g.chance(0.3):
        args.append("return_indices=True")
    return f"out = F.max_pool{n}d({', '.join(args)})"


def gen_lp_pool(g):
    n = g.pick(1, 2, 2, 3)
    shape, dt = g.input_shape(n), g.pick(*FLOATS)
    p = g.pick(1, 2, 2, 3, 1.5, "float('inf')")
    args = [g.leaf(shape, dt, g.pick("pos", "normal", "ties")), str(p), repr(g.ints(n, 1, 3))]
    if g.chance(0.6):
        args.append(f"stride={g.ints(n, 1, 3)!r}")
    if g.chance(0.4):
        args.append(f"ceil_mode={g.chance(0.5)}")
    return f"out = F.lp_pool{n}d({', '.join(args)})"


def gen_adaptive(g):
    n = g.pick(1, 2, 2, 3)
    shape, dt = g.input_shape(n), g.dtype()
    kind = g.pick("avg", "avg", "max")
    sizes = [g.pick(1, 2, 3, 4, 5, 7, None if n > 1 else 2, 0 if g.chance(0.1) else 1) for _ in range(n)]
    size = sizes[0] if g.chance(0.3) and sizes[0] is not None else tuple(sizes)
    extra = ", return_indices=True" if kind == "max" and g.chance(0.3) else ""
    return f"out = F.adaptive_{kind}_pool{n}d({g.leaf(shape, dt)}, {size!r}{extra})"


def gen_pad(g):
    mode = g.pick("constant", "constant", "reflect", "replicate", "circular")
    n = g.pick(1, 2, 3)
    rank = n + g.pick(0, 1, 2, 2) if mode != "constant" else g.pick(1, 2, 3, 4, 5)
    sp = g.spatial(rank, small=mode == "reflect")
    dt = g.dtype(0.15 if mode == "constant" else 0.05)
    count = n if mode != "constant" else g.rng.randint(1, min(rank, 3))
    lo = -2 if g.chance(0.3) else 0
    pads = tuple(g.rng.randint(lo, 4) for _ in range(2 * count))
    extra = f", mode={mode!r}" if mode != "constant" or g.chance(0.3) else ""
    if mode == "constant" and g.chance(0.4):
        extra += f", value={g.pick(1.5, -2, 0.0, 7, float('nan'))!r}".replace("nan", "float('nan')")
    return f"out = F.pad({g.leaf(sp, dt)}, {pads!r}{extra})"


MODES = {1: ("nearest", "nearest-exact", "linear", "area"), 2: ("nearest", "nearest-exact", "bilinear", "bicubic", "area"),
         3: ("nearest", "nearest-exact", "trilinear", "area")}


def gen_interpolate(g):
    n = g.pick(1, 2, 2, 3)
    mode = g.pick(*MODES[n]) if g.chance(0.95) else g.pick("bilinear", "linear", "trilinear", "bicubic")
    shape = (g.pick(1, 2), g.pick(1, 2, 3)) + tuple(g.spatial(n, small=n == 3)) if g.chance(0.95) else g.input_shape(n)
    dt = g.dtype(0.05) if mode in ("nearest", "nearest-exact") else g.pick(*FLOATS)
    args = [g.leaf(shape, dt)]
    if g.chance(0.5):
        size = [g.pick(1, 2, 3, 5, 7, 8, 0 if g.chance(0.1) else 4) for _ in range(n)]
        args.append(f"size={size[0] if g.chance(0.3) else tuple(size)!r}")
    else:
        scales = [g.pick(0.5, 2.0, 1.5, 3.0, 1.0, 0.7, 2.1, 1.1, 0.3) for _ in range(n)]
        args.append(f"scale_factor={scales[0] if g.chance(0.3) else tuple(scales)!r}")
        if g.chance(0.4):
            args.append(f"recompute_scale_factor={g.chance(0.5)}")
    if g.chance(0.4) if mode in ("linear", "bilinear", "bicubic", "trilinear") else g.chance(0.05):
        args.append(f"align_corners={g.chance(0.5)}")
    if mode in ("bilinear", "bicubic") and g.chance(0.3):
        args.append("antialias=True")
    return f"out = F.interpolate({', '.join(args)}, mode={mode!r})"


def gen_unfold(g):
    shape = g.input_shape(2) if g.chance(0.9) else g.input_shape(1)
    dt = g.dtype(0.08)
    args = [g.leaf(shape, dt), repr(g.ints(2, 1, 3))]
    if g.chance(0.5):
        args.append(f"dilation={g.ints(2, 1, 2)!r}")
    if g.chance(0.5):
        args.append(f"padding={g.ints(2, 0, 2)!r}")
    if g.chance(0.5):
        args.append(f"stride={g.ints(2, 1, 3)!r}")
    return f"out = F.unfold({', '.join(args)})"


def gen_fold(g):
    out_size = (g.pick(1, 2, 3, 4, 5), g.pick(1, 2, 3, 4, 5))
    k = (g.pick(1, 2, 3), g.pick(1, 2, 3))
    d, p, s = g.ints(2, 1, 2), g.ints(2, 0, 1), g.ints(2, 1, 2)
    dd, pp, ss = ((x,) * 2 if isinstance(x, int) else x for x in (d, p, s))
    blocks = 1
    for i in range(2):
        blocks *= max((out_size[i] + 2 * pp[i] - dd[i] * (k[i] - 1) - 1) // ss[i] + 1, 0)
    c = g.pick(1, 2)
    rows, cols = c * k[0] * k[1], blocks
    if g.chance(0.1):
        cols += 1
    elif g.chance(0.05):
        rows += 1
    shape = (g.pick(1, 2), rows, cols) if g.chance(0.8) else (rows, cols)
    return (f"out = F.fold({g.leaf(shape, g.dtype(0.05))}, {out_size!r}, {k!r}, dilation={d!r}, "
            f"padding={p!r}, stride={s!r})")


def gen_pixel_shuffle(g):
    r = g.pick(1, 2, 3)
    if g.chance(0.5):
        c = g.pick(1, 2) * r * r + (1 if g.chance(0.1) else 0)
        shape = (g.pick(1, 2), c, g.pick(1, 2, 3), g.pick(1, 2, 3))[g.pick(0, 0, 0, 1):]
        return f"out = F.pixel_shuffle({g.leaf(shape, g.dtype())}, {r})"
    shape = (g.pick(1, 2), g.pick(1, 2), g.pick(1, 2) * r + (1 if g.chance(0.1) else 0), g.pick(1, 2) * r)
    return f"out = F.pixel_unshuffle({g.leaf(shape, g.dtype())}, {r})"


def gen_batch_norm(g):
    c = g.pick(1, 2, 3)
    # Three or more values per channel: two normalise to +-1, whose gradient
    # is rounding noise magnified (and rounded otherwise upstream).
    shape = (g.pick(3, 4, 0 if g.chance(0.1) else 3), c) + tuple(g.spatial(g.pick(0, 1, 2, 3), small=True))
    dt = g.pick(*FLOATS)
    training = g.pick(True, False)
    stats = g.chance(0.8) or not training
    code = ""
    args = [g.leaf(shape, dt)]
    if stats:
        sdt = dt if g.chance(0.7) else "float32"
        code += (f"rm = {g.leaf((c,), sdt, 'normal', False)}.clone()\n"
                 f"rv = {g.leaf((c,), sdt, 'pos', False)}.clone()\n")
        args += ["rm", "rv"]
    else:
        args += ["None", "None"]
    # Upstream's evaluation-mode gradient reads an expanded weight's memory
    # past its one element: the parameters are dense.
    if g.chance(0.6):
        args.append(f"weight={g.leaf((c,), dt, 'normal')}.contiguous()")
    if g.chance(0.6):
        args.append(f"bias={g.leaf((c,), dt, 'normal')}.contiguous()")
    args.append(f"training={training}")
    if g.chance(0.4):
        args.append(f"momentum={g.pick(0.1, 0.5, 0.0, 1.0)}")
    if g.chance(0.3):
        args.append(f"eps={g.pick(1e-5, 1e-3, 0.0)}")
    call = f"F.batch_norm({', '.join(args)})"
    return code + (f"out = ({call}, rm, rv)" if stats else f"out = {call}")


def gen_instance_norm(g):
    c = g.pick(1, 2, 3)
    shape = (g.pick(1, 2), c) + tuple(g.spatial(g.pick(1, 2, 3), small=True))
    dt = g.pick(*FLOATS)
    args = [g.leaf(shape, dt)]
    if g.chance(0.3):
        args += [f"running_mean=torch.zeros({c}, dtype=torch.{dt})", f"running_var=torch.ones({c}, dtype=torch.{dt})",
                 f"use_input_stats={g.chance(0.7)}"]
    if g.chance(0.5):
        args.append(f"weight={g.leaf((c,), dt, 'normal')}")
    if g.chance(0.5):
        args.append(f"bias={g.leaf((c,), dt, 'normal')}")
    return f"out = F.instance_norm({', '.join(args)})"


def gen_layer_norm(g):
    fn = g.pick("layer_norm", "layer_norm", "rms_norm")
    rank = g.pick(1, 2, 3, 4)
    shape = tuple(g.spatial(rank, small=True))
    k = g.rng.randint(1, rank) if g.chance(0.95) else 0
    # A layer of one or two elements (or of equal ones) normalises to +-1
    # or to rounding noise over sqrt(eps), whose gradient is that noise
    # magnified: layers hold three or more drawn values.
    if fn == "layer_norm" and k:
        shape = shape[:rank - 1] + (max(shape[-1], 3),)
    norm = shape[rank - k:]
    if g.chance(0.05):
        norm = tuple(s + 1 for s in norm) or (2,)
    dt = g.pick(*FLOATS)
    # Squares past the float range: upstream's answer (NaN or 0) follows the
    # order its moments kernel combines lanes in; values stay within it.
    # An expansion repeats one value.
    kinds = ("normal", "ties", "edge", "pos") if fn == "rms_norm" else ("normal", "nonfinite", "pos")
    args = [g.leaf(shape, dt, g.pick(*kinds), layouts=("t", "s", "cl")), repr(tuple(norm))]
    if g.chance(0.6):
        args.append(f"weight={g.leaf(norm, dt if g.chance(0.85) else 'float32', 'normal')}")
    if fn == "layer_norm" and g.chance(0.6):
        args.append(f"bias={g.leaf(norm, dt, 'normal')}")
    if g.chance(0.4):
        args.append(f"eps={g.pick(1e-5, 1e-2, 0.0, None if fn == 'rms_norm' else 1e-6)}")
    return f"out = F.{fn}({', '.join(args)})"


def gen_group_norm(g):
    groups = g.pick(1, 2, 3)
    c = groups * g.pick(1, 2) + (1 if g.chance(0.08) else 0)
    # A group of one element (or of equal ones) normalises to rounding noise
    # scaled by 1/sqrt(eps), which upstream's fused steps round otherwise:
    # groups hold two or more drawn values.
    shape = (g.pick(1, 2, 0 if g.chance(0.1) else 3), c) + (g.pick(2, 3), g.pick(1, 2))[:g.pick(1, 2)]
    dt = g.pick(*FLOATS)
    # Upstream's channels-last float64 gradient ends its process: no channels-last input.
    args = [g.leaf(shape, dt, g.pick("normal", "normal", "nonfinite"), layouts=("t", "s")), str(groups)]
    if g.chance(0.6):
        args.append(f"weight={g.leaf((c,), dt, 'normal')}")
    if g.chance(0.6):
        args.append(f"bias={g.leaf((c,), dt, 'normal')}")
    if g.chance(0.3):
        args.append(f"eps={g.pick(1e-5, 1e-2, 0.0)}")
    return f"out = F.group_norm({', '.join(args)})"


def gen_local_response_norm(g):
    shape = (g.pick(1, 2), g.pick(1, 3, 5)) + tuple(g.spatial(g.pick(1, 2), small=True))
    dt = g.pick(*FLOATS)
    args = [g.leaf(shape, dt), str(g.pick(1, 2, 3, 5))]
    if g.chance(0.5):
        args += [f"alpha={g.pick(1e-4, 0.5)}", f"beta={g.pick(0.75, 1.0)}", f"k={g.pick(1.0, 2.0)}"]
    return f"out = F.local_response_norm({', '.join(args)})"


def gen_normalize(g):
    rank = g.pick(1, 2, 3, 4)
    shape = tuple(g.spatial(rank, small=True))
    dt = g.pick(*FLOATS)
    args = [g.leaf(shape, dt, g.pick("normal", "ties", "edge"))]
    if g.chance(0.6):
        args.append(f"p={g.pick(1.0, 2.0, 3.0, 0.5, float('inf'))!r}".replace("inf", "float('inf')"))
    if g.chance(0.7):
        args.append(f"dim={g.rng.randint(-rank, rank - 1) if g.chance(0.95) else rank}")
    if g.chance(0.3):
        args.append(f"eps={g.pick(1e-12, 1e-3, 0.0)}")
    return f"out = F.normalize({', '.join(args)})"


def gen_bad(g):
    """Arguments upstream refuses: kernels beyond the padded input, padding
    beyond half the kernel, zero or negative sizes, wrong ranks."""
    x4 = g.leaf((1, 2, 4, 4), "float32", "normal", False)
    x3 = g.leaf((1, 2, 5), "float32", "normal", False)
    return "out = " + g.pick(
        f"F.avg_pool2d({x4}, 5)", f"F.avg_pool2d({x4}, 2, padding=2)", f"F.avg_pool2d({x4}, 0)",
        f"F.avg_pool2d({x4}, 2, stride=0)", f"F.avg_pool2d({x4}, -1)", f"F.avg_pool1d({x3}, 6)",
        f"F.avg_pool1d({x3}, 3, padding=2)", f"F.max_pool2d({x4}, 5)", f"F.max_pool2d({x4}, 2, padding=2)",
        f"F.max_pool2d({x4}, 2, dilation=0)", f"F.max_pool1d({x3}, 2, stride=0)", f"F.max_pool1d({x3}, 4, dilation=2)",
        f"F.max_pool2d({x4}, 3, padding=1, dilation=3)", f"F.max_pool2d({x4}, 2, return_indices=True, padding=2)",
        f"F.adaptive_avg_pool2d({x4}, (-1, 2))", f"F.adaptive_avg_pool1d({x3}, -2)", f"F.adaptive_max_pool2d({x4}, 0)",
        f"F.pad({x4}, (3, 3), mode='reflect')", f"F.pad({x4}, (4, 4, 1, 1), mode='reflect')",
        f"F.pad({x4}, (1, 1, 1), mode='constant')", f"F.pad({x4}, (-3, -2))", f"F.pad({x4}, (5, 5), mode='circular')",
        f"F.pad({x4}, (1, 1), mode='bogus')", f"F.pad({x3}, (1, 1, 1, 1, 1, 1), mode='replicate')",
        f"F.interpolate({x4}, size=(0, 3))", f"F.interpolate({x4}, scale_factor=-1.0)",
        f"F.interpolate({x4}, size=3, scale_factor=2.0)", f"F.interpolate({x4})",
        f"F.interpolate({x4}, size=(3, 3, 3))", f"F.interpolate({x3}, scale_factor=2.0, mode='bilinear')",
        f"F.interpolate({x4}, scale_factor=2.0, mode='nearest', align_corners=True)",
        f"F.interpolate({x4}, scale_factor=0.1, mode='bilinear')", f"F.interpolate({x4}, size=3, mode='bogus')",
        f"F.unfold({x4}, 5)", f"F.unfold({x4}, 2, stride=0)", f"F.fold({x3}, (3, 3), 2)",
        f"F.pixel_shuffle({x4}, 3)", f"F.pixel_unshuffle({x4}, 3)", f"F.pixel_shuffle({x4}, 0)",
        f"F.group_norm({x4}, 3)", f"F.group_norm({x4}, 0)", f"F.layer_norm({x4}, (3,))",
        f"F.batch_norm({x4}, None, None, training=False)",
        f"F.batch_norm({g.leaf((1, 2), 'float32', 'normal', False)}, None, None, training=True)",
        f"F.batch_norm({x4}, torch.zeros(3), torch.ones(3))", f"F.rms_norm({x4}, (5,))",
        f"F.normalize({x4}, dim=4)", f"F.local_response_norm({x3}[:, :, 0], 2)",
    )


GENERATORS = [
    (gen_avg_pool, 10), (gen_max_pool, 10), (gen_lp_pool, 3), (gen_adaptive, 7), (gen_pad, 9),
    (gen_interpolate, 14), (gen_unfold, 4), (gen_fold, 3), (gen_pixel_shuffle, 2), (gen_batch_norm, 6),
    (gen_instance_norm, 2), (gen_layer_norm, 6), (gen_group_norm, 4), (gen_local_response_norm, 2),
    (gen_normalize, 4), (gen_bad, 5),
]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
