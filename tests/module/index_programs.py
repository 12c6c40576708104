"""A seeded generator of calls to the gather, scatter and index family
(gather, scatter with a source or a value and its reduce forms, scatter_add,
scatter_reduce, index_select, index_add, index_copy, index_fill,
index_reduce, masked_fill, masked_scatter, masked_select, take,
take_along_dim, put, where, nonzero, argwhere) as functions, methods,
in-place forms and out= forms, and the runner both sides execute them with.

A program is standalone source text over the runner's helpers: `leaf`
(selection_programs.LEAVES) makes a data tensor, `ix` an index tensor of given
values in a layout (contiguous, transposed, stepped or expanded), `mk` a bool
mask. The program binds `out`; tensors named `in_*` must be left as they
were. A program that binds `wrt` also has the gradients of `out` with respect
to those tensors compared (a fixed cotangent of halves).

Where upstream leaves the result open (a plain scatter, index_copy or put
writing one place twice) the generator draws distinct places."""

from program_draws import Draws, draw_programs
from selection_programs import LEAVES

RUNNER = LEAVES + r'''
def ix(vals, shape, dtype="int64", layout="c"):
    """An index tensor of `shape` holding `vals` (row-major) in a layout:
    t transposed storage, s every other element of a wider row, e an
    expansion of the first row (the generator draws equal rows)."""
    shape = tuple(shape)
    dt = getattr(torch, dtype)
    if layout == "s" and len(shape) >= 1:
        wide = [w for v in vals for w in (v, 0)]
        return torch.tensor(wide, dtype=dt).reshape(shape[:-1] + (shape[-1] * 2,))[..., ::2]
    t = torch.tensor(vals, dtype=dt).reshape(shape)
    if layout == "t" and len(shape) >= 2:
        return t.transpose(-1, -2).contiguous().transpose(-1, -2)
    if layout == "e" and len(shape) >= 1 and shape[0] > 0:
        return t[:1].clone().expand(shape)
    return t

def mk(bits, shape, dtype="bool"):
    return torch.tensor(bits, dtype=torch.bool).reshape(tuple(shape)).to(getattr(torch, dtype))

def run(program):
    ns = {"torch": torch, "leaf": leaf, "ix": ix, "mk": mk}
    fault, kept = run_keeping(program, ns)
    if fault:
        return [fault, None, True]
    try:
        head = describe(ns["out"])
        grads = None
        if "wrt" in ns:
            try:
                grads = gradients(ns["out"], ns["wrt"], cotangent(ns["out"]), unless_none(describe))
            except Exception as e:
                grads = refusal(e)
    except Exception as e:
        return [harness_fault(e), None, kept]
    return [head, grads, kept]

print(json.dumps([run(p) for p in PROGRAMS]))
'''

FLOATS = ["float32", "float64", "float16", "bfloat16"]
DATA = ["float32", "float32", "float64", "float16", "bfloat16", "int64", "int32", "int8", "uint8", "bool", "complex64"]
SHAPES = [(), (0,), (1,), (5,), (3, 4), (4, 3), (2, 5), (2, 3, 4), (3, 0), (0, 3), (2, 1, 3), (17,), (3, 7), (1, 6)]


def numel(shape):
    n = 1
    for s in shape:
        n *= s
    return n


class Gen(Draws):
    """Draws the pieces of one program (shapes and dtypes from the class's
    tables, which a generator built on this one may replace)."""

    shapes = SHAPES
    dtypes = DATA

    def shape(self):
        return self.pick(*self.shapes)

    def dtype(self, complex_=True):
        dt = self.pick(*self.dtypes)
        return "float32" if dt == "complex64" and not complex_ else dt

    def leaf(self, shape, dtype, kind=None, grad=False):
        if kind is None:
            kind = self.pick("halves", "halves", "ties", "nan", "edge", "normal") if dtype in FLOATS else "count"
            if dtype.startswith("complex"):
                kind = self.pick("halves", "ties")
        layout = "c"
        if not (len(shape) >= 2 and 0 in shape) and not dtype.startswith("complex"):
            if len(shape) >= 2 and self.chance(0.3):
                layout = "t"
            elif len(shape) >= 1 and self.chance(0.2):
                layout = self.pick("e", "s")
        self.seed += 1
        text = f"leaf({tuple(shape)!r}, {dtype!r}, {kind!r}, {self.seed}, {layout!r})"
        return text + (".requires_grad_()" if grad else "")

    def dim(self, rank):
        """A dimension of a tensor of `rank` dims, negative at times, out of range rarely."""
        r = max(rank, 1)
        if self.chance(0.04):
            return self.pick(r, -r - 1)
        d = self.rng.randrange(r)
        return d - r if self.chance(0.35) else d

    def index_dtype(self, wrong=0.05):
        if self.chance(wrong):
            return self.pick("float32", "bool", "int16", "uint8")
        return self.pick("int64", "int64", "int64", "int32")

    def layout(self, shape, expandable):
        if len(shape) >= 2 and 0 not in shape and self.chance(0.2):
            return "t"
        if len(shape) >= 1 and 0 not in shape and self.chance(0.1):
            return "s"
        if expandable and len(shape) >= 1 and shape[0] > 1 and self.chance(0.15):
            return "e"
        return "c"

    def positions(self, n, size, bad=0.06, negative=False):
        """n index values into a dimension of `size`: in range, and now and
        then out of range (or negative where the operator takes them)."""
        out = []
        for _ in range(n):
            if self.chance(bad) or size == 0:
                out.append(self.pick(size, -size - 1, -1, size + 3))
            elif negative and self.chance(0.3):
                out.append(-self.rng.randrange(1, size + 1))
            else:
                out.append(self.rng.randrange(size))
        return out

    def ix(self, vals, shape, dtype="int64", layout="c"):
        return f"ix({vals!r}, {tuple(shape)!r}, {dtype!r}, {layout!r})"

    def form(self, *forms):
        return self.pick(*forms)


def lanes_index(g, shape, d, size, distinct, bad=0.06):
    """Index values of `shape` into a dimension of `size` along d, each lane
    along d distinct when `distinct` (then the lanes are no longer than size).
    Row-major values, and whether the first dimension may be expanded."""
    if not shape:
        vals = [g.positions(1, size, bad)[0]]
        return vals, False
    d = d % len(shape)
    n = numel(shape)
    vals = [0] * n
    strides = [numel(shape[k + 1:]) for k in range(len(shape))]
    for flat in range(n):
        if (flat // strides[d]) % shape[d] != 0:
            continue
        if distinct and size > 0:
            lane = g.rng.sample(range(size), min(shape[d], size))
            lane += g.positions(shape[d] - len(lane), size, 1.0)
        else:
            lane = g.positions(shape[d], size, bad)
        for k, v in enumerate(lane):
            vals[flat + k * strides[d]] = v
    if d == 0 or not distinct:
        rows = numel(shape[1:])
        same = all(vals[i] == vals[i % rows] for i in range(n)) if rows else True
        return vals, same
    return vals, True


def index_for(g, x_shape, d, distinct=False, src_shape=None, dtype=None, bad=0.06):
    """An index for gather/scatter along d: of the rank of x, each size no
    larger than x's (and src's) off d; text, shape."""
    rank = len(x_shape)
    if rank == 0:
        shape = g.pick((), (1,), ())
    else:
        dd = d % rank if -rank <= d < rank else 0
        shape = []
        for k in range(rank):
            limit = x_shape[k] if k != dd else (x_shape[k] if distinct else 4)
            if src_shape is not None:
                limit = min(limit, src_shape[k])
            shape.append(g.rng.randint(0, limit) if g.chance(0.3) else limit)
        if g.chance(0.04):
            shape[g.rng.randrange(rank)] += 1
        shape = tuple(shape)
    size = x_shape[d] if rank and -rank <= d < rank else 1
    vals, expandable = lanes_index(g, shape, d if rank else 0, size, distinct, bad)
    dt = dtype or g.index_dtype()
    if dt in ("float32",):
        vals = [float(v) for v in vals]
    elif dt == "bool":
        vals = [bool(v % 2) for v in vals]
    elif dt == "uint8":
        vals = [v % 256 for v in vals]
    return g.ix(vals, shape, dt, g.layout(shape, expandable)), shape


def out_of(g, dtype, shape_hint):
    size = g.pick((0,), tuple(shape_hint), (1,))
    dt = dtype if g.chance(0.8) else g.pick("float64", "int64", "float32")
    return f"o = torch.empty({size!r}, dtype=torch.{dt})\n"


def call(g, form, fn, args, inplace_ok=True, out_dt=None, shape=()):
    """The last lines of a program calling fn in one of its forms on x."""
    if form == "fn":
        return f"out = torch.{fn}(x, {args})\n"
    if form == "method":
        return f"out = x.{fn}({args})\n"
    if form == "inplace":
        return f"r = x.{fn}_({args})\nout = (r is x, x)\n"
    return out_of(g, out_dt, shape) + f"r = torch.{fn}(x, {args}, out=o)\nout = (r is o, o)\n"


def receiver(g, shape, dt, form, grad=False):
    """x: kept as given, or written in place (then not an input to keep)."""
    if form == "inplace":
        return f"x = {g.leaf(shape, dt)}\n"
    return f"x = in_x = {g.leaf(shape, dt, grad=grad)}\n"


def other_dtype(g, dt):
    return dt if g.chance(0.85) else g.pick("float32", "float64", "int64", "bool", "float16", "int32")


def gen_gather(g):
    shape, dt = g.shape(), g.dtype()
    d = g.dim(len(shape))
    form = g.pick("fn", "method", "fn", "out")
    code = receiver(g, shape, dt, form)
    idx, ishape = index_for(g, shape, d)
    code += f"i = in_i = {idx}\n"
    return code + call(g, form, "gather", f"{d}, i", out_dt=dt, shape=ishape)


def gen_scatter(g):
    shape, dt = g.shape(), g.dtype()
    d = g.dim(len(shape))
    form = g.pick("fn", "method", "inplace", "inplace", "out")
    reduce = g.pick(None, None, "add", "multiply")
    value = g.chance(0.35)
    src_shape = tuple(s + g.pick(0, 0, 1) for s in shape)
    idx, ishape = index_for(g, shape, d, distinct=reduce is None, src_shape=None if value else src_shape)
    code = receiver(g, shape, dt, form) + f"i = in_i = {idx}\n"
    if value:
        v = g.pick("2", "-1.5", "True", "0", "7", "float('nan')", "torch.tensor(3)", "2.5")
        args = f"{d}, i, {v}"
    else:
        code += f"s = in_s = {g.leaf(src_shape, other_dtype(g, dt))}\n"
        args = f"{d}, i, s"
    if reduce:
        args += f", reduce={reduce!r}"
    return code + call(g, form, "scatter", args, out_dt=dt, shape=shape)


def gen_scatter_add(g):
    shape, dt = g.shape(), g.dtype()
    d = g.dim(len(shape))
    form = g.pick("fn", "method", "inplace", "out")
    src_shape = tuple(s + g.pick(0, 0, 1) for s in shape)
    idx, _ = index_for(g, shape, d, src_shape=src_shape)
    code = receiver(g, shape, dt, form) + f"i = in_i = {idx}\ns = in_s = {g.leaf(src_shape, other_dtype(g, dt))}\n"
    return code + call(g, form, "scatter_add", f"{d}, i, s", out_dt=dt, shape=shape)


REDUCES = ("sum", "prod", "mean", "amax", "amin")


def gen_scatter_reduce(g):
    shape, dt = g.shape(), g.dtype()
    d = g.dim(len(shape))
    form = g.pick("fn", "method", "inplace", "out")
    src_shape = tuple(s + g.pick(0, 0, 1) for s in shape)
    idx, _ = index_for(g, shape, d, src_shape=src_shape)
    reduce = g.pick(*REDUCES) if g.chance(0.97) else "max"
    incl = f", include_self={g.chance(0.5)}" if g.chance(0.8) else ""
    code = receiver(g, shape, dt, form) + f"i = in_i = {idx}\ns = in_s = {g.leaf(src_shape, other_dtype(g, dt))}\n"
    return code + call(g, form, "scatter_reduce", f"{d}, i, s, {reduce!r}{incl}", out_dt=dt, shape=shape)


def vector_index(g, size, distinct=False, negative=False):
    n = g.pick(0, 1, 2, 3, 5)
    if distinct:
        n = min(n, size)
        vals = g.rng.sample(range(size), n)
        if g.chance(0.05):
            vals.append(g.pick(size, -1))
    else:
        vals = g.positions(n, size, negative=negative)
    dt = g.index_dtype()
    if dt == "float32":
        vals = [float(v) for v in vals]
    elif dt == "bool":
        vals = [bool(v % 2) for v in vals]
    elif dt == "uint8":
        vals = [v % 256 for v in vals]
    if n == 1 and g.chance(0.3):
        return f"torch.tensor({vals[0]!r}, dtype=torch.{dt})", ()
    shape = (len(vals),)
    if g.chance(0.05) and len(vals) == 2:
        shape = (1, 2)
    return g.ix(vals, shape, dt, g.layout(shape, False)), shape


def sized(shape, d, n):
    if not shape:
        return (n,) if n != 1 else ()
    d = d % len(shape)
    return shape[:d] + (n,) + shape[d + 1:]


def dim_size(shape, d):
    if not shape:
        return 1
    return shape[d] if -len(shape) <= d < len(shape) else 1


def gen_index_select(g):
    shape, dt = g.shape(), g.dtype()
    d = g.dim(len(shape))
    form = g.pick("fn", "method", "fn", "out")
    idx, ishape = vector_index(g, dim_size(shape, d))
    code = receiver(g, shape, dt, form) + f"i = in_i = {idx}\n"
    return code + call(g, form, "index_select", f"{d}, i", out_dt=dt, shape=shape)


def gen_index_add_copy(g):
    shape, dt = g.shape(), g.dtype()
    d = g.dim(len(shape))
    fn = g.pick("index_add", "index_add", "index_copy")
    form = g.pick("fn", "method", "inplace", "inplace", "out")
    idx, ishape = vector_index(g, dim_size(shape, d), distinct=fn == "index_copy")
    n = numel(ishape)
    sshape = sized(shape, d, n) if -max(len(shape), 1) <= d < max(len(shape), 1) else (n,)
    if g.chance(0.05):
        sshape = tuple(s + 1 for s in sshape)
    code = receiver(g, shape, dt, form) + f"i = in_i = {idx}\ns = in_s = {g.leaf(sshape, other_dtype(g, dt))}\n"
    args = f"{d}, i, s"
    if fn == "index_add" and g.chance(0.5):
        args += f", alpha={g.pick(2, -1, 0.5, True, 0)}"
    return code + call(g, form, fn, args, out_dt=dt, shape=shape)


def gen_index_fill(g):
    shape, dt = g.shape(), g.dtype()
    d = g.dim(len(shape))
    form = g.pick("fn", "method", "inplace")
    idx, _ = vector_index(g, dim_size(shape, d), negative=True)
    v = g.pick("2", "-1.5", "True", "float('nan')", "torch.tensor(4)", "torch.tensor([1.0, 2.0])")
    return receiver(g, shape, dt, form) + f"i = in_i = {idx}\n" + call(g, form, "index_fill", f"{d}, i, {v}")


def gen_index_reduce(g):
    shape, dt = g.shape(), g.dtype()
    d = g.dim(len(shape))
    form = g.pick("fn", "method", "inplace")
    idx, ishape = vector_index(g, dim_size(shape, d))
    sshape = sized(shape, d, numel(ishape)) if shape and -len(shape) <= d < len(shape) else (numel(ishape),)
    reduce = g.pick("prod", "mean", "amax", "amin")
    code = receiver(g, shape, dt, form) + f"i = in_i = {idx}\ns = in_s = {g.leaf(sshape, other_dtype(g, dt))}\n"
    return code + call(g, form, "index_reduce", f"{d}, i, s, {reduce!r}, include_self={g.chance(0.5)}")


def mask_shape(g, shape):
    r = g.rng.random()
    if r < 0.6 or not shape:
        return shape if g.chance(0.9) or not shape else ()
    if r < 0.8:
        return shape[1:]
    if r < 0.9:
        return tuple(1 if g.chance(0.5) else s for s in shape)
    return (2,) + tuple(shape)


def mask(g, shape, dt=None):
    bits = [g.chance(0.5) for _ in range(numel(shape))]
    dt = dt or ("bool" if g.chance(0.95) else "uint8")
    return f"mk({bits!r}, {tuple(shape)!r}, {dt!r})"


def gen_masked(g):
    shape, dt = g.shape(), g.dtype()
    fn = g.pick("masked_fill", "masked_fill", "masked_scatter", "masked_select")
    mshape = mask_shape(g, shape)
    if fn == "masked_select":
        form = g.pick("fn", "method", "out")
        code = receiver(g, shape, dt, form) + f"m = in_m = {mask(g, mshape)}\n"
        return code + call(g, form, fn, "m", out_dt=dt, shape=(3,))
    form = g.pick("fn", "method", "inplace") if fn == "masked_fill" else g.pick("method", "inplace", "fn")
    code = receiver(g, shape, dt, form) + f"m = in_m = {mask(g, mshape)}\n"
    if fn == "masked_fill":
        v = g.pick("2", "-1.5", "True", "float('nan')", "torch.tensor(4)", "torch.tensor(0.5, dtype=torch.float64)",
                   "torch.tensor([1.0])", "1e10", "3+1j")
        return code + call(g, form, fn, f"m, {v}")
    n = numel(shape) + g.pick(0, 0, 1, 3, -1)
    code += f"s = in_s = {g.leaf((max(n, 0),), other_dtype(g, dt))}\n"
    return code + call(g, form, fn, "m, s")


def gen_take(g):
    shape, dt = g.shape(), g.dtype()
    n = numel(shape)
    fn = g.pick("take", "take_along_dim", "take_along_dim")
    if fn == "take":
        form = g.pick("fn", "method", "out")
        ishape = g.pick((3,), (2, 2), (), (0,), (1, 3))
        vals = g.positions(numel(ishape), n, negative=True)
        code = receiver(g, shape, dt, form) + f"i = in_i = {g.ix(vals, ishape, g.index_dtype(), g.layout(ishape, False))}\n"
        return code + call(g, form, "take", "i", out_dt=dt, shape=ishape)
    form = g.pick("fn", "method", "out")
    if g.chance(0.25):
        ishape = g.pick((3,), (2, 2), (0,))
        vals = g.positions(numel(ishape), n)
        code = receiver(g, shape, dt, form) + f"i = in_i = {g.ix(vals, ishape, g.index_dtype(), 'c')}\n"
        return code + (call(g, form, "take_along_dim", "i", out_dt=dt, shape=ishape) if form != "fn"
                       else "out = torch.take_along_dim(x, i)\n")
    d = g.dim(len(shape))
    idx, ishape = index_for(g, shape, d)
    if ishape and g.chance(0.3):
        # broadcast: a size-1 dimension off d
        ishape = tuple(1 if k != (d % len(ishape)) and g.chance(0.5) else s for k, s in enumerate(ishape))
        size = dim_size(shape, d)
        vals, _ = lanes_index(g, ishape, d, size, False)
        idx = g.ix(vals, ishape, "int64")
    code = receiver(g, shape, dt, form) + f"i = in_i = {idx}\n"
    return code + call(g, form, "take_along_dim", f"i, {d}", out_dt=dt, shape=shape)


def gen_put(g):
    shape, dt = g.shape(), g.dtype()
    n = numel(shape)
    form = g.pick("fn", "method", "inplace", "inplace")
    acc = g.pick(None, True, False)
    k = g.pick(0, 1, 2, 3)
    if acc:
        vals = g.positions(k, n, negative=True)
    else:
        k = min(k, n)
        vals = [v - n if g.chance(0.3) else v for v in g.rng.sample(range(n), k)]
        if g.chance(0.05):
            vals.append(n)
    ishape = (len(vals),)
    code = receiver(g, shape, dt, form) + f"i = in_i = {g.ix(vals, ishape, g.index_dtype(), 'c')}\n"
    sn = len(vals) + (1 if g.chance(0.05) else 0)
    code += f"s = in_s = {g.leaf((sn,), other_dtype(g, dt))}\n"
    args = "i, s" + (f", accumulate={acc}" if acc is not None else "")
    return code + call(g, form, "put", args)


def gen_where(g):
    shape = g.shape()
    cshape, ashape, bshape = mask_shape(g, shape), shape, mask_shape(g, shape)
    if g.chance(0.5):
        ashape, bshape = bshape, ashape
    adt, bdt = g.dtype(), g.dtype() if g.chance(0.4) else None
    bdt = bdt or adt
    code = f"c = in_c = {mask(g, cshape)}\n"
    a = g.pick("A", "A", "A", "1.5", "2", "True")
    b = g.pick("B", "B", "B", "0.5", "-3", "False", "float('nan')")
    if a == "A":
        code += f"a = in_a = {g.leaf(ashape, adt)}\n"
        a = "a"
    if b == "B":
        code += f"b = in_b = {g.leaf(bshape, bdt)}\n"
        b = "b"
    if g.chance(0.12):
        return code + "out = torch.where(c)\n"
    r = g.rng.random()
    if r < 0.15 and a == "a":
        return code + f"out = a.where(c, {b})\n"
    if r < 0.25 and a == "a" and b == "b":
        return code + (f"o = torch.empty({g.pick((0,), (1,))!r}, dtype=torch.{adt})\n"
                       "r = torch.where(c, a, b, out=o)\nout = (r is o, o)\n")
    return code + f"out = torch.where(c, {a}, {b})\n"


def gen_nonzero(g):
    shape = g.pick(*SHAPES, (2, 2, 2, 2))
    dt = g.dtype()
    code = f"x = in_x = {g.leaf(shape, dt, 'ties' if dt in FLOATS or dt.startswith('complex') else 'count')}\n"
    r = g.rng.random()
    if r < 0.3:
        return code + "out = torch.nonzero(x, as_tuple=True)\n"
    if r < 0.5:
        return code + "out = x.nonzero()\n"
    if r < 0.6:
        return code + "out = torch.argwhere(x)\n"
    if r < 0.7:
        return code + "out = x.nonzero(as_tuple=False)\n"
    return code + "out = torch.nonzero(x)\n"


def gen_grad(g):
    """Float forms whose gradients with respect to self and the source are compared."""
    shape = g.pick((5,), (3, 4), (2, 3, 4), (4, 3), (1, 6), (), (0,))
    dt = g.pick("float32", "float64")
    kind = g.pick("halves", "ties")
    code = f"x = in_x = {g.leaf(shape, dt, kind, grad=True)}\n"
    d = g.dim(len(shape)) if shape else 0
    d = d if -max(len(shape), 1) <= d < max(len(shape), 1) else 0
    size = dim_size(shape, d)
    fn = g.pick("gather", "scatter", "scatter_value", "scatter_reduce", "index_select", "index_add", "index_copy",
                "masked_fill", "masked_scatter", "masked_select", "take", "take_along_dim", "put", "where",
                "index_fill", "index_reduce", "scatter_add")
    src_shape = tuple(shape)
    if fn in ("gather", "take_along_dim"):
        idx, _ = index_for(g, shape, d, dtype="int64", bad=0.0)
        code += f"i = in_i = {idx}\n"
        code += f"out = torch.{fn}(x, i, {d})\n" if fn == "take_along_dim" else f"out = torch.gather(x, {d}, i)\n"
        return code + "wrt = (x,)\n"
    if fn in ("scatter", "scatter_value", "scatter_reduce", "scatter_add"):
        vals, expandable = lanes_index(g, shape, d, size, fn in ("scatter", "scatter_value"), bad=0.0)
        code += f"i = in_i = {g.ix(vals, shape, 'int64', g.layout(shape, expandable))}\n"
        if fn == "scatter_value":
            return code + f"out = torch.scatter(x, {d}, i, 1.5)\nwrt = (x,)\n"
        code += f"s = in_s = {g.leaf(src_shape, dt, kind, grad=True)}\n"
        if fn == "scatter_reduce":
            red = g.pick(*REDUCES)
            code += f"out = torch.scatter_reduce(x, {d}, i, s, {red!r}, include_self={g.chance(0.5)})\n"
        else:
            code += f"out = torch.{fn}(x, {d}, i, s)\n"
        return code + "wrt = (x, s)\n"
    if fn in ("index_select", "index_add", "index_copy", "index_fill", "index_reduce"):
        vals = g.rng.sample(range(size), min(size, 2)) if fn == "index_copy" else g.positions(g.pick(1, 2, 3), size, 0.0)
        code += f"i = in_i = torch.tensor({vals!r})\n"
        if fn == "index_select":
            return code + f"out = torch.index_select(x, {d}, i)\nwrt = (x,)\n"
        if fn == "index_fill":
            return code + f"out = x.index_fill({d}, i, -2.0)\nwrt = (x,)\n"
        sshape = sized(shape, d, len(vals)) if shape else (len(vals),)
        code += f"s = in_s = {g.leaf(sshape, dt, kind, grad=True)}\n"
        if fn == "index_reduce":
            return code + (f"out = x.index_reduce({d}, i, s, {g.pick('prod', 'mean', 'amax', 'amin')!r}, "
                           f"include_self={g.chance(0.5)})\nwrt = (x, s)\n")
        extra = ", alpha=2" if fn == "index_add" and g.chance(0.5) else ""
        return code + f"out = torch.{fn}(x, {d}, i, s{extra})\nwrt = (x, s)\n"
    n = numel(shape)
    if fn in ("masked_fill", "masked_scatter", "masked_select", "where"):
        code += f"m = in_m = {mask(g, shape, 'bool')}\n"
        if fn == "masked_fill":
            return code + "out = x.masked_fill(m, 0.5)\nwrt = (x,)\n"
        if fn == "masked_select":
            return code + "out = torch.masked_select(x, m)\nwrt = (x,)\n"
        code += f"s = in_s = {g.leaf((n,) if fn == 'masked_scatter' else shape, dt, kind, grad=True)}\n"
        if fn == "where":
            return code + "out = torch.where(m, x, s * 2)\nwrt = (x, s)\n"
        return code + "out = x.masked_scatter(m, s)\nwrt = (x, s)\n"
    if fn == "take":
        vals = g.positions(3, n, 0.0, negative=True) if n else []
        return code + f"i = in_i = torch.tensor({vals!r}, dtype=torch.int64)\nout = torch.take(x, i)\nwrt = (x,)\n"
    acc = g.chance(0.5)
    vals = g.positions(3, n, 0.0) if acc and n else g.rng.sample(range(n), min(n, 2))
    code += f"i = in_i = torch.tensor({vals!r}, dtype=torch.int64)\ns = in_s = {g.leaf((len(vals),), dt, kind, grad=True)}\n"
    return code + f"out = torch.put(x, i, s, accumulate={acc})\nwrt = (x, s)\n"


def gen_alias(g):
    """In-place writes whose source or index is the receiver or a view of it."""
    return g.pick(
        "x = leaf((4, 3), 'float32', 'halves', 1)\nr = x.index_add_(0, torch.tensor([0, 2]), x[1:3])\nout = (r is x, x)\n",
        "x = leaf((4,), 'float32', 'halves', 2)\nr = x.index_add_(0, torch.tensor([1, 3]), x[:2])\nout = (r is x, x)\n",
        "x = leaf((4, 3), 'float32', 'halves', 3)\nr = x.index_copy_(0, torch.tensor([3, 0]), x[:2])\nout = (r is x, x)\n",
        "x = leaf((5,), 'float32', 'halves', 4)\nr = x.scatter_(0, torch.tensor([4, 0]), x[1:3])\nout = (r is x, x)\n",
        "x = leaf((5,), 'float32', 'halves', 5)\nr = x.scatter_(0, torch.tensor([4, 0, 2, 1, 3]), x)\nout = (r is x, x)\n",
        "x = leaf((3, 3), 'float64', 'halves', 6)\nr = x.masked_scatter_(x > 0, x.t())\nout = (r is x, x)\n",
        "x = leaf((3, 3), 'float64', 'halves', 7)\nr = x.masked_fill_(x > 0, x[0, 0])\nout = (r is x, x)\n",
        "x = torch.tensor([2, 0, 1, 2])\nr = x.scatter_(0, x[:3].clone(), x[1:])\nout = (r is x, x)\n",
        "x = torch.tensor([2, 0, 1, 3])\nr = x.index_add_(0, x, x)\nout = (r is x, x)\n",
        "x = torch.tensor([2, 0, 1, 3])\nr = x.index_copy_(0, x, x.flip(0))\nout = (r is x, x)\n",
        "x = torch.tensor([2, 0, 1, 3])\nr = x.put_(x, x, accumulate=True)\nout = (r is x, x)\n",
        "x = torch.tensor([2, 0, 1, 3])\nr = x.scatter_add_(0, x, x)\nout = (r is x, x)\n",
        "x = torch.tensor([2, 0, 1, 3])\nr = x.index_fill_(0, x[:2], 9)\nout = (r is x, x)\n",
        "x = torch.tensor([2, 0, 1, 3])\nr = x.scatter_reduce_(0, x, x, 'amax')\nout = (r is x, x)\n",
        "x = torch.tensor([2, 0, 1, 3])\nr = torch.gather(x, 0, x, out=x)\nout = (r is x, x)\n",
        "x = torch.tensor([2, 0, 1, 3])\nr = torch.index_select(x, 0, x, out=x)\nout = (r is x, x)\n",
        "x = leaf((3, 4), 'float32', 'halves', 8)\nr = torch.where(x > 0, x, x.flip(0), out=x)\nout = (r is x, x)\n",
        "x = leaf((1, 3), 'float32', 'halves', 9).expand(2, 3)\nr = x.index_add_(1, torch.tensor([0]), torch.ones(2, 1))\nout = (r is x, x)\n",
        "x = leaf((1, 3), 'float32', 'halves', 10).expand(2, 3)\nr = x.masked_fill_(torch.tensor([True, False, True]), 1.0)\nout = (r is x, x)\n",
        "x = leaf((1, 3), 'float32', 'halves', 11).expand(2, 3)\nr = x.scatter_(1, torch.tensor([[0], [1]]), 1.0)\nout = (r is x, x)\n",
    )


# Weights: the served operators drawn more; scatter_add, index_fill,
# index_reduce, take, take_along_dim and put are drawn too (refused by name
# where the tables do not list them).
GENERATORS = [
    (gen_gather, 9), (gen_scatter, 10), (gen_scatter_add, 3), (gen_scatter_reduce, 10), (gen_index_select, 7),
    (gen_index_add_copy, 10), (gen_index_fill, 2), (gen_index_reduce, 2), (gen_masked, 10), (gen_take, 3),
    (gen_put, 3), (gen_where, 8), (gen_nonzero, 5), (gen_grad, 12), (gen_alias, 2),
]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
