"""A seeded generator of small programs over complex tensors and their views,
and the runner both sides execute them with: complex64, complex128 and
complex32 operands (0-dim, empty, transposed, stepped, expanded and narrowed
views made by view_as_complex of a laid-out real tensor, or fresh from
torch.complex); the parts and view_as_real / view_as_complex (and their
refusals of odd layouts), view(dtype); sums, differences and products with
complex, real, integer and bool tensors and Python numbers (the result's
dtype by promotion), in place and into views of a base and into its parts
(the base read back afterwards); copies and conversions between complex
and real types, clone, contiguous and padding; torch.complex and
torch.polar; abs; the lazy conjugate and negative bits and the complex
operators upstream serves beyond those (counted apart where ours refuses
them by name); and gradients of real losses through complex leaves.

`out` is the result; the runner reports a tensor as [dtype, shape, strides,
storage offset, is_conj, is_neg, values] (a complex tensor's values as its
(real, imaginary) pairs, in doubles), a sequence item by item, a refusal as
its exception's type and first line, and the categories of the warnings the
program raised."""

from program_draws import CHILD_SIDE, Draws, draw_programs

RUNNER = r'''
import json, math, random, warnings
import torch
import torch.nn.functional as F
''' + CHILD_SIDE + r'''
EDGES = [0.0, -0.0, float("inf"), float("-inf"), float("nan"), 1.0, -1.0, 3e38, 1e-40]

def draw(kind, n, rng):
    if kind in ("edge", "normal-edge"):
        edges = EDGES if kind == "edge" else EDGES[:-1]
        return [rng.choice(edges) if rng.random() < 0.3 else round(rng.gauss(0.0, 2.0), 3) for _ in range(n)]
    if kind == "int":
        return [float(rng.randint(-4, 6)) for _ in range(n)]
    return [round(rng.gauss(0.0, 2.0), 4) for _ in range(n)]

LAYOUT_BASE = {"t": lambda s: s[:-2] + (s[-1], s[-2]), "s": lambda s: s[:-1] + (2 * s[-1],),
               "e": lambda s: (1,) + s[1:], "n": lambda s: (s[0] + 2,) + s[1:]}

def lay(base, layout, shape):
    """`base` viewed in `layout` over its leading dims (the pairs' last dim of
    a real base stays last): t swaps the last two, s steps the last by 2, e
    expands the first, n narrows the first by one at each end."""
    k = 1 if base.dim() > len(shape) else 0
    if layout == "t":
        return base.transpose(-2 - k, -1 - k)
    if layout == "s":
        return base[(Ellipsis, slice(None, None, 2)) + (slice(None),) * k]
    if layout == "e":
        return base.expand(tuple(shape) + tuple(base.shape[len(shape):]))
    if layout == "n":
        return base[1:-1]
    return base

def fits(layout, shape):
    if 0 in shape or layout == "c":
        return False
    return len(shape) >= (2 if layout == "t" else 1)

def real(shape, dtype="float32", kind="normal", seed=0, layout="c"):
    shape = tuple(shape)
    layout = layout if fits(layout, shape) else "c"
    dense = LAYOUT_BASE[layout](shape) if layout != "c" else shape
    vals = draw(kind, math.prod(dense), random.Random(seed))
    dt = getattr(torch, dtype)
    if dt == torch.bool:
        base = torch.tensor([v > 0 for v in vals], dtype=dt)
    elif dt.is_floating_point:
        base = torch.tensor(vals, dtype=torch.float64).to(torch.float32).to(dt)
    else:
        base = torch.tensor([int(v) if math.isfinite(v) and abs(v) < 100 else 3 for v in vals], dtype=dt)
    return lay(base.reshape(dense), layout, shape)

PART = {"complex64": "float32", "complex128": "float64", "complex32": "float16"}

def cx(shape, dtype="complex64", kind="normal", seed=0, layout="c", fresh=False):
    """A complex tensor: with `fresh`, torch.complex of two dense parts;
    otherwise view_as_complex of a real tensor of pairs laid out first."""
    shape = tuple(shape)
    part = PART[dtype]
    if fresh or dtype == "complex32":
        z = torch.complex(real(shape, "float32", kind, seed), real(shape, "float32", kind, seed + 7))
        return z.to(getattr(torch, dtype))
    layout = layout if fits(layout, shape) else "c"
    dense = LAYOUT_BASE[layout](shape) if layout != "c" else shape
    vals = draw(kind, 2 * math.prod(dense), random.Random(seed))
    pairs = torch.tensor(vals, dtype=torch.float64).to(torch.float32).to(getattr(torch, part))
    return torch.view_as_complex(lay(pairs.reshape(dense + (2,)), layout, shape))

def values(v):
    if v.dtype.is_complex:
        if v.dtype == torch.complex32:
            v = v.to(torch.complex64)
        if v.is_conj() or v.is_neg():
            v = v.resolve_conj().resolve_neg()
        v = torch.view_as_real(v)
    elif v.is_neg():
        v = v.resolve_neg()
    return v.double().flatten().tolist() if v.dtype != torch.bool else v.flatten().tolist()

def tell(r):
    if isinstance(r, torch.Tensor):
        return with_layout(r, values)
    if r is None or isinstance(r, (bool, int, str)):
        return r
    if isinstance(r, float):
        return ["float", repr(r)]
    if isinstance(r, complex):
        return ["complex", repr(r.real), repr(r.imag)]
    if isinstance(r, (tuple, list)):
        return ["seq", [tell(x) for x in r]]
    return ["py", type(r).__name__, repr(r)]

def run(program):
    # Upstream's warning that ComplexHalf support is experimental comes once
    # per process, so whether a program sees it depends on what ran before
    # (the test of the first complex32 tensor compares it).
    return warned_answer(program, {"torch": torch, "F": F, "cx": cx, "real": real}, tell, ("ComplexHalf",))

print(json.dumps([run(p) for p in PROGRAMS]))
'''

COMPLEX = ["complex64", "complex64", "complex128"]


class Gen(Draws):
    """Draws the pieces of one program."""

    def shape(self):
        return self.pick((), (0,), (1,), (3,), (4,), (5,), (2, 3), (3, 4), (4, 1), (2, 2, 3), (0, 3))

    def kind(self):
        return self.pick("normal", "normal", "edge", "int")

    def lay(self, shape):
        if 0 in shape or not shape:
            return "c"
        return self.pick("c", "c", "t", "s", "e", "n") if len(shape) >= 2 else self.pick("c", "c", "s", "e", "n")

    def cx(self, shape, dtype=None, fresh=None):
        dtype = dtype or self.pick(*COMPLEX)
        fresh = self.chance(0.2) if fresh is None else fresh
        extra = ", fresh=True" if fresh else f", layout={self.lay(shape)!r}"
        return f"cx({tuple(shape)!r}, {dtype!r}, {self.kind()!r}, {self.next_seed()}{extra})"

    def real(self, shape, dtype=None):
        dtype = dtype or self.pick("float32", "float32", "float64", "float16", "bfloat16", "int64", "int32", "bool")
        kind = "int" if dtype in ("int64", "int32", "bool") else self.kind()
        return f"real({tuple(shape)!r}, {dtype!r}, {kind!r}, {self.next_seed()}, {self.lay(shape)!r})"

    def number(self):
        return self.pick("2", "-3", "0.5", "-0.0", "1j", "(1.5-2j)", "(-0.0+0j)", "True", "float('inf')",
                         "complex(0, float('nan'))", "1e38", "(2+0j)")

    def operand(self, shape):
        """A second operand: complex, real, integer or bool tensors (maybe
        broadcast from fewer dims, or 0-dim), or a Python number."""
        r = self.rng.random()
        sub = shape[-1:] if shape and self.chance(0.25) else shape
        if r < 0.4:
            return self.cx(sub)
        if r < 0.55:
            return self.real(sub)
        if r < 0.65:
            return self.pick(self.cx((), self.pick("complex64", "complex128")), self.real((), self.pick(
                "float32", "float64", "int64")))
        if r < 0.7:
            return self.cx(sub, "complex32")
        return self.number()


def gen_arith(g):
    shape = g.shape()
    x = g.cx(shape) if g.chance(0.8) else g.real(shape)
    y = g.operand(shape)
    if x.startswith("real") and not y.startswith("cx"):
        y = g.cx(shape)
    op = g.pick("add", "sub", "mul", "add", "mul")
    alpha = f", alpha={g.pick('2', '0.5', '1j', '(1-1j)', 'True', '-1')}" if op != "mul" and g.chance(0.35) else ""
    form = g.pick("fn", "fn", "op", "rop", "inplace", "out")
    sym = {"add": "+", "sub": "-", "mul": "*"}[op]
    if form == "op" and not alpha:
        return f"out = {x} {sym} {y}"
    if form == "rop" and not alpha:
        return f"out = {y} {sym} {x}"
    if form == "inplace":
        return f"a = {x}.clone()\nout = a.{op}_({y}{alpha})\nout = [out is a, a]"
    if form == "out":
        return f"o = torch.empty(0, dtype=torch.{g.pick(*COMPLEX)})\nout = torch.{op}({x}, {y}{alpha}, out=o)"
    return f"out = torch.{op}({x}, {y}{alpha})"


def gen_write_view(g):
    """An in-place write into a view of a complex base (a slice, the parts,
    view_as_real, an unsqueeze), the base read back."""
    shape = g.pick((3,), (4,), (2, 3), (3, 4), (5,))
    b = g.cx(shape, fresh=g.chance(0.5))
    view = g.pick("b[1:]", "b[::2]", "b.real", "b.imag", "torch.real(b)", "torch.imag(b)",
                  "torch.view_as_real(b)", "b.unsqueeze(0)", "b.view(-1)", "b[:1]", "b.real[1:]", "b.imag[::2]")
    real_view = view.startswith(("b.real", "b.imag", "torch.real", "torch.imag", "torch.view_as_real"))
    if real_view:
        w = g.pick("mul_(2)", "add_(1.5)", "sub_(-0.0)", "fill_(3)", "zero_()", "copy_(torch.tensor(7.))",
                   "mul_(-1)", "add_(1j)", "neg_()", "copy_(torch.tensor(2+1j))")
    else:
        w = g.pick("mul_(2)", "add_(1j)", "mul_((0.5-1j))", "sub_(1)", "copy_(torch.tensor(1.5))",
                   "fill_(1+1j)", "zero_()", "add_(torch.tensor(2.5))", f"copy_({g.cx((1,), fresh=True)})",
                   "mul_(torch.tensor([2.]))")
    return f"b = {b}.clone()\nv = {view}\nr = v.{w}\nout = [r is v, b, v]"


def gen_parts(g):
    shape = g.shape()
    x = g.cx(shape, g.pick("complex64", "complex128", "complex32"))
    f = g.pick("{x}.real", "{x}.imag", "torch.real({x})", "torch.imag({x})", "torch.view_as_real({x})",
               "torch.view_as_real({x}).select(-1, 1)", "{x}.real.unsqueeze(0)", "{x}.imag[..., :1]",
               "{r}.real", "{r}.imag", "torch.imag({r})", "torch.view_as_real({r})", "{x}.view({d})",
               "{x}.abs()", "torch.abs({x})", "{x}.real * {x}.imag", "{x}.is_complex()", "{x}.dtype.to_real()")
    d = g.pick("torch.float32", "torch.float64", "torch.complex64", "torch.int64", "torch.float16", "torch.uint8")
    return "out = " + f.format(x=x, r=g.real(shape), d=d)


def gen_view_as_complex(g):
    """view_as_complex of real tensors, fitting or not: the last dim's size
    and stride, the other strides and the offset, the dtype, 0-dim."""
    shape = g.pick((3, 2), (2, 3, 2), (2,), (4, 2), (2, 4), (), (3,), (0, 2), (1, 2))
    dt = g.pick("float32", "float64", "float16", "int64", "bfloat16")
    x = f"real({shape!r}, {dt!r}, 'normal', {g.next_seed()})"
    v = g.pick("{x}", "{x}", "{x}.t()", "{x}[1:]",
               "{x}.flatten()[1:-1].view(-1, 2)" if 0 not in shape and len(shape) >= 1 else "{x}",
               "{x}.unsqueeze(0).expand(2, *{x}.shape)", "{x}[::2]", "torch.view_as_real(torch.view_as_complex({x}))",
               "{x}.flatten()[1:].as_strided((2, 2), (2, 1))" if len(shape) >= 2 and 0 not in shape else "{x}")
    return "out = torch.view_as_complex(" + v.format(x=x) + ")"


def gen_convert(g):
    shape = g.shape()
    x = g.cx(shape, g.pick("complex64", "complex128", "complex32"))
    f = g.pick("{x}.to(torch.complex128)", "{x}.to(torch.complex64)", "{x}.to(torch.complex32)", "{x}.clone()",
               "{x}.contiguous()", "{r}.to(torch.complex64)", "{r}.to(torch.complex128)", "{r}.to(torch.complex32)",
               "{x}.to(torch.float32)", "{x}.float()", "{x}.double()", "{x}.to(torch.int64)", "{x}.to(torch.bool)",
               "torch.empty({s}, dtype=torch.float32).copy_({x})",
               "torch.empty({s}, dtype=torch.complex128).copy_({r})",
               "torch.empty({s}, dtype=torch.complex64).copy_({x})", "{x}.clone(memory_format=torch.contiguous_format)",
               "{x}.cfloat()", "{x}.cdouble()", "{r}.cfloat()", "{x}.type(torch.complex128)",
               "F.pad({x}, (1, 2))" if shape else "{x}.clone()",
               "F.pad({x}, (1, 0), value={v})" if shape else "{x}.clone()",
               "F.pad({x}, (-1, 1))" if shape and shape[-1] > 1 else "{x}.clone()")
    return "out = " + f.format(x=x, r=g.real(shape), s=shape, v=g.pick("2.5", "1j", "(1+2j)"))


def gen_construct(g):
    shape = g.shape()
    a, b = g.pick("float32", "float32", "float64", "float16", "int64", "bfloat16"), g.pick("float32", "float64")
    a = b if g.chance(0.6) else a
    sub = shape[-1:] if shape and g.chance(0.3) else shape
    f = g.pick("torch.complex({p}, {q})", "torch.complex({p}, {q})", "torch.polar({pa}, {q})",
               "torch.polar({pa}, {q})", "torch.complex({p}, {p})", "torch.complex({p}, torch.tensor(1.))",
               "torch.complex({p}, torch.tensor(1., dtype=torch.float64))")
    p = f"real({shape!r}, {a!r}, {g.kind()!r}, {g.next_seed()}, {g.lay(shape)!r})"
    q = f"real({sub!r}, {b!r}, {g.kind()!r}, {g.next_seed()}, {g.lay(sub)!r})"
    return "out = " + f.format(p=p, q=q, pa=f"{p}.abs()")


def gen_views(g):
    shape = g.pick((3,), (4,), (2, 3), (3, 4), (2, 2, 3), (0, 3), ())
    x = g.cx(shape)
    f = g.pick("{x}[1:]", "{x}[::2]", "{x}.unsqueeze(-1)", "{x}.view(-1)", "{x}.reshape(-1)", "{x}.flatten()",
               "{x}.narrow(0, 0, 1)", "{x}.t()", "{x}.transpose(0, -1)", "{x}.expand(2, *{x}.shape)", "{x}[None]",
               "{x}[..., :1]", "{x}.squeeze()", "{x}.permute(*reversed(range({x}.dim())))", "{x}.view(torch.float32)",
               "{x}.view(torch.complex64)", "{x}.view(torch.float64)", "{x}.detach()", "{x}[0]", "{x}.select(0, 0)",
               "{x}.unbind(0)", "{x}.split(1)")
    return "out = " + f.format(x=x)


def gen_conj(g):
    """The lazy conjugate and negative bits, and the operators upstream
    serves on complex tensors beyond products and sums."""
    shape = g.shape()
    x = g.cx(shape)
    f = g.pick("{x}.conj()", "{x}.conj().is_conj()", "{x}.conj_physical()", "{x}.conj().resolve_conj()",
               "{x}.conj().imag", "{x}.conj().imag.is_neg()", "torch.view_as_real({x}.conj())", "{x}.resolve_neg()",
               "{x}.conj().clone()", "{x}.conj() * {y}", "{x}.conj().real", "{x}.conj().add_(1)",
               "{x}.exp()", "{x}.log()", "{x}.sqrt()", "{x}.angle()", "{x}.sgn()", "{x}.sign()", "{x}.reciprocal()",
               "{x} ** 2", "{x} ** 0.5", "2 ** {x}", "torch.zeros(3) ** {x}", "{x}.sum()", "{x}.mean()", "{x}.prod()",
               "{x}.cumsum(0)" if shape else "{x}.sum()", "torch.isclose({x}, {y})", "{x} == {y}", "{x} != {y}",
               "{x} < {y}", "torch.where({x}.real > 0, {x}, {y})", "{x}.neg()", "{x} / {y}", "torch.dot({v}, {v})",
               "torch.vdot({v}, {v})", "torch.matmul({m}, {m})", "torch.allclose({x}, {y})", "{x}.fill_(1j)",
               "{x}.zero_()", "{x}.real.neg().is_neg()")
    v, m = g.cx((3,)), g.cx((2, 2))
    return "out = " + f.format(x=x, y=g.cx(shape), v=v, m=m)


def no_subnormals(program):
    """A gradient program's edge values without the subnormal one: upstream's
    complex sign (in abs's gradient) is inf or NaN for a subnormal magnitude
    in its scalar loop and 1 in its vector loop, so its answer follows the
    processor's vector width."""
    return program.replace("'edge'", "'normal-edge'")


def gen_grad(g):
    shape = g.pick((3,), (2, 3), (4,))
    x = g.cx(shape, g.pick("complex64", "complex128"), fresh=g.chance(0.5))
    w = g.operand(shape)
    loss = g.pick("(z * z).real.sum()", "z.abs().sum()", "(z * w).abs().sum()", "torch.view_as_real(z).pow(2).sum()",
                  "(z * w).imag.sum()", "(z - w).real.sum()", "(z[1:] * 2).abs().sum()", "(z.real * z.imag).sum()",
                  "(z * z.conj()).real.sum()", "z.angle().sum()", "(z + w).abs().sum()",
                  "torch.view_as_real(z * w).sum()")
    # The loss by its dtype and shape only: its sum is rounded once from a
    # nearly exact total here, after every addition upstream.
    tail = g.pick("out = [torch.autograd.grad(loss, z)[0], loss.dtype, loss.shape]",
                  "loss.backward()\nout = [z.grad, loss.dtype, loss.shape, z.grad is z.grad]")
    return no_subnormals(f"z = {x}.clone().requires_grad_()\nw = {w}\nloss = {loss}\n{tail}")


def gen_promote(g):
    """A real, integer or bool tensor (maybe 0-dim) with a complex number or
    a complex tensor (maybe 0-dim): the result's dtype by promotion."""
    shape = g.pick((), (3,), (2, 3))
    x = g.real(shape, g.pick("float32", "float64", "float16", "bfloat16", "int64", "int32", "uint8", "bool", "int8"))
    y = g.pick(g.pick("1j", "(2-0.5j)", "complex(0, -0.0)", "(1e38+1e38j)"),
               g.cx(g.pick((), shape), g.pick("complex64", "complex128", "complex32")))
    op = g.pick("+", "*", "-")
    if g.chance(0.5):
        x, y = y, x
    if g.chance(0.3):
        return f"out = torch.{ {'+': 'add', '*': 'mul', '-': 'sub'}[op]}({x}, {y})"
    return f"out = {x} {op} {y}"


def gen_write_chain(g):
    """Writes through chains of views of a complex base (a part of a slice,
    view_as_real of a step, view_as_complex of view_as_real), setting a
    part, copy_ from complex, real and broadcast sources, writes through a
    detach or alias: the base and every view read back."""
    shape = g.pick((4,), (2, 3), (3, 4))
    b = g.cx(shape, fresh=g.chance(0.5))
    view = g.pick("b[1:].real", "b[::2].imag", "torch.view_as_real(b[1:])", "torch.view_as_real(b)[..., 1]",
                  "torch.view_as_complex(torch.view_as_real(b))", "b.detach()", "b.unsqueeze(1)[:1]",
                  "torch.view_as_real(b.unsqueeze(0))", "b.view(-1)[1:]", "b.real.unsqueeze(0)",
                  "torch.view_as_real(b).view(-1)", "b.view(torch.float32)" if g.chance(0.5) else "b[:, None]"
                  if len(shape) == 1 else "b[0]")
    w = g.pick("v.copy_({c})", "v.copy_({r})", "v.mul_(2)", "v.add_(-1.5)", "v.zero_()", "v.fill_(0.25)",
               "setattr(v, 'real', {r})", "setattr(v, 'imag', 2.5)", "v.copy_({c0})", "v.sub_({r})")
    c, r, c0 = g.cx(shape, fresh=g.chance(0.5)), g.real(shape[-1:]), g.cx((), g.pick("complex64", "complex128"))
    return f"b = {b}.clone()\nv = {view}\n{w.format(c=c, r=r, c0=c0)}\nout = [b, v]"


def gen_grad_views(g):
    """Gradients through views and constructions: slices and unsqueezes of a
    complex leaf, its parts and view_as_real, view_as_complex of a real
    leaf, torch.complex and polar of real leaves, a write into a complex
    result."""
    form = g.pick("z", "z", "vac", "complex", "polar")
    shape = g.pick((4,), (2, 3))
    w = g.cx(shape)
    if form == "z":
        lead = f"z = {g.cx(shape, g.pick('complex64', 'complex128'))}.clone().requires_grad_()\nleaves = [z]\nc = z"
    elif form == "vac":
        lead = f"x = {g.real(shape + (2,), 'float64')}.clone().requires_grad_()\nleaves = [x]\n" \
               f"c = torch.view_as_complex(x)"
    else:
        first = "a * a + 0.25" if form == "polar" else "a"
        lead = f"a = {g.real(shape, 'float64')}.clone().requires_grad_()\nb = {g.real(shape, 'float64')}" \
               f".clone().requires_grad_()\nleaves = [a, b]\nc = torch.{form}({first}, b)"
    mid = g.pick("c[1:]", "c[::2]", "c.unsqueeze(0)", "c.view(-1)", "c * {w}", "c + {w}", "(c * 1).mul_({w})",
                 "(c * 2).sub_({w}, alpha=1j)", "c.real", "c.imag", "torch.view_as_real(c)", "c.abs()", "c * 1j")
    loss = g.pick("(m * m).real.sum()", "torch.view_as_real(m).sum()" if "real" not in mid and "abs" not in mid
                  else "m.sum()", "m.abs().sum()" if "view_as_real" not in mid else "m.pow(2).sum()")
    if mid in ("c.real", "c.imag", "c.abs()") or "view_as_real" in mid:
        loss = g.pick("m.sum()", "(m * m).sum()", "m.pow(3).sum()")
    if form == "polar" and "abs()" in mid + loss:
        # |polar(r, t)| is r: the angle's gradient is zero but for rounding.
        mid, loss = "c[1:]", "(m * m).real.sum()"
    return no_subnormals(f"{lead}\nm = {mid.format(w=w)}\nloss = {loss}\n"
                         "out = [list(torch.autograd.grad(loss, leaves, allow_unused=True)), loss.dtype]")


def gen_overlap(g):
    """In-place writes whose receiver overlaps itself or its operand: an
    expanded complex receiver, a slice written from the neighbouring one,
    a part written from the other part of the same storage, a receiver
    smaller than its operand's broadcast."""
    shape = g.pick((4,), (3, 4), (2, 3))
    # Dense receivers: where a strided receiver and its operand share memory
    # in no way upstream tells apart, its result follows its loop order.
    b = g.cx(shape, fresh=True)
    form = g.pick("b.expand(2, *b.shape).mul_(2)", "b[1:].add_(b[:-1])", "b[:-1].mul_(b[1:])", "b.real.add_(b.imag)",
                  "b.imag.mul_(b.real)", "torch.view_as_real(b).mul_(2)",
                  "b.mul_(b)", "b.sub_(b, alpha=1j)", "b[:1].add_(b)", "b.add_(b.unsqueeze(0))",
                  "torch.view_as_complex(torch.view_as_real(b)[:1].expand(3, *torch.view_as_real(b).shape[1:]))"
                  ".add_(1)",
                  f"cx({shape!r}, 'complex64', 'normal', {g.next_seed()}, layout='e').add_(1j)",
                  "b.unsqueeze(0).expand(2, *b.shape).real.zero_()",
                  "b.copy_(b.flip(0))", "b[1:].copy_(b[:-1])")
    return f"b = {b}.clone()\nr = {form}\nout = [b, r is b]"


GENERATORS = [
    (gen_arith, 20), (gen_write_view, 12), (gen_parts, 8), (gen_view_as_complex, 6), (gen_convert, 10),
    (gen_construct, 7), (gen_views, 6), (gen_conj, 7), (gen_grad, 6), (gen_promote, 8), (gen_write_chain, 10),
    (gen_grad_views, 8), (gen_overlap, 8),
]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
