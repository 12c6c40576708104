"""A fixed-seed generated comparison with upstream of the operators that take
a list of dims (dim_mask_programs.py) over tensors of up to 66 dims, on the
CPU and on the meta device: upstream holds such a list as a mask of 64 bits
and refuses a tensor of more dims wherever it builds one (dims given, some
operators' after an out-of-range dim is refused; sum and mean given
dim=None; flip, squeeze over dims, any and all whatever the dims; over every
dim without keepdim, logsumexp of a tensor with elements and the vector
norms of a one-element tensor), while the same operators otherwise and the
single-dim operators cumsum and softmax take any number of dims. On the meta
device its reductions refuse any tensor of more than 64 dims (the cumulative
sum one of 64), with a message of their own.

The dims are spelled every way upstream's signatures read them (None, ()
and [], an int, a tuple or a list, positionally or by keyword), None and []
for every operator, also where upstream refuses them.

Each call must give upstream's result (dtype, shape, strides, values within
a unit or so in the last place) or raise an exception of upstream's type,
and where either side refuses for the rank, the same refusal."""
import math

import pytest

from conftest import described_on_both, reproducer_comparison
from dim_mask_programs import programs

SEED, COUNT = 20261217, 600
LABELS, PROGRAMS = zip(*programs(SEED, COUNT))


def alike(ours, theirs):
    """Exceptions by type, and a refusal for the rank by its message; results
    by layout exactly and values (none on the meta device) within 4e-16
    relative (sums and roots rounded in an order of their own), NaN where
    upstream has NaN."""
    if isinstance(theirs[0], str) or isinstance(ours[0], str):
        return ours[0] == theirs[0] and (not (for_rank(ours) or for_rank(theirs)) or ours[1] == theirs[1])
    if ours[:5] != theirs[:5] or (ours[5] is None) != (theirs[5] is None):
        return False
    if ours[5] is None:
        return True
    if len(ours[5]) != len(theirs[5]):
        return False
    return all(a == b or (isinstance(a, float) and isinstance(b, float) and (
        math.isclose(a, b, rel_tol=4e-16) or math.isnan(a) and math.isnan(b))) for a, b in zip(ours[5], theirs[5]))


@pytest.fixture(scope="module")
def answers():
    return described_on_both(PROGRAMS)


def for_rank(answer):
    return answer[0] == "RuntimeError" and "up to 64 dims" in answer[1]


def test_generated_calls_reach_both_sides_of_the_mask(answers):
    """Calls upstream refuses for the rank and calls it answers, on the meta
    device too, and both among the calls over every dim (dims left out, None
    or ()) of a one-element tensor past 64 dims."""
    ours, theirs = answers
    refused = [t[1] for t in theirs if for_rank(t)]
    assert COUNT // 10 < len(refused) < COUNT // 2
    assert sum(m.startswith("Received a tensor") for m in refused) > COUNT // 50
    whole = [theirs[i] for i, label in enumerate(LABELS)
             if label.endswith("-ones") and int(label.split("-")[1]) > 64 and label.split("-")[3][0] in "nNe"
             and "k" not in label.split("-")[3]]
    assert sum(map(for_rank, whole)) >= 3 and sum(not for_rank(t) for t in whole) >= 3


@pytest.mark.parametrize("index", [pytest.param(i, id=f"{i}-{label}") for i, label in enumerate(LABELS)])
def test_generated_dim_list_call_matches_upstream(answers, index):
    ours, theirs = answers[0][index], answers[1][index]
    assert alike(ours, theirs), f"{PROGRAMS[index]}\nours:     {ours}\nupstream: {theirs}"


def alike_asserted(ours, theirs):
    assert alike(ours, theirs), (ours, theirs)


# Shrunk differences of the generated calls: an int list whose schema default
# is the empty list takes None for it, positionally and by keyword (amax's
# dim, roll's dims, a pooling's stride), where one without that default
# refuses None as upstream's parser does; a sum over one dim by keyword (or
# through torch.ops) builds the mask as any other.
X = "torch.arange(6.).reshape(2, 3)"
BIG = "torch.arange(1.).reshape([1] * 66)"
REPRODUCERS = [
    f"{X}.amax(None)", f"{X}.amax(dim=None)", f"{X}.amax(None, True)", f"torch.amax({X}, None, keepdim=True)",
    f"torch.amax(torch.tensor(3.), dim=None, keepdim=True)", "torch.amax(torch.empty(0, 3), None)",
    f"{X}.amax(None).sum()", f"{X}.roll(1, None)", f"torch.roll({X}, 1, dims=None)",
    "torch.max_pool2d(torch.arange(16.).reshape(1, 4, 4), 2, None)",
    "torch.max_pool1d(torch.arange(6.).reshape(1, 6), 2, stride=None)",
    "torch.max_pool1d(torch.arange(6.).reshape(1, 6), 2, 1, None)", f"{X}.flip(None)", f"{X}.logsumexp(None)",
    f"{X}.permute(None)", f"torch.ops.aten.amax({X}, None)", f"{X}.amax((0, None))",
    f"{BIG}.sum(dim=-1)", f"{BIG}.sum(dim=0, keepdim=True)", f"torch.ops.aten.sum.dim_IntList({BIG}, -1)",
    f"torch.ops.aten.sum.dim_IntList({BIG}, [-1])", f"{BIG}.sum(-1)",
]
# var and std on the meta device are planned by their handler: any dtype,
# every dim read before a repeat is looked for, a variance with keepdim laid
# out as the result without it viewed back (its root dense)
M = "torch.ones(2, 0, 3, device='meta')"
REPRODUCERS += [
    "torch.var(torch.ones(2, 3, device='meta', dtype=torch.int32), 1)",
    "torch.std(torch.ones(2, 3, device='meta', dtype=torch.bool), 1, keepdim=True)",
    f"torch.var({M}, (0, 2), keepdim=True)", f"torch.var({M}, (0,), keepdim=True)", f"torch.std({M}, (0,), keepdim=True)",
    "torch.std(torch.ones(1, 0, device='meta'), 0, keepdim=True)",
    "torch.var(torch.ones(1, 2, 1, 1, device='meta'), dim=[1, 0, 0, -5], keepdim=True)",
    "torch.var(torch.ones(2, 3, device='meta'), 1, correction=0)", "torch.std(torch.ones(2, 3, device='meta'))",
    "torch.var(torch.ones([1] * 65, device='meta'), 0)",
    # logsumexp too: a float result of an integral input; no dims keep every
    # dim (as the sum it broadcasts against) but of an empty input
    "torch.logsumexp(torch.ones(2, 3, device='meta', dtype=torch.int32), 1)",
    "torch.ones(2, 3, device='meta').logsumexp(())", "torch.ones(0, 3, device='meta').logsumexp(())",
    "torch.ones(0, 3, device='meta').logsumexp((), keepdim=True)", "torch.ones(2, 3, device='meta').logsumexp((0, 0))",
    "torch.ones([1] * 65, device='meta').logsumexp(())",
]
reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS, alike_asserted)
