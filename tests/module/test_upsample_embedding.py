"""Upsampling and embedding operators against upstream torch (one batched
oracle process): values within the dtype's precision, dtype, shape,
exception type and message.
"""
import json

import pytest

from conftest import run_python
from expr_oracle import upstream_table
from oracle_table import BASE, table_test

PRELUDE = r'''
def R(*shape, dtype="float32", seed=0):
    return values(shape, dtype, seed, scale=3.0)
'''

OURS_OP = r'''
def op(name, *args, **kwargs):
    return torch._C._aten_dispatch("aten.%s.default" % name, *args, **kwargs)
'''
ORACLE_OP = r'''
def op(name, *args, **kwargs):
    return getattr(torch.ops.aten, name).default(*args, **kwargs)
'''

CASES = [
    "op('upsample_nearest2d', R(1, 2, 2, 2), [4, 4])",
    "op('upsample_nearest2d', R(1, 2, 2, 2), [4, 4], 4.0)",
    "op('upsample_nearest2d', R(2, 3, 5, 7), [3, 11])",
    "op('upsample_nearest2d', R(1, 2, 3, 3, dtype='uint8'), [7, 5])",
    "op('upsample_nearest2d', R(1, 2, 3, 3, dtype='bfloat16'), [6, 6])",
    "op('upsample_nearest2d', R(1, 2, 3, 3), [0, 4])",
    # a given scale decides the 1-D source index, even at equal or doubled sizes
    "op('upsample_nearest1d', R(1, 2, 5), [10], 2.1)",
    "op('upsample_nearest1d', R(1, 2, 5), [5], 1.1)",
    "op('upsample_nearest1d', R(1, 2, 5), [10])",
    "op('upsample_nearest2d', R(1, 2, 5, 5), [10, 5], 2.1, 1.1)",
    "op('upsample_nearest2d', R(2, 3, 3), [4, 4])",
    "op('upsample_nearest2d', R(1, 2, 3, 3), [4])",
    "op('upsample_nearest2d', R(1, 2, 3, 3, dtype='int64'), [4, 4])",
    "op('upsample_nearest1d', R(2, 3, 5), [9])",
    "op('upsample_nearest1d', R(2, 3, 5, dtype='uint8'), [12], 2.5)",
    "op('upsample_linear1d', R(2, 3, 5), [9], False)",
    "op('upsample_linear1d', R(2, 3, 5), [9], True)",
    "op('upsample_linear1d', R(2, 3, 5), [5], False)",
    "op('upsample_linear1d', R(2, 3, 5, dtype='float64'), [3], False, 0.7)",
    "op('upsample_linear1d', R(2, 3, 5, dtype='uint8'), [3], False)",
    "op('upsample_bilinear2d', R(1, 1, 2, 2), [4, 4], False)",
    "op('upsample_bilinear2d', R(1, 1, 2, 2), [4, 4], True)",
    "op('upsample_bilinear2d', R(2, 3, 5, 7), [8, 3], False)",
    "op('upsample_bilinear2d', R(2, 3, 5, 7, dtype='float64'), [9, 13], True)",
    "op('upsample_bilinear2d', R(2, 3, 5, 7, dtype='float16'), [9, 13], False)",
    "op('upsample_bilinear2d', R(2, 3, 5, 7), [10, 14], False, 2.0, 2.0)",
    "op('upsample_bicubic2d', R(1, 2, 4, 5), [8, 9], False)",
    "op('upsample_bicubic2d', R(1, 2, 4, 5), [8, 9], True)",
    "op('upsample_bicubic2d', R(1, 2, 4, 5, dtype='float64'), [3, 7], False)",
    "op('upsample_bicubic2d', T([[[[2.0] * 3] * 3]]), [5, 5], False)",
    # strided and channels-last inputs, the half types, NaN, empty batches
    "op('upsample_nearest2d', R(2, 3, 5, 14)[:, :, :, ::2], [9, 11])",
    "op('upsample_nearest1d', R(2, 3, 10, dtype='float16')[:, :, ::2], [7])",
    "op('upsample_linear1d', R(2, 3, 10, dtype='bfloat16')[:, :, ::2], [9], False)",
    "op('upsample_bilinear2d', R(2, 3, 5, 7).contiguous(memory_format=torch.channels_last), [8, 11], False)",
    "op('upsample_bilinear2d', R(2, 3, 7, 5).transpose(2, 3), [9, 13], True)",
    "op('upsample_bilinear2d', R(1, 2, 4, 5, dtype='bfloat16'), [7, 9], True)",
    "op('upsample_bicubic2d', R(1, 2, 4, 5).contiguous(memory_format=torch.channels_last), [7, 9], False)",
    "op('upsample_bicubic2d', R(1, 2, 4, 5, dtype='float16'), [7, 9], True)",
    "op('upsample_bicubic2d', R(1, 2, 4, 5, dtype='bfloat16'), [3, 7], False)",
    "op('upsample_bilinear2d', T([[[[1.0, float('nan')], [float('inf'), 2.0]]]]), [3, 3], False)",
    "op('upsample_nearest2d', T([[[[1.0, float('nan')], [-float('nan'), 2.0]]]], 'float16'), [3, 4])",
    "op('upsample_bilinear2d', R(0, 3, 4, 4), [5, 5], False)",
    "op('upsample_nearest2d', R(0, 3, 4, 4, dtype='uint8'), [5, 5])",
    # embedding
    "op('embedding', R(10, 3), T([[1, 2, 0, 9], [4, 4, 4, 4]], 'int64'))",
    "op('embedding', R(10, 3), T([[1, 2], [3, 7]], 'int32'))",
    "op('embedding', R(10, 3, dtype='float64'), T(3, 'int64'))",
    "op('embedding', R(10, 3), T([1, 2], 'int64'), 0)",
    "op('embedding', R(10, 3), T([1, 10], 'int64'))",
    "op('embedding', R(10, 3), T([-1], 'int64'))",
    "op('embedding', R(10, 3), T([[1, 12], [3, 2]], 'int32').t())",
    "op('embedding', R(10, 3), T([[1, 2], [3, 4]], 'int32').t())",
    "op('embedding', R(10, 3), T([1.0]))",
    "op('embedding', R(10, 3), T([True], 'bool'))",
    "op('embedding', R(10), T([1], 'int64'))",
]

TOL = {"torch.float32": (1e-5, 1e-5), "torch.float64": (1e-12, 1e-12), "torch.float16": (2e-3, 2e-3),
       "torch.bfloat16": (1e-2, 1e-2)}


test_matches_upstream = table_test(PRELUDE, ORACLE_OP, OURS_OP, CASES, TOL)


def test_backward_only_embedding_options_and_uint8_bilinear_are_refused_by_name():
    r = run_python(BASE + PRELUDE + OURS_OP + r'''
out = []
for call in [lambda: op('embedding', R(10, 3), T([1], 'int64'), -1, False, True),
             lambda: op('upsample_bilinear2d', R(1, 1, 2, 2, dtype='uint8'), [4, 4], False),
             lambda: op('upsample_bilinear2d', R(1, 1, 2, 2), [4, 4])]:
    try:
        call()
        out.append("returned")
    except Exception as e:
        out.append([type(e).__name__, str(e)])
print(json.dumps(out))
''')
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert out[0][0] == "NotImplementedError" and "'sparse' only affects the backward pass" in out[0][1]
    assert out[1][0] == "NotImplementedError" and out[1][1].startswith("aten.upsample_bilinear2d.default: a uint8")
    assert out[2][0] == "TypeError"


# F.interpolate with scale factors on 1-D and 2-D inputs; the output sizes of
# 2.1 and 1.1 on a length of 5 are twice and equal to the input's.
INTERPOLATE_ENV = ("import torch.nn.functional as F\n"
                   "x1 = torch.arange(10.).reshape(1, 2, 5)\n"
                   "x2 = torch.arange(40.).reshape(1, 2, 4, 5)\n")
INTERPOLATE_CASES = [
    pytest.param(f"F.interpolate(x1, scale_factor={s}, mode='{m}')", id=f"1d-{m}-{s}")
    for m in ("nearest", "linear") for s in (2.1, 2.0, 1.0, 1.1, 0.5, 1.9, 3.0)
] + [
    pytest.param(f"F.interpolate(x2, scale_factor={s}, mode='{m}')", id=f"2d-{m}-{s}")
    for m in ("nearest", "bilinear") for s in ((2.1, 1.1), (2.0, 2.0), (1.5, 2.1), (0.5, 1.9))
] + [
    pytest.param("F.interpolate(x1, scale_factor=2.1, recompute_scale_factor=True)", id="1d-recompute"),
    pytest.param("F.interpolate(x1, scale_factor=2.1, mode='linear', align_corners=True)", id="1d-linear-corners"),
    pytest.param("F.interpolate(x1, size=10)", id="1d-size-doubled"),
]

upstream_interpolate, test_interpolate_with_scale_factors = upstream_table(INTERPOLATE_ENV, INTERPOLATE_CASES)
