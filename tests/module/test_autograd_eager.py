"""Eager autograd: gradients of the elementwise arithmetic against upstream,
the tape's lifetime, its refusals and the tensor class's autograd members."""
import textwrap

import pytest

from autograd_cases import RAISES, close, run_cases, skip_unless_implemented
from conftest import run_python

T = "torch.tensor"

# Gradients through torch.autograd.grad with explicit seeds (no factory needed).
GRAD_CASES = [
    ("add", f"x = {T}([1., 2., 3.], requires_grad=True); y = {T}([4., 5., 6.], requires_grad=True)\n"
            f"result = grads(x + y, [x, y], {T}([1., 10., 100.]))"),
    ("add_alpha", f"x = {T}([1., 2.], requires_grad=True); y = {T}([4., 5.], requires_grad=True)\n"
                  f"result = grads(torch.add(x, y, alpha=3), [x, y], {T}([1., 2.]))"),
    ("sub_alpha", f"x = {T}([1., 2.], requires_grad=True); y = {T}([4., 5.], requires_grad=True)\n"
                  f"result = grads(torch.sub(x, y, alpha=2.5), [x, y], {T}([1., 2.]))"),
    ("mul", f"x = {T}([1., 2., 3.], requires_grad=True); y = {T}([4., -5., 6.], requires_grad=True)\n"
            f"result = grads(x * y, [x, y], {T}([1., 1., 2.]))"),
    ("div", f"x = {T}([1., 2., 3.], requires_grad=True); y = {T}([4., -5., 0.5], requires_grad=True)\n"
            f"result = grads(x / y, [x, y], {T}([1., 1., 2.]))"),
    ("scalar_ops", f"x = {T}([1., 2., 3.], requires_grad=True)\n"
                   f"result = grads(((x * 2.0 + 1.0) / 4.0 - 3.0), [x], {T}([1., 2., 3.]))"),
    ("rsub", f"x = {T}([1., 2.], requires_grad=True)\nresult = grads(1.0 - x, [x], {T}([3., 4.]))"),
    ("x_plus_x", f"x = {T}([1., 2.], requires_grad=True)\nresult = grads(x + x, [x], {T}([3., 4.]))"),
    ("x_times_x", f"x = {T}([1., 2.], requires_grad=True)\nresult = grads(x * x, [x], {T}([1., 1.]))"),
    ("chain", f"x = {T}([1., 2.], requires_grad=True); w = {T}([3., -1.], requires_grad=True)\n"
              f"h = x * w\nresult = grads(h * h + h / w, [x, w], {T}([1., 0.5]))"),
    ("float64", f"x = {T}([1., 2.], dtype=torch.float64, requires_grad=True)\n"
                f"result = grads(x * x, [x], {T}([1., 1.], dtype=torch.float64))"),
    ("int_operand_no_grad", f"x = {T}([1., 2.], requires_grad=True); i = {T}([3, 4])\n"
                            f"result = grads(x * i, [x], {T}([1., 1.]))"),
    ("unused_input", f"x = {T}([1., 2.], requires_grad=True); y = {T}([1., 2.], requires_grad=True)\n"
                     f"result = grads(x * 2.0, [x, y], {T}([1., 1.]))"),
    ("unused_refused", f"x = {T}([1., 2.], requires_grad=True); y = {T}([1., 2.], requires_grad=True)\n"
                       f"result = torch.autograd.grad(x * 2.0, [x, y], {T}([1., 1.]))"),
    ("retain_graph", f"x = {T}([1., 2.], requires_grad=True)\ny = x * x\n"
                     f"a = torch.autograd.grad(y, [x], {T}([1., 1.]), retain_graph=True)\n"
                     f"b = torch.autograd.grad(y, [x], {T}([1., 1.]))\nresult = [a, b]"),
    ("no_grad", f"x = {T}([1., 2.], requires_grad=True)\nwith torch.no_grad():\n    y = x * 2.0\n"
                f"result = [y.requires_grad, y.is_leaf, y.grad_fn is None]"),
    ("flags", f"x = {T}([1., 2.], requires_grad=True)\ny = x * x\n"
              f"result = [x.is_leaf, y.is_leaf, y.requires_grad, type(y.grad_fn).__name__, x.grad_fn, "
              f"type((x + y).grad_fn).__name__, type((y - 1.0).grad_fn).__name__]"),
    ("requires_grad_int", f"i = {T}([1, 2])\nresult = i.requires_grad_(True)"),
    ("requires_grad_nonleaf", f"x = {T}([1., 2.], requires_grad=True)\nresult = (x * 2.0).requires_grad_(False)"),
    ("retain_grad_no_grad", f"x = {T}([1., 2.])\nresult = x.retain_grad()"),
    ("hook_leaf", f"x = {T}([1., 2.], requires_grad=True)\nh = x.register_hook(lambda g: g * 3.0)\n"
                  f"a = grads(x * x, [x], {T}([1., 1.]))\nh.remove()\nresult = [a, grads(x * x, [x], {T}([1., 1.]))]"),
    ("backward_accumulates", f"x = {T}([1., 2.], requires_grad=True)\n(x * x).backward({T}([1., 1.]))\n"
                             f"first = x.grad\n(x * 3.0).backward({T}([1., 1.]))\nresult = [x.grad, x.grad is first]"),
    ("two_leaves_distinct_grads", f"a = {T}([1., 2.], requires_grad=True); b = {T}([3., 4.], requires_grad=True)\n"
                                  f"s = {T}([1., 1.])\n(a + b).backward(s)\n"
                                  f"result = [a.grad, b.grad, a.grad is b.grad, a.grad is s]"),
    ("scalar_backward", f"x = {T}([[1., 2.], [3., 4.]], requires_grad=True)\ny = (x * x).sum()\ny.backward()\n"
                        f"result = [x.grad, list(x.grad.stride()), y.grad_fn.__class__.__name__]"),
    ("retain_grad_nonleaf", f"x = {T}([1., 2.], requires_grad=True)\ny = x * x\ny.retain_grad()\n"
                            f"(y * 2.0).backward({T}([1., 1.]))\nresult = [y.retains_grad, x.grad]"),
    ("backward_inputs", f"a = {T}([1., 2.], requires_grad=True); b = {T}([3., 4.], requires_grad=True)\n"
                        f"(a * b).backward({T}([1., 1.]), inputs=[b])\nresult = [a.grad, b.grad]"),
    ("create_graph", f"x = {T}([1., 2.], requires_grad=True)\n"
                     f"result = torch.autograd.grad(x * x, [x], {T}([1., 1.]), create_graph=True)"),
    # Intermediates only the tape holds, read by rules that need only their
    # shapes (the tanh form of GELU, a softmax of a sum, a view, a slice).
    ("unread_intermediates", f"x = {T}([[0.5, -1.], [2., 0.25]], requires_grad=True)\n"
                             f"w = {T}([[1., 2.], [-3., 0.5]], requires_grad=True)\n"
                             f"h = ((x.pow(3) * 0.044715 + x) * 0.79788).tanh()\n"
                             f"y = (0.5 * x) * (1.0 + h)\n"
                             f"p = torch.softmax(y @ w + 1.0, -1)\n"
                             f"z = (p.view(4) * 2.0)[1:] - x.view(4)[:3]\n"
                             f"del h, y, p\n"
                             f"result = grads(z.exp(), [x, w], {T}([1., 2., 3.]))"),
    ("unread_intermediates_kept_by_caller", f"x = {T}([0.5, -1., 2.], requires_grad=True)\n"
                                            f"a = x.pow(3) * 2.0\nb = (a + x).tanh()\n"
                                            f"result = [grads(b * a, [x], {T}([1., 2., 3.])), a]"),
]

# Operator keys a case needs beyond the arithmetic.
COPY = ["aten.contiguous.default", "aten.clone.default"]
NEEDS = {"div": ["aten.neg.default"], "chain": ["aten.neg.default"], "backward_accumulates": COPY,
         "two_leaves_distinct_grads": COPY, "retain_grad_nonleaf": COPY, "backward_inputs": COPY,
         "scalar_backward": COPY + ["aten.sum.default", "aten.ones_like.default", "aten.reshape.default",
                                    "aten.expand.default"]}

# Where ours answers in its own words: the exception type it raises instead.
# Double backward is refused; the unused-input message keeps the tape's wording.
OWN_MESSAGE = {"create_graph": "NotImplementedError", "unused_refused": "RuntimeError"}


@pytest.fixture(scope="module")
def answers():
    return run_cases(GRAD_CASES)


@pytest.mark.parametrize("name", [pytest.param(n, id=n) for n, _ in GRAD_CASES])
def test_gradients_match_upstream(answers, name):
    ours, theirs = answers
    skip_unless_implemented(ours, NEEDS.get(name, []))
    a, b = ours[name], theirs[name]
    if name in OWN_MESSAGE:
        assert a["error"][0] == OWN_MESSAGE[name], a
        return
    if "error" in b:
        assert "error" in a, a
        if True:
            assert a["error"][0] == b["error"][0], (a, b)
            assert a["error"][1] == b["error"][1], (a, b)
        return
    assert "ok" in a, a
    assert close(a["ok"], b["ok"]), (a, b)


def run_ok(body):
    r = run_python("import torch\n" + RAISES + textwrap.dedent(body))
    assert r.returncode == 0, r.stderr[-4000:]
    return r.stdout


def test_tape_lifetime_and_its_messages():
    run_ok("""
        C = torch._C
        x = torch.tensor([1., 2.], requires_grad=True)
        C._eager_reset()
        y = x * 3.0
        z = y * y
        assert C._eager_tape_size() == 2
        seed = torch.tensor([1., 1.])
        a = C._eager_backward(z, seed, None, True)
        assert C._eager_tape_size() == 2 and a["wrt"] == [0] and a["nodes"] == 2 and a["tensors"][0] is x
        assert a["grads"][0].tolist() == [18., 36.]
        b = C._eager_backward(z, seed)
        assert b["grads"][0].tolist() == [18., 36.] and C._eager_tape_size() == 0
        raises(lambda: C._eager_backward(z, seed), RuntimeError,
               "torch._C eager: Trying to backward through the graph a second time")
        # a leaf of the graph
        y = x * 3.0
        raises(lambda: C._eager_backward(x, seed), RuntimeError,
               "torch._C eager: this tensor is a leaf of the eager graph")
        assert C._eager_tape_size() == 0
        # not on the tape
        with torch.no_grad():
            n = x * 2.0
        raises(lambda: C._eager_backward(n, seed), RuntimeError,
               "torch._C eager: there is no eager graph. A tensor is in the eager graph")
        # wrt naming a constant twice, and one no call read
        y = x * 3.0
        a = C._eager_backward(y, seed, [x, x], True)
        assert a["wrt"] == [0, 0]
        raises(lambda: C._eager_backward(y, seed, [torch.tensor([1.])]), RuntimeError,
               "torch._C eager: a tensor named in wrt is not a leaf of this graph")
        assert C.is_grad_enabled() and C._shim_grad_enabled_flag()
    """)


def test_in_place_write_poisons_the_tape():
    run_ok("""
        C = torch._C
        x = torch.tensor([1., 2.], requires_grad=True)
        other = torch.tensor([5., 6.])
        C._eager_reset()
        y = x * x  # the product's rule reads x
        with torch.no_grad():
            other.add_(1.0)
        assert C._eager_reason() is None
        with torch.no_grad():
            x.add_(1.0)
        reason = C._eager_reason()
        assert reason.startswith("an in-place operation wrote into a tensor the eager graph holds"), reason
        assert len(reason) == 537, len(reason)
        assert C._eager_tape_size() == 1
        raises(lambda: C._eager_backward(y, torch.tensor([1., 1.])), RuntimeError,
               "torch._C eager: cannot differentiate this graph -- " + reason, True)
        # with the tape switched off the write poisons nothing
        C._eager_set_enabled(False)
        assert C._eager_enabled() is False
        y = x * 2.0
        assert C._eager_tape_size() == 0
        C._eager_set_enabled(True)
    """)


def test_node_bound_and_settings():
    run_ok("""
        C = torch._C
        x = torch.tensor([1., 2.], requires_grad=True)
        assert C._eager_max_nodes() == 100000
        C._eager_reset()
        C._eager_set_max_nodes(2)
        y = x * 2.0; y = y * 2.0; y = y * 2.0
        assert C._eager_tape_size() == 0
        assert C._eager_reason().startswith("the eager graph grew past 2 nodes without ever being differentiated")
        C._eager_reset()
        assert C._eager_reason() is None
        C._eager_set_max_nodes(0)
        assert C._eager_max_nodes() == 0
        raises(lambda: C._eager_set_max_nodes(-1), OverflowError, "")
        raises(lambda: C._eager_set_max_nodes(1.5), TypeError, "")
        raises(lambda: C._eager_set_enabled(1), TypeError, "")
        C._eager_set_max_nodes(100000)
        C._eager_reset()
        y = x * 2.0
        z = C._aten_dispatch("aten.mul.Scalar", y, 1.0)
        assert C._eager_tape_bytes() == 16, C._eager_tape_bytes()
        C._eager_reset()
        assert C._eager_tape_bytes() == 0
        # Results only the tape holds whose readers need no values are not
        # kept: of the five results here only y (tanh reads its result).
        x = torch.ones(1000, requires_grad=True)
        y = ((x.pow(3) * 0.5 + x) * 2.0).tanh()
        assert C._eager_tape_bytes() == 4000, C._eager_tape_bytes()
        C._eager_reset()
        assert len(C._tape_rules()) == 91 and C._tape_rules()[0] == "aten._log_softmax.default"
        assert C._tape_rules() == sorted(C._tape_rules())
        for key in ("aten.broadcast_tensors.default", "aten.add_.Tensor", "aten.copy_.default",
                    "aten.index_add_.default", "aten.index_put_.default", "aten.sub_.Tensor"):
            assert key in C._tape_rules(), key
    """)


def test_grad_fn_is_a_hollow_named_node():
    run_ok("""
        x = torch.tensor([1., 2.], requires_grad=True)
        y = x + x
        f, g = y.grad_fn, y.grad_fn
        assert type(f).__name__ == "AddBackward0" and f is not g and type(f) is type(g)
        assert repr(f).startswith("<AddBackward0 object at 0x")
        raises(lambda: f.next_functions, NotImplementedError,
               "not implemented in torch._C shim: grad_fn.next_functions -- AddBackward0 records that aten.add.Tensor "
               "produced this tensor")
        raises(lambda: f.__wrapped__, AttributeError, "")
        raises(lambda: setattr(x, "grad", 3), TypeError,
               "assigned grad expected to be a Tensor or None but got grad of type int", True)
        y.retain_grad()
        assert y.retains_grad and not x.retains_grad
        x.retain_grad()
        assert not x.retains_grad
        # .data is a tensor of its own over the same storage, outside the graph
        d = x.data
        assert d is not x and not d.requires_grad and d.grad_fn is None and d.is_leaf
        assert d.data_ptr() == x.data_ptr()
    """)
