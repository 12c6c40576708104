"""A seeded generator of one-line calls to the sorting, selection, searching,
counting and running (cumulative) operators, and the runner both sides
execute them with.

A program is standalone source text over the RUNNER's helpers: `leaf` makes
a tensor from values a seeded Python generator draws (the same on both sides,
whatever the torch build) in a given dtype and layout, and the program binds
`out`. The runner reports `out` (a tensor, a tuple of tensors or a number) as
[dtype, shape, strides, values] per tensor, or the exception's type and first
message line, and whether the call left its inputs as they were.

Where upstream leaves a choice open (which of equal elements an unstable sort
puts first, which index a median names among equal medians, which NaN slot
of a unique an input NaN maps to, which of equal zeros a unique keeps) a program names in `blank` the outputs
whose values are not reported (an index into the tuple, or None for a lone
tensor) and binds `prop`, a description of the answer that holds whichever
choice is made (the picked elements read back from the input, the indices
sorted), which is compared instead."""
import random

from program_draws import CHILD_SIDE, Draws

# The runner's tensor helpers, shared with the other generated comparisons
# (after child_side.py's): seeded leaf tensors in a dtype and layout, their
# description, a program's set-up, its run checking that its inputs are left
# as they were, and the fixed cotangent of a gradient.
LEAVES = r'''
import json, math, random, warnings
warnings.simplefilter("ignore")
import torch
''' + CHILD_SIDE + r'''
EDGES = [0.0, -0.0, 1.0, -1.0, 0.5, float("inf"), float("-inf"), float("nan"), 1e30, -1e30, 2.0]
DOMAIN_EDGES = [0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 1.5, 2.5, -2.5, 0.25, 2.0, -2.0, 3.0, -3.0, 6.0, 20.0, 1e-40,
                -1e-40, 1e-30, 6e-8, 0.99999994, -0.99999994, 1.0000001, 88.7, 89.0, -88.7, -104.0, 709.8, 710.0,
                -745.0, 1e30, -1e30, 65504.0, 65520.0, 1e5, float("inf"), float("-inf"), float("nan")]

def draw(kind, n, rng):
    if kind == "normal":
        return [rng.gauss(0.0, 1.5) for _ in range(n)]
    if kind == "ties":
        return [float(rng.randint(-2, 2)) for _ in range(n)]
    if kind == "edge":
        return [rng.choice(EDGES) if rng.random() < 0.6 else float(rng.randint(-3, 3)) for _ in range(n)]
    if kind == "nan":
        return [float("nan") if rng.random() < 0.4 else float(rng.randint(-3, 3)) for _ in range(n)]
    if kind == "count":
        return [float(rng.randint(0, 6)) for _ in range(n)]
    if kind == "big":
        return [rng.choice([2 ** 53 + 1, 2 ** 53, -(2 ** 40) - 3, 7, 2 ** 31 + 5, -1, 2 ** 63 - 1, -2 ** 63]) for _ in range(n)]
    if kind == "halves":
        return [rng.randint(-8, 8) / 2 for _ in range(n)]
    if kind == "large":
        return [rng.choice([1.0, -1.0]) * rng.choice([3e4, 6e4, 6.5e4, 1e4, 2.5e38, 1e20]) if rng.random() < 0.5
                else rng.gauss(0.0, 2e4) for _ in range(n)]
    if kind == "domain":
        # The edges of the element-wise maths' domains and ranges.
        return [rng.choice(DOMAIN_EDGES) if rng.random() < 0.7 else rng.gauss(0.0, 3.0) for _ in range(n)]
    if kind == "tiny":
        return [rng.choice([1.0, -1.0]) * rng.choice([1e-40, 6e-8, 1e-30, 1e-5, 3e-39, 0.0]) for _ in range(n)]
    raise ValueError(kind)

def leaf(shape, dtype, kind, seed, layout="c", sort_last=False):
    """A tensor of `shape` from draw(kind); `layout` c is contiguous, t a
    transpose of the last two dims, e an expansion of a size-1 first dim, s
    a slice with step 2. With `sort_last`, each lane of the last dimension
    is sorted (NaN last)."""
    rng = random.Random(seed)
    shape = tuple(shape)
    dt = getattr(torch, dtype)
    layout, dense = base_shape(shape, layout, channels_last=(4,))
    n = math.prod(dense)
    vals = draw(kind, n, rng)
    if dt.is_complex:
        # The real parts from draw(kind), the imaginary parts drawn after them.
        real = torch.tensor(vals, dtype=torch.float64).to(dt.to_real())
        imag = torch.tensor(draw(kind, n, rng), dtype=torch.float64).to(dt.to_real())
        base = torch.complex(real, imag).view(dense)
    elif dt.is_floating_point:
        # Through float32: the two libraries round a float64 to float16 differently.
        base = torch.tensor(vals, dtype=torch.float64).to(torch.float32).to(dt).reshape(dense)
    elif dt == torch.bool:
        base = torch.tensor([v != 0 for v in vals], dtype=torch.bool).reshape(dense)
    else:
        lo, hi = {torch.uint8: (0, 255), torch.int8: (-128, 127), torch.int16: (-32768, 32767),
                  torch.int32: (-2 ** 31, 2 ** 31 - 1)}.get(dt, (-2 ** 63, 2 ** 63 - 1))
        ints = [v if isinstance(v, int) else 0 if v != v or v in (float("inf"), float("-inf")) else int(v) for v in vals]
        base = torch.tensor([min(max(i, lo), hi) for i in ints], dtype=dt).reshape(dense)
    x = laid_out(base, layout, shape)
    if sort_last and x.dim() and not dt.is_complex and dt != torch.bool:
        x = x.sort(-1).values
    return x

def values(v):
    if v.dtype.is_complex:
        v = torch.view_as_real(v)
    if v.dtype.is_floating_point:
        return [repr(f) for f in v.double().flatten().tolist()]
    return v.flatten().tolist()

def describe(r):
    if isinstance(r, torch.Tensor):
        return [str(r.dtype), list(r.shape), list(r.stride()), None if r.is_meta else values(r)]
    if isinstance(r, (tuple, list)):
        return ["seq", type(r).__name__, [describe(x) for x in r]]
    return ["py", type(r).__name__, repr(r)]

def set_up(program, ns):
    """Runs a program's set-up (its lines before the one that binds `out` or
    `r`) in ns; the source of the rest."""
    head, rest = split_at_result(program)
    exec(head, ns)
    return rest

def inputs(ns):
    """The values of the tensors a program names in_*."""
    return [values(v) for k, v in sorted(ns.items()) if k.startswith("in_")]

def run_keeping(program, ns):
    """Runs a program in ns, its set-up and then the rest: a fault of the
    set-up or a refusal of the rest, as told (None if neither), and whether
    the tensors named in_* were left as they were."""
    try:
        body = set_up(program, ns)
    except Exception as e:
        return harness_fault(e), True
    before = inputs(ns)
    try:
        exec(body, ns)
    except Exception as e:
        return refusal(e), True
    return None, before == inputs(ns)

def cotangent(r):
    """A fixed cotangent of halves for the gradients of a result like r."""
    n = r.numel()
    return torch.tensor([(k % 7 - 3) / 2 for k in range(n)], dtype=torch.float64).to(r.dtype).reshape(r.shape)

def same_bits(a, b):
    if a.shape != b.shape or a.dtype != b.dtype:
        return False
    return values(a) == values(b)
'''

# The properties programs compare where upstream leaves a choice open, and
# the list of names a program sees (a generator of its own may add to it).
PROPERTIES = LEAVES + r'''
def picked(x, dim, keepdim, v, i):
    """Whether x read at indices i along dim gives v, bit for bit."""
    if x.dim() == 0:
        return same_bits(x, v) and i.tolist() == 0
    j = i if keepdim else i.unsqueeze(dim)
    return same_bits(x.gather(dim, j), v if keepdim else v.unsqueeze(dim))

def sort_prop(x, dim, v, i):
    """The sorted values with -0.0 read as 0.0 (an unstable sort may put
    either first), whether x read at i gives v, and i sorted per lane (a
    permutation)."""
    if x.dim() == 0:
        return [values(v + 0.0 if v.dtype.is_floating_point else v), same_bits(x, v), i.tolist()]
    zero = v + 0 if v.dtype.is_floating_point else v
    return [values(zero), same_bits(x.gather(dim, i), v), values(i.sort(dim).values)]

def argsort_prop(x, dim, i):
    if x.dim() == 0:
        return [values(x), i.tolist()]
    g = x.gather(dim, i)
    return [values(g + 0 if g.dtype.is_floating_point else g), values(i.sort(dim).values)]

def unique_prop(x, r, srt, inverse, counts):
    """A unique's answer in sorted order (as it is when sorted): the values
    (-0.0 read as 0.0: which of equal zeros stands for them is upstream's
    sort's choice), the counts by value, whether the inverse reads the input
    back and the inverse's entries sorted."""
    u = r[0] if isinstance(r, tuple) else r
    order = u.argsort(stable=True) if not srt else torch.arange(u.numel())
    out = [values(u[order] + 0 if u.dtype.is_floating_point else u[order])]
    if counts:
        out.append(values(r[-1][order]))
    if inverse:
        out += [same_bits(u[r[1]], x), values(r[1].flatten().sort().values)]
    return out

PROGRAM_NAMES = [leaf, sort_prop, argsort_prop, picked, unique_prop]
'''

# A program's answer: [its result described (the values of those named in
# `blank` left out), its property, whether its inputs were left as they were].
RUN_ONE = r'''
def run(program):
    ns = {"torch": torch, **{f.__name__: f for f in PROGRAM_NAMES}}
    fault, kept = run_keeping(program, ns)
    if fault:
        return [fault, None, True]
    try:
        head = describe(ns["out"])
        for i in ns.get("blank", ()):
            (head[2][i] if head[0] == "seq" else head)[3] = None
        prop = ns.get("prop")
        prop = prop(ns["out"]) if callable(prop) else None
    except Exception as e:
        return [harness_fault(e), None, kept]
    return [head, prop, kept]
'''

# Runs each of PROGRAMS and prints the answers as one JSON line.
RUN = RUN_ONE + r'''
def run_both(program):
    """A program on the meta device is also run on the CPU: where upstream's
    meta kernel skips a check its CPU kernel makes, refusing as the CPU does
    is accepted."""
    r = run(program)
    if ON_META in program:
        r.append(run(program.replace(ON_META, ""))[0])
    return r

ON_META = "x = x.to('meta')\n"
print(json.dumps([run_both(p) for p in PROGRAMS]))
'''
RUNNER = PROPERTIES + RUN

FLOATS = ["float32", "float64", "float16", "bfloat16"]
INTS = ["int64", "int32", "int16", "int8", "uint8"]
SHAPES = [(), (0,), (1,), (5,), (7,), (3, 4), (4, 3), (2, 5), (1, 6), (6, 1), (2, 3, 4), (3, 0), (0, 3), (2, 1, 3),
          (17,), (2, 33), (130,), (3, 70), (2, 3, 1, 4)]


class Gen(Draws):
    """Draws the pieces of one program."""

    def __init__(self, rng):
        super().__init__(rng)
        self.inputs = 0

    def shape(self):
        return self.pick(*SHAPES)

    def dtype(self, ints=True, bool_=True):
        r = self.rng.random()
        if r < 0.55 or not ints:
            return self.pick(*FLOATS, "float32", "float64")
        if r < 0.9 or not bool_:
            return self.pick(*INTS, "int64")
        return "bool"

    def kind(self, dtype):
        if dtype in FLOATS:
            return self.pick("normal", "ties", "edge", "nan", "halves")
        return self.pick("ties", "count", "big" if dtype == "int64" else "ties")

    def layout(self, shape):
        # Views of an empty tensor of two or more dimensions step over an
        # empty dimension by 0 here (upstream by the elements of a dimension
        # of size 1), whatever operator follows; those inputs stay dense.
        if len(shape) >= 2 and 0 in shape:
            return "c"
        if len(shape) == 4 and self.chance(0.5):
            return "cl"
        if len(shape) >= 2 and self.chance(0.3):
            return "t"
        if len(shape) >= 1 and self.chance(0.2):
            return self.pick("e", "s")
        return "c"

    def leaf(self, shape, dtype, kind=None, sort_last=False):
        kind = kind or self.kind(dtype)
        layout = "c" if dtype.startswith("complex") else self.layout(shape)
        return (f"leaf({tuple(shape)!r}, {dtype!r}, {kind!r}, {self.next_seed()}, "
                f"{layout!r}{', True' if sort_last else ''})")

    def dim(self, shape):
        """A dimension of `shape`, negative at times, out of range rarely."""
        rank = max(len(shape), 1)
        if self.chance(0.04):
            return self.pick(rank, -rank - 1, 5)
        d = self.rng.randrange(rank)
        return d - rank if self.chance(0.35) else d

    def bools(self, name, p=0.5):
        return f", {name}={self.chance(p)}" if self.chance(0.8) else ""


def head(g, ints=True, bool_=True):
    shape, dt = g.shape(), g.dtype(ints, bool_)
    return shape, dt, f"x = in_x = {g.leaf(shape, dt)}\n"


def gen_sort(g):
    shape, dt, code = head(g)
    d = g.dim(shape)
    desc = g.bools("descending")
    form = g.pick("torch", "method", "stable", "stable", "stable-method")
    if form == "torch":
        call = f"torch.sort(x, {d}{desc})" if g.chance(0.5) else f"torch.sort(x, dim={d}{desc})"
        stable = False
    elif form == "method":
        call = f"x.sort(dim={d}{desc})"
        stable = False
    else:
        stable = g.pick(True, True, False, None)
        call = f"{'x.sort(' if form == 'stable-method' else 'torch.sort(x, '}stable={stable}, dim={d}{desc})"
    return code + sort_result(call, d, stable)


def sort_result(call, d, stable):
    """The lines binding a sort's result to `out`; unless the sort is
    stable, its property stands for its values and indices."""
    if stable is True:
        return f"out = {call}\n"
    return f"out = {call}\nblank = (0, 1)\nprop = lambda r: sort_prop(x, {d}, r[0], r[1])\n"


def gen_argsort(g):
    shape, dt, code = head(g)
    d = g.dim(shape)
    stable = g.pick(True, False, None)
    st = f", stable={stable}" if stable is not None else ""
    code += f"out = torch.argsort(x, dim={d}{g.bools('descending')}{st})\n"
    if stable is not True:
        code += f"blank = (None,)\nprop = lambda r: argsort_prop(x, {d}, r)\n"
    return code


def gen_msort(g):
    shape, dt, code = head(g)
    return code + "out = torch.msort(x)\nblank = (None,)\nprop = lambda r: sort_prop(x, 0, r, x.sort(dim=0, stable=True).indices)[:1]\n"


def gen_topk(g):
    shape, dt, code = head(g)
    d = g.dim(shape)
    size = shape[d] if -len(shape) <= d < len(shape) else 1
    k = g.pick(0, 1, 1, 2, size, max(size - 1, 0), size // 2, size + 1, -1)
    extra = g.bools("largest") + g.bools("sorted", 0.8)
    if g.chance(0.6):
        call = f"torch.topk(x, {k}, dim={d}{extra})"
    else:
        call = f"x.topk({k}, {d}{extra})" if extra == "" or g.chance(0.5) else f"torch.topk(x, {k}{extra})"
    return code + f"out = {call}\n"


def gen_kthvalue(g):
    shape, dt, code = head(g)
    d = g.dim(shape)
    size = shape[d] if -len(shape) <= d < len(shape) else 1
    k = g.pick(1, 1, 2, size, max(size // 2, 1), size + 1, 0)
    keep = g.bools("keepdim")
    code += f"out = torch.kthvalue(x, {k}, {d}{keep})\n" if g.chance(0.7) else f"out = x.kthvalue({k}{keep})\n"
    kd = "keepdim=True" in keep
    dd = d if "x.kthvalue" not in code else -1
    return code + f"blank = (1,)\nprop = lambda r: picked(x, {dd}, {kd}, r[0], r[1])\n"


def gen_median(g):
    shape, dt, code = head(g)
    fn = g.pick("median", "nanmedian")
    if g.chance(0.3):
        return code + f"out = torch.{fn}(x)\n"
    d = g.dim(shape)
    keep = g.bools("keepdim")
    code += f"out = torch.{fn}(x, {d}{keep})\n" if g.chance(0.6) else f"out = x.{fn}(dim={d}{keep})\n"
    return code + f"blank = (1,)\nprop = lambda r: picked(x, {d}, {'keepdim=True' in keep}, r[0], r[1])\n"


def gen_mode(g):
    shape, dt, code = head(g)
    if g.chance(0.2):
        return code + "out = torch.mode(x)\n"
    d = g.dim(shape)
    keep = g.bools("keepdim")
    return code + (f"out = torch.mode(x, {d}{keep})\nblank = (1,)\n"
                   f"prop = lambda r: picked(x, {d}, {'keepdim=True' in keep}, r[0], r[1])\n")


def gen_cumulative_extreme(g):
    shape, dt, code = head(g)
    fn = g.pick("cummax", "cummin")
    d = g.dim(shape)
    return code + (f"out = torch.{fn}(x, {d})\n" if g.chance(0.7) else f"out = x.{fn}(dim={d})\n")


def gen_cumulative_sum(g):
    shape, dt = g.shape(), g.dtype()
    fn = g.pick("cumsum", "cumprod", "cumsum")
    to = g.pick(*FLOATS, *INTS, "int64", "bool") if g.chance(0.3) else None
    # A float out of an integer type's range converts as the processor does
    # upstream: a float input for an integer result holds small counts.
    if dt in FLOATS:
        kind = "count" if to in INTS else g.pick("ties", "halves", "count", "normal")
    else:
        kind = g.kind(dt)
    code = f"x = in_x = {g.leaf(shape, dt, kind)}\n"
    d = g.dim(shape)
    out_dt = f", dtype=torch.{to}" if to else ""
    form = g.pick("torch", "method", "torch", "inplace")
    if form == "inplace":
        code = code.replace("x = in_x = ", "x = ") + "x = x.clone()\n"
        return code + f"r = x.{fn}_({d}{out_dt})\nout = (r is x, x)\n"
    if form == "method":
        return code + f"out = x.{fn}({d}{out_dt})\n"
    return code + f"out = torch.{fn}(x, dim={d}{out_dt})\n"


def gen_logcumsumexp(g):
    shape, dt = g.shape(), g.dtype(bool_=False) if g.chance(0.15) else g.pick(*FLOATS)
    code = f"x = in_x = {g.leaf(shape, dt, g.pick('halves', 'ties', 'edge') if dt in FLOATS else None)}\n"
    d = g.dim(shape)
    return code + f"out = torch.logcumsumexp(x, {d})\n"


def gen_searchsorted(g):
    bshape = g.pick((5,), (6,), (0,), (1,), (2, 5), (3, 4), (2, 3, 4))
    bdt = g.dtype(bool_=False)
    vdt = bdt if g.chance(0.7) else g.dtype(bool_=False)
    bkind = g.pick("ties", "halves", "count") if bdt in FLOATS else g.pick("ties", "count")
    unsorted = g.chance(0.1)
    code = f"b = in_b = {g.leaf(bshape, bdt, bkind, sort_last=not unsorted)}\n"
    if g.chance(0.15):
        v = g.pick("2", "2.5", "-1", "0.0", "True", "float('nan')")
        code += f"v = {v}\n"
    else:
        vshape = g.pick(bshape[:-1] + (3,), bshape[:-1] + (1,), bshape[:-1] + (0,), (4,), (), bshape)
        if len(bshape) == 1 and g.chance(0.5):
            vshape = g.pick((4,), (2, 3), (), (0,))
        vkind = g.pick("halves", "ties", "edge") if vdt in FLOATS else g.pick("ties", "count")
        code += f"v = in_v = {g.leaf(vshape, vdt, vkind)}\n"
    if g.chance(0.3):
        code += "b = b.flip(-1) if b.dim() else b\nsorter = b.argsort(dim=-1, stable=True)\n"
        sorter = ", sorter=sorter"
    else:
        sorter = ""
    side = ""
    r = g.rng.random()
    if r < 0.3:
        side = f", right={g.chance(0.5)}"
    elif r < 0.5:
        side = f", side={g.pick('left', 'right', 'middle')!r}"
    elif r < 0.55:
        side = ", right=False, side='right'"
    out32 = ", out_int32=True" if g.chance(0.2) else ""
    if g.chance(0.5) and not sorter and "side=" not in side:
        return code + f"out = torch.bucketize(v, b{side}{out32})\n"
    return code + f"out = torch.searchsorted(b, v{side}{sorter}{out32})\n"


def gen_unique(g):
    shape, dt, code = head(g)
    fn = g.pick("unique", "unique", "unique_consecutive", "method")
    inv, cnt = g.chance(0.5), g.chance(0.5)
    args = f", return_inverse={inv}, return_counts={cnt}"
    dim = ""
    if g.chance(0.35):
        dim = f", dim={g.dim(shape)}"
    if fn == "unique_consecutive":
        return code + f"out = torch.unique_consecutive(x{args}{dim})\n"
    srt = g.pick(True, True, False)
    call = f"{'x.unique(' if fn == 'method' else 'torch.unique(x, '}sorted={srt}{args}{dim})"
    code += f"out = {call}\n"
    if not dim:
        blank = tuple(range(1 + inv + cnt)) if inv or cnt else (None,)
        code += f"blank = {blank!r}\nprop = lambda r: unique_prop(x, r, {srt}, {inv}, {cnt})\n"
    return code


def gen_histc(g):
    shape = g.shape()
    dt = g.pick(*FLOATS, "float32", "float32", "int64") if g.chance(0.95) else "int32"
    bins = g.pick(1, 4, 5, 10, 0, -1, 7, 100)
    lo, hi = g.pick((0, 0), (-2, 2), (-1.5, 3.25), (0.0, 1.0), (3, 3), (2, -2), (float("-inf"), 1), (0, float("nan")),
                    (0, 0.1), (-0.3, 0.7), (1 / 3, 2 / 3))
    ranged = g.chance(0.7)
    # Huge values (1e30) only with a range of two edges given: where the
    # range comes from data all equal to a value that 1 does not move,
    # upstream's bin follows the processor.
    kinds = ("halves", "ties", "normal", "edge") if ranged and lo != hi else ("halves", "ties", "normal", "nan")
    code = f"x = in_x = {g.leaf(shape, dt, g.pick(*kinds) if dt in FLOATS else None)}\n"
    if not ranged:
        return code + f"out = torch.histc(x, {bins})\n"
    return code + f"out = torch.histc(x, bins={bins}, min={lo!r}, max={hi!r})\n".replace("inf", "float('inf')").replace("nan", "float('nan')")


def gen_bincount(g):
    shape = g.pick((0,), (6,), (9,), (1,), (), (2, 3))
    dt = g.pick("int64", "int64", "int32", "uint8", "int8", "int16") if g.chance(0.9) else g.pick("float32", "bool")
    kind = g.pick("count", "ties") if dt not in ("float32", "bool") else "count"
    code = f"x = in_x = {g.leaf(shape, dt, kind)}\n"
    extra = ""
    if g.chance(0.4):
        wdt = g.pick("float32", "float64", "float16", "int64", "bfloat16", "int32")
        wshape = shape if g.chance(0.9) else (len(shape) and shape[0] + 1,)
        code += f"w = in_w = {g.leaf(wshape, wdt, 'halves' if wdt in FLOATS else 'ties')}\n"
        extra += ", weights=w" if g.chance(0.6) else ", w"
    if g.chance(0.4):
        extra += f", minlength={g.pick(0, 3, 10, -1)}"
    return code + f"out = torch.bincount(x{extra})\n"


def gen_count_nonzero(g):
    shape, dt, code = head(g)
    r = g.rng.random()
    if r < 0.3:
        return code + "out = torch.count_nonzero(x)\n"
    if r < 0.75:
        return code + f"out = torch.count_nonzero(x, {g.dim(shape)})\n"
    dims = tuple({g.dim(shape) for _ in range(g.pick(1, 2, 2))})
    return code + f"out = x.count_nonzero(dim={dims!r})\n"


def gen_arg_extreme(g):
    shape, dt, code = head(g)
    fn = g.pick("argmax", "argmin")
    if g.chance(0.3):
        return code + f"out = torch.{fn}(x{g.bools('keepdim', 0.3)})\n"
    return code + f"out = torch.{fn}(x, {g.dim(shape)}{g.bools('keepdim')})\n"


def gen_aminmax(g):
    shape, dt, code = head(g)
    if g.chance(0.3):
        return code + "out = torch.aminmax(x)\n"
    return code + f"out = torch.aminmax(x, dim={g.dim(shape)}{g.bools('keepdim')})\n"


def gen_max_min(g):
    shape = g.shape()
    dt = g.pick("bool", "bool", "int64", "int32", "uint8", "int8", *FLOATS)
    code = f"x = in_x = {g.leaf(shape, dt)}\n"
    fn = g.pick("max", "min", "amax", "amin")
    r = g.rng.random()
    if r < 0.25:
        return code + f"out = torch.{fn}(x)\n"
    if fn in ("amax", "amin") and g.chance(0.4):
        dims = tuple({g.dim(shape) for _ in range(2)})
        return code + f"out = torch.{fn}(x, {dims!r}{g.bools('keepdim')})\n"
    return code + f"out = {'x.' + fn + '(' if r < 0.5 else 'torch.' + fn + '(x, '}{g.dim(shape)}{g.bools('keepdim')})\n"


def gen_out(g):
    """A result written into given tensors: of the right dtype and shape, of
    another shape (resized), of another dtype, or aliasing the input."""
    shape, dt, code = head(g, bool_=False)
    d = g.dim(shape)
    form = g.pick("sort", "topk", "cumsum", "argmax", "max", "amax", "bucketize", "histc")
    kind = g.pick("fresh", "fresh", "resize", "dtype", "alias")
    dts = {"sort": (dt, "int64"), "topk": (dt, "int64"), "max": (dt, "int64"), "cumsum": (dt if dt in FLOATS else "int64",),
           "argmax": ("int64",), "amax": (dt,), "bucketize": ("int64",), "histc": (dt,)}[form]
    outs = []
    for i, want in enumerate(dts):
        if kind == "dtype" and i == len(dts) - 1:
            want = g.pick("float64", "int32", "float16", "int16")
        size = g.pick((0,), (1,), (2, 7)) if kind == "resize" else (0,)
        outs.append(f"torch.empty({size!r}, dtype=torch.{want})")
    if kind == "alias" and form in ("cumsum", "amax"):
        outs = ["x"]
        code = code.replace("x = in_x = ", "x = ") + "x = x.clone()\n"
    out = outs[0] if len(outs) == 1 else "(" + ", ".join(outs) + ")"
    code += f"o = {out}\n"
    call = {
        "sort": f"torch.sort(x, {d}, out=o)", "topk": f"torch.topk(x, 1, {d}, out=o)",
        "cumsum": f"torch.cumsum(x, {d}, out=o)", "argmax": f"torch.argmax(x, {d}, out=o)",
        "max": f"torch.max(x, {d}, out=o)", "amax": f"torch.amax(x, {d}, out=o)",
        "bucketize": "torch.bucketize(x, torch.tensor([-1.0, 0.5, 2.0], dtype=x.dtype), out=o)",
        "histc": "torch.histc(x, 4, -2, 2, out=o)"}[form]
    return code + f"r = {call}\nout = (r is o if not isinstance(o, tuple) else [a is b for a, b in zip(r, o)], o)\n"


def gen_wrong(g):
    """Calls upstream refuses or treats specially: complex and bool inputs,
    float lengths, out of range k, wrong dtypes for the searches."""
    x = g.leaf((4,), "complex64", "ties")
    f = g.leaf((2, 3), "float32", "ties")
    return "out = " + g.pick(
        f"torch.sort({x})", f"torch.topk({x}, 1)", f"torch.kthvalue({x}, 1)", f"torch.median({x})",
        f"torch.cummax({x}, 0)", f"torch.argmax({x})", f"torch.mode({x})", f"torch.msort({x})",
        f"torch.aminmax({g.leaf((3,), 'bool', 'count')})", f"torch.histc({g.leaf((3,), 'bool', 'count')})",
        f"torch.bincount({f})", f"torch.bincount({g.leaf((3,), 'int64', 'ties')})",
        f"torch.searchsorted({g.leaf((3,), 'complex64', 'ties')}, 1.0)",
        f"torch.searchsorted({g.leaf((2, 3), 'float32', 'ties', True)}, {g.leaf((3, 2), 'float32', 'ties')})",
        f"torch.searchsorted({g.leaf((3,), 'float32', 'ties', True)}, {g.leaf((2,), 'float32', 'ties')}, "
        f"sorter={g.leaf((3,), 'int32', 'count')})",
        f"torch.searchsorted({g.leaf((3,), 'float32', 'ties', True)}, {g.leaf((2,), 'float32', 'ties')}, "
        f"sorter=torch.tensor([0, 1, 5]))",
        f"torch.bucketize({g.leaf((3,), 'float32', 'ties')}, {f})",
        f"torch.topk({f}, 2.5)", f"torch.kthvalue({f}, 4, 1)", f"torch.kthvalue({f}, 0, 0)",
        f"torch.cumsum({f}, 0, dtype=torch.complex64)", f"torch.logcumsumexp({x}, 0)",
        f"torch.unique({f}, dim=2)", f"torch.unique_consecutive({x})", f"torch.median({f}, 0.5)",
        f"torch.argmax({g.leaf((0,), 'float32', 'ties')})", f"torch.max({g.leaf((2, 0), 'float32', 'ties')}, 1)",
        f"torch.max({g.leaf((2, 0), 'float32', 'ties')}, 0)", f"torch.aminmax({g.leaf((0, 3), 'int64', 'ties')}, dim=0)",
        f"torch.kthvalue({g.leaf((0,), 'float32', 'ties')}, 1)", f"torch.mode({g.leaf((3, 0), 'float32', 'ties')}, 1)",
        f"torch.median({g.leaf((0,), 'float32', 'ties')})", f"torch.nanmedian({g.leaf((0, 2), 'float64', 'ties')}, 0)",
        f"torch.histc({f}, bins=3, min=2, max=1)", f"torch.count_nonzero({f}, (0, 0))",
        f"torch.cummax({g.leaf((), 'float32', 'nan')}, 0)", f"torch.sort({f}, stable=True, dim=2)",
    ) + "\n"


# Weights: sort, topk, the running sums, unique, bucketize, histc and the
# extrema are served; the other names are refused by name and drawn less.
GENERATORS = [
    (gen_sort, 12), (gen_argsort, 6), (gen_msort, 1), (gen_topk, 10), (gen_kthvalue, 1), (gen_median, 1),
    (gen_mode, 1), (gen_cumulative_extreme, 1), (gen_cumulative_sum, 10), (gen_logcumsumexp, 1),
    (gen_searchsorted, 8), (gen_unique, 8), (gen_histc, 5), (gen_bincount, 1), (gen_count_nonzero, 1),
    (gen_arg_extreme, 7), (gen_aminmax, 1), (gen_max_min, 8), (gen_out, 6), (gen_wrong, 5),
]


# The served operators also run on the meta device: dtype, shape and
# strides (or the refusal) must be upstream's there too.
ON_META = {gen_sort, gen_argsort, gen_topk, gen_cumulative_sum, gen_arg_extreme, gen_max_min}


def on_meta(program):
    lines = program.splitlines()
    at = next(i for i, l in enumerate(lines) if l.startswith(("out =", "r =")))
    kept = [l for l in lines[at:] if not l.startswith(("blank =", "prop ="))]
    return "\n".join(lines[:at] + ["x = x.to('meta')"] + kept) + "\n"


def drawn_programs(seed, count, generators, meta_generators, draws):
    """`count` programs, each from a generator drawn by weight from
    `generators` over a `draws` (a Gen class) of its own seed; about one in
    seven of those from `meta_generators` runs on the meta device."""
    rng = random.Random(seed)
    gens = [f for f, w in generators for _ in range(w)]
    out = []
    for _ in range(count):
        gen = rng.choice(gens)
        program = gen(draws(random.Random(rng.randrange(1 << 30))))
        out.append(on_meta(program) if gen in meta_generators and rng.random() < 0.15 else program)
    return out


def programs(seed, count):
    return drawn_programs(seed, count, GENERATORS, ON_META, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
