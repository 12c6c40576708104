"""Kernels that once needed many times their result's memory (flip, ...),
compared with upstream on small inputs of every element type: values,
dtype, shape and strides of each result, or the exception type and message."""
import json

import pytest

from conftest import ours_and_oracle_json

DTYPES = ["bool", "uint8", "int8", "int16", "int32", "int64", "float16", "bfloat16", "float32", "float64"]

PROBE = r'''
import json, torch
def describe(f):
    try:
        y = f()
    except Exception as e:
        return ["error", type(e).__name__, str(e).splitlines()[0] if str(e) else ""]
    v = y
    if v.dtype in (torch.float8_e4m3fn, torch.bfloat16, torch.float16):
        v = v.float()
    if v.is_complex():
        v = torch.view_as_real(v)
    if v.dtype in (torch.uint16, torch.uint32):
        v = v.long()
    return [str(y.dtype), list(y.shape), list(y.stride()), repr(v.tolist())]
out = {}
for dt in DTYPES:
    d = getattr(torch, dt)
    def make(*shape):
        n = 1
        for s in shape:
            n *= s
        base = torch.arange(n, dtype=torch.float64).remainder(7).sub(2).reshape(shape)
        if dt == "bool":
            return base.gt(0)
        if dt.startswith("uint"):
            base = base.abs()
        return base.to(d)
    for name, code in CASES:
        out[dt + ":" + name] = describe(lambda: eval(code))
print(json.dumps(out))
'''

FLIP_CASES = [
    ("vector", "make(7).flip(0)"),
    ("empty", "make(0).flip(0)"),
    ("empty_2d", "make(0, 3).flip(1)"),
    ("scalar", "make(1).reshape(()).flip(0)"),
    ("scalar_none", "make(1).reshape(()).flip([])"),
    ("last", "make(3, 4).flip(-1)"),
    ("first", "make(3, 4).flip(0)"),
    ("both", "make(3, 4).flip(0, 1)"),
    ("twice", "make(3, 4).flip(0, -2)"),
    ("none", "make(3, 4).flip([])"),
    ("middle", "make(2, 3, 4).flip(1)"),
    ("outer_inner", "make(2, 3, 4).flip(0, 2)"),
    ("size_one", "make(2, 1, 3).flip(1)"),
    ("transposed", "make(3, 4).t().flip(0)"),
    ("stepped", "make(9, 4)[::2, 1:].flip(0, 1)"),
    ("channels_last", "make(2, 3, 2, 2).contiguous(memory_format=torch.channels_last).flip(1)"),
    ("expanded", "make(3, 1).expand(3, 4).flip(1)"),
]

PAD = "torch.nn.functional.pad"
PAD_CASES = [
    ("left", f"{PAD}(make(5), (3, 0))"),
    ("right_value", f"{PAD}(make(5), (0, 2), value=1)"),
    ("both_float_value", f"{PAD}(make(5), (1, 2), value=2.5)"),
    ("crop", f"{PAD}(make(5), (-1, -2))"),
    ("crop_and_pad", f"{PAD}(make(5), (-2, 3))"),
    ("two_dims", f"{PAD}(make(2, 3), (1, 1, 2, 0))"),
    ("three_dims", f"{PAD}(make(2, 3, 2), (0, 1, 1, 0, 1, 1), value=3)"),
    ("outer_only", f"{PAD}(make(2, 3), (0, 0, 1, 2))"),
    ("zero_pad", f"{PAD}(make(2, 3), (0, 0))"),
    ("empty", f"{PAD}(make(0, 3), (1, 1))"),
    ("empty_grows", f"{PAD}(make(2, 0), (2, 1))"),
    ("transposed", f"{PAD}(make(3, 4).t(), (1, 2, 1, 0))"),
    ("stepped", f"{PAD}(make(9, 4)[::2, 1:], (2, 1))"),
    ("channels_last", f"{PAD}(make(2, 3, 2, 2).contiguous(memory_format=torch.channels_last), (1, 0, 0, 1))"),
    ("expanded", f"{PAD}(make(3, 1).expand(3, 4), (1, 1))"),
    ("over_crop", f"{PAD}(make(3), (-2, -2))"),
]
NONZERO_CASES = [
    ("vector", "make(9).nonzero()"),
    ("matrix", "make(3, 4).nonzero()"),
    ("three_dims", "make(2, 3, 2).nonzero()"),
    ("empty", "make(0, 3).nonzero()"),
    ("none_set", "make(4, 2)[:, 2:].nonzero()"),
    ("scalar_set", "make(4)[0].nonzero()"),
    ("scalar_unset", "make(4)[2].nonzero()"),
    ("transposed", "make(3, 4).t().nonzero()"),
    ("stepped", "make(9, 4)[::2, 1:].nonzero()"),
    ("expanded", "make(3, 1).expand(3, 4).nonzero()"),
    ("signed_zero_nan", "torch.tensor([0.0, -0.0, float('nan'), 1e-30]).nonzero()"),
    ("as_tuple", "torch.stack(make(3, 4).nonzero(as_tuple=True))"),
    ("where_one", "torch.stack(torch.where(make(2, 3)))"),
]
UNIQUE_CASES = [
    ("values", "make(9).unique()"),
    ("matrix", "make(3, 4).unique()"),
    ("inverse", "make(3, 4).unique(return_inverse=True)[1]"),
    ("counts", "make(3, 4).unique(return_counts=True)[1]"),
    ("both", "torch.cat([t.reshape(-1).to(torch.float64) for t in make(2, 5).unique(return_inverse=True, "
             "return_counts=True)])"),
    ("unsorted_flag", "torch.unique(make(7), sorted=False)"),
    ("empty", "make(0, 3).unique()"),
    ("empty_inverse", "make(0, 3).unique(return_inverse=True)[1]"),
    ("scalar", "make(4)[0].unique(return_inverse=True)[1]"),
    ("transposed", "make(3, 4).t().unique(return_inverse=True)[1]"),
    ("stepped", "make(9, 4)[::2, 1:].unique(return_counts=True)[1]"),
    ("extremes", "torch.tensor([-128, 127, 0, -128, 5]).to(make(1).dtype).unique(return_inverse=True)[1]"),
    ("signed_zero_nan", "torch.tensor([0.0, -0.0, float('nan'), 1.0, float('nan')]).unique(return_counts=True)[1]"),
]
TENSOR = "torch.tensor"
D = "dtype=make(1).dtype"
TENSOR_CASES = [
    ("ints", f"{TENSOR}([[1, 2, 0], [3, 4, 5]], {D})"),
    ("bools", f"{TENSOR}([True, False, True], {D})"),
    ("floats", f"{TENSOR}([0.5, -0.0, 2.75, 100.25], {D})"),
    ("mixed", f"{TENSOR}([[1, 2.5], [True, 0]], {D})"),
    ("tuples", f"{TENSOR}(((1, 2), (3, 4)), {D})"),
    ("scalar", f"{TENSOR}(3, {D})"),
    ("empty", f"{TENSOR}([], {D})"),
    ("empty_rows", f"{TENSOR}([[], []], {D})"),
    ("long", f"{TENSOR}([i % 7 for i in range(70001)], {D})[::997]"),
    ("long_nested", f"{TENSOR}([[i % 5, 1] for i in range(40000)], {D})[::1009]"),
    ("large_value", f"{TENSOR}([1, 300], {D})"),
    ("negative", f"{TENSOR}([1, -3], {D})"),
    ("late_overflow", f"{TENSOR}([1] * 40000 + [10 ** 20], {D})"),
    ("big_float", f"{TENSOR}([1e30], {D})"),
    ("inferred", f"{TENSOR}([[1, 2], [3, 4]]).to(make(1).dtype)"),
]


@pytest.mark.parametrize("cases", [pytest.param(FLIP_CASES, id="flip"), pytest.param(PAD_CASES, id="pad"),
                                   pytest.param(NONZERO_CASES, id="nonzero"), pytest.param(UNIQUE_CASES, id="unique"),
                                   pytest.param(TENSOR_CASES, id="tensor_from_data")])
def test_matches_upstream_on_every_element_type(cases):
    code = "DTYPES = %r\nCASES = %r\n" % (DTYPES, cases) + PROBE
    ours, theirs = ours_and_oracle_json(code)
    assert ours.keys() == theirs.keys()
    wrong = {k: (ours[k], theirs[k]) for k in theirs if ours[k] != theirs[k]}
    assert not wrong, json.dumps(wrong, indent=1)[:4000]
