"""A fixed-seed generated comparison with upstream of complex tensors and
their views (complex_views_programs.py): layouts made by view_as_complex of
transposed, stepped, expanded and narrowed real pairs; the parts and
view_as_real / view_as_complex; in-place writes into views and parts, read
back through the base, and into receivers that share memory with their
operand; promotion of complex with real, integer and bool operands; conversions and copies between complex and real types;
torch.complex / torch.polar; the conjugate and negative bits; gradients
through complex leaves.

Tensors are compared by dtype, shape, strides, storage offset, the
conjugate and negative bits and their values bit for bit (NaN to NaN),
refusals by exception type, and the categories of the warnings raised. The
magnitude, polar and their gradients go through upstream's own hypot, sin
and cos (its vectorised ones on some processors), so where a program takes
them values may be a few units in the last place of the parts' type off;
upstream fuses a complex product's two terms in its strided and tail loops,
so a product's part may be a unit of its larger term off.
A refusal by name where upstream computes (operators taught no complex
representation, the lazy conjugate) is counted apart, as is a derivative
rule the tape lacks."""
import math
import struct

import pytest

from conftest import generated_comparison, ours_and_oracle_json, reproducer_comparison
from complex_views_programs import programs, script
from program_draws import NO_RULE, REFUSED_BY_NAME, family_count

SEED, COUNT = 20261218, family_count(600)
PROGRAMS = programs(SEED, COUNT)

PART = {"torch.complex64": "f", "torch.float32": "f", "torch.complex128": "d", "torch.float64": "d",
        "torch.complex32": "e", "torch.float16": "e"}
# The transcendental steps whose last bits are upstream's kernel's own.
TRANSCENDENTAL = ("abs(", "polar(", "angle(")
ULPS = 4
# Upstream's complex products round a part as ac - bd or, in its strided and
# tail loops, as a fused ac - (bd) (which elements take which loop follows
# the processor's vector width); here every element takes the first form. The
# two differ by at most a unit of the larger term, bounded by a unit of the
# result's largest finite part (values past 1e30 overflow in either form).
PRODUCT = ("*", "mul")
EPS = {"f": 2.0 ** -23, "d": 2.0 ** -52, "e": 2.0 ** -10}


def ordinal(x, code):
    size = struct.calcsize(code)
    bits = int.from_bytes(struct.pack("<" + code, x), "little")
    sign = 1 << (8 * size - 1)
    return sign - bits if bits & sign else sign + bits


def values_alike(xs, ys, dtype, ulps, products=False):
    if len(xs) != len(ys):
        return False
    code = PART.get(dtype)
    scale = max((abs(y) for y in ys if isinstance(y, float) and abs(y) < 1e30), default=0.0)
    slack = 4 * EPS[code] * scale if products and code else 0.0
    for x, y in zip(xs, ys):
        if isinstance(x, float) and isinstance(y, float) and math.isnan(x) and math.isnan(y):
            continue
        if x == y and (x != 0 or math.copysign(1, x) == math.copysign(1, y)):
            continue
        if not ulps or code is None or not all(isinstance(v, float) and math.isfinite(v) for v in (x, y)):
            return False
        if abs(ordinal(x, code) - ordinal(y, code)) > ulps and abs(x - y) > slack:
            return False
    return True


def alike(a, b, ulps, products=False):
    """Two told results alike: tensors by layout and bits exactly, values
    within `ulps` units of their part's type (and, for `products`, within
    the slack of a fused product)."""
    if isinstance(a, list) and isinstance(b, list) and len(a) == len(b) == 7 and str(a[0]).startswith("torch."):
        return a[:6] == b[:6] and values_alike(a[6], b[6], a[0], ulps, products)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(alike(x, y, ulps, products) for x, y in zip(a, b))
    return a == b


def refused(head):
    return isinstance(head, list) and head[:1] == ["exc"]


def classify(program, ours, theirs):
    """equal | close (within ULPS where the program takes a transcendental
    step, or a product's slack) | both-refuse | refused-by-name | no-derivative-rule |
    different-exception | different-warnings | different."""
    (head, warned), (their_head, their_warned) = ours, theirs
    mine, want = refused(head), refused(their_head)
    if mine and any(w in head[2] for w in REFUSED_BY_NAME):
        return "refused-by-name"
    if mine and NO_RULE in head[2]:
        return "no-derivative-rule"
    if mine or want:
        return "both-refuse" if head[:2] == their_head[:2] else "different-exception"
    if warned != their_warned:
        return "different-warnings"
    if alike(head, their_head, 0):
        return "equal"
    if any(t in program for t in TRANSCENDENTAL + PRODUCT) and alike(
            head, their_head, ULPS, any(t in program for t in PRODUCT)):
        return "close"
    return "different"


# Programs whose difference is known and not yet mended (index: why).
FUSED_PART = ("a gradient part that cancels exactly (2x·y - 2y·x): upstream's tail loop forms it as a fused "
              "ac - (bd), leaving the rounding of bd (7e-14 beside terms of 870), ours as ac - bd, exactly 0; "
              "the bound on the two forms' difference follows the terms, not the result")
KNOWN = {377: FUSED_PART}

(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_complex_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify,
    ("equal", "close", "both-refuse", "refused-by-name", "no-derivative-rule"),
    COUNT // 4, COUNT // 60,
    lambda p: p.splitlines()[-1][6:40],
    known=KNOWN)


# The generated calls' differences, shrunk: the layout of complex products,
# sums, torch.complex, polar and abs (upstream's element-wise rule, the
# dimensions of size 1 included), a gradient built of parts laid out
# row-major, a subtraction with a bool operand refused beside a complex one,
# and a view of a zero-dimensional complex tensor.
Z = "torch.view_as_complex(torch.arange(16.).reshape(1, 4, 2, 2)[0].transpose(0, 1))"
REPRODUCERS = [
    f"({Z} * (2 + 0j)).stride()",
    f"({Z} + {Z}.to(torch.complex128)).stride()",
    f"(torch.arange(8.).reshape(4, 2) - {Z}).stride()",
    f"torch.view_as_real({Z} * torch.complex(torch.tensor([0., 2.]), torch.tensor([1., 0.])).unsqueeze(1))",
    "torch.complex(torch.arange(4.).reshape(1, 4).t(), torch.tensor(1.)).stride()",
    "torch.complex(torch.arange(6.).reshape(3, 2).t(), torch.ones(2, 3)).stride()",
    "torch.polar(torch.ones(3, 2).t(), torch.ones(2, 3)).stride()",
    "torch.view_as_complex(torch.arange(8.).reshape(1, 4, 2).transpose(0, 1)).abs().stride()",
    "torch.view_as_complex(torch.arange(4.).reshape(1, 2, 2)[:, ::2]).abs().stride()",
    "torch.complex(torch.tensor(1.), torch.tensor(2.)).view(-1).stride()",
    "torch.view_as_complex(torch.zeros(2)).view(1, 1).stride()",
    "torch.view_as_real(torch.tensor([True, False]) - torch.complex(torch.ones(2), torch.ones(2)))",
    "torch.view_as_real(torch.complex(torch.ones(2), torch.ones(2)) - True)",
    "torch.view_as_real(torch.sub(torch.complex(torch.ones(2), torch.ones(2)), torch.tensor(False), alpha=2))",
    "torch.view_as_real(torch.complex(torch.ones(2), torch.ones(2)).sub_(torch.tensor([True, False])))",
    "(lambda a, b: [g.stride() for g in torch.autograd.grad(torch.complex(a, b).real.pow(3).sum(), [a, b])])("
    "torch.ones(3, 2, dtype=torch.float64).t().requires_grad_(), "
    "torch.ones(2, 3, dtype=torch.float64).requires_grad_())",
    f"(lambda z: [g.stride() for g in torch.autograd.grad((z * z).imag.sum(), [z])])({Z}.clone().requires_grad_())",
    # an in-place write into a complex tensor from a part of its own memory
    "(lambda b: torch.view_as_real(b[1:].add_(b[:-1])))(torch.complex(torch.arange(4.), torch.ones(4)))",
    "(lambda b: torch.view_as_real(b[:-1].mul_(b[1:])))(torch.complex(torch.arange(4.), torch.ones(4)))",
    "(lambda b: torch.view_as_real(b[1:].copy_(b[:-1])))(torch.complex(torch.arange(4.), torch.ones(4)))",
    "(lambda b: torch.view_as_real(b[:1].add_(b)))(torch.complex(torch.arange(4.), torch.ones(4)).view(2, 2))",
    "torch.view_as_real(torch.view_as_complex(torch.ones(1, 2, 2).expand(2, 2, 2)).mul_(2))",
]
# Strides are told as a tensor, so that the comparison reads them.
REPRODUCERS = [f"torch.tensor({e})" if "stride()" in e else e for e in REPRODUCERS]

reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)


WARNED = """
import json, warnings, torch
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    torch.zeros(2).to(torch.complex32)
print(json.dumps([w.category.__name__ for w in caught]))
"""


@pytest.mark.xfail(strict=True, reason="upstream warns once per process that ComplexHalf support is experimental "
                                       "when it first makes a complex32 tensor; ours does not warn")
def test_first_complex32_tensor_warns_as_upstream():
    ours, theirs = ours_and_oracle_json(WARNED)
    assert ours == theirs
