"""Seeded random draws against upstream, value for value.

The expected answers come from tests/module/fixtures/random_upstream.json
(tools/gen_random_fixture.py, run under upstream torch). Most cases draw
once more from the stream after the call under test, so the number of draws
each call takes is compared as well as its values.
"""
import pytest

from oracle_cases import load, run_ours, ulp_close

FIXTURE = load("random_upstream.json")

# Upstream's x86 kernel for float32 normals of 16 or more contiguous elements
# uses its own vectorised log and sin/cos approximations; here the platform's
# vector log, cos and sin are used.
# The draws and their order are the same, the values agree to a few units in
# the last place; everything after them in the stream is bit-identical.
BLOCK_F32_NORMAL = ("torch.randn(16)", "torch.randn(17)", "torch.randn(4, 8)", "torch.empty(20).normal_(",
                    "torch.normal(torch.zeros(20), 2.0)")

# Where this module answers differently on purpose: (exception type, words).
OWN = {
    "torch.Generator(device='mps')": ("NotImplementedError", "only cpu generators exist here"),
    "torch.empty(3, dtype=torch.int64).normal_()": ("NotImplementedError", "upstream dispatches this op over floating"),
    "torch.empty(3, dtype=torch.int32).uniform_()": ("NotImplementedError", "upstream dispatches this op over floating"),
    "torch.normal(0.0, 1.0)": ("TypeError", "missing required argument 'size'"),
    # The refusal names the seed and the range.
    "torch.manual_seed(2**64)": ("RuntimeError", "18446744073709551616 is outside the inclusive range"),
    "torch.manual_seed(-2**63 - 1)": ("RuntimeError", "-9223372036854775809 is outside the inclusive range"),
    # A NaN weight is reported as what it is (upstream's check reads it as negative).
    "torch.multinomial(torch.tensor([1.0, float('nan')]), 2, True)": ("RuntimeError",
                                                                      "probability entry = infinity or NaN"),
}
# Same exception type as upstream, the wording of this module.
TYPE_ONLY = {"torch.rand(-1)", "torch.randn(2, -3)", "torch.randint(0, 10, (-2,))"}
# Parts of torch these cases reach that come from other operator families.
PENDING = ("TensorBase.grad_fn", "aten op not implemented in torch._C shim")


@pytest.fixture(scope="module")
def ours():
    return run_ours(FIXTURE)


def close_enough(mine, theirs):
    """The first result of a block-normal case within 8 units in the last place."""
    if isinstance(theirs, list) and isinstance(mine, list) and len(mine) == len(theirs):
        first_mine, first_theirs = ulp_close(mine[0], theirs[0], 8)
        return [first_mine] + mine[1:], [first_theirs] + theirs[1:]
    return ulp_close(mine, theirs, 8)


@pytest.mark.parametrize("case", list(FIXTURE), ids=list(FIXTURE))
def test_matches_upstream(ours, case):
    mine, theirs = ours[case], FIXTURE[case]
    if isinstance(mine, dict) and "error" in mine and any(p in mine["msg"] for p in PENDING):
        pytest.skip("reaches an operator family that is not built yet: " + mine["msg"])
    if case in OWN:
        kind, words = OWN[case]
        assert mine.get("error") == kind and words in mine["msg"], mine
        return
    if case in TYPE_ONLY:
        assert "error" in theirs and mine.get("error") == theirs["error"], (mine, theirs)
        return
    if any(b in case for b in BLOCK_F32_NORMAL):
        mine, theirs = close_enough(mine, theirs)
    assert mine == theirs
