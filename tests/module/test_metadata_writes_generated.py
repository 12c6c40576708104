"""A fixed-seed generated comparison with upstream of in-place changes of a
tensor's metadata (metadata_writes_programs.py): `.data =`, detach_, set_,
resize_, as_strided_, the in-place view operators, `.grad =`,
requires_grad_ and retain_grad on leaves, graph values and views, then
writes through views taken before, reads and a backward.

Each program logs, step by step, versions, grad_fn names, is_leaf,
requires_grad, retains_grad, dtype, device, shape, strides, storage offset,
contiguity, whether `_base` is None, the storage's size, data pointer
relations, values and gradients; the log must be upstream's (values within
the dtype's tolerance, up to the same exception type), as the autograd
bookkeeping comparison reads logs. Counted apart:
- refused-by-name: ours raises NotImplementedError where upstream goes on
  (the placeholder members resize_, as_strided_, transpose_, squeeze_,
  unsqueeze_, swapdims_, `_version`; detach_, which the tape cannot tell
  apart on a view; set_ over a whole storage or of a tensor in the graph);
- size1-strides: a log that differs only in the strides of dimensions of
  size 1;
- storage-copy: a tensor set_ over a storage object views a copy of its
  bytes here (README, "What the system does not do"), so later writes,
  pointer relations and storage sizes differ from upstream's aliasing, and a
  set_ reaching past the storage's end is refused where upstream grows it."""
import pytest

from test_autograd_bookkeeping_generated import classify_log
from conftest import generated_comparison, ours_and_oracle_json, reproducer_comparison, run_python
from metadata_writes_programs import programs, script
from program_draws import family_count

SEED, COUNT = 20261219, family_count(3000)
PROGRAMS = programs(SEED, COUNT)


def refused_by_name(ours, theirs):
    """Whether ours ends in a NotImplementedError at a step where upstream
    answered or raised another type: this system's by-name refusals."""
    k = len(ours) - 1
    last = ours[k] if ours else None
    return (isinstance(last, list) and last[:2] == ["exc", "NotImplementedError"]
            and not (k < len(theirs) and theirs[k][:2] == last[:2]))


def classify(program, ours, theirs):
    kind = classify_log(ours, theirs)
    if kind == "different" and refused_by_name(ours, theirs):
        return "refused-by-name"
    if kind == "different" and "untyped_storage()" in program and ".set_(" in program:
        return "storage-copy"
    return kind


# Programs whose difference is known and not yet mended (index: why).
MULTI_VIEW = ("a view out of chunk/split/unbind read after its base was written: upstream refuses it; the tape "
              "renews it as an AsStridedBackward0 view")
KNOWN = {
    66: MULTI_VIEW, 101: MULTI_VIEW,
    180: "reshape of a transposed view of a leaf, renewed after a write outside the graph, is named ViewBackward0 "
         "here, UnsafeViewBackward0 upstream",
}


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_metadata_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ("equal", "both-refuse", "refused-by-name", "storage-copy", "size1-strides"),
    COUNT // 20, COUNT // 5, lambda p: p.splitlines()[4][:40], known=KNOWN)


# set_ of a tensor that requires grad, or from one, under grad mode: upstream
# gives the receiver a node whose backward refuses, the tape here records no
# set_ (the receiver kept its old node and a backward passed a gradient
# through it), so ours refuses the set_ by name; each row's backward refuses
# upstream. Under no_grad the same calls answer as upstream's.
R = "torch.ones(3, requires_grad=True)"
SET_IN_GRAPH = [
    pytest.param(f"(lambda y: (y.set_(torch.zeros(2)), y.sum().backward()))({R} * 2)", id="graph-value"),
    pytest.param(f"(lambda y: (y.set_(), y.sum().backward()))({R} * 2)", id="graph-value-bare"),
    pytest.param(f"(lambda y: (y[1:].set_(torch.zeros(2)), y.sum().backward()))({R} * 2)", id="view-base-read"),
    pytest.param(f"(lambda v: (v.set_(torch.zeros(2)), v.sum().backward()))(({R} * 2)[1:])", id="view-read"),
    pytest.param(f"(lambda o: (torch.zeros(3).set_(o).sum().backward()))({R})", id="from-leaf"),
    pytest.param(f"(lambda o: (torch.zeros(3)[1:].set_(o).sum().backward()))({R})", id="plain-view-from-leaf"),
]
NO_GRAD = [
    f"(lambda y: (torch.no_grad()(lambda: y.set_(torch.zeros(2)))(), y.shape, y.grad_fn is None))({R} * 2)",
    f"(lambda x: (torch.no_grad()(lambda: x.set_(torch.zeros(2)))(), x.shape, x.requires_grad, x.is_leaf))({R})",
    f"(lambda o: (lambda t: (t.shape, t.requires_grad))(torch.no_grad()(lambda: torch.zeros(1).set_(o))()))({R})",
    f"(lambda o: (lambda t: (t.shape, t.requires_grad))(torch.zeros(1).set_(o.detach())))({R})",
]


@pytest.fixture(scope="module")
def set_in_graph_answers():
    exprs = [p.values[0] for p in SET_IN_GRAPH] + NO_GRAD
    return ours_and_oracle_json("import json, torch\n"
                                "def answer(e):\n"
                                "    try:\n"
                                "        r = eval(e)\n"
                                "    except Exception as x:\n"
                                "        return [type(x).__name__, str(x).splitlines()[0][:120]]\n"
                                "    return repr(r)\n"
                                f"print(json.dumps([answer(e) for e in {exprs!r}]))\n")


@pytest.mark.parametrize("index", range(len(SET_IN_GRAPH)), ids=[p.id for p in SET_IN_GRAPH])
def test_set_of_a_graph_tensor_is_refused_by_name_where_upstreams_backward_refuses(set_in_graph_answers, index):
    ours, theirs = set_in_graph_answers[0][index], set_in_graph_answers[1][index]
    assert theirs == ["RuntimeError", "derivative for set_ is not implemented"]
    assert ours[0] == "NotImplementedError" and ours[1].startswith("not implemented in torch._C shim: TensorBase.set_")


@pytest.mark.parametrize("index", range(len(NO_GRAD)), ids=[e[:60] for e in NO_GRAD])
def test_set_under_no_grad_or_from_a_detached_tensor_answers_as_upstream(set_in_graph_answers, index):
    k = len(SET_IN_GRAPH) + index
    assert set_in_graph_answers[0][k] == set_in_graph_answers[1][k]


# `.data =` of another shape once the graph has read a tensor: each gradient
# is checked against the shape recorded for its tensor when it was read or
# made, as upstream checks it against its input's shape when the node was
# made -- one that broadcasts to it summed down, any other refused. The rules
# read shapes from the values as they are at the backward, so before this a
# slice's rule spread a gradient of the new shape over the old base.
RESHAPED_REPRODUCERS = [
    f"(lambda x: (lambda y: (setattr(y, 'data', torch.zeros(2)), y.sum().backward()))(x * 2))({R})",
    f"(lambda x: (lambda v: (setattr(v, 'data', torch.zeros(5)), v.sum().backward(), x.grad)[2])((x * 2)[1:]))({R})",
    f"(lambda x: (lambda v: (setattr(v, 'data', torch.ones(1)), v.sum().backward(), x.grad)[2])(x[...][::2]))"
    "(torch.ones(4, requires_grad=True))",
    "(lambda x: (lambda y: (setattr(x, 'data', torch.ones(5)), x.sum().backward(), x.grad)[2])(x[...]))"
    "(torch.ones(3, 1, requires_grad=True))",
    "(lambda x: (lambda y: (setattr(x, 'data', x.view(-1)), (x * x).sum().backward(), x.grad)[2])(x + 0))"
    "(torch.tensor(1.5, requires_grad=True))",
    "(lambda x: (lambda y: (setattr(x, 'data', torch.ones(2, 3)), (x * 2).sum().backward(), x.grad)[2])(x + 0))"
    "(torch.ones(1, 3, requires_grad=True))",
    "(lambda x: (lambda y: (setattr(y, 'data', torch.ones(2, 1)), (y * 3).sum().backward(), x.grad)[2])(x * 2))"
    "(torch.ones(2, 3, requires_grad=True))",
]


# A view of a graph value set_ onto a 0-dim tensor under no_grad keeps its
# recorded node, whose rule then met a gradient of the new shape and ended
# the process; the gradient's shape check refuses it. (Upstream remakes the
# view's node from its new geometry over the old base, which the tape cannot.)
SET_VIEW_THEN_BACKWARD = """
import torch
x = torch.ones(2, 1, 2, dtype=torch.{dtype}, requires_grad=True)
v = (x + 0).view(-1)[1:]
{retain}
with torch.no_grad():
    v.set_(torch.tensor(0.5, dtype=torch.{dtype}))
try:
    (v * v).sum().backward()
except RuntimeError as e:
    print(str(e).splitlines()[0])
"""


@pytest.mark.parametrize("dtype", ["float16", "float32"])
@pytest.mark.parametrize("retain", ["v.retain_grad()", ""], ids=["retained", "plain"])
def test_backward_through_a_view_set_under_no_grad_refuses_without_ending_the_process(dtype, retain):
    r = run_python(SET_VIEW_THEN_BACKWARD.format(dtype=dtype, retain=retain))
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.startswith("Function MulBackward0 returned an invalid gradient at index 0"), r.stdout


# A view of a leaf that requires grad stays its view after the leaf's
# `.data =` moved it off the view's storage: an in-place write through it is
# refused as upstream refuses it (it went through, and into the graph, here).
LEAF_VIEWS = [
    "(lambda x: (lambda v: (setattr(x, 'data', torch.zeros(3)), v.add_(1)))(x[1:]))(torch.ones(3, requires_grad=True))",
    "(lambda x: (lambda v: (setattr(x, 'data', torch.zeros(3, 2)), v.copy_(torch.ones(2))))(x.view(-1).view_as(x)[1:]))"
    "(torch.ones(3, requires_grad=True))",
    "(lambda x: (lambda v: (setattr(x, 'data', torch.zeros(2)), v.zero_(), x.grad)[2])(x.detach()[1:]))"
    "(torch.ones(3, requires_grad=True))",
    "(lambda x: (lambda v: (setattr(x, 'data', torch.zeros(2, 3)), v.add_(1))[1])(x.reshape(6)))"
    "(torch.ones(1, 3).expand(2, 3).requires_grad_())",
    # a leaf that is itself a view of a plain tensor
    "(lambda x: (lambda v: (setattr(x, 'data', torch.zeros(5, dtype=torch.float64)), v.copy_(torch.ones_like(v))))"
    "(x.view(-1).view_as(x)))(torch.ones(3).reshape(1, 3).requires_grad_())",
]


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(RESHAPED_REPRODUCERS + LEAF_VIEWS)
