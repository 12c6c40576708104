"""A fixed-seed generated comparison with upstream of the dtype rule layer
and group normalisation share for their input, weight and bias
(norm_dtypes_programs.py): on the CPU the first of the weight and bias given
decides whether the dtypes are mixed; mixed, each one given must be float32
(else "expect parameter to have scalar type of Float") and the input half
or bfloat16 (else "all inputs must share same datatype"), which keeps
float32 statistics; unmixed, the input must be floating (the kernel's
refusal) and each one given of its dtype ("expected scalar type ... but
found ..."). Shapes are checked before dtypes. On the meta device layer
normalisation reads no dtype of the weight and bias.

Each call must give upstream's result (dtype, shape, strides, values within
a few units in the last place of its dtype) or raise an exception of
upstream's type, with upstream's message where it is one of the rule's."""
import math

import pytest

from conftest import described_on_both
from norm_dtypes_programs import programs
from program_draws import REFUSED_BY_NAME, family_count, values_close

SEED, COUNT = 20261217, family_count(600)
LABELS, PROGRAMS = zip(*programs(SEED, COUNT))
TOLERANCE = {"torch.float64": 1e-12, "torch.float32": 1e-5, "torch.bfloat16": 2 ** -7, "torch.float16": 2 ** -10}
RULE_MESSAGES = ("mixed dtype", "expected scalar type", "mean(): could not infer", "not implemented for")


@pytest.fixture(scope="module")
def answers():
    return described_on_both(PROGRAMS)


def alike(ours, theirs):
    """An exception by its type (and its message where it is the rule's);
    a result by its layout exactly and its values within TOLERANCE."""
    if isinstance(theirs[0], str) or isinstance(ours[0], str):
        return ours[0] == theirs[0] and (not theirs[1].startswith(RULE_MESSAGES) or ours[1] == theirs[1])
    if ours[:5] != theirs[:5] or (ours[5] is None) != (theirs[5] is None):
        return False
    return ours[5] is None or values_close(ours[5], theirs[5], TOLERANCE[theirs[3]])


def test_generated_calls_reach_every_branch_of_the_rule(answers):
    """Results, the kernel's refusal, both mixed-dtype refusals and the
    unmixed mismatch, each often enough."""
    theirs = answers[1]
    results = sum(not isinstance(t[0], str) for t in theirs)
    messages = [t[1] for t in theirs if isinstance(t[0], str)]
    assert results > COUNT // 4
    for head in RULE_MESSAGES[:2] + ("mixed dtype (CPU): all", "mixed dtype (CPU): expect"):
        assert sum(m.startswith(head) for m in messages) > COUNT // 60, head


@pytest.mark.parametrize("index", [pytest.param(i, id=f"{i}-{label}") for i, label in enumerate(LABELS)])
def test_generated_norm_call_matches_upstream(answers, index):
    ours, theirs = answers[0][index], answers[1][index]
    if isinstance(ours[0], str) and any(w in ours[1] for w in REFUSED_BY_NAME):
        pytest.skip("refused by name: " + ours[1][:80])
    assert alike(ours, theirs), f"{PROGRAMS[index]}\nours:     {ours}\nupstream: {theirs}"
