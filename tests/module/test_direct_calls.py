"""The common small calls against upstream torch: add, sub, mul and div of a
tensor with a tensor or a Python number as torch functions, methods and
operators (reflected ones too), their in-place forms, negation, sum() of
every element, item(), the views t[i], select and view, and the keyword
calls: zeros_like/ones_like/empty_like, sum over one dimension, softmax, and
the operator overloads' sums with alpha. Each case reports what a caller can observe -- values, dtype, shape,
whether the result is the receiver object, version counters, autograd state,
what a dispatch or function mode is handed, errors -- and must read the same
here as under upstream, whichever road the call takes.
"""
import pytest

from conftest import ours_and_oracle_json

PRELUDE = r'''
import json, math, torch
from torch.utils._python_dispatch import TorchDispatchMode
from torch.overrides import TorchFunctionMode

def t(x):
    if isinstance(x, torch.Tensor):
        vals = x.detach().reshape(-1).tolist()
        vals = [repr(v) if isinstance(v, float) and not math.isfinite(v) else v for v in vals]
        return {"dtype": str(x.dtype), "shape": list(x.shape), "values": vals,
                "requires_grad": x.requires_grad, "has_grad_fn": x.grad_fn is not None}
    if isinstance(x, float) and not math.isfinite(x):
        return repr(x)
    return x

def run(f):
    try:
        return f()
    except Exception as e:
        return ["err", type(e).__name__, str(e)]

class Names(TorchDispatchMode):
    def __init__(self):
        super().__init__()
        self.names = []
    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        self.names.append(str(func))
        return func(*args, **(kwargs or {}))

class Funcs(TorchFunctionMode):
    def __init__(self):
        super().__init__()
        self.seen = []
    def __torch_function__(self, func, types, args=(), kwargs=None):
        self.seen.append([getattr(func, "__name__", "?"), func is torch.add or func is torch.mul])
        return func(*args, **(kwargs or {}))

a = torch.tensor([1.5, -2.0, 0.0, 3.25])
b = torch.tensor([2.25, 0.5, 0.0, -1.0])
a64 = a.double()
b64 = b.double() * 3
# Values whose sums, products and quotients with a scalar tell a float32
# computation from a float64 one rounded afterwards, and a true division
# from a multiplication by the reciprocal.
many = torch.tensor([i * 1.37 - 211.0 for i in range(400)])
many64 = torch.tensor([i * 1.37 - 211.0 for i in range(400)], dtype=torch.float64)

def view_facts(v):
    return [list(v.shape), list(v.stride()), v.storage_offset(), v.is_contiguous(), str(v.dtype),
            v.detach().reshape(-1).tolist()]

class Seen(torch.Tensor):
    seen = []
    @classmethod
    def __torch_dispatch__(cls, func, types, args=(), kwargs=None):
        cls.seen.append(str(func))
        plain = lambda x: x.plain if isinstance(x, Seen) else x
        return func(*[plain(x) for x in args], **{k: plain(v) for k, v in (kwargs or {}).items()})

def near(v):
    # Shape, strides and dtype, and the values to a few places (the
    # exponentials need not agree with upstream's in the last bit).
    vals = [round(x, 5) if math.isfinite(x) else repr(x) for x in v.detach().reshape(-1).tolist()]
    return [list(v.shape), list(v.stride()), str(v.dtype), vals]

def sub(x):
    s = torch.Tensor._make_subclass(Seen, x)
    s.plain = x
    return s

def keys(names):
    # The operator of each key a mode saw, without its overload.
    return [n.rsplit(".", 1)[0] for n in names]
'''

# Each case: code that defines `out` from the prelude's names.
OUT_OF_PLACE = [
    pytest.param("out = t(torch.add(a, b))", id="torch.add"),
    pytest.param("out = t(a + b)", id="operator+"),
    pytest.param("out = t(a.add(b))", id="method-add"),
    pytest.param("out = t(torch.sub(a, b)); out2 = t(a - b)\nout = [out, out2]", id="sub"),
    pytest.param("out = [t(torch.mul(a, b)), t(a * b), t(a.mul(b))]", id="mul"),
    pytest.param("out = [t(torch.div(a, b)), t(a / b), t(a.div(b))]", id="div-by-zero-gives-nan-and-inf"),
    pytest.param("out = [t(a64 + b64), t(a64 / b64), t(torch.sub(a64, b64))]", id="float64"),
    pytest.param("m = torch.arange(6.).reshape(2, 3)\nout = t(m.t() * m.t() + m.t())", id="non-contiguous"),
    pytest.param("r = a + b\nout = [r is a, r is b, type(r).__name__]", id="fresh-result"),
    pytest.param("out = [t(a + b[:1]), t(a * torch.tensor(2.0)), t(a + a64), t(a + 2), t(2.5 * a)]",
                 id="broadcast-promotion-scalar"),
    pytest.param("i = torch.tensor([1, 2, 3])\nout = [t(i + i), t(i / i), t(i * i)]", id="int64"),
    pytest.param("out = [t(torch.add(a, b, alpha=2)), t(a.sub(b, alpha=0.5)), t(a.div(b, rounding_mode='floor'))]",
                 id="keywords"),
    # The engine words this refusal its own way: the type is upstream's.
    pytest.param("out = [run(lambda: t(a + torch.ones(3)))[:2], run(lambda: torch.mul(a, b[:3]))[:2]]",
                 id="shape-mismatch-error"),
    pytest.param("out = [t(torch.tensor(2.0) + torch.tensor(3.0)), t(torch.empty(0) * torch.empty(0))]",
                 id="zero-dim-and-empty"),
]

IN_PLACE = [
    pytest.param("x = a.clone(); r = x.add_(b)\nout = [r is x, t(x)]", id="add_"),
    pytest.param("x = a.clone(); r = x.sub_(b); s = x.mul_(b); d = x.div_(b)\n"
                 "out = [r is x, s is x, d is x, t(x)]", id="sub_-mul_-div_"),
    pytest.param("x = a.clone(); keep = x; x += b; x -= a; x *= b; x /= b\nout = [x is keep, t(x)]",
                 id="augmented-assignment"),
    pytest.param("x = a64.clone(); x.add_(b64); x.div_(b64)\nout = [t(x)]", id="float64"),
    pytest.param("x = a.clone(); r = x.add_(x)\nout = [r is x, t(x)]", id="receiver-is-operand"),
    pytest.param("x = a.clone(); v = x[1:3]; v.mul_(b[:2])\nout = [t(x)]", id="view-receiver"),
    pytest.param("x = a.clone(); x.add_(b[:1]); x.mul_(torch.tensor(2.0))\nout = [t(x)]",
                 id="broadcast-operand"),
    pytest.param("x = a.clone(); x.add_(b.double())\nout = [t(x)]", id="other-dtype-operand"),
    # The engine words this refusal its own way: the type and the untouched receiver are upstream's.
    pytest.param("x = a.clone(); out = [run(lambda: x.add_(torch.ones(3)))[:2], t(x)]",
                 id="shape-mismatch-error"),
    pytest.param("x = torch.tensor([1, 2]); out = [run(lambda: x.div_(torch.tensor([2, 2]))), t(x)]",
                 id="integer-true-division-error"),
]

AUTOGRAD = [
    pytest.param("x = a.clone().requires_grad_(); y = x * b + b\ny.sum().backward()\nout = [t(y), t(x.grad)]",
                 id="recorded-when-wanted"),
    pytest.param("x = a.clone().requires_grad_()\nout = [run(lambda: x.add_(b)), t(x)]",
                 id="leaf-in-place-refused"),
    pytest.param("x = a.clone().requires_grad_()\nwith torch.no_grad():\n    x.mul_(b)\n    y = x + b\n"
                 "out = [t(x), t(y)]", id="no-grad"),
    pytest.param("x = a.clone().requires_grad_(); y = x * 1.0; y.add_(b); y.sum().backward()\n"
                 "out = [t(y), t(x.grad)]", id="in-place-on-graph-value"),
    pytest.param("x = a.clone().requires_grad_(); z = a * b; z.add_(b)\nout = [t(z), t(x + z)]",
                 id="plain-values-beside-a-graph"),
    pytest.param("x = a.clone().requires_grad_(); c = b.clone(); y = x * c; c.mul_(b)\n"
                 "out = [run(lambda: y.sum().backward())[0], t(c)]", id="saved-operand-written"),
    pytest.param("x = a.clone().requires_grad_(); y = x * b; c = b.clone(); w = y * 2.0\nc.add_(a)\n"
                 "out = run(lambda: (w.sum().backward(), t(x.grad))[1])", id="unrelated-write-keeps-graph"),
]

MODES = [
    pytest.param("m = Names(); x = a.clone(); s = torch.tensor(2.5)\nwith m:\n    x.add_(b); y = a + b; "
                 "z = torch.mul(a, b); x /= b; v = s.item()\nout = [m.names, t(x), t(y), t(z), v]", id="dispatch-mode"),
    pytest.param("m = Names()\nwith m:\n    pass\nx = a.clone(); x.mul_(b)\nout = [m.names, t(a + b), t(x)]",
                 id="after-dispatch-mode"),
    pytest.param("f = Funcs()\nwith f:\n    y = torch.add(a, b); z = torch.mul(a, b)\nout = [f.seen, t(y), t(z)]",
                 id="function-mode"),
]

ITEM = [
    pytest.param("out = [a[0].item(), torch.tensor(3.0).item(), a64[1].item(), torch.tensor(7).item()]",
                 id="common-dtypes"),
    pytest.param("out = [torch.tensor(True).item(), torch.tensor(1.5, dtype=torch.float16).item(), "
                 "torch.tensor(-3, dtype=torch.int8).item(), torch.tensor([0.1]).item()]", id="other-dtypes"),
    pytest.param("out = [run(lambda: a.item()), run(lambda: torch.empty(0).item())]", id="not-one-element-error"),
    pytest.param("x = a.clone().requires_grad_()\nout = [x[2].item(), (x * 2)[3].item()]", id="requires-grad"),
    pytest.param("out = [repr(torch.tensor(float('nan')).item()), repr(torch.tensor(float('-inf')).item())]", id="non-finite"),
]

SCALAR = [
    pytest.param("out = [t(a + 2.0), t(a * 3), t(2.0 * a), t(2 + a), t(a - 1), t(a / 3.0), t(-0.5 * a)]",
                 id="operators"),
    pytest.param("out = [t(torch.add(a, 2.0)), t(torch.mul(a, 2)), t(a.add(1.5)), t(a.sub(1)), t(a.div(2.0)), "
                 "t(torch.div(a, 0.1)), t(torch.sub(a, 0.3)), t(a.mul(-7)), t(a.__radd__(0.25)), t(a.__rmul__(3))]",
                 id="functions-and-methods"),
    pytest.param("out = [t(many / 3.0), t(many / 0.1), t(many / 7), t(many * 0.1), t(many + 0.1), t(many - 1 / 3), "
                 "t(1.1 * many), t(0.7 + many)]", id="float32-rounding"),
    pytest.param("out = [t(many64 / 3.0), t(many64 * 0.1), t(many64 + 0.1), t(many64 - 1 / 3), t(3 * many64), "
                 "t(many64 / (2 ** 40 + 1))]", id="float64-rounding"),
    pytest.param("out = [t(a + (2 ** 24 + 1)), t(a * 2 ** 40), t(a64 + (2 ** 53 + 1)), t(a * 1e39), t(a / 1e-45), "
                 "t(a + 3e38), t(a * float('inf')), t(a + float('nan')), t(a / 0.0), t(a / 0)]",
                 id="large-and-non-finite-scalars"),
    pytest.param("out = [run(lambda: a + 2 ** 70), run(lambda: torch.mul(a, -2 ** 64))[:2]]", id="int-overflow-error"),
    pytest.param("i = torch.tensor([1, 2, 3])\nout = [t(i * 2), t(i + 1.5), t(i / 2), t(a + True), t(a * False), "
                 "t(torch.tensor(2.0) * 3), t(torch.empty(0) + 1.0), t(a.t() * 2.0)]",
                 id="declined-promotion-bool-zero-dim-empty"),
    pytest.param("s = sub(a)\nout = [t(s + 1.0), t(2.0 * s), t(s.div(2.0)), keys(Seen.seen)]",
                 id="dispatch-subclass"),
    pytest.param("x = a.clone().requires_grad_(); y = x * 2.0 + 1.0; z = 3.0 * x\n(y.sum() + z.sum()).backward()\n"
                 "with torch.no_grad():\n    w = x / 2.0\nout = [t(y), t(z), t(w), t(x.grad)]", id="autograd"),
    pytest.param("m = Names(); f = Funcs()\nwith m:\n    y = a * 2.0; z = 3 + a; w = torch.add(a, 1.5)\n"
                 "with f:\n    u = torch.mul(a, 2.0)\nout = [keys(m.names), f.seen, t(y), t(z), t(w), t(u)]", id="modes"),
]

SCALAR_IN_PLACE = [
    pytest.param("x = a.clone(); r = x.mul_(0.9); s = x.add_(1.0); d = x.div_(3.0); u = x.sub_(2)\n"
                 "out = [r is x, s is x, d is x, u is x, t(x)]", id="methods-return-receiver"),
    pytest.param("x = a.clone(); keep = x; x += 1.0; x *= 0.5; x -= 2; x /= 3.0\nout = [x is keep, t(x)]",
                 id="augmented-assignment"),
    pytest.param("x = many.clone(); x.div_(3.0); y = many.clone(); y.mul_(0.1); z = many64.clone(); z.add_(0.1)\n"
                 "out = [t(x), t(y), t(z)]", id="rounding"),
    pytest.param("x = torch.zeros(2, 3); v = x[1]; w = x.view(3, 2)\nx.add_(1.0); v.mul_(3)\nout = [t(x), t(w)]",
                 id="through-views"),
    # A graph that saved a tensor refuses to differentiate after a write into
    # it through a view of the same storage.
    pytest.param("g = a.clone().requires_grad_(); c = torch.ones(2, 4); y = g * c[1]; c.view(8).mul_(2.0)\n"
                 "h = a.clone().requires_grad_(); d = torch.ones(2, 4); z = h * d[0]; d[0].add_(1.0)\n"
                 "out = [run(lambda: y.sum().backward())[0], run(lambda: z.sum().backward())[0], t(c), t(d)]",
                 id="version-counter-through-views"),
    pytest.param("x = a.clone(); x[1:3].mul_(2.0); y = torch.arange(6.).reshape(2, 3); y.t().add_(1.0)\n"
                 "out = [t(x), t(y)]", id="view-and-non-contiguous-receivers"),
    pytest.param("i = torch.tensor([1, 2]); i.mul_(3)\nout = [t(i), run(lambda: i.add_(1.5))[:2], "
                 "run(lambda: torch.zeros(1).expand(3).add_(1.0))[:2], t(torch.empty(0).mul_(2.0))]",
                 id="declined-int-expanded-empty"),
    pytest.param("x = a.clone(); x.add_(True); y = a.clone(); y.add_(b, alpha=0.5); y.mul_(torch.tensor(2.0))\n"
                 "out = [t(x), t(y), run(lambda: a.clone().mul_(2 ** 70))[:2]]", id="bool-alpha-zero-dim-overflow"),
    pytest.param("x = a.clone().requires_grad_()\nout = [run(lambda: x.mul_(0.9))]\nwith torch.no_grad():\n"
                 "    x.mul_(0.9); x.add_(1.0)\nout += [t(x)]", id="leaf-refused-unless-no-grad"),
    pytest.param("x = a.clone().requires_grad_(); c = b.clone(); y = x * c; c.mul_(2.0)\n"
                 "out = [run(lambda: y.sum().backward())[0], t(c)]", id="saved-operand-written"),
    pytest.param("m = Names(); x = a.clone()\nwith m:\n    x.mul_(0.5); x += 1.0\nout = [keys(m.names), t(x)]",
                 id="dispatch-mode"),
]

# Negation and the sum of every element: the direct road and the general one
# (a keyword sends a call there) must agree bit for bit, at every size and
# thread count.
NEG_SUM = [
    pytest.param("z = torch.tensor([0.0, -0.0, 1.5, -2.25, float('inf'), float('nan')])\n"
                 "out = [t(-a), t(a.neg()), t(torch.neg(a)), t(-z), t(z.neg()), t(torch.neg(z.double())), "
                 "t(-a64), t(a64.neg())]", id="neg-values-and-signed-zeros"),
    pytest.param("m = torch.arange(12.).reshape(3, 4)\nout = [view_facts(-m), view_facts(m[::2].neg()), "
                 "view_facts(torch.neg(m.double())), view_facts(-torch.tensor(2.5)), view_facts(torch.empty(0, 3).neg())]",
                 id="neg-shapes-and-strides"),
    # A strided operand: the result is laid out as the general road lays it.
    pytest.param("m = torch.arange(12.).reshape(3, 4); general = torch.ops.aten.neg.default\n"
                 "out = [[t(f(x)), f(x).stride() == general(x).stride()] for f in (lambda x: -x, torch.neg) "
                 "for x in (m.t(), m[:, 1:3], m.double().t(), torch.zeros(1).expand(3))]", id="neg-strided-operands"),
    pytest.param("i = torch.tensor([1, -2]); k = torch.tensor([True])\n"
                 "out = [t(-i), t(i.neg()), t(-a.half()), run(lambda: -k), run(lambda: a.neg(1))[0], "
                 "run(lambda: torch.neg(a, 1))[0]]",
                 id="neg-declines-and-errors"),
    pytest.param("out = [t(a.sum()), t(a64.sum()), t(torch.arange(1000.).mul(0.25).sum()), t(many64.sum()), t(torch.tensor(2.5).sum()), "
                 "t(torch.empty(0).sum()), t(torch.empty(0, 3, dtype=torch.float64).sum()), "
                 "t(torch.tensor([1e30, 1.0, -1e30, float('inf')]).sum()), t(torch.tensor([float('nan'), 1.0]).sum())]",
                 id="sum-values-dtypes-and-shapes"),
    # Values whose sums are exact in float32: a sum's last bit depends on the
    # order of its additions (ours rounds a float64 total once).
    pytest.param("m = torch.arange(12.).reshape(3, 4) * 1.375\nout = [t(m.t().sum()), t(m[:, 1:3].sum()), "
                 "t(torch.zeros(1).expand(5).sum()), t(m.sum(0)), t(m.sum(dim=1, keepdim=True)), "
                 "t(m.sum(dtype=torch.float64)), t(torch.tensor([1, 2]).sum()), t(a.half().sum()), t(m.double().sum()), "
                 "run(lambda: a.sum(1))[0]]", id="sum-strided-and-other-forms"),
    pytest.param("same = lambda x: torch.equal(x.sum(), x.sum(dtype=x.dtype)) and torch.equal(-x, torch.ops.aten.neg.default(x))\n"
                 "out = []\nfor threads in (1, 3):\n    torch.set_num_threads(threads)\n"
                 "    for n in (1, 7, 8, 31, 255, 1000, 4097, 65537, 300001):\n"
                 "        x = torch.arange(n, dtype=torch.float64).mul(0.731).sin().mul(1e3)\n"
                 "        out += [same(x), same(x.float()), same(x.float()[1::3])]", id="general-road-agrees"),
    pytest.param("s = sub(a)\nout = [t(-s), t(s.neg()), t(torch.neg(s)), t(s.sum()), keys(Seen.seen)]",
                 id="dispatch-subclass"),
    pytest.param("x = a.clone().requires_grad_(); y = -x; z = x.neg() * x.sum(); w = torch.neg(x)\n"
                 "(y.sum() + z.sum() + w.sum()).backward()\nwith torch.no_grad():\n    u = -x; v = x.sum(); g = (x * 2).neg()\n"
                 "out = [t(y), t(z), t(w), t(x.grad), t(u), t(v), t(g), t((x * 1.0).sum())]", id="autograd"),
    pytest.param("m = Names(); f = Funcs()\nwith m:\n    y = -a; z = a.neg(); w = torch.neg(a); s = a.sum()\n"
                 "with f:\n    u = torch.neg(a)\nout = [m.names, f.seen, t(y), t(z), t(w), t(s), t(u)]", id="modes"),
]

VIEWS = [
    pytest.param("m = torch.arange(6.).reshape(2, 3)\nout = [view_facts(m[1]), view_facts(m[-1]), "
                 "view_facts(m.select(0, 1)), view_facts(m.select(1, -1)), view_facts(m.select(-1, 0))]",
                 id="subscript-and-select"),
    pytest.param("m = torch.arange(6.).reshape(2, 3)\nout = [view_facts(m.view(3, 2)), view_facts(m.view((3, 2))), "
                 "view_facts(m.view(-1)), view_facts(m.view([6])), view_facts(m.view(torch.Size([1, 6]))), "
                 "view_facts(m.view(1, -1, 3)), view_facts(m[1].view(3, 1))]", id="view"),
    pytest.param("m = torch.arange(12.).reshape(3, 4).t()\nout = [view_facts(m[1]), view_facts(m.select(1, 2)), "
                 "view_facts(m[1:3][0]), view_facts(m.t().view(2, 6)), view_facts(m[2].view(3))]",
                 id="strided-operands"),
    # select's layout edges: down to no dimensions, an axis of one, a stride of 0, an operand starting inside
    # its storage.
    pytest.param("c = torch.arange(24.).reshape(2, 3, 4)[1]\n"
                 "out = [view_facts(torch.arange(5.)[3]), "
                 "view_facts(torch.arange(6.).reshape(1, 2, 3)[0]), view_facts(torch.arange(6.).reshape(2, 1, 3).select(1, 0)), "
                 "view_facts(torch.arange(3.).expand(4, 3)[2]), view_facts(torch.arange(3.).expand(4, 3).select(1, -1)), "
                 "view_facts(c.select(1, 2)), view_facts(c[2]), view_facts(c.t()[3][1])]",
                 id="select-layout-edges"),
    pytest.param("i = torch.arange(6).view(2, 3); k = torch.tensor([True, False, True])\n"
                 "out = [view_facts(i[1]), view_facts(k[0]), view_facts(i.view(-1)), view_facts(a64[2]), "
                 "view_facts(torch.tensor(5.0).view(1)), view_facts(torch.empty(0, 3).view(-1))]",
                 id="other-dtypes-and-shapes"),
    pytest.param("m = torch.zeros(2, 3); v = m[1]; w = m.view(3, 2); s = m.select(1, 0)\n"
                 "g = [m.select(dim=0, index=1), m.view(size=(3, 2))]\n"
                 "same = lambda p, q: p.untyped_storage().data_ptr() == q.untyped_storage().data_ptr()\n"
                 "v.add_(1.0); w.mul_(2.0)\n"
                 "out = [t(m), t(s), same(v, m), "
                 "same(w, m), [x._is_view() == y._is_view() for x, y in zip((v, w), g)], "
                 "[run(lambda: x._base is m) == run(lambda: y._base is m) for x, y in zip((v, w), g)]]",
                 id="shared-storage-and-base"),
    # A view of up to eight sizes holds them in place, one of more takes the general road; an empty tensor
    # viewed under its own sizes keeps its strides, under others it takes row-major ones.
    pytest.param("z = torch.arange(512.)\nout = [view_facts(z.view(2, 2, 2, 2, 2, 2, 2, 4)), "
                 "view_facts(z.view(2, 2, 2, 2, 2, 2, 2, 2, 2)), view_facts(z.view([2] * 8 + [-1])), "
                 "view_facts(z.view(2, 2, 2, 2, 2, 2, 2, 2, 2).view(-1, 2, 2, 2, 2, 2, 2, 2)), "
                 "view_facts(z[:1].view(())), view_facts(torch.empty(3, 0).t().view(0, 3)), "
                 "view_facts(torch.empty(3, 0).t().view(3, 0)), run(lambda: z.view(*([1] * 9), -1, -1))]",
                 id="size-counts-and-empty"),
    # select words its range errors its own way: the type is upstream's.
    pytest.param("m = torch.arange(6.).reshape(2, 3)\nout = [run(lambda: m[2]), run(lambda: m[-3]), "
                 "run(lambda: m.select(1, 3))[:2], run(lambda: m.select(2, 0))[:2], run(lambda: torch.tensor(1.0)[0]), "
                 "run(lambda: torch.tensor(1.0).select(0, 0))[:2], run(lambda: m[1][-4])]", id="index-errors"),
    pytest.param("m = torch.arange(6.).reshape(2, 3)\nout = [run(lambda: m.view(4, 2)), run(lambda: m.view(-1, -1)), "
                 "run(lambda: m.view(-1, 4)), run(lambda: m.t().view(-1)), run(lambda: m.view(0, -1))]",
                 id="view-errors"),
    pytest.param("m = torch.arange(6.).reshape(2, 3); s = sub(m)\n"
                 "out = [view_facts(s[1]), view_facts(s.view(6)), view_facts(s.select(0, 0)), keys(Seen.seen), "
                 "view_facts(m[1:][0]), view_facts(m[..., 1]), view_facts(m[(1,)])]",
                 id="dispatch-subclass-and-other-indices"),
    pytest.param("x = torch.arange(6.).reshape(2, 3).requires_grad_(); v = x[1]; w = x.view(3, 2)\n"
                 "(v * 2.0).sum().backward()\nwith torch.no_grad():\n    u = x[0]; z = x.view(-1)\n"
                 "out = [t(v), t(w), t(x.grad), t(u), t(z), run(lambda: x[1].add_(1.0)), "
                 "run(lambda: x.view(6).mul_(2.0))]", id="autograd"),
    pytest.param("m = torch.arange(6.).reshape(2, 3); n = Names(); f = Funcs()\n"
                 "with n:\n    v = m[1]; w = m.view(3, 2); s = m.select(1, 0)\nwith f:\n    u = m[0]\n"
                 "out = [n.names, t(v), t(w), t(s), t(u)]", id="modes"),
]

# The overload callables of the two-tensor arithmetic (torch.ops.aten.<op>.Tensor).
OVERLOADS = [
    pytest.param("A = torch.ops.aten\nout = [t(A.add.Tensor(a, b)), t(A.sub.Tensor(a, b)), t(A.mul.Tensor(a, b)), "
                 "t(A.div.Tensor(a, b)), t(A.div.Tensor(a64, b64)), t(A.mul.Tensor(many, many))]", id="values"),
    pytest.param("A = torch.ops.aten; m = torch.arange(6.).reshape(2, 3)\n"
                 "out = [view_facts(A.add.Tensor(m.t(), m.t())), view_facts(A.mul.Tensor(m, m)), "
                 "view_facts(A.sub.Tensor(m[:, :1], m[:, 1:2])), view_facts(A.div.Tensor(m[1], m[0]))]",
                 id="layouts"),
    pytest.param("A = torch.ops.aten; e = torch.empty(0); s = torch.tensor(2.0); o = torch.tensor([3.0])\n"
                 "out = [view_facts(A.add.Tensor(e, e)), view_facts(A.mul.Tensor(s, s)), view_facts(A.div.Tensor(o, o)), "
                 "view_facts(A.sub.Tensor(torch.empty(2, 0), torch.empty(2, 0)))]", id="empty-0dim-one"),
    pytest.param("A = torch.ops.aten; i = torch.tensor([1, 2, 3]); h = a.half()\n"
                 "out = [t(A.add.Tensor(a, b[:1])), t(A.mul.Tensor(a, a64)), t(A.div.Tensor(i, i)), t(A.sub.Tensor(h, h)), "
                 "t(A.mul.Tensor(a, 2.0)), t(A.add.Tensor(a, b, alpha=2)), t(A.add.Tensor(2, a))]",
                 id="declined-calls"),
    pytest.param("A = torch.ops.aten; r = A.add.Tensor(a, b)\nout = [r is a, r is b, type(r).__name__]",
                 id="fresh-result"),
    pytest.param("A = torch.ops.aten; x = a.clone().requires_grad_(); y = A.mul.Tensor(x, b)\n"
                 "y.sum().backward()\nwith torch.no_grad():\n    z = A.add.Tensor(x, b)\n"
                 "out = [t(y), t(x.grad), t(z), type(y.grad_fn).__name__]", id="autograd"),
    pytest.param("A = torch.ops.aten; n = Names()\nwith n:\n    y = A.add.Tensor(a, b); z = A.div.Tensor(a, b)\n"
                 "Seen.seen = []; w = A.mul.Tensor(sub(a), b)\nout = [n.names, t(y), t(z), Seen.seen, type(w).__name__]",
                 id="modes-and-subclasses"),
    pytest.param("A = torch.ops.aten\nout = [run(lambda: A.add.Tensor(a, torch.ones(3)))[:2], "
                 "run(lambda: A.div.Tensor(a, torch.ones(3)))[:2]]", id="shape-mismatch-error"),
]

KEYWORDS = [
    pytest.param("out = [t(torch.ones_like(a, memory_format=torch.preserve_format)), t(torch.zeros_like(a, dtype=torch.float64)), "
                 "t(torch.zeros_like(many, dtype=torch.int32)), t(torch.ones_like(a64, dtype=torch.bool)), "
                 "t(torch.ones_like(a, dtype=None, layout=None, device=None, memory_format=None)), t(torch.zeros_like(a64)), "
                 "t(torch.ones_like(a, device='cpu')), t(torch.zeros_like(a, device=torch.device('cpu'), dtype=torch.float16))]",
                 id="factories"),
    pytest.param("out = []\nfor dt in (torch.uint8, torch.int8, torch.int16, torch.int32, torch.int64, torch.float32, "
                 "torch.float64, torch.bool, torch.float16, torch.bfloat16):\n"
                 "    for n in (0, 1, 2048, 2049):\n"
                 "        src = torch.arange(n).reshape(n, 1)\n"
                 "        for x in (torch.zeros(n, 1, dtype=dt), torch.ones(n, 1, dtype=dt), torch.zeros_like(src, dtype=dt), "
                 "torch.ones_like(src, dtype=dt), src.new_ones((1, n), dtype=dt)):\n"
                 "            out.append([str(x.dtype), list(x.shape), list(x.stride()), sorted(set(x.reshape(-1).tolist()))])",
                 id="zeros-and-ones-sizes"),
    pytest.param("m = torch.arange(24.).reshape(2, 3, 4).transpose(0, 2); c = torch.ones(2, 3, 4, 5).contiguous("
                 "memory_format=torch.channels_last); e = torch.empty_like(a, dtype=torch.int64)\n"
                 "out = [[list(x.shape), list(x.stride()), str(x.dtype)] for x in [torch.ones_like(m, memory_format="
                 "torch.preserve_format), torch.zeros_like(m, memory_format=torch.contiguous_format), torch.zeros_like(c), "
                 "torch.ones_like(c, memory_format=torch.contiguous_format), torch.empty_like(m, dtype=torch.float64), e, "
                 "torch.zeros_like(a[::2], dtype=torch.float64), torch.ones_like(torch.ones(3, 1)[:, :1])]]",
                 id="factory-layouts"),
    pytest.param("r2 = lambda f: (lambda v: v[:2] if isinstance(v, list) else t(v))(run(f))\n"
                 "out = [r2(lambda: torch.ones_like(a, dtype=int)), r2(lambda: torch.zeros_like(a, device='bogus')), "
                 "r2(lambda: torch.ones_like(a, dtype='float')), r2(lambda: torch.zeros_like(a, memory_format=3)), "
                 "r2(lambda: torch.empty_like(a, foo=1)), r2(lambda: torch.ones_like(3.0)), "
                 "t(torch.zeros_like(a, requires_grad=True))]", id="factory-refusals"),
    pytest.param("m = torch.arange(6.).reshape(2, 3); w = torch.arange(400.).reshape(20, 20); "
                 "w64 = torch.arange(400., dtype=torch.float64).reshape(4, 100)\n"
                 "out = [t(m.sum(dim=0, keepdim=True)), t(m.sum(dim=-1)), t(m.sum(keepdim=True, dim=1)), "
                 "t(m.sum(dim=0, dtype=torch.float64)), t(w.sum(dim=1)), t(w.sum(dim=0, keepdim=False)), t(w64.sum(dim=1)), "
                 "t(w.t().sum(dim=0)), t(torch.tensor(2.5).sum(dim=0)), t(torch.tensor([[1, 2]]).sum(dim=1)), "
                 "run(lambda: m.sum(dim=2))[:2], run(lambda: m.sum(dim=0, keepdim=1))[:2], t(m.sum(dim=[0, 1]))]",
                 id="sum-over-a-dimension"),
    pytest.param("A = torch.ops.aten; m = torch.arange(6.).reshape(2, 3); w = torch.arange(400.).reshape(20, 20)\n"
                 "out = [t(A.sum.dim_IntList(m, [0])), t(A.sum.dim_IntList(m, [1], True)), t(A.sum.dim_IntList(w, (0,))), "
                 "t(A.sum.dim_IntList(w, 1)), run(lambda: A.sum.dim_IntList(m, [3]))[:2], "
                 "t(A.add.Tensor(many, many * 0.7, alpha=0.3)), t(A.sub.Tensor(many64, many64 * 2, alpha=3)), "
                 "t(A.add.Tensor(a, b, alpha=2)), t(A.add.Tensor(a, b, alpha=1)), t(A.sub.Tensor(a, b, alpha=-2.5)), "
                 "run(lambda: A.add.Tensor(a, b, alpha=True))[:2], run(lambda: A.add.Tensor(a, torch.ones(3), alpha=2))[:2]]",
                 id="overloads"),
    pytest.param("x = a.clone().requires_grad_(); m = torch.arange(6.).reshape(2, 3).requires_grad_()\n"
                 "y = m.sum(dim=0, keepdim=True); z = torch.ops.aten.add.Tensor(x, b, alpha=2); o = torch.ones_like(x)\n"
                 "(y.sum() + z.sum()).backward()\nout = [t(y), t(z), t(o), t(m.grad), t(x.grad)]", id="autograd"),
    pytest.param("A = torch.ops.aten; m = torch.arange(6.).reshape(2, 3); n = Names(); f = Funcs()\n"
                 "with n:\n    r = [torch.ones_like(a, dtype=torch.float64), m.sum(dim=0), A.add.Tensor(a, b, alpha=2), "
                 "A.sum.dim_IntList(m, [0]), torch.zeros_like(a)]\nwith f:\n    q = [torch.zeros_like(a, dtype=torch.int64), "
                 "torch.empty_like(a)]\nout = [keys(n.names), [t(x) for x in r], f.seen, t(q[0]), list(q[1].shape)]",
                 id="modes"),
    pytest.param("s = sub(torch.arange(6.).reshape(2, 3))\nSeen.seen.clear()\n"
                 "r = [list(torch.ones_like(s, dtype=torch.float64).shape), list(s.sum(dim=1).shape)]\n"
                 "out = [keys(Seen.seen), r]", id="subclass"),
]

# Softmax along one dimension: the direct road and the general one (a dtype
# or an operator overload sends a call there) agree bit for bit.
SOFTMAX = [
    pytest.param("m = torch.arange(24.).reshape(2, 3, 4).mul(0.731).sin().mul(30)\n"
                 "z = torch.tensor([[0.0, -0.0, 1.0], [float('-inf'), 2.0, float('inf')], [float('nan'), 1.0, 2.0]])\n"
                 "out = [near(torch.softmax(m, d)) for d in (0, 1, 2, -1, -3)]\n"
                 "out += [near(m.softmax(dim=1)), near(m.double().softmax(2)), near(torch.softmax(m, dim=0, dtype=None)),\n"
                 "        near(m.softmax(1, None)), near(torch.softmax(z, 1)), near(z.softmax(0)),\n"
                 "        near(torch.softmax(torch.tensor([[-1e30, 1e30]]), dim=-1))]", id="values-and-layouts"),
    pytest.param("m = torch.arange(12.).reshape(3, 4).mul(0.37)\n"
                 "# Refusals by exception type (the general road words some of them its own way).\n"
                 "kind = lambda r: r[:2] if r[0] == 'err' else r\n"
                 "out = [kind(run(lambda: near(f()))) for f in (lambda: torch.softmax(m.t(), 1), lambda: m[:, 1:3].softmax(0),\n"
                 "       lambda: torch.zeros(1).expand(5).softmax(0), lambda: m.softmax(1, torch.float64),\n"
                 "       lambda: torch.softmax(m, 1, dtype=torch.float16), lambda: torch.softmax(torch.tensor(2.5), 0),\n"
                 "       lambda: torch.empty(0, 3).softmax(1), lambda: m.half().softmax(1), lambda: torch.softmax(m, 2),\n"
                 "       lambda: m.softmax(-3), lambda: torch.softmax(torch.tensor([1, 2]), 0),\n"
                 "       lambda: m.softmax(1.0), lambda: m.softmax(dim=1, bogus=2), lambda: torch.softmax(m))]",
                 id="declines-and-errors"),
    pytest.param("same = lambda x, d: torch.equal(torch.softmax(x, d), torch.ops.aten._softmax.default(x, d, False))\n"
                 "out = []\nfor threads in (1, 3):\n    torch.set_num_threads(threads)\n"
                 "    for shape in ((1, 7), (3, 33), (5, 4, 9), (2, 1100), (40, 17, 3), (600, 300)):\n"
                 "        x = torch.arange(math.prod(shape), dtype=torch.float64).mul(0.731).sin().mul(20).reshape(shape)\n"
                 "        out += [same(x, d) and same(x.float(), d) for d in range(len(shape))]", id="general-road-agrees"),
    pytest.param("x = a.clone().requires_grad_(); y = torch.softmax(x, 0); z = x.softmax(dim=-1)\n"
                 "(y * b).sum().backward()\nwith torch.no_grad():\n    u = x.softmax(0)\n"
                 "m = Names()\nwith m:\n    v = torch.softmax(a, 0); w = a.softmax(-1)\n"
                 "s = sub(a)\nSeen.seen.clear()\nq = torch.softmax(s, 0)\n"
                 "out = [near(y), y.requires_grad, y.grad_fn is not None, near(z), near(x.grad), near(u), u.requires_grad,\n"
                 "       keys(m.names), near(v), near(w), keys(Seen.seen), type(q).__name__]",
                 id="autograd-and-modes"),
]

SURFACE = [
    pytest.param("out = [torch.add.__doc__, torch.mul.__module__, torch.sub.__qualname__, type(torch.div).__name__, "
                 "torch.Tensor.add_.__doc__, torch.Tensor.item.__doc__, torch.Tensor.__iadd__.__doc__, "
                 "torch.Tensor.select.__doc__, torch.Tensor.view.__doc__, torch.Tensor.__radd__.__doc__, "
                 "torch.neg.__doc__, torch.neg.__name__, torch.Tensor.neg.__doc__, torch.Tensor.__neg__.__doc__, "
                 "torch.Tensor.sum.__doc__, torch.ones_like.__doc__, torch.zeros_like.__name__, torch.empty_like.__doc__, "
                 "torch.softmax.__doc__, torch.softmax.__name__, torch.Tensor.softmax.__doc__]",
                 id="docs-and-names"),
    # The subscript is the type's own slot: how it is spelled, and every way
    # of reaching it (the operator, the member, the unbound function, a
    # subclass's override calling it, a function mode) reads as upstream.
    pytest.param("import operator\nm = torch.arange(6.).reshape(2, 3)\nf = Funcs()\n"
                 "class Over(torch.Tensor):\n    def __getitem__(self, i):\n        return super().__getitem__(i) * 2\n"
                 "with f:\n    w = m[1]\n"
                 "out = [type(torch.Tensor.__getitem__).__name__, torch.Tensor.__getitem__.__doc__,\n"
                 "       '__getitem__' in vars(torch._C.TensorBase), '__getitem__' in vars(torch.Tensor),\n"
                 "       t(m[-1]), t(m.__getitem__(0)), t(torch.Tensor.__getitem__(m, 1)), t(operator.getitem(m, -2)),\n"
                 "       t(m.as_subclass(Over)[1].as_subclass(torch.Tensor)), f.seen, t(w), run(lambda: m[2])[:2],\n"
                 "       run(lambda: torch.Tensor.__getitem__(1.5, 0))[:2]]",
                 id="subscript-slot"),
]


def grouped(group, cases):
    return [pytest.param(*case.values, id="{}/{}".format(group, case.id)) for case in cases]


CASES = (grouped("out-of-place", OUT_OF_PLACE) + grouped("in-place", IN_PLACE) + grouped("autograd", AUTOGRAD) +
         grouped("modes", MODES) + grouped("item", ITEM) + grouped("scalar", SCALAR) +
         grouped("scalar-in-place", SCALAR_IN_PLACE) + grouped("neg-sum", NEG_SUM) + grouped("views", VIEWS) +
         grouped("overloads", OVERLOADS) + grouped("keywords", KEYWORDS) + grouped("softmax", SOFTMAX) +
         grouped("surface", SURFACE))


@pytest.mark.parametrize("code", CASES)
def test_reads_as_upstream(code):
    program = PRELUDE + code + "\nprint(json.dumps(out))\n"
    ours, theirs = ours_and_oracle_json(program)
    assert ours == theirs
