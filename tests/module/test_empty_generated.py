"""A fixed-seed generated comparison with upstream of tensors with a
dimension of size 0 (empty_programs.py): views, copies and fresh tensors in
each memory format, element-wise functions, methods, in-place and out=
forms, reductions, cat and stack, matrix products and the index family,
over eleven dtypes, 0-dim and size-1 neighbours and transposed, stepped,
expanded, permuted and channels-last operands.

Each program runs on both sides; the result must carry upstream's dtype,
shape, strides, storage offset and values (floats within a few units of
their dtype's last place: the non-empty reductions sum in an order of their
own), or upstream's exception type, and where gradients are asked for,
give upstream's gradients. Names and overloads our tables do not list
refuse by name and the tape has no derivative rule for some operators;
those are counted apart, as is a result whose strides differ from
upstream's only at dimensions of size 1."""

from conftest import generated_comparison, ours_and_oracle_json, reproducer_comparison
from empty_programs import programs, script
from program_draws import family_count, size1_strides_only, values_close

SEED, COUNT = 20261214, family_count(600)
PROGRAMS = programs(SEED, COUNT)
REFUSED_BY_NAME = ("not implemented in torch._C shim", "no matching overload in torch._C shim",
                   "dtype not storable by the ondrel backend in torch._C shim", "held as a pair of real tensors")
NO_RULE = "torch._C tape: no derivative rule for"
REL = {"torch.float16": 2.0 ** -9, "torch.bfloat16": 2.0 ** -6, "torch.float32": 2.0 ** -20,
       "torch.complex64": 2.0 ** -20, "torch.float64": 2.0 ** -48}


def numbers(values):
    """A description's values as numbers (floats and complex parts from their repr)."""
    out = []
    for v in values:
        if isinstance(v, str):
            c = complex(v.replace("inf", "float('inf')").replace("nan", "float('nan')")) if "j" in v else None
            out += [c.real, c.imag] if c is not None else [float(v)]
        else:
            out.append(v)
    return out


def same(a, b):
    """Two descriptions alike: dtype, shape, strides, offset exactly, values within the dtype's tolerance."""
    if not (isinstance(a, list) and isinstance(b, list) and len(a) == len(b)):
        return a == b
    if len(a) == 4 and isinstance(a[0], str) and a[0].startswith("torch."):
        if a[:3] != b[:3] or a[3][0] != b[3][0]:
            return False
        xs, ys = a[3][1], b[3][1]
        if xs is None or ys is None or a[0] not in REL:
            return xs == ys
        return values_close(numbers(xs), numbers(ys), REL[a[0]])
    return all(same(x, y) for x, y in zip(a, b))


def refused_by_name(answer):
    return isinstance(answer, list) and answer[:1] == ["exc"] and any(w in answer[2] for w in REFUSED_BY_NAME)


def classify(mine, want):
    """equal | both-refuse | refused-by-name | no-rule | size1-strides | different."""
    (head, grads), (their_head, their_grads) = mine, want
    if refused_by_name(head):
        return "refused-by-name"
    if head[0] == "exc" or their_head[0] == "exc":
        return "both-refuse" if head[:2] == their_head[:2] else "different"
    if not same(head, their_head):
        return "size1-strides" if size1_strides_only(head, their_head, same) and same(grads, their_grads) \
            else "different"
    if isinstance(grads, list) and grads[:1] == ["exc"]:
        if NO_RULE in grads[2]:
            return "no-rule"
        if refused_by_name(grads):
            return "refused-by-name"
    if grads != their_grads and not same(grads, their_grads):
        return "size1-strides" if size1_strides_only(grads, their_grads, same) else "different"
    return "equal"


# Differences not mended yet (index: why).
KNOWN = {}

(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_empty_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, lambda p, a, b: classify(a, b),
    ("equal", "both-refuse", "refused-by-name", "no-rule", "size1-strides"),
    COUNT // 2, 40,
    lambda p: p.splitlines()[-1][6:40],
    known=KNOWN)


# Sizes whose element count fits 64 unsigned bits while the bytes do not fit
# a signed count (or a row-major stride overflows): refused before any
# allocation, with upstream's words, as are meta views whose element count
# does not fit int64; the last three are computed.
STORAGE_OVERFLOWS = [
    "torch.empty(2**62, dtype=torch.int8, device='meta').unsqueeze(1).expand(2**62, 2)",
    "torch.empty(2**62, dtype=torch.int8, device='meta').as_strided((2**62, 4), (1, 0))",
    "torch.empty(0, device='meta').view(2**62, 4, 0)",
    *(f"torch.{f}({sizes}, device='meta')" for f in ("empty", "zeros", "ones") for sizes in (
        "2**61", "2**62, 2, dtype=torch.int8", "3, 2**62", "2**31, 2**31", "2**60, 4, dtype=torch.float64",
        "0, 2**62, 4")),
    "torch.empty(2**61, 2, 0, dtype=torch.float64, device='meta')", "torch.full((2**62, 2), 1., device='meta')",
    "torch.ops.aten.empty.memory_format([2**62, 2], device='meta')", "torch.empty(2**61)",
    "torch.ones(2).unsqueeze(0).repeat(2**62, 4)", "torch.ones(1).repeat(2**62, 4)",
    "torch.ones(2, device='meta').unsqueeze(0).repeat(2**62, 1)", "torch.empty(2**61, device='meta').unsqueeze(0).repeat(8, 1)",
    "torch.empty(2**63 - 1, dtype=torch.int8, device='meta')", "torch.empty(2**62, 2, 0, device='meta')",
    "torch.empty(0, device='meta').view(2**62, 2, 0)",
]
# Views and repeats of empty tensors with huge sizes whose new strides do not
# fit int64 (upstream's words name its internals here; the type is compared).
STRIDE_OVERFLOWS = [
    *(f"torch.zeros(0{d}).view(2**62, 2, 0){how}" for d in ("", ", device='meta'") for how in (
        ".unsqueeze(0)", "[None]", ".unsqueeze(1)", ".unsqueeze(-1)")),
    *(f"torch.zeros(0).view(2**62, 2, 0).repeat({r})" for r in ("1, 1, 1", "3, 1, 1", "1, 1, 5")),
    "torch.zeros(0).view(2**63 - 1, 1, 0).unsqueeze(0)", "torch.zeros(0, 2**62).repeat(2, 1)",
]
STORAGE_OVERFLOW_WORDS = r'''
import json, warnings
warnings.simplefilter("ignore")
import torch

def words(e):
    try:
        r = eval(e)
    except Exception as x:
        return type(x).__name__ + ": " + str(x).splitlines()[0]
    return [list(r.shape), list(r.stride())]

print(json.dumps([words(e) for e in EXPRS]))
'''


# The generated programs' differences, shrunk: offsets and strides of views
# of empty tensors (a size 0 steps as a size 1 in row-major strides),
# element-wise results of empty operands (fresh and row-major when all
# operands share the result's shape, dense in the operands' order
# otherwise), copies that keep or set a memory format, and nonzero's
# transposed result (strides (1, count), a count of 0 included), and the
# element counts and strides of empty tensors with huge sizes, and a bool
# tensor with a number.
REPRODUCERS = [
    "torch.zeros(2, 0)[1]", "torch.zeros(3, 0, 4)[2]", "torch.zeros(0).expand(2, 0)",
    "torch.zeros(3, 0, 0).unbind(0)[1]", "torch.zeros(5, 0, 5, 5, 4).split(3, -1)[0]", "torch.zeros(2, 0).t().exp()",
    "torch.zeros(2, 0).t() + torch.zeros(2, 0).t()", "torch.zeros(3, 0, 4).permute(2, 0, 1).exp()",
    "torch.zeros(3, 0, 4).permute(2, 0, 1).neg_()", "torch.zeros(3, 0).t().clamp(0, 1)",
    "torch.ones_like(torch.zeros(5, 3, 0).permute(2, 1, 0))",
    "torch.zeros(1, 0, 4, 5).expand(3, 0, 4, 5).clone(memory_format=torch.preserve_format)",
    "torch.zeros(3, 0, 5).transpose(1, 2).to(torch.int32)", "torch.nonzero(torch.zeros(0, 3))",
    "torch.zeros(3, 5, 0).nonzero()",
    # where(condition)'s parts: views of one buffer of one row per dimension
    "[(p.storage_offset(), p.stride()) for p in torch.where(torch.ones(2, 3, 4))]",
    "[(p.storage_offset(), p.stride()) for p in torch.zeros(2, 0, 3).nonzero(as_tuple=True)]",
    "[(p.storage_offset(), p.stride()) for p in torch.where(torch.tensor(5))]",
    "(lambda ps: ps[0].untyped_storage().data_ptr() == ps[1].untyped_storage().data_ptr())(torch.where(torch.eye(3)))",
    # a converting copy to the contiguous format is row-major, an empty one too
    "torch.zeros(3, 0, 5).transpose(1, 2).to(torch.int32, memory_format=torch.contiguous_format)",
    "torch.zeros(2, 0, 4).permute(2, 0, 1).to(torch.float64, memory_format=torch.contiguous_format)",
    "torch.ops.aten._to_copy.default(torch.zeros(4, 1).t(), dtype=torch.int8, memory_format=torch.contiguous_format)",
    # element counts of huge sizes beside a zero: counted in order in 64
    # unsigned bits, after the row-major strides (a zero steps as a one),
    # which must fit int64 (a view's wrap first)
    *(f"torch.zeros(0).{how}({sizes})" for how in ("view", "reshape") for sizes in (
        "2**62, 2, 0", "2**63 - 1, 2, 0", "2**62, 4, 0", "2**32, 2**32, 0", "0, 2**62, 2", "0, 2**62, 4",
        "0, 2**63 - 1, 3", "0, 4, 2**62, 2", "2**62, 4, 0, 2**62, 2")),
    "torch.zeros(0).view(2**62, 2, 0).sum()", "torch.zeros(0).view(2**62, 2, 0).sum(1)",
    "torch.zeros(0).view(2**62, 2, 0).view(-1)", "torch.zeros(0).view(2**62, 2, 0).flatten()",
    *(f"torch.{f}({sizes})" for f in ("empty", "zeros", "ones") for sizes in (
        "2**62, 2, 0", "2**62, 4, 0", "2**63 - 1, 2**63 - 1, 0", "0, 2**62, 2", "0, 2, 2**62", "2, 0, 2**62",
        "0, 2**62, 4, dtype=torch.int8", "2**62, 4, 0, 2**62, 2")),
    "torch.full((0, 2**62, 2), 1.)", "torch.rand(0, 2**62, 2)",
    # fresh tensors whose bytes a signed 64-bit count cannot hold, on the
    # meta device too, and repeats whose result is such a tensor
    *STORAGE_OVERFLOWS, *STRIDE_OVERFLOWS,
    # a bool tensor meets a number as 1/0: beside a bool a sum or a product stays bool
    *(f"{b} {how}" for b in ("torch.zeros(0, dtype=torch.bool)", "torch.tensor([[True, False], [True, True]]).t()")
      for how in ("* True", "* False", "+ True", "* 3", "+ 3", "* 2.5", "/ True", "/ 3", ".mul(True)",
                  ".add(True, alpha=True)", ".add(False, alpha=False)", ".add(2, alpha=3)")),
    "True * torch.tensor([True, False])", "torch.mul(torch.tensor(True), False)",
    "torch.ops.aten.mul.Scalar(torch.tensor([True, False]), True)",
    "torch.ops.aten.add.Scalar(torch.tensor([True, False]), True, alpha=True)",
]


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)


def test_storage_overflow_refusals_carry_upstreams_words():
    ours, theirs = ours_and_oracle_json(STORAGE_OVERFLOW_WORDS.replace("EXPRS", repr(STORAGE_OVERFLOWS)))
    assert ours == theirs
    assert sum("Storage size calculation overflowed" in w for w in theirs) >= 10
