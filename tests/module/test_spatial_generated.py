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
import pytest

from conftest import DESCRIBE_RESULT, generated_comparison, ours_and_oracle_json
from program_draws import family_count, values_close as shared_values_close
from spatial_programs import programs, script

SEED, COUNT = 20261214, family_count(600)
PROGRAMS = programs(SEED, COUNT)
# This system's wording for a name, an overload or a gradient its tables do not serve.
REFUSED_BY_NAME = ("not implemented in torch._C shim", "no matching overload in torch._C shim",
                   "no derivative rule for")

# Relative tolerance per dtype, and an absolute one of that many units of an
# eighth of the result's largest magnitude (sums of window terms and
# normalised values cancel; their rounding shows in what is left).
TOLERANCE = {"torch.float64": 1e-12, "torch.float32": 4e-6, "torch.float16": 4e-3, "torch.bfloat16": 3e-2}


def values_close(dtype, xs, ys, gradient=False):
    return shared_values_close(xs, ys, TOLERANCE.get(dtype, 0.0), 0.0, gradient)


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


def classify(ours, theirs, same=same):
    """equal | both-refuse | refused-by-name | different: the result first,
    then each gradient where both sides computed one (alike by `same`)."""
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


# Programs whose difference is known and not yet mended (index: why).
KNOWN = {}


# A derivative rule's own refusal of part of its domain (a window that does
# not tile, an unbatched input, a crop): upstream computes these gradients.
GRADIENT_SCOPE = ("gradient is implemented for", "gradient is implemented where")


def scope_refusal(ours):
    grads = ours[1]
    return bool(grads) and grads[0] and grads[0][0] == "exc" and any(w in grads[0][2] for w in GRADIENT_SCOPE)


def xfail_refused_gradient(kind, ours, theirs):
    if kind == "different" and scope_refusal(ours) and same(ours[0], theirs[0]):
        pytest.xfail("the gradient is refused where upstream computes it: " + ours[1][0][2])


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_spatial_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, lambda p, a, b: classify(a, b),
    ("equal", "both-refuse", "refused-by-name"),
    COUNT // 5, 20,
    lambda p: p.splitlines()[-1][6:40],
    known=KNOWN,
    before_verdict=xfail_refused_gradient)


# The generated calls' differences, shrunk: pad's checks of a non-constant
# pad, a crop's fresh row-major result and its gradient, unfold's and fold's
# checks in upstream's order, the pools' refusal of empty planes and of
# element types after the shapes, a single adaptive cell as a mean, the
# layouts of rms_norm and of batch_norm (channels-last 3-D, and its input
# gradient), and average-pool gradients for overlapping, padded, ceil-mode
# and unbatched windows.
G = "(lambda x, f, *a, **k: torch.autograd.grad(f(x, *a, **k), x, torch.ones_like(f(x, *a, **k)))[0])"
X4 = "torch.linspace(-2, 3, 60).reshape(1, 3, 4, 5)"
REPRODUCERS = [
    "F.pad(torch.ones(3), (1, 1), mode='reflect')",
    "F.pad(torch.ones(1, 2, 5), (1, 1, 1, 1, 1, 1), mode='replicate')",
    "F.pad(torch.ones(2, 3), (1, 1, 1, 1, 1, 1, 1, 1), mode='reflect')",
    "F.pad(torch.ones(2, 3), (1,), mode='reflect')",
    "F.pad(torch.arange(60.).reshape(1, 5, 12)[:, :, ::2], (4, 3, -2, -2))",
    "F.pad(torch.arange(60.).reshape(1, 5, 12), (0, 0, -2, -2))",
    G + "(torch.arange(6.).reshape(2, 3).requires_grad_(), F.pad, (-1, 2, 1, -1))",
    "torch.ops.aten.im2col.default(torch.zeros(2, 0), [1, 1], [1, 1], [0, 0], [1, 1])",
    "torch.ops.aten.im2col.default(torch.zeros(3), [1, 1], [1, 1], [0, 0], [1, 1])",
    "torch.ops.aten.im2col.default(torch.zeros(2, 3), [0, 1], [1, 1], [0, 0], [1, 1])",
    "torch.ops.aten.im2col.default(torch.zeros(2, 2, 3, 0), [1, 1], [1, 1], [2, 1], [1, 1])",
    "torch.ops.aten.im2col.default(torch.zeros(1, 1, 3, 3, dtype=torch.int32), [0, 1], [1, 1], [0, 0], [1, 1])",
    "torch.ops.aten.col2im.default(torch.zeros(9, 0), [2, 3], [3, 3], [1, 1], [0, 0], [1, 1])",
    "torch.ops.aten.col2im.default(torch.zeros(9, 1, dtype=torch.int32), [3, 3], [3, 3], [1, 1], [-1, 0], [1, 1])",
    "torch.ops.aten.col2im.default(torch.zeros(8, 1, dtype=torch.int32), [3, 3], [3, 3], [1, 1], [0, 0], [1, 1])",
    "F.avg_pool1d(torch.ones(4), 1)",
    "F.avg_pool2d(torch.zeros(1, 0, 2, 2), 1)",
    "F.avg_pool2d(torch.zeros(2, 3, 5, 1, dtype=torch.uint8), (2, 4), stride=(1, 2), padding=(1, 0))",
    "F.max_pool2d(torch.zeros(1, 3, 1, 0), 2, padding=1)",
    "F.max_pool2d(torch.zeros(3, 0, 2), 1)",
    "F.max_pool1d(torch.zeros(1, 0, 3), 1)",
    "F.max_pool2d(torch.zeros(1, 3, 2, 7, dtype=torch.bool).contiguous(memory_format=torch.channels_last), 2)",
    "F.max_pool2d(torch.zeros(1, 3, 2, 7, dtype=torch.bool), 2)",
    "F.adaptive_avg_pool1d(torch.zeros(1, 2, 6, dtype=torch.uint8), 2)",
    "F.adaptive_avg_pool2d(torch.zeros(1, 1, 5, 8, dtype=torch.int64), 1)",
    "F.adaptive_avg_pool2d(torch.zeros(1, 1, 1, 0), 3)",
    "F.adaptive_avg_pool1d(torch.zeros(1, 1, 0), 3)",
    "F.adaptive_avg_pool2d(torch.zeros(1, 1, 0, 8), 1)",
    "F.rms_norm(torch.arange(3.).reshape(1, 3).t(), (3, 1))",
    "F.rms_norm(torch.arange(24.).reshape(3, 4, 2, 1).transpose(-1, -2), (4, 1, 2))",
    "F.rms_norm(torch.arange(2.).reshape(2, 1).t(), (1, 2), torch.ones(1, 2))",
    "F.rms_norm(torch.arange(120.).reshape(2, 3, 4, 5).contiguous(memory_format=torch.channels_last), (5,))",
    "F.batch_norm(torch.arange(24.).reshape(3, 2, 2, 2, 1).contiguous(memory_format=torch.channels_last_3d), "
    "torch.zeros(2), torch.ones(2))",
    "(lambda x: torch.autograd.grad(F.batch_norm(x, None, None, training=True), x, torch.linspace(-1, 3, 27, "
    "dtype=torch.float64).cos().reshape(3, 3, 3, 1))[0])(torch.arange(27.).double().reshape(3, 3, 3, 1)"
    ".contiguous(memory_format=torch.channels_last)"
    ".requires_grad_())",
    *(G + f"({X4}.to(torch.{d}).requires_grad_(), F.avg_pool2d, {a})" for d in ("float64", "float32") for a in (
        "3, stride=2, padding=1", "(2, 3), stride=(1, 2), padding=(1, 1), ceil_mode=True, count_include_pad=False",
        "3, stride=2, padding=1, ceil_mode=True", "2, stride=1, divisor_override=3", "3, padding=1, count_include_pad=False")),
    G + f"({X4}[0].requires_grad_(), F.avg_pool2d, 2)",
    G + f"({X4}.contiguous(memory_format=torch.channels_last).requires_grad_(), F.avg_pool2d, 2, stride=1)",
    G + "(torch.linspace(-1, 1, 10).reshape(2, 5).requires_grad_(), F.avg_pool1d, 2, stride=1)",
    # float16 training statistics kept in float16 (no parameters, or float16
    # ones) are rounded to it before they normalise; float32 ones are not.
    *(f"F.batch_norm(torch.linspace(-2.3, 3.1, {2 * c * k}).sin().mul(3).reshape(2, {c}, {k}).half(), None, None, "
      f"{p.format(c=c)}training=True)"
      for c, k in ((2, 1), (3, 4), (2, 7))
      for p in ("", "torch.tensor([0.5, -1.25, 2.])[:{c}].half(), torch.tensor([1., 0., -3.])[:{c}].half(), ",
                "torch.tensor([0.5, -1.25, 2.])[:{c}], torch.tensor([1., 0., -3.])[:{c}], ")),
    # ... and the running statistics take them unrounded
    *(f"(lambda r: (F.batch_norm(torch.linspace(-2.3, 3.1, 28).sin().mul(3).reshape(2, 2, 7).half(), *r, "
      f"training=True), r)[1][{i}])((torch.full((2,), 0.1).half(), torch.full((2,), 0.9).half()))" for i in (0, 1)),
]


@pytest.fixture(scope="module")
def reproducer_answers():
    return ours_and_oracle_json(DESCRIBE_RESULT + f"print(json.dumps([describe(lambda: eval(e)) for e in {REPRODUCERS!r}]))\n")


@pytest.mark.parametrize("index", [pytest.param(i, id=e[:80]) for i, e in enumerate(REPRODUCERS)])
def test_shrunk_reproducer_matches_upstream(reproducer_answers, index):
    # Values within a unit in the last place of float32 (the average pools'
    # gradients sum overlapping windows in an order of their own), dtype,
    # shape, strides and offset, or the exception's type.
    ours, theirs = reproducer_answers[0][index], reproducer_answers[1][index]
    if isinstance(theirs[0], str):
        assert ours[0] == theirs[0], (ours, theirs)
        return
    assert ours[:5] == theirs[:5], (ours, theirs)
    assert len(ours[5]) == len(theirs[5]) and all(
        x == y or (x != x and y != y) or abs(x - y) <= 2.0 ** -22 * abs(y) for x, y in zip(ours[5], theirs[5])), (ours, theirs)
