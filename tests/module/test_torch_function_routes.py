"""Which calls reach a torch-function mode or a subclass's __torch_function__,
compared with upstream: operator overloads and their packets under
torch.ops, factories and other functions without a tensor operand, the
size/stride family on a subclass receiver, calls whose arguments bind no
signature (the TypeError comes before the mode sees anything), a mode
pushed on one thread seen by no other, backward seeds of a subclass, and
the int parameters of functions and members, which take no bool (the
operator overloads under torch.ops do).

Each row runs on both sides; the log of the functions the mode or the
subclass was handed, in order, and the result's type, dtype and shape (or
the exception's type) must be upstream's."""
import pytest

from conftest import ours_and_oracle_json

HEAD = r'''
import json, threading
import numpy as np
import torch
import torch.nn.functional as F
from torch.overrides import TorchFunctionMode

LOG = []


def name_of(func):
    return getattr(func, "__name__", type(func).__name__)


class Record(TorchFunctionMode):
    def __torch_function__(self, func, types, args=(), kwargs=None):
        LOG.append(name_of(func))
        return func(*args, **(kwargs or {}))


class Traced(torch.Tensor):
    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        LOG.append(name_of(func))
        return super().__torch_function__(func, types, args, kwargs)


def describe(r):
    if isinstance(r, torch.Tensor):
        return [type(r).__name__, str(r.dtype), list(r.shape)]
    if isinstance(r, (tuple, list)):
        return [type(r).__name__, [describe(v) for v in r]]
    if isinstance(r, (int, float, bool, str, torch.dtype, torch.Size)):
        return [type(r).__name__, str(r)]
    return [type(r).__name__]


def run(text, mode):
    x = torch.arange(6.).reshape(2, 3)
    s = x.as_subclass(Traced)
    del LOG[:]
    try:
        if mode:
            with Record():
                r = eval(text)
        else:
            r = eval(text)
        out = describe(r)
    except Exception as e:
        out = [type(e).__name__]
    return [out, list(LOG)]
'''

# Calls under a recording mode: operator overloads and packets, functions
# without a tensor operand (factories and torch.device reach the mode, state
# queries do not),
# the size family, and calls that bind no signature.
MODE_CALLS = [
    "torch.ops.aten.add.Tensor(x, x)", "torch.ops.aten.sum.default(x)", "torch.ops.aten.mul.Tensor(x, 2)",
    "torch.ops.aten.add(x, x)", "torch.ops.aten.sum(x)", "torch.ops.aten._softmax.default(x, 1, False)",
    "torch.ops.aten.add.Tensor(s, x)", "torch.ops.aten.view.default(x, [6])",
    "torch.zeros(2)", "torch.ones(2, 3)", "torch.empty(2).shape", "torch.arange(3)", "torch.tensor([1.0])",
    "torch.full((2,), 1.0)", "torch.randn(2).shape", "torch.rand(2).shape", "torch.eye(2)",
    "torch.linspace(0, 1, 3)", "torch.as_tensor([1.0])", "torch.scalar_tensor(1.0)", "torch.randint(3, (2,)).shape",
    "torch.randperm(3).shape", "torch.empty_strided((2,), (1,)).shape", "torch.hann_window(4)",
    "torch.zeros_like(x)", "torch.get_default_dtype()", "torch.is_grad_enabled()", "torch.get_num_threads() > 0",
    "torch.is_tensor(x)", "torch.is_floating_point(x)", "torch._C._set_grad_enabled(True)",
    "[torch.no_grad().__enter__(), torch.set_grad_enabled(True)][1:]", "torch.enable_grad().__enter__()",
    "torch.is_inference_mode_enabled()",
    "x.size()", "x.size(1)", "x.size(dim=0)", "x.stride()", "x.stride(0)", "x.dim()", "x.ndimension()",
    "x.numel()", "x.shape", "len(x)", "x.storage_offset()", "x.is_contiguous()", "x.element_size()",
    "x.data_ptr() > 0", "x.size('a')", "x.size(0, 1)", "x.stride('a')", "x.size(True)", "x.stride(False)",
    "x.is_contiguous(3)", "x.dim(1)", "x.new_zeros('a')", "x.new_zeros(2)", "x.view('a')", "x.item(1)",
    "x.softmax(True)", "x.chunk(True)", "x.flatten(False)",
    "torch.device('cpu')", "torch.device(type='cpu', index=0)", "torch.device('nope')", "torch.get_default_device()",
    "torch.device(torch.device('meta'))",
]

# The same family on a receiver whose type overrides __torch_function__.
SUBCLASS_CALLS = [
    "s.size()", "s.size(0)", "s.size(dim=1)", "s.stride()", "s.stride(1)", "s.dim()", "s.ndimension()",
    "s.numel()", "s.shape", "s.ndim", "len(s)", "s.storage_offset()", "s.is_contiguous()", "s.element_size()",
    "s.data_ptr() > 0", "s.dtype", "s.requires_grad", "s.T", "s.get_device()", "s.is_complex()",
    "s.size('a')", "s.size(True)", "torch.ops.aten.add.Tensor(s, s)", "torch.ops.aten.mul.Tensor(s, 2)",
]

# Int parameters of functions and members, each given the values of INT_VALUES.
INT_CALLS = [
    "x.softmax({v})", "x.softmax(dim={v})", "torch.softmax(x, {v})", "x.log_softmax({v})",
    "F.softmax(x, {v})", "F.log_softmax(x, dim={v})", "torch.log_softmax(x, {v})", "x.sum({v})",
    "x.sum([{v}])", "x.sum(dim={v})", "x.unsqueeze({v})", "x.view({v}, -1)", "x.reshape({v}, -1)",
    "x.transpose({v}, 0)", "x.size({v})", "x.stride({v})", "x.flatten({v})", "x.flatten(0, {v})",
    "x.select({v}, 0)", "x.cumsum({v})", "x.argmax({v})", "torch.zeros({v}, 2)", "torch.zeros([{v}, 2])",
    "x[0:1].expand({v}, 3)", "x.repeat({v}, 1)", "x.permute({v}, 0)", "x.squeeze({v})", "x.topk({v})",
    "x.roll({v})", "x.chunk({v})", "x.chunk(2, {v})", "x.split({v})", "x.flip({v})", "x.mean({v})",
    "x.max({v})", "x.diag({v})", "x.new_zeros({v})", "x.new_zeros([{v}])", "x.tril({v})",
    "x.index_select({v}, torch.tensor([0]))", "x.gather({v}, torch.zeros(2, 1, dtype=torch.long))",
    "torch.randint(5, ({v},)).shape", "torch.empty({v}).shape", "torch.full(({v},), 1.)", "x.unbind({v})",
    "torch.cat([x, x], {v})", "torch.stack([x, x], {v})", "x.std({v})", "x.pow({v})", "x.mul({v})",
    "torch.arange({v})", "torch.ops.aten._softmax.default(x, {v}, False)",
    "torch.ops.aten.sum.dim_IntList(x, [{v}])", "torch.ops.aten.unsqueeze.default(x, {v})",
]
INT_VALUES = ["True", "False", "1", "np.int64(1)", "torch.tensor(1)", "torch.tensor(True)", "np.bool_(True)",
              "torch.tensor([1], dtype=torch.int32)"]


def _answers(rows):
    """Both sides' [result, log] of each (text, mode) row."""
    code = HEAD + "print(json.dumps([run(t, m) for t, m in {!r}]))\n".format(rows)
    return ours_and_oracle_json(code)


ROWS = ([(t, True) for t in MODE_CALLS] + [(t, False) for t in SUBCLASS_CALLS] +
        [(t.format(v=v), False) for t in INT_CALLS for v in INT_VALUES])


@pytest.fixture(scope="module")
def answers():
    return _answers(ROWS)


# Differences not mended yet (index: why).
KNOWN = {}


@pytest.mark.parametrize("index", [
    pytest.param(i, id="{}{}".format("mode:" if m else "", t),
                 marks=[pytest.mark.xfail(strict=True, reason=KNOWN[i])] if i in KNOWN else [])
    for i, (t, m) in enumerate(ROWS)])
def test_call_reaches_the_overrides_as_upstream(answers, index):
    ours, theirs = answers[0][index], answers[1][index]
    assert ours == theirs, (ROWS[index], ours, theirs)


THREADS = HEAD + r'''
# A mode pushed on one thread is seen by no other; each thread's own mode
# sees its own calls.
first, second = Record(), Record()
seen = {}
ready, go = threading.Event(), threading.Event()


def other():
    with second:
        ready.set()
        go.wait()
        torch.zeros(1) + 1
        seen["other"] = [torch._C._len_torch_function_stack(), torch._C._is_torch_function_mode_enabled()]
    seen["other after"] = torch._C._len_torch_function_stack()


def plain():
    seen["plain"] = [torch._C._len_torch_function_stack(), torch._C._is_torch_function_mode_enabled(),
                     describe(torch.ones(2).sum())]


with first:
    t = threading.Thread(target=other)
    t.start()
    ready.wait()
    torch.ones(1).sum()
    seen["main"] = torch._C._len_torch_function_stack()
    go.set()
    t.join()
    t = threading.Thread(target=plain)
    t.start()
    t.join()
seen["main after"] = torch._C._len_torch_function_stack()
seen["log"] = sorted(LOG)
print(json.dumps(seen, sort_keys=True))
'''


def test_mode_stack_is_per_thread():
    ours, theirs = ours_and_oracle_json(THREADS)
    assert ours == theirs


SEEDS = HEAD + r'''
# Backward seeds whose type overrides __torch_function__.
def grads(f):
    del LOG[:]
    try:
        return [describe(f()), sorted(set(LOG))]
    except Exception as e:
        return [type(e).__name__]


def backward_seed():
    x = torch.ones(3, requires_grad=True)
    (x * 2).backward(torch.ones(3).as_subclass(Traced))
    return x.grad, x.grad.tolist()


def grad_output():
    x = torch.ones(3, requires_grad=True)
    g = torch.autograd.grad((x * 3).sum(), x, grad_outputs=torch.ones(()).as_subclass(Traced))
    return g, g[0].tolist()


def scalar_seed():
    x = torch.ones(3, requires_grad=True)
    (x * x).sum().backward(torch.tensor(2.0).as_subclass(Traced))
    return x.grad, x.grad.tolist()


print(json.dumps([grads(backward_seed), grads(grad_output), grads(scalar_seed)]))
'''


def test_backward_seed_of_a_subclass():
    ours, theirs = ours_and_oracle_json(SEEDS)
    assert ours == theirs


AS_SUBCLASS = r'''
import json, torch
from torch.overrides import TorchFunctionMode
LOG = []

class Logged(torch.Tensor):
    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        LOG.append("Logged:" + getattr(func, "__name__", "?"))
        return super().__torch_function__(func, types, args, kwargs or {})

class Strips(torch.Tensor):
    # The common pattern: strip the subclass inside its own override.
    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        LOG.append("Strips:" + getattr(func, "__name__", "?"))
        args = [a.as_subclass(torch.Tensor) if isinstance(a, torch.Tensor) else a for a in args]
        return func(*args, **(kwargs or {}))

class Plain(torch.Tensor):
    pass

class Mode(TorchFunctionMode):
    def __torch_function__(self, func, types, args=(), kwargs=None):
        LOG.append("mode:" + getattr(func, "__name__", "?"))
        return func(*args, **(kwargs or {}))

def case(f):
    del LOG[:]
    try:
        r = f()
    except Exception as e:
        return [type(e).__name__]
    return [type(r).__name__, r.requires_grad, type(r.grad_fn).__name__ if r.grad_fn else None, r.tolist(), list(LOG)]

leaf = torch.tensor([1.0, 2.0], requires_grad=True)
def mode_strip():
    with Mode():
        return torch.ones(2).as_subclass(Plain).as_subclass(torch.Tensor)
def grad_through():
    r = leaf.as_subclass(Logged).as_subclass(torch.Tensor)
    (r * r).sum().backward()
    return leaf.grad
cases = {
    "to subclass": lambda: torch.ones(2).as_subclass(Logged),
    "subclass to Tensor": lambda: torch.ones(2).as_subclass(Logged).as_subclass(torch.Tensor),
    "subclass to another": lambda: torch.ones(2).as_subclass(Logged).as_subclass(Plain),
    "plain subclass to Tensor": lambda: torch.ones(2).as_subclass(Plain).as_subclass(torch.Tensor),
    "leaf to Tensor": lambda: leaf.as_subclass(Logged).as_subclass(torch.Tensor),
    "stripping override": lambda: torch.ones(2).as_subclass(Strips) + 1,
    "stripping override, two operands": lambda: torch.mul(torch.ones(2).as_subclass(Strips), torch.ones(2) * 3),
    "under a mode": mode_strip,
    "gradient through": grad_through,
    "not a type": lambda: torch.ones(2).as_subclass(3),
    "not a tensor type": lambda: torch.ones(2).as_subclass(int),
}
print(json.dumps({k: case(f) for k, f in cases.items()}))
'''


def test_as_subclass_consults_no_override_as_upstream():
    ours, theirs = ours_and_oracle_json(AS_SUBCLASS)
    assert ours.keys() == theirs.keys()
    for name in ours:
        assert ours[name] == theirs[name], (name, ours[name], theirs[name])
