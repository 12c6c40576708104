"""A fixed-seed generated comparison with upstream of the reductions
(reduction_programs.py): sum, mean, nansum, nanmean, prod, var, std,
var_mean, std_mean (unbiased, corrections beyond the count), the vector
norms (torch.linalg.vector_norm, torch.linalg.norm, torch.norm, Tensor.norm
at every order), logsumexp, amax, amin, aminmax, max, min, argmax, argmin,
all, any, count_nonzero, the running sums, products and extrema,
logcumsumexp, median, nanmedian and mode, with dtype= (integer and bool
promotion), out= (right and wrong dtypes and shapes, strided), keepdim, dims
as ints, negative, tuples, lists, (), None, repeated and out of range, over
eleven dtypes, 0-dim, empty and size-1 shapes, transposed, stepped and
expanded inputs, NaN, infinities, ties, huge and tiny values and integer
limits, and the gradients of the float reductions.

Each program runs on both sides; the result and the gradients must carry
upstream's dtype, shape and strides, values exact for integers and bools and
within a few units in the last place for floats, or upstream's exception
type, and leave the inputs as they were. Names and overloads our tables do
not list refuse by name; those are counted apart, as is a derivative rule the
tape does not have."""
import math

import pytest

from conftest import assert_described_alike, described_on_both, ours_and_oracle_json
from program_draws import values_close
from reduction_programs import programs, script

SEED, COUNT = 20261214, 600
PROGRAMS = programs(SEED, COUNT)
REFUSED_BY_NAME = ("not implemented in torch._C shim", "no matching overload in torch._C shim",
                   "dtype not storable by the ondrel backend in torch._C shim", "held as a pair of real tensors")
NO_RULE = "torch._C tape: no derivative rule for"
# Relative tolerance per dtype (sums are rounded in an order of their own;
# a reduced-precision result is one rounding of a float32 accumulation).
TOLERANCE = {"torch.float64": 1e-12, "torch.float32": 4e-6, "torch.float16": 2e-3, "torch.bfloat16": 1.6e-2,
             "torch.complex64": 4e-6}


def floats(xs):
    return [float(x) if isinstance(x, str) else x for x in xs]


def same(ours, theirs, gradient=False):
    """Whether one described result (runner's describe) of ours is upstream's."""
    if ours is None or theirs is None:
        return ours is theirs
    if ours[0] == "seq" or theirs[0] == "seq":
        return ours[:2] == theirs[:2] and len(ours[2]) == len(theirs[2]) and all(
            same(a, b, gradient) for a, b in zip(ours[2], theirs[2]))
    if ours[0] == "py" or theirs[0] == "py" or ours[:3] != theirs[:3]:
        return ours == theirs
    if ours[0] not in TOLERANCE:
        return ours[3] == theirs[3]
    return values_close(floats(ours[3]), floats(theirs[3]), TOLERANCE[ours[0]], 0.0, gradient)


def classify(mine, want):
    """equal | both-refuse | refused-by-name | no-rule | different."""
    (head, grads, kept), (their_head, their_grads, _) = mine, want
    if head[0] in ("exc", "harness") and any(w in head[2] for w in REFUSED_BY_NAME):
        return "refused-by-name"
    if head[0] == "exc" or their_head[0] == "exc":
        return "both-refuse" if head[:2] == their_head[:2] else "different"
    if not kept or head[0] == "harness" or not same(head, their_head):
        return "different"
    if isinstance(grads, list) and grads[:1] == ["exc"]:
        if NO_RULE in grads[2]:
            return "no-rule"
        if any(w in grads[2] for w in REFUSED_BY_NAME):
            return "refused-by-name"
        return "equal" if grads[:2] == (their_grads or [])[:2] else "different"
    if grads is None or their_grads is None or their_grads[:1] == ["exc"]:
        return "equal" if grads == their_grads else "different"
    return "equal" if len(grads) == len(their_grads) and all(
        same(a, b, True) for a, b in zip(grads, their_grads)) else "different"


@pytest.fixture(scope="module")
def answers():
    ours, theirs = ours_and_oracle_json(script(PROGRAMS))
    assert len(ours) == len(theirs) == COUNT
    return ours, theirs


def test_generated_calls_reach_every_class_of_answer(answers):
    kinds = [classify(a, b) for a, b in zip(*answers)]
    assert kinds.count("equal") > COUNT // 3
    assert kinds.count("both-refuse") > 30


def call_line(program):
    return next(line for line in program.splitlines() if line.startswith(("out =", "r =")))


@pytest.mark.parametrize("index", [pytest.param(i, id=f"{i}-{call_line(p)[4:44]}") for i, p in enumerate(PROGRAMS)])
def test_generated_reduction_matches_upstream(answers, index):
    ours, theirs = answers[0][index], answers[1][index]
    kind = classify(ours, theirs)
    assert kind in ("equal", "both-refuse", "refused-by-name", "no-rule"), (
        f"{kind}\n{PROGRAMS[index]}\nours:     {ours}\nupstream: {theirs}")
