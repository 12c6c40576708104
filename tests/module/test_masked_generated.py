"""A fixed-seed generated comparison with upstream of torch.masked
(masked_programs.py): the masked reductions (sum, prod, mean, amax, amin,
argmax, argmin, median, logsumexp, norm at every order, var and std with
unbiased and correction), the masked softmax, log_softmax, softmin,
normalize, cumsum and cumprod, logaddexp with a mask per operand, a few
MaskedTensor programs, the same written by hand over torch.where and
masked_fill, and torch.where, masked_fill, masked_scatter and
masked_select; with masks all-True, all-False, random and empty along a
lane, broadcast from fewer dims or dims of size 1, of other dtypes and of
shapes that do not fit, in strided layouts; dims as None, ints, negative,
tuples, lists and (), keepdim, dtype=, over every float dtype, integers and
bools, NaN and infinities, and the gradients of float inputs.

Each program runs on both sides; the result and the gradients must carry
upstream's dtype, shape and strides, values exact for integers and bools and
within a few units in the last place for floats, or upstream's exception
type, and leave the inputs as they were. Names and overloads our tables do
not list refuse by name; those are counted apart, as are a derivative rule
the tape does not have and a result whose strides differ from upstream's
only at dimensions of size 1."""
import re

from conftest import generated_comparison, reproducer_comparison
from program_draws import family_count
from masked_programs import programs, script
from reduction_programs import TOLERANCE, classify

SEED, COUNT = 20261215, family_count(600)
PROGRAMS = programs(SEED, COUNT)


def kind(program, ours, theirs):
    """reduction_programs.classify's class; a result computed in a dtype=
    coarser than its input's (and so its gradient) within that dtype's tolerance."""
    to = re.search(r"dtype=torch\.(\w+)", program)
    return classify(ours, theirs, TOLERANCE.get(f"torch.{to.group(1)}", 0.0) if to else 0.0)


# Programs whose difference is known and not yet mended (index: why).
KNOWN = {}


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_masked_call_matches_upstream) = generated_comparison(
    PROGRAMS, script, kind,
    ("equal", "both-refuse", "refused-by-name", "no-rule", "size1-strides"),
    COUNT // 3, 10,
    lambda p: p[p.index("out = "):][6:50],
    known=KNOWN)


# The generated calls' differences, shrunk: softmax and log_softmax of an
# empty input hand back a fresh row-major result, whatever the input's
# strides (expanded, transposed, stepped, permuted), also with dtype=;
# hardtanh and nan_to_num of an empty input keep its strides, as a clone
# does (met beside the masked operators); an int64 fill value given as a
# zero-dim tensor is read exactly, not through a double.
REPRODUCERS = [
    "torch.zeros(1).expand(0).softmax(0)",
    "torch.zeros(1).expand(0).log_softmax(0)",
    "torch.zeros(4, 1).expand(4, 0).t().softmax(0)",
    "torch.zeros(0, 3).t().log_softmax(0)",
    "torch.zeros(3, 0).t().softmax(-1)",
    "torch.zeros(3, 0)[:, ::2].softmax(-1)",
    "torch.zeros(2, 3, 0).permute(2, 0, 1).softmax(1)",
    "torch.zeros(0, 3, dtype=torch.float16).t().softmax(0, dtype=torch.float32)",
    "torch.masked.softmax(torch.zeros(1).expand(0), 0)",
    "torch.masked.log_softmax(torch.zeros(0, 3).t(), 1, mask=torch.zeros(3, 0, dtype=torch.bool))",
    "torch.nn.functional.hardtanh(torch.zeros(0, 3).t())",
    "torch.nn.functional.hardtanh(torch.zeros(1).expand(0))",
    "torch.nn.functional.hardtanh(torch.zeros(4)[::2][:0])",
    "torch.nn.functional.hardtanh(torch.zeros(0, 3, dtype=torch.int32).t())",
    "torch.nn.functional.hardtanh(torch.zeros(2, 3, 0).permute(2, 0, 1), 0.0, 2.0)",
    "torch.zeros(1).expand(0).nan_to_num()",
    "torch.zeros(4)[::2][:0].nan_to_num(posinf=1.0)",
    "torch.zeros(3, dtype=torch.int64).masked_fill(torch.tensor([True, False, True]), torch.tensor(2**53 + 1))",
    "torch.zeros(2, 3, dtype=torch.int64).t().masked_fill(torch.tensor([True, False]), torch.tensor(-2**63 + 1))",
    "torch.zeros(3, dtype=torch.int64).masked_fill(torch.tensor([True, False, True]), torch.tensor(2**63 - 1))",
    "torch.zeros(2, dtype=torch.int8).masked_fill(torch.tensor([True, False]), torch.tensor(-2**63))",
]

reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)

