"""A fixed-seed generated comparison with upstream of complex tensors and
their views (complex_views_programs.py): layouts made by view_as_complex of
transposed, stepped, expanded and narrowed real pairs; the parts and
view_as_real / view_as_complex; in-place writes into views and parts, read
back through the base; promotion of complex with real, integer and bool
operands; conversions and copies between complex and real types;
torch.complex / torch.polar; the conjugate and negative bits; gradients
through complex leaves.

Tensors are compared by dtype, shape, strides, storage offset, the
conjugate and negative bits and their values bit for bit (NaN to NaN),
refusals by exception type, and the categories of the warnings raised. The
magnitude, polar and their gradients go through upstream's own hypot, sin
and cos (its vectorised ones on some processors), so where a program takes
them values may be a few units in the last place of the parts' type off.
A refusal by name where upstream computes (operators taught no complex
representation, the lazy conjugate) is counted apart, as is a derivative
rule the tape lacks."""
import math
import struct

from conftest import generated_comparison, reproducer_comparison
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


KNOWN = {}

(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_complex_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify,
    ("equal", "close", "both-refuse", "refused-by-name", "no-derivative-rule"),
    COUNT // 4, COUNT // 60,
    lambda p: p.splitlines()[-1][6:40],
    known=KNOWN)
