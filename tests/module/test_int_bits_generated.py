"""A fixed-seed generated comparison with upstream of integer and bool
tensors at their edges (int_bits_programs.py): bitwise operators and shifts
by every kind of count, the integer division family by zero and the lowest
value by -1, wrapping arithmetic, integer pow, gcd and lcm, clamp and the
extrema, sums and products, sign, casts, bool arithmetic, in-place forms on
integer receivers and mixed promotion, on every integer dtype.

Each program runs on both sides: its result must carry upstream's dtype,
shape, strides and values exactly (or both sides refuse with one exception
type) and leave its first leaf as upstream does. Names our tables do not
list refuse by name: those are counted apart, and so are casts of a float
an integer dtype cannot hold (NaN, the infinities, out of range), which
upstream leaves undefined."""
import pytest

from conftest import assert_described_alike, described_on_both, generated_comparison, reproducer_comparison
from int_bits_programs import classify_answers, programs, script
from program_draws import family_count

SEED, COUNT = 20261216, family_count(600)
PROGRAMS = programs(SEED, COUNT)
# A number % a tensor is torch.remainder(number, tensor), an overload our
# tables do not list: Python reports its refusal by name as an operand it
# cannot take.
REFLECTED_UNLISTED = "unsupported operand type(s) for %"


classify = classify_answers((REFLECTED_UNLISTED,))


# Differences not mended yet (index: why).
KNOWN = {}

(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ("equal", "both-refuse", "refused-by-name", "undefined-cast"),
    COUNT // 3, COUNT // 20, lambda p: p.splitlines()[-1][4:60], known=KNOWN)

# The generated programs' differences, shrunk: a number bound by keyword
# (torch.div(t, 2, rounding_mode=...), torch.add(t, 2.5, alpha=2), a call
# naming `other=`) counts in the result's layout as a zero-dimensional
# operand, as a positional one does; maximum, max, min, pow, logical_and and
# floor_divide of two tensors of different dtypes copy the one of the other
# dtype first, as the arithmetic does; operators whose upstream kernel has no
# uint32 refuse it by that kernel's name (computing in uint32, not merely
# meeting one), the reductions too; a one-sided clamp names its one-sided kernel, and a bool clamp_
# by bool bounds is refused by it; an integer power 1 of an expanded tensor is
# a dense copy.
X = "torch.arange(3, dtype=torch.int32).reshape(3, 1).t()"
E = "torch.tensor([[1, 0]], dtype=torch.uint8).expand(3, 2)"
T = "torch.arange(6, dtype=torch.int32).reshape(2, 3).t()"
U = "torch.tensor([1, 2, 3]).to(torch.uint32)"
REPRODUCERS = [
    f"torch.div({X}, 2.5, rounding_mode='trunc')", f"{X}.div(-3, rounding_mode='floor')",
    f"torch.add({X}, 2.5, alpha=2)", f"torch.sub({X}, 2, alpha=2)", f"torch.remainder({X}, other=2)",
    f"torch.eq({X}, other=2)", f"torch.where({X} > 0, {X}, other=2)",
    *(f"torch.{f}({E}, {T})" for f in ("maximum", "max", "min", "pow", "logical_and")),
    f"torch.floor_divide({E}.double(), {T})",
    *(f"{U}{e}" for e in (" < 2", " >= torch.tensor(2)", ".clamp(0, 5)", ".clamp(min=1)", ".clone().clamp_(max=1)",
                          " // 2", " % 2", ".fmod(torch.tensor(2))", ".div(2, rounding_mode='trunc')", ".bitwise_not()",
                          ".sign()", " ** 2", " ** 1", " ** 0.5", ".square()", " + 1", " - True", ".clone().add_(1)",
                          ".sub(2, alpha=2)", ".logical_not()", " * 2", " == 2", ".clamp(0.5)")),
    f"torch.maximum({U}, torch.tensor(2))", f"torch.logical_and({U}, {U})", f"2 ** {U}", f"2.5 ** {U}",
    "torch.tensor([True, False]).clamp_(True, True)", "torch.tensor([True, False]).clamp_(max=True)",
    "torch.clamp(torch.tensor([True, False]), min=True)", "torch.tensor([True, False]).clamp_(True, 1)",
    "torch.tensor([5]).expand(4) ** 1", "torch.tensor([1, 2], dtype=torch.int8).expand(2, 2) ** 1",
    # The reductions' kernels have no uint32 either; an empty or a
    # zero-dimensional input reduced along a dimension needs none.
    *(f"{U}{e}" for e in (".max()", ".min()", ".amax()", ".amax(0)", ".argmax()", ".argmax(0)", ".argmin()",
                          ".argmin(0)", ".max(0)", ".min(0)")),
    *(f"torch.tensor(3).to(torch.uint32){e}" for e in (".max()", ".amax()", ".argmax()", ".max(0)", ".argmin(0)")),
    *(f"torch.empty(2, 0, dtype=torch.uint32){e}" for e in (".amax(0)", ".max(0)", ".argmax(0)", ".argmin(0)",
                                                           ".amax(1)", ".max()")),
    # upstream's flip refuses uint32 where its walk's innermost dimension is
    # flipped (test_int_order_generated.py has the layouts)
    "torch.arange(3).to(torch.uint32).flip(0)", "torch.arange(6).to(torch.uint32).reshape(2, 3).flip(0)",
    # an integral input's own floor, ceil, round and first power, and an
    # unsigned one's own abs, are laid out as element-wise results (size-1
    # dimensions aside)
    *(f"{x}{f}" for f in (".abs()", ".floor()", ".ceil()", ".round()", " ** 1", " ** True")
      for x in ("torch.tensor([1, 2, 254], dtype=torch.uint8).reshape(3, 1).t()",
                "torch.tensor([1, -2, 3, 4]).reshape(2, 1, 2).permute(1, 0, 2)")),
    # a true division converts integral operands to float first (an expanded
    # one into a dense copy) and lays its result out from the copies
    "torch.div(torch.tensor([0, -67, 67], dtype=torch.int16).expand(2, 3), "
    "torch.arange(1, 7, dtype=torch.int16).reshape(3, 2).t())",
    "torch.tensor([[1], [2]], dtype=torch.int16).expand(2, 3) / torch.arange(1, 7, dtype=torch.int16).reshape(3, 2).t()",
    "torch.ones(3, 1, 2, dtype=torch.int64).permute(2, 1, 0).expand(2, 2, 3) / "
    "torch.ones(2, 1, 3, dtype=torch.bool).expand(2, 2, 3)",
    "torch.div(torch.tensor([0, -67, 67], dtype=torch.int16, device='meta').expand(2, 3), "
    "torch.arange(1, 7, dtype=torch.int16, device='meta').reshape(3, 2).t())",
    "torch.div(torch.tensor([0, -67, 67], dtype=torch.int16).expand(2, 3), "
    "torch.arange(1, 7, dtype=torch.int16).reshape(3, 2).t(), rounding_mode='floor')",
]
reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)

# Shrunk differences not mended yet (expression: why).
KNOWN_REPRODUCERS = {}


@pytest.mark.parametrize("expr", [pytest.param(e, marks=pytest.mark.xfail(strict=True, reason=why))
                                  for e, why in KNOWN_REPRODUCERS.items()])
def test_known_reproducer_differs_from_upstream(expr):
    ours, theirs = described_on_both([expr])
    assert_described_alike(ours[0], theirs[0])
