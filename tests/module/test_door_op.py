"""Calls through operator overloads (torch.ops.aten.<op>.<overload>) against
upstream: the native overload callable sends a call that binds straight to
the door and hands every other one to the strict binding, so both sides of
that choice are here -- positional and keyword forms, keyword `self` and
`other`, missing, unknown, surplus and doubled arguments, and None in slots
that pass it, read it as False or refuse it, positionally and by keyword."""
import torch

from expr_oracle import expr_params, upstream_table

ENV = """
a = torch.tensor([1.5, -2.0]); b = torch.tensor([0.25, 4.0])
m = torch.arange(6.0).reshape(2, 3)
aten = torch.ops.aten
"""

CASES = expr_params(
    "aten.add.Tensor(a, b)",
    "aten.add.Tensor(a, b, alpha=2)",
    "aten.add.Tensor(a, other=b)",
    "aten.add.Tensor(self=a, other=b)",
    "aten.add.Tensor(self=a, other=b, alpha=0.5)",
    "aten.add.Tensor(a)",
    "aten.add.Tensor()",
    "aten.add.Tensor(a, b, c=1)",
    "aten.add.Tensor(a, b, alpha=None)",
    "aten.add.Tensor(a, None)",
    "aten.add.Tensor(None, b)",
    "aten.add.Tensor(a, other=None)",
    "aten.add.Tensor(a, b, 3)",
    "aten.add.Tensor(a, b, other=b)",
    "aten.add.Tensor(a, b, self=a)",
    "aten.add.Tensor(a, b, alpha=2, beta=1)",
    "aten.sum.dim_IntList(m, [0])",
    "aten.sum.dim_IntList(m, [0], True)",
    "aten.sum.dim_IntList(m, dim=[1], keepdim=True)",
    "aten.sum.dim_IntList(m, [0], keepdim=None)",
    "aten.sum.dim_IntList(m, [0], None)",
    "aten.sum.dim_IntList(m, [1], dtype=None)",
    "aten.sum.dim_IntList(m, [1], dtype=torch.float64)",
    "aten.sum.dim_IntList(m, None)",
    "aten.sum.dim_IntList(m)",
    "aten.var.default(m, None)",
    "aten.var.default(m, False)",
    "aten.var.default(m, unbiased=None)",
    "aten.var.default(m)",
    "aten.clamp.default(m, None, 1.0)",
    "aten.clamp.default(m, min=None, max=2.0)",
    "aten.mul.Scalar(a, 2.0)",
    "aten.mul.Scalar(a, None)",
    "aten.mul.Scalar(a, other=None)",
    "aten.transpose.int(m, 0, 1)",
    "aten.transpose.int(m, 0)",
    "aten.transpose.int(m, dim0=0, dim1=1)",
    "aten.transpose.int(m, 0, dim0=1)",
    "aten.max.dim(m, 1, keepdim=True)",
    "aten.max.dim(m, dim=0)",
)

upstream, test_against_upstream = upstream_table(ENV, CASES)


def test_overload_callables_are_native_and_keep_their_names():
    op = torch.ops.aten.add.Tensor._op
    assert type(op).__name__ == "_DoorOp"
    assert (op.__name__, op.__qualname__, op._shim_aten_key) == ("add.Tensor", "add.Tensor", "aten.add.Tensor")
    a = torch.tensor([1.0, 2.0])
    # The callable itself binds as the overload does.
    assert op(a, a, alpha=3).tolist() == [4.0, 8.0]
    assert hash(torch.ops.aten.add.Tensor) == hash(op)
