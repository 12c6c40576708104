"""A seeded generator of calls over tensors large enough for the engine to
split their work among worker threads, and the runner both sides execute
them with.

Sizes lie around the split points of the engine's chunk grids (one below,
at, one above two chunks of each grain, twice the grain plus an odd
remainder, primes), with a few of several million elements. Inputs come
from seeded generators (whose streams both sides share bit for bit), with
NaN, infinities, huge and tiny values or integer limits placed at and beside
chunk boundaries, and in transposed, stepped, expanded, offset and
channels-last layouts; two-operand maps also over permuted views of nine to
nineteen dimensions.

A program binds `out` (a tensor, or a tuple of tensors and Python values);
one that binds `wrt` also has the gradients of `out` with respect to those
tensors taken (a seeded cotangent). A program whose first line is `# exact`
is compared with upstream bit for bit, the others within the dtype's
tolerance.

The runner executes each program once per count of THREADS (ours: one, three
and eight threads), each run building its inputs afresh, and reports which
counts gave other bits than the first; the first run's results are written
to files (their bit patterns, as raw integers) for the values' comparison."""
from program_draws import Draws, draw_programs

RUNNER = r'''
import ctypes, json, os, sys, warnings
warnings.simplefilter("ignore")
import torch

OURS = hasattr(torch._C, "_aten_dispatch")
THREADS = [1, 3, 8] if OURS else [1]
SIDE = "ours" if OURS else "theirs"
BITS = {torch.float16: torch.int16, torch.bfloat16: torch.int16, torch.float32: torch.int32,
        torch.float64: torch.int64, torch.bool: torch.uint8}
LIMITS = {torch.uint8: (0, 255), torch.int8: (-128, 127), torch.int16: (-32768, 32767),
          torch.int32: (-2 ** 31, 2 ** 31 - 1), torch.int64: (-2 ** 63, 2 ** 63 - 1)}
SPECIAL = [float("nan"), float("inf"), float("-inf"), 3e38, -3e38, 1e-40, -0.0, 6e4, -7e4, 1e-7]
# Without the huge finite values: where a sum of products of them overflows
# depends on the order of its additions.
NONFINITE = [float("nan"), float("inf"), float("-inf"), 1e-40, -0.0, 1e-7]


def boundaries(n):
    """Flat positions at and beside the chunk boundaries of every grain."""
    out = {0, n - 1}
    for grain in (1 << 15, 1 << 16, 1 << 17, 1 << 18):
        for k in range(1, 5):
            for d in (-1, 0, 1):
                if 0 <= k * grain + d < n:
                    out.add(k * grain + d)
    return sorted(out)


def big(shape, dtype, kind, seed, layout="c"):
    """A seeded tensor of `shape`: normal values (kind n), values of widely
    spread magnitudes (w), values near one (u), positive ones (p), normal
    values with special ones at the chunk boundaries (x; y without huge finite
    ones), small integers (i; j not negative,
    also for the float dtypes), an integer dtype's full range with its limits
    at the boundaries (l). Layouts: c contiguous, t a transpose of the last
    two dims, s every other element of a wider last dim, e an expansion of a
    size-1 first dim, o an offset into a longer storage, cl channels-last."""
    shape = tuple(shape)
    dt = getattr(torch, dtype)
    g = torch.Generator().manual_seed(seed)
    if layout == "t" and len(shape) >= 2:
        base_shape = shape[:-2] + (shape[-1], shape[-2])
    elif layout == "s" and len(shape) >= 1:
        base_shape = shape[:-1] + (shape[-1] * 2,)
    elif layout == "e" and len(shape) >= 1:
        base_shape = (1,) + shape[1:]
    else:
        base_shape = shape
    n = 1
    for s in base_shape:
        n *= s
    extra = 3 if layout == "o" else 0
    m = n + extra
    if dt == torch.bool:
        flat = torch.rand(m, generator=g) < 0.5
    elif not (dt.is_floating_point or dt.is_complex) or kind in ("i", "j"):
        lo, hi = (-50, 50) if kind != "l" else LIMITS[dt]
        if (dt == torch.uint8 or kind == "j") and kind != "l":
            lo, hi = 0, 100
        if kind == "l" and dt == torch.int64:
            flat = torch.randint(-2 ** 62, 2 ** 62, (m,), generator=g) * 2 + 1
        else:
            flat = torch.randint(lo, hi if kind == "l" else hi + 1, (m,), generator=g, dtype=torch.int64)
        if kind == "l":
            at = torch.tensor(boundaries(m), dtype=torch.int64)
            flat[at] = torch.tensor([(lo, hi)[k % 2] for k in range(at.numel())], dtype=torch.int64)
        flat = flat.to(dt)
    else:
        real = dt.to_real() if dt.is_complex else dt
        parts = []
        for _ in range(2 if dt.is_complex else 1):
            v = torch.randn(m, generator=g)
            if kind == "w":
                # Powers of two from 2**-20 to 2**20, made from their bits (exact on both sides).
                k = torch.randint(107, 148, (m,), generator=g, dtype=torch.int32)
                v = v * (k * 8388608).view(torch.float32)
            elif kind == "u":
                v = v.mul(1e-3).add(1.0)
            elif kind == "p":
                v = v.abs().add(0.25)
            elif kind in ("x", "y"):
                at = torch.tensor(boundaries(m), dtype=torch.int64)
                table = SPECIAL if kind == "x" else NONFINITE
                v[at] = torch.tensor([table[k % len(table)] for k in range(at.numel())])
            parts.append(v.to(real))
        flat = torch.complex(parts[0], parts[1]) if dt.is_complex else parts[0]
    base = flat[extra:].reshape(base_shape)
    if layout == "t" and len(shape) >= 2:
        return base.transpose(-1, -2)
    if layout == "s" and len(shape) >= 1:
        return base[..., ::2]
    if layout == "e" and len(shape) >= 1:
        return base.expand(shape)
    if layout == "cl" and len(shape) == 4:
        return base.contiguous(memory_format=torch.channels_last)
    return base


def lanes(shape, dim, size, seed):
    """int64 indices of `shape` into a dimension of `size` along dim, each
    lane along dim distinct (a prefix of a permutation)."""
    g = torch.Generator().manual_seed(seed)
    shape = list(shape)
    wide = shape[:dim] + [size] + shape[dim + 1:]
    order = torch.rand(wide, generator=g).argsort(dim=dim, stable=True)
    return order[(slice(None),) * dim + (slice(0, shape[dim]),)].contiguous()


def picks(shape, size, seed):
    """int64 indices of `shape` into a dimension of `size`, repeats allowed."""
    return torch.randint(0, size, tuple(shape), generator=torch.Generator().manual_seed(seed))


def distinct(n, dtype, seed, shape):
    """Distinct values (a seeded permutation of 0..n-1, less n/2) in `shape`."""
    p = torch.randperm(n, generator=torch.Generator().manual_seed(seed)) - n // 2
    return p.to(getattr(torch, dtype)).reshape(shape)


def bits(t):
    t = t.detach()
    if t.is_complex():
        t = torch.view_as_real(t)
    t = t.contiguous()
    return t.view(BITS[t.dtype]) if t.dtype in BITS else t


def tensors(r):
    """The tensors and Python values of a result, flattened."""
    if isinstance(r, (tuple, list)):
        return [x for y in r for x in tensors(y)]
    return [r]


def same(a, b):
    if isinstance(a, torch.Tensor) != isinstance(b, torch.Tensor):
        return False
    if not isinstance(a, torch.Tensor):
        return repr(a) == repr(b)
    return (a.dtype == b.dtype and a.shape == b.shape and a.stride() == b.stride()
            and torch.equal(bits(a), bits(b)))


def cotangent(r, seed):
    g = torch.Generator().manual_seed(seed)
    real = r.dtype.to_real() if r.dtype.is_complex else r.dtype
    return torch.randn(r.shape, generator=g).to(real).to(r.dtype)


def write(path, t):
    """A result's bit patterns, in the machine's byte order, as the bytes its
    contiguous copy holds (read at its data pointer: a Python list of a
    result of millions of elements took half of a side's run)."""
    b = bits(t).reshape(-1)
    with open(path, "wb") as f:
        if b.numel():
            f.write(ctypes.string_at(b.data_ptr(), b.numel() * b.element_size()))


def once(program):
    """[outcome, values]: outcome ["exc", type, message] or ["ok", n]."""
    ns = {"torch": torch, "F": torch.nn.functional, "big": big, "lanes": lanes, "picks": picks,
          "distinct": distinct}
    try:
        exec(program, ns)
        got = tensors(ns["out"])
        if "wrt" in ns:
            leaves = [w for w in ns["wrt"]]
            outs = [o for o in tensors(ns["out"]) if isinstance(o, torch.Tensor) and o.requires_grad]
            cots = [cotangent(o, 99 + k) for k, o in enumerate(outs)]
            got += ["grad"] + list(torch.autograd.grad(outs, leaves, cots, allow_unused=True))
    except Exception as e:
        return [["exc", type(e).__name__, (str(e).splitlines() or [""])[0][:160]], None]
    return [["ok", len(got)], got]


def run(index, program):
    first = None
    differs = []
    for k, threads in enumerate(THREADS):
        torch.set_num_threads(threads)
        head, got = once(program)
        if k == 0:
            first = (head, got)
        elif head[:2] != first[0][:2] or (got is not None and not all(map(same, got, first[1]))):
            differs.append(threads)
    head, got = first
    if got is None:
        return [head, [], differs]
    described = []
    for j, r in enumerate(got):
        if isinstance(r, torch.Tensor):
            path = os.path.join(DIR, f"{SIDE}-{index}-{j}.bin")
            write(path, r)
            described.append([str(r.dtype), list(r.shape), list(r.stride()), path])
        else:
            described.append(["py", repr(r)])
    return [head, described, differs]


print(json.dumps([run(i, p) for i, p in enumerate(PROGRAMS)]))
'''

# Sizes at the split points of the grids: two chunks of the transcendental
# maps (64K), of the plain and exp maps (128K), of copies and of row walks
# (256K), of sums (512K); one below, at, one above, twice the grain and an
# odd remainder, and primes between.
SIZES = [65535, 65536, 65537, 131071, 131072, 131073, 262143, 262144, 262145, 524287, 524288, 524289,
         2 * 65536 + 7, 2 * 131072 + 3, 2 * 262144 + 11, 98317, 196613, 393241, 786433]
HUGE = [3_000_017, 4_194_305]
# Row lengths: short, odd, prime, at a vector's width, around a row chunk (64K).
ROWS = [1, 3, 7, 17, 257, 977, 1031, 4099, 65535, 65537]
FLOATS = ["float32", "float32", "float64", "float16", "bfloat16"]
INTS = ["int64", "int32", "int16", "int8", "uint8"]
REAL = FLOATS + INTS + ["bool"]
ALL = REAL + ["complex64"]


class Gen(Draws):
    def size(self):
        return self.pick(*HUGE) if self.chance(0.03) else self.pick(*SIZES)

    def shape(self, rank=None):
        """A shape of about size() elements: 1-D, or rows by a row length, or
        three dims."""
        n = self.size()
        rank = rank or self.pick(1, 2, 2, 3)
        if rank == 1:
            return (n,)
        c = self.pick(*ROWS)
        r = max(1, n // c)
        if rank == 2:
            return (r, c) if self.chance(0.7) else (c, r)
        a = self.pick(2, 3, 5)
        return (a, max(1, r // a), c)

    def layout(self, shape):
        opts = ["c", "c", "c", "o"]
        if len(shape) >= 2:
            opts += ["t", "t"]
        if len(shape) >= 1:
            opts += ["s"]
        if len(shape) >= 2 and shape[0] > 1:
            opts += ["e"]
        if len(shape) == 4:
            opts += ["cl", "cl"]
        return self.pick(*opts)

    def big(self, shape, dtype, kind=None, layout=None, grad=False):
        if kind is None:
            if dtype == "bool":
                kind = "b"
            elif dtype in INTS:
                kind = self.pick("i", "i", "l")
            else:
                kind = self.pick("n", "n", "w", "x", "i")
        layout = self.layout(shape) if layout is None else layout
        text = f"big({tuple(shape)!r}, {dtype!r}, {kind!r}, {self.next_seed()}, {layout!r})"
        return text + (".requires_grad_()" if grad else "")

    def dim(self, rank):
        d = self.rng.randrange(max(rank, 1))
        return d - rank if self.chance(0.3) else d


def exact(code):
    return "# exact\n" + code


UNARY_FLOAT = ["exp", "log", "log1p", "sqrt", "rsqrt", "tanh", "sin", "cos", "erf", "sigmoid", "reciprocal",
               "expm1", "atan", "square"]
UNARY_EXACT = ["neg", "abs", "floor", "ceil", "round", "trunc", "sign", "relu"]
ACTIVATIONS = ["F.gelu(x)", "F.gelu(x, approximate='tanh')", "F.silu(x)", "F.softplus(x)", "F.elu(x)",
               "F.leaky_relu(x, 0.1)", "F.hardtanh(x)", "F.relu6(x)", "F.mish(x)", "torch.clamp(x, -0.5, 0.75)"]


def gen_unary(g):
    shape = g.shape()
    dt = g.pick(*FLOATS) if g.chance(0.8) else g.pick(*INTS, "bool", "complex64")
    floats = dt in FLOATS or dt == "complex64"
    if dt == "bool":
        op, is_exact = g.pick("logical_not", "bitwise_not"), True
    elif not floats:
        op, is_exact = g.pick("neg", "abs", "bitwise_not", "sign", "square"), True
    elif dt == "complex64":
        op, is_exact = g.pick("exp", "neg", "sqrt", "tanh", "abs", "sigmoid", "reciprocal"), False
    else:
        op = g.pick(*UNARY_FLOAT, *UNARY_EXACT, "act", "act")
        is_exact = op in UNARY_EXACT
    grad = floats and dt in ("float32", "float64") and op not in UNARY_EXACT and g.chance(0.2)
    form = "fn" if grad else g.pick("fn", "method", "inplace", "inplace", "out")
    if op == "act":
        act = g.pick(*ACTIVATIONS)
        is_exact = "clamp" in act or "relu6" in act or "hardtanh" in act
        code = f"x = {g.big(shape, dt, grad=grad)}\nout = {act}\n"
    elif form == "fn":
        code = f"x = {g.big(shape, dt, grad=grad)}\nout = torch.{op}(x)\n"
    elif form == "method":
        code = f"x = {g.big(shape, dt)}\nout = x.{op}()\n"
    elif form == "inplace":
        code = f"x = {g.big(shape, dt)}.clone()\nr = x.{op}_()\nout = (r is x, x)\n"
    else:
        odt = dt if g.chance(0.8) else g.pick("float64", "float32")
        code = (f"x = {g.big(shape, dt)}\no = torch.empty(0, dtype=torch.{odt})\n"
                f"r = torch.{op}(x, out=o)\nout = (r is o, o)\n")
    if grad:
        code += "wrt = (x,)\n"
    return exact(code) if is_exact else code


BINARY = ["add", "sub", "mul", "div", "maximum", "minimum", "fmax", "pow", "atan2", "hypot", "eq", "lt", "ge",
          "ne", "remainder", "fmod", "floor_divide", "copysign", "bitwise_and", "bitwise_xor", "logical_and",
          "add_alpha", "div_floor"]
EXACT_BINARY = {"maximum", "minimum", "fmax", "eq", "lt", "ge", "ne", "bitwise_and", "bitwise_xor", "logical_and",
                "copysign"}


def other_shape(g, shape):
    """A shape that broadcasts against `shape`: the same, its last dim, a
    column, a single element, or none (a Python number)."""
    k = g.pick("same", "same", "row", "col", "zero", "number")
    if k == "row":
        return shape[-1:]
    if k == "col" and len(shape) >= 2:
        return shape[:-1] + (1,)
    if k == "zero":
        return ()
    if k == "number":
        return None
    return shape


def gen_binary(g):
    shape = g.shape()
    op = g.pick(*BINARY)
    dt = g.pick(*REAL)
    dt2 = dt if g.chance(0.7) else g.pick(*REAL)
    if op not in EXACT_BINARY:
        # Arithmetic on two bools: named refusals of ours, not a matter of the split.
        dt, dt2 = (d if d != "bool" else "int8" for d in (dt, dt2))
    yshape = other_shape(g, shape)
    xt = g.big(shape, dt)
    if yshape is None:
        yt = g.pick("2", "-3", "0.5", "True", "1e30")
    else:
        yt = g.big(yshape, dt2)
    floats = any(d in ("float32", "float64", "float16", "bfloat16", "complex64") for d in (dt, dt2))
    is_exact = op in EXACT_BINARY or not floats and op not in ("div", "pow", "atan2", "hypot")
    grad = op in ("mul", "div", "sub", "add", "maximum", "atan2") and dt == dt2 == "float32" and yshape and g.chance(0.3)
    if grad:
        xt, yt = g.big(shape, dt, grad=True), g.big(yshape, dt2, grad=True)
    form = "fn" if grad else g.pick("fn", "fn", "method", "inplace", "out")
    name, extra = op, ""
    if op == "add_alpha":
        name, extra = "add", ", alpha=-0.75"
    elif op == "div_floor":
        name, extra = "div", ", rounding_mode='floor'"
    code = f"x = {xt}\ny = {yt}\n"
    if form == "fn":
        code += f"out = torch.{name}(x, y{extra})\n"
    elif form == "method":
        code += f"out = x.{name}(y{extra})\n"
    elif form == "inplace":
        code = f"x = {xt}.clone()\ny = {yt}\nr = x.{name}_(y{extra})\nout = (r is x, x)\n"
    else:
        code += f"o = torch.empty(0, dtype=torch.{g.pick(dt, dt, 'float64', 'bool')})\n"
        code += f"r = torch.{name}(x, y{extra}, out=o)\nout = (r is o, o)\n"
    if grad:
        code += "wrt = (x, y)\n"
    return exact(code) if is_exact else code


def gen_ternary(g):
    shape = g.shape()
    dt = g.pick("float32", "float32", "float64", "float16", "bfloat16")
    op = g.pick("where", "where", "lerp", "addcmul", "addcdiv", "clamp", "lerp_tensor")
    a, b = g.big(shape, dt), g.big(other_shape(g, shape) or (), g.pick(dt, dt, "float64", "int32"))
    c = g.big(other_shape(g, shape) or shape[-1:], dt)
    if op == "where":
        form = g.pick("tensor", "scalar", "method")
        m = g.big(other_shape(g, shape) or shape, "bool")
        if form == "tensor":
            return exact(f"m = {m}\na = {a}\nb = {b}\nout = torch.where(m, a, b)\n")
        if form == "scalar":
            v = g.pick("0.5", "-2", "float('nan')")
            return exact(f"m = {m}\na = {a}\nout = torch.where(m, a, {v})\n")
        return exact(f"m = {m}\na = {a}\nb = {b}\nout = a.where(m, b)\n")
    if op == "clamp":
        return exact(f"x = {a}\nlo = {c}\nout = torch.clamp(x, min=lo, max=lo + 1)\n")
    if op == "lerp":
        return f"x = {a}\ny = {c}\nout = torch.lerp(x, y, {g.pick('0.3', '0.75')})\n"
    if op == "lerp_tensor":
        return f"x = {g.big(shape, dt)}.clone()\ny = {c}\nw = {g.big(shape, dt, 'u')}\nr = x.lerp_(y, w - 1)\nout = (r is x, x)\n"
    v = g.pick("0.5", "-2", "1e-3")
    d = g.big(shape[-1:], dt, "p")
    return f"x = {g.big(shape, dt)}.clone()\nr = x.{op}_({c}, {d}, value={v})\nout = (r is x, x)\n"


REDUCTIONS = ["sum", "mean", "prod", "amax", "argmax", "argmin", "max", "min", "norm", "var", "std",
              "logsumexp", "all", "any", "sum_f64"]
EXACT_REDUCTIONS = {"amax", "argmax", "argmin", "max", "min", "all", "any"}


def reduction_shape(g):
    """Shapes whose reduced or kept dimension crosses a chunk of sums (256K)
    or of row walks (64K)."""
    return g.pick((3, 174763), (2, 262145), (1, 524289), (524289,), (512, 1025), (1025, 513), (7, 74899),
                  (131, 4001), (4, 3, 43691), (43691, 3, 4), (65537, 9), (9, 65537), (1031, 977), (2, 3, 87383),
                  (3_000_017,), (8, 250_001), (257, 2049))


def gen_reduce(g):
    shape = reduction_shape(g)
    op = g.pick(*REDUCTIONS)
    if op in ("all", "any"):
        dt = g.pick("bool", "bool", "float32", "int32", "uint8")
    elif op in ("mean", "norm", "var", "std", "logsumexp"):
        dt = g.pick("float32", "float32", "float64", "float16", "bfloat16")
    elif op == "prod":
        # A product of many reduced floats is rounded at each step, in an order of each library's own.
        dt = g.pick("float32", "float64", "int64", "int32", "uint8")
    else:
        dt = g.pick("float32", "float32", "float64", "float16", "bfloat16", "int64", "int32", "uint8", "int8")
    kind = "u" if op == "prod" and dt in FLOATS else None
    rank = len(shape)
    keep = g.pick("", ", keepdim=True")
    how = g.pick("dim", "dim", "dims", "all")
    if op in ("argmax", "argmin", "max", "min") and how == "dims":
        how = "dim"
    if op in ("prod", "logsumexp") and how == "dims":
        how = "dim"
    if op in ("max", "min", "argmax", "argmin", "prod") and how == "all":
        keep = ""
    if op == "logsumexp" and how == "all":
        how = "dim"
    d = g.dim(rank)
    dims = sorted({g.dim(rank) % rank for _ in range(2)}) if rank > 1 else [0]
    args = {"dim": [str(d)], "dims": [str(dims)], "all": []}[how]
    if keep and how != "all":
        args.append("keepdim=True")
    grad = op in ("sum", "mean", "norm", "var", "std", "logsumexp", "amax", "prod") and dt in ("float32", "float64") \
        and g.chance(0.2)
    x = g.big(shape, dt, kind, grad=grad)
    if op == "sum_f64":
        code = f"x = {x}\nout = x.sum({', '.join(args + ['dtype=torch.float64'])})\n"
    elif op == "norm":
        p = g.pick("2", "1", "float('inf')", "3")
        args = ["dim=" + a if a[0] in "-0123456789[" else a for a in args]
        code = f"x = {x}\nout = torch.linalg.vector_norm(x, {', '.join([p] + args)})\n"
    elif op in ("var", "std"):
        c = g.pick([], ["correction=0"], ["unbiased=False"])
        if c == ["unbiased=False"] and how == "all":
            args = ["False"]
            c = []
        code = f"x = {x}\nout = torch.{op}({', '.join(['x'] + args + c)})\n"
    elif g.chance(0.5):
        code = f"x = {x}\nout = torch.{op}({', '.join(['x'] + args)})\n"
    else:
        code = f"x = {x}\nout = x.{op}({', '.join(args)})\n"
    if grad:
        code += "wrt = (x,)\n"
    if op in EXACT_REDUCTIONS or (dt in INTS + ["bool"] and op in ("sum", "prod")):
        return exact(code)
    return code


def gen_cumulative(g):
    shape = g.pick((3, 174763), (524289,), (1031, 977), (65537, 5), (4, 3, 43691), (257, 1031))
    op = g.pick("cumsum", "cumprod")
    dt = g.pick("float32", "float64", "int64", "int32")
    kind = "u" if op == "cumprod" and dt.startswith("float") else None
    d = g.dim(len(shape))
    grad = op in ("cumsum", "cumprod") and dt.startswith("float") and g.chance(0.2)
    code = f"x = {g.big(shape, dt, kind, grad=grad)}\nout = torch.{op}(x, {d})\n"
    if grad:
        code += "wrt = (x,)\n"
    return exact(code) if dt.startswith("int") else code


def gen_softmax(g):
    shape = g.pick((3, 174763), (1031, 977), (65537, 5), (4, 3, 43691), (257, 1031), (2, 65537, 2), (524289,))
    dt = g.pick("float32", "float32", "float64", "float16", "bfloat16")
    fn = g.pick("softmax", "log_softmax")
    d = g.dim(len(shape))
    grad = dt in ("float32", "float64") and g.chance(0.35)
    extra = g.pick("", "", ", dtype=torch.float64")
    code = f"x = {g.big(shape, dt, grad=grad)}\nout = {g.pick('torch', 'F')}.{fn}(x, {d}{extra})\n"
    return code + ("wrt = (x,)\n" if grad else "")


def gen_norm(g):
    dt = g.pick("float32", "float32", "float64", "bfloat16", "float16")
    grad = dt in ("float32", "float64") and g.chance(0.3)
    kind = g.pick("layer", "layer", "group", "batch", "batch_eval", "rms")
    if kind in ("layer", "rms"):
        shape = g.pick((257, 1031), (3, 174763), (65537, 5), (4, 65, 1031), (1031, 977))
        nd = g.pick(1, 1, 2)
        norm = list(shape[-nd:])
        w = g.big(norm, dt, "p", "c", grad)
        if kind == "rms":
            code = f"x = {g.big(shape, dt, grad=grad)}\nw = {w}\nout = F.rms_norm(x, {norm}, w)\n"
        else:
            code = f"x = {g.big(shape, dt, grad=grad)}\nw = {w}\nb = {g.big(norm, dt, 'n', 'c', grad)}\n" \
                   f"out = F.layer_norm(x, {norm}, w, b)\n"
        return code + ("wrt = (x, w)\n" if grad else "")
    shape = g.pick((4, 6, 131, 257), (2, 16, 97, 131), (8, 3, 211, 207), (3, 5, 262147))
    c = shape[1]
    if kind == "group":
        groups = g.pick(*[k for k in (1, 2, 3, 4, 8) if c % k == 0])
        code = f"x = {g.big(shape, dt, grad=grad)}\nw = {g.big((c,), dt, 'p', 'c', grad)}\nb = {g.big((c,), dt, 'n', 'c')}\n" \
               f"out = F.group_norm(x, {groups}, w, b)\n"
        return code + ("wrt = (x, w)\n" if grad else "")
    training = kind == "batch"
    code = (f"x = {g.big(shape, dt, grad=grad)}\nrm = {g.big((c,), 'float32' if dt in ('float16', 'bfloat16') else dt, 'n', 'c')}\n"
            f"rv = {g.big((c,), 'float32' if dt in ('float16', 'bfloat16') else dt, 'p', 'c')}\n"
            f"w = {g.big((c,), dt, 'p', 'c', grad)}\nb = {g.big((c,), dt, 'n', 'c')}\n"
            f"out = (F.batch_norm(x, rm, rv, w, b, training={training}, momentum=0.1), rm, rv)\n")
    return code + ("wrt = (x, w)\n" if grad else "")


def gen_product(g):
    dt = g.pick("float32", "float32", "float64", "int64", "bfloat16")
    m, k, n = g.pick((257, 511, 129), (201, 313, 127), (513, 257, 65), (1031, 97, 131), (129, 2053, 31),
                     (1, 4099, 2049), (2049, 1031, 1), (67, 8209, 17))
    op = g.pick("mm", "mm", "bmm", "addmm", "matmul_t")
    grad = dt in ("float32", "float64") and g.chance(0.2)
    kind = "i" if dt == "int64" else g.pick("n", "n", "w", "y", "i")
    if op == "bmm":
        b = g.pick(2, 3)
        code = f"a = {g.big((b, m, k), dt, kind, grad=grad)}\nc = {g.big((b, k, n), dt, kind, grad=grad)}\nout = torch.bmm(a, c)\n"
    elif op == "addmm":
        code = (f"a = {g.big((m, k), dt, kind, grad=grad)}\nc = {g.big((k, n), dt, kind, grad=grad)}\n"
                f"s = {g.big((n,), dt, kind)}\nout = torch.addmm(s, a, c, beta={g.pick('1', '0.5')}, alpha={g.pick('1', '2')})\n")
        if dt == "int64":
            code = code.replace("beta=0.5", "beta=1")
    elif op == "matmul_t":
        code = f"a = {g.big((k, m), dt, kind, 'c', grad)}\nc = {g.big((n, k), dt, kind, 'c', grad)}\nout = a.t() @ c.t()\n"
    else:
        code = f"a = {g.big((m, k), dt, kind, grad=grad)}\nc = {g.big((k, n), dt, kind, grad=grad)}\nout = a @ c\n"
    code += "wrt = (a, c)\n" if grad else ""
    return exact(code) if dt == "int64" else code


def gen_conv(g):
    dt = g.pick("float32", "float32", "float64")
    values = g.pick("n", "n", "w", "y", "i")
    grad = g.chance(0.15)
    kind = g.pick("2d", "2d", "depthwise", "1x1", "1d", "transpose")
    if kind == "1d":
        x, w = (3, 8, 30011), (16, 8, g.pick(3, 5))
        return f"x = {g.big(x, dt, values, grad=grad)}\nw = {g.big(w, dt, 'n', 'c', grad)}\nout = F.conv1d(x, w, padding=1)\n" \
            + ("wrt = (x, w)\n" if grad else "")
    n, c, h, wd = g.pick((2, 8, 131, 127), (4, 16, 67, 71), (1, 3, 257, 251), (3, 12, 97, 101))
    x = g.big((n, c, h, wd), dt, values, grad=grad)
    if kind == "depthwise":
        w, extra = (c, 1, 3, 3), f", padding=1, groups={c}"
    elif kind == "1x1":
        w, extra = (g.pick(16, 33), c, 1, 1), ""
    elif kind == "transpose":
        w = (c, g.pick(4, 8), 3, 3)
        code = f"x = {x}\nw = {g.big(w, dt, 'n', 'c', grad)}\nout = F.conv_transpose2d(x, w, stride=2, padding=1)\n"
        return code + ("wrt = (x, w)\n" if grad else "")
    else:
        w, extra = (g.pick(16, 24), c, 3, 3), g.pick(", padding=1", ", stride=2", ", padding=2, dilation=2")
    code = f"x = {x}\nw = {g.big(w, dt, 'n', 'c', grad)}\nb = {g.big((w[0],), dt, 'n', 'c')}\nout = F.conv2d(x, w, b{extra})\n"
    return code + ("wrt = (x, w)\n" if grad else "")


def gen_copy(g):
    shape = g.shape(g.pick(2, 3, 4)) if g.chance(0.8) else g.pick((4, 16, 67, 71), (2, 64, 57, 43), (8, 3, 131, 127))
    if len(shape) == 4 and g.chance(0.3):
        shape = g.pick((4, 16, 67, 71), (2, 64, 57, 43), (8, 3, 131, 127))
    dt = g.pick(*ALL)
    x = g.big(shape, dt, layout=g.pick("t", "s", "e", "o", "c") if len(shape) < 4 else g.pick("cl", "t", "s", "c"))
    op = g.pick("contiguous", "to", "to", "cl", "clone", "copy_", "permute", "fill_", "zero_", "cat", "flip")
    to = g.pick(*ALL)
    if op == "contiguous":
        return exact(f"x = {x}\nout = x.contiguous()\n")
    if op == "to":
        code = f"x = {x}\nout = x.to(torch.{to})\n"
        # Casts from float to an integer type out of its range are left open by upstream.
        return exact(code) if not (dt in FLOATS + ["complex64"] and to in INTS + ["bool"]) else \
            exact(f"x = {g.big(shape, dt, 'j' if to == 'uint8' else 'i', g.pick('t', 's', 'c'))}\nout = x.to(torch.{to})\n")
    if op == "cl":
        if len(shape) != 4:
            shape = (shape[0], 3, 5, max(1, shape[-1] // 15)) if len(shape) >= 1 else (1, 1, 1, 1)
            x = g.big(shape, dt, layout=g.pick("t", "c", "s"))
        return exact(f"x = {x}\nout = x.to(memory_format=torch.channels_last)\n")
    if op == "clone":
        fmt = g.pick("torch.preserve_format", "torch.contiguous_format")
        return exact(f"x = {x}\nout = x.clone(memory_format={fmt})\n")
    if op == "copy_":
        r = f"torch.empty({tuple(reversed(shape))!r}, dtype=torch.{to}).permute({tuple(range(len(shape) - 1, -1, -1))!r})"
        safe = not (dt in FLOATS + ["complex64"] and to in INTS + ["bool"]) and not (dt == "complex64" and to != "complex64")
        if not safe:
            x = g.big(shape, dt if dt != "complex64" else "float32", "j" if to == "uint8" else "i")
        return exact(f"x = {x}\no = {r}\nr = o.copy_(x)\nout = (r is o, o)\n")
    if op == "permute":
        perm = list(range(len(shape)))
        g.rng.shuffle(perm)
        return exact(f"x = {x}\nout = x.permute({tuple(perm)!r}).contiguous()\n")
    if op == "fill_":
        return exact(f"x = {x}.clone()\nv = x[..., 1::2] if x.dim() else x\nv.fill_({g.pick('2', '-1', 'True', '0.5')})\nout = x\n")
    if op == "zero_":
        return exact(f"x = {x}.clone()\nx.t().zero_() if x.dim() == 2 else x[1:].zero_()\nout = x\n")
    if op == "flip":
        return exact(f"x = {x}\nout = x.flip({g.dim(len(shape))})\n")
    y = g.big(shape, g.pick(dt, dt, to), layout=g.pick("t", "c", "s") if len(shape) < 4 else "c")
    return exact(f"x = {x}\ny = {y}\nout = torch.cat([x, y], {g.dim(len(shape))})\n")


def gen_index(g):
    shape = g.pick((1031, 977), (3, 174763), (65537, 5), (257, 1031), (4, 3, 43691), (524289,), (131, 4001))
    dt = g.pick(*REAL)
    rank = len(shape)
    d = g.dim(rank) % rank
    op = g.pick("index_select", "gather", "scatter_add", "masked_fill", "where", "index_put_acc", "index_put")
    x = g.big(shape, dt)
    grad = dt in ("float32", "float64") and op in ("index_select", "gather", "masked_fill") and g.chance(0.3)
    if grad:
        x = g.big(shape, dt, grad=True)
    if op == "index_select":
        n = g.pick(shape[d], max(1, shape[d] // 2), shape[d] + 7)
        code = f"x = {x}\ni = picks(({n},), {shape[d]}, {g.next_seed()})\nout = torch.index_select(x, {d}, i)\n"
    elif op == "gather":
        ishape = tuple(s if k != d else g.pick(s, max(1, s // 3)) for k, s in enumerate(shape))
        code = f"x = {x}\ni = picks({ishape!r}, {shape[d]}, {g.next_seed()})\nout = torch.gather(x, {d}, i)\n"
    elif op == "scatter_add":
        if dt in ("bool", "complex64"):
            dt = "float32"
        x = g.big(shape, dt)
        ishape = tuple(s if k != d else max(1, s // g.pick(1, 2)) for k, s in enumerate(shape))
        src = g.big(ishape, dt, layout="c")
        code = (f"x = {x}\ni = lanes({ishape!r}, {d}, {shape[d]}, {g.next_seed()})\ns = {src}\n"
                f"out = {g.pick('torch.scatter_add(x, ' + str(d) + ', i, s)', 'x.clone().scatter_add_(' + str(d) + ', i, s)')}\n")
        return exact(code) if dt not in FLOATS else code
    elif op == "masked_fill":
        m = g.big(g.pick(shape, shape[-1:]), "bool")
        v = g.pick("0.5", "-3", "float('-inf')", "True")
        code = f"x = {x}\nm = {m}\nout = x.masked_fill(m, {v})\n"
    elif op == "where":
        m = g.big(shape, "bool")
        code = f"x = {x}\nm = {m}\nout = torch.where(m, x, {g.big(g.pick(shape, shape[-1:]), dt)})\n"
    else:
        if dt in ("bool", "complex64") and op == "index_put_acc":
            dt = "float32"
        x = g.big(shape, dt)
        n = max(1, shape[0] // g.pick(1, 2, 3))
        v = g.big((n,) + shape[1:], dt, layout="c")
        acc = "True" if op == "index_put_acc" else "False"
        code = (f"x = {x}.clone()\ni = lanes(({n},), 0, {shape[0]}, {g.next_seed()})\nv = {v}\n"
                f"r = x.index_put_((i,), v, accumulate={acc})\nout = (r is x, x)\n")
        return exact(code) if dt not in FLOATS or acc == "False" else code
    if grad:
        code += "wrt = (x,)\n"
    return exact(code)


def gen_sort(g):
    rows, n = g.pick((3, 100003), (1, 524289), (7, 65537), (65537, 3), (2, 262147), (1031, 977))
    dt = g.pick("float32", "float64", "int64", "int32", "float16", "bfloat16")
    op = g.pick("sort", "sort", "argsort", "topk", "topk", "msort")
    d = g.pick(-1, 1, 0)
    size = (rows, n)[d]
    if op == "topk" or dt in ("float16", "bfloat16", "int16"):
        # Distinct values, so the chosen indices are determined.
        dt = g.pick("float32", "float64", "int64", "int32")
        x = f"distinct({rows * n}, {dt!r}, {g.next_seed()}, {(rows, n)!r})"
        if g.chance(0.3):
            x += ".t().contiguous().t()"
    else:
        x = g.big((rows, n), dt)
    desc = g.pick("False", "True")
    if op == "sort":
        return exact(f"x = {x}\nout = torch.sort(x, dim={d}, descending={desc}, stable=True)\n")
    if op == "argsort":
        return exact(f"x = {x}\nout = torch.argsort(x, dim={d}, descending={desc}, stable=True)\n")
    if op == "msort":
        return exact(f"x = {x}\nout = torch.sort(x, dim=0, stable=True).values\n")
    k = g.pick(1, 5, max(1, size // 2), size)
    return exact(f"x = {x}\nout = torch.topk(x, {k}, {d}, largest={desc}, sorted=True)\n")


def gen_random(g):
    size = g.size()
    dt = g.pick("float32", "float32", "float64", "float16", "bfloat16")
    seed = g.next_seed()
    gen = f"gen = torch.Generator().manual_seed({seed})\n"
    op = g.pick("randn", "rand", "randint", "normal_", "uniform_", "bernoulli_", "bernoulli_t", "normal_t")
    if op in ("randn", "rand"):
        return exact(gen + f"out = torch.{op}({size}, generator=gen, dtype=torch.{dt})\n")
    if op == "randint":
        idt = g.pick("int64", "int32", "int16", "uint8", "float32")
        hi = g.pick("10", "200", "2 ** 28 + 1" if idt in ("int64", "int32") else "100")
        return exact(gen + f"out = torch.randint(0, {hi}, ({size},), generator=gen, dtype=torch.{idt})\n")
    recv = g.pick(f"torch.empty({size}, dtype=torch.{dt})",
                  f"torch.empty(({max(1, size // 977)}, 977), dtype=torch.{dt}).t()",
                  f"torch.empty({size * 2}, dtype=torch.{dt})[::2]")
    if op == "normal_":
        return exact(gen + f"x = {recv}\nr = x.normal_({g.pick('0, 1', '2.0, 0.5')}, generator=gen)\nout = (r is x, x)\n")
    if op == "uniform_":
        return exact(gen + f"x = {recv}\nr = x.uniform_({g.pick('0, 1', '-3.0, 2.5')}, generator=gen)\nout = (r is x, x)\n")
    if op == "bernoulli_":
        return exact(gen + f"x = {recv}\nr = x.bernoulli_({g.pick('0.5', '0.1', '0.97')}, generator=gen)\nout = (r is x, x)\n")
    if op == "bernoulli_t":
        return exact(gen + f"p = torch.rand({size}, generator=torch.Generator().manual_seed({seed + 7}), dtype=torch.{dt})\n"
                     f"out = torch.bernoulli(p, generator=gen)\n")
    return exact(gen + f"m = {g.big((size,), 'float32')}\nout = torch.normal(m, 2.0, generator=gen)\n")


def gen_rank(g):
    """Two-operand maps over views of nine to twenty dimensions whose joint
    walk does not merge into a few runs (permuted, reversed, stepped views)."""
    rank = g.rng.randint(9, 19)
    dims = [g.pick(2, 2, 2, 3, 1) for _ in range(rank)]
    while numel_of(dims) > 1 << 19:
        dims[dims.index(max(dims))] -= 1
    shape = tuple(dims)
    dt = g.pick("float32", "float64", "int64", "int32", "bfloat16", "bool", "uint8")
    op = g.pick("add", "mul", "sub", "maximum", "eq", "lt", "bitwise_xor" if dt in INTS + ["bool"] else "ne",
                "where")
    if op in ("add", "mul", "sub") and dt == "bool":
        dt = "int32"
    perm = list(range(rank))
    g.rng.shuffle(perm)
    undo = [perm.index(k) for k in range(rank)]
    # x is a permuted base whose permutation gives `shape` back; y is laid out as drawn.
    base = tuple(shape[k] for k in perm)
    x = f"{g.big(base, dt, layout=g.pick('c', 's', 'o'))}.permute{tuple(undo)!r}"
    y = g.big(shape, dt, layout=g.pick("c", "t", "s", "e"))
    if op == "where":
        return exact(f"x = {x}\ny = {y}\nout = torch.where(x > y, x, y)\n")
    form = g.pick("fn", "fn", "inplace")
    if form == "inplace" and op not in ("eq", "lt", "ne", "maximum"):
        return exact(f"x = {x}.clone()\ny = {y}\nr = x.{op}_(y)\nout = (r is x, x)\n")
    return exact(f"x = {x}\ny = {y}\nout = torch.{op}(x, y)\n")


def numel_of(dims):
    n = 1
    for d in dims:
        n *= d
    return n


GENERATORS = [(gen_unary, 14), (gen_binary, 16), (gen_ternary, 6), (gen_reduce, 16), (gen_cumulative, 5),
              (gen_softmax, 6), (gen_norm, 6), (gen_product, 5), (gen_conv, 4), (gen_copy, 12), (gen_index, 9),
              (gen_sort, 5), (gen_random, 6), (gen_rank, 4)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs, directory):
    return f"PROGRAMS = {progs!r}\nDIR = {directory!r}\n" + RUNNER
