"""A fixed-seed generated comparison with upstream of autograd's bookkeeping
(autograd_bookkeeping_programs.py): in-place writes into graph values, their
views and leaves before and after another call saved them, and the backward
after them; tensor, node and post-accumulate hooks and retain_grad; a second
backward, an existing .grad of another layout or dtype, autograd.grad's
options and grad_outputs; torch.autograd.functional; grad modes and
inference tensors, over float32, float64, float16, bfloat16 and complex64
leaves of several shapes (0-dim and empty ones included).

Each program logs, step by step, tensors' versions, grad_fn names, is_leaf,
requires_grad and retains_grad, the gradients hooks see and the gradients
and results it asks for; the log must be upstream's (values within the
dtype's tolerance, dtype, shape and strides exact) up to the same exception
type. A log that ends in a refusal by name where upstream went on is
counted apart, and so is one whose only difference is the strides of
dimensions of size 1, and one where the program made inference tensors
(this system has none: inference mode only records nothing).

The version counter (`Tensor._version`) is a placeholder member here: where
it refuses by name the log item matches any upstream version."""
import pytest

from conftest import generated_comparison, ours_and_oracle_json, reproducer_comparison
from autograd_bookkeeping_programs import programs, script
from program_draws import family_count, size1_strides_only, values_close

SEED, COUNT = 20261214, family_count(600)
PROGRAMS = programs(SEED, COUNT)
# This system's wording for a name, an overload or a gradient its tables do not serve.
REFUSED_BY_NAME = ("not implemented in torch._C shim", "no matching overload in torch._C shim",
                   "no derivative rule for", "held as a pair of real tensors",
                   "dtype not storable by the ondrel backend")
TOLERANCE = {"torch.float64": 1e-12, "torch.float32": 4e-6, "torch.complex64": 4e-6, "torch.float16": 4e-3,
             "torch.bfloat16": 3e-2, "torch.complex128": 1e-12}


def same(a, b, strides=True):
    """Two log items alike: described tensors by dtype, shape, strides and
    values within their dtype's tolerance (a tensor without values, on the
    meta device, by the rest), everything else exactly."""
    if isinstance(a, list) and isinstance(b, list):
        if len(a) == 4 and isinstance(a[0], str) and a[0].startswith("torch.") and a[0] in TOLERANCE:
            return (a[:2] == b[:2] and (not strides or a[2] == b[2])
                    and (a[3] is None is b[3] or isinstance(a[3], list) and isinstance(b[3], list) and
                         values_close([float(v) for v in a[3]], [float(v) for v in b[3]], TOLERANCE[a[0]], 0.0, True)))
        return len(a) == len(b) and all(same(x, y, strides) for x, y in zip(a, b))
    return a == b or a == "unserved"


def classify_log(ours, theirs):
    """equal | both-refuse | refused-by-name | size1-strides | different: the
    logs item by item up to the first difference."""
    for k, (a, b) in enumerate(zip(ours, theirs)):
        if a[0] == "exc" and any(w in a[2] for w in REFUSED_BY_NAME):
            return "refused-by-name"
        if a[0] == "exc" or b[0] == "exc":
            return "both-refuse" if a[:2] == b[:2] and k == len(ours) - 1 == len(theirs) - 1 else "different"
        if not same(a, b):
            return "size1-strides" if same(a, b, False) and size1_strides_only(a, b, same) else "different"
    return "equal" if len(ours) == len(theirs) else "different"


def classify(program, ours, theirs):
    """classify_log's answer, or inference-tensors where the logs differ and
    the program made tensors in inference mode: the tape records nothing
    there, but the tensors made are ordinary ones, so upstream's refusals of
    inference tensors in autograd and in in-place writes outside the mode
    have no counterpart here."""
    kind = classify_log(ours, theirs)
    if kind == "different" and "torch.inference_mode()" in program:
        return "inference-tensors"
    return kind


# Programs whose difference is known and not yet mended (index: why).
KNOWN = {
}


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_bookkeeping_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify,
    ("equal", "both-refuse", "refused-by-name", "size1-strides", "inference-tensors"),
    COUNT // 5, 40,
    lambda p: p.splitlines()[-1][:40],
    known=KNOWN)


# The generated programs' differences, shrunk: a backward whose rule reads a
# value written after the read (through the tensor itself, a view of it or a
# detached alias) refuses with upstream's RuntimeError; the gradient of a
# reduced-precision receiver multiplied in place by a number; a result that
# retains its gradient gets it from a backward asked for a leaf; inputs that
# do not require grad are refused; a write through a detached alias leaves
# the graph of the tensor it aliases as it was; a write through a view of an
# empty graph value leaves that value's gradient an empty tensor; a
# gradient set of another layout keeps it when converted to complex; a view
# written outside the graph is renewed as a view of its storage's root.
R = "torch.ones(3, requires_grad=True)"
REPRODUCERS = [
    f"(lambda y: (y.add_(1), y.sum().backward()))({R}.exp())",
    f"(lambda y: (lambda s: (y[0].mul_(2), s.sum().backward()))(y * y))({R} * 2)",
    f"(lambda x: (lambda y: (x.detach().add_(1), y.sum().backward()))(x * x))({R})",
    *(f"(lambda x: torch.autograd.grad((x * 2).mul_({k}).sum(), x)[0])(torch.ones(3, dtype=torch.{d}, requires_grad=True))"
      for d in ("float16", "bfloat16") for k in ("3", "0.5", "True")),
    f"(lambda x: (lambda y: (y.retain_grad(), y.sum().backward(inputs=[x]), y.grad)[2])(x * x))({R})",
    f"(lambda x: torch.autograd.grad((x * 2).sum(), [x.detach()], allow_unused=True))({R})",
    f"(lambda x: torch.autograd.grad((x * 2).sum(), [x, torch.ones(3)], allow_unused=True))({R})",
    f"(lambda x: (x * 2).sum().backward(inputs=[torch.ones(3)]))({R})",
    "(lambda x: (lambda y: (lambda v: (v.copy_(torch.tensor(0.3, requires_grad=True)), "
    "((v * v).sum() + (y * y).sum()).backward(), x.grad)[2])(y.detach()))(x + 0))(torch.tensor(0.7, requires_grad=True))",
    *(f"(lambda x, w: (lambda y: ({view}.copy_(w), torch.autograd.grad(({read}).sum(), [x, w], allow_unused=True)[0])[1])"
      f"(x * 2))(torch.zeros({shape}, dtype=torch.{d}, requires_grad=True), torch.tensor(0.5, dtype=torch.{d}, requires_grad=True))"
      for view, read, shape, d in (("y[...]", "y", "0, 3", "float32"), ("y.transpose(0, 1)[::2]", "y", "0, 3", "float64"),
                                   ("y[:, 1]", "y * 3", "0, 3", "float32"), ("y.view(-1)", "y.view(-1)", "3, 0", "float32"),
                                   ("y[1:]", "y", "1, 2", "float64"))),
    *(f"(lambda x, w: (lambda y: (y.__setitem__({index}, w), torch.autograd.grad((y * y).sum(), [x, w])[{k}])[1])"
      f"(x * 2))(torch.ones(3, 3, requires_grad=True), torch.tensor(0.5, requires_grad=True))"
      for index, k in (("(Ellipsis, 1)", 0), ("slice(0, 3, 2)", 1), ("(None, 2)", 0))),
    "torch.view_as_real(torch.ones(3, 2).t().to(torch.complex64))",
    # A view renewed after a write outside the graph views its storage's root:
    # a leaf made from a view of a plain tensor gets none of its gradient.
    *(f"(lambda x: (lambda y: ({write}, (y * y).sum().backward(), x.grad)[2])({view}))({leaf})"
      for leaf in ("torch.tensor([0.5, 1.5, 2.5]).reshape(1, 3).requires_grad_()",
                   "torch.tensor([[0.5, 1.5, 2.5]], requires_grad=True)")
      for view in ("x[0]", "x.view(-1).view_as(x)")
      for write in ("y.detach()[0].mul_(2)", "y.detach().mul_(2)", "x.detach().mul_(2)", "x.data.mul_(2)",
                    "y.data.mul_(2)", "torch.no_grad()(lambda: y.mul_(2))()", "None")),
    *(f"(lambda x: (lambda y: (lambda s: ({write}, torch.autograd.grad(y.sum() + s.sum(), x))[1])(y.exp()))"
      f"(x.view(-1).view_as(x)))(torch.tensor([0.7]).reshape(()).requires_grad_())"
      for write in ("y.detach().fill_(0.3)", "y.detach().view(1).__setitem__(0, 0.3)")),
]


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)


# grad_fn names after writes: the base of a written view (a graph value or a
# plain buffer) and views taken or written around the write.
NAMES = [
    f"(lambda y: (y[0].zero_(), y)[1])({R} * 2)",
    f"(lambda y: (y.view(3, 1).add_(1), y)[1])({R} * 2)",
    f"(lambda y: (y[1:].mul_(torch.ones(2, requires_grad=True)), y)[1])({R} * 2)",
    f"(lambda b: (b[1:].copy_({R}[:2] * 2), b)[1])(torch.zeros(3))",
    f"(lambda y: (y[1:].add_(1), y[1:])[1])({R} * 2)",
    f"(lambda y: (y[1:].add_(1), y.add_(1))[1])({R} * 2)",
    f"(lambda y: (lambda v: (v.add_(1), v)[1])(y[1:]))({R} * 2)",
    f"(lambda y: (lambda v: (y[:1].add_(1), v)[1])(y.t()))(torch.ones(2, 2, requires_grad=True) * 2)",
    # Assignments: a basic index writes through its view, a tensor index puts
    # into the (viewed) receiver, a lone ellipsis fills or copies the receiver.
    *(f"(lambda y: (y.__setitem__({index}, {value}), y)[1])(torch.ones(3, 3, requires_grad=True) * 2)"
      for index, value in (("0", "3.0"), ("slice(1, None)", "torch.ones(3, requires_grad=True)"), ("None", "3.0"),
                           ("(Ellipsis, 0)", "torch.tensor(2.0, requires_grad=True)"), ("(None, 0)", "3.0"),
                           ("(slice(None), 1)", "torch.ones(3)"), ("torch.tensor(1)", "3.0"), ("Ellipsis", "3.0"),
                           ("Ellipsis", "torch.ones(3, requires_grad=True)"), ("torch.tensor([0, 2])", "3.0"),
                           ("(0, torch.tensor([1]))", "3.0"))),
]


@pytest.fixture(scope="module")
def name_answers():
    return ours_and_oracle_json("import json, torch\n"
                                f"print(json.dumps([type(eval(e).grad_fn).__name__ for e in {NAMES!r}]))\n")


@pytest.mark.parametrize("index", [pytest.param(i, id=e[:80]) for i, e in enumerate(NAMES)])
def test_grad_fn_name_after_a_write_matches_upstream(name_answers, index):
    assert name_answers[0][index] == name_answers[1][index]
