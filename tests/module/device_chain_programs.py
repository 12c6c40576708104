"""A seeded generator of short programs over tensors on a device ("mps" or
"vulkan"), and the runner that executes them on that device and on the CPU.

Every program is standalone source text over the RUNNER's helpers: `leaf`
makes a CPU tensor from values drawn by a seeded Python generator (the same
on both sides, whatever the torch build), `dev` moves a tensor to the device
the program runs for (on the CPU: a copy, so that writes into the moved
tensor stay off the original, as on a device), and `out` is the result: a
tensor or a tuple of tensors, all meant to live on the device (`host(t)`
marks a tensor left on the CPU, which the device run must refuse to mix).
The runner reports each as [dtype, shape, strides, on-its-device, values,
strides after .cpu()], or the exception's type and first message line; a
program may also ask for the gradient of its first result with respect to
its CPU leaves (on the CPU, as the leaves are)."""

import math

from program_draws import CHILD_SIDE, Draws, draw_programs

RUNNER = r'''
import json, math, random, warnings
warnings.simplefilter("ignore")
import torch
import torch.nn.functional as F
''' + CHILD_SIDE + r'''
EDGES = [0.0, -0.0, 1.0, -1.0, 0.5, float("inf"), float("-inf"), float("nan"), 1e30, -1e30, 1e-30, 3.0, 60000.0]

def draw(kind, n, rng):
    if kind == "normal":
        return [rng.gauss(0.0, 1.5) for _ in range(n)]
    if kind == "edge":
        return [rng.choice(EDGES) if rng.random() < 0.3 else rng.gauss(0.0, 2.0) for _ in range(n)]
    if kind == "pos":
        return [rng.uniform(0.1, 3.0) for _ in range(n)]
    if kind == "ties":
        return [float(rng.randint(-2, 2)) for _ in range(n)]
    if kind == "limits":
        return [rng.choice((-2**63, 2**63 - 1, -2**31, 2**31 - 1, 0, -1, 1)) if rng.random() < 0.3
                else float(rng.randint(-9, 9)) for _ in range(n)]
    raise ValueError(kind)

LEAVES = []

def leaf(shape, dtype, kind, seed, grad=False):
    rng = random.Random(seed)
    dt = getattr(torch, dtype)
    vals = draw(kind, math.prod(shape), rng)
    if dt.is_floating_point:
        # Through float32: the two libraries round a float64 to float16 differently.
        t = torch.tensor(vals, dtype=torch.float64).to(torch.float32).to(dt).reshape(shape)
    elif dt == torch.bool:
        t = torch.tensor([v > 0 for v in vals], dtype=dt).reshape(shape)
    else:
        info = torch.iinfo(dt)
        t = torch.tensor([0 if v != v else min(max(int(v), info.min), info.max) for v in vals], dtype=dt).reshape(shape)
    if grad and dt.is_floating_point:
        t.requires_grad_(True)
        LEAVES.append(t)
    return t

def dev(t):
    return t.to(DEV) if DEV != "cpu" else t.clone()

def host(t):
    """A device tensor read back (on the CPU: a copy, as a read-back is)."""
    return t.cpu() if DEV != "cpu" else t.clone()

def read_back(t):
    # What .cpu() of a device tensor gives; on the CPU the copy .cpu() of a
    # device tensor makes (a dense layout kept, row-major otherwise).
    return t.cpu() if DEV != "cpu" else t.to("cpu", copy=True)

def describe(r, where=None):
    """`where`: the device the tensor belongs on (the program's by default)."""
    if isinstance(r, torch.Tensor):
        on = r.device.type == (where or DEV)
        v = read_back(r.detach())
        vals = v.double().flatten().tolist() if v.dtype.is_floating_point else v.flatten().tolist()
        return [str(v.dtype), list(v.shape), list(r.stride()), on, vals, list(v.stride())]
    if isinstance(r, (tuple, list)):
        return ["seq", [describe(x) for x in r]]
    return ["py", repr(r)]

def run(program):
    ns = {"torch": torch, "F": F, "leaf": leaf, "dev": dev, "host": host, "DEV": DEV}
    # The leaves are CPU tensors: so are their gradients.
    return run_with_gradients(program, ns, LEAVES, describe,
                              lambda r: dev(leaf(tuple(r.shape), dtype_name(r), "normal", 99)),
                              tell_grad=lambda g: describe(g, "cpu"), width=300)

print(json.dumps([run(p) for p in PROGRAMS]))
'''

FLOATS = ("float32", "float32", "float32", "float16", "bfloat16")
SIZES = (0, 1, 1, 2, 3, 4, 5, 7, 31, 33)

# Operators by the operands they take, each with the devices whose kernel
# computes it in the CPU path's element type, in the CPU path's order (their
# results are compared bit for bit with ours' CPU).
BOTH, MPS, NONE = ("mps", "vulkan"), ("mps",), ()
UNARY = [
    ("-{x}", BOTH), ("{x}.abs()", MPS), ("{x}.relu()", BOTH), ("{x}.tanh()", MPS), ("{x}.exp()", MPS),
    ("{x}.log()", MPS), ("{x}.sqrt()", MPS), ("{x}.sigmoid()", MPS), ("F.gelu({x})", MPS),
    ("F.gelu({x}, approximate='tanh')", MPS), ("F.silu({x})", MPS), ("{x}.sin()", MPS), ("{x}.floor()", MPS),
    ("{x}.round()", MPS), ("{x}.sign()", MPS), ("{x}.reciprocal()", MPS), ("{x}.rsqrt()", MPS),
    ("{x}.clamp(-1, 2)", MPS), ("{x}.clamp(min=0.5)", MPS), ("{x}.logical_not()", MPS), ("{x}.erf()", MPS),
    ("{x} * 2.5", BOTH), ("{x} + 1", MPS), ("{x} / 3", BOTH), ("2 - {x}", MPS), ("{x} ** 2", MPS),
    ("{x}.clone()", BOTH), ("{x}.contiguous()", BOTH), ("{x}.to(torch.float16)", MPS), ("{x}.to(torch.bfloat16)", MPS),
    ("{x}.float()", MPS), ("{x}.to(torch.int32)", MPS), ("{x}.bool()", MPS), ("{x}.isnan()", MPS),
    ("F.leaky_relu({x}, 0.25)", MPS), ("F.hardtanh({x})", MPS), ("{x}.nan_to_num()", MPS),
]
BINARY = [
    ("{x} + {y}", BOTH), ("{x} - {y}", BOTH), ("{x} * {y}", BOTH), ("{x} / {y}", BOTH),
    ("torch.add({x}, {y}, alpha=2)", MPS), ("torch.maximum({x}, {y})", MPS), ("torch.minimum({x}, {y})", MPS),
    ("torch.where({x} > {y}, {x}, {y})", MPS), ("({x} == {y})", MPS), ("({x} < {y})", MPS), ("({x} >= {y})", MPS),
    ("torch.where({x} < 0, {y}, 0.5)", MPS), ("torch.atan2({x}, {y})", MPS), ("{x}.lerp({y}, 0.25)", MPS),
]
INPLACE = [
    ("{x}.add_({y})", BOTH), ("{x}.mul_(2)", BOTH), ("{x}.neg_()", MPS), ("{x}.clamp_(-1, 1)", MPS),
    ("{x}.relu_()", MPS), ("{x}.zero_()", BOTH), ("{x}.fill_(1.5)", BOTH), ("{x}.sub_({y})", MPS),
    ("{x}.copy_({y})", BOTH), ("{x}.mul_({y})", MPS),
]

# The forms the vulkan device serves (its programs draw mostly these).
VULKAN_SERVED = {"-{x}", "{x}.relu()", "{x}.tanh()", "F.gelu({x})", "F.gelu({x}, approximate='tanh')", "{x} * 2.5",
                 "{x} / 3", "{x}.clone()", "{x}.contiguous()", "{x} + {y}", "{x} - {y}", "{x} * {y}", "{x} / {y}",
                 "{x}.add_({y})", "{x}.mul_(2)", "{x}.zero_()", "{x}.fill_(1.5)"}


class Gen(Draws):
    """Draws the pieces of one program for `device` (vulkan programs keep
    mostly to float32, the element type its shaders compute)."""

    device = "mps"

    def dtype(self, ints=0.2):
        if self.device == "vulkan":
            return "float32" if self.chance(0.9) else self.pick("float16", "int64", "int32", "bool")
        if self.chance(ints):
            return self.pick("int32", "int64", "int64", "bool", "int16", "uint8", "float64")
        return self.pick(*FLOATS)

    def kind(self, dtype):
        if dtype in ("float32", "float16", "bfloat16", "float64"):
            return self.pick("normal", "normal", "edge", "pos", "ties")
        return self.pick("limits", "ties", "normal")

    def size(self):
        return 1025 if self.chance(0.02) else self.pick(*SIZES)

    def shape(self, rank=None):
        rank = self.pick(0, 1, 1, 2, 2, 2, 3) if rank is None else rank
        shape = [self.size() for _ in range(rank)]
        while math.prod(shape) > 4000:
            shape[shape.index(max(shape))] //= 4
        return tuple(shape)

    def op(self, table):
        """A (form, devices) entry of `table`; on vulkan mostly a served one."""
        if self.device == "vulkan" and self.chance(0.85):
            table = [e for e in table if e[0] in VULKAN_SERVED]
        return self.pick(*table)

    def leaf(self, shape, dtype, kind=None, grad=False):
        return f"leaf({tuple(shape)!r}, {dtype!r}, {kind or self.kind(dtype)!r}, {self.next_seed()}, {grad})"

    def moved(self, shape, dtype, kind=None, grad=False):
        """A device tensor of `shape` (a view taken on the device, sometimes)
        and the lines that make it."""
        base = f"dev({self.leaf(shape, dtype, kind, grad)})"
        r = self.rng.random()
        if len(shape) >= 2 and r < 0.2:
            t = tuple(shape[:-2]) + (shape[-1], shape[-2])
            return f"dev({self.leaf(t, dtype, kind, grad)}).transpose(-1, -2)"
        if len(shape) >= 1 and r < 0.32:
            t = tuple(shape[:-1]) + (shape[-1] * 2,)
            return f"dev({self.leaf(t, dtype, kind, grad)})[..., ::2]"
        if len(shape) >= 1 and r < 0.4:
            return f"dev({self.leaf((1,) + tuple(shape[1:]), dtype, kind, grad)}).expand{tuple(shape)!r}"
        if len(shape) >= 1 and r < 0.47:
            t = (shape[0] + 1,) + tuple(shape[1:])
            return f"dev({self.leaf(t, dtype, kind, grad)})[1:]"
        return base


def _exact(ops, device):
    return "bitwise" if all(device in devices for devices in ops) else ""


def gen_elementwise(g):
    """A chain of one to four element-wise steps; writes go into a fresh copy
    or through a view into its base, which is returned too."""
    shape, dt = g.shape(), g.dtype()
    grad = dt in FLOATS and g.chance(0.15)
    lines = [f"x = {g.moved(shape, dt, grad=grad)}"]
    y_shape = shape if not shape or g.chance(0.7) else shape[-1:]
    y_dt = dt if g.chance(0.85) else g.dtype()
    r = g.rng.random()
    # A zero-dimensional CPU tensor beside a device operand is a scalar to it.
    y = g.moved(y_shape, y_dt) if r < 0.75 else f"dev({g.leaf((), y_dt)})" if r < 0.9 else f"host({g.leaf((), y_dt)})"
    lines.append(f"y = {y}")
    used, wrote = [], False
    for _ in range(g.rng.randint(1, 4)):
        r = g.rng.random()
        if r < 0.45:
            form, devices = g.op(UNARY)
            lines.append("x = " + form.format(x="x"))
        elif r < 0.75:
            form, devices = g.op(BINARY)
            lines.append("x = " + form.format(x="x", y="y"))
        else:
            form, devices = g.op(INPLACE)
            if not wrote and g.chance(0.5):
                lines.append("b = x.clone()" if g.chance(0.4) else "b = x.contiguous()")
                view = g.pick("", "[:1]", ".t()" if len(shape) >= 2 else "", "[..., 1:]" if shape else "")
                lines.append("x = b" + view)
                wrote = True
            elif not wrote:
                lines.append("x = x.clone()")
            lines.append(form.format(x="x", y="y"))
        used.append(devices)
    lines.append("out = (x, b)" if wrote else "out = x")
    return "\n".join(lines), _exact(used, g.device)


def gen_reduction(g):
    rank = g.pick(1, 2, 2, 3, 0)
    shape, dt = g.shape(rank), g.dtype(0.25)
    grad = dt in FLOATS and g.chance(0.2)
    x = g.moved(shape, dt, grad=grad)
    dim = g.rng.randint(-rank, rank - 1) if rank else g.pick(0, -1)
    keep = g.pick("", ", keepdim=True")
    dims = repr(tuple(sorted({g.rng.randint(0, rank - 1) for _ in range(2)}))) if rank else "()"
    call = g.pick(
        f"x.sum()", f"x.sum({dim}{keep})", f"x.sum({dims}{keep})", f"x.mean()", f"x.mean({dim}{keep})",
        f"x.mean({dims}{keep})", f"x.sum({dim}, dtype=torch.float32)", f"x.amax({dim}{keep})", f"x.amin({dim})",
        f"x.max({dim}{keep})", f"x.argmax({dim}{keep})", f"x.argmin()", f"x.prod({dim})", f"x.all()", f"x.any({dim})",
        f"x.std({dim})", f"x.var({dim}, correction=0)", f"x.norm()", f"x.logsumexp({dim})", f"x.max()",
        f"x.softmax({dim})", f"x.log_softmax({dim})", f"x.softmax(-1)", f"F.softmax(x, {dim}, dtype=torch.float32)",
        f"x.cumsum({dim})", f"x.sort({dim})", f"x.topk(1, {dim})")
    if g.device == "vulkan" and g.chance(0.6):
        call = g.pick(f"x.sum()", f"x.sum({dim}{keep})", f"x.sum({dims}{keep})", f"x.mean()", f"x.mean({dim}{keep})",
                      f"x.softmax(-1)", f"x.log_softmax(-1)", f"x.softmax({dim})")
    pre = g.pick("", "", "x = x * 2\n", "x = x.relu()\n")
    return f"x = {x}\n{pre}out = {call}", ""


def gen_product(g):
    dt = g.pick("float32", "float32", "float32", "float16", "bfloat16", "int64") if g.device == "mps" else g.dtype()
    m, k, n = (g.pick(1, 2, 3, 5, 31, 33, 0 if g.chance(0.1) else 4) for _ in range(3))
    b = g.pick(1, 2, 3)
    grad = dt in FLOATS and g.chance(0.2)
    form = g.pick("mm", "matmul", "bmm", "linear", "addmm", "at", "vec")
    if form == "bmm":
        code = f"out = torch.bmm({g.moved((b, m, k), dt, grad=grad)}, {g.moved((b, k, n), dt)})"
    elif form == "linear":
        bias = f", {g.moved((n,), dt)}" if g.chance(0.6) else ""
        code = f"out = F.linear({g.moved((b, m, k)[g.pick(0, 1):], dt, grad=grad)}, {g.moved((n, k), dt)}{bias})"
    elif form == "addmm":
        bias = g.moved((m, n)[g.pick(0, 0, 1):], dt)
        code = f"out = torch.addmm({bias}, {g.moved((m, k), dt, grad=grad)}, {g.moved((k, n), dt)})"
    elif form == "vec":
        code = f"out = torch.matmul({g.moved((m, k), dt, grad=grad)}, {g.moved((k,), dt)})"
    else:
        a_shape = (b, m, k) if form == "matmul" and g.chance(0.4) else (m, k)
        op = {"mm": "torch.mm({}, {})", "matmul": "torch.matmul({}, {})", "at": "{} @ {}"}[form]
        code = "out = " + op.format(g.moved(a_shape, dt, grad=grad), g.moved((k, n), dt))
    if g.chance(0.1):
        code = code.replace(f", {dt!r},", ", 'float32',", 1)
    return code, ""


def gen_layer_norm(g):
    norm = g.pick((g.size(),), (g.pick(2, 3), g.pick(4, 5, 31)))
    shape = tuple(g.shape(g.pick(0, 1, 1)))[:1] + norm
    dt = g.pick(*FLOATS) if g.device == "mps" else g.dtype()
    args = [g.moved(shape, dt, grad=g.chance(0.25)), repr(norm)]
    if g.chance(0.6):
        args.append(f"{g.moved(norm, dt, 'normal')}")
        if g.chance(0.7):
            args.append(f"{g.moved(norm, dt, 'normal')}")
    if g.chance(0.3):
        args.append(f"eps={g.pick(1e-5, 1e-2, 0.0)}")
    call = f"F.layer_norm({', '.join(args)})"
    if g.chance(0.2):
        call = f"F.{g.pick('gelu', 'silu', 'relu')}({call})"
    return f"out = {call}", ""


def gen_embedding(g):
    rows, width = g.pick(1, 3, 7, 33), g.pick(1, 4, 5, 31)
    dt = g.pick(*FLOATS) if g.device == "mps" else g.dtype()
    idx_dt = g.pick("int64", "int64", "int32")
    shape = g.shape(g.pick(0, 1, 2))
    # Rarely a position out of range, on either side.
    pos = [g.rng.randint(-1 if g.chance(0.05) else 0, rows - (0 if g.chance(0.05) else 1))
           for _ in range(math.prod(shape))]
    idx = f"dev(torch.tensor({pos!r}, dtype=torch.{idx_dt}).reshape({shape!r}))"
    extra = f", padding_idx={g.rng.randint(0, rows - 1)}" if g.chance(0.2) else ""
    return f"out = F.embedding({idx}, {g.moved((rows, width), dt, 'normal', g.chance(0.2))}{extra})", ""


def gen_join(g):
    rank = g.pick(1, 2, 2, 3)
    shape, dt = g.shape(rank), g.dtype(0.2)
    dim = g.rng.randint(-rank, rank - 1)
    parts = []
    for _ in range(g.pick(1, 2, 2, 3)):
        s = list(shape)
        if g.chance(0.3):
            s[dim] = g.pick(0, 1, 2)
        part_dt = dt if g.chance(0.85) else g.dtype()
        p = g.moved(tuple(s), part_dt)
        parts.append(p if not parts or g.chance(0.9) else p.replace("dev(", "host(", 1))
    fn = g.pick("torch.cat", "torch.cat", "torch.stack", "torch.hstack", "torch.vstack")
    if fn == "torch.stack":
        parts = [g.moved(shape, dt) for _ in parts]
    tail = f", {dim}" if fn in ("torch.cat", "torch.stack") else ""
    return f"out = {fn}([{', '.join(parts)}]{tail})", "mixed" if any("host(" in p for p in parts) else "bitwise"


def gen_index(g):
    rank = g.pick(1, 2, 2, 3)
    shape, dt = g.shape(rank), g.dtype(0.25)
    shape = tuple(s or 1 for s in shape) if g.chance(0.8) else shape
    dim = g.rng.randint(0, rank - 1)
    n = shape[dim]
    pos = [g.rng.randint(-n if g.chance(0.2) else 0, n - 1) if n else 0 for _ in range(g.pick(1, 2, 3, 5))]
    if g.chance(0.05):
        pos[0] = n
    idx = f"dev(torch.tensor({pos!r}, dtype=torch.{g.pick('int64', 'int64', 'int32')}))"
    if n and g.chance(0.15):
        idx = f"dev(torch.tensor({[p % n for p in pos]!r}))"
    x = g.moved(shape, dt, grad=dt in FLOATS and g.chance(0.15))
    fill = g.pick("0.5", "-1", "float('nan')")
    gather_idx = f"dev(torch.zeros({shape!r}, dtype=torch.int64).fill_({min(1, n - 1) if n else 0}))"
    call = g.pick(
        f"x.index_select({dim}, {idx}.abs())", f"x[{idx}]", f"x.select({dim}, {pos[0]})", f"x[{pos[0]}]",
        f"x[x > 0]", f"x.masked_fill(x > 0, {fill})", f"x.gather({dim}, {gather_idx})",
        f"x.narrow({dim}, 0, {max(n - 1, 0)})", f"x[..., None, ::2]", f"x.flip({dim})", f"x.roll(1, {dim})",
        f"x.index_fill({dim}, {idx}.abs(), 2)", f"x.unbind({dim})[0] if {n} else x", f"x.repeat(2, *[1] * {rank - 1})")
    pre = "" if g.chance(0.7) else "x = x * 3\n"
    return f"x = {x}\n{pre}out = {call}", "bitwise"


def gen_copy(g):
    """Copies between devices, dtype changes on the device, and views taken
    before or after a write on the device."""
    shape, dt = g.shape(g.pick(1, 2, 2, 3)), g.dtype(0.25)
    dt2 = g.dtype(0.3)
    form = g.rng.randint(0, 7)
    if form == 0:  # host into a device receiver (a view of it, sometimes)
        view = g.pick("d", "d[:1]", "d.t()" if len(shape) >= 2 else "d", "d[..., ::2]")
        return (f"d = dev(torch.zeros({shape!r}, dtype=torch.{dt2}))\nv = {view}\n"
                f"v.copy_({g.leaf(shape, dt)}[:v.shape[0]] if v.dim() else {g.leaf((), dt)})\nout = (v, d)"), "bitwise"
    if form == 1:  # device into a host receiver
        return (f"x = {g.moved(shape, dt)}\nh = torch.zeros({shape!r}, dtype=torch.{dt2})\nh.copy_(x)\n"
                f"out = (dev(h), x)"), "bitwise"
    if form == 2:  # a dtype change on the device, then a view of it
        view = g.pick("r", "r.t()" if len(shape) >= 2 else "r", "r[..., 1:]", "r.reshape(-1)", "r.unsqueeze(0)")
        return f"r = {g.moved(shape, dt)}.to(torch.{dt2})\nout = {view}", "bitwise"
    if form == 3:  # a view taken, the base written, the view read
        view = g.pick("b[:1]", "b.t()" if len(shape) >= 2 else "b[1:]", "b.reshape(-1)", "b[..., ::2]", "b.view(-1)")
        write = g.pick("b.add_(1)", "b.mul_(2)", "b.zero_()", "b.fill_(3)", f"b.copy_({g.moved(shape, dt)})")
        return f"b = {g.moved(shape, dt)}.clone()\nv = {view}\n{write}\nout = (v + 0, b)", "bitwise"
    if form == 4:  # a write through a view, the base read
        view = g.pick("b[:1]", "b.t()" if len(shape) >= 2 else "b[1:]", "b.reshape(-1)", "b[..., ::2]", "b[0]")
        write = g.pick("v.add_(1)", "v.mul_(2)", "v.zero_()", "v.fill_(3)", "v.neg_()", "v[...] = 7")
        return f"b = dev({g.leaf(shape, dt)})\nv = {view}\n{write}\nout = (b, v)", "bitwise"
    if form == 5:  # from one device tensor into another of another dtype
        return (f"a = {g.moved(shape, dt)}\nd = dev(torch.ones({shape!r}, dtype=torch.{dt2}))\n"
                f"d.copy_(a)\nout = d"), "bitwise"
    if form == 6:  # a device tensor read back, changed, moved again
        return (f"x = {g.moved(shape, dt)}\nh = host(x)\nh{g.pick('.add_(1)', '.mul_(0)', '[...] = 1')}\n"
                f"out = (x, dev(h))"), "bitwise"
    x = g.moved(shape, dt)
    call = g.pick("to(DEV)", "to(DEV, copy=True)", "contiguous()", "clone()", "detach()", "view(-1)",
                  "reshape(-1)", "expand(2, *x.shape)", "unsqueeze(-1)", "squeeze()", "flatten()",
                  "permute(*reversed(range(x.dim())))")
    return f"x = {x}\nout = x.{call}", "bitwise"


def gen_unserved(g):
    """Operators the device may not serve: each must compute or refuse by name."""
    shape, dt = g.shape(g.pick(1, 2)), g.pick(*FLOATS)
    x = g.moved(shape, dt)
    call = g.pick("x.cumsum(0)", "x.sort(0).values", "torch.fft.fft(x)", "x.unique()", "x.nonzero()", "x.median()",
                  "x.kthvalue(1, 0).values", "x.histc()", "torch.linalg.norm(x)", "x.cummax(0).values",
                  "torch.nn.functional.pad(x, (1, 1))", "x.tril()", "x.triu(1)", "x.diag()" if len(shape) < 3 else "x",
                  "x.trace()" if len(shape) == 2 else "x.sum()", "torch.searchsorted(x.flatten().sort().values, x)",
                  "x.exp2()", "x.expm1()", "x.log1p()", "x.frac()", "x.trunc()", "x.fmod(1.5)", "x.remainder(1.5)")
    return f"x = {x}\nout = {call}", ""


GENERATORS = [
    (gen_elementwise, 30), (gen_reduction, 14), (gen_product, 9), (gen_layer_norm, 5), (gen_embedding, 4),
    (gen_join, 7), (gen_index, 10), (gen_copy, 14), (gen_unserved, 4),
]


def programs(seed, count, device):
    """(source, facts) pairs: facts "bitwise" where the device computes the
    program's every step in the CPU path's element type and order, "mixed"
    where the program mixes a CPU tensor into a device call (which must be
    refused), "" otherwise."""
    gen = type("DeviceGen", (Gen,), {"device": device})
    return draw_programs(seed, count, GENERATORS, gen)


def script(progs, device):
    return f"PROGRAMS = {[p for p, _ in progs]!r}\nDEV = {device!r}\n" + RUNNER
