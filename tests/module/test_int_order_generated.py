"""A fixed-seed generated comparison with upstream of the narrow and the
unsigned integer dtypes at their edges (int_order_programs.py): ordering,
searching, comparisons with numbers and tensors out of the dtype's range,
selection and indexing, reshuffles and joins of mixed dtypes, construction,
reading values back and printing, over int8, int16 and uint32 mostly (uint8,
int32 and int64 beside them, uint16 and uint64 seldom).

Each program runs on both sides: its result must carry upstream's dtype,
shape, strides and values exactly (or both sides refuse with one exception
type) and leave its first leaf as upstream does. Names our tables do not
list refuse by name, and so does every tensor of uint16 or uint64, which our
tensors do not hold: those are counted apart.

The shrunk reproducers below compare a refusal's message too: where
upstream's kernel for an operator has no uint16, uint32 or uint64 form, ours
refuses by that kernel's name at the point upstream meets it (before the
index values are read, even for nothing to do where upstream's kernel runs
anyway), and computes where upstream takes another road that has one."""
import pytest

from conftest import described_on_both, generated_comparison, reproducer_comparison
from int_bits_programs import classify_answers, script
from int_order_programs import programs
from program_draws import family_count

SEED, COUNT = 20261217, family_count(600)
PROGRAMS = programs(SEED, COUNT)


classify = classify_answers(())


# Differences not mended yet (index: why).
KNOWN = {}

(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ("equal", "both-refuse", "refused-by-name", "undefined-cast"),
    COUNT // 4, COUNT // 40, lambda p: p.splitlines()[-1][4:60], known=KNOWN)


def refused_alike(ours, theirs):
    """A result whole, or a refusal by its type (and by its message where
    upstream names the kernel it lacks)."""
    if isinstance(theirs[0], str) and theirs[0].endswith("Error"):
        assert ours[0] == theirs[0], (ours, theirs)
        if theirs[0] == "NotImplementedError" or theirs[1].startswith("Promotion for"):
            assert ours[1] == theirs[1], (ours, theirs)
    else:
        assert ours == theirs, (ours, theirs)


# The generated programs' differences, shrunk, with the edges of each rule,
# one table per family of operators.
U = "torch.tensor([3, 0, 4294967295]).to(torch.uint32)"
S = "torch.tensor([0, 3, 4294967295]).to(torch.uint32)"
M = "torch.arange(6).to(torch.uint32).reshape(2, 3)"
E = "torch.empty(0, dtype=torch.uint32)"
NONE = "torch.tensor([], dtype=torch.long)"
# gather and the scatters: refused before the positions, not for an empty index
GATHER_SCATTER = [
    f"torch.gather({U}, 0, torch.tensor([0, 2]))", f"torch.gather({U}, 0, torch.tensor([7]))",
    f"torch.gather({U}[0], 0, torch.tensor(0))", f"torch.gather({U}, 0, {NONE})",
    f"{U}.scatter(0, torch.tensor([1]), {U})", f"{U}.scatter(0, torch.tensor([1]), 2**40)",
    f"{U}.clone().scatter_(0, torch.tensor([1]), 5)", f"{U}.scatter(0, {NONE}, 5)",
    *(f"{U}.scatter_reduce(0, torch.tensor([0, 1]), {U}, '{r}'{inc})"
      for r in ("sum", "prod", "mean", "amax", "amin") for inc in ("", ", include_self=False")),
    f"{U}.scatter_reduce(0, torch.tensor([0, 7]), {U}, 'amax')",
    f"{U}.scatter_reduce(0, {NONE}, {E}, 'mean')", f"{U}.scatter_reduce(0, {NONE}, {E}, 'amax', include_self=False)",
]
# index_select, index_add and index_copy: each road's kernel
INDEX_SLICES = [
    f"{U}.index_select(0, torch.tensor([0]))", f"{E}.index_select(0, {NONE})", f"{U}[1].index_select(0, torch.tensor([0]))",
    f"{U}.index_select(0, torch.tensor([7]))", f"{M}.index_select(0, torch.tensor([1]))",
    f"{U}.index_add(0, {NONE}, {E})", f"{U}.index_add(0, torch.tensor([1]), {U}[:1], alpha=2**40)",
    f"{M}.index_add(0, torch.tensor([1]), {M}[:1])", f"{M}.index_add(1, torch.tensor([2]), {M}[:, :1])",
    f"{M}.index_add(0, torch.tensor([5]), {M}[:1])", f"{M}.index_add(0, torch.tensor([1]), {M}[:1], alpha=2)",
    f"{M}.index_add(0, torch.tensor([5]), {M}[:1], alpha=2)", f"{M}.index_add(0, torch.tensor([1], dtype=torch.int32), {M}[:1])",
    f"{M}.index_add(1, torch.tensor([2, 3]), {M}[:, :2], alpha=2)", f"{M}.index_add(1, torch.tensor([3, 2]), {M}[:, :2], alpha=2)",
    f"{M}.index_add(0, {NONE}, {M}[:0])", "torch.empty(2, 0, dtype=torch.uint32).index_add(0, torch.tensor([1]), "
                                           "torch.empty(1, 0, dtype=torch.uint32))",
    f"{U}.index_copy(0, {NONE}, {E})", f"{M}.index_copy(0, torch.tensor([1]), {M}[:1])",
    f"{U}.index_copy(0, torch.tensor([0], dtype=torch.int32), {U}[:1])",
]
# index_put_ (masked_fill's road for one mask and one value, index_put's
# otherwise); masked_select selects without its kernel when nothing is
# selected, masked_scatter never does
INDEX_PUT_MASKED = [
    f"{U}.index_put_((torch.tensor([0]),), torch.tensor(1).to(torch.uint32))",
    f"{U}.index_put_((torch.tensor([0]),), torch.tensor(1).to(torch.uint32), accumulate=True)",
    f"{U}.index_put_((torch.tensor([True, False, True]),), torch.tensor(1).to(torch.uint32))",
    f"{U}.index_put_((torch.tensor([True, False, True]),), torch.tensor(1))",
    f"{U}.index_put_((torch.tensor([True, False, True]),), torch.tensor([1, 2]).to(torch.uint32))",
    f"{U}.index_put_((torch.tensor([0]),), torch.tensor(1))", f"{E}.index_put_(({NONE},), torch.tensor(1).to(torch.uint32))",
    "torch.zeros(3).index_put_((torch.tensor([1, 0, 1], dtype=torch.uint8),), torch.tensor(1.))",
    "torch.zeros(3, dtype=torch.int32).index_put_((torch.tensor([1, 0, 1], dtype=torch.uint8),), torch.tensor([5]))",
    f"{U}.masked_select(torch.tensor([True, False, True]))", f"{U}.masked_select(torch.tensor(True))",
    f"{U}.masked_select(torch.tensor([False, False, False]))", f"{E}.masked_select(torch.tensor(True))",
    f"{U}.masked_scatter(torch.tensor([False, False, False]), {U})", f"{E}.masked_scatter(torch.tensor(True), {E})",
]
# nonzero, where's positions and topk
POSITIONS = [
    f"{U}.nonzero()", f"{E}.nonzero()", f"{U}[0].nonzero()", f"torch.nonzero({U}, as_tuple=True)", f"torch.where({E})",
    f"{U}.topk(1)", f"{U}.topk(0)", "torch.empty(2, 0, dtype=torch.uint32).topk(0)", f"{U}[0].topk(1)", f"{U}.topk(5)",
]
# isin compares pairwise only for few test elements; bucketize's common dtype
SEARCHING = [
    f"torch.isin({U}, {E})", f"torch.isin({E}, {U})", f"torch.isin({U}, torch.arange(10).to(torch.uint32))",
    f"torch.isin({U}, torch.arange(11).to(torch.uint32))", f"torch.isin({U}[0], {U})",
    f"torch.isin(torch.arange(50).to(torch.uint32), torch.arange(16).to(torch.uint32))",
    f"torch.isin(torch.arange(50).to(torch.uint32), torch.arange(17).to(torch.uint32))",
    f"torch.bucketize({U}, {S})", f"torch.bucketize({U}, {E})", f"torch.bucketize({E}, {S})",
    f"torch.bucketize({U}, torch.tensor([1, 5]))", f"torch.bucketize(torch.tensor([1, 5], dtype=torch.int8), {S})",
    f"torch.bucketize(torch.tensor([True]), {S})", f"torch.bucketize({E}, torch.tensor([1]))",
    f"torch.bucketize(torch.tensor(7), {S})", f"torch.bucketize({U}[0], torch.tensor([1, 5], dtype=torch.int8))",
    f"torch.bucketize(2, {S})", f"torch.bucketize(2**64 - 1, {E})", f"torch.bucketize(2.5, {S})",
    f"torch.bucketize({U}, torch.tensor([1.5]))", f"torch.bucketize(torch.tensor([2.5]), {S})",
]
# isin's pairwise comparison takes an element-wise operator's dtype, where a
# zero-dimensional side counts by its category; the sort, the promoted dtype
ISIN_DTYPES = [
    "torch.isin(torch.tensor(0.1, dtype=torch.float64), torch.tensor([0.1], dtype=torch.float32))",
    "torch.isin(torch.tensor([0.1], dtype=torch.float32), torch.tensor(0.1, dtype=torch.float64))",
    "torch.isin(torch.tensor(2**63 - 1), torch.tensor([-1], dtype=torch.int8))",
    "torch.isin(torch.tensor([-1], dtype=torch.int8), torch.tensor(255))",
    "torch.isin(torch.tensor(255, dtype=torch.uint8), torch.tensor([-1], dtype=torch.int8))",
    "torch.isin(torch.tensor(2**63 - 1), torch.arange(-50, 50, dtype=torch.int8))",
    "torch.isin(torch.tensor([255]), torch.tensor([-1], dtype=torch.int8))",
    "torch.isin(torch.tensor(1.5), torch.tensor([1, 2]))", "torch.isin(torch.tensor([1, 2]), torch.tensor(1.0))",
]
# tril and triu, diff's subtraction, histc's range and edges
TRIANGLES_DIFF_HISTC = [
    f"{M}.tril()", f"{M}.triu(1)", "torch.ones(1, 1, dtype=torch.uint32).tril()", "torch.empty(0, 2, dtype=torch.uint32).triu()",
    f"{U}.diff()", f"{U}[:1].diff()", f"{E}.diff()", "torch.empty(0, 3, dtype=torch.uint32).diff()", f"{U}.diff(n=0)",
    f"{U}.diff(n=4)", f"{E}.diff(append={U})",
    f"{U}.histc()", f"{U}[0].histc()", f"{U}.histc(4, 0, 3)", f"{U}.histc(4, 3, 3)", f"{E}.histc()", f"{U}.histc(4, 3, 0)",
]
# flip: the kernel where the walk's innermost dimension is flipped or strided, a copy otherwise
FLIP = [
    f"{U}.flip(0)", f"{M}.flip(0)", f"{M}.flip(1)", f"{M}.flip(0, 1)", f"{M}.t().flip(0)", f"{M}.t().flip(1)",
    "torch.arange(3).to(torch.uint32).reshape(3, 1).flip(0)", "torch.arange(3).to(torch.uint32).reshape(3, 1).flip(1)",
    "torch.arange(12).to(torch.uint32).reshape(2, 6)[:, ::2].flip(0)",
    "torch.arange(12).to(torch.uint32).reshape(3, 4)[:, :2].flip(0)",
    "torch.arange(6).to(torch.uint32).reshape(2, 3, 1).expand(2, 3, 2).flip(0)",
    f"{U}[:1].expand(4).flip(0)", f"{E}.flip(0)", f"{U}[0].flip(0)", f"{U}.flip(())",
]
# equal compares two tensors of one shape in their promoted dtype: a pair
# without one is refused, even with no elements
EQUAL = [
    f"torch.equal({E}, torch.empty(0, dtype=torch.int8))", f"torch.equal({U}, torch.ones(3, dtype=torch.int8))",
    f"torch.equal({U}, torch.ones(2, dtype=torch.int8))", f"torch.equal({U}, torch.ones(3))",
    f"torch.equal({U}[0], torch.tensor(3, dtype=torch.int8))",
]
# bucketize meets a zero-dimensional tensor of the boundaries' kind or a
# lower one in the boundaries' dtype, as an element-wise operator would
BUCKETIZE_ZERO_DIM = [
    "torch.bucketize(torch.tensor(1591490472, dtype=torch.int32), torch.tensor([1], dtype=torch.int8))",
    "torch.bucketize(torch.tensor([1591490472], dtype=torch.int32), torch.tensor([1], dtype=torch.int8))",
    "torch.bucketize(torch.tensor(200, dtype=torch.uint8), torch.tensor([1], dtype=torch.int8))",
    "torch.bucketize(torch.tensor(True), torch.tensor([0, 1, 2]))",
    "torch.bucketize(torch.tensor(16777217), torch.tensor([16777216.0, 16777218.0]))",
    "torch.bucketize(torch.tensor(0.1, dtype=torch.float64), torch.tensor([0.1], dtype=torch.float32), right=True)",
    "torch.bucketize(torch.tensor(16777217.0, dtype=torch.float64), torch.tensor([16777217]))",
]
# index_put_ on masked_fill_'s road reads its one value as a number of any
# dtype, stored in the receiver's (truncated, or refused out of its range)
INDEX_PUT_FILL_VALUE = [
    "torch.zeros(3).index_put_((torch.tensor([True, False, True]),), torch.tensor(1))",
    "torch.zeros(2, 3, dtype=torch.int16).index_put_((torch.tensor([True, False]),), torch.tensor([7.9]))",
    "torch.zeros(3, dtype=torch.int8).index_put_((torch.tensor([True, False, True]),), torch.tensor(300))",
    "torch.zeros(3, dtype=torch.int32).index_put_((torch.tensor([True, False, True]),), torch.tensor(float('nan')))",
    "torch.zeros(3, dtype=torch.bool).index_put_((torch.tensor([True, False, True]),), torch.tensor(0.5))",
    "torch.zeros(3, dtype=torch.uint8).index_put_((torch.tensor([True, False, True]),), torch.tensor(-1, dtype=torch.int16))",
    "torch.zeros(3).index_put_((torch.tensor([True, False, True]),), torch.tensor(1), accumulate=True)",
    "torch.zeros(3).index_put_((torch.tensor([0, 2]),), torch.tensor(1))",
    "torch.zeros(3).index_put_((torch.tensor([True, False, True]),), torch.tensor([1, 2]))",
    # a complex value stores its real part (an imaginary part fits a bool
    # receiver only); off that road its dtype must be the receiver's
    *(f"torch.zeros(3{d}).index_put_((torch.tensor([True, False, True]),), torch.complex(torch.tensor({re}), "
      f"torch.tensor({im})){a})"
      for d, re, im, a in ((", dtype=torch.float32", "1.", "2.", ""), ("", "1.", "0.", ""),
                           (", dtype=torch.bool", "0.", "1.", ""), (", dtype=torch.int32", "3.7", "0.", ""),
                           (", dtype=torch.int8", "300.", "0.", ""), (", dtype=torch.float16", "1e6", "0.", ""),
                           ("", "[1.]", "[0.]", ""), ("", "[1.]", "[0.]", ", accumulate=True"),
                           (", dtype=torch.float64", "1.", "0.", ""))),
    "torch.zeros(3).index_put_((torch.tensor([0, 2]),), torch.complex(torch.tensor(1.), torch.tensor(0.)))",
    # a value that requires grad is read the same way, and receives the
    # gradient of the filled positions in its own dtype
    *(f"(lambda v: (torch.zeros({shape}, dtype=torch.{own}).index_put_(({mask},), v).mul(torch.arange(1., 4.))"
      f".sum().backward(), v.grad)[1])(torch.tensor({value}, dtype=torch.{given}, requires_grad=True))"
      for shape, own, mask, value, given in (
          ("3", "float64", "torch.tensor([True, False, True])", "2.", "float32"),
          ("3", "float32", "torch.tensor([True, False, True])", "[2.]", "float64"),
          ("2, 3", "float16", "torch.tensor([True, False])", "2.", "float32"),
          ("3", "float32", "torch.tensor([False, False, False])", "2.", "float64"))),
    "(lambda a: (torch.zeros(3).index_put_((torch.tensor([True, False, True]),), torch.complex(a, torch.tensor(0.)))"
    ".mul(torch.arange(1., 4.)).sum().backward(), a.grad)[1])(torch.tensor(1., requires_grad=True))",
    "torch.zeros(3, dtype=torch.int64).index_put_((torch.tensor([True, False, True]),), "
    "torch.tensor(2., requires_grad=True))",
    "torch.zeros(3).index_put_((torch.tensor([0]),), torch.tensor(2., dtype=torch.float64, requires_grad=True))",
]
# isin's pairwise comparison flattens the test elements with a view (a
# conversion to the common dtype keeps a dense layout)
ISIN_VIEW = [
    "torch.isin(torch.arange(4), torch.arange(4).reshape(2, 2).t())",
    "torch.isin(torch.arange(4), torch.arange(4, dtype=torch.int32).reshape(2, 2).t())",
    "torch.isin(torch.arange(4.), torch.arange(4).reshape(2, 2).t())",
    "torch.isin(torch.arange(4), torch.arange(2).expand(2, 2))",
    "torch.isin(torch.arange(4), torch.arange(2, dtype=torch.int32).expand(2, 2))",
    "torch.isin(torch.arange(4), torch.arange(12).reshape(2, 6)[:, ::2])",
    "torch.isin(torch.arange(4).reshape(2, 2).t(), torch.arange(2))",
    "torch.isin(torch.arange(4), torch.arange(36, dtype=torch.int32).reshape(6, 6).t())",
]
# a uint16/32/64 tensor beside a tensor of another integer dtype or bool
# has no promoted dtype: upstream's RuntimeError names both, in order
PROMOTION = [
    f"torch.cat([{U}, torch.tensor([1], dtype=torch.int8)])", f"torch.cat([torch.tensor([1], dtype=torch.int8), {U}])",
    f"torch.stack([{U}, torch.ones(3, dtype=torch.int64)])", f"{U} + torch.ones(3, dtype=torch.int8)",
    f"{U} < torch.ones(3, dtype=torch.int16)", f"torch.maximum({U}, torch.ones(3, dtype=torch.uint8))",
    f"{U} * torch.tensor([True, False, True])", f"torch.isin({U}, torch.tensor([1, 2]))",
    f"torch.where(torch.tensor([True, False, True]), {U}, torch.ones(3, dtype=torch.int32))",
    f"torch.isin(torch.tensor([0]), {U}[0])", f"torch.isin(torch.tensor([0]), torch.zeros(20).to(torch.uint32))",
    # isin of no elements answers before the dtypes meet
    f"torch.isin(torch.empty(0, dtype=torch.long), {U}[0])", f"torch.isin(torch.empty(2, 0, dtype=torch.long), {U})",
    f"torch.isin({E}, torch.tensor([0]))", "torch.isin(torch.empty(0, 3), torch.tensor([1]), invert=True)",
    f"{U} + torch.ones(3)", f"{U} + torch.tensor(1)", f"{U}.diff(prepend=torch.tensor([1]))",
    f"{U}.diff(append=torch.tensor([1], dtype=torch.int16))",
]
# Tensor.index_put_ and torch.index_put_ take a tuple or list of tensors
# only (None, with masks or long indices, accumulating or not, is a
# TypeError, as is a bare tensor or a flag that is not a bool); the operator
# itself, under torch.ops, takes None for a whole dimension
INDEX_PUT_TUPLE = [
    *(f"torch.zeros(2, 2).index_put_({i}, torch.tensor(1.){a})"
      for i in ("(None, torch.tensor([True, False]))", "(None, torch.tensor([0]))", "(torch.tensor([0]), None)",
                "[None, torch.tensor([0])]", "(torch.tensor([True, False]), None)", "(None,)", "torch.tensor([0])",
                "iter([torch.tensor([0])])", "[torch.tensor([0])]", "(torch.tensor([0]), 1.5)")
      for a in ("", ", accumulate=True")),
    "torch.index_put_(torch.zeros(2, 2), (None, torch.tensor([0])), torch.tensor(1.), True)",
    "torch.index_put_(torch.zeros(2, 2), indices=(torch.tensor([0]), None), values=torch.tensor(1.))",
    "torch.index_put_(torch.zeros(2, 2), torch.tensor([0]), torch.tensor(1.))",
    "torch.zeros(2, 2).index_put_((torch.tensor([0]),), torch.tensor(1.), None)",
    "torch.zeros(2, 2).index_put_((torch.tensor([0]),), torch.tensor(1.), accumulate=None)",
    "torch.ops.aten.index_put_(torch.zeros(2, 2), (None, torch.tensor([0])), torch.tensor(1.))",
    "torch.ops.aten.index_put_.default(torch.zeros(2, 2), [None, torch.tensor([True, False])], torch.tensor(1.), True)",
]
REPRODUCERS = [*GATHER_SCATTER, *INDEX_SLICES, *INDEX_PUT_MASKED, *POSITIONS, *SEARCHING, *ISIN_DTYPES,
               *TRIANGLES_DIFF_HISTC, *FLIP, *EQUAL, *BUCKETIZE_ZERO_DIM, *INDEX_PUT_FILL_VALUE, *ISIN_VIEW, *PROMOTION,
               *INDEX_PUT_TUPLE]
reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS, refused_alike)

# Shrunk differences not mended yet (expression: why).
KNOWN_REPRODUCERS = {
    "torch.zeros(3, dtype=torch.int64).index_put_((torch.tensor([True, False, True]),), "
    "torch.tensor(2., requires_grad=True)).requires_grad":
        "upstream marks an integer receiver filled by a value that requires grad as requiring grad itself; "
        "ours leaves an integer tensor out of the tape",
}


@pytest.mark.parametrize("expr", [pytest.param(e, marks=pytest.mark.xfail(strict=True, reason=why))
                                  for e, why in KNOWN_REPRODUCERS.items()])
def test_known_reproducer_differs_from_upstream(expr):
    ours, theirs = described_on_both([expr])
    refused_alike(ours[0], theirs[0])
