"""Dropout against upstream torch: with the same seed the mask and the output
equal upstream's; train off copies; the range and dtype refusals carry
upstream's messages (one batched oracle process).
"""
from oracle_table import table_test
from test_inline_arms import ORACLE_OP, OURS_OP
from test_upsample_embedding import PRELUDE as BASE_PRELUDE

PRELUDE = BASE_PRELUDE + r'''
def D(*args, seed=0, **kwargs):
    torch.manual_seed(seed)
    return op("native_dropout", *args, **kwargs)
'''

CASES = [
    "D(R(4, 8), 0.5, True)[0]",
    "D(R(4, 8), 0.5, True)[1]",
    "D(R(4, 8), 0.5, True, seed=3)[1]",
    "D(R(3, 5), 0.2, True)[0]",
    "D(R(3, 5), 0.0, True)[0]",
    "D(R(3, 5), 1.0, True)[0]",
    "D(R(3, 5), 1.0, True)[1]",
    "D(R(3, 5, dtype='float64'), 0.3, True)[0]",
    "D(R(3, 5, dtype='bfloat16'), 0.3, True)[0]",
    "D(R(3, 5), 0.5, False)[0]",
    "D(R(3, 5), 2.0, False)[1]",
    "D(R(3, 5), 1.5, True)",
    "D(T([1, 2, 3], 'int64'), 0.5, True)",
]

TOL = {"torch.float32": (1e-6, 1e-7), "torch.float64": (1e-12, 1e-14), "torch.bfloat16": (1e-2, 1e-3)}

test_matches_upstream = table_test(PRELUDE, ORACLE_OP, OURS_OP, CASES, TOL)
