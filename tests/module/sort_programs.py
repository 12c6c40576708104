"""A seeded generator of sorting and order-selection calls at their edges,
run by selection_programs' runner: long lanes (where a sort or a selection
may take another path than on a few elements), stable sorts of ties, NaN,
the infinities and -0.0 in every dtype that sorts, dims of permuted and
stepped inputs, results written into given tensors (empty, of the right
shape, of the right shape but strided, of another shape or dtype), the
searches with a sorter, a side and 32-bit answers, histc over values on its
bins' edges, bincount's weights and lengths, running extrema over NaN, and
the gradients of the sorts and selections.

Where upstream leaves a choice open (the order of equal elements in an
unstable sort or a topk, the index of one of equal k-th values, medians or
modes, which of -0.0 and 0.0 stands for both) a program blanks those
outputs and compares a property that holds whichever is chosen (see
SORT_PROPERTIES)."""
from selection_programs import FLOATS, INTS, PROPERTIES, RUN, Gen, drawn_programs, sort_result

# Properties beside selection_programs': a topk's values (in order when it
# sorts, else sorted here) with -0.0 read as 0.0, whether the input read at
# its indices gives its values and whether the indices in a lane differ; a
# selection's value with -0.0 read as 0.0 and whether the input read at its
# index gives it; a result buffer of a shape and dtype in a form.
SORT_PROPERTIES = r'''
def plain_zero(v):
    return v + 0 if v.dtype.is_floating_point else v

def topk_prop(x, dim, v, i, ordered):
    if x.dim() == 0:
        return [values(plain_zero(v)), same_bits(x, v), i.tolist()]
    shown = plain_zero(v) if ordered else plain_zero(v).sort(dim).values
    distinct = i.size(dim) < 2 or bool((i.sort(dim).values.diff(dim=dim) != 0).all())
    return [values(shown), same_bits(x.gather(dim, i), v), distinct]

def chosen_prop(x, dim, keepdim, v, i):
    return [values(plain_zero(v)), picked(x, dim, keepdim, v, i)]

def buf(shape, dtype, form):
    """A tensor to write a result into: empty (fresh), of another shape
    (resize), of the result's shape (exact) or of its shape over memory
    laid out otherwise (strided), filled with 7."""
    dt = getattr(torch, dtype)
    shape = tuple(shape)
    if form == "fresh":
        return torch.empty((0,), dtype=dt)
    if form == "resize":
        return torch.full((2, 7), 7, dtype=dt)
    if form == "strided" and len(shape) >= 2:
        return torch.full(shape[:-2] + (shape[-1], shape[-2]), 7, dtype=dt).transpose(-1, -2)
    if form == "strided" and len(shape) == 1:
        return torch.full((shape[0] * 2,), 7, dtype=dt)[::2]
    return torch.full(shape, 7, dtype=dt)

PROGRAM_NAMES += [values, cotangent, plain_zero, topk_prop, chosen_prop, buf]
'''

LONG = [(64,), (257,), (1000,), (2049,), (3, 130), (130, 3), (2, 3, 70), (33, 2, 9), (4, 1025), (2, 3, 5, 40),
        (20000,)]
SMALL = [(), (0,), (1,), (6,), (2, 5), (4, 1), (3, 0), (2, 3, 4), (1, 5, 2), (2, 3, 2, 2)]
SORTABLE = FLOATS + INTS + ["bool"]


class SortGen(Gen):
    def shape(self):
        return self.pick(*LONG) if self.chance(0.55) else self.pick(*SMALL)

    def dtype(self, ints=True, bool_=True):
        if self.chance(0.5):
            return self.pick("float32", "float64", "float16", "bfloat16")
        return self.pick(*SORTABLE) if ints and bool_ else self.pick(*FLOATS, *INTS)

    def kind(self, dtype):
        if dtype in FLOATS:
            return self.pick("edge", "ties", "nan", "normal", "halves", "edge", "tiny", "large")
        # big: for a narrower integer dtype, its least and largest values.
        return self.pick("ties", "count", "big")

    def input(self, shape=None, dtype=None, kind=None):
        """A line binding x (and in_x) to a leaf, permuted at times."""
        shape = shape or self.shape()
        dtype = dtype or self.dtype()
        perm = ""
        if len(shape) == 3 and self.chance(0.3):
            order = self.pick((2, 0, 1), (1, 2, 0), (0, 2, 1))
            base = tuple(shape[order.index(k)] for k in range(3))
            perm = f".permute{order!r}"
            shape_for_leaf = base
        else:
            shape_for_leaf = shape
        leaf = self.leaf(shape_for_leaf, dtype, kind)
        return shape, dtype, f"x = in_x = {leaf}{perm}\n"

    def dim_of(self, shape):
        """A dim in range (negative at times), or out of range rarely."""
        return self.dim(shape)


def size_at(shape, d):
    return shape[d] if -len(shape) <= d < len(shape) else 1


def gen_sort(g):
    shape, dt, code = g.input()
    d = g.dim_of(shape)
    desc = f", descending={g.chance(0.5)}" if g.chance(0.8) else ""
    stable = g.pick(True, True, False, None)
    form = g.pick("torch", "method", "argsort", "argsort-method")
    st = "" if stable is None else f", stable={stable}"
    if form.startswith("argsort"):
        call = f"x.argsort(dim={d}{desc}{st})" if form == "argsort-method" else f"torch.argsort(x, {'dim=' if st or g.chance(0.8) else ''}{d}{desc}{st})"
        code += f"out = {call}\n"
        if stable is not True:
            code += f"blank = (None,)\nprop = lambda r: argsort_prop(x, {d}, r)\n"
        return code
    call = f"x.sort(dim={d}{desc}{st})" if form == "method" else f"torch.sort(x{st}, dim={d}{desc})"
    if stable is None and form == "torch" and g.chance(0.4):
        call = f"torch.sort(x, {d}{desc.replace('descending=', '')})"
    return code + sort_result(call, d, stable)


def gen_topk(g):
    shape, dt, code = g.input()
    d = g.dim_of(shape)
    n = size_at(shape, d)
    k = g.pick(0, 1, 2, 3, n, max(n - 1, 0), n // 2, n // 3 + 1, n + 1)
    largest = g.chance(0.6)
    ordered = g.chance(0.7)
    code += f"out = torch.topk(x, {k}, {d}, largest={largest}, sorted={ordered})\n" if g.chance(0.7) else \
        f"out = x.topk({k}, dim={d}, largest={largest}, sorted={ordered})\n"
    return code + f"blank = (0, 1)\nprop = lambda r: topk_prop(x, {d}, r[0], r[1], {ordered})\n"


def gen_kth(g):
    shape, dt, code = g.input()
    d = g.dim_of(shape)
    n = size_at(shape, d)
    fn = g.pick("kthvalue", "median", "nanmedian", "mode")
    keep = g.chance(0.4)
    if fn == "kthvalue":
        k = g.pick(1, n, max(n // 2, 1), (n + 1) // 2, g.rng.randint(1, max(n, 1)), 0, n + 1)
        code += f"out = torch.kthvalue(x, {k}, {d}, keepdim={keep})\n"
    elif fn != "mode" and g.chance(0.25):
        return code + f"out = torch.{fn}(x)\nblank = (None,)\nprop = lambda r: values(plain_zero(r))\n"
    else:
        code += f"out = torch.{fn}(x, {d}, keepdim={keep})\n" if g.chance(0.6) else f"out = x.{fn}({d}, {keep})\n"
    return code + f"blank = (0, 1)\nprop = lambda r: chosen_prop(x, {d}, {keep}, r[0], r[1])\n"


def gen_running_extreme(g):
    shape, dt, code = g.input()
    d = g.dim_of(shape)
    fn = g.pick("cummax", "cummin")
    return code + (f"out = torch.{fn}(x, {d})\n" if g.chance(0.7) else f"out = x.{fn}(dim={d})\n")


def gen_into(g):
    """A result written into given tensors."""
    fn = g.pick("sort", "sort", "argsort", "argsort", "topk", "topk", "histc", "histc", "bucketize", "msort", "kthvalue",
                "median", "nanmedian", "mode", "cummax", "cummin", "searchsorted")
    dt = g.pick("float32", "float64", "float16", "int64", "int32") if fn != "histc" else g.pick("float32", "float64")
    shape, dt, code = g.input(g.pick(*SMALL[3:], (3, 130), (257,)), dt,
                              "normal" if fn in ("topk", "kthvalue", "median", "nanmedian", "sort") else None)
    stable = fn != "sort" or g.chance(0.5)
    if fn in ("topk", "kthvalue", "median", "nanmedian") or not stable:
        code = code.replace(", 'e')", ")")  # distinct values: the indices are upstream's
    d = g.dim_of(shape) if shape else 0
    if not -len(shape) <= d < max(len(shape), 1):
        d = -1
    form = g.pick("fresh", "exact", "exact", "strided", "strided", "resize", "dtype")
    lane = list(shape)
    keep = g.chance(0.3)
    k = min(2, size_at(shape, d))
    if fn in ("topk",) and lane:
        lane[d] = k
    if fn in ("kthvalue", "median", "nanmedian", "mode") and lane:
        if keep:
            lane[d] = 1
        else:
            del lane[d]
    if fn == "histc":
        lane = [5]
    extra = ""
    if fn in ("searchsorted", "bucketize"):
        code += "b = torch.tensor([-1.0, 0.0, 0.5, 2.0], dtype=x.dtype)\n"
        extra = ", out_int32=True" if g.chance(0.4) else ""
    dts = {"sort": (dt, "int64"), "topk": (dt, "int64"), "kthvalue": (dt, "int64"), "median": (dt, "int64"),
           "nanmedian": (dt, "int64"), "mode": (dt, "int64"), "cummax": (dt, "int64"), "cummin": (dt, "int64"),
           "argsort": ("int64",), "msort": (dt,), "histc": (dt,),
           "searchsorted": ("int32" if extra else "int64",), "bucketize": ("int32" if extra else "int64",)}[fn]
    outs = []
    for i, want in enumerate(dts):
        if form == "dtype" and i == len(dts) - 1:
            want = g.pick("float64", "int32", "float16", "int16", "int64")
        outs.append(f"buf({tuple(lane)!r}, {want!r}, {form!r})")
    out = outs[0] if len(outs) == 1 else "(" + ", ".join(outs) + ")"
    code += f"o = {out}\n"
    call = {
        "sort": f"torch.sort(x, dim={d}, stable=True, out=o)" if stable else f"torch.sort(x, {d}, out=o)", "argsort": f"torch.argsort(x, dim={d}, stable=True, out=o)",
        "msort": "torch.msort(x, out=o)", "topk": f"torch.topk(x, {k}, {d}, out=o)",
        "kthvalue": f"torch.kthvalue(x, 1, {d}, {keep}, out=o)", "median": f"torch.median(x, {d}, {keep}, out=o)",
        "nanmedian": f"torch.nanmedian(x, {d}, {keep}, out=o)", "mode": f"torch.mode(x, {d}, {keep}, out=o)",
        "cummax": f"torch.cummax(x, {d}, out=o)", "cummin": f"torch.cummin(x, {d}, out=o)",
        "searchsorted": f"torch.searchsorted(b, x{extra}, out=o)", "bucketize": f"torch.bucketize(x, b{extra}, out=o)",
        "histc": "torch.histc(x, 5, -2, 2, out=o)"}[fn]
    code += f"r = {call}\nsame = r is o if not isinstance(o, tuple) else [a is b for a, b in zip(r, o)]\n"
    if fn != "mode":
        return code + "out = (same, o)\n"
    # Which of the places of the mode its index names is upstream's sort's choice.
    return code + ("out = (same, o[0])\nprop = lambda r: [str(o[1].dtype), list(o[1].shape), list(o[1].stride()), "
                   f"o[0].numel() == 0 or picked(x, {d}, {keep}, o[0], o[1])]\n")


def gen_search(g):
    """searchsorted and bucketize with a sorter, a side, 32-bit answers, NaN
    and the infinities, strided boundaries and values, scalar values."""
    bshape = g.pick((6,), (1,), (0,), (130,), (2, 6), (3, 1, 5), (4, 9))
    bdt = g.pick("float32", "float64", "float16", "bfloat16", "int64", "int32", "int16", "uint8")
    bkind = g.pick("edge", "ties", "nan", "halves") if bdt in FLOATS else g.pick("ties", "count")
    sorter = g.chance(0.35)
    code = f"b = in_b = {g.leaf(bshape, bdt, bkind, sort_last=not sorter)}\n"
    if sorter:
        code += f"sorter = b.argsort(dim=-1, stable=True){'.to(torch.int32)' if g.chance(0.2) else ''}\n"
    vdt = bdt if g.chance(0.8) else g.pick("float32", "float64", "int64")
    if g.chance(0.15):
        code += "v = " + g.pick("2", "0.5", "-1", "float('nan')", "float('inf')", "True") + "\n"
    else:
        vshape = g.pick(bshape[:-1] + (4,), bshape[:-1] + (1,), bshape, (5,), (), (2, 3))
        vkind = g.pick("edge", "ties", "halves", "nan") if vdt in FLOATS else g.pick("ties", "count")
        code += f"v = in_v = {g.leaf(vshape, vdt, vkind)}\n"
    side = g.pick("", ", right=True", ", right=False", ", side='right'", ", side='left'", ", right=True, side='right'",
                  ", right=True, side='left'")
    out32 = ", out_int32=True" if g.chance(0.3) else ""
    if not sorter and len(bshape) == 1 and "side" not in side and g.chance(0.8):
        return code + f"out = torch.bucketize(v, b{side}{out32})\n"
    return code + f"out = torch.searchsorted(b, v{side}{', sorter=sorter' if sorter else ''}{out32})\n"


def gen_histc(g):
    """histc over values on its bins' edges (worked out in Python, the same
    on both sides), outside its range and in a range of one value."""
    dt = g.pick("float32", "float64", "float32", "float16", "bfloat16")
    ranges = [(-1.3, 2.9), (0.0, 1.0), (-2, 2), (1 / 3, 1.0), (-1e-3, 1e-3), (0.1, 0.7), (5, 5)]
    if g.chance(0.05):
        # An edge the input's dtype cannot hold.
        ranges = [(0.0, 1e39), (-7e4, 1.0), (0.0, 65519.0)]
    if dt in ("float32", "float64"):
        bins, n = g.pick(1, 3, 5, 7, 10, 100, 1000), g.pick(5, 17, 130, 1000)
        lo, hi = g.pick(*ranges, (-7.5, 1e4))
    else:
        # Upstream works a half value's bin out in the half dtype (with many
        # bins, or a wide range, it falls outside: upstream writes there or
        # drops it) and counts in it, in parts per thread: few bins, a narrow
        # range and counts a half holds exactly.
        bins, n = g.pick(1, 3, 5, 7), g.pick(5, 17, 130)
        lo, hi = g.pick(*ranges)
    if g.chance(0.6) and lo != hi:
        ks = [g.rng.randint(-1, bins + 1) for _ in range(n)]
        vals = [lo + k * (hi - lo) / bins for k in ks]
    else:
        vals = [g.pick(lo, hi, lo - 1, hi + 1, (lo + hi) / 2, g.rng.uniform(lo, hi)) for _ in range(n)]
    if g.chance(0.15):
        vals[::3] = [g.pick(float("inf"), float("-inf"), float("nan")) for _ in vals[::3]]
    if g.chance(0.05):
        dt = g.pick("int64", "int32", "uint8")
    code = f"x = in_x = torch.tensor({vals!r}, dtype=torch.float64).to(torch.{dt})\n"
    code = code.replace("inf", "float('inf')").replace("nan", "float('nan')")
    if n % 2 == 0 and n > 5 and g.chance(0.3):
        code += f"x = in_x = x.reshape(2, {n // 2}).t()\n"
    elif g.chance(0.2):
        code += "x = in_x = x[::2]\n"
    one_edge = f"{g.pick('min', 'max')}={g.pick(lo, hi)!r}"
    forms = ([f"torch.histc(x, {bins})"] * 2 + [f"x.histc({bins}, {lo!r}, {hi!r})", f"torch.histc(x, bins={bins}, {one_edge})"]
             + [f"torch.histc(x, bins={bins}, min={lo!r}, max={hi!r})"] * 6)
    return code + f"out = {g.pick(*forms)}\n"


def gen_bincount(g):
    n = g.pick(0, 1, 7, 130, 1000)
    top = g.pick(1, 6, 300)
    dt = g.pick("int64", "int32", "uint8", "int16", "int8")
    vals = [g.rng.randint(0, min(top, 127)) for _ in range(n)]
    code = f"x = in_x = torch.tensor({vals!r}, dtype=torch.{dt})\n"
    if dt not in ("uint8",) and n and g.chance(0.2):
        code = code.replace(")\n", ")\nx = in_x = x - 1\n", 1) if g.chance(0.5) else code + "x = in_x = x.flip(0)[::2]\n"
    extra = ""
    if g.chance(0.5):
        wdt = g.pick("float32", "float64", "float16", "bfloat16", "int64", "int32", "bool", "uint8")
        w = f"w = in_w = leaf(({n},), {wdt!r}, {'halves' if wdt in FLOATS else 'count'!r}, {g.next_seed()})\n"
        code = code.replace("x = in_x = x.flip(0)[::2]\n", "x = in_x = x.flip(0)[::2]\n" + w + "w = in_w = w.flip(0)[::2]\n")
        code += w if "w = in_w" not in code else ""
        extra = ", weights=w"
    if g.chance(0.5):
        extra += f", minlength={g.pick(0, 1, 5, 200, 1000)}"
    return code + f"out = torch.bincount(x{extra})\n"


def gen_unique(g):
    """unique over long, N-d and permuted inputs (sorted or not, the inverse
    and the counts) and along a dim; unique_consecutive."""
    shape, dt, code = g.input(g.pick((6, 4), (130, 3), (3, 130), (2, 3, 4), (4, 2, 2), (0, 3), (3, 0), (257,), (1000,),
                                     (), (1,), (0,), (17,)),
                              g.pick("int64", "int32", "uint8", "int8", "bool", "float32", "float16", "bfloat16", "float64"))
    inv, cnt = g.chance(0.5), g.chance(0.5)
    args = f", return_inverse={inv}, return_counts={cnt}"
    r = g.rng.random()
    if r < 0.2:
        return code + f"out = torch.unique_consecutive(x{args}{', dim=' + str(g.dim_of(shape)) if g.chance(0.5) else ''})\n"
    if r < 0.35:
        return code + f"out = torch.unique(x, sorted={g.chance(0.7)}{args}, dim={g.dim_of(shape)})\n"
    srt = g.pick(True, True, False)
    code += f"out = {'x.unique(' if g.chance(0.3) else 'torch.unique(x, '}sorted={srt}{args})\n"
    blank = tuple(range(1 + inv + cnt)) if inv or cnt else (None,)
    return code + f"blank = {blank!r}\nprop = lambda r: unique_prop(x, r, {srt}, {inv}, {cnt})\n"


def gen_gradient(g):
    """The gradient of a sort or a selection of distinct values."""
    shape = g.pick((6,), (2, 5), (3, 130), (2, 3, 4), (257,), (1,), ())
    dt = g.pick("float32", "float64")
    x = g.leaf(shape, dt, "normal")
    x = x.replace(", 'e')", ")")
    d = g.dim(shape)
    d = d if -max(len(shape), 1) <= d < max(len(shape), 1) else -1
    n = size_at(shape, d)
    y = g.pick(f"torch.sort(x, {d}, descending={g.chance(0.5)}).values", f"torch.topk(x, {min(n, 2)}, {d}).values",
               f"torch.topk(x, {n // 2}, {d}, largest=False, sorted=False).values", f"torch.kthvalue(x, {max(n // 2, 1)}, {d}).values",
               f"torch.median(x, {d}).values", "torch.median(x)", f"torch.nanmedian(x, {d}, True).values",
               f"torch.cummax(x, {d}).values", f"torch.cummin(x, {d}).values", "torch.msort(x)",
               f"torch.mode(x, {d}).values", f"x.sort(dim={d}, stable=True)[0]")
    return f"x = in_x = {x}.requires_grad_()\nr = {y}\nr.backward(cotangent(r))\nout = x.grad\n"


def gen_write(g):
    """A write into each result must leave the input as it was (a sort of a
    lane of one element, or of none, is a new tensor too)."""
    shape, dt, code = g.input(g.pick((), (1,), (0,), (1, 1), (4, 1), (1, 5), (3,), (2, 1, 3)), g.pick("float32", "int64", "bool"))
    d = g.dim_of(shape)
    op = g.pick(f"torch.sort(x, {d})", f"torch.sort(x, dim={d}, stable=True)", f"x.argsort(dim={d})",
                f"torch.topk(x, {size_at(shape, d)}, {d})", "torch.unique(x, return_inverse=True, return_counts=True)",
                "torch.msort(x)", f"torch.kthvalue(x, 1, {d})", f"torch.median(x, {d})", f"torch.cummax(x, {d})",
                "torch.bucketize(x, torch.tensor([0.5]))", "torch.histc(x.float(), 3)", f"torch.mode(x, {d})",
                f"torch.unique_consecutive(x, dim={d})")
    return code + f"r = {op}\nout = [t.fill_(1) for t in (r if isinstance(r, tuple) else (r,))]\n"


# Weights: sort, argsort, topk, unique, histc and bucketize are served; the
# other names are refused by name and drawn less.
GENERATORS = [
    (gen_sort, 18), (gen_topk, 10), (gen_kth, 2), (gen_running_extreme, 1), (gen_into, 8), (gen_search, 5),
    (gen_histc, 6), (gen_bincount, 1), (gen_unique, 8), (gen_gradient, 2), (gen_write, 3),
]


# These also run on the meta device: dtype, shape and strides (or the
# refusal) must be upstream's there too (the runner runs them on the CPU as
# well, for a check upstream's meta kernel skips).
ON_META = {gen_sort, gen_topk, gen_unique}


def programs(seed, count):
    return drawn_programs(seed, count, GENERATORS, ON_META, SortGen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + PROPERTIES + SORT_PROPERTIES + RUN
