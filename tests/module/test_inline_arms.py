"""The small directly computed operators against upstream torch: the
and weight normalisation (one batched oracle process).
"""
import pytest

from expr_oracle import upstream_table
from oracle_table import table_test
from test_upsample_embedding import PRELUDE

OURS_OP = r'''
def op(name, *args, **kwargs):
    base, _, overload = name.partition(".")
    return torch._C._aten_dispatch("aten.%s.%s" % (base, overload or "default"), *args, **kwargs)
'''
ORACLE_OP = r'''
def op(name, *args, **kwargs):
    base, _, overload = name.partition(".")
    return getattr(getattr(torch.ops.aten, base), overload or "default")(*args, **kwargs)
'''

CASES = [
    "T([op('is_floating_point', R(2)), op('is_floating_point', T([1], 'int64')), op('is_floating_point', T([True], 'bool'))], 'bool')",
    "op('scalar_tensor', 3.7, dtype=torch.int32)",
    "op('scalar_tensor', -3.7, dtype=torch.int64)",
    "op('scalar_tensor', 0.5, dtype=torch.bool)",
    "op('scalar_tensor', 2)",
    "op('scalar_tensor', 1e300, dtype=torch.float32)",
    "op('repeat_interleave.Tensor', T([2, 0, 1], 'int64'))",
    "op('repeat_interleave.Tensor', T([3, 1], 'int32'))",
    "op('repeat_interleave.Tensor', T([2, -1], 'int64'))",
    "op('repeat_interleave.Tensor', T([2, 1], 'int64'), output_size=4)",
    "op('repeat_interleave.Tensor', T([2.0]))",
    "op('repeat_interleave.Tensor', T([[2]], 'int64'))",
    "op('repeat_interleave.Tensor', T([1, -2], 'int32'))",
    "op('repeat_interleave.Tensor', T([], 'int32'))",
    "op('repeat_interleave.Tensor', op('select.int', T([[1, 9], [0, 9], [2, 9]], 'int64'), 1, 0))",
    "op('repeat_interleave.Tensor', T([0, 3, 0, 1], 'int32'), output_size=4)",
    "op('repeat_interleave.Tensor', T([2, 2], 'int64'), output_size=3)",
    "op('_weight_norm_interface', R(4, 3), R(4, 1, seed=1), 0)[0]",
    "op('_weight_norm_interface', R(4, 3), R(4, 1, seed=1), 0)[1]",
    "op('_weight_norm_interface', R(4, 3), R(1, 3, seed=1), 1)[0]",
    "op('_weight_norm_interface', R(4, 3, dtype='float16'), R(1, 3, dtype='float16', seed=1), 1)[1]",
    "op('_weight_norm_interface', R(4, 3), R(4, 1, dtype='float64'), 0)",
    "op('_weight_norm_interface', T([1, 2], 'int64'), T([1, 2], 'int64'), 0)",
]

TOL = {"torch.float32": (1e-6, 1e-7), "torch.float64": (1e-12, 1e-14), "torch.float16": (1e-3, 1e-4)}


test_matches_upstream = table_test(PRELUDE, ORACLE_OP, OURS_OP, CASES, TOL)


# torch._weight_norm: the fused kernel for the first and last dim, a division
# by norm_except_dim for any other dim, for -1 (the whole tensor) and for
# float16 operands; the parametrization's dim=None is -1.
WEIGHT_NORM_ENV = """from torch.nn.utils import parametrizations
def S(*shape, dtype=torch.float32):
    n = 1
    for d in shape:
        n *= d
    return torch.sin(torch.arange(float(n)) * 0.37 + 0.5).reshape(shape).to(dtype)
"""
WEIGHT_NORM_CASES = [pytest.param(e, id=e) for e in (
    "torch._weight_norm(S(4, 3), S(1, 1), -1)", "torch._weight_norm(S(4, 3), torch.tensor(2.0), -1)",
    "torch._weight_norm(S(2, 3, 4), S(1, 1, 1), -1)", "torch._weight_norm(S(4, 3), S(4, 1), 0)",
    "torch._weight_norm(S(4, 3), S(1, 3), 1)", "torch._weight_norm(S(2, 3, 4), S(1, 3, 1), 1)",
    "torch._weight_norm(S(2, 3, 4), S(1, 1, 4), -1 + 3)", "torch._weight_norm(S(2, 3, 4), S(1, 3, 1), -2)",
    "torch._weight_norm(S(4, 3, dtype=torch.float16), S(4, 1, dtype=torch.float16), 0).dtype",
    "(torch._weight_norm(S(4, 3, dtype=torch.float16), S(4, 1, dtype=torch.float16), 0).float()"
    " - torch._weight_norm(S(4, 3), S(4, 1), 0)).abs().max().item() < 2e-3",
    "torch._weight_norm(S(4, 3, dtype=torch.float64), S(1, 1, dtype=torch.float64), -1)",
    "parametrizations.weight_norm(torch.nn.Linear(3, 4), dim=None).parametrizations.weight.original0.shape",
    "torch.norm_except_dim(S(4, 3), 2, -1)",
)] + [pytest.param(
    "(lambda m: (m.load_state_dict({'bias': S(4), 'parametrizations.weight.original0': torch.tensor(1.5), "
    "'parametrizations.weight.original1': S(4, 3)}), m(S(2, 3)))[1])"
    "(parametrizations.weight_norm(torch.nn.Linear(3, 4), dim=None))", id="weight_norm-dim-None-forward")]

upstream_weight_norm, test_weight_norm_dims = upstream_table(WEIGHT_NORM_ENV, WEIGHT_NORM_CASES)
