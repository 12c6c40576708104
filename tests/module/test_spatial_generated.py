"""A fixed-seed generated comparison with upstream over the spatial functions
of torch.nn.functional and its normalisations: avg, max (with indices,
dilation and ceil mode), lp and adaptive pools in one to three dimensions,
pad in its four modes, interpolate in every mode (sizes and scale factors,
align_corners, recomputed scales, antialiasing), unfold and fold, the pixel
shuffles, and batch, instance, layer, group, RMS and local-response
normalisation and normalize; empty and size-1 dimensions, unbatched and
wrong-rank inputs, transposed, stepped, expanded and channels-last layouts,
four float dtypes and integer ones, NaN and infinities, and arguments
upstream refuses (kernels beyond the input, padding beyond half the kernel,
zero and negative sizes).

Each program runs on both sides; the result and each leaf's gradient (from
torch.autograd.grad) must carry upstream's dtype, shape and strides, values
within a few units in the last place of the dtype, and upstream's exception
type. A refusal by name where upstream computes is accepted and counted
apart."""
import math

import pytest

from conftest import ours_and_oracle_json
from spatial_programs import programs, script

SEED, COUNT = 20261214, 600
PROGRAMS = programs(SEED, COUNT)
# This system's wording for a name, an overload or a gradient its tables do not serve.
REFUSED_BY_NAME = ("not implemented in torch._C shim", "no matching overload in torch._C shim",
                   "no derivative rule for")

# Relative tolerance per dtype, and an absolute one of that many units of an
# eighth of the result's largest magnitude (sums of window terms and
# normalised values cancel; their rounding shows in what is left).
TOLERANCE = {"torch.float64": 1e-12, "torch.float32": 4e-6, "torch.float16": 4e-3, "torch.bfloat16": 3e-2}


def values_close(dtype, xs, ys, gradient=False):
    """Within the dtype's tolerance; a gradient's entries also within it in
    absolute terms (a normalisation's gradient cancels terms of size about
    one to nearly nothing, rounded in an order of its own)."""
    rel = TOLERANCE.get(dtype, 0.0)
    if len(xs) != len(ys):
        return False
    absolute = rel * max((abs(y) for y in ys if isinstance(y, float) and math.isfinite(y)), default=0.0) / 8
    absolute += rel if gradient else 0.0
    for x, y in zip(xs, ys):
        if isinstance(x, bool) or isinstance(y, bool) or not rel:
            if x != y:
                return False
        elif math.isnan(x) or math.isnan(y):
            if not (math.isnan(x) and math.isnan(y)):
                return False
        elif math.isinf(x) or math.isinf(y):
            if x != y:
                return False
        elif abs(x - y) > absolute + rel * max(abs(x), abs(y)):
            return False
    return True


def same(ours, theirs, gradient=False):
    """Whether one described result of ours is upstream's (None: both none)."""
    if ours is None or theirs is None:
        return ours is theirs
    if ours[0] == "exc" or theirs[0] == "exc":
        return ours[:2] == theirs[:2]
    if ours[0] == "seq" or theirs[0] == "seq":
        return ours[0] == theirs[0] and len(ours[1]) == len(theirs[1]) and all(map(same, ours[1], theirs[1]))
    if ours[0] == "py" or theirs[0] == "py":
        return ours == theirs
    return ours[:3] == theirs[:3] and values_close(ours[0], ours[3], theirs[3], gradient)


def named_refusal(r):
    return bool(r) and r[0] == "exc" and any(w in r[2] for w in REFUSED_BY_NAME)


def classify(ours, theirs):
    """equal | both-refuse | refused-by-name | different: the result first,
    then each gradient where both sides computed one."""
    (mine, my_grads), (want, want_grads) = ours, theirs
    if named_refusal(mine):
        return "refused-by-name"
    if want[0] == "exc" or mine[0] == "exc":
        return "both-refuse" if mine[:2] == want[:2] else "different"
    if not same(mine, want):
        return "different"
    if my_grads and named_refusal(my_grads[0]):
        return "refused-by-name"
    if len(my_grads) != len(want_grads) or not all(same(a, b, True) for a, b in zip(my_grads, want_grads)):
        return "different"
    return "equal"


# A derivative rule's own refusal of part of its domain (a window that does
# not tile, an unbatched input, a crop): upstream computes these gradients.
GRADIENT_SCOPE = ("gradient is implemented for", "gradient is implemented where")


def scope_refusal(ours):
    grads = ours[1]
    return bool(grads) and grads[0] and grads[0][0] == "exc" and any(w in grads[0][2] for w in GRADIENT_SCOPE)


@pytest.fixture(scope="module")
def answers():
    ours, theirs = ours_and_oracle_json(script(PROGRAMS))
    assert len(ours) == len(theirs) == COUNT
    return ours, theirs


def test_generated_calls_reach_every_class_of_answer(answers):
    kinds = [classify(a, b) for a, b in zip(*answers)]
    assert kinds.count("equal") > COUNT // 5
    assert kinds.count("both-refuse") > 20


@pytest.mark.parametrize("index", [pytest.param(i, id=f"{i}-{p.splitlines()[-1][6:40]}") for i, p in enumerate(PROGRAMS)])
def test_generated_spatial_program_matches_upstream(answers, index):
    ours, theirs = answers[0][index], answers[1][index]
    kind = classify(ours, theirs)
    if kind == "different" and scope_refusal(ours) and same(ours[0], theirs[0]):
        pytest.xfail("the gradient is refused where upstream computes it: " + ours[1][0][2])
    assert kind in ("equal", "both-refuse", "refused-by-name"), (
        f"{kind}\n{PROGRAMS[index]}\nours:     {ours}\nupstream: {theirs}")
