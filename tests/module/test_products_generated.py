"""A fixed-seed generated comparison with upstream of the products
(product_programs.py): matmul over every pairing of ranks one to four with
broadcast batch dims, mm, bmm, mv, dot, vdot, inner, outer, ger, addmm,
addmv, addr, addbmm and baddbmm (beta and alpha of each kind, beta zero
over NaN and infinity, integer factors with integer tensors), einsum
(diagonals, sums, ellipses, outer products), tensordot, kron, multi_dot,
chain_matmul, vecdot, cross, trace, F.linear and F.bilinear; as functions,
methods, the @ operator, in-place and out= forms (an out of the right
shape, an empty or a wrong one, another dtype, an input as the out); twelve
dtypes, mismatched dtypes, empty inner, outer and batch sizes, transposed,
stepped and expanded operands, and gradients.

Each program runs on both sides; the result must carry upstream's dtype,
shape and strides, its values (exact for integers and bools; for floats
within the dtype's rounding times the length of the sums behind a result
element), or upstream's exception type, leave its inputs as they were, and
give upstream's gradients within the same tolerance. Names and overloads our
tables do not list refuse by name, and the tape has no derivative rule for
some of the family; those are counted apart. So is a result whose strides
differ from upstream's only at dimensions of size 1."""
import pytest

from conftest import generated_comparison, reproducer_comparison
from product_programs import programs, script
from program_draws import family_count, gradient_refusal_kind, refusal_kind, values_close

SEED, COUNT = 20261214, family_count(600)
PROGRAMS = programs(SEED, COUNT)

# A unit of rounding per dtype: upstream's reduced floats sum in float32 and
# round once, so theirs is a unit whatever the length of the sum.
UNIT = {"torch.float64": 2.0 ** -50, "torch.float32": 2.0 ** -21, "torch.complex64": 2.0 ** -21,
        "torch.complex128": 2.0 ** -50, "torch.float16": 2.0 ** -9, "torch.bfloat16": 2.0 ** -6}
REDUCED = ("torch.float16", "torch.bfloat16")


def inner_length(program):
    return int(program.splitlines()[0].split("=")[1])


def tensors_alike(a, b, k, size1=False):
    """Two [dtype, shape, strides, values] descriptions: all but the values
    equal (with `size1`, the strides but at dimensions of size 1), the values
    exact or within the dtype's tolerance for sums of k terms."""
    if a[:2] != b[:2]:
        return False
    if [s for s, n in zip(a[2], a[1]) if n != 1 or not size1] != [s for s, n in zip(b[2], b[1]) if n != 1 or not size1]:
        return False
    if a[0] not in UNIT or a[3] is None:
        return a[3] == b[3]
    rel = UNIT[a[0]] * (1 if a[0] in REDUCED else k + 1)
    xs, ys = [float(x) for x in a[3]], [float(y) for y in b[3]]
    # Absolute room for a sum of k products of drawn values (up to about 8).
    return values_close(xs, ys, rel, rel * 8 * (k + 1))


def alike(a, b, k, size1=False):
    if isinstance(a, list) and a and a[0] == "seq":
        return isinstance(b, list) and b[:2] == a[:2] and len(a[2]) == len(b[2]) and all(
            alike(x, y, k, size1) for x, y in zip(a[2], b[2]))
    if isinstance(a, list) and len(a) == 4 and isinstance(a[0], str) and a[0].startswith("torch."):
        return isinstance(b, list) and len(b) == 4 and tensors_alike(a, b, k, size1)
    if isinstance(a, list) and isinstance(b, list) and a[:1] != ["py"]:
        return len(a) == len(b) and all(alike(x, y, k, size1) for x, y in zip(a, b))
    return a == b


def classify(mine, want, k):
    """equal | both-refuse | refused-by-name | no-rule | size1-strides | different."""
    (head, grads, kept), (their_head, their_grads, _) = mine, want
    kind = refusal_kind(head, their_head, kept)
    if kind:
        return kind
    if not alike(head, their_head, k, True):
        return "different"
    kind = gradient_refusal_kind(grads, their_grads)
    if kind:
        return kind
    if (grads is None or their_grads is None) and grads != their_grads:
        return "different"
    if grads is not None and not alike(grads, their_grads, k, True):
        return "different"
    exact = alike(head, their_head, k) and (grads is None or alike(grads, their_grads, k))
    return "equal" if exact else "size1-strides"


def call_line(program):
    return next(line for line in program.splitlines() if line.startswith(("out =", "r =")))


# Programs whose difference is known and not yet mended (index: why).
KNOWN = {}


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_product_matches_upstream) = generated_comparison(
    PROGRAMS, script, lambda p, a, b: classify(a, b, inner_length(p)),
    ("equal", "both-refuse", "refused-by-name", "no-rule", "size1-strides"),
    COUNT // 3, 30,
    lambda p: call_line(p)[4:44],
    known=KNOWN)


# The generated calls' differences, shrunk: matmul's gradients with a 1-D
# operand (a dot product, a matrix times a vector, a vector times a matrix
# or a batch, a batch times a vector) and those of a matrix, or a batch of
# one, times a larger batch (the batch's gradient the transpose of a
# row-major one); F.linear with a 1-D weight past two dims; bool products
# and batched products of two dtypes (the second's) with no work to do (an
# empty result, an empty inner dimension: addmm's and baddbmm's beta times
# self, refused for a number beta other than zero), after the bias's
# expansion is checked; an empty addmm laid out row-major;
# addmm's alpha of zero in the
# reduced floats (the product is still formed); einsum's layout of a
# product of two (the batch and free labels in the output's order, the
# second operand's first where only that is the output's order; a label one
# operand broadcasts free in the other; with nothing to contract, the
# elementwise product of the operands' views).
G = "(lambda a, b: torch.autograd.grad(a @ b, (a, b), torch.ones((a @ b).shape, dtype=a.dtype))[{}])"
V = "torch.arange({}, dtype=torch.float64).reshape({}).requires_grad_()"
REPRODUCERS = [
    *(G.format(i) + f"({V.format(na, sa)}, {V.format(nb, sb)}{'.transpose(-1, -2)' if t else ''})"
      for i in (0, 1) for na, sa, nb, sb, t in [
          (3, "3", 3, "3", False), (6, "2, 3", 3, "3", False), (3, "3", 15, "5, 3", True), (3, "3", 30, "2, 5, 3", True),
          (3, "3", 30, "2, 3, 5", False), (12, "2, 2, 3", 3, "3", False), (9, "3, 3", 30, "2, 3, 5", False),
          (9, "1, 3, 3", 30, "2, 3, 5", False), (3, "3", 12, "1, 3, 4", False)]
      if i == 1 or not na == 9),
    "F.linear(torch.arange(24.).reshape(2, 3, 4), torch.arange(4.), torch.tensor(1.0))",
    "F.linear(torch.arange(48.).reshape(2, 3, 2, 4), torch.arange(4.), torch.ones(3, 2))",
    "torch.mm(torch.ones(4, 0, dtype=torch.bool), torch.ones(0, 2, dtype=torch.bool))",
    "torch.mm(torch.ones(0, 3, dtype=torch.bool), torch.ones(3, 2, dtype=torch.bool))",
    "torch.bmm(torch.ones(1, 4, 0, dtype=torch.bool), torch.ones(1, 0, 2, dtype=torch.bool))",
    "torch.bmm(torch.ones(0, 4, 2, dtype=torch.bool), torch.ones(0, 2, 2, dtype=torch.bool))",
    "torch.matmul(torch.ones(3, 0, dtype=torch.bool), torch.ones(0, dtype=torch.bool))",
    "torch.matmul(torch.ones(0, dtype=torch.bool), torch.ones(0, 2, dtype=torch.bool))",
    "torch.matmul(torch.ones(3, 0, dtype=torch.bool), torch.ones(2, 0, 4, dtype=torch.bool))",
    "torch.matmul(torch.ones(0, 0, 1, dtype=torch.bool), torch.ones(1, 5, dtype=torch.bool).t().t())",
    "torch.matmul(torch.ones(2, 1, 3, 0, dtype=torch.bool), torch.ones(2, 0, 4, dtype=torch.bool))",
    "torch.bmm(torch.ones(0, 4, 3, dtype=torch.float64), torch.ones(0, 3, 2, dtype=torch.float16))",
    "torch.addmm(torch.ones(1), torch.ones(7, 7), torch.ones(7, 0), beta=2.5, alpha=0)",
    "torch.bmm(torch.ones(2, 4, 0, dtype=torch.float16), torch.ones(2, 0, 2, dtype=torch.float64))",
    "torch.matmul(torch.ones(2, 0, 3, dtype=torch.float64), torch.ones(2, 3, 2, dtype=torch.float16))",
    "torch.matmul(torch.ones(7, 5, dtype=torch.float16), torch.ones(1, 5, 0, dtype=torch.int64))",
    *(f"torch.{f}(torch.tensor([True, False]), torch.ones({b}3, 0, dtype=torch.bool), "
      f"torch.ones({b}0, 2, dtype=torch.bool){beta})" for f, b in (("addmm", ""), ("baddbmm", "2, "))
      for beta in ("", ", beta=0", ", beta=True", ", beta=False", ", beta=2", ", beta=2.5", ", beta=0.0")),
    "torch.addmm(torch.ones(1, 3, dtype=torch.bool), torch.ones(0, 2, dtype=torch.bool), torch.ones(2, 3, dtype=torch.bool))",
    "torch.baddbmm(torch.ones(3, 0, 1, dtype=torch.bool), torch.ones(3, 0, 2, dtype=torch.bool), "
    "torch.ones(3, 2, 1, dtype=torch.bool), alpha=0.5)",
    "torch.addmm(torch.ones(4, 2, dtype=torch.bool), torch.ones(4, 5, dtype=torch.bool), torch.ones(5, 1, dtype=torch.bool))",
    "torch.baddbmm(torch.ones(2, 4, 2, dtype=torch.bool), torch.ones(2, 4, 5, dtype=torch.bool), "
    "torch.ones(2, 5, 1, dtype=torch.bool))",
    *(f"torch.einsum({eq!r}, " + ", ".join(f"torch.arange({n}.).reshape({sh})" for n, sh in ops) + ")"
      for eq, ops in [("ij,jk->ki", [(6, "2, 3"), (12, "3, 4")]), ("ji,jk->ki", [(6, "3, 2"), (12, "3, 4")]),
                      ("bij,bjk->kbi", [(24, "2, 3, 4"), (40, "2, 4, 5")]), ("ij,jkl->ilk", [(6, "2, 3"), (24, "3, 4, 2")]),
                      ("ij,jkl->lki", [(6, "2, 3"), (24, "3, 4, 2")]), ("ijl,jk->kil", [(12, "2, 3, 2"), (12, "3, 4")]),
                      ("bcij,bcjk->cbki", [(48, "2, 2, 3, 4"), (32, "2, 2, 4, 2")]), ("i,k->ki", [(2, "2"), (3, "3")]),
                      # labels one operand broadcasts: free in the other's product, or an elementwise product
                      ("bij,bjk->bik", [(6, "1, 2, 3"), (60, "4, 3, 5")]), ("a...b,b...->a...", [(24, "2, 1, 3, 4"), (20, "4, 5, 1")]),
                      ("...ab,...b->...a", [(30, "5, 1, 2, 3"), (12, "1, 4, 3")]), ("ij,ij->ji", [(2, "2, 1"), (6, "2, 3")]),
                      ("ij,kj->kij", [(2, "2, 1"), (12, "4, 3")]), ("abc,abc->cab", [(6, "2, 1, 3"), (12, "1, 4, 3")]),
                      ("xyz,z->zyx", [(6, "2, 3, 1"), (5, "5")]), ("i...,i...->...i", [(6, "3, 2, 1"), (12, "3, 1, 4")]),
                      ("ij,jk->ik", [(4, "4, 1"), (12, "6, 2")]), ("bi,bi->b", [(3, "1, 3"), (12, "4, 3")])]),
    "(lambda a, b: torch.autograd.grad(torch.einsum('ij,jk->ki', a, b), (a, b), torch.ones(1, 3, dtype=torch.float64))[0])"
    "(torch.arange(12.).double().reshape(3, 4).requires_grad_(), torch.arange(4.).double().reshape(4, 1).requires_grad_())",
    # With no label summed over more than one element in two operands, the
    # elementwise product of the operands viewed along every label (the
    # summed ones after the output's), laid out by the views' strides: a
    # transposed operand's summed dimension of one counts, over two
    # operands or more; the gradients are the sums' expansions.
    *(f"torch.einsum({eq!r}, " + ", ".join(f"torch.arange({n}.).reshape({sh})" for n, sh in ops) + ")"
      for eq, ops in [("ij,jk->ik", [(4, "1, 4).t("), (12, "6, 2")]), ("ij,jk->ik", [(4, "1, 4).t("), (2, "2, 1).t(")]),
                      ("ij,jk->ki", [(4, "1, 4).t("), (12, "2, 6).t(")]), ("jk,ij->ik", [(12, "6, 2"), (4, "1, 4).t(")]),
                      ("bn,anm,bm->ba", [(2, "1, 2).t("), (3, "3, 1, 1"), (2, "1, 2).t(")]),
                      ("ij,jk,kl->il", [(2, "1, 2).t("), (1, "1, 1"), (3, "1, 3")]),
                      ("ij,jk,kl->il", [(6, "2, 3"), (12, "3, 4"), (8, "4, 2")]), ("i,j,k->ijk", [(2, "2"), (3, "3"), (4, "4")]),
                      ("ij,j,jk->ik", [(4, "4, 1"), (5, "5"), (2, "1, 2")])]),
    *(f"(lambda *xs: torch.autograd.grad(torch.einsum({eq!r}, *xs), xs, torch.ones({out})))"
      "(" + ", ".join(f"torch.arange({n}.).reshape({sh}).requires_grad_()" for n, sh in ops) + ")"
      for eq, out, ops in [("ij,jk->ik", "3, 3", [(3, "1, 3).t().detach("), (15, "5, 3")]),
                           ("bn,anm,bm->ba", "2, 3", [(2, "1, 2).t().detach("), (3, "3, 1, 1"), (2, "2, 1")])]),
    *(f"torch.addmm(torch.ones(2, 4, dtype=torch.{d}), torch.full((2, 3), float('nan'), dtype=torch.{d}), "
      f"torch.ones(3, 4, dtype=torch.{d}), alpha={a})" for d in ("float16", "bfloat16") for a in ("0", "False", "0.0")),
]


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
