"""A fixed-seed generated comparison with upstream over the loss functions of
torch.nn.functional (every reduction, 0-dim, empty, broadcast and mismatched
shapes, four float dtypes and integer operands, transposed, expanded and
strided layouts, edge values and huge logits, gradients for input and
target) and the seeded initialisers of torch.nn.init.

Each program runs on both sides; the result and the gradients must carry
upstream's dtype, shape and strides, values within a few units in the last
place of the dtype (composites may round in another order), and upstream's
exception type. A refusal by name where upstream computes is accepted."""
import pytest

from conftest import described_on_both, generated_comparison
from loss_programs import programs, script
from program_draws import family_count, values_close as shared_values_close

SEED, COUNT = 20261214, family_count(400)
PROGRAMS = programs(SEED, COUNT)
# This system's wording for a name or an overload its tables do not serve.
REFUSED_BY_NAME = ("not implemented in torch._C shim", "no matching overload in torch._C shim")

# Relative and absolute tolerance per dtype: a few units in the last place,
# widened for means and sums over a handful of terms. An entry may also be
# off by that many units of an eighth of the tensor's largest magnitude:
# gradients of composites (softmax less a smoothed target, a variance's
# two terms) cancel, and the rounding of the terms shows in what is left.
TOLERANCE = {
    "torch.float64": (1e-12, 1e-300),
    "torch.float32": (4e-6, 1e-37),
    "torch.float16": (4e-3, 1e-7),
    "torch.bfloat16": (3e-2, 1e-37),
}

# Programs whose difference is known and not yet mended (index: why).
KNOWN = {}


def values_close(dtype, xs, ys, gradient=False):
    rel, absolute = TOLERANCE.get(dtype, (0.0, 0.0))
    return shared_values_close(xs, ys, rel, absolute, gradient)


def same(ours, theirs, gradient=False):
    """Whether one described result of ours is upstream's (None: both none).
    A gradient's entries may also differ by the dtype's tolerance in
    absolute terms: a leaf seen through an expansion sums terms of size
    about one that cancel to nearly nothing, in an order of the sum's own."""
    if ours is None or theirs is None:
        return ours is theirs
    if ours[0] == "exc" or theirs[0] == "exc":
        return ours[:2] == theirs[:2]
    if ours[0] == "py" or theirs[0] == "py":
        return ours == theirs
    return ours[:3] == theirs[:3] and values_close(ours[0], ours[3], theirs[3], gradient)


def named_refusal(r):
    return bool(r) and r[0] == "exc" and any(w in r[2] for w in REFUSED_BY_NAME)


def classify(ours, theirs):
    """equal | both-refuse | refused-by-name | upstream-refuses | different:
    the result first, then each gradient where both sides computed one."""
    (mine, my_grads), (want, want_grads) = ours, theirs
    if named_refusal(mine):
        return "refused-by-name"
    if want[0] == "exc":
        if mine[0] == "exc":
            return "both-refuse" if mine[1] == want[1] else "different"
        return "upstream-refuses"
    if not same(mine, want) or len(my_grads) != len(want_grads):
        return "different"
    named = False
    for g, h in zip(my_grads, want_grads):
        if named_refusal(g):
            named = True
        elif h and h[0] == "exc" and not (g and g[0] == "exc"):
            return "upstream-refuses"
        elif not same(g, h, gradient=True):
            return "different"
    return "refused-by-name" if named else "equal"


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_loss_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, lambda p, a, b: classify(a, b),
    ("equal", "both-refuse", "refused-by-name"),
    COUNT // 4, 5,
    lambda p: p.splitlines()[-1][6:40],
    known=KNOWN)


# The generated programs' differences, shrunk: gradients rounded in upstream's
# order, an empty leaf's gradient in the leaf's strides whichever view it came
# through, and an empty tensor's contiguous strides (every size read as at
# least one) as a layout empty_strided builds.
REPRODUCERS = [
    "(lambda x: ((x.t() * 2).sum().backward(), x.grad)[1])(torch.zeros(3, 0, requires_grad=True))",
    "(lambda x: ((x.permute(2, 0, 1) * 2).sum().backward(), x.grad)[1])(torch.zeros(2, 0, 3, requires_grad=True))",
    "(lambda x: (F.cross_entropy(x.t(), torch.zeros(0, dtype=torch.long), label_smoothing=0.5).backward(), x.grad)[1])"
    "(torch.zeros(3, 0, requires_grad=True))",
    "(lambda x: ((x.t() * 2).backward(torch.zeros(0, 3)), x.grad)[1])(torch.zeros(3, 0, requires_grad=True))",
    "(lambda x: ((x.t() * 2).sum().backward(), x.grad)[1])(torch.zeros(3, 2, requires_grad=True))",
    # the divisor's gradient of a / b is -g * ((a / b) / b); a mean's and a
    # division by a number's gradient divide by the count or the number
    *(f"torch.autograd.grad(torch.linspace(-3, 5, 40, dtype=torch.{d}) / b, b, torch.linspace(1, -2, 40, dtype=torch.{d}))[0]"
      f" if (b := torch.linspace(0.3, 2.9, 40, dtype=torch.{d}).requires_grad_()) is not None else None"
      for d in ("float64", "float32", "float16", "bfloat16")),
    *(f"torch.autograd.grad(x.mean({dim}), x, torch.ones(x.mean({dim}).shape, dtype=torch.{d}) * 0.37)[0]"
      f" if (x := torch.zeros(7, 6, dtype=torch.{d}, requires_grad=True)) is not None else None"
      for d in ("float64", "float32") for dim in ("", "0", "(0, 1)")),
    *(f"torch.autograd.grad(x / {s}, x, torch.linspace(-2, 3, 30, dtype=torch.float64))[0]"
      f" if (x := torch.zeros(30, dtype=torch.float64, requires_grad=True)) is not None else None"
      for s in ("3.0", "7", "0.1")),
    # softmax's and log-softmax's gradients in float16 and bfloat16 are worked in float32, rounded once
    *(f"torch.autograd.grad(torch.{f}(x, -1), x, torch.linspace(-1, 2, 12, dtype=torch.{d}).view(4, 3))[0]"
      f" if (x := torch.linspace(-4, 3, 12, dtype=torch.{d}).view(4, 3).requires_grad_()) is not None else None"
      for d in ("float16", "bfloat16") for f in ("softmax", "log_softmax")),
    "torch.empty_strided((3, 0), (1, 1))",
    "torch.empty_strided((2, 0, 3), (3, 3, 1))",
    "torch.empty_strided((0,), (1,))",
    "torch.empty_strided((0, 0), (1, 1))",
]


@pytest.fixture(scope="module")
def reproducer_answers():
    return described_on_both(REPRODUCERS)


@pytest.mark.parametrize("index", [pytest.param(i, id=e[:80]) for i, e in enumerate(REPRODUCERS)])
def test_shrunk_reproducer_matches_upstream(reproducer_answers, index):
    # Bit for bit, but for one unit in the last place of float16 and
    # bfloat16 (their gradients round a float32 exponential, whose last bit
    # follows the processor).
    ours, theirs = reproducer_answers[0][index], reproducer_answers[1][index]
    ulp = {"torch.float16": 2.0 ** -10, "torch.bfloat16": 2.0 ** -7}.get(theirs[3], 0.0)
    assert ours[:5] == theirs[:5]
    assert all(x == y or abs(x - y) <= ulp * abs(y) for x, y in zip(ours[5], theirs[5])), (ours, theirs)
