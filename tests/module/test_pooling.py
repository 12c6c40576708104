"""Pooling operators against upstream torch (one batched oracle process).

Values within the dtype's precision, dtype, shape, exception type and
message.
"""

from oracle_table import table_test

PRELUDE = r'''
def R(*shape, dtype="float32", seed=0):
    return values(shape, dtype, seed, scale=2.0, quantum=0.25)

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
    # strided, channels-last, NaN in the half types and empty inputs
    "op('avg_pool2d', R(2, 3, 7, 12)[:, :, :, ::2], [3, 2], [2, 1], [1, 0])",
    "op('avg_pool2d', R(2, 3, 7, 6).contiguous(memory_format=torch.channels_last), [2], [2], [1], True, False)",
    "op('avg_pool2d', R(0, 3, 4, 4), [2])",
    "op('max_pool2d', R(2, 3, 6, 7).transpose(2, 3), [3], [2], [1], [1], True)",
    "op('max_pool2d', R(2, 3, 7, 6).contiguous(memory_format=torch.channels_last), [2, 3], [1], [1], [2])",
    "op('max_pool2d', T([[[[1.0, NAN, 3.0], [3.0, 0.0, -NAN]]]], 'float16'), [2], [1])",
    "op('max_pool2d', T([[[[1.0, NAN, 3.0], [3.0, 0.0, -NAN]]]], 'bfloat16'), [2], [1])",
    "op('max_pool2d', R(0, 3, 4, 4), [2])",
    "op('max_pool2d', T([[[[1, -2, 7], [3, 5, -9]]]], 'int32'), [2], [1])",
    "op('max_pool1d', R(2, 3, 18)[:, :, ::2], [3], [2], [1], [2], True)",
    "op('max_pool1d', T([[1.0, NAN, 3.0, -NAN, 0.0]], 'bfloat16'), [2], [1])",
    "op('adaptive_avg_pool2d', R(2, 3, 5, 7).contiguous(memory_format=torch.channels_last), [2, 3])",
    "op('adaptive_avg_pool2d', R(2, 3, 5, 7, dtype='float16')[:, :, ::2], [2, 3])",
    "op('adaptive_avg_pool1d', T([[1.0, NAN, 3.0, 0.5]], 'float16'), [2])",
]


TOL = {"torch.float32": (1e-6, 0.0), "torch.float64": (1e-12, 0.0), "torch.float16": (1e-2, 0.0),
       "torch.bfloat16": (1e-2, 0.0)}


test_matches_upstream = table_test(PRELUDE, ORACLE_OP, OURS_OP, CASES, TOL)
