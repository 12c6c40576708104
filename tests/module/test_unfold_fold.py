"""Unfold (im2col) and fold (col2im) against upstream torch (one batched
oracle process): values, dtype, shape, exception type and message.
"""
from oracle_table import table_test
from test_upsample_embedding import ORACLE_OP, OURS_OP, PRELUDE

CASES = [
    "op('im2col', R(1, 1, 3, 3), [2, 2], [1, 1], [0, 0], [1, 1])",
    "op('im2col', R(1, 1, 3, 3), [2, 2], [1, 1], [1, 1], [1, 1])",
    "op('im2col', R(2, 3, 5, 6), [3, 2], [2, 1], [1, 0], [2, 1])",
    "op('im2col', R(3, 5, 6, dtype='float64'), [2, 2], [1, 1], [0, 0], [2, 2])",
    "op('im2col', T([[[[True, False], [False, True]]]], 'bool'), [1, 1], [1, 1], [0, 0], [1, 1])",
    "op('im2col', R(1, 1, 2, 5), [3, 3], [1, 1], [0, 0], [2, 1])",
    "op('im2col', R(1, 1, 2, 5), [3, 3], [1, 1], [0, 0], [1, 1])",
    "op('im2col', R(3, 3), [2, 2], [1, 1], [0, 0], [1, 1])",
    "op('im2col', R(1, 1, 3, 3), [0, 2], [1, 1], [0, 0], [1, 1])",
    "op('im2col', R(1, 1, 3, 3), [2, 2], [1, 1], [-1, 0], [1, 1])",
    "op('im2col', T([[[[1, 2], [3, 4]]]], 'int64'), [1, 1], [1, 1], [0, 0], [1, 1])",
    "op('col2im', R(1, 4, 4), [3, 3], [2, 2], [1, 1], [0, 0], [1, 1])",
    "op('col2im', R(2, 12, 6), [4, 6], [2, 2], [1, 1], [0, 0], [2, 2])",
    "op('col2im', R(12, 12, dtype='float64'), [5, 5], [2, 2], [1, 1], [1, 1], [2, 2])",
    "op('col2im', R(1, 5, 4), [3, 3], [2, 2], [1, 1], [0, 0], [1, 1])",
    "op('col2im', R(1, 4, 5), [3, 3], [2, 2], [1, 1], [0, 0], [1, 1])",
    "op('col2im', R(1, 4, 4), [0, 3], [2, 2], [1, 1], [0, 0], [1, 1])",
    "op('col2im', R(4), [3, 3], [2, 2], [1, 1], [0, 0], [1, 1])",
    # strided and channels-last inputs, the half types, NaN, empty batches
    "op('im2col', R(2, 3, 5, 12)[:, :, :, ::2], [3, 2], [2, 1], [1, 0], [2, 1])",
    "op('im2col', R(2, 3, 5, 6).contiguous(memory_format=torch.channels_last), [2, 2], [1, 1], [1, 1], [1, 1])",
    "op('im2col', R(1, 2, 4, 4, dtype='float16'), [2, 2], [1, 1], [1, 1], [1, 1])",
    "op('im2col', R(1, 2, 4, 4, dtype='bfloat16'), [2, 2], [1, 1], [0, 0], [2, 2])",
    "op('im2col', T([[[[1.0, float('nan')], [float('-inf'), 2.0]]]], 'float16'), [1, 2], [1, 1], [1, 0], [1, 1])",
    "op('im2col', R(0, 2, 4, 4), [2, 2], [1, 1], [0, 0], [1, 1])",
    "op('col2im', R(2, 6, 12).transpose(1, 2).contiguous().transpose(1, 2), [4, 5], [2, 3], [1, 1], [0, 0], [1, 1])",
    "op('col2im', R(1, 8, 12, dtype='float16'), [4, 5], [2, 2], [1, 1], [0, 0], [1, 1])",
    "op('col2im', R(1, 8, 12, dtype='bfloat16'), [4, 5], [2, 2], [1, 1], [0, 0], [1, 1])",
    "op('col2im', T([[[1.0, float('nan')], [2.0, 3.0], [4.0, 5.0], [6.0, 7.0]]]), [2, 3], [2, 2], [1, 1], [0, 0], [1, 1])",
    "op('col2im', R(1, 8, 9) > 0, [4, 4], [2, 2], [1, 1], [0, 0], [1, 1])",
    "op('col2im', R(0, 8, 12), [4, 5], [2, 2], [1, 1], [0, 0], [1, 1])",
]

TOL = {"torch.float32": (1e-6, 1e-6), "torch.float64": (1e-12, 1e-12), "torch.float16": (1e-3, 1e-3),
       "torch.bfloat16": (1e-2, 1e-2)}


test_matches_upstream = table_test(PRELUDE, ORACLE_OP, OURS_OP, CASES, TOL)
