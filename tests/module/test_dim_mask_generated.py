"""A fixed-seed generated comparison with upstream of the operators that take
a list of dims (dim_mask_programs.py) over tensors of up to 66 dims: upstream
holds such a list as a mask of 64 bits and refuses a tensor of more dims
wherever it builds one (a dim or dims given, after an out-of-range single
dim is refused; flip, squeeze over dims, any and all whatever the dims),
while the same operators with no dims or () given and the single-dim
operators cumsum and softmax take any number of dims.

Each call must give upstream's result (dtype, shape, strides, values within
a unit or so in the last place) or raise an exception of upstream's type."""
import math

import pytest

from conftest import described_on_both
from dim_mask_programs import programs

SEED, COUNT = 20261217, 400
LABELS, PROGRAMS = zip(*programs(SEED, COUNT))


def alike(ours, theirs):
    """Exceptions by type; results by layout exactly and values within 4e-16
    relative (sums and roots rounded in an order of their own), NaN where
    upstream has NaN."""
    if isinstance(theirs[0], str) or isinstance(ours[0], str):
        return ours[0] == theirs[0]
    if ours[:5] != theirs[:5] or len(ours[5]) != len(theirs[5]):
        return False
    return all(a == b or (isinstance(a, float) and isinstance(b, float) and (
        math.isclose(a, b, rel_tol=4e-16) or math.isnan(a) and math.isnan(b))) for a, b in zip(ours[5], theirs[5]))


@pytest.fixture(scope="module")
def answers():
    return described_on_both(PROGRAMS)


def test_generated_calls_reach_both_sides_of_the_mask(answers):
    ours, theirs = answers
    refused = sum(1 for t in theirs if t[0] == "RuntimeError" and "64 dims" in t[1])
    assert COUNT // 10 < refused < COUNT // 2


@pytest.mark.parametrize("index", [pytest.param(i, id=f"{i}-{label}") for i, label in enumerate(LABELS)])
def test_generated_dim_list_call_matches_upstream(answers, index):
    ours, theirs = answers[0][index], answers[1][index]
    assert alike(ours, theirs), f"{PROGRAMS[index]}\nours:     {ours}\nupstream: {theirs}"
