"""Pooling operators against upstream torch (one batched oracle process).

Values within the dtype's precision, dtype, shape, exception type and
message.
"""
import json

import pytest

from oracle_table import check, our_answers, upstream_answers

PRELUDE = r'''
import json, math, warnings
warnings.simplefilter("ignore")
import torch
import numpy as np

def R(*shape, dtype="float32", seed=0):
    n = 1
    for s in shape:
        n *= s
    vals = np.array([round(math.sin(i * 0.61 + seed * 1.7) * 8) / 4 for i in range(n)]).reshape(shape)
    if dtype in ("float32", "float64"):
        return torch.tensor(vals.astype(dtype))
    return torch.tensor(vals.tolist(), dtype=getattr(torch, dtype))

def T(data, dtype="float32"):
    return torch.tensor(data, dtype=getattr(torch, dtype))

NAN = float("nan")
'''

OURS_OP = r'''
def op(name, *args):
    return torch._C._aten_dispatch("aten.%s.default" % name, *args)
'''
ORACLE_OP = r'''
def op(name, *args):
    return getattr(torch.ops.aten, name).default(*args)
'''

CASES = [
    # avg_pool2d
    "op('avg_pool2d', R(1, 1, 4, 4), [2])",
    "op('avg_pool2d', R(2, 3, 7, 6), [3, 2], [2, 1], [1, 0])",
    "op('avg_pool2d', R(1, 1, 4, 4), [2], [2], [1], False, False)",
    "op('avg_pool2d', R(1, 1, 4, 4), [2], [2], [1], False, True)",
    "op('avg_pool2d', R(1, 1, 5, 5), [2], [2], [0], True)",
    "op('avg_pool2d', R(1, 1, 5, 5), [3], [2], [1], True, False)",
    "op('avg_pool2d', R(1, 1, 4, 4), [2], [2], [0], False, True, 3)",
    "op('avg_pool2d', R(2, 4, 4), [2])",
    "op('avg_pool2d', R(1, 1, 4, 4, dtype='float64'), [3], [1], [1])",
    "op('avg_pool2d', R(1, 1, 4, 4, dtype='float16'), [3], [1], [1])",
    "op('avg_pool2d', R(1, 1, 4, 4, dtype='bfloat16'), [2])",
    "op('avg_pool2d', T([[[[1, 2], [2, 2]]]], 'int64'), [2])",
    "op('avg_pool2d', R(1, 1, 4, 4), [2], [], [0], False, True, 0)",
    "op('avg_pool2d', R(1, 1, 4, 4), [2], [], [2])",
    "op('avg_pool2d', R(1, 1, 4, 4), [0])",
    "op('avg_pool2d', R(1, 1, 4, 4), [2], [0])",
    "op('avg_pool2d', R(1, 1, 4, 4), [2, 2, 2])",
    "op('avg_pool2d', R(4, 4), [2])",
    "op('avg_pool2d', R(1, 1, 2, 2), [5])",
    "op('avg_pool2d', T([[[[1, 2], [2, 2]]]], 'int32'), [2])",
    # max_pool1d / max_pool2d
    "op('max_pool1d', R(2, 3, 9), [3])",
    "op('max_pool1d', R(2, 3, 9), [3], [2], [1], [2], True)",
    "op('max_pool1d', T([[1.0, NAN, 3.0, 0.0]]), [2])",
    "op('max_pool1d', R(2, 9, dtype='float16'), [2])",
    "op('max_pool1d', R(2, 9), [0])",
    "op('max_pool1d', R(2, 9), [2, 2])",
    "op('max_pool1d', R(9), [2])",
    "op('max_pool1d', R(1, 2), [5])",
    "op('max_pool1d', T([[1, 2, 3]], 'int64'), [2])",
    "op('max_pool2d', R(2, 3, 7, 6), [3, 2])",
    "op('max_pool2d', R(2, 3, 7, 6), [3], [2], [1], [1], True)",
    "op('max_pool2d', R(1, 2, 9, 9), [3], [1], [1], [2])",
    "op('max_pool2d', R(1, 1, 3, 3), [1], [1], [0])",
    "op('max_pool2d', T([[[[1.0, NAN], [3.0, 0.0]]]]), [2])",
    "op('max_pool2d', R(1, 1, 4, 4, dtype='float64'), [2])",
    "op('max_pool2d', R(1, 1, 4, 4, dtype='bfloat16'), [2])",
    "op('max_pool2d', R(1, 1, 4, 4), [0])",
    "op('max_pool2d', R(1, 1, 4, 4), [2], [0])",
    "op('max_pool2d', R(4, 4), [2])",
    "op('max_pool2d', R(1, 1, 2, 2), [5])",
    "op('max_pool2d', T([[[[1, 2], [2, 2]]]], 'int64'), [2])",
    # adaptive averages
    "op('adaptive_avg_pool2d', R(2, 3, 5, 7), [2, 3])",
    "op('adaptive_avg_pool2d', R(3, 5, 7, dtype='float64'), [4, 4])",
    "op('adaptive_avg_pool2d', R(1, 2, 6, 6), [1, 1])",
    "op('adaptive_avg_pool2d', R(1, 2, 6, 6, dtype='bfloat16'), [4, 5])",
    "op('adaptive_avg_pool2d', R(1, 2, 6, 6), [2])",
    "op('adaptive_avg_pool2d', R(6, 6), [2, 2])",
    "op('adaptive_avg_pool1d', R(2, 3, 10), [4])",
    "op('adaptive_avg_pool1d', R(3, 10, dtype='float64'), [3])",
    "op('adaptive_avg_pool1d', R(2, 3, 10), [0])",
    "op('adaptive_avg_pool1d', R(2, 3, 10), [2, 2])",
    "op('adaptive_avg_pool1d', R(10), [2])",
]


TOL = {"torch.float32": (1e-6, 0.0), "torch.float64": (1e-12, 0.0), "torch.float16": (1e-2, 0.0),
       "torch.bfloat16": (1e-2, 0.0)}


@pytest.fixture(scope="module")
def results():
    return upstream_answers(PRELUDE, ORACLE_OP, CASES), our_answers(PRELUDE, OURS_OP, CASES)


@pytest.mark.parametrize("code", [pytest.param(c, id=c[:90]) for c in CASES])
def test_matches_upstream(results, code):
    check(results[1][code], results[0][code], TOL)
