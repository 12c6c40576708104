"""A fixed-seed generated comparison with upstream of the gather, scatter and
index family (index_programs.py): gather, scatter (a source or a value,
reduce='add'/'multiply'), scatter_add, scatter_reduce (sum, prod, mean, amax,
amin, with and without self), index_select, index_add (alpha), index_copy,
index_fill, index_reduce, masked_fill, masked_scatter, masked_select, take,
take_along_dim, put (accumulate), where and nonzero, as functions, methods,
in-place and out= forms, over eleven dtypes, 0-dim, empty and size-1 shapes,
transposed, stepped and expanded inputs and indices, int32 and int64 indices
(and float, bool, int16 and uint8 ones), negative, out-of-range and repeated
indices, mixed dtypes of receiver and source, NaN, and writes whose source
or index is the receiver.

Each program runs on both sides; the result must carry upstream's dtype,
shape, strides and values bit for bit, or upstream's exception type, leave
its inputs as they were (an in-place form: the receiver as upstream leaves
it), and where gradients are asked for, give upstream's gradients. Names and
overloads our tables do not list refuse by name, and the tape has no
derivative rule for some of the family; those are counted apart. So is a
result whose strides differ from upstream's only at dimensions of size 1:
the element-wise layout rule (where) places such a dimension by a rule of
its own."""
import pytest

from conftest import generated_comparison, reproducer_comparison
from index_programs import programs, script
from program_draws import NO_RULE, REFUSED_BY_NAME, call_line, family_count, refusal_kind, size1_strides_only

SEED, COUNT = 20261214, family_count(700)
PROGRAMS = programs(SEED, COUNT)


def classify(mine, want):
    """equal | both-refuse | refused-by-name | no-rule | size1-strides | different."""
    (head, grads, kept), (their_head, their_grads, _) = mine, want
    kind = refusal_kind(head, their_head, kept)
    if kind:
        return kind
    if head != their_head:
        return "size1-strides" if size1_strides_only(head, their_head) and grads == their_grads else "different"
    if isinstance(grads, list) and grads[:1] == ["exc"] and NO_RULE in grads[2]:
        return "no-rule"
    if isinstance(grads, list) and grads[:1] == ["exc"] and any(w in grads[2] for w in REFUSED_BY_NAME):
        return "refused-by-name"
    if isinstance(grads, list) and grads[:1] == ["exc"]:
        return "equal" if grads[:2] == (their_grads or [])[:2] else "different"
    return "equal" if grads == their_grads else "different"


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_index_call_matches_upstream) = generated_comparison(
    PROGRAMS, script, lambda p, a, b: classify(a, b),
    ("equal", "both-refuse", "refused-by-name", "no-rule", "size1-strides"),
    COUNT // 3, COUNT * 2 // 35,
    lambda p: call_line(p)[4:40])


# The generated calls' differences, shrunk: the refusals of positions by
# index_add (IndexError or RuntimeError by rank, dimension, index dtype and
# alpha; none into an empty receiver of two or more dimensions) and by
# index_copy (an empty receiver) and its order of shape checks, a value
# tensor of elements in a Tensor slot, the scatter family's order of checks
# (the dimension first; an empty index writes nothing and checks only src's
# dtype), zero-dimensional operands of scatter and scatter_reduce, the
# position before the value in scatter, index_select's rank before its
# dtype, the row-major results of scatter, index_add and index_copy, and
# scatter_reduce's float accumulation (float32 steps, the mean's sum stored
# in the element type before the division).
REPRODUCERS = [
    "torch.zeros(2, 3).index_add(0, torch.tensor([7]), torch.ones(1, 3))",
    "torch.zeros(2, 3).index_add(1, torch.tensor([-1]), torch.ones(2, 1))",
    "torch.zeros(2, 3).index_add(0, torch.tensor([7], dtype=torch.int32), torch.ones(1, 3))",
    "torch.zeros(2, 3).index_add(0, torch.tensor([7]), torch.ones(1, 3), alpha=2)",
    "torch.zeros(2, 3).index_add(0, torch.tensor([7]), torch.ones(1, 3), alpha=True)",
    "torch.zeros(2, 3).index_add(0, torch.tensor([7]), torch.ones(1, 3), alpha=1.0)",
    "torch.zeros(2, 3, 4).index_add(1, torch.tensor([7]), torch.ones(2, 1, 4))",
    "torch.zeros(5).index_add(0, torch.tensor([7]), torch.ones(1))",
    "torch.zeros(0, 3).index_add(0, torch.tensor([-1, -1]), torch.ones(2, 3))",
    "torch.zeros(3, 0, dtype=torch.int32).index_add(-1, torch.tensor([0, -1, 0]), torch.ones(3, 3, dtype=torch.int32))",
    "torch.zeros(0).index_add(0, torch.tensor([7]), torch.ones(1))",
    "torch.zeros(0, 3).index_copy(0, torch.tensor([5]), torch.ones(1, 3))",
    "torch.zeros(0).index_copy(0, torch.tensor([5]), torch.ones(1))",
    "torch.zeros(1, 6).index_copy_(0, torch.tensor([0]), torch.ones(2, 7))",
    "torch.zeros(2, 3).index_copy_(0, torch.tensor([0]), torch.ones(2, 3))",
    "torch.zeros(3).masked_fill(torch.ones(3, dtype=torch.bool), torch.tensor([1.0]))",
    "torch.nn.functional.leaky_relu(torch.zeros(3), torch.tensor([0.1]))",
    "torch.scatter(torch.zeros(3, 4), -3, torch.tensor([[True]]), 0)",
    "torch.scatter(torch.zeros(2, 3), 5, torch.tensor([[True]]), torch.zeros(1, 1, dtype=torch.float64))",
    "torch.scatter(torch.zeros(2, 3), 0, torch.tensor([[True]]), torch.zeros(1, 1, dtype=torch.float64))",
    "torch.scatter_reduce(torch.zeros(2, 3), 5, torch.tensor([[0]]), torch.zeros(1, 1, dtype=torch.float64), 'sum')",
    "torch.gather(torch.zeros(2, 3), 5, torch.tensor([[True]]))",
    "torch.scatter(torch.zeros(2, 3), 0, torch.zeros(0, 5, dtype=torch.int16), torch.zeros(0, 3))",
    "torch.scatter(torch.zeros(2, 3), 0, torch.zeros(0, 3), 1.0)",
    "torch.scatter(torch.zeros(2, 3), 0, torch.zeros(0, 3, dtype=torch.long), torch.zeros(0, 3, dtype=torch.float64))",
    "torch.scatter_reduce(torch.zeros(2, 3), 0, torch.zeros(0, 5, dtype=torch.int16), torch.zeros(0, 4), 'amax')",
    "torch.scatter(torch.zeros(0, dtype=torch.uint8), 0, torch.tensor([], dtype=torch.long), 300)",
    "torch.scatter(torch.zeros(3, dtype=torch.uint8), 0, torch.tensor([7]), 300)",
    "torch.scatter(torch.zeros(3, dtype=torch.uint8), 0, torch.tensor([1]), 300)",
    "torch.scatter(torch.tensor(1.0), 0, torch.tensor([0]), torch.tensor(2.0))",
    "torch.scatter_reduce(torch.tensor(5.0), 0, torch.tensor([0, 0]), torch.tensor([2.0, 3.0]), 'sum')",
    "torch.scatter_reduce(torch.tensor(5.0), 0, torch.tensor([0]), torch.tensor(2.0), 'amax', include_self=False)",
    "torch.scatter_reduce(torch.tensor([1.0]), 0, torch.tensor(0), torch.tensor(2.0), 'mean', include_self=False)",
    "torch.scatter_reduce(torch.tensor(1.0), 0, torch.tensor([1]), torch.tensor([2.0, 3.0]), 'sum')",
    "torch.scatter_reduce(torch.zeros(3), 0, torch.tensor(0), torch.ones(1), 'prod')",
    "torch.scatter_reduce(torch.zeros(2, dtype=torch.bool), 0, torch.tensor([5]), torch.ones(1, dtype=torch.bool), 'mean')",
    "torch.scatter_reduce(torch.zeros(2, dtype=torch.bool), 0, torch.tensor([5]), torch.ones(1, dtype=torch.bool), 'mean', "
    "include_self=False)",
    "torch.zeros(2, 1, 3, dtype=torch.bool).expand(2, 1, 3).index_select(0, torch.zeros(1, 2, dtype=torch.int16))",
    "torch.zeros(6).reshape(6, 1).t().scatter(0, torch.zeros(1, 6, dtype=torch.long), torch.ones(1, 7))",
    "torch.zeros(8).reshape(2, 4)[:, ::2].index_add(0, torch.tensor([], dtype=torch.long), torch.ones(0, 2))",
    "torch.zeros(8).reshape(2, 4)[:, ::2].index_copy(0, torch.tensor([], dtype=torch.long), torch.ones(0, 2))",
    "torch.zeros(8).reshape(4, 2).t().index_add(0, torch.tensor([], dtype=torch.long), torch.ones(0, 4))",
    "torch.scatter_reduce(torch.tensor([1e8]), 0, torch.tensor([0, 0]), torch.tensor([3.0, 3.0]), 'sum')",
    "torch.scatter_reduce(torch.tensor([1e8]), 0, torch.tensor([0, 0]), torch.tensor([3.0, 3.0]), 'mean')",
    "torch.scatter_reduce(torch.tensor([0.1], dtype=torch.float16), 0, torch.tensor([0, 0]), "
    "torch.tensor([0.7, 0.3], dtype=torch.float16), 'mean')",
]


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
