"""Pooling and padding arguments upstream refuses, one_hot of nothing, padded channels-last layouts, and
half-precision attention on strided and grouped inputs, each against upstream torch."""
import json

import pytest

from conftest import assert_same_as_upstream, run_python

REFUSALS = [
    pytest.param("F.max_pool2d(torch.zeros(1, 1, 7, 7), 3, padding=2, dilation=2)", id="max_pool2d_pad_vs_kernel"),
    pytest.param("F.max_pool2d(torch.zeros(1, 1, 7, 7), (3, 5), padding=(1, 3), dilation=2)", id="max_pool2d_pad_w"),
    pytest.param("F.max_pool2d(torch.zeros(1, 1, 7, 7), 3, padding=(2, 0), dilation=2)", id="max_pool2d_pad_h"),
    pytest.param("F.max_pool2d(torch.zeros(1, 1, 7, 7), 4, padding=3)", id="max_pool2d_effective_kernel"),
    pytest.param("F.max_pool2d(torch.zeros(7, 7), 3, padding=2, dilation=2)", id="max_pool2d_rank_first"),
    pytest.param("F.max_pool2d(torch.arange(49.).view(1, 1, 7, 7), 4, padding=2, dilation=1)", id="max_pool2d_ok"),
    pytest.param("F.pad(torch.zeros(1, 2, 3), [-2, -1, 0, -2], mode='reflect')", id="reflect2d_all_cropped"),
    pytest.param("F.pad(torch.zeros(1, 2, 3), [-2, -1, 0, -2], mode='replicate')", id="replicate2d_all_cropped"),
    pytest.param("F.pad(torch.zeros(1, 1, 3, 3, 3), [-1, -2, -1, -2, -1, -2], mode='reflect')",
                 id="reflect3d_all_cropped"),
    pytest.param("F.pad(torch.zeros(1, 1, 3, 3, 3), [-1, -2, -1, -2, -1, -2], mode='replicate')",
                 id="replicate3d_all_cropped"),
    pytest.param("F.pad(torch.zeros(1, 2, 3), [-1, -2], mode='replicate')", id="replicate1d_cropped"),
    pytest.param("F.pad(torch.zeros(1, 2, 3), [0, 0, -1, -1], mode='replicate')", id="replicate2d_one_cropped"),
    pytest.param("F.pad(torch.zeros(1, 1, 2, 3), [-3, 0, 0, 0], mode='reflect')", id="reflect2d_one_cropped"),
    pytest.param("F.pad(torch.zeros(1, 1, 2, 2, 3), [-2, -1, 0, -2, 0, 0], mode='replicate')",
                 id="replicate3d_two_cropped"),
    pytest.param("F.one_hot(torch.zeros(0, dtype=torch.long), 0)", id="one_hot_empty_zero_classes"),
    pytest.param("F.one_hot(torch.zeros(2, 0, dtype=torch.long), 0)", id="one_hot_empty_2d"),
    pytest.param("F.one_hot(torch.zeros(0, dtype=torch.long), -1)", id="one_hot_empty_inferred"),
    pytest.param("F.one_hot(torch.zeros(0, dtype=torch.long), 3)", id="one_hot_empty_three"),
    pytest.param("F.one_hot(torch.zeros(2, dtype=torch.long), 0)", id="one_hot_zero_classes"),
]


@pytest.mark.parametrize("expr", REFUSALS)
def test_pool_pad_one_hot_arguments_as_upstream(expr):
    assert_same_as_upstream(expr)


LAYOUTS = [
    pytest.param(f"F.pad(torch.arange(252.).view(2, 6, 7, 3).permute(0, 3, 1, 2), {pad!r}, mode={mode!r})",
                 id=f"{mode}_4d_{n}")
    for mode in ("reflect", "replicate", "constant") for n, pad in (("hw", [1, 1, 1, 1]), ("h", [0, 0, 2, 0]))
] + [
    pytest.param(f"F.pad(torch.arange(1008.).view(2, 4, 6, 7, 3).permute(0, 4, 1, 2, 3), [1, 1, 1, 1, 1, 1], "
                 f"mode={mode!r})", id=f"{mode}_5d")
    for mode in ("reflect", "replicate", "constant")
] + [
    pytest.param("F.pad(torch.arange(84.).view(2, 6, 7, 1).permute(0, 3, 1, 2), [1, 1, 1, 1], mode='reflect')",
                 id="reflect_one_channel"),
    pytest.param("F.pad(torch.arange(252.).view(2, 6, 7, 3).permute(0, 3, 1, 2)[:, :, ::2], [1, 2, 1, 0], "
                 "mode='replicate')", id="replicate_strided_channels_last"),
    pytest.param("F.pad(torch.arange(126.).view(6, 7, 3).permute(2, 0, 1), [1, 1, 1, 1], mode='reflect')",
                 id="reflect_3d_input"),
]


@pytest.mark.parametrize("expr", LAYOUTS)
def test_padding_keeps_the_layout(expr):
    assert_same_as_upstream(expr)


ATTENTION = r'''
import json, math, torch
import torch.nn.functional as F
torch.manual_seed(0)
def ulps(out, ref, mantissa):
    worst = 0.0
    for o, r in zip(out.double().flatten().tolist(), ref.flatten().tolist()):
        e = math.frexp(r)[1] if r != 0 else -14
        worst = max(worst, abs(o - r) / 2.0 ** (max(e, -13) - 1 - mantissa))
    return worst
def layouts(b, hq, hk, l, s, e):
    q = torch.randn(b, hq, l, e, dtype=torch.float64)
    k = torch.randn(b, hk, s, e, dtype=torch.float64)
    v = torch.randn(b, hk, s, e, dtype=torch.float64)
    yield "contiguous", q, k, v
    yield "transposed", q.transpose(-1, -2).contiguous().transpose(-1, -2), k.transpose(-1, -2).contiguous().transpose(-1, -2), v
    yield "heads_last", q, k.permute(0, 2, 3, 1).contiguous().permute(0, 3, 1, 2), v.permute(0, 2, 3, 1).contiguous().permute(0, 3, 1, 2)
    yield "expanded", q, k[:1].expand(b, hk, s, e), v[:1].expand(b, hk, s, e)
worst = {}
for dtype, mantissa in ((torch.float16, 10), (torch.bfloat16, 7)):
    for shape in ((2, 4, 2, 5, 7, 16), (1, 6, 3, 9, 4, 8), (2, 2, 1, 3, 33, 64)):
        for name, q, k, v in layouts(*shape):
            qh, kh, vh = (t.to(dtype) for t in (q, k, v))
            for causal in (False, True):
                out = F.scaled_dot_product_attention(qh, kh, vh, is_causal=causal, enable_gqa=True)
                ref = F.scaled_dot_product_attention(qh.double(), kh.double(), vh.double(), is_causal=causal,
                                                     enable_gqa=True)
                key = f"{dtype}-{name}"
                worst[key] = max(worst.get(key, 0.0), ulps(out, ref, mantissa))
print(json.dumps(worst))
'''


def test_half_precision_attention_rounds_once():
    """Float16 and bfloat16 attention over strided, expanded and grouped inputs stays within rounding of a
    float64 reference of the same rounded inputs, on every path."""
    r = run_python(ATTENTION)
    assert r.returncode == 0, r.stderr[-3000:]
    worst = json.loads(r.stdout.strip().splitlines()[-1])
    assert len(worst) == 8
    bad = {k: v for k, v in worst.items() if v > 1.0}
    assert not bad, bad
