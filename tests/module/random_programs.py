"""A seeded generator of programs over the random operators and the streams
they draw from, and the runner both sides execute them with: rand, randn,
randint, randperm and their _like forms, normal in its four forms, bernoulli,
multinomial, the in-place fills (uniform_, normal_, bernoulli_, random_,
exponential_, geometric_, cauchy_, log_normal_), the dropouts (functions and
nn.Dropout), and the stream's own calls (manual_seed, seed, initial_seed,
get/set_rng_state, Generator objects and their state, fork_rng).

A program is standalone source text over the runner's helpers (`leaf` from
selection_programs.LEAVES, `probs` for tensors of given values in a layout).
It seeds the process stream first and binds `out` (a line starting `out =`
or `r =` begins the part compared; what comes before is set-up). Every
program's answer carries, besides `out` or the exception, where each stream
stands afterwards: the digest of the process stream's state and its next
float64 draw, and the same of every generator the program binds to a name
starting with `g`. A program that binds `wrt` also has the gradients of
`out` with respect to those tensors compared.

Nothing here is left open by upstream: a seed fixes every value, so values
are compared bit for bit."""

import math

from program_draws import Draws, draw_programs
from selection_programs import LEAVES

RUNNER = LEAVES + r'''
import hashlib
import torch.nn.functional as F

THREADS = torch.get_num_threads()

def digest(xs):
    return hashlib.sha1(json.dumps(xs).encode()).hexdigest()[:16]

def probs(vals, shape, dtype="float32", layout="c"):
    """A tensor of `shape` holding `vals` (row-major) in a layout: t
    transposed storage, s every other element of a wider row, e an
    expansion of the first row (the generator draws equal rows)."""
    shape = tuple(shape)
    dt = getattr(torch, dtype)
    if layout == "s" and shape:
        wide = [w for v in vals for w in (v, 0)]
        return torch.tensor(wide, dtype=torch.float64).to(dt).reshape(shape[:-1] + (shape[-1] * 2,))[..., ::2]
    t = torch.tensor(vals, dtype=torch.float64).to(dt).reshape(shape)
    if layout == "t" and len(shape) >= 2:
        return t.transpose(-1, -2).contiguous().transpose(-1, -2)
    if layout == "e" and shape and shape[0] > 0:
        return t[:1].clone().expand(shape)
    return t

def desc(r):
    """describe(), with long value lists cut to their head and a digest."""
    if isinstance(r, torch.Tensor):
        vals = None if r.is_meta else values(r.detach())
        if vals is not None and len(vals) > 48:
            vals = vals[:16] + [digest(vals)]
        return [str(r.dtype), list(r.shape), list(r.stride()), vals]
    if isinstance(r, torch.Generator):
        return ["generator", r.initial_seed(), digest(r.get_state().tolist())]
    if isinstance(r, (tuple, list)):
        return ["seq", type(r).__name__, [desc(x) for x in r]]
    return ["py", type(r).__name__, repr(r)]

def position(ns):
    """Where the process stream and each named generator stand: the state's
    digest, then the next float64 draw."""
    at = [digest(torch.get_rng_state().tolist()), float.hex(torch.rand((), dtype=torch.float64).item())]
    for k, v in sorted(ns.items()):
        if k.startswith("g") and isinstance(v, torch.Generator):
            at.append([k, digest(v.get_state().tolist()),
                       float.hex(torch.rand((), dtype=torch.float64, generator=v).item())])
    return at

def run(program):
    ns = {"torch": torch, "F": F, "leaf": leaf, "probs": probs}
    try:
        body = set_up(program, ns)
    except Exception as e:
        return [harness_fault(e), None, None]
    try:
        exec(body, ns)
        head = desc(ns["out"])
    except Exception as e:
        head = refusal(e)
    finally:
        torch.set_num_threads(THREADS)
    grads = None
    if head[0] != "exc" and "wrt" in ns:
        try:
            grads = gradients(ns["out"], ns["wrt"], cotangent(ns["out"]), unless_none(desc))
        except Exception as e:
            grads = refusal(e)
    return [head, grads, position(ns)]

print(json.dumps([run(p) for p in PROGRAMS]))
'''

FLOATS = ["float32", "float64", "float16", "bfloat16"]
DTYPES = ["bool", "uint8", "int8", "int16", "int32", "int64", "float16", "bfloat16", "float32", "float64", "complex64"]
# Sizes around the samplers' switches: 16-element blocks, the vector widths,
# and lengths the worker pool splits.
SHAPES = [(), (0,), (1,), (2,), (3,), (5,), (7,), (8,), (15,), (16,), (17,), (23,), (31,), (32,), (33,), (40,),
          (2, 3), (3, 5), (4, 4), (5, 7), (2, 8), (3, 0), (0, 4), (1, 16), (2, 3, 4), (2, 1, 9), (1000,), (4099,),
          (3, 700)]
SMALL_SHAPES = [(), (0,), (1,), (3,), (5,), (16,), (17,), (33,), (2, 3), (4, 5), (2, 9), (3, 0), (2, 3, 4)]
LAYOUTS = ["c", "c", "t", "s", "e"]


class Gen(Draws):
    """Draws the pieces of one program."""

    def shape(self, small=False):
        return self.pick(*(SMALL_SHAPES if small else SHAPES))

    def float_dtype(self, other=0.1):
        if self.chance(other):
            return self.pick(*DTYPES)
        return self.pick("float32", "float32", "float64", "float16", "bfloat16")

    def head(self):
        """The set-up's first line: the process stream seeded."""
        return f"torch.manual_seed({self.rng.randrange(1 << 20)})\n"

    def generator(self):
        """Set-up lines and the keyword text of a generator argument: none,
        a generator of its own, or the default one named."""
        r = self.rng.random()
        if r < 0.55:
            return "", ""
        if r < 0.9:
            return f"g1 = torch.Generator().manual_seed({self.rng.randrange(1 << 20)})\n", ", generator=g1"
        return "", ", generator=torch.default_generator"

    def layout(self, shape):
        lay = self.pick(*LAYOUTS)
        # Views of empty tensors keep to row-major: their strides are the
        # views' business, not the random operators'.
        if lay == "t" and len(shape) < 2 or lay in ("s", "e") and not shape or 0 in shape:
            return "c"
        return lay

    def leaf(self, shape, dtype, kind=None, grad=False, layout=None):
        if kind is None:
            kind = self.pick("halves", "normal", "ties") if dtype in FLOATS else "count"
        layout = self.layout(shape) if layout is None else layout
        if dtype.startswith("complex") or layout == "e" and (not shape or shape[0] == 0):
            layout = "c"
        self.seed += 1
        return f"leaf({tuple(shape)!r}, {dtype!r}, {kind!r}, {self.seed}, {layout!r})" + (
            ".requires_grad_()" if grad else "")

    def probs(self, shape, dtype, values, bad=0.0, bad_values=(-0.5, 1.5, float("nan"))):
        """A probs() tensor of `shape` drawing from `values` (rarely from
        `bad_values`), rows equal where the layout expands the first."""
        lay = self.layout(shape)
        n = math.prod(shape)
        vals = [self.pick(*bad_values) if self.chance(bad) else self.pick(*values) for _ in range(n)]
        if lay == "e" and shape and shape[0]:
            row = n // shape[0]
            vals = vals[:row] * shape[0]
        text = ", ".join("float('nan')" if v != v else "float('inf')" if v == float("inf") else repr(v) for v in vals)
        return f"probs([{text}], {tuple(shape)!r}, {dtype!r}, {lay!r})"


def size_args(g, shape):
    """A size written as separate numbers, one sequence or a size= keyword."""
    form = g.pick("args", "tuple", "list", "kw")
    if form == "args" and shape:
        return ", ".join(map(str, shape))
    if form == "kw":
        return f"size={tuple(shape)!r}"
    return repr(list(shape)) if form == "list" else repr(tuple(shape))


def gen_rand(g):
    """torch.rand / torch.randn: shapes, dtypes, generators, out=, requires_grad."""
    shape = g.shape()
    fn = g.pick("rand", "randn")
    setup, gen = g.generator()
    dt = g.pick(None, None, *DTYPES)
    extra = gen + (f", dtype=torch.{dt}" if dt else "")
    code = g.head() + setup
    r = g.rng.random()
    if r < 0.1:
        code += f"o = torch.empty({tuple(shape)!r}, dtype=torch.{dt or 'float32'})\n"
        return code + f"r = torch.{fn}({size_args(g, shape)}{extra}, out=o)\nout = (r is o, o)\n"
    if r < 0.2 and dt in (None, *FLOATS):
        return code + f"r = torch.{fn}({size_args(g, shape)}{extra}, requires_grad=True)\nout = (r, r.requires_grad)\n"
    return code + f"out = torch.{fn}({size_args(g, shape)}{extra})\n"


def gen_like(g):
    """rand_like, randn_like, randint_like over inputs of every dtype and layout."""
    shape = g.shape()
    dt = g.pick(*DTYPES)
    setup, gen = g.generator()
    code = g.head() + setup + f"x = in_x = {g.leaf(shape, dt)}\n"
    fn = g.pick("rand_like", "randn_like", "randint_like")
    args = "x"
    if fn == "randint_like":
        args += g.pick(", 10", ", -3, 7", ", 2**40", ", high=5", ", 0, 1")
    if g.chance(0.3):
        args += f", dtype=torch.{g.pick(*DTYPES)}"
    if g.chance(0.2):
        args += f", memory_format=torch.{g.pick('preserve_format', 'contiguous_format')}"
    return code + f"out = torch.{fn}({args}{gen})\n"


# randint bounds: the 32- and 64-bit draw paths and their switch at 2**28,
# int64's limits, empty ranges, and ranges a dtype cannot hold.
RANDINT_BOUNDS = [(None, 1), (None, 2), (None, 10), (0, 2), (-5, 5), (-3, 4), (0, 2 ** 28 - 1), (0, 2 ** 28),
                  (-2 ** 27, 2 ** 27), (0, 2 ** 32), (0, 2 ** 40), (-2 ** 63, 2 ** 63 - 1), (2 ** 62, 2 ** 63 - 1),
                  (-2 ** 63, 0), (0, 0), (5, 3), (None, 0), (None, -2), (0, 256), (-1, 256), (-128, 128), (0, 2 ** 31),
                  (-2 ** 31, 2 ** 31), (0, 2 ** 63), (None, 2 ** 53 + 3), (0, 65505), (-65504, 65505), (0, 2 ** 24 + 7)]


def gen_randint(g):
    """torch.randint: the high and low/high forms over dtypes, bounds and generators."""
    shape = g.shape(small=g.chance(0.5))
    lo, hi = g.pick(*RANDINT_BOUNDS)
    setup, gen = g.generator()
    dt = g.pick(None, None, *DTYPES)
    bounds = f"{hi}" if lo is None else f"{lo}, {hi}"
    extra = gen + (f", dtype=torch.{dt}" if dt else "")
    code = g.head() + setup
    if g.chance(0.1):
        code += f"o = torch.empty({tuple(shape)!r}, dtype=torch.{dt or 'int64'})\n"
        return code + f"r = torch.randint({bounds}, {tuple(shape)!r}{gen}, out=o)\nout = (r is o, o)\n"
    if g.chance(0.15):
        size = f"size={tuple(shape)!r}"
        bounds = f"high={hi}" if lo is None else f"low={lo}, high={hi}"
        return code + f"out = torch.randint({bounds}, {size}{extra})\n"
    return code + f"out = torch.randint({bounds}, {tuple(shape)!r}{extra})\n"


def gen_randperm(g):
    """torch.randperm across lengths, dtypes (and their limits) and generators."""
    n = g.pick(0, 1, 2, 3, 5, 15, 16, 17, 31, 32, 33, 40, 100, 128, 129, 256, 257, 1000, 2048, 2049, 2050, 5000, -1)
    setup, gen = g.generator()
    dt = g.pick(None, None, None, *DTYPES)
    code = g.head() + setup
    if g.chance(0.1):
        code += f"o = torch.empty({g.pick(n, 0, 3) if n >= 0 else 0}, dtype=torch.{dt or 'int64'})\n"
        return code + f"r = torch.randperm({n}{gen}, out=o)\nout = (r is o, o)\n"
    return code + f"out = torch.randperm({n}{gen}{f', dtype=torch.{dt}' if dt else ''})\n"


NORMAL_STDS = ["1.0", "2.5", "0.0", "0.125", "1e-3", "1e3", "-1.0", "float('nan')", "float('inf')", "3"]
NORMAL_MEANS = ["0.0", "1.5", "-3.0", "1e3", "0", "float('inf')", "-2"]


def gen_normal(g):
    """torch.normal in its four forms (numbers with size=, a tensor mean, a
    tensor std, both), out=, gradients of tensor operands, and normal_."""
    setup, gen = g.generator()
    code = g.head() + setup
    form = g.pick("ff", "tf", "ft", "tt", "tt", "method")
    if form == "ff":
        shape = g.shape()
        dt = g.pick(None, None, *FLOATS, "int64", "complex64")
        extra = gen + (f", dtype=torch.{dt}" if dt else "")
        if g.chance(0.1):
            code += f"o = torch.empty({tuple(shape)!r})\n"
            return code + f"r = torch.normal({g.pick(*NORMAL_MEANS)}, {g.pick(*NORMAL_STDS)}, {tuple(shape)!r}, out=o)\nout = (r is o, o)\n"
        size = g.pick(f"{tuple(shape)!r}", f"size={tuple(shape)!r}", "", f"size={list(shape)!r}")
        return code + f"out = torch.normal({g.pick(*NORMAL_MEANS)}, {g.pick(*NORMAL_STDS)}, {size}{extra})\n"
    if form == "method":
        shape = g.shape()
        dt = g.float_dtype()
        code += f"x = {g.leaf(shape, dt)}\n"
        args = g.pick("", f"{g.pick(*NORMAL_MEANS)}", f"{g.pick(*NORMAL_MEANS)}, {g.pick(*NORMAL_STDS)}",
                      f"mean={g.pick(*NORMAL_MEANS)}, std={g.pick(*NORMAL_STDS)}", f"std={g.pick(*NORMAL_STDS)}")
        sep = ", " if args and gen else ""
        return code + f"r = x.normal_({args}{sep}{gen[2:]})\nout = (r is x, x)\n"
    shape = g.shape(small=True)
    grad = g.chance(0.5)
    dt = g.float_dtype(0.08)
    grad = grad and dt in ("float32", "float64")
    wrt = []
    if form in ("tf", "tt"):
        code += f"m = in_m = {g.leaf(shape, dt, grad=grad)}\n"
        wrt.append("m")
    if form in ("ft", "tt"):
        sshape = shape if form == "ft" or g.chance(0.6) else g.pick((), (1,), shape[-1:] if shape else (), (2, 1), (4,))
        sdt = dt if g.chance(0.7) else g.float_dtype(0.08)
        std_grad = grad and sdt in ("float32", "float64")
        kind = "count" if g.chance(0.9) else "halves"
        code += f"s = in_s = {g.leaf(sshape, sdt, kind, grad=std_grad)}\n"
        if std_grad:
            wrt.append("s")
    mean = "m" if form in ("tf", "tt") else g.pick(*NORMAL_MEANS)
    std = "s" if form in ("ft", "tt") else g.pick(*NORMAL_STDS)
    if g.chance(0.08):
        code += "o = torch.empty(0)\n"
        return code + f"r = torch.normal({mean}, {std}{gen}, out=o)\nout = (r is o, o)\n"
    code += f"out = torch.normal({mean}, {std}{gen})\n"
    if grad and form != "ft" and wrt:
        code += f"wrt = ({', '.join(wrt)},)\n"
    return code


# The in-place fills and their argument edges.
FILLS = {
    "uniform_": ["", "-2.0, 3.0", "0, 1", "1.0, 1.0", "-1e30, 1e30", "2.0, 1.0", "0, float('inf')", "-65504, 65504",
                 "from_=-1, to=1", "5"],
    "normal_": ["", "1.0, 2.0", "0.0, 0.0", "-3, 0.5", "mean=2.0", "0, -1.0"],
    "bernoulli_": ["", "0.3", "0.0", "1.0", "p=0.7", "1.5", "-0.1", "P"],
    "random_": ["", "10", "2, 10", "-5, 5", "0, 2**32", "to=7", "-2**63, 2**63-1", "3, None", "0, 1", "5, 2", "256",
                "2**53 + 1", "from_=1"],
    "exponential_": ["", "2.0", "0.5", "lambd=3.0", "-1.0", "0.0"],
    "geometric_": ["0.3", "0.5", "1.0", "p=0.9", "0.0", "1.5"],
    "cauchy_": ["", "1.0, 2.0", "median=-1.0", "0.0, 0.0"],
    "log_normal_": ["", "1.0, 0.5", "mean=0.5", "0.0, -1.0"],
}


def gen_fill(g):
    """The in-place fills over receivers of every dtype and layout (an
    expanded receiver among them)."""
    shape = g.shape()
    name = g.pick(*FILLS)
    dt = g.pick(*DTYPES) if name in ("random_", "bernoulli_") or g.chance(0.15) else g.float_dtype(0.0)
    setup, gen = g.generator()
    code = g.head() + setup + f"x = {g.leaf(shape, dt)}\n"
    args = g.pick(*FILLS[name])
    if args == "P":
        pshape = shape if g.chance(0.7) else g.pick((), (1,), shape[-1:] if shape else (1,))
        code += f"p = in_p = {g.probs(pshape, g.float_dtype(0.1), (0.0, 0.25, 0.5, 1.0, 0.1, 0.9), bad=0.05)}\n"
        args = "p"
    sep = ", " if args and gen else ""
    return code + f"r = x.{name}({args}{sep}{gen[2:]})\nout = (r is x, x)\n"


def gen_bernoulli(g):
    """torch.bernoulli and Tensor.bernoulli over tensors of probabilities
    (and a float p), in every dtype and layout."""
    shape = g.shape()
    dt = g.float_dtype(0.15)
    setup, gen = g.generator()
    code = g.head() + setup
    code += f"p = in_p = {g.probs(shape, dt, (0.0, 0.25, 0.5, 1.0, 0.1, 0.9, 0.3), bad=0.03)}\n"
    form = g.pick("fn", "fn", "method", "pfloat", "out")
    if form == "out":
        code += f"o = torch.empty({tuple(shape)!r})\n"
        return code + f"r = torch.bernoulli(p{gen}, out=o)\nout = (r is o, o)\n"
    if form == "pfloat":
        return code + f"out = torch.bernoulli(p, {g.pick('0.3', '0.0', '1.0', 'p=0.6')}{gen})\n"
    return code + (f"out = torch.bernoulli(p{gen})\n" if form == "fn" else f"out = p.bernoulli({gen[2:]})\n")


def gen_multinomial(g):
    """multinomial: 1-D and 2-D weights (zero rows, zero and tiny weights,
    rarely negative, inf or NaN), with and without replacement, sample
    counts at and past the edges."""
    rows = g.pick(None, None, 0, 1, 3, 5)
    c = g.pick(1, 2, 3, 5, 7, 16, 17, 40, 300)
    shape = (c,) if rows is None else (rows, c)
    dt = g.float_dtype(0.1)
    setup, gen = g.generator()
    code = g.head() + setup
    weights = g.pick((0.0, 1.0, 2.0, 0.5, 3.0), (1.0,), (0.0, 0.0, 0.0, 1.0), (1e-30, 1.0, 1e30), (0.1, 0.2, 0.7))
    code += f"w = in_w = {g.probs(shape, dt, weights, bad=0.02, bad_values=(-1.0, float('inf'), float('nan')))}\n"
    n = g.pick(1, 1, 2, 3, c, c, c - 1, c + 1, 2 * c, 0, -1, 50)
    repl = g.pick("", ", True", ", False", ", replacement=True")
    if g.chance(0.08):
        code += "o = torch.empty(0, dtype=torch.long)\n"
        return code + f"r = torch.multinomial(w, {n}{repl}{gen}, out=o)\nout = (r is o, o)\n"
    if g.chance(0.3):
        return code + f"out = w.multinomial({n}{repl}{gen})\n"
    return code + f"out = torch.multinomial(w, {n}{repl}{gen})\n"


DROPOUTS = {
    "dropout": [(2,), (17,), (3, 5), (2, 3, 4), (), (0,), (40,), (1000,)],
    "dropout1d": [(3, 5), (2, 3, 5), (2, 3, 4, 5), (4,)],
    "dropout2d": [(2, 3, 4, 4), (3, 4, 5), (2, 3), (2, 3, 2, 2, 2)],
    "dropout3d": [(2, 3, 2, 2, 2), (3, 2, 2, 2), (2, 3, 4)],
    "alpha_dropout": [(17,), (3, 5), (2, 3, 4), ()],
    "feature_alpha_dropout": [(2, 3, 4), (2, 3, 4, 4), (3,)],
}


def gen_dropout(g):
    """The dropouts: p at its edges, training on and off, in place or not,
    nn.Dropout in a module, inputs of every float dtype and layout, and the
    gradient of the kept elements."""
    name = g.pick(*DROPOUTS, "dropout", "dropout", "module")
    code = g.head()
    shape = g.pick(*DROPOUTS["dropout" if name == "module" else name])
    dt = g.float_dtype(0.1)
    p = g.pick("0.5", "0.2", "0.0", "1.0", "0.9", "0.35", "-0.1", "1.5")
    training = g.pick(True, True, False)
    inplace = g.chance(0.25)
    grad = not inplace and dt in ("float32", "float64") and g.chance(0.7)
    code += f"x = {'in_x = ' if not inplace else ''}{g.leaf(shape, dt, 'normal', grad=grad)}\n"
    if name == "module":
        code += f"r = mod = torch.nn.Dropout({p}, inplace={inplace})\n"
        code += "out = mod(x)\n" if training else "out = mod.eval()(x)\n"
    elif g.chance(0.15) and name == "dropout":
        code += f"out = torch.dropout(x, {p}, {training})\n"
    else:
        code += f"out = F.{name}(x, {p}, {training}, {inplace})\n"
        if inplace:
            code += "out = (out is x, out)\n"
    return code + ("wrt = (x,)\n" if grad else "")


# Random calls the stream programs draw between saving and restoring a state.
DRAWS = ["torch.rand(3)", "torch.randn(5)", "torch.randn(17)", "torch.randn(1, dtype=torch.float64)",
         "torch.randn(3, dtype=torch.float64)", "torch.randint(0, 9, (4,))", "torch.randperm(6)",
         "torch.rand(2, dtype=torch.float16)", "torch.normal(torch.zeros(3), 2.0)",
         "torch.multinomial(torch.tensor([1., 2., 3.]), 2)", "torch.empty(5).bernoulli_(0.4)",
         "torch.empty(20, dtype=torch.float64).normal_()", "F.dropout(torch.ones(6), 0.5)"]
SEEDS = ["0", "1", "7", "2**32 - 1", "2**32", "2**63 - 1", "2**64 - 1", "-1", "-2**63", "2**64", "-2**63 - 1",
         "1.5", "True", "torch.tensor(5)", "'7'", "123456789"]


def with_generator(call, gname):
    """A draw of DRAWS made on a named generator."""
    if "F.dropout" in call:
        return call
    return call[:-1] + (", " if not call.endswith("()") else "") + f"generator={gname})"


def gen_stream(g):
    """The stream's own calls: seeds at the edges, initial_seed, seed(),
    states saved and restored (the cached normal with them), states moved
    between generators, refused states, fork_rng and the default generator
    named."""
    code = g.head()
    kind = g.pick("seed", "gseed", "restore", "restore", "move", "fork", "reseed", "badstate", "interleave")
    a, b = g.pick(*DRAWS), g.pick(*DRAWS)
    if kind == "seed":
        return code + f"r = torch.manual_seed({g.pick(*SEEDS)})\nout = (torch.initial_seed(), {a})\n"
    if kind == "gseed":
        code += "g1 = torch.Generator()\n"
        return code + (f"r = g1.manual_seed({g.pick(*SEEDS)})\n"
                       f"out = (r is g1, g1.initial_seed(), {with_generator(a, 'g1')})\n")
    if kind == "restore":
        fn = g.pick("torch.get_rng_state()", "torch.random.get_rng_state()", "torch.default_generator.get_state()")
        put = g.pick("torch.set_rng_state(s)", "torch.random.set_rng_state(s)", "torch.default_generator.set_state(s)")
        return code + f"r = {b}\ns = {fn}\nx = {a}\n{put}\nout = (x, {a}, s.dtype, s.shape)\n"
    if kind == "move":
        code += f"g1 = torch.Generator().manual_seed({g.rng.randrange(100)})\n"
        if g.chance(0.5):
            return code + (f"r = {b}\ng1.set_state(torch.get_rng_state())\n"
                           f"out = ({with_generator(a, 'g1')}, {a})\n")
        return code + (f"r = {with_generator(b, 'g1')}\ntorch.set_rng_state(g1.get_state())\n"
                       f"out = ({a}, {with_generator(a, 'g1')}, g1.initial_seed(), torch.initial_seed())\n")
    if kind == "fork":
        return code + (f"r = {b}\nwith torch.random.fork_rng():\n    torch.manual_seed(3)\n    x = {a}\n"
                       f"out = (r, x, {a})\n")
    if kind == "reseed":
        target = g.pick("torch", "torch.default_generator", "torch.random", "g1")
        if target == "g1":
            code += "g1 = torch.Generator()\n"
        return code + (f"r = {target}.seed()\nout = (type(r).__name__, r == {target}.initial_seed(), 0 <= r < 2**64)\n"
                       f"{target}.manual_seed(11)\n")
    if kind == "badstate":
        state = g.pick("torch.zeros(5056, dtype=torch.float32)", "torch.zeros(100, dtype=torch.uint8)",
                       "torch.get_rng_state()[:-1]", "torch.cat([torch.get_rng_state()] * 2)",
                       "torch.get_rng_state().view(2, -1)", "torch.stack([torch.get_rng_state()] * 2, 1)[:, 0]",
                       "torch.get_rng_state().clone()", "[1, 2, 3]")
        who = g.pick("torch.set_rng_state", "torch.Generator().set_state", "torch.default_generator.set_state")
        return code + f"r = {b}\n{who}({state})\nout = {a}\n"
    code += f"g1 = torch.Generator().manual_seed({g.rng.randrange(100)})\n"
    return code + (f"r = {with_generator(a, 'g1')}\nx = {b}\ny = {with_generator(b, 'torch.default_generator')}\n"
                   f"out = (r, x, y, {with_generator(a, 'g1')})\n")


# Fills long enough for the worker pool (and its chunk grid), drawn with one
# thread and with four.
THREADED = ["torch.rand(140000, dtype=torch.float64)", "torch.empty(140000, dtype=torch.float64).bernoulli_(0.3)",
            "torch.randn(70000)", "torch.randn(70000, dtype=torch.float64)", "F.dropout(torch.ones(140000), 0.3)",
            "torch.randn(3000, 40, dtype=torch.float16)", "torch.normal(torch.zeros(70000), 2.0)",
            "torch.empty(600, 300, dtype=torch.float64).t().uniform_(-1, 2)",
            "torch.empty(140000).bernoulli_(0.6)", "torch.randint(0, 100, (70000,))"]


def gen_threads(g):
    """A long fill drawn under one thread and under four: the same values."""
    e = g.pick(*THREADED)
    s = g.rng.randrange(1000)
    return (g.head() + f"torch.set_num_threads(1)\ntorch.manual_seed({s})\nr = {e}\n"
            f"torch.set_num_threads(4)\ntorch.manual_seed({s})\nout = (r, {e})\n")


GENERATORS = [
    (gen_rand, 12), (gen_like, 6), (gen_randint, 10), (gen_randperm, 6), (gen_normal, 12), (gen_fill, 14),
    (gen_bernoulli, 5), (gen_multinomial, 9), (gen_dropout, 10), (gen_stream, 12), (gen_threads, 2),
]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
