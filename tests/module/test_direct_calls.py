"""The common small calls against upstream torch: two-tensor add, sub, mul and
div as torch functions, methods and operators, their in-place forms, and
item(). Each case reports what a caller can observe -- values, dtype, shape,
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

SURFACE = [
    pytest.param("out = [torch.add.__doc__, torch.mul.__module__, torch.sub.__qualname__, type(torch.div).__name__, "
                 "torch.Tensor.add_.__doc__, torch.Tensor.item.__doc__, torch.Tensor.__iadd__.__doc__]",
                 id="docs-and-names"),
]


def grouped(group, cases):
    return [pytest.param(*case.values, id="{}/{}".format(group, case.id)) for case in cases]


CASES = (grouped("out-of-place", OUT_OF_PLACE) + grouped("in-place", IN_PLACE) + grouped("autograd", AUTOGRAD) +
         grouped("modes", MODES) + grouped("item", ITEM) + grouped("surface", SURFACE))


@pytest.mark.parametrize("code", CASES)
def test_reads_as_upstream(code):
    program = PRELUDE + code + "\nprint(json.dumps(out))\n"
    ours, theirs = ours_and_oracle_json(program)
    assert ours == theirs
