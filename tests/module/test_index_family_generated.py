"""A fixed-seed generated comparison with upstream of the gather, scatter and
index family (index_programs.py): gather, scatter (a source or a value,
reduce='add'/'multiply'), scatter_add, scatter_reduce (sum, prod, mean, amax,
amin, with and without self), index_select, index_add (alpha), index_copy,
index_fill, index_reduce, masked_fill, masked_scatter, masked_select, take,
take_along_dim, put (accumulate), where and nonzero, as functions, methods,
in-place and out= forms, over eleven dtypes, 0-dim, empty and size-1 shapes,
transposed, stepped and expanded inputs and indices, int32 and int64 indices
(and float, bool, int16 and uint8 ones), negative, out-of-range and repeated
indices, mixed dtypes of receiver and source, NaN, and writes whose source
or index is the receiver.

Each program runs on both sides; the result must carry upstream's dtype,
shape, strides and values bit for bit, or upstream's exception type, leave
its inputs as they were (an in-place form: the receiver as upstream leaves
it), and where gradients are asked for, give upstream's gradients. Names and
overloads our tables do not list refuse by name; those are counted apart."""
import pytest

from conftest import DESCRIBE_RESULT, ours_and_oracle_json
from index_programs import programs, script

SEED, COUNT = 20261214, 700
PROGRAMS = programs(SEED, COUNT)
# This system's wording for a name, an overload or an operator key its tables
# do not serve, and for a dtype an operator is not served in (complex tensors
# compute only in the operators taught their representation by name).
REFUSED_BY_NAME = ("not implemented in torch._C shim", "no matching overload in torch._C shim",
                   "dtype not storable by the ondrel backend in torch._C shim", "held as a pair of real tensors")
# The tape's wording for an operator it has no derivative rule for.
NO_RULE = "torch._C tape: no derivative rule for"


def classify(mine, want):
    """equal | both-refuse | refused-by-name | no-rule | different."""
    (head, grads, kept), (their_head, their_grads, _) = mine, want
    if head[0] in ("exc", "harness") and any(w in head[2] for w in REFUSED_BY_NAME):
        return "refused-by-name"
    if head[0] == "exc" or their_head[0] == "exc":
        return "both-refuse" if head[:2] == their_head[:2] else "different"
    if not kept or head[0] == "harness" or head != their_head:
        return "different"
    if isinstance(grads, list) and grads[:1] == ["exc"] and NO_RULE in grads[2]:
        return "no-rule"
    if isinstance(grads, list) and grads[:1] == ["exc"] and any(w in grads[2] for w in REFUSED_BY_NAME):
        return "refused-by-name"
    if isinstance(grads, list) and grads[:1] == ["exc"]:
        return "equal" if grads[:2] == (their_grads or [])[:2] else "different"
    return "equal" if grads == their_grads else "different"


@pytest.fixture(scope="module")
def answers():
    ours, theirs = ours_and_oracle_json(script(PROGRAMS))
    assert len(ours) == len(theirs) == COUNT
    return ours, theirs


def test_generated_calls_reach_every_class_of_answer(answers):
    kinds = [classify(a, b) for a, b in zip(*answers)]
    assert kinds.count("equal") > COUNT // 3
    assert kinds.count("both-refuse") > 40


def call_line(program):
    return next(line for line in program.splitlines() if line.startswith(("out =", "r =")))


@pytest.mark.parametrize("index", [pytest.param(i, id=f"{i}-{call_line(p)[4:40]}") for i, p in enumerate(PROGRAMS)])
def test_generated_index_call_matches_upstream(answers, index):
    ours, theirs = answers[0][index], answers[1][index]
    kind = classify(ours, theirs)
    assert kind in ("equal", "both-refuse", "refused-by-name", "no-rule"), (
        f"{kind}\n{PROGRAMS[index]}\nours:     {ours}\nupstream: {theirs}")
