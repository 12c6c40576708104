"""A float32 sum that keeps the channels between reduced dims (a
convolution's bias gradient, for one) takes each channel's
elements in row-major order however many channels run side by side: it
agrees bit for bit with the same sum over a copy whose storage is permuted
(which walks the elements one by one in the same order), and with
upstream's values to float32 rounding. The table holds channel counts
that are and are not multiples of eight, planes whose length is and is not
a multiple of eight, and a plane of one element."""
import pytest

from conftest import ours_and_oracle_json

# (shape, reduced dims)
CASES = [
    ((32, 16, 16, 16), (0, 2, 3)),
    ((3, 13, 7, 5), (0, 2, 3)),
    ((2, 9, 1, 3), (0, 2, 3)),
    ((5, 24, 3, 11), (0, 2, 3)),
    ((4, 17, 1, 1), (0, 2, 3)),
    ((7, 8, 33), (0, 2)),
    ((2, 3, 16, 4), (0, 1, 3)),
]

BODY = r'''
import json, torch
out = []
for i, (shape, dims) in enumerate(CASES):
    g = torch.Generator().manual_seed(300 + i)
    x = torch.randn(shape, generator=g) * 1000
    rev = list(range(len(shape)))[::-1]
    y = x.permute(*rev).contiguous().permute(*rev)
    a = x.sum(dims)
    out.append({"same_bits": bool(torch.equal(a, y.sum(dims))), "values": a.double().flatten().tolist()})
print(json.dumps(out))
'''


@pytest.fixture(scope="module")
def answers():
    return ours_and_oracle_json("CASES = " + repr(CASES) + "\n" + BODY)


@pytest.mark.parametrize("i", range(len(CASES)), ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_kept_channel_sums_keep_their_order(answers, i):
    ours, theirs = answers
    assert ours[i]["same_bits"], CASES[i]
    assert ours[i]["values"] == pytest.approx(theirs[i]["values"], rel=1e-5, abs=1e-2), CASES[i]
