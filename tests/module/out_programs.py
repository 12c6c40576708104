"""A seeded generator of small programs that hand an operator a tensor to
write its result into (out=), and the runner both sides execute them with.

The operators: element-wise (add with alpha, sub, mul, div with a rounding
mode, pow, clamp, where, neg, exp, abs, comparisons, integer operands),
reductions (sum, mean, prod, amax, argmax with dim, keepdim, dtype),
operators of two results (max, min, sort, topk, kthvalue, cummax, aminmax,
var_mean: a (values, indices) tuple), products (mm, bmm, matmul, addmm, dot,
mv, tensordot), cat / stack, index_select / gather, the factories (arange,
linspace, full, zeros, randn), the Fourier transforms, and functions
composed in Python on either side (normalize, norm, vector_norm, expit,
nan_to_num, argmin, outer, square, concat, nonzero, rand, normal, cumprod,
logsumexp, softmax, log_softmax, isfinite, and torch._C._nn's gelu, linear,
silu, softplus, hardtanh, leaky_relu, mse_loss, pad) and members (which
take no out=).

The given tensor is drawn by its edge: none (out=None), of the result's
shape and dtype, of another shape (non-empty or empty), of another dtype
(wider or narrower float, an integer, bool, complex), a transposed, stepped
or narrowed view of a larger base, the input itself or a view shifted over
the input's memory, an expanded tensor (elements sharing memory), a leaf
that requires grad or a tensor in the graph (also under no_grad), a tensor
on the meta device, a 0-dim tensor, and a tuple of the wrong length.

A program binds `call` (the operator, its out= by keyword), draws `o` (and
`keep`, the base `o` is a view of) with given(), calls, and reads back with
seen(): the answer (identity of the returned object with `o`, or the
refusal), `o` and `keep` before and after (dtype, shape, strides, storage
offset, requires_grad, values as hex floats) and `o`'s version counter."""

from program_draws import CHILD_SIDE, Draws, draw_programs

RUNNER = r'''
import json, math, random, warnings
import torch
''' + CHILD_SIDE + r'''
FLOATS = (torch.float16, torch.bfloat16, torch.float32, torch.float64)
WIDER = {torch.float16: torch.float32, torch.bfloat16: torch.float32, torch.float32: torch.float64}
NARROWER = {torch.float64: torch.float32, torch.float32: torch.float16}

def leaf(shape, dtype="float32", seed=0):
    """Small integers (exact in every dtype) of `shape`."""
    rng = random.Random(seed)
    vals = [rng.randint(-3, 4) for _ in range(math.prod(shape))]
    dt = getattr(torch, dtype)
    if dt == torch.bool:
        return torch.tensor([v > 0 for v in vals]).reshape(shape)
    return torch.tensor(vals, dtype=torch.int64).to(dt).reshape(shape)

def filled(shape, dt, device="cpu"):
    """-7 (True for bool) of `shape` and dtype `dt`: complex as pairs of a real base."""
    if device == "meta":
        return torch.empty(shape, dtype=dt, device="meta")
    if dt.is_complex:
        return torch.view_as_complex(pairs(shape, dt))
    if dt == torch.bool:
        return torch.ones(shape, dtype=torch.bool)
    return torch.full(shape, -7, dtype=dt)

def pairs(shape, dt):
    """The real pairs below a complex tensor of `shape` filled by `filled`."""
    return torch.full(tuple(shape) + (2,), -7.0, dtype=torch.float64 if dt == torch.complex128 else torch.float32)

def laid(shape, dt, lay):
    """A view of `shape` over a larger base in layout `lay` (t, s, n), and the base."""
    shape = tuple(shape)
    if lay == "t" and len(shape) == 2:
        base = filled(shape[::-1], dt)
        return (base.t() if not dt.is_complex else
                torch.view_as_complex(torch.view_as_real(base).transpose(0, 1))), base
    if lay == "s" and shape:
        base = filled(shape[:-1] + (2 * shape[-1],), dt)
        return base[..., ::2], base
    if lay == "n" and shape:
        base = filled((shape[0] + 2,) + shape[1:], dt)
        return base[1:-1], base
    return filled(shape, dt), None

def one(w, kind):
    """The given tensor of `kind` for a result like `w`."""
    shape, dt = tuple(w.shape), w.dtype
    if kind == "wider":
        return filled(shape, WIDER.get(dt, torch.float64)), None
    if kind == "narrower":
        return filled(shape, NARROWER.get(dt, torch.float16 if dt.is_floating_point else torch.int8)), None
    if kind in ("int", "bool", "complex"):
        return filled(shape, {"int": torch.int64, "bool": torch.bool, "complex": torch.complex64}[kind]), None
    if kind == "resize":
        return filled((math.prod(shape) + 1,), dt), None
    if kind == "empty":
        return filled((0,), dt), None
    if kind == "zerodim":
        return filled((), dt), None
    if kind in ("t", "s", "n"):
        return laid(shape, dt, kind)
    if kind == "expand" and shape and shape[0] > 1:
        if dt.is_complex:
            return torch.view_as_complex(pairs((1,) + shape[1:], dt).expand(shape + (2,))), None
        return filled((1,) + shape[1:], dt).expand(shape), None
    if kind in ("grad", "graph") and (dt.is_floating_point or dt.is_complex):
        leaf_ = filled(shape, dt).requires_grad_()
        return (leaf_ if kind == "grad" else leaf_ * 1), leaf_
    if kind == "meta":
        return filled(shape, dt, "meta"), None
    return filled(shape, dt), None

def given(call, kind, count=None):
    """The tensor (or, for `count` results, the tuple) of `kind` to write
    `call`'s result into, and the base it is a view of (or None). A result
    upstream and ours cannot compute without out= is taken as a (2, 3) float."""
    try:
        want = call()
    except Exception:
        want = torch.zeros((2, 3))
    items = list(want) if isinstance(want, (tuple, list)) else [want]
    pairs = [one(w, kind) for w in items]
    outs = [o for o, _ in pairs]
    keep = pairs[0][1]
    if count is None:
        return outs[0], keep
    if kind == "short":
        return tuple(outs[:1]), keep
    if kind == "long":
        return tuple(outs + outs[:1]), keep
    return tuple(outs), keep

def hexed(v):
    if v.dtype.is_complex:
        if v.is_conj() or v.is_neg():
            v = v.resolve_conj().resolve_neg()
        v = torch.view_as_real(v)
    if v.dtype == torch.bool:
        return v.flatten().tolist()
    if not v.dtype.is_floating_point:
        return v.flatten().tolist()
    return [float(x).hex() for x in v.double().flatten().tolist()]

def version(t):
    try:
        return t._version
    except Exception as e:
        return ["unread", type(e).__name__]

def state(t):
    """A tensor as [dtype, shape, strides, storage offset, device, requires_grad, values]."""
    if t is None:
        return None
    if isinstance(t, (tuple, list)):
        return [state(x) for x in t]
    if not isinstance(t, torch.Tensor):
        return ["py", type(t).__name__]
    v = t.detach()
    try:
        vals = None if v.device.type == "meta" else hexed(v)
    except Exception as e:
        vals = ["unread", type(e).__name__]
    return [str(v.dtype), list(v.shape), list(v.stride()), v.storage_offset(), v.device.type, t.requires_grad, vals]

def versions(t):
    return [versions(x) for x in t] if isinstance(t, (tuple, list)) else version(t) if isinstance(t, torch.Tensor) else None

def answer(r, o):
    """The returned object: its identity with the given tensor(s), or its description."""
    if isinstance(r, BaseException):
        return refusal(r)
    if isinstance(r, (tuple, list)) and isinstance(o, (tuple, list)) and len(r) == len(o):
        return ["same", [x is y for x, y in zip(r, o)], state(r)]
    return ["same", r is o, state(r)]

def run(program):
    ns = {"torch": torch, "leaf": leaf, "given": given}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            lines = program.splitlines()
            at = next(i for i, line in enumerate(lines) if line.startswith(("r = ", "with ")))
            exec("\n".join(lines[:at]), ns)
        except Exception as e:
            return [harness_fault(e), None, None, []]
        o, keep = ns.get("o"), ns.get("keep")
        before = [state(o), state(keep), versions(o)]
        try:
            exec("\n".join(lines[at:]), ns)
            r = ns["r"]
        except Exception as e:
            r = e
        after = [state(o), state(keep), versions(o)]
        head = answer(r, o)
    return [head, before, after, sorted({w.category.__name__ for w in caught})]

print(json.dumps([run(p) for p in PROGRAMS]))
'''

FLOAT_DTYPES = ("float32", "float32", "float32", "float64", "float16", "bfloat16")

# The operators: (template over the leaves, the leaves it reads, the number
# of results when a tuple). `{o}` is where the out= keyword goes.
ELEMENTWISE = [
    ("torch.add(a, b, alpha=2{o})", "ab"), ("torch.sub(a, b{o})", "ab"), ("torch.mul(a, b{o})", "ab"),
    ("torch.div(a, b, rounding_mode='floor'{o})", "ab"), ("torch.div(a, b, rounding_mode='trunc'{o})", "ab"),
    ("torch.div(a, b{o})", "ab"), ("torch.pow(a, 2{o})", "a"), ("torch.clamp(a, -1, 2{o})", "a"),
    ("torch.where(a > 0, a, b{o})", "ab"), ("torch.neg(a{o})", "a"), ("torch.exp(a{o})", "a"),
    ("torch.abs(a{o})", "a"), ("torch.eq(a, b{o})", "ab"), ("torch.lt(a, 1{o})", "a"),
    ("torch.add(i, j{o})", "ij"), ("torch.mul(i, 3{o})", "i"), ("torch.maximum(a, b{o})", "ab"),
]
REDUCTIONS = [
    ("torch.sum(a, 1{o})", "a"), ("torch.sum(a, 1, keepdim=True{o})", "a"),
    ("torch.sum(a, 0, dtype=torch.float64{o})", "a"), ("torch.mean(a, 1{o})", "a"), ("torch.prod(a, 1{o})", "a"),
    ("torch.amax(a, 1{o})", "a"), ("torch.amax(a, (0, 1), keepdim=True{o})", "a"), ("torch.argmax(a, 1{o})", "a"),
    ("torch.sum(i, 1{o})", "i"), ("torch.cumsum(a, 1{o})", "a"),
]
MULTI = [
    ("torch.max(a, 1{o})", "a"), ("torch.min(a, 1, keepdim=True{o})", "a"), ("torch.sort(a, 1{o})", "a"),
    ("torch.topk(a, 2{o})", "a"), ("torch.kthvalue(a, 2{o})", "a"), ("torch.cummax(a, 1{o})", "a"),
    ("torch.aminmax(a, dim=1{o})", "a"), ("torch.var_mean(a, 1{o})", "a"),
]
PRODUCTS = [
    ("torch.mm(a, m{o})", "am"), ("torch.bmm(a.unsqueeze(0), m.unsqueeze(0){o})", "am"),
    ("torch.matmul(a, m{o})", "am"), ("torch.addmm(c, a, m{o})", "acm"), ("torch.dot(a[0], b[1]{o})", "ab"),
    ("torch.mv(a, a[0]{o})", "a"), ("torch.tensordot(a, m, 1{o})", "am"),
]
JOINS = [
    ("torch.cat([a, b]{o})", "ab"), ("torch.cat([a, b], 1{o})", "ab"), ("torch.stack([a, b], 1{o})", "ab"),
    ("torch.index_select(a, 1, torch.tensor([2, 0]){o})", "a"),
    ("torch.gather(a, 1, torch.tensor([[0, 2], [1, 1]]){o})", "a"),
]
FACTORIES = [
    ("torch.arange(6{o})", ""), ("torch.arange(1, 4, 0.5{o})", ""), ("torch.linspace(0, 1, 5{o})", ""),
    ("torch.full((2, 3), 1.5{o})", ""), ("torch.zeros(2, 3{o})", ""), ("torch.randn(2, 3{o})", ""),
]
# Functions upstream composes in Python or this system answers in its
# bootstrap, and members (which take no out= on either side).
COMPOSITES = [
    ("torch.nn.functional.normalize(a, dim=1{o})", "a"), ("torch.norm(a, dim=1{o})", "a"),
    ("torch.linalg.vector_norm(a, dim=1{o})", "a"), ("torch.special.expit(a{o})", "a"),
    ("torch.nan_to_num(a{o})", "a"), ("torch.argmin(a, 1{o})", "a"), ("torch.outer(a[0], b[1]{o})", "ab"),
    ("torch.square(a{o})", "a"), ("torch.concat([a, b]{o})", "ab"), ("torch.nonzero(a{o})", "a"),
    ("torch.rand(2, 3{o})", ""), ("torch.normal(0.0, 1.0, (2, 3){o})", ""), ("torch.cumprod(a, 1{o})", "a"),
    ("torch.logsumexp(a, 1{o})", "a"), ("torch.softmax(a, 1{o})", "a"), ("torch.isfinite(a{o})", "a"),
    ("torch.log_softmax(a, 0{o})", "a"), ("torch._C._nn.gelu(a{o})", "a"), ("torch._C._nn.linear(a, m.t(){o})", "am"),
    ("torch._C._nn.silu(a{o})", "a"), ("torch._C._nn.softplus(a{o})", "a"), ("torch._C._nn.hardtanh(a{o})", "a"),
    ("torch._C._nn.leaky_relu(a{o})", "a"), ("torch._C._nn.mse_loss(a, b, 1{o})", "ab"),
    ("torch._C._nn.pad(a, [1, 1]{o})", "a"),
    ("a.add(b{o})", "ab"), ("a.sum(1{o})", "a"), ("a.max(1{o})", "a"), ("a.mm(m{o})", "am"),
]
FOURIER = [
    ("torch.fft.fft(a{o})", "a"), ("torch.fft.ifft(a{o})", "a"), ("torch.fft.rfft(a{o})", "a"),
    ("torch.fft.irfft(a{o})", "a"), ("torch.fft.fftn(a{o})", "a"), ("torch.fft.fft2(a{o})", "a"),
]

# The given tensor's edges, by weight.
KINDS = [("none", 3), ("right", 5), ("resize", 3), ("empty", 3), ("wider", 2), ("narrower", 2), ("int", 2),
         ("bool", 1), ("complex", 1), ("t", 2), ("s", 2), ("n", 2), ("alias", 2), ("shift", 2), ("expand", 2),
         ("grad", 2), ("graph", 1), ("grad-no-grad", 1), ("meta", 2), ("zerodim", 1)]


class Gen(Draws):
    def kind(self):
        return self.rng.choice([k for k, w in KINDS for _ in range(w)])


def program(g, table, count=None):
    template, reads = g.pick(*table)
    dt = g.pick(*FLOAT_DTYPES) if "fft" not in template else g.pick("float32", "float64")
    kind = g.kind()
    if count and g.chance(0.15):
        kind = g.pick("short", "long")
    lines = ["torch.manual_seed(0)"]
    shapes = {"a": (2, 3), "b": (2, 3), "c": (2, 2), "m": (3, 2), "i": (2, 3), "j": (2, 3)}
    for name in reads:
        ldt = g.pick("int64", "int32", "int64", "uint8", "bool") if name in "ij" else dt
        if kind == "shift" and name == reads[0]:
            # The first input is a view of a base the given tensor is a shifted view of.
            rows = shapes[name][0]
            lines.append(f"{name}_base = leaf({(rows + 1,) + shapes[name][1:]!r}, {ldt!r}, {g.next_seed()})")
            lines.append(f"{name} = {name}_base[1:]")
        else:
            lines.append(f"{name} = leaf({shapes[name]!r}, {ldt!r}, {g.next_seed()})")
    lines.append(f"call = lambda **kw: {template.format(o=', **kw')}")
    first = reads[:1]
    if kind == "alias" and first:
        lines.append(f"o, keep = {first}, None" if not count else f"o, keep = ({first}, {first}.long()), None")
    elif kind == "shift" and first:
        lines.append(f"o, keep = {first}_base[:-1], {first}_base" if not count else
                     f"o, keep = ({first}_base[:-1], {first}_base[:-1].long()), {first}_base")
    elif kind == "none":
        lines.append("o, keep = None, None")
    else:
        # An alias or shift without an input to point into falls back to a right tensor.
        made = {"alias": "right", "shift": "right", "grad-no-grad": "grad"}.get(kind, kind)
        lines.append(f"o, keep = given(call, {made!r}{', ' + str(count) if count else ''})")
    if kind == "grad-no-grad":
        lines.append("with torch.no_grad():\n    r = call(out=o)")
    else:
        lines.append("r = call(out=o)")
    return "\n".join(lines)


def family(table, count=None):
    """The generator of one family's programs."""
    return lambda g: program(g, table, count)


GENERATORS = [(family(ELEMENTWISE), 10), (family(REDUCTIONS), 6), (family(MULTI, 2), 6), (family(PRODUCTS), 5),
              (family(JOINS), 4), (family(FACTORIES), 4), (family(FOURIER), 5), (family(COMPOSITES), 6)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
