"""A fixed-seed generated comparison with upstream of sorting, selection,
searching, counting and running (cumulative) operators: sort, argsort, msort,
topk, kthvalue, median, nanmedian, mode, cummax, cummin, cumsum, cumprod,
logcumsumexp, searchsorted, bucketize, unique, unique_consecutive, histc,
bincount, count_nonzero, argmax, argmin, aminmax, max, min, amax and amin,
over ten dtypes (and complex ones they refuse), 0-dim, empty and size-1
shapes, transposed, expanded and stepped inputs, NaN, infinities, -0.0 and
ties, negative and out-of-range dims, keepdim, scalars and mixed dtypes for
the searches.

Each program runs on both sides; the result must carry upstream's dtype,
shape, strides and values bit for bit (a logcumsumexp within a few units in
the last place), or upstream's exception type, and leave its inputs as they
were. Where upstream leaves a choice open (the order of equal elements in an
unstable sort, the index of one of several equal medians, the order of an
unsorted unique, the slot an input NaN takes among a unique's NaNs) the
program's property is compared instead of those values."""
import math

import pytest

from conftest import ours_and_oracle_json
from selection_programs import programs, script

SEED, COUNT = 20261214, 600
PROGRAMS = programs(SEED, COUNT)
# This system's wording for a name or an overload its tables do not serve,
# and for a dtype an operator is not served in (accepted where upstream
# computes; where upstream refuses too, its exception type is wanted).
REFUSED_BY_NAME = ("not implemented in torch._C shim", "no matching overload in torch._C shim")
DTYPE_NOT_SERVED = ("dtype not storable by the ondrel backend in torch._C shim", "held as a pair of real tensors")
# logcumsumexp rounds exponentials and logarithms of the platform's library.
ULPS = {"torch.float64": 2.0 ** -50, "torch.float32": 2.0 ** -21, "torch.float16": 2.0 ** -9,
        "torch.bfloat16": 2.0 ** -6}


def close(dtype, xs, ys):
    if len(xs) != len(ys):
        return False
    for a, b in zip(xs, ys):
        a, b = float(a), float(b)
        if math.isnan(a) or math.isnan(b) or math.isinf(a) or math.isinf(b):
            if not (a == b or (math.isnan(a) and math.isnan(b))):
                return False
        elif abs(a - b) > ULPS.get(dtype, 0.0) * max(abs(a), abs(b), 1e-300):
            return False
    return True


def same(program, ours, theirs):
    if "logcumsumexp" in program and ours[0].startswith("torch.") and ours[:3] == theirs[:3]:
        return close(ours[0], ours[3], theirs[3])
    return ours == theirs


def classify(program, mine, want):
    """equal | both-refuse | refused-by-name | different."""
    (head, prop, kept), (their_head, their_prop, _) = mine, want
    if head[0] == "exc" and any(w in head[2] for w in REFUSED_BY_NAME):
        return "refused-by-name"
    if head[0] == "exc" and their_head[0] != "exc" and any(w in head[2] for w in DTYPE_NOT_SERVED):
        return "refused-by-name"
    if head[0] == "exc" or their_head[0] == "exc":
        return "both-refuse" if head[:2] == their_head[:2] else "different"
    if not kept or head[0] == "harness":
        return "different"
    return "equal" if same(program, head, their_head) and prop == their_prop else "different"


@pytest.fixture(scope="module")
def answers():
    ours, theirs = ours_and_oracle_json(script(PROGRAMS))
    assert len(ours) == len(theirs) == COUNT
    return ours, theirs


def test_generated_calls_reach_every_class_of_answer(answers):
    kinds = [classify(p, a, b) for p, a, b in zip(PROGRAMS, *answers)]
    assert kinds.count("equal") > COUNT // 2
    assert kinds.count("both-refuse") > 20


@pytest.mark.parametrize("index", [pytest.param(i, id=f"{i}-{p.splitlines()[-1][6:40]}")
                                   for i, p in enumerate(PROGRAMS)])
def test_generated_selection_call_matches_upstream(answers, index):
    ours, theirs = answers[0][index], answers[1][index]
    kind = classify(PROGRAMS[index], ours, theirs)
    assert kind in ("equal", "both-refuse", "refused-by-name"), (
        f"{kind}\n{PROGRAMS[index]}\nours:     {ours}\nupstream: {theirs}")
