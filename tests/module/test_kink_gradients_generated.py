"""A fixed-seed generated comparison with upstream of gradients where the
function has a kink or its inputs repeat (kink_grad_programs.py): extrema
and order statistics over ties, logsumexp and softmax over -inf rows, norms
and distances at zero, moments past their count, products with zeros, the
activations, clamps and element-wise maths at their breakpoints and domain
ends, powers of zero, where over a NaN branch, repeated indices in writes
and gathers, max pooling over tied windows and the losses at their margins;
a quarter of them to the second order.

The result, each leaf's gradient and the second-order answer must carry
upstream's dtype, shape and strides; their values NaN for NaN and infinity
for infinity, finite ones within a few units in the last place (upstream's
vectorised maths rounds in its own way). A zero of the other sign is
counted apart. Refusals by exception type; a name or overload our tables do
not serve and a missing derivative rule are counted apart."""
import math

import pytest

from conftest import generated_comparison, reproducer_comparison
from kink_grad_programs import programs, script
from program_draws import REFUSED_BY_NAME, family_count, size1_strides_only, values_close

SEED, COUNT = 20261216, family_count(4000)
PROGRAMS = programs(SEED, COUNT)
# The tape's wording where it has no derivative rule for an operator, or none
# for the arguments given.
TAPE = "torch._C tape:"
TOLERANCE = {"torch.float64": 1e-13, "torch.float32": 2e-6, "torch.complex128": 1e-13, "torch.complex64": 2e-6}


def floats(xs):
    return [float.fromhex(x) if isinstance(x, str) else x for x in xs]


def is_tensor(d):
    return isinstance(d, list) and len(d) == 4 and isinstance(d[0], str) and d[0].startswith("torch.")


def alike(a, b):
    """equal (bit for bit), close (within the tolerance of the dtype),
    zero-sign (but for the sign of zeros), size1-strides (but for the strides
    of dimensions of size 1) or different, of two told answers."""
    if is_tensor(a) and is_tensor(b):
        if a[:2] != b[:2]:
            return "different"
        if a[2] != b[2]:
            return "size1-strides" if size1_strides_only(a, b, lambda x, y: alike(x, y) != "different") \
                else "different"
        if a[3] == b[3]:
            return "equal"
        xs, ys = floats(a[3]), floats(b[3])
        if len(xs) == len(ys) and all(x == y or (x != x and y != y) for x, y in zip(xs, ys)):
            return "zero-sign"
        if values_close(xs, ys, TOLERANCE.get(a[0], 0.0), gradient=True):
            return "close"
        return "different"
    if isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
        kinds = [alike(x, y) for x, y in zip(a, b)]
        for k in ("different", "size1-strides", "zero-sign", "close"):
            if k in kinds:
                return k
        return "equal"
    return "equal" if a == b else "different"


def refused(r):
    return isinstance(r, list) and r[:1] in (["exc"], ["harness"])


def refusal_class(ours, theirs):
    """The class of a step either side refused; None where both answered."""
    if refused(ours):
        if any(w in ours[2] for w in REFUSED_BY_NAME):
            return "refused-by-name"
        if ours[2].startswith(TAPE):
            return "no-rule"
        return "both-refuse" if ours[:2] == (theirs or [])[:2] else "different-exception"
    if refused(theirs):
        return "upstream-refuses"
    return None


ORDER = ("equal", "close", "zero-sign", "size1-strides")


def classify(program, ours, theirs):
    """The class of a program's answers: the first step (result, gradients,
    second order) that is not equal decides."""
    worst = "equal"
    for step, (a, b) in enumerate(zip(ours, theirs)):
        if step == 2 and a is not None and b is not None and not refused(a) and not refused(b):
            if a[0] != b[0]:
                return "different-graph"
            a, b = a[1], b[1]
        settled = refusal_class(a, b)
        if settled:
            return settled if step < 2 or settled in ("different-exception", "upstream-refuses") else "second-" + settled
        kind = alike(a, b)
        if kind == "different":
            return "different"
        if ORDER.index(kind) > ORDER.index(worst):
            worst = kind
    return worst


ACCEPTED = ("equal", "close", "zero-sign", "size1-strides", "both-refuse", "refused-by-name", "no-rule", "second-refused-by-name",
            "second-both-refuse", "second-no-rule")

# Programs whose difference is known and not yet mended (index: why); they
# come in the full count only.
LERP_GRAD_LAYOUT = ("a lerp over a tensor weight that records a gradient is composed of operators, and the gradient "
                    "of a transposed input is laid out as the composite's choice of form is (the input's layout); "
                    "upstream's one derivative, grad * (1 - weight), is laid out as the incoming gradient is")
LERP_UNFUSED = ("a lerp that records a gradient is composed of steps rounded one by one: end - diff * (1 - weight) "
                "overflows where diff * (1 - weight) alone does (3e38 * 2 in float32); upstream's vectorised kernel, "
                "as the engine's fused pass without a gradient, forms it in one fused multiply-add, finite")
KNOWN = {1176: LERP_GRAD_LAYOUT, 1235: LERP_UNFUSED, 1702: LERP_GRAD_LAYOUT}

(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_kink_gradient_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ACCEPTED, COUNT // 3, COUNT // 200,
    lambda p: p.splitlines()[-1][6:46], known={i: r for i, r in KNOWN.items() if i < COUNT})


# The generated programs' differences, shrunk and mended: a lerp that records
# a gradient, laid out by its input as upstream's kernel lays it out (it was
# laid out by the end); its tensor weight's gradient where end - input is
# infinite at an element the other form computes (it was NaN: 0 times the
# infinity the form not chosen passed back, added to the weight's gradient);
# the gradient of a power 0, new row-major zeros whatever the base's layout;
# batch_norm's weight gradient in evaluation over a zero running variance
# with eps 0 (it was NaN where an element sits at the running mean: 0 * inf
# summed, where upstream scales the channel's sum once); the gradient that
# reaches a transposed tensor written through a view of it, laid out as the
# tensor is (it was row-major).
F64 = "dtype=torch.float64"
T2 = f"torch.arange(6., {F64}).reshape(3, 2).t()"
# Strides are told as a tensor, so that the comparison reads them.
REPRODUCERS = [
    f"torch.tensor({T2}.clone().requires_grad_().lerp(torch.ones(2, 3, {F64}), 0.75).stride())",
    f"torch.tensor({T2}.clone().requires_grad_().lerp(torch.ones(2, 3, {F64}), 0.25).stride())",
    f"torch.tensor(torch.ones(2, 3, {F64}).requires_grad_().lerp({T2}, 0.5).stride())",
    f"torch.tensor({T2}.clone().requires_grad_().lerp(torch.ones(2, 3, {F64}), torch.full((2, 3), 0.75, {F64}))"
    ".stride())",
    f"(lambda w: torch.autograd.grad(torch.tensor([1., 2., -1.], {F64}).lerp(torch.tensor([float('inf'), 3., "
    f"float('-inf')], {F64}), w).sum(), w)[0])(torch.tensor([0.75, 0.25, 0.5], {F64}, requires_grad=True))",
    f"(lambda x, w: torch.cat(torch.autograd.grad(x.lerp(torch.tensor([float('inf'), 3.], {F64}), w).sum(), [x, w])))("
    f"torch.tensor([1., 2.], {F64}, requires_grad=True), torch.tensor([1.0, -0.25], {F64}, requires_grad=True))",
    f"(lambda w: torch.autograd.grad(torch.nn.functional.batch_norm(torch.tensor([[3., -1.25], [1., -1.25], "
    f"[1., 2.]], {F64}), torch.tensor([1., 1.], {F64}), torch.zeros(2, {F64}), w, None, False, 0.1, 0.0), w, "
    f"torch.tensor([[1., -0.5], [2., 0.25], [-1.5, 0.75]], {F64}))[0])(torch.ones(2, {F64}, requires_grad=True))",
    f"torch.tensor((lambda x, c: (c[1:].mul_(3), torch.autograd.grad((c * c).sum(), x)[0].stride())[1])("
    f"*(lambda x: (x, x * 1))({T2}.clone().requires_grad_())))",
    f"(lambda x, c: (c[:, :1].masked_fill_(c[:, :1] > 2, 0.0), torch.autograd.grad((c * c).sum(), x)[0])[1])("
    f"*(lambda x: (x, x * 1))({T2}.clone().requires_grad_()))",
    f"torch.tensor((lambda x: torch.autograd.grad(x.pow(0).sum(), x)[0].stride())({T2}.clone().requires_grad_()))",
    f"torch.tensor((lambda x: torch.autograd.grad((x.pow(1) * x.pow(0)).sum(), x)[0].stride())("
    f"{T2}.clone().requires_grad_()))",
]

reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
