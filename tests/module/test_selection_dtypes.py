"""Selections (argmax, argmin, topk) of bool tensors and of zero-dimensional
tensors, against upstream: results or refusals with upstream's messages."""
import pytest

from expr_oracle import upstream_table

ENV = """
b = torch.tensor([True, False, True])
s = torch.tensor(1.5)
"""

CASES = [
    pytest.param("torch.argmax(b)", id="argmax-bool"),
    pytest.param("b.argmax(0, keepdim=True)", id="argmax-bool-dim"),
    pytest.param("torch.argmin(b)", id="argmin-bool"),
    pytest.param("torch.argmin(b, 0)", id="argmin-bool-dim"),
    pytest.param("torch.topk(b, 1)", id="topk-bool"),
    pytest.param("torch.topk(b.view(1, 3), 2, dim=1, largest=False)", id="topk-bool-2d"),
    pytest.param("list(torch.topk(s, 0))", id="topk-0d-k0"),
    pytest.param("list(torch.topk(s, 1))", id="topk-0d-k1"),
    pytest.param("list(torch.topk(s, 2))", id="topk-0d-k2"),
    pytest.param("list(torch.topk(torch.tensor([3., 1.]), 0))", id="topk-k0"),
    pytest.param("torch.argmax(b.long())", id="argmax-long"),
]

upstream, test_against_upstream = upstream_table(ENV, CASES)
