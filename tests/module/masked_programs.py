"""A seeded generator of calls to torch.masked as a user reaches it: the
masked reductions (sum, prod, mean, amax, amin, argmax, argmin, median,
logsumexp, norm, var, std), the masked normalisations and running sums
(softmax, log_softmax, softmin, normalize, cumsum, cumprod), logaddexp with
a mask per operand, a few MaskedTensor programs, the same operators as a
user writes them by hand (the identity put in through torch.where or
masked_fill, then the plain operator), and the element-wise patterns they
are built on (torch.where, masked_fill, masked_scatter, masked_select, in
place too) with broadcast masks.

A program is standalone source text over index_programs' runner: `leaf`
makes the input `x` (reduction_programs' kinds of values: NaN, infinities,
ties, huge and tiny), `mk` a mask from explicit bits. Masks are all-True,
all-False, random at several densities, or empty along a lane; of the
input's shape, broadcastable to it (leading dims dropped, dims of size 1),
now and then of a shape that does not fit; bool or of another dtype;
row-major, transposed, stepped or expanded. The program binds `out`;
tensors named `in_*` must be left as they were, and where it binds `wrt` the
gradients of `out` with respect to `x` are compared too."""
import itertools
import math

import reduction_programs
from program_draws import draw_programs
from reduction_programs import FLOATS, INTS, ORDS, correction

# The programs run on index_programs' runner.
script = reduction_programs.script

SHAPES = [(), (0,), (1,), (5,), (3, 4), (4, 3), (2, 5), (2, 3, 4), (3, 0), (0, 3), (2, 1, 3), (1, 6), (6, 1),
          (17,), (3, 7)]
DTYPES = FLOATS + FLOATS + ["float32", "float64"] + INTS + ["int64", "bool"]
# The share of True bits of each mask pattern ("lane": empty along one dim's first index).
DENSITY = {"all": 1.0, "none": 0.0, "half": 0.5, "most": 0.8, "few": 0.2, "lane": 0.7}
REDUCTIONS = ["sum", "sum", "prod", "amax", "amax", "amin", "mean", "mean", "argmax", "argmin", "median",
              "logsumexp", "logsumexp", "norm", "norm", "var", "std"]
NORMALISATIONS = ["softmax", "softmax", "log_softmax", "log_softmax", "softmin", "normalize", "cumsum", "cumsum",
                  "cumprod"]


class Gen(reduction_programs.Gen):
    """Draws the pieces of one masked program."""

    def input(self, shape, dt, grad=False):
        """The line binding `x`, kept as `in_x` (or `x` alone with gradients)."""
        if grad:
            return f"x = {self.leaf(shape, dt, grad=True)}"
        return f"x = in_x = {self.leaf(shape, dt)}"

    def mask_shape(self, shape):
        """The input's shape, one it broadcasts from (leading dims dropped,
        dims set to 1), or rarely one that does not fit (an extra dim, a
        different size)."""
        r = self.rng.random()
        if r < 0.05:
            return self.pick((2,) + tuple(shape), tuple(shape[:-1]) + (7,) if shape else (2,))
        if r < 0.13 and shape:
            return tuple(shape[self.rng.randrange(1, len(shape) + 1):])
        if r < 0.22 and shape:
            return tuple(1 if self.chance(0.5) else n for n in shape)
        return tuple(shape)

    def bits(self, shape, pattern):
        n = math.prod(shape)
        p = DENSITY[pattern]
        bits = [self.rng.random() < p for _ in range(n)]
        if pattern == "lane" and shape:
            d = self.rng.randrange(len(shape))
            for k, ix in enumerate(itertools.product(*map(range, shape))):
                if ix[d] == 0:
                    bits[k] = False
        return [int(b) for b in bits]

    def mask(self, shape, name="m"):
        """A line binding mask `name` (kept as in_<name>) for an input of `shape`."""
        mshape = self.mask_shape(shape)
        pattern = self.pick(*DENSITY, "half", "lane")
        layout = self.layout(mshape, True)
        base, tail = mshape, ""
        if layout == "t" and len(mshape) >= 2:
            base, tail = mshape[:-2] + (mshape[-1], mshape[-2]), ".transpose(-1, -2)"
        elif layout == "s" and mshape:
            base, tail = mshape[:-1] + (mshape[-1] * 2,), "[..., ::2]"
        elif layout == "e" and mshape:
            base, tail = (1,) + mshape[1:], f".expand({mshape!r})"
        dt = "bool" if self.chance(0.9) else self.pick("uint8", "int64", "float32")
        return f"{name} = in_{name} = mk({self.bits(base, pattern)!r}, {base!r}, {dt!r}){tail}"

    def mask_kw(self, shape, lines, p=0.92, name="mask"):
        """`, mask=m` with its line added to `lines`, or (rarely) no mask."""
        if not self.chance(p):
            return ""
        lines.append(self.mask(shape))
        return f", {name}=m"

    def to(self, dt, p=0.2):
        """A dtype= argument, or none: integer ones for integer and bool
        inputs only (upstream's conversion of NaN and the infinities to an
        integer follows its processor)."""
        if not self.chance(p):
            return ""
        return f", dtype=torch.{self.pick(*FLOATS, 'float64', *([] if dt in FLOATS else ['int64', 'int32']))}"


def float_dtype(g, grad_p=0.35):
    """An input dtype, and whether the program asks for its gradients."""
    dt = g.pick(*DTYPES)
    return dt, dt in ("float32", "float64") and g.chance(grad_p)


def finish(lines, call, grad):
    return "\n".join(lines + [f"out = {call}"] + (["wrt = (x,)"] if grad else [])) + "\n"


def gen_reduction(g):
    fn = g.pick(*REDUCTIONS)
    shape = g.shape(SHAPES)
    dt, grad = float_dtype(g)
    grad = grad and fn not in ("argmax", "argmin")
    lines = [g.input(shape, dt, grad)]
    mask = g.mask_kw(shape, lines)
    rank = len(shape)
    keep = g.keep()
    if fn in ("argmax", "argmin", "median"):
        d = g.dim(rank) if fn == "median" or g.chance(0.8) else None
        args = "" if fn == "median" and g.chance(0.2) else f", {d}" if g.chance(0.6) else f", dim={d}"
        return finish(lines, f"torch.masked.{fn}(x{args}{keep}{g.to(dt, 0.15)}{mask})", grad)
    d = g.dims(rank)
    args = "" if d is None and g.chance(0.4) else f", {d!r}" if g.chance(0.6) else f", dim={d!r}"
    if fn == "norm":
        o = g.pick(*ORDS)
        if args.startswith(", dim="):
            args = f", {o}, {args[6:]}"
        else:
            args = f", {o}{args}"
    if fn in ("var", "std"):
        corr = correction(g)
        if "unbiased" in corr and g.chance(0.5) and not args.startswith(", dim="):
            args = (args or ", None") + corr.replace(", unbiased=", ", ")
        else:
            args += corr
        if g.chance(0.05):
            args += ", correction=1"
    return finish(lines, f"torch.masked.{fn}(x{args}{keep}{g.to(dt)}{mask})", grad)


def gen_normalisation(g):
    fn = g.pick(*NORMALISATIONS)
    shape = g.shape([s for s in SHAPES if s] + [()])
    dt, grad = float_dtype(g)
    lines = [g.input(shape, dt, grad)]
    mask = g.mask_kw(shape, lines)
    d = g.dim(len(shape))
    arg = f"{d}" if g.chance(0.7) else f"dim={d}"
    if fn == "normalize":
        o = g.pick("2", "1", "2.0", "float('inf')", "3", "0.5", "0")
        eps = f", eps={g.pick('1e-12', '0.0', '1.0', '1e-3')}" if g.chance(0.3) else ""
        return finish(lines, f"torch.masked.normalize(x, {o}, {arg}{eps}{g.to(dt)}{mask})", grad)
    return finish(lines, f"torch.masked.{fn}(x, {arg}{g.to(dt, 0.25)}{mask})", grad)


def gen_logaddexp(g):
    shape = g.shape(SHAPES)
    dt, grad = float_dtype(g)
    lines = [g.input(shape, dt, grad), f"y = in_y = {g.leaf(g.pick(shape, shape, shape[1:]), g.pick(dt, dt, 'float32'))}"]
    kw = ""
    if g.chance(0.85):
        lines.append(g.mask(shape))
        kw += ", input_mask=m"
    if g.chance(0.7):
        lines.append(g.mask(shape, "n"))
        kw += ", other_mask=n"
    return finish(lines, f"torch.masked._ops.logaddexp(x, y{kw}{g.to(dt, 0.15)})", grad)


def gen_where(g):
    """The element-wise patterns the masked operators stand on, masks broadcast."""
    shape = g.shape(SHAPES)
    dt, grad = float_dtype(g, 0.3)
    lines = [g.input(shape, dt, grad), g.mask(shape)]
    form = g.pick("where", "where", "where_scalar", "masked_fill", "masked_fill", "masked_fill_tensor",
                  "masked_scatter", "masked_select", "masked_select", "fill_inplace", "scatter_inplace")
    if form == "where":
        other = g.pick(*DTYPES)
        lines.append(f"y = in_y = {g.leaf(g.pick(shape, shape[1:], ()), other)}")
        call = g.pick("torch.where(m, x, y)", "torch.where(m, y, x)", "x.where(m, y)")
    elif form == "where_scalar":
        v = g.pick("0", "1.5", "float('-inf')", "float('nan')", "-3", "True", "2**40")
        call = g.pick(f"torch.where(m, x, {v})", f"torch.where(m, {v}, x)", f"torch.where(m, {v}, -1)", "torch.where(m)")
    elif form in ("masked_fill", "fill_inplace"):
        v = g.pick("0", "0.5", "float('-inf')", "float('inf')", "float('nan')", "-7", "True", "300", "1e30")
        if form == "fill_inplace":
            lines[0] = f"x = {g.leaf(shape, dt)}"
            grad = False
            call = f"x.masked_fill_(m, {v})"
        else:
            call = g.pick(f"x.masked_fill(m, {v})", f"torch.masked_fill(x, m, {v})")
    elif form == "masked_fill_tensor":
        vdt = g.pick(dt, dt, "float64", "int64", "float16")
        lines.append(f"v = in_v = {g.leaf(g.pick((), (), (1,)), vdt)}")
        call = "x.masked_fill(m, v)"
    elif form in ("masked_scatter", "scatter_inplace"):
        n = math.prod(shape)
        lines.append(f"s = in_s = {g.leaf(g.pick((n,), (n + 3,), (max(n - 2, 0),), tuple(shape)), g.pick(dt, dt, 'float64'))}")
        call = g.pick("x.masked_scatter(m, s)", "torch.masked_scatter(x, m, s)")
        if form == "scatter_inplace":
            lines[0], grad, call = f"x = {g.leaf(shape, dt)}", False, "x.masked_scatter_(m, s)"
    else:
        call = g.pick("torch.masked_select(x, m)", "x.masked_select(m)")
    return finish(lines, call, grad)


# A masked operator as a user writes it: the input's masked-out entries
# replaced by the operator's identity through torch.where (the mask
# broadcast there), then the plain operator; `d` a dim, `ds` a dim list.
COMPOSED = {
    "sum": ("0", "torch.sum(w, {ds}{keep}{to})"), "prod": ("1", "torch.prod(w, {d}{keep}{to})"),
    "amax": ("float('-inf')", "torch.amax(w, {ds}{keep})"), "amin": ("float('inf')", "w.amin({ds}{keep})"),
    "max": ("float('-inf')", "torch.max(w, {d}{keep}).values"), "argmax": ("float('-inf')", "w.argmax({d}{keep})"),
    "logsumexp": ("float('-inf')", "torch.logsumexp(w, {ds}{keep})"),
    "softmax": ("float('-inf')", "torch.softmax(w, {d}{to})"), "log_softmax": ("float('-inf')", "w.log_softmax({d}{to})"),
    "norm": ("0", "torch.linalg.vector_norm(w, {ord}, {ds}{keep}{to})"), "cumsum": ("0", "torch.cumsum(w, {d}{to})"),
    "cumprod": ("1", "w.cumprod({d}{to})"),
    "mean": ("0", "torch.sum(w, {ds}{keep}{to}) / torch.broadcast_tensors(m, x)[0].sum({ds}{keep})"),
    "var": ("0", "torch.var(w, {ds}{corr}{keep})"),
}


def gen_composed(g):
    fn = g.pick(*COMPOSED)
    ident, call = COMPOSED[fn]
    shape = g.shape(SHAPES)
    dt, grad = float_dtype(g, 0.4)
    if ident.startswith("float") and dt not in FLOATS:
        dt, grad = "float32", g.chance(0.4)
    lines = [g.input(shape, dt, grad), g.mask(shape)]
    lines.append(g.pick(f"r = w = torch.where(m, x, {ident})", f"r = w = x.masked_fill(~m, {ident})",
                        f"r = w = torch.where(m, x, torch.tensor({ident}, dtype=x.dtype))"))
    rank = len(shape)
    ds = g.dims(rank)
    text = call.format(d=g.dim(rank), ds=repr(() if ds is None else ds), keep=g.keep(), to=g.to(dt, 0.2),
                       ord=g.pick(*ORDS), corr=correction(g))
    return finish(lines, text, grad)


def gen_masked_tensor(g):
    """A MaskedTensor made from `x` and a mask of its shape, reduced or
    combined, its data (masked-out entries zeroed) and mask read back."""
    shape = g.pick((5,), (3, 4), (2, 3), (4, 3))
    dt = g.pick("float32", "float64", "float32")
    lines = [g.input(shape, dt), g.mask(shape)]
    lines.append("r = t = torch.masked.masked_tensor(x, m.to(torch.bool).expand(x.shape).contiguous())")
    op = g.pick("t", "t.sum()", "t.sum(0)", "t.amax(-1)", "t + t", "t * 2", "torch.exp(t)", "t.softmax(-1)",
                "t.mean()", "torch.masked.sum(t, 0)", "t.to_dense()")
    return finish(lines + [f"r = {op}", "rm = r.get_mask() if torch.masked.is_masked_tensor(r) else None"],
                  "(r.get_data().masked_fill(~rm, 0), rm) if rm is not None else r", False)


# Weights: the reductions drawn most, then the normalisations, the same
# written by hand and the element-wise patterns below them; MaskedTensor
# now and then.
GENERATORS = [(gen_reduction, 12), (gen_normalisation, 6), (gen_logaddexp, 1), (gen_where, 5),
              (gen_composed, 6), (gen_masked_tensor, 1)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)
