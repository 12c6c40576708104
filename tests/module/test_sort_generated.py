"""A fixed-seed generated comparison with upstream of sorting and
order-selection calls at their edges (sort_programs): long lanes, stable
sorts of ties, NaN, the infinities and -0.0 in every dtype that sorts,
permuted and stepped inputs, results written into given tensors, the
searches with a sorter, a side and 32-bit answers, histc on its bins'
edges, bincount's weights, running extrema over NaN, unique along a dim,
and the gradients of the sorts and selections.

Each program's result must carry upstream's dtype, shape, strides and
values bit for bit (or, where upstream leaves a choice open, the program's
property), or upstream's exception type, and leave its inputs as they were.
A name or an overload our tables do not serve, and a derivative rule the
tape lacks, are counted apart."""
import pytest

from conftest import described_on_both, generated_comparison, reproducer_comparison
from program_draws import NO_RULE, call_line, family_count
from sort_programs import programs, script
from test_selection_generated import classify as selection_kind

SEED, COUNT = 20261215, family_count(600)
PROGRAMS = programs(SEED, COUNT)


def classify(program, mine, want):
    """equal | both-refuse | refused-by-name | no-rule | different."""
    head = mine[0]
    if head[0] == "exc" and NO_RULE in head[2]:
        return "no-rule"
    return selection_kind(program, mine, want)


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_sort_call_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify,
    ("equal", "both-refuse", "refused-by-name", "no-rule"),
    COUNT // 3, 10,
    lambda p: call_line(p)[4:40])


# The generated calls' differences, shrunk: histc's edges are values of the
# input's dtype, so one it cannot hold (given, or the data's range widened
# by one) is refused, and before an integer dtype is.
REPRODUCERS = [
    "torch.histc(torch.tensor([1.0, 2.0]), 3, 0, 1e39)",
    "torch.histc(torch.tensor([1.0, 2.0], dtype=torch.float16), 3, 0, 65519)",
    "torch.histc(torch.tensor([1.0, 2.0], dtype=torch.bfloat16), 3, -3.39e38, 0)",
    "torch.histc(torch.tensor([65504.0], dtype=torch.float16), 3)",
    "torch.histc(torch.tensor([1, 2], dtype=torch.uint8), 3, -0.5, 2)",
    "torch.histc(torch.tensor([1, 2], dtype=torch.int8), 3, 0, 127.5)",
    "torch.histc(torch.tensor([1, 2], dtype=torch.int64), 3, 0, 1e19)",
    "torch.histc(torch.tensor([255], dtype=torch.uint8), 3)",
    "torch.histc(torch.empty(0, dtype=torch.uint8), 3)",
    "torch.histc(torch.tensor([5], dtype=torch.uint8), 3)",
    "torch.histc(torch.tensor([1.0, 2.0]), 3, 1e39, 1e39)",
]


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)


# The value-and-index results are of one type per name, which calls itself
# torch.return_types.<name> and prints as upstream's does: compared whole
# (type, repr and item types).
RESULT_TYPES = [
    "type(torch.sort(torch.tensor([2.0, 1.0]))).__module__",
    "repr(torch.topk(torch.tensor([2.0, 1.0]), 1))",
    "str(torch.max(torch.tensor([[2.0, 1.0]]), 1))",
    "repr(torch.min(torch.zeros(2, 0), 0))",
    "type(torch.topk(torch.zeros(2, device='meta'), 1)) is type(torch.topk(torch.zeros(2), 1))",
]
# Left: upstream's result types are structure sequences that torch.return_types
# names (torch._C._return_types is a placeholder in the module's table), so a
# result pickled here is not found by name when it is read back.
KNOWN = [
    "__import__('pickle').loads(__import__('pickle').dumps(torch.sort(torch.tensor([2.0, 1.0])))).values",
]


@pytest.fixture(scope="module")
def result_type_answers():
    return described_on_both(RESULT_TYPES + KNOWN)


@pytest.mark.parametrize("index", [
    pytest.param(i, id=e[:60], marks=[pytest.mark.xfail(strict=True, reason="torch.return_types has no member by that name")]
                 if e in KNOWN else [])
    for i, e in enumerate(RESULT_TYPES + KNOWN)])
def test_result_type_is_upstreams(result_type_answers, index):
    assert result_type_answers[0][index] == result_type_answers[1][index]
