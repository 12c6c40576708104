"""A fixed-seed generated comparison with upstream over the convolutions:
F.conv1d to conv3d and F.conv_transpose1d to 3d, the nn.Conv* and
nn.ConvTranspose* modules (every padding mode, ConvTranspose's output_size),
torch.convolution and torch.conv_tbc; strides, paddings (ints, tuples, 'same',
'valid', asymmetric through a pad first), dilations, groups (depthwise and
with a channel multiplier), output paddings, bias or none; batched, unbatched
and empty batches, inputs smaller than the kernel, channels-last, transposed,
stepped and expanded operands, float32 and float64 mostly, a few float16,
bfloat16 and complex ones, integer and mixed dtypes, wrong channel counts.

Each program runs on both sides; the result, each gradient (input, weight,
bias, a module's parameters) for a drawn cotangent, and for some programs the
gradients of the sum of those gradients (create_graph) must carry upstream's
dtype, shape and strides, values within the dtype's tolerance, and upstream's
exception type. A refusal by name where upstream computes is accepted and
counted apart."""
import pytest

from conftest import assert_described_alike, described_on_both, generated_comparison
from convolution_programs import programs, script
from program_draws import NO_RULE, REFUSED_BY_NAME, family_count, values_close as shared_values_close

SEED, COUNT = 20261216, family_count(3000)
PROGRAMS = programs(SEED, COUNT)

# Relative tolerance per dtype, and an absolute one of that many units of an
# eighth of the result's largest magnitude: a convolution's sums cancel, and
# upstream's kernels add their terms in an order of their own.
TOLERANCE = {"torch.float64": 1e-12, "torch.float32": 2e-5, "torch.float16": 1e-2, "torch.bfloat16": 6e-2,
             "torch.complex64": 2e-5, "torch.complex128": 1e-12}


def same(ours, theirs, gradient=False):
    """Whether one described result of ours is upstream's (None: both none)."""
    if ours is None or theirs is None:
        return ours is theirs
    if ours[0] == "exc" or theirs[0] == "exc":
        return ours[:2] == theirs[:2]
    if ours[0] in ("seq", "py") or theirs[0] in ("seq", "py"):
        return ours == theirs
    return ours[:3] == theirs[:3] and shared_values_close(ours[3], theirs[3], TOLERANCE.get(ours[0], 0.0), 0.0,
                                                          gradient)


# The head of the refusal of a convolution of three spatial dims (its naming
# of this system falls past the first line's cut).
THREE_D = "aten.convolution.default: only 1-D convolution (3-D input"


def named_refusal(r):
    """A refusal in this system's wording: a name, an overload or a form
    (3-D, integer, asymmetric, grouped transposed 2-D) not computed here, or
    a missing derivative rule."""
    return bool(r) and r[0] == "exc" and (any(w in r[2] for w in REFUSED_BY_NAME + (NO_RULE,)) or (
        r[1] == "NotImplementedError" and ("in torch._C shim" in r[2] or THREE_D in r[2])))


def classify(program, ours, theirs):
    """equal | both-refuse | refused-by-name | different: the result first,
    then each gradient, then each second gradient."""
    (mine, grads, second), (want, their_grads, their_second) = ours, theirs
    if named_refusal(mine):
        return "refused-by-name"
    if want[0] == "exc" or mine[0] == "exc":
        return "both-refuse" if mine[:2] == want[:2] else "different"
    if not same(mine, want):
        return "different"
    for a, b in ((grads, their_grads), (second, their_second)):
        if a and named_refusal(a[0]):
            return "refused-by-name"
        if len(a) != len(b) or not all(same(x, y, True) for x, y in zip(a, b)):
            return "different"
    return "equal"


# Programs whose difference is known and not yet mended (index: why).
KNOWN = {
    999: "an integer input with a float weight: upstream's dilated kernel refuses the element type before it "
         "compares the input's type with the weight's",
}

# A derivative rule's own refusal of part of its domain (an asymmetric
# padding, stride or dilation): upstream computes these gradients.
GRADIENT_SCOPE = "gradient is implemented for"


def only_size1_strides(ours, theirs):
    """The results, or one pair of gradients, alike but for the strides of
    dimensions of size 1 or of an empty tensor (the same memory either way)."""
    def alike(a, b):
        if a is None or b is None or a[0] == "exc" or b[0] == "exc" or a[:2] != b[:2]:
            return False
        keep = [k for k, n in enumerate(a[1]) if n != 1 and 0 not in a[1]]
        return [a[2][k] for k in keep] == [b[2][k] for k in keep] and same(a[:2] + b[2:3] + a[3:], b, True)
    pairs = [(ours[0], theirs[0])] + list(zip(ours[1], theirs[1])) + list(zip(ours[2], theirs[2]))
    return any(not same(a, b, True) for a, b in pairs) and all(same(a, b, True) or alike(a, b) for a, b in pairs)


def too_small_transposed_output(ours, theirs):
    """Upstream's reference kernels refuse a transposed convolution whose
    output is empty; its oneDNN path (float32 batches) returns the empty
    result, as ours does for every dtype (whose size a ConvTranspose's
    output_size then finds out of range)."""
    return (theirs[0][0] == "exc" and "Output size is too small" in theirs[0][2]
            and (ours[0][0] != "exc" and 0 in ours[0][1] or ours[0][:2] == ["exc", "ValueError"]))


def layout_of_1d_result_only(ours, theirs):
    """A 1-D result alike in all but its layout, ours channels-last and
    upstream's row-major: upstream picks between the two by its backend where
    an input of length one or an empty batch leaves the input's own layout
    ambiguous (not mended)."""
    a, b = ours[0], theirs[0]
    return (a[0] != "exc" and b[0] != "exc" and len(a[1]) == 3 and a[:2] == b[:2] and a[2] != b[2]
            and a[2][1] == 1 and same(a[:2] + b[2:3] + a[3:], b))


def xfail_known_classes(kind, ours, theirs):
    if kind != "different":
        return
    if ours[1] and ours[1][0] and ours[1][0][0] == "exc" and GRADIENT_SCOPE in ours[1][0][2] and same(ours[0], theirs[0]):
        pytest.xfail("the gradient is refused where upstream computes it: " + ours[1][0][2])
    if only_size1_strides(ours, theirs):
        pytest.xfail("strides differ only on dimensions of size 1 or of an empty tensor")
    if layout_of_1d_result_only(ours, theirs):
        pytest.xfail("a 1-D result channels-last where upstream's backend gives it row-major")
    if too_small_transposed_output(ours, theirs):
        pytest.xfail("upstream refuses an empty transposed output on its reference path only")

(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_convolution_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ("equal", "both-refuse", "refused-by-name"),
    COUNT // 6, 10, lambda p: p.splitlines()[-1][6:40], known=KNOWN,
    before_verdict=xfail_known_classes)


# The generated calls' differences, shrunk: the bias's element type checked
# as upstream does (its error type; a float64, float16 or bfloat16 transposed convolution takes
# its bias in the input's type, as upstream's reference kernel does), an unknown padding
# string, an empty plane in a non-empty batch of channels (ours made bias
# values from nothing), a weight with fewer filters than groups, an empty
# batch's output padding (not checked).
B = "torch.linspace(-1, 2, 3, dtype=torch.float64)"
REPRODUCERS = [
    "F.conv2d(torch.ones(1, 2, 5, 5), torch.ones(3, 2, 3, 3), torch.zeros(3, dtype=torch.float64))",
    "F.conv1d(torch.ones(1, 2, 5, dtype=torch.float64), torch.ones(3, 2, 3, dtype=torch.float64), torch.zeros(3))",
    "F.conv1d(torch.ones(1, 2, 5, dtype=torch.float16), torch.ones(3, 2, 3, dtype=torch.float16), torch.zeros(3))",
    *(f"F.conv_transpose1d(torch.linspace(-1, 1, 10, dtype=torch.{x}).reshape(1, 2, 5), torch.ones(2, 3, 3, "
      f"dtype=torch.{x}), {B}.to(torch.{b}) / 3)"
      for x, b in (("float64", "float32"), ("float64", "float16"), ("float16", "float32"), ("bfloat16", "float64"))),
    f"F.conv_transpose2d(torch.ones(1, 2, 2, 3, dtype=torch.float64), torch.ones(2, 3, 2, 2, dtype=torch.float64), "
    f"{B}.float() / 7)",
    "F.conv2d(torch.ones(1, 2, 5, 5), torch.ones(3, 2, 3, 3), padding='bogus')",
    "F.conv1d(torch.ones(1, 2, 5), torch.ones(3, 2, 3), padding='SAME')",
    "F.conv_transpose2d(torch.ones(1, 3, 0, 4), torch.ones(3, 1, 1, 1))",
    "F.conv2d(torch.ones(2, 3, 0, 0), torch.ones(1, 3, 1, 1), padding=1)",
    "F.conv2d(torch.ones(1, 1, 0, 1), torch.ones(3, 1, 1, 1), torch.ones(3), dilation=2, padding=1)",
    "F.conv1d(torch.ones(2, 0), torch.ones(3, 2, 2), padding=1)",
    "F.conv_transpose1d(torch.ones(3, 0), torch.ones(3, 2, 2), stride=2)",
    "F.conv_transpose2d(torch.ones(0, 3, 0, 4), torch.ones(3, 1, 1, 1))",
    "F.conv_transpose1d(torch.ones(2, 0, 3), torch.ones(0, 2, 2))",
    "F.conv1d(torch.ones(2, 0, 3), torch.ones(0, 2, 2))",
    "F.conv_transpose2d(torch.ones(0, 1, 4, 2, dtype=torch.float64), torch.ones(1, 1, 3, 3, dtype=torch.float64), "
    "padding=1, output_padding=1)",
    "F.conv_transpose1d(torch.ones(2, 0, 3), torch.ones(0, 2, 2), output_padding=2)",
    "F.conv_transpose1d(torch.ones(2, 1, 3), torch.ones(1, 2, 2), output_padding=1)",
    "F.conv1d(torch.ones(2, 2, 3), torch.ones(1, 1, 2), groups=2)",
    "F.conv_transpose1d(torch.ones(2, 2, 3), torch.ones(2, 1, 2), groups=3)",
    "F.conv_transpose2d(torch.ones(1, 3, 2, 2), torch.ones(3, 1, 1, 1), groups=4)",
]


@pytest.fixture(scope="module")
def reproducer_answers():
    # Upstream's half-precision kernels as on processors whose oneDNN takes no
    # float16 or bfloat16 work (the bias of a transposed one).
    return described_on_both(REPRODUCERS, portable=True)


@pytest.mark.parametrize("index", [pytest.param(i, id=e[:80]) for i, e in enumerate(REPRODUCERS)])
def test_shrunk_reproducer_matches_upstream(reproducer_answers, index):
    # Values, dtype, shape, strides and offset, or the exception's type.
    ours, theirs = reproducer_answers[0][index], reproducer_answers[1][index]
    unit = HALF_UNIT.get(theirs[3]) if isinstance(theirs[0], list) and isinstance(ours[0], list) else None
    if unit is None:
        assert_described_alike(ours, theirs)
        return
    # A half-precision result with a bias of another type: upstream's
    # reference kernel rounds its sums in an order of its own (two units apart).
    assert ours[:5] == theirs[:5], (ours, theirs)
    assert all(abs(a - b) <= 2 * unit * max(abs(a), abs(b), 1.0) for a, b in zip(ours[5], theirs[5])), (ours, theirs)


HALF_UNIT = {"torch.float16": 2.0**-10, "torch.bfloat16": 2.0**-7}
