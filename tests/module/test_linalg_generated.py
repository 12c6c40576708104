"""A fixed-seed generated comparison with upstream of the matrix functions
(linalg_programs.py): linalg.qr in every mode over batches (empty batches,
0x0, wide and tall, rank-deficient, near-singular and identity matrices,
column-major, stepped and expanded inputs), its out= pairs
and gradients; the norms at every order over matrices and 2-tuples of dims
with keepdim, dtype= and out=; tril, triu, diag, diagonal and trace over
batches; products of empty batches and 0x0 matrices; and the rest of
torch.linalg and the classic matrix functions on square, singular,
non-square, integer and empty inputs.

Each program runs on both sides; the result and the gradients must carry
upstream's dtype, shape and strides, values within the dtype's rounding
times the matrices' side (exact for integers and bools), or upstream's
exception type, and leave the inputs as they were; a QR's factors also
carry the signs of upstream's zeros. A decomposition whose factors differ
from upstream's (the columns a rank-deficient or near-singular matrix
leaves open, the rounding of values near double's limits) must still be
one: its residuals, which the program computes on both sides, must be as
small; a QR of a matrix holding NaN or an infinity need only carry one in
its factors (where it spreads is the factorisation's own business). Names our tables do
not list refuse by name, and the tape has no derivative rule for some of
the family; those are counted apart. So is a result whose strides differ
from upstream's only at dimensions of size 1."""
import math

import pytest

from conftest import generated_answers, generated_comparison, reproducer_comparison
from linalg_programs import programs, script
from program_draws import call_line, family_count, gradients_kind, refusal_kind, size1_strides_only, values_close

SEED, COUNT = 20261215, family_count(600)
PROGRAMS = programs(SEED, COUNT)

# A relative unit of rounding per dtype, scaled by the matrices' side: the
# two sides' factorisations and sums round in orders of their own.
UNIT = {"torch.float64": 1e-13, "torch.float32": 2e-6, "torch.complex64": 2e-6, "torch.complex128": 1e-13,
        "torch.float16": 1e-3, "torch.bfloat16": 8e-3}


def side(program):
    return int(program.splitlines()[0].split("=")[1])


def floats(xs):
    return [float(x) if isinstance(x, str) else x for x in xs]


def same(ours, theirs, n, gradient=False, zeros=False):
    """Whether one described result (the runner's describe) of ours is
    upstream's (with `zeros`, its zeros' signs too)."""
    if ours is None or theirs is None:
        return ours is theirs
    if ours[0] == "seq" or theirs[0] == "seq":
        return ours[:2] == theirs[:2] and len(ours[2]) == len(theirs[2]) and all(
            same(a, b, n, gradient, zeros) for a, b in zip(ours[2], theirs[2]))
    if ours[0] == "py" or theirs[0] == "py" or ours[:3] != theirs[:3]:
        return ours == theirs
    if ours[0] not in UNIT or ours[3] is None:
        return ours[3] == theirs[3]
    rel = UNIT[ours[0]] * (n + 1) * (10 if gradient else 1)
    return values_close(floats(ours[3]), floats(theirs[3]), rel, rel, gradient) and (
        not zeros or same_zeros(ours[3], theirs[3]))


def same_zeros(xs, ys):
    """Zeros on both sides carry the same sign (the values as the runner's repr strings)."""
    return all(x == y for x, y in zip(xs, ys) if x in ("0.0", "-0.0") and y in ("0.0", "-0.0"))


def layout_only(a, b):
    """Two described results alike but for their values (dtype, shape and strides)."""
    if not (isinstance(a, list) and isinstance(b, list)) or len(a) != len(b) or a[:1] != b[:1]:
        return False
    if a[0] == "seq":
        return a[:2] == b[:2] and all(layout_only(x, y) for x, y in zip(a[2], b[2]))
    if a[0] == "py":
        return a == b
    return a[:3] == b[:3]


def residuals_small(checks, dtype, n):
    return checks is not None and all(
        math.isfinite(c) and c <= 1e3 * UNIT.get(dtype, 1e-13) * (n + 1) for c in checks)


def first_dtype(head):
    while head and head[0] == "seq":
        head = head[2][-1] if head[2] else None
    return head[0] if head else None


def classify(program, mine, want):
    """equal | factors-differ | both-refuse | refused-by-name | no-rule | size1-strides | different."""
    (head, grads, kept, checks), (their_head, their_grads, _, their_checks) = mine, want
    n = side(program)
    kind = refusal_kind(head, their_head, kept)
    if kind:
        return kind
    if (checks is None) != (their_checks is None):
        return "different"
    if checks is not None and not residuals_small(checks, first_dtype(head), n) and residuals_small(
            their_checks, first_dtype(their_head), n):
        return "different"
    # A QR's factors carry the signs of upstream's zeros; a product's zeros
    # (alpha=0 and the like) take their signs from the kernel a call reaches.
    if not same(head, their_head, n, zeros="= tuple(torch.linalg.qr(" in program):
        if checks is not None and layout_only(head, their_head) and grads is None:
            return "factors-differ"
        return "size1-strides" if size1_strides_only(head, their_head, lambda a, b: same(a, b, n)) else "different"
    return gradients_kind(grads, their_grads, lambda a, b: same(a, b, n, True),
                          lambda a, b: size1_strides_only(a, b, lambda x, y: same(x, y, n, True)))


# Programs whose difference is known and not yet mended (index: why).
KNOWN = {}


ACCEPTED = ("equal", "factors-differ", "both-refuse", "refused-by-name", "no-rule", "size1-strides")

(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_linalg_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ACCEPTED,
    COUNT // 4, 20,
    lambda p: call_line(p)[6:46],
    known=KNOWN)


# The generated calls' differences, shrunk: linalg.vector_norm (and the
# norms that reach it) reads its dtype= argument before its dims; and the
# signs of linalg.qr's Q, zeros included (a reflection of factor zero leaves
# -0.0 below the diagonal).
SIGNS = "torch.tensor([str(v).startswith('-') for v in torch.linalg.qr({})[0].flatten().tolist()])"
REPRODUCERS = [
    *(SIGNS.format(x) for x in ("torch.eye(3, dtype=torch.float64)", "torch.eye(3, 2), mode='complete'",
                                "torch.zeros(2, 3, 2, dtype=torch.float64)",
                                "torch.tensor([[1., 2.], [1., 3.], [0., 4.]], dtype=torch.float64)")),
    "torch.linalg.vector_norm(torch.ones(3), 2, dim=5, dtype=torch.int64)",
    "torch.linalg.vector_norm(torch.ones(3), 2, dim=7, dtype=torch.complex64)",
    "torch.linalg.vector_norm(torch.ones(3, dtype=torch.float64), 2, dim=5, dtype=torch.float32)",
    "torch.norm(torch.ones(3), p=3, dim=(-2, -1), dtype=torch.int64)",
    "torch.linalg.vector_norm(torch.ones(3, 0, 2), 2, dim=(1, 5), dtype=torch.int64)",
]


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)


# Programs shrunk from the generated ones, run as they are: linalg.qr of
# matrices whose squares underflow or overflow double's range (their
# columns' norms are formed at a scale of their own).
QR = "# n=2\nx = in_x = torch.tensor({}, dtype=torch.float64)\nout = tuple(torch.linalg.qr(x))\n" \
     "checks = residuals(x, out[0], out[1], 'reduced')\n"
SHRUNK = [QR.format(m) for m in ("[[3e-160, 1e-160], [4e-160, 2e-160]]", "[[3e160, 1.0], [4e160, 2.0]]",
                                 "[[2e200, 1e-200], [-3e200, 5e-200]]")]


@pytest.fixture(scope="module")
def shrunk_answers():
    return generated_answers(script(SHRUNK), len(SHRUNK))


@pytest.mark.parametrize("index", range(len(SHRUNK)))
def test_shrunk_program_matches_upstream(shrunk_answers, index):
    ours, theirs = shrunk_answers[0][index], shrunk_answers[1][index]
    kind = classify(SHRUNK[index], ours, theirs)
    assert kind in ACCEPTED, f"{kind}\n{SHRUNK[index]}\nours:     {ours}\nupstream: {theirs}"
