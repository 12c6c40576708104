"""A fixed-seed generated comparison with upstream of the element-wise
functions of one tensor (unary_programs.py): roots, exponentials,
logarithms, trigonometric and hyperbolic functions, the error functions,
rounding with decimals, reciprocal, square, nan_to_num, clamp and clip with
one bound, the predicates, bitwise and logical negation, and the
activations of torch.nn.functional with their parameters; as functions,
methods, in-place forms, out= forms and functional inplace=True forms; over
eleven dtypes, 0-dim, empty and size-1 shapes, transposed, stepped and
expanded operands, the edges of each function's domain (signed zeros,
subnormals, +-1, overflow thresholds, .5 ties, infinities, NaN) and integer
limits; with gradients from torch.autograd.grad at those points.

Each program runs on both sides; the result must carry upstream's dtype,
shape, strides and values (bit for bit, signed zeros and NaN positions
included, for the functions whose kernels are exact; within a few units in
the last place for the others), hand back the receiver or out= tensor as
upstream does, and give upstream's gradients; or both sides refuse with the
same exception type. Names and overloads our tables do not list refuse by
name, and the tape has no derivative rule for some functions: those are
counted apart."""
import re

import pytest

from conftest import generated_comparison, reproducer_comparison
from elementwise_programs import answer_kind
from program_draws import REFUSED_BY_NAME, family_count, size1_strides_only, values_within
from unary_programs import programs, script

SEED, COUNT = 20261214, family_count(600)
PROGRAMS = programs(SEED, COUNT)
# The tape's wording for a derivative it has no rule for (or only for part of the function's parameters).
NO_RULE = ("torch._C tape: no derivative rule for", "only the exact one is written here")
# Functions whose results are exact (a copy, a sign, a rounding, a comparison, a selection):
# compared bit for bit. The rest within a few units in the last place of the dtype.
# round is exact without decimals.
EXACT = ("abs", "neg", "sign", "sgn", "floor", "ceil", "trunc", "nan_to_num", "clamp", "clip", "relu", "relu6",
         "bitwise_not", "logical_not", "isnan", "isinf", "isfinite", "isposinf", "isneginf", "signbit", "positive",
         "hardtanh", "leaky_relu", "threshold", "hardshrink", "square")
# Functions whose values are compared within ULPS of a magnitude of about one: those whose
# formula cancels (x - tanh(x), x * (1 + erf(x / sqrt(2))) / 2 for negative x), and erf, whose
# float16 and bfloat16 kernel upstream is accurate to units of one (erf(1e-6) is 1.19e-6 there).
CANCELLING = ("tanhshrink", "gelu", "mish", "erf")
ULPS = 4
TOLERANCE = {"torch.float64": 2.3e-16, "torch.float32": 1.2e-7, "torch.float16": 9.8e-4, "torch.bfloat16": 7.9e-3,
             "torch.complex64": 1.2e-7}
# The unit in the last place of the subnormal numbers.
LEAST = {"torch.float64": 5e-324, "torch.float32": 1.5e-45, "torch.float16": 6e-8, "torch.bfloat16": 9.2e-41,
         "torch.complex64": 1.5e-45}



def same_tensor(a, b, exact, cancelling=False):
    """Two described tensors alike: dtype, shape, strides, and values bit for
    bit (their repr: signed zeros count) or, not `exact`, within ULPS of the
    dtype: units of the value's last place, and at least of the subnormals'
    (of one where terms of size about one cancel, as in gradients). Other
    results (a Python number) exactly."""
    if a[0] in ("py", "seq") or b[0] in ("py", "seq") or a[:3] != b[:3]:
        return a == b
    if a[3] == b[3] or exact or a[0] not in TOLERANCE:
        return a[3] == b[3]
    rel = ULPS * TOLERANCE[a[0]]
    return values_within(a[3], b[3], rel, rel if cancelling else ULPS * LEAST[a[0]])


def named(r):
    return isinstance(r, list) and r[:1] in (["exc"], ["harness"]) and any(w in r[2] for w in REFUSED_BY_NAME)


def alike(a, b, exact, cancelling=False):
    """"equal", "size1-strides" or "different" for two described tensors."""
    if same_tensor(a, b, exact, cancelling):
        return "equal"
    same = size1_strides_only(a, b, lambda x, y: same_tensor(x, y, exact, cancelling))
    return "size1-strides" if same else "different"


def classify(program, mine, want):
    """equal | both-refuse | refused-by-name | no-rule | size1-strides | different."""
    call = program.splitlines()[-1]
    name = re.search(r"(?:functional|torch|a)\.(\w+?)_?\(a?", call).group(1)
    exact = name in EXACT or (name == "round" and ("decimals" not in call or "decimals=0" in call))
    return answer_kind(mine, want, lambda a, b, gradient: alike(a, b, exact and not gradient,
                                                                gradient or name in CANCELLING), named, NO_RULE)


# Programs whose difference is known and not yet mended (index: why).
KNOWN = {}


# Upstream's kernels as on processors without native half arithmetic (portable_oracle_code): with it,
# upstream's oneDNN gelu of float16/bfloat16 gives NaN for an infinity and rounds small values otherwise.
(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_unary_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify,
    ("equal", "both-refuse", "refused-by-name", "no-rule"),
    COUNT // 3, COUNT // 20,
    lambda p: p.splitlines()[-1][6:46],
    known=KNOWN, portable=True)


# The generated calls' differences, shrunk: isnan of an integer or bool
# tensor is laid out by the element-wise rule (and isfinite's on the meta
# device); round with decimals lays its result out after its input as round
# does; elu refuses integer, bool and complex inputs by its kernel's name;
# clamp_ refuses a complex receiver before it reads a floating bound; an
# in-place method given keyword arguments refuses a receiver whose elements
# overlap before its kernel refuses the dtype; the gradient of a square scales
# the input before the incoming gradient multiplies it (2 * x overflows); the
# softplus of an input whose exponential is subnormal is that exponential;
# i0 of a float32, bfloat16 or float16 input is infinite where the float32
# exponential overflows (past 88.72), as upstream's float32 evaluation has it.
T3 = "torch.arange(24, dtype=torch.int16).reshape(2, 4, 3).transpose(1, 2)"
Z = "torch.complex(torch.ones(3), torch.ones(3))"
REPRODUCERS = [
    "torch.isnan(torch.arange(12, dtype=torch.int32).reshape(4, 3).t())",
    f"torch.isnan({T3})",
    f"{T3}.bool().isnan()",
    f"torch.isnan({T3}.to('meta'))",
    f"torch.isfinite({T3}.to('meta'))",
    "torch.isnan(torch.arange(5, dtype=torch.int8).reshape(5, 1).t())",
    "torch.round(torch.arange(12.).reshape(4, 3).t() / 7, decimals=1)",
    "torch.round(torch.arange(12.).reshape(4, 3).t().bfloat16() / 7, decimals=-1)",
    "(torch.arange(24.).reshape(1, 2, 3, 4) / 7).contiguous(memory_format=torch.channels_last).round(decimals=0)",
    "torch.nn.functional.elu(torch.tensor([1, -2], dtype=torch.int32))",
    "torch.nn.functional.elu(torch.tensor([True, False]))",
    "torch.nn.functional.elu(torch.ones(3, 0, dtype=torch.uint8), alpha=2.)",
    f"torch.nn.functional.elu({Z})",
    f"{Z}.clamp_(max=0.5)",
    f"{Z}.clamp_min_(0.5)",
    "torch.arange(3).reshape(1, 3).expand(2, 3).round_(decimals=1)",
    "torch.arange(3.).reshape(1, 3).expand(2, 3).div_(2, rounding_mode='floor')",
    *(f"(lambda x: torch.autograd.grad(x.square(), x, torch.tensor([0., -0.5, 1.]).to(x.dtype))[0])"
      f"(torch.tensor([{big}, 1., -{big}, 1., 7., 1.], dtype=torch.{d}, requires_grad=True)[::2])"
      for d, big in (("float32", "3e38"), ("float16", "6e4"), ("float64", "1e308"))),
    "torch.nn.functional.softplus(torch.tensor([-745., -744.5, -740., -720.], dtype=torch.float64))",
    "torch.nn.functional.softplus(torch.tensor([-103.9, -103., -95., -87.3]))",
    *(f"torch.i0(torch.tensor([88.75, 89., -90., 1e30, float('-inf')], dtype=torch.{d}))"
      for d in ("float32", "bfloat16", "float16")),
    # hardtanh's result is laid out as a clone of its input (a dense input's
    # strides kept, a size-1 dimension's too), not by the element-wise rule.
    *(f"torch.nn.functional.hardtanh(torch.arange({n}.).as_strided({size}, {stride}){cast})"
      for n, size, stride in ((5, (1, 5), (1, 1)), (20, (2, 1, 5), (5, 3, 1)), (10, (1, 5), (7, 2)),
                              (5, (1, 5), (0, 1)))
      for cast in ("", ".int()", " * torch.ones(1, requires_grad=True)")),
]

reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
