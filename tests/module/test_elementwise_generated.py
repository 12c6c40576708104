"""A fixed-seed generated comparison with upstream of the element-wise binary
and ternary operators (elementwise_programs.py): add and sub with alpha,
mul, div with its rounding modes, true_divide, floor_divide, remainder,
fmod, pow, float_power, atan2, hypot, copysign, nextafter, the extrema, the
bitwise operators and shifts, the comparisons, the logical operators,
where, lerp, addcmul, addcdiv, clamp and clip with tensor bounds and xlogy;
as functions, methods, Python operators (reflected and augmented ones
too), in-place forms and out= forms; over eleven dtypes, 0-dim, empty and
size-1 shapes, transposed, stepped, expanded and channels-last operands,
broadcasting, Python numbers of every kind (ints beyond 2**63 included),
zero-dimensional tensors of other dtypes, integer limits, NaN and the
infinities, shifts by the bit width and more, integer division by zero,
receivers that cannot hold the result's category or shape, and out=
tensors of other dtypes and shapes.

Each program runs on both sides; the result must carry upstream's dtype,
shape, strides and values (bit for bit, within a few units in the last
place for the operators whose kernels round in an order of their own), hand
back the receiver or out= tensor as upstream does, and give upstream's
gradients; or both sides refuse with the same exception type. Names and
overloads our tables do not list refuse by name and the tape has no
derivative rule for some operators: those are counted apart."""
import math
import random

import pytest

from conftest import generated_comparison, reproducer_comparison
from elementwise_programs import answer_kind, programs, script
from program_draws import NO_RULE, REFUSED_BY_NAME, family_count, values_close

SEED, COUNT = 20261214, family_count(600)
PROGRAMS = programs(SEED, COUNT)
# Operators whose kernels (upstream's or ours) round in an order of their own.
ROUNDED = ("pow", "float_power", "atan2", "hypot", "xlogy", "lerp", "addcmul", "addcdiv", "**")
TOLERANCE = {"torch.float64": 4e-16, "torch.float32": 2.4e-7, "torch.float16": 1e-3, "torch.bfloat16": 8e-3,
             "torch.complex64": 2.4e-7}


def numbers(vals):
    return [float(v) if isinstance(v, str) else v for v in vals]


def same_tensor(a, b, rounded):
    """Two described tensors alike: dtype, shape, strides, and values bit for
    bit or, `rounded`, within the dtype's tolerance. Other results (a
    Python number) exactly."""
    if a[0] in ("py", "seq") or b[0] in ("py", "seq"):
        return a == b
    if a[:3] != b[:3]:
        return False
    if a[3] == b[3] or not rounded:
        return a[3] == b[3]
    return values_close(numbers(a[3]), numbers(b[3]), 4 * TOLERANCE.get(a[0], 0.0))


def size1_strides_only(a, b):
    if a[0] in ("py", "seq") or a[:2] != b[:2] or a[3] != b[3]:
        return False
    keep = [k for k, n in enumerate(a[1]) if n != 1]
    return [a[2][k] for k in keep] == [b[2][k] for k in keep]


def named(r):
    return isinstance(r, list) and r[:1] in (["exc"], ["harness"]) and any(w.lower() in r[2].lower() for w in REFUSED_BY_NAME)


def classify(program, mine, want):
    """equal | both-refuse | refused-by-name | no-rule | size1-strides | different."""
    rounded = any(w in program.splitlines()[-1] for w in ROUNDED)

    def alike(a, b, gradient):
        if same_tensor(a, b, rounded or gradient):
            return "equal"
        return "size1-strides" if not gradient and size1_strides_only(a, b) else "different"

    return answer_kind(mine, want, alike, named, (NO_RULE,))


# Programs whose difference is known and not yet mended (index: why).
NUMBER_FIRST = ("a number on the left of % binds remainder's Scalar_Tensor overload upstream "
                "(torch.remainder(2., t)), which our table does not list: the reflected operator finds no overload "
                "and Python refuses it")
KNOWN = {
    60: NUMBER_FIRST, 531: NUMBER_FIRST,
}


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_elementwise_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify,
    ("equal", "both-refuse", "refused-by-name", "no-rule"),
    COUNT // 3, COUNT // 15,
    lambda p: p.splitlines()[-1][6:46],
    known=KNOWN)


# The generated calls' differences, shrunk: an operand lacking a leading
# dimension does not order the result, so a size-1 dimension of another
# operand keeps the place its stride gives it (functions, operators, where
# and the where gradient alike; upstream's meta results order such a
# dimension otherwise, and keep doing so); a value operand of another dtype
# is copied in its own memory format before the layout is chosen (where's
# too); a subtraction with a bool operand and a bool receiver of another
# number are upstream's refusals; a complex operand meets ints beyond the
# unsigned 64-bit range and real operands of other shapes as upstream's;
# empty results of a broadcast number and of complex pairs are row-major;
# a zero-dimensional lerp weight keeps its gradient, and lerp checks its
# operands' shapes before the dtype its kernel takes; lerp's result of
# operands of one shape is laid out over all three.
T = "torch.arange(6.).reshape(2, 3, 1).transpose(-1, -2)"
ROW = "torch.arange(6.).reshape(6, 1).t()"
C = "torch.tensor([True, False, True]).reshape(1, 3, 1).transpose(-1, -2)"
B8 = "torch.arange(24, dtype=torch.int8).reshape(6, 4).t()[:, ::2]"
Z = "torch.complex(torch.ones(1), torch.full((1,), 2.))"
P4 = "torch.arange(6.).reshape(1, 3, 1, 2).div(7)"
CL4 = f"{P4}.contiguous(memory_format=torch.channels_last)"
M = "torch.arange(4.).reshape(2, 2).div(4)"
REPRODUCERS = [
    f"torch.arange(3.) > {T}",
    f"torch.arange(3.) + {T}",
    f"torch.maximum(torch.arange(3.), {T})",
    f"torch.arange(3, dtype=torch.int32) & {T}.int()",
    f"torch.where(torch.arange(3) > 0, torch.arange(3.), {T})",
    f"torch.where(torch.ones(6, dtype=torch.bool), {ROW}, 2.)",
    f"torch.where(torch.ones(6, dtype=torch.bool), {ROW}, {ROW})",
    f"torch.empty(3, device='meta') * {T}.to('meta')",
    *(f"(lambda a, b: torch.autograd.grad(torch.where({C}, a, b), {w}, torch.ones(1, 1, 3))[0])"
      "(torch.ones(1, 1, 3, requires_grad=True), torch.zeros(1, 1, 3, requires_grad=True))" for w in "ab"),
    f"{B8} + torch.arange(12).reshape(4, 3)",
    f"torch.where({C}, torch.arange(3).reshape(1, 1, 3), torch.arange(6, dtype=torch.int8).reshape(1, 1, 6)[..., ::2])",
    "torch.tensor([True, False]) - torch.tensor([True, True])",
    "torch.tensor([1, 2]) - torch.tensor(True)",
    "torch.tensor([True, False]).sub_(1)",
    "torch.tensor([True, False]).add_(1.5)",
    "torch.tensor([True, False]).mul_(2)",
    "torch.tensor([True, False]).div_(2)",
    f"torch.view_as_real({Z} * 10**20)",
    f"torch.view_as_real({Z} + 2**64)",
    "torch.view_as_real(torch.arange(6.).reshape(2, 1, 3) + torch.complex(torch.ones(2, 1, 1), torch.full((2, 1, 1), 2.)))",
    "torch.tensor(2, dtype=torch.int16) * torch.ones(0, dtype=torch.int16)",
    "torch.tensor(2.) + torch.ones(3, 0)",
    "(torch.ones(3, 0, dtype=torch.int64) * torch.complex(torch.tensor(1.), torch.tensor(2.))).stride()",
    "(lambda a, w: torch.autograd.grad(a.lerp(torch.tensor([0.5, 4., -1.]), w), w, torch.ones(3))[0])"
    "(torch.tensor([1.5, -2., 3.], requires_grad=True), torch.tensor(0.75, requires_grad=True))",
    "torch.ones(4, 3, dtype=torch.int8).lerp_(torch.ones(5, 4, dtype=torch.int8), torch.tensor(1, dtype=torch.int8))",
    "torch.ones(4, 3, dtype=torch.int8).lerp_(torch.ones(2, 4, 3, dtype=torch.int8), 0.5)",
    # lerp's result is laid out over its three operands (a weight of another
    # layout too), as upstream's three-operand rule has it.
    *(f"{a}.lerp({b}, {w})" for a, b, w in (
        (P4, P4, CL4), (P4, CL4, P4), (CL4, P4, "0.25"), (P4, CL4, "0.75"), (M, M, f"{M}.t()"), (f"{M}.t()", M, M),
        (M, f"{M}.t()", "0.25"), ("torch.arange(8.).reshape(2, 4)[:, ::2]", f"{M}.t()", M))),
]



def fused_layout_cases(seed, count):
    """lerp, addcmul and addcdiv of float operands of one shape (the one-pass
    kernel's operands) over drawn layouts: contiguous, transposed,
    channels-last and expanded operands; values exact in every dtype."""
    rng = random.Random(seed)
    cases = []
    for _ in range(count):
        dtype = rng.choice(["float16", "bfloat16", "float32", "float64"])
        shape = rng.choice([(1, 3, 1, 2), (2, 3, 4, 2), (3, 4), (2, 1, 3, 1)])
        n = math.prod(shape)

        def operand(k):
            base = f"(torch.arange({n}.).reshape{shape} / 8 - {0.25 + k}).to(torch.{dtype})"
            kind = rng.choice(["c", "t", "cl", "e"] if len(shape) == 4 else ["c", "t", "e"])
            return {"c": base, "t": f"{base}.transpose(-1, -2).contiguous().transpose(-1, -2)",
                    "cl": f"{base}.contiguous(memory_format=torch.channels_last)",
                    "e": f"{base}[..., :1].expand{shape}"}[kind]
        a, b, w = operand(0), operand(1), operand(3)
        cases.append(rng.choice([f"{a}.lerp({b}, {w})", f"{a}.lerp({b}, 0.75)", f"{a}.addcmul({b}, {w})",
                                 f"{a}.addcmul({b}, {w}, value=0.5)", f"{a}.addcdiv({b}, {w})",
                                 f"{a}.addcmul({b}[..., :1], {w})"]))
    return cases


REPRODUCERS += fused_layout_cases(20261215, 200)

reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
