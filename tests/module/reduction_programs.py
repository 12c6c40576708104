"""A seeded generator of calls to the reductions (sum, prod, mean, nansum,
nanmean, var, std, var_mean, std_mean, the vector norms, logsumexp, amax,
amin, aminmax, max, min, argmax, argmin, all, any, count_nonzero, the
running sums, products and extrema, logcumsumexp, median, nanmedian, mode)
as functions, methods and out= forms, with their gradients.

A program is standalone source text over index_programs' runner (and so
selection_programs' LEAVES): `leaf` makes a tensor in a dtype and layout
from seeded values, the program binds `out`, tensors named `in_*` must be
left as they were, and a program that binds `wrt` also has the gradients of
`out` with respect to those tensors compared (a fixed cotangent of halves).
classify() tells the class of two such answers, values within a few units
in the last place of their dtype."""

import index_programs
from program_draws import draw_programs, gradients_kind, refusal_kind, size1_strides_only as strides_only, values_close

# The programs run on index_programs' runner.
script = index_programs.script

FLOATS = ["float32", "float64", "float16", "bfloat16"]
INTS = ["uint8", "int8", "int16", "int32", "int64"]
ALL = FLOATS + ["float32", "float64"] + INTS + ["int64", "bool", "complex64"]
SHAPES = [(), (0,), (1,), (5,), (3, 4), (4, 3), (2, 5), (2, 3, 4), (3, 0), (0, 3), (2, 1, 3), (17,), (2, 33),
          (130,), (1, 6), (6, 1), (3, 70), (2, 3, 1, 4)]
GRAD_SHAPES = [(), (1,), (5,), (3, 4), (4, 3), (2, 3, 4), (0,), (3, 0), (1, 6), (6, 1), (17,)]


class Gen(index_programs.Gen):
    """Draws the pieces of one program: index_programs' leaves (transposed,
    stepped and expanded layouts; views of empty tensors stay dense) and
    dims, with the kinds of values and dtypes of the reductions."""

    def shape(self, shapes=SHAPES):
        return self.pick(*shapes)

    def dtype(self, complex_=True):
        dt = self.pick(*ALL)
        return "float32" if dt == "complex64" and not complex_ else dt

    def kind(self, dtype):
        if dtype in FLOATS:
            return self.pick("normal", "normal", "halves", "ties", "edge", "nan", "large", "tiny")
        if dtype.startswith("complex"):
            return self.pick("halves", "ties")
        return self.pick("ties", "count", "big")

    def leaf(self, shape, dtype, kind=None, grad=False):
        return super().leaf(shape, dtype, kind or self.kind(dtype), grad)

    def dims(self, rank):
        """A dim argument of the list forms: an int, a tuple (repeated or
        out of range rarely), a list, () or None."""
        r = self.rng.random()
        if r < 0.35:
            return self.dim(rank)
        if r < 0.45:
            return self.pick((), [], None)
        k = self.pick(1, 2, 2, 3)
        ds = [self.dim(rank) for _ in range(k)]
        if self.chance(0.9):
            seen, ds = ds, []
            for d in seen:
                if d % max(rank, 1) not in [e % max(rank, 1) for e in ds]:
                    ds.append(d)
        return tuple(ds) if self.chance(0.7) else list(ds)

    def keep(self):
        return f", keepdim={self.chance(0.5)}" if self.chance(0.6) else ""

    def to_dtype(self, p=0.3):
        """A dtype= argument, or none."""
        if not self.chance(p):
            return ""
        return f", dtype=torch.{self.pick(*FLOATS, *INTS, 'int64', 'float64', 'bool', 'complex64')}"


def head(g, dt=None, shape=None, kind=None, to=""):
    """The input `x`. A float input converted to an integer dtype (`to`)
    holds finite values in its range (none negative for uint8): upstream's
    conversion of the others follows the processor."""
    shape = g.shape() if shape is None else shape
    dt = dt or g.dtype()
    if dt in FLOATS and any(f"torch.{i}" in to for i in INTS + ["bool"]):
        kind = g.pick("normal", "halves", "ties", "count") if "uint8" not in to else "count"
    return shape, dt, f"x = in_x = {g.leaf(shape, dt, kind)}\n"


def dims_text(g, shape):
    d = g.dims(len(shape))
    return "" if d is None and g.chance(0.5) else f", {d!r}" if g.chance(0.5) else f", dim={d!r}"


def gen_sum(g):
    fn = g.pick("sum", "sum", "sum", "mean", "mean", "nansum", "nanmean")
    to = g.to_dtype(0.35)
    shape, dt, code = head(g, to=to)
    if g.chance(0.25):
        return code + f"out = {g.pick('torch.' + fn + '(x', 'x.' + fn + '(')}{to})\n".replace("(, ", "(")
    dims = dims_text(g, shape)
    call = f"torch.{fn}(x{dims}{g.keep()}{to})" if g.chance(0.6) else f"x.{fn}({dims[2:]}{g.keep()}{to})"
    return code + f"out = {call}\n".replace("(, ", "(")


def gen_prod(g):
    to = g.to_dtype(0.35)
    shape, dt, code = head(g, to=to)
    r = g.rng.random()
    if r < 0.3:
        return code + f"out = torch.prod(x{to})\n"
    d = g.dim(len(shape)) if g.chance(0.92) else g.pick((0,), None, (0, 1))
    if r < 0.65:
        return code + f"out = torch.prod(x, {d!r}{g.keep()}{to})\n"
    return code + f"out = x.prod(dim={d!r}{g.keep()}{to})\n"


def correction(g):
    r = g.rng.random()
    if r < 0.25:
        return ""
    if r < 0.45:
        return f", unbiased={g.chance(0.5)}"
    return f", correction={g.pick(0, 1, 1, 2, 5, 0.5, -1, 100, 1.5)}"


def gen_variance(g):
    shape, dt, code = head(g, g.pick(*FLOATS, "float32", "float64") if g.chance(0.9) else g.dtype())
    fn = g.pick("var", "std", "var", "std", "var_mean", "std_mean")
    corr = correction(g)
    if g.chance(0.2) and "correction" not in corr:
        unb = corr.replace(", unbiased=", ", ") if corr else ""
        return code + f"out = {g.pick('torch.' + fn + '(x', 'x.' + fn + '(')}{unb})\n".replace("(, ", "(")
    dims = dims_text(g, shape)
    if "unbiased" in corr and not dims:
        dims = f", {g.dim(len(shape))}"
    if fn.endswith("_mean") or g.chance(0.6):
        return code + f"out = torch.{fn}(x{dims}{corr}{g.keep()})\n"
    return code + f"out = x.{fn}({dims[2:]}{corr}{g.keep()})\n".replace("(, ", "(")


ORDS = ["2", "1", "0", "float('inf')", "-float('inf')", "0.5", "3", "-1", "-2", "1.5", "-0.5", "2.0"]


def gen_norm(g):
    shape = g.shape()
    dt = g.pick(*FLOATS, "float32", "float64") if g.chance(0.85) else g.dtype()
    kind = g.pick("normal", "halves", "ties", "edge", "nan", "large", "tiny") if dt in FLOATS else None
    code = f"x = in_x = {g.leaf(shape, dt, kind)}\n"
    o = g.pick(*ORDS)
    form = g.pick("vector_norm", "vector_norm", "vector_norm", "norm", "norm", "method", "linalg_norm")
    if form == "vector_norm":
        args = [o] if g.chance(0.5) else [f"ord={o}"]
        if g.chance(0.6):
            args.append(f"dim={g.dims(len(shape))!r}")
        to = g.to_dtype(0.2)
        return code + f"out = torch.linalg.vector_norm(x, {', '.join(args)}{g.keep()}{to})\n"
    if form == "linalg_norm":
        d = g.dim(len(shape))
        return code + f"out = torch.linalg.norm(x, {o}, dim={d}{g.keep()})\n"
    if form == "norm":
        args = [f"p={o}"] if g.chance(0.7) else [g.pick("'fro'", "'nuc'", "None")]
        if g.chance(0.6):
            args.append(f"dim={g.dims(len(shape))!r}")
        return code + f"out = torch.norm(x, {', '.join(args)}{g.keep()})\n"
    return code + f"out = x.norm({o if g.chance(0.7) else ''})\n"


def gen_logsumexp(g):
    shape = g.shape()
    dt = g.pick(*FLOATS, "float32") if g.chance(0.85) else g.dtype()
    code = f"x = in_x = {g.leaf(shape, dt, g.pick('normal', 'halves', 'edge', 'nan', 'large') if dt in FLOATS else None)}\n"
    d = g.dims(len(shape))
    if d is None:
        d = ()
    if g.chance(0.5):
        return code + f"out = torch.logsumexp(x, {d!r}{g.keep()})\n"
    return code + f"out = x.logsumexp(dim={d!r}{g.keep()})\n"


def gen_extrema(g):
    shape, dt, code = head(g, g.dtype(complex_=g.chance(0.1)))
    fn = g.pick("amax", "amin", "amax", "max", "min", "max", "argmax", "argmin", "aminmax")
    r = g.rng.random()
    if r < 0.25:
        return code + f"out = {g.pick('torch.' + fn + '(x', 'x.' + fn + '(')})\n"
    if fn in ("amax", "amin"):
        d = g.dims(len(shape))
        if d is None:
            d = ()
        return code + f"out = torch.{fn}(x, {d!r}{g.keep()})\n" if r < 0.6 else code + f"out = x.{fn}({d!r}{g.keep()})\n"
    d = g.dim(len(shape))
    if fn == "aminmax":
        return code + f"out = torch.aminmax(x, dim={d}{g.keep()})\n"
    return code + (f"out = torch.{fn}(x, {d}{g.keep()})\n" if r < 0.6 else f"out = x.{fn}(dim={d}{g.keep()})\n")


def gen_logical(g):
    shape, dt, code = head(g)
    fn = g.pick("all", "any")
    r = g.rng.random()
    if r < 0.25:
        return code + f"out = {g.pick('torch.' + fn + '(x', 'x.' + fn + '(')})\n"
    if r < 0.6:
        return code + f"out = torch.{fn}(x, {g.dim(len(shape))}{g.keep()})\n"
    return code + f"out = x.{fn}(dim={g.dims(len(shape))!r}{g.keep()})\n"


def gen_count_nonzero(g):
    shape, dt, code = head(g)
    if g.chance(0.3):
        return code + "out = torch.count_nonzero(x)\n"
    d = g.dims(len(shape))
    return code + f"out = torch.count_nonzero(x, {d!r})\n"


def gen_running(g):
    fn = g.pick("cumsum", "cumsum", "cumprod", "cummax", "cummin", "logcumsumexp")
    to = g.to_dtype(0.3) if fn in ("cumsum", "cumprod") else ""
    shape, dt, code = head(g, g.dtype(complex_=False), to=to)
    d = g.dim(len(shape))
    return code + (f"out = torch.{fn}(x, {d}{to})\n" if g.chance(0.6) else f"out = x.{fn}(dim={d}{to})\n")


def gen_median(g):
    shape, dt, code = head(g, g.dtype(complex_=False))
    fn = g.pick("median", "nanmedian", "mode")
    if g.chance(0.3):
        return code + f"out = torch.{fn}(x)\n"
    d = g.dim(len(shape))
    code += f"out = torch.{fn}(x, {d}{g.keep()})\n"
    # Which of equal elements names the index is left open upstream.
    return code + "out = out[0] if isinstance(out, tuple) else out\n"


def gen_out(g):
    """A result written into a given tensor: of the right dtype and shape,
    of another shape (resized), of another dtype, or non-contiguous."""
    shape, dt, code = head(g, g.pick(*FLOATS, "float32", "int64", "int32", "bool", "uint8"))
    form = g.pick("sum", "sum", "mean", "mean_all", "argmax", "all", "any", "cumsum", "vector_norm", "amax",
                  "prod", "max", "logsumexp", "var")
    rank = len(shape)
    d = g.dim(rank)
    kind = g.pick("fresh", "fresh", "resize", "dtype", "strided", "zero-dim")
    if form in ("sum", "mean", "vector_norm", "all", "any", "amax", "logsumexp", "var") and g.chance(0.3):
        d = tuple({g.dim(rank) for _ in range(2)})
    float_result = dt in FLOATS or form in ("mean", "mean_all", "vector_norm", "logsumexp", "var")
    want = {"argmax": "int64", "all": "bool", "any": "bool"}.get(form, dt if float_result else "int64")
    if form in ("amax", "max") or (form in ("all", "any") and dt == "uint8"):
        want = dt
    if kind == "dtype":
        want = g.pick("float64", "int32", "float16", "int64", "bool", "float32")
    if kind == "strided":
        o = f"torch.zeros((5, 2, 6), dtype=torch.{want})[:, 1, ::2]"
    elif kind == "zero-dim":
        o = f"torch.zeros((), dtype=torch.{want})"
    else:
        o = f"torch.empty({g.pick((0,), (1,), (2, 7)) if kind == 'resize' else (0,)!r}, dtype=torch.{want})"
    keep = g.keep()
    to = g.to_dtype(0.25) if form in ("sum", "mean", "mean_all", "cumsum", "vector_norm", "prod") else ""
    if dt in FLOATS and any(f"torch.{i}" in to for i in INTS + ["bool"]):
        code = f"x = in_x = {g.leaf(shape, dt, 'count' if 'uint8' in to else 'halves')}\n"
    code += f"o = {o}\n"
    call = {
        "sum": f"torch.sum(x, {d!r}{keep}{to}, out=o)", "mean": f"torch.mean(x, {d!r}{keep}{to}, out=o)",
        "mean_all": f"torch.mean(x{to}, out=o)", "argmax": f"torch.argmax(x, {d}{keep}, out=o)",
        "all": f"torch.all(x, {d!r}{keep}, out=o)", "any": f"torch.any(x, {d!r}{keep}, out=o)",
        "cumsum": f"torch.cumsum(x, {d}{to}, out=o)", "vector_norm": f"torch.linalg.vector_norm(x, 2, {d!r}{keep}{to}, out=o)",
        "amax": f"torch.amax(x, {d!r}{keep}, out=o)", "prod": f"torch.prod(x, {d}{keep}{to}, out=o)",
        "max": f"torch.max(x, {d}{keep}, out=(o, torch.empty(0, dtype=torch.int64)))[0]",
        "logsumexp": f"torch.logsumexp(x, {d!r}{keep}, out=o)", "var": f"torch.var(x, {d!r}{keep}, out=o)"}[form]
    return code + f"r = {call}\nout = (r is o, o)\n"


def gen_grad(g):
    """Gradients of the float reductions, with ties (split or picked),
    zeros (norms and products at zero), constant rows (std) and NaN."""
    shape = g.shape(GRAD_SHAPES)
    dt = g.pick("float32", "float64", "float64")
    kind = g.pick("normal", "halves", "ties", "ties", "count", "edge", "nan")
    code = f"x = in_x = {g.leaf(shape, dt, kind, grad=True)}\n"
    rank = len(shape)
    d = g.dim(rank) if g.chance(0.95) else 0
    ds = g.dims(rank)
    fn = g.pick("sum", "mean", "prod", "prod_dim", "var", "std", "var_mean", "std_mean", "vector_norm", "norm",
                "logsumexp", "amax", "amin", "max", "min", "max_dim", "min_dim", "cumsum", "cumprod", "cummax",
                "cummin", "logcumsumexp", "median", "median_dim", "nansum", "nanmean", "aminmax")
    keep = g.keep()
    call = {
        "sum": f"torch.sum(x, {ds!r}{keep})", "mean": f"x.mean({ds!r}{keep})", "prod": "torch.prod(x)",
        "prod_dim": f"torch.prod(x, {d}{keep})", "var": f"torch.var(x, {ds!r}{correction(g)}{keep})",
        "std": f"torch.std(x, {ds!r}{correction(g)}{keep})",
        "var_mean": f"torch.var_mean(x, {ds!r}{correction(g)}{keep})[0] + 2 * torch.var_mean(x, {ds!r}{keep})[1]",
        "std_mean": f"torch.stack(torch.std_mean(x, {ds!r}{correction(g)}{keep}))",
        "vector_norm": f"torch.linalg.vector_norm(x, {g.pick(*ORDS)}, {ds!r}{keep})",
        "norm": f"torch.norm(x, {g.pick(*ORDS)})", "logsumexp": f"torch.logsumexp(x, {ds if ds is not None else ()!r}{keep})",
        "amax": f"torch.amax(x, {ds if ds is not None else ()!r}{keep})", "amin": f"torch.amin(x, {ds if ds is not None else ()!r}{keep})",
        "max": "torch.max(x)", "min": "x.min()", "max_dim": f"torch.max(x, {d}{keep}).values",
        "min_dim": f"torch.min(x, {d}{keep})[0]", "cumsum": f"torch.cumsum(x, {d})", "cumprod": f"torch.cumprod(x, {d})",
        "cummax": f"torch.cummax(x, {d}).values", "cummin": f"torch.cummin(x, {d})[0]",
        "logcumsumexp": f"torch.logcumsumexp(x, {d})", "median": "torch.median(x)",
        "median_dim": f"torch.median(x, {d}{keep}).values", "nansum": f"torch.nansum(x, {ds!r}{keep})",
        "nanmean": f"torch.nanmean(x, {ds!r}{keep})", "aminmax": f"torch.aminmax(x, dim={d}{keep}).max",
    }[fn]
    return code + f"out = {call}\nwrt = (x,)\n"


def gen_extreme_values(g):
    """Sums and products near a dtype's limits: float16 and bfloat16 sums
    that overflow, integer sums and products that wrap, tiny values."""
    dt = g.pick("float16", "float16", "bfloat16", "int64", "int32", "int8", "uint8", "int16", "float32")
    shape = g.pick((5,), (17,), (130,), (3, 70), (2, 33), (4, 3))
    fn = g.pick("sum", "sum", "mean", "prod", "cumsum", "var", "std", "logsumexp", "vector_norm")
    to = g.to_dtype(0.3) if fn in ("sum", "prod", "cumsum", "mean") else ""
    kind = g.pick("large", "large", "tiny") if dt in FLOATS else "big"
    shape, dt, code = head(g, dt, shape, kind, to)
    d = g.dim(len(shape))
    call = {"sum": f"torch.sum(x, {d!r}{to})" if g.chance(0.5) else f"x.sum({to[2:]})", "mean": f"torch.mean(x, {d}{to})",
            "prod": f"torch.prod(x, {d}{to})", "cumsum": f"torch.cumsum(x, {d}{to})", "var": f"torch.var(x, {d})",
            "std": f"x.std({d})", "logsumexp": f"torch.logsumexp(x, {d})",
            "vector_norm": f"torch.linalg.vector_norm(x, {g.pick('2', '1', 'float(\"inf\")', '3')}, {d})"}[fn]
    return code + f"out = {call}\n"


def gen_wrong(g):
    """Calls upstream refuses: extrema of empty lanes, means of integers,
    dims out of range or repeated, wrong ords and dtypes."""
    f = g.leaf((2, 3), "float32", "halves")
    e = g.leaf((0, 3), "float32", "halves")
    i = g.leaf((2, 3), "int64", "count")
    z = g.leaf((3,), "complex64", "halves")
    b = g.leaf((2, 3), "bool", "count")
    return "out = " + g.pick(
        f"torch.amax({e})", f"torch.amax({e}, 0)", f"torch.amax({e}, 1)", f"torch.amin({e}, (0, 1))",
        f"torch.max({e})", f"torch.min({e}, 0)", f"torch.argmax({e})", f"torch.argmax({e}, 0)", f"torch.aminmax({e})",
        f"torch.mean({i})", f"torch.mean({i}, 0)", f"torch.mean({b})", f"torch.mean({f}, dtype=torch.int64)",
        f"torch.var({i})", f"torch.std({b}, 0)", f"torch.logsumexp({f})", f"torch.sum({f}, 2)",
        f"torch.sum({f}, (0, 0))", f"torch.sum({f}, (1, -1))", f"torch.mean({f}, (0, 2))", f"torch.prod({f}, 2)",
        f"torch.prod({f}, (0, 1))", f"torch.var({f}, (1, 1))", f"torch.amax({f}, (0, 0))", f"torch.amax({f}, 3)",
        f"torch.linalg.vector_norm({i})", f"torch.linalg.vector_norm({f}, dtype=torch.int64)",
        f"torch.linalg.vector_norm({f}, dtype=torch.float16)", f"torch.linalg.vector_norm({f}, 'fro')",
        f"torch.linalg.vector_norm({e}, float('inf'))", f"torch.linalg.vector_norm({e}, -1)",
        f"torch.linalg.vector_norm({e}, 0)", f"torch.linalg.vector_norm({e}, 2, 1)",
        f"torch.linalg.vector_norm({e}, float('inf'), 0)", f"torch.norm({f}, p='nuc')", f"torch.norm({i})",
        f"torch.all({z})", f"torch.any({f}, (0, 0))", f"torch.sum({z})", f"torch.mean({z})", f"torch.prod({z}, 0)",
        f"torch.amax({z})", f"torch.argmax({z})", f"torch.var({z})", f"torch.logsumexp({z}, 0)",
        f"torch.cumsum({f}, 2)", f"torch.cumprod({b}, 0)", f"torch.sum({f}, dtype=torch.complex64)",
        f"torch.sum({z}, dtype=torch.float32)", f"torch.var({f}, correction=1, unbiased=True)",
        f"torch.count_nonzero({f}, (0, 0))", f"torch.max({f}, 2)", f"torch.median({e}, 0)",
        f"torch.logsumexp({e}, 0)", f"torch.mean({e}, 0)", f"torch.var({e}, 0)", f"torch.std({e})",
        f"torch.linalg.vector_norm({f}, 2, (0, 0))", f"torch.nansum({i}, dtype=torch.float16)",
        f"torch.nanmean({i})", f"torch.max({b}, 1)", f"torch.amax({b}, 1)", f"torch.logsumexp({b}, 1)",
    ) + "\n"


# Weights: the served reductions drawn more; the names the tables do not
# list (nansum, nanmean, std_mean, amin, aminmax, argmin, count_nonzero,
# the running extrema, median, mode) are drawn too and refuse by name.
GENERATORS = [
    (gen_sum, 16), (gen_prod, 6), (gen_variance, 10), (gen_norm, 10), (gen_logsumexp, 5), (gen_extrema, 10),
    (gen_logical, 5), (gen_count_nonzero, 1), (gen_running, 4), (gen_median, 1), (gen_out, 10), (gen_grad, 16),
    (gen_extreme_values, 6), (gen_wrong, 6),
]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


# Relative tolerance per dtype (sums are rounded in an order of their own;
# a reduced-precision result is one rounding of a float32 accumulation).
TOLERANCE = {"torch.float64": 1e-12, "torch.float32": 4e-6, "torch.float16": 2e-3, "torch.bfloat16": 1.6e-2,
             "torch.complex64": 4e-6}


def floats(xs):
    return [float(x) if isinstance(x, str) else x for x in xs]


def same(ours, theirs, gradient=False, floor=0.0):
    """Whether one described result (runner's describe) of ours is upstream's,
    float values within their dtype's tolerance or `floor`, the larger."""
    if ours is None or theirs is None:
        return ours is theirs
    if ours[0] == "seq" or theirs[0] == "seq":
        return ours[:2] == theirs[:2] and len(ours[2]) == len(theirs[2]) and all(
            same(a, b, gradient, floor) for a, b in zip(ours[2], theirs[2]))
    if ours[0] == "py" or theirs[0] == "py" or ours[:3] != theirs[:3]:
        return ours == theirs
    if ours[0] not in TOLERANCE:
        return ours[3] == theirs[3]
    return values_close(floats(ours[3]), floats(theirs[3]), max(TOLERANCE[ours[0]], floor), 0.0, gradient)


def classify(mine, want, floor=0.0):
    """equal | both-refuse | refused-by-name | no-rule | size1-strides | different;
    float values within their dtype's tolerance or `floor`, the larger (a
    result computed in a coarser dtype than it is stored in)."""
    (head, grads, kept), (their_head, their_grads, _) = mine, want

    def alike(gradient):
        return lambda a, b: same(a, b, gradient, floor)

    def size1_strides_only(a, b):
        return strides_only(a, b, alike(False))
    kind = refusal_kind(head, their_head, kept)
    if kind:
        return kind
    if not same(head, their_head, False, floor):
        return "size1-strides" if size1_strides_only(head, their_head) else "different"
    return gradients_kind(grads, their_grads, alike(True), size1_strides_only)
