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

from conftest import generated_comparison, reproducer_comparison
from program_draws import call_line, family_count
from selection_programs import programs, script

SEED, COUNT = 20261214, family_count(700)
PROGRAMS = programs(SEED, COUNT)
# This system's wording for a name or an overload its tables do not serve,
# and for a dtype an operator is not served in (accepted where upstream
# computes; where upstream refuses too, its exception type is wanted).
REFUSED_BY_NAME = ("not implemented in torch._C shim", "no matching overload in torch._C shim",
                   "torch._C shim has no meta kernel for", "has not been shown to produce upstream's output stride")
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
    (head, prop, kept), (their_head, their_prop, _) = mine[:3], want[:3]
    if head[0] == "exc" and any(w in head[2] for w in REFUSED_BY_NAME):
        return "refused-by-name"
    if head[0] == "exc" and their_head[0] != "exc" and any(w in head[2] for w in DTYPE_NOT_SERVED):
        return "refused-by-name"
    if head[0] == "exc" and their_head[0] != "exc" and len(want) > 3 and want[3][:2] == head[:2]:
        return "both-refuse"  # upstream's meta kernel skips a check its CPU kernel makes
    if head[0] == "exc" or their_head[0] == "exc":
        return "both-refuse" if head[:2] == their_head[:2] else "different"
    if not kept or head[0] == "harness":
        return "different"
    return "equal" if same(program, head, their_head) and prop == their_prop else "different"


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_selection_call_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify,
    ("equal", "both-refuse", "refused-by-name"),
    COUNT // 3, 20,
    lambda p: call_line(p)[4:40])


# The generated calls' differences, shrunk: complex input refused as
# upstream's checks order it, histc's and amax's checks in upstream's order,
# the layouts of empty running sums and of sorted 1-D inputs of 0 or 1
# elements, a zero-dimensional running sum read as a bool.
Z = "torch.complex(torch.tensor([1.0, 2.0]), torch.tensor([0.0, 1.0]))"
REPRODUCERS = [
    *(f"{f.replace('z', Z)}" for f in (
        "torch.sort(z)", "torch.sort(z, 5)", "torch.argsort(z, stable=True)", "torch.topk(z, 1)", "torch.topk(z, 5)",
        "torch.topk(z, 1, 5)", "torch.argmax(z)", "torch.argmin(z, 0)", "torch.max(z, 0)", "torch.min(z, 0)",
        "torch.max(z[:0], 0)")),
    "torch.histc(torch.tensor([1, 2, 3]), 0)", "torch.histc(torch.tensor([1, 2, 3]), 4, 2, 1)",
    "torch.histc(torch.tensor([1, 2, 3]), 4, float('-inf'), 1)", "torch.histc(torch.tensor([1, 2, 3]), 4, 0, 5)",
    "torch.histc(torch.tensor([True]), 0)",
    "torch.amax(torch.zeros(0), (0, -1))", "torch.amax(torch.zeros(0, 3), (1, 0, 1))", "torch.amax(torch.zeros(0, 3), (1, 1))",
    "torch.amax(torch.zeros(0, 3), (0, 5))",
    "torch.zeros(4)[::2][:0].cumsum(0)", "torch.zeros(1, 3).expand(2, 3)[:0].cumprod(1)",
    "torch.cumsum(torch.tensor(0.3, dtype=torch.bfloat16), 0, dtype=torch.bool)",
    "torch.cumprod(torch.tensor(float('nan')), 0, dtype=torch.bool)",
    "torch.sort(torch.arange(4.)[::2][:1]).values", "torch.sort(torch.arange(4.)[::2][:0], stable=True).indices",
    "torch.argsort(torch.zeros(()).expand(1))", "torch.arange(4.)[::2][:1].clone()",
    "torch.full_like(torch.arange(4.)[::3][:1], 2)", "torch.arange(6.).reshape(3, 2)[:1, :1].t()[::1, ::2].to(torch.float16)",
    "torch.arange(3.).reshape(3, 1).t()[::2, ::2].to(torch.float16)",
    "torch.arange(6.).reshape(1, 3, 1, 2)[:, :, 0:1].expand(1, 3, 2, 2).permute(0, 3, 1, 2).int()",
]


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
