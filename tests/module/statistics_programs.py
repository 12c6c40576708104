"""A seeded generator of calls computing statistics and order statistics:
the moments (var, std, var_mean with every form of correction, mean and
sum with dtype=), histc over values that fall exactly on its bins' edges
and on their neighbouring floats, the extrema and their indices over ties,
NaN and signed zeros, order statistics read from sort and topk (the k-th
value, a median, a quantile's neighbours), the normalisations that take
a batch's statistics (batch_norm in training with running statistics,
layer_norm, group_norm) and the masked means; and, drawn less, the
statistics the tables leave out (quantile, cov, median, histogram,
trapezoid, ...), which refuse by name.

A program is standalone source text over selection_programs' helpers
(`leaf` and the rest) with three more kinds of values for statistics:
`const` (rows of one value no float holds exactly), `offset` (small
spreads around a large mean, where a moment cancels) and `zeros` (signed
zeros among small integers). The runner reports `out` as selection's does,
and also the largest finite magnitude among the inputs named in_* times
the depth of a pairwise sum of their count, and that depth, which set
the tolerance of the moments."""
from program_draws import draw_programs
from selection_programs import PROPERTIES, RUN_ONE, Gen as SelectionGen

# The runner: selection's helpers and its answer to a program, the
# statistics' kinds of values, and the answer followed by [the inputs'
# largest finite magnitude times the depth of a pairwise sum of their
# count, that depth].
RUNNER = PROPERTIES + RUN_ONE + r'''
_plain_draw = draw
PROGRAM_NAMES = PROGRAM_NAMES + [values]

def draw(kind, n, rng):
    if kind == "const":
        v = rng.choice([0.1, -0.3, 1.7, 1e-3, 3.3e4, 0.7])
        return [v] * n
    if kind == "offset":
        base = rng.choice([1e4, -3e3, 1e6, 255.5])
        return [base + rng.randint(-4, 4) / 8 for _ in range(n)]
    if kind == "zeros":
        return [rng.choice([0.0, -0.0, 1.0, -1.0, 0.0, -0.0]) for _ in range(n)]
    return _plain_draw(kind, n, rng)

def magnitude(ns):
    """The largest finite magnitude among the inputs named in_*, times the
    number of halvings of their count (the depth of a pairwise sum)."""
    vals, count = [], 1
    for k, v in ns.items():
        if k.startswith("in_") and isinstance(v, torch.Tensor) and not v.is_meta:
            vals += [abs(f) for f in v.detach().double().flatten().tolist() if math.isfinite(f)]
            count = max(count, v.numel())
    depth = max(1.0, math.log2(count))
    return [max(vals, default=0.0) * depth, depth]

def measured(program):
    """run's answer, and the magnitude of the inputs its set-up makes."""
    answer = run(program)
    ns = {"torch": torch, **{f.__name__: f for f in PROGRAM_NAMES}}
    try:
        set_up(program, ns)
        return answer + [magnitude(ns)]
    except Exception:
        return answer + [[0.0, 1.0]]

print(json.dumps([measured(p) for p in PROGRAMS]))
'''

FLOATS = ["float32", "float64", "float16", "bfloat16"]
INTS = ["int64", "int32", "int16", "int8", "uint8"]
SHAPES = [(), (0,), (1,), (2,), (5,), (7,), (3, 4), (4, 3), (2, 5), (1, 6), (6, 1), (2, 3, 4), (3, 0), (0, 3),
          (17,), (2, 33), (130,), (3, 70)]
# Shapes whose reductions split across threads.
BIG = [(70001,), (300, 257), (64, 3, 129)]
FLOAT_KINDS = ("normal", "ties", "nan", "edge", "halves", "const", "const", "offset", "offset", "zeros", "large", "tiny")


class Gen(SelectionGen):
    """Selection's draws, with the statistics' kinds of float values."""

    def kind(self, dtype):
        if dtype in FLOATS:
            return self.pick(*FLOAT_KINDS)
        return self.pick("ties", "count", "big" if dtype == "int64" else "ties")

    def dims(self, shape):
        """A dim argument of the list forms: an int, a tuple or list, () or None."""
        r = self.rng.random()
        if r < 0.4:
            return self.dim(shape)
        if r < 0.55:
            return self.pick((), [], None)
        rank = max(len(shape), 1)
        ds = sorted({self.rng.randrange(rank) for _ in range(self.pick(1, 2, 2, 3))})
        ds = [d - rank if self.chance(0.3) else d for d in ds]
        return tuple(ds) if self.chance(0.7) else ds


def reduced_count(shape, dims):
    """How many elements each output of a reduction over `dims` of `shape` takes."""
    if dims is None or dims in ((), []):
        n = 1
        for s in shape:
            n *= s
        return n
    rank = max(len(shape), 1)
    ds = {d % rank for d in ((dims,) if isinstance(dims, int) else dims)}
    n = 1
    for d in ds:
        n *= shape[d] if shape and d < len(shape) else 1
    return n


def gen_moments(g):
    shape = g.pick(*BIG) if g.chance(0.05) else g.shape()
    dt = g.pick(*FLOATS, "float32", "float64") if g.chance(0.92) else g.pick("int64", "bool", "int32")
    # Large values only in float64: in a narrower dtype their squares
    # overflow, and what a variance that overflows gives is listed apart.
    kind = g.kind(dt) if dt != "float64" else g.pick(*FLOAT_KINDS)
    kind = "normal" if kind == "large" and dt != "float64" else kind
    code = f"x = in_x = {g.leaf(shape, dt, kind)}\n"
    fn = g.pick("var", "std", "var", "std", "var_mean")
    dims = g.dims(shape)
    n = reduced_count(shape, dims)
    r = g.rng.random()
    if r < 0.5:
        # No correction of the count or more over a row of one inexact
        # value: its sum of squares is zero or rounding noise, and the
        # quotient by nothing is NaN or infinite accordingly.
        over = (n, n + 1, 100) if kind != "const" else ()
        corr = f", correction={g.pick(0, 1, 2, 0.5, 1.5, -1, max(n - 1, 0), *over)}"
    elif r < 0.7:
        corr = f", unbiased={g.chance(0.5)}"
    elif r < 0.75:
        corr = ", correction=None"
    else:
        corr = ""
    keep = f", keepdim={g.chance(0.5)}" if g.chance(0.5) else ""
    if "unbiased" in corr and isinstance(dims, int) and g.chance(0.3):
        return code + f"out = torch.{fn}(x, {dims}, {corr[11:]}{keep.replace(', keepdim=', ', ')})\n"
    if fn != "var_mean" and g.chance(0.35):
        return code + f"out = x.{fn}({dims!r}{corr}{keep})\n"
    return code + f"out = torch.{fn}(x, {dims!r}{corr}{keep})\n"


def gen_mean_sum(g):
    shape = g.pick(*BIG) if g.chance(0.05) else g.shape()
    dt = g.pick(*FLOATS, *FLOATS, *INTS, "bool")
    to = g.pick(*FLOATS, "int64", "int32", "bool") if g.chance(0.3) else None
    # A float converted to an integer out of that type's range converts as
    # the processor does upstream: such inputs hold small non-negative counts.
    # Large values cancel in float64 only: in a narrower dtype the partial
    # sums of +-2.5e38 overflow or swallow the rest in each library's order.
    kind = "count" if dt in FLOATS and to and to not in FLOATS else None
    if dt in FLOATS and not kind:
        kind = g.kind(dt)
        kind = "normal" if kind == "large" and dt != "float64" else kind
    code = f"x = in_x = {g.leaf(shape, dt, kind)}\n"
    # A product of thousands of floats over- and underflows in each
    # library's own order (zero times infinity, or not).
    fn = g.pick("mean", "mean", "sum", *(("prod",) if shape not in BIG else ()))
    todt = f", dtype=torch.{to}" if to else ""
    if g.chance(0.25):
        return code + f"out = torch.{fn}(x{todt})\n"
    dims = g.dims(shape) if fn != "prod" else g.dim(shape)
    keep = f", keepdim={g.chance(0.5)}" if g.chance(0.5) else ""
    return code + f"out = torch.{fn}(x, {dims!r}{keep}{todt})\n"


# Ranges of histc and how many bins they split into: bounds that are not
# sums of powers of two, so that the bins' edges fall between floats.
RANGES = [(0.0, 1.0), (0.0, 0.9), (-0.3, 0.7), (0.1, 13.3), (-17.0, 23.0), (1 / 3, 2 / 3), (-1.0, 1.0),
          (3.0, 71.0), (0.0, 0.1), (-2.5, 3.25), (100.0, 100.5), (-1e4, 1e4)]


def gen_histc_edges(g):
    dt = g.pick("float32", "float32", "float64", "float64", "float16", "bfloat16", "int64", "int32")
    bins = g.pick(1, 2, 3, 5, 7, 10, 13, 30, 100)
    # A float16 input's span times the bin count stays finite in float16:
    # past it upstream's bin of an element follows its processor's
    # conversion of an infinity to an integer.
    lo, hi = g.pick(*[r for r in RANGES if dt != "float16" or (r[1] - r[0]) * 1.5 * bins < 65504])
    # The bins' edges and their neighbouring floats (in float64, before the
    # conversion to the input's dtype), the bounds, values just outside, NaN.
    step = (hi - lo) / bins
    pool = [lo + k * step for k in range(bins + 1)]
    pool += [v * (1 + s * 2 ** -23) for v in pool[:6] for s in (1, -1)]
    pool += [lo, hi, lo - step / 2, hi + step / 2, (lo + hi) / 2]
    if dt.startswith("int"):
        pool = [float(round(v)) for v in pool]
    n = g.pick(1, 5, 12, 40)
    vals = [g.pick(*pool) for _ in range(n)]
    if dt in FLOATS and g.chance(0.15):
        vals[0] = g.pick(float("nan"), float("inf"), float("-inf"))
    text = "[" + ", ".join(repr(v) if v == v and abs(v) != float("inf") else f"float('{v}')" for v in vals) + "]"
    conv = f"torch.tensor({text}, dtype=torch.float64).to(torch.{dt})"
    if g.chance(0.2) and n > 1:
        conv += "[::2]" if g.chance(0.5) else ".flip(0)"
    code = f"x = in_x = {conv}\n"
    ranged = g.chance(0.8)
    if not ranged:
        return code + f"out = torch.histc(x, {bins})\n"
    form = g.pick("fn", "fn", "method", "method")
    if form == "method":
        return code + f"out = x.histc(bins={bins}, min={lo!r}, max={hi!r})\n"
    return code + f"out = torch.histc(x, bins={bins}, min={lo!r}, max={hi!r})\n"


def gen_extremes(g):
    shape = g.shape()
    dt = g.pick(*FLOATS, "float32", *INTS, "bool", "uint8")
    kind = g.pick("ties", "nan", "zeros", "const") if dt in FLOATS else None
    code = f"x = in_x = {g.leaf(shape, dt, kind)}\n"
    fn = g.pick("max", "min", "argmax", "argmin", "max", "min", "amax")
    keep = f", keepdim={g.chance(0.5)}" if g.chance(0.5) else ""
    if fn == "amax":
        dims = g.dims(shape)
        return code + f"out = torch.amax(x, {() if dims is None else dims!r}{keep})\n"
    if g.chance(0.2) and fn in ("max", "min"):
        # Which of equal zeros a whole-tensor max or min gives follows
        # upstream's processor (its vector maximum): read as 0.0.
        return code + f"out = torch.{fn}(x)\nblank = (None,)\nprop = lambda r: values(r + 0 if r.is_floating_point() else r)\n"
    d = g.dim(shape)
    return code + (f"out = torch.{fn}(x, {d}{keep})\n" if g.chance(0.6) else f"out = x.{fn}(dim={d}{keep})\n")


def gen_order(g):
    """Order statistics read from a stable sort or from topk: the k-th
    smallest, a median (the lower middle), a quantile's two neighbours."""
    shape = g.pick(*[s for s in SHAPES if s])
    dt = g.pick(*FLOATS, "float32", "int64", "int32", "uint8", "int16")
    kind = g.pick("ties", "nan", "zeros", "normal", "halves") if dt in FLOATS else None
    code = f"x = in_x = {g.leaf(shape, dt, kind)}\n"
    d = g.dim(shape)
    size = shape[d] if -len(shape) <= d < len(shape) else 1
    k = g.pick(0, size // 2, max(size - 1, 0), (size - 1) // 2)
    form = g.pick("sorted", "topk", "neighbours", "argsort")
    if form == "sorted":
        return code + f"out = torch.sort(x, dim={d}, stable=True).values.select({d}, {k})\n"
    if form == "argsort":
        desc = g.chance(0.5)
        return code + f"out = torch.argsort(x, dim={d}, descending={desc}, stable=True).select({d}, {k})\n"
    if form == "topk":
        return code + f"out = torch.topk(x, {k + 1}, dim={d}, largest={g.chance(0.5)}, sorted=True).values.select({d}, {k})\n"
    q = g.pick(0.0, 0.25, 0.5, 0.75, 1.0, 0.1)
    lo = int(q * (size - 1))
    hi = min(lo + 1, max(size - 1, 0))
    return code + (f"out = (lambda s: torch.stack([s.select({d}, {lo}), s.select({d}, {hi})]))"
                   f"(torch.sort(x, dim={d}, stable=True).values)\n")


def gen_normalise(g):
    """The layers that take a batch's statistics: batch_norm in training
    (its running statistics after the call too), layer_norm, group_norm."""
    fn = g.pick("batch_norm", "batch_norm", "layer_norm", "group_norm")
    dt = g.pick("float32", "float32", "float64")
    shape = g.pick((4, 3), (1, 3), (2, 3, 5), (5, 2, 2, 3), (3, 4, 1))
    # No small spreads around a large mean for group_norm: upstream's
    # channels-last kernel takes the variance as a difference of means of
    # squares, which cancels there.
    kind = g.pick("const", "offset", "normal", "ties", "zeros") if fn != "group_norm" else \
        g.pick("const", "normal", "ties", "zeros")
    code = f"x = in_x = {g.leaf(shape, dt, kind)}\n"
    # A zero eps only over rows that vary: over a constant row the result
    # divides rounding noise by its own size.
    eps = g.pick(1e-5, 1e-3, 1.0, *((0.0,) if kind in ("normal", "ties") else ()))
    if fn == "batch_norm":
        c = shape[1]
        mom = g.pick(0.1, None, 0.0, 1.0, 0.5)
        code += (f"rm = torch.zeros({c}, dtype=torch.{dt})\nrv = torch.ones({c}, dtype=torch.{dt})\n")
        return code + f"out = (torch.nn.functional.batch_norm(x, rm, rv, training=True, momentum={mom}, eps={eps}), rm, rv)\n"
    if fn == "layer_norm":
        norm = shape[-g.pick(1, min(2, len(shape))):]
        return code + f"out = torch.nn.functional.layer_norm(x, {tuple(norm)!r}, eps={eps})\n"
    groups = g.pick(1, shape[1])
    return code + f"out = torch.nn.functional.group_norm(x, {groups}, eps={eps})\n"


def gen_masked_mean(g):
    shape = g.pick((5,), (3, 4), (2, 3, 4), (0,), (4, 1))
    dt = g.pick("float32", "float64")
    code = f"x = in_x = {g.leaf(shape, dt, g.pick('normal', 'halves', 'nan', 'const'))}\n"
    code += f"m = in_m = {g.leaf(shape, 'bool', 'count')}\n"
    fn = g.pick("mean", "sum", "mean")
    if g.chance(0.3) or not shape:
        return code + f"out = torch.masked.{fn}(x, mask=m)\n"
    return code + f"out = torch.masked.{fn}(x, {g.dim(shape) % len(shape)}, mask=m, keepdim={g.chance(0.5)})\n"


# The statistics the tables leave out, over a float tensor `x` of one or
# two dims and an integer `k`: they refuse by name.
OMITTED = ["torch.quantile(x, 0.25)", "torch.quantile(x, torch.tensor([0.1, 0.9]), dim=-1, interpolation='lower')",
           "torch.nanquantile(x, 0.5, dim=0, keepdim=True, interpolation='midpoint')", "x.quantile(1.0)",
           "torch.cov(x)", "torch.cov(x, correction=0, aweights=x.abs().flatten()[:1])", "torch.corrcoef(x)",
           "torch.median(x)", "torch.nanmedian(x, 0)", "torch.mode(x, 0)", "torch.kthvalue(x, 1, 0)",
           "torch.histogram(x, 3)", "torch.histogram(x, torch.tensor([-1.0, 0.0, 1.0]), density=True)",
           "torch.bincount(k)", "torch.cummax(x, 0)", "torch.cummin(x, -1)", "torch.logcumsumexp(x, 0)",
           "torch.aminmax(x)", "torch.std_mean(x, 0, correction=2)", "torch.nanmean(x)", "torch.nansum(x, 0)",
           "torch.count_nonzero(x)", "torch.gradient(x)", "torch.trapezoid(x)", "torch.cumulative_trapezoid(x, dx=2)"]


def gen_omitted(g):
    shape = g.pick((5,), (3, 4), (2, 6))
    return (f"x = in_x = {g.leaf(shape, 'float32')}\nk = in_k = {g.leaf((4,), 'int64', 'count')}\n"
            f"out = {g.pick(*OMITTED)}\n")


def gen_wrong(g):
    """Calls upstream refuses: moments of integers, histc of bools, dims
    out of range or repeated, a batch_norm of one value per channel."""
    f = g.leaf((2, 3), "float32", "halves")
    i = g.leaf((2, 3), "int64", "count")
    b = g.leaf((3,), "bool", "count")
    return "out = " + g.pick(
        f"torch.var({i})", f"torch.std({b}, 0)", f"torch.var_mean({i}, 0)", f"torch.mean({i})",
        f"torch.mean({f}, dtype=torch.int64)", f"torch.var({f}, (0, 0))", f"torch.var({f}, 2)",
        f"torch.std({f}, correction=1, unbiased=True)", f"torch.histc({b})", f"torch.histc({f}, -1)",
        f"torch.histc({f}, 3, 1.0, 0.0)", f"torch.histc({f}, 3, 0.0, float('inf'))",
        f"torch.nn.functional.batch_norm({g.leaf((1, 3), 'float32', 'normal')}, None, None, training=True)",
        f"torch.sum({f}, (1, -1))", f"torch.argmax({g.leaf((0, 3), 'float32', 'ties')}, 0)",
        f"torch.max({g.leaf((2, 0), 'float32', 'ties')}, 1)",
    ) + "\n"


GENERATORS = [(gen_moments, 14), (gen_mean_sum, 8), (gen_histc_edges, 12), (gen_extremes, 8), (gen_order, 7),
              (gen_normalise, 6), (gen_masked_mean, 3), (gen_omitted, 3), (gen_wrong, 3)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
