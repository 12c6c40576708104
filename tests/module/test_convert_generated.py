"""A fixed-seed generated comparison with upstream of dtype conversion and
tensor construction (convert_programs.py): Tensor.to / type / type_as and
the dtype shorthands across all pairs of twelve dtypes, at the rounding,
overflow and subnormal edges of the narrower floats, integer limits, -0.0
and NaNs; clone, contiguous and to by memory format over transposed,
stepped, expanded, permuted and channels-last operands; torch.tensor,
as_tensor and asarray of nested Python data (type inference, integers
beyond int64, ragged and empty lists, zero-dimensional tensors inside
lists) and of tensors; arange, linspace, logspace, full, the _like
factories, eye, tril_indices, triu_indices and scalar_tensor.

Each program runs on both sides; the result must carry upstream's dtype,
shape, strides and values bit for bit (NaN payloads aside: they are seen
through float.hex, which shows none), be the same object as its operand
and share its storage where upstream's does, raise the same warnings'
types, or upstream's exception type, and give upstream's gradients. Names
and overloads our tables do not list refuse by name and are counted apart."""
import pytest

from conftest import generated_comparison, reproducer_comparison
from convert_programs import programs, script
from program_draws import call_line, family_count, size1_strides_only

SEED, COUNT = 20261214, family_count(600)
PROGRAMS = programs(SEED, COUNT)
# This system's wording for a name, an overload or an operator key its tables
# do not serve, and for a dtype an operator is not served in.
REFUSED_BY_NAME = ("not implemented in torch._C shim", "no matching overload in torch._C shim",
                   "dtype not storable by the ondrel backend in torch._C shim", "held as a pair of real tensors",
                   "torch._C shim implements this only for")


def classify(mine, want):
    """equal | both-refuse | refused-by-name | size1-strides | different."""
    head, their_head = mine[0], want[0]
    if head[0] in ("exc", "harness") and any(w in head[2] for w in REFUSED_BY_NAME):
        return "refused-by-name"
    if isinstance(mine[2], list) and mine[2][:1] == ["exc"] and any(w in mine[2][2] for w in REFUSED_BY_NAME):
        return "refused-by-name"
    if head[0] == "exc" or their_head[0] == "exc":
        return "both-refuse" if head[:2] == their_head[:2] else "different"
    if head[0] == "harness":
        return "different"
    if mine == want:
        return "equal"
    return "size1-strides" if mine[1:] == want[1:] and size1_strides_only(head, their_head) else "different"


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_conversion_matches_upstream) = generated_comparison(
    PROGRAMS, script, lambda p, a, b: classify(a, b),
    ("equal", "both-refuse", "refused-by-name", "size1-strides"),
    COUNT // 2, COUNT // 20,
    lambda p: call_line(p)[6:46])


# The generated calls' differences, shrunk: float64 to float16 rounds through
# float32 (twice) in every conversion, the data door's and the fill's
# included; contiguous refuses preserve_format for a tensor it must copy;
# Tensor.to binds upstream's three forms only (a second dtype, a dtype after
# a tensor, a flag that is not a bool, an unknown keyword are refused);
# type_as takes a tensor; torch.tensor and new_tensor copy a tensor (a
# preserved-format copy, out of the graph); torch.tensor reads a one-element
# tensor inside its data as a number of the tensor's dtype (an integer dtype
# reads it as an index); a number where the data's first path had a list,
# and a list where it had a number, are refused as TypeError; data whose
# first path ends in an empty list holds no element, whatever follows it.
LAYOUTS = ["torch.arange(6.).reshape(2, 3).t()", "torch.arange(12.).reshape(3, 4)[:, ::2]",
           "torch.arange(3.).reshape(3, 1).expand(3, 4)", "torch.ones(0, 3).t()", "torch.arange(3.).reshape(3, 1).t()",
           "torch.arange(24.).reshape(1, 2, 3, 4).contiguous(memory_format=torch.channels_last)",
           "torch.arange(24.).reshape(2, 3, 4).permute(2, 0, 1)"]
HALF_TIE_ABOVE = "torch.tensor([0x3FF0020000000001], dtype=torch.int64).view(torch.float64)"
REPRODUCERS = [
    f"{HALF_TIE_ABOVE}.to(torch.float16)",
    f"{HALF_TIE_ABOVE}.expand(40).half()",
    "torch.tensor([0x40EFFDFFFFFFFFFF], dtype=torch.int64).view(torch.float64).half()",
    "torch.tensor([0x3E60000000000001], dtype=torch.int64).view(torch.float64).half()",
    "torch.tensor([1.0 + 2**-11 + 2**-52, 65519.99], dtype=torch.float16)",
    "torch.full((2,), 1.0 + 2**-11 + 2**-52, dtype=torch.float16)",
    f"torch.zeros(3, dtype=torch.float16).copy_({HALF_TIE_ABOVE}.expand(3))",
    "torch.arange(12.0).reshape(3, 4).t().contiguous(memory_format=torch.preserve_format)",
    "torch.arange(12.0).reshape(3, 4).contiguous(memory_format=torch.preserve_format)",
    "torch.zeros(3).to(torch.int32, torch.int64)",
    "torch.ones(3).to(torch.zeros(2), torch.int32)",
    "torch.ones(3).to(torch.zeros(2, dtype=torch.int8), True, True)",
    "torch.zeros(2).to(torch.bool, copy=5)",
    "torch.zeros(2).to(torch.bool, non_blocking=None)",
    "torch.zeros(3).to(torch.float64, True, True, True)",
    "torch.zeros(3).to('cpu', 'cpu')",
    "torch.zeros(3).to(other=torch.zeros(1))",
    "torch.zeros(3).to(torch.float64, foo=1)",
    "torch.zeros(3).to('cpu', torch.int8, False, True)",
    "torch.zeros(2).type_as(3)",
    "torch.tensor(torch.arange(6.0).reshape(2, 3).t(), dtype=torch.float16)",
    "torch.tensor(torch.arange(6).reshape(1, 6)[:, ::2].expand(2, 3))",
    "torch.tensor(torch.ones(2, requires_grad=True) * 2)",
    "torch.zeros(2, dtype=torch.float64).new_tensor(torch.tensor([5]))",
    "torch.zeros(2).new_tensor(torch.arange(6).reshape(2, 3).t(), dtype=torch.int8)",
    "torch.tensor([torch.tensor(2, dtype=torch.int8), torch.tensor(2, dtype=torch.uint8)])",
    "torch.tensor([torch.tensor(1.5, dtype=torch.float16), 2.5])",
    "torch.tensor([[torch.tensor([7])], [torch.tensor([[8]])]], dtype=torch.float16)",
    "torch.tensor([torch.tensor(True), torch.tensor(300)], dtype=torch.uint8)",
    "torch.tensor([torch.tensor(3.7)], dtype=torch.int32)",
    "torch.tensor([torch.tensor([1, 2]), torch.tensor([3])])",
    "torch.tensor([torch.tensor([0.5]), torch.tensor([1.5, 2.5])])",
    "torch.tensor([[1], 2])",
    "torch.tensor([1.5, [2]])",
    "torch.tensor([[1.5, 2.0], [torch.tensor(1), 2]])",
    "torch.tensor([[], False], dtype=torch.int8)",
    "torch.tensor([[], 3])",
    "torch.tensor(([[]], [1, 2]), dtype=torch.bool)",
    # A conversion into a complex dtype keeps a dense operand's strides and
    # packs any other densely in its own stride order, as a real one does
    # (by every path to it, from real and complex operands, on meta too).
    *(f"torch.view_as_real({convert.format(source.format(layout))})" for layout in LAYOUTS
      for source in ("{}", "{}.half()", "{}.long()", "{}.bool()", "{}.to(torch.complex64)")
      for convert in ("{}.to(torch.complex64)", "{}.type(torch.complex128)", "{}.to(dtype=torch.complex128)",
                      "{}.to(torch.complex64, memory_format=torch.contiguous_format)", "{}.to(torch.complex128, copy=True)")),
    *(f"{layout}.to('meta'){convert}" for layout in LAYOUTS for convert in ("", ".to(torch.complex64)", ".half()")),
]


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
