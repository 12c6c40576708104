"""A reduction asked for an integer or bool result of a tensor that requires
grad: upstream's autograd refuses the undifferentiable result ("Autograd not
support dtype"); a floating result, no grad mode or a detached input computes."""
import pytest

from expr_oracle import upstream_table

ENV = """
x = torch.tensor([1.5, 2., 3.], requires_grad=True)
m = torch.arange(6.).view(2, 3).requires_grad_()
y = x * 2
def off(f):
    with torch.no_grad():
        return f()
"""

REDUCTIONS = [
    ("sum", "x.sum(dtype={})"),
    ("sum-dim", "torch.sum(m, 1, dtype={})"),
    ("sum-keepdim", "m.sum(0, keepdim=True, dtype={})"),
    ("prod", "x.prod(dtype={})"),
    ("prod-dim", "m.prod(1, dtype={})"),
    ("cumsum", "torch.cumsum(m, 1, dtype={})"),
    ("cumprod", "x.cumprod(0, dtype={})"),
    ("sum-of-graph-value", "y.sum(dtype={})"),
    ("cumsum-of-graph-value", "y.cumsum(0, dtype={})"),
]
DTYPES = ["torch.int64", "torch.int32", "torch.int16", "torch.int8", "torch.uint8", "torch.bool", "torch.float64"]

CASES = [pytest.param(expr.format(d), id=f"{name}-{d[6:]}") for name, expr in REDUCTIONS for d in DTYPES]
CASES += [
    pytest.param("off(lambda: x.sum(dtype=torch.int64))", id="no-grad"),
    pytest.param("x.detach().cumprod(0, dtype=torch.int64)", id="detached"),
    pytest.param("torch.ones(3).sum(dtype=torch.int64)", id="no-grad-input"),
    pytest.param("x.sum(dtype=torch.float64).requires_grad", id="float-result-in-graph"),
    pytest.param("x.to(torch.int64)", id="to-integer-not-refused"),
    pytest.param("x.argmax()", id="argmax-not-refused"),
]

upstream, test_against_upstream = upstream_table(ENV, CASES)
