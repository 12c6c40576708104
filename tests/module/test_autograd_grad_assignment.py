"""Setting .grad by hand: a gradient that cannot serve as the tensor's
gradient (another size, dtype or device, the tensor itself, not a tensor)
is refused with upstream's exception and message; one that can is stored."""
import json

import pytest

from conftest import ours_and_oracle_json

CASES = [
    pytest.param("p", "torch.full((4,), .5)", id="smaller-shape"),
    pytest.param("p", "torch.tensor(1.)", id="zero-dim"),
    pytest.param("p", "torch.ones(4, 4, dtype=torch.float64)", id="float64"),
    pytest.param("p", "torch.ones(4, 4, dtype=torch.int64)", id="int64"),
    pytest.param("p", "torch.ones(4, dtype=torch.float64)", id="dtype-before-shape"),
    pytest.param("p", "torch.ones(4, 4, dtype=torch.bfloat16)", id="bfloat16"),
    pytest.param("h", "torch.ones(3)", id="half-leaf-float-grad"),
    pytest.param("p", "p", id="itself"),
    pytest.param("p", "torch.ones(4, 4, device='meta')", id="meta-grad"),
    pytest.param("p", "torch.ones(4, device='meta')", id="device-before-shape"),
    pytest.param("m", "torch.ones(4, 4)", id="meta-leaf"),
    pytest.param("p", "[1.]", id="list"),
    pytest.param("p", "3", id="int"),
    pytest.param("p", "torch.ones(4).expand(4, 4)", id="expanded"),
    pytest.param("p", "p.detach()", id="detached-self"),
    pytest.param("p", "torch.ones(4, 4, requires_grad=True)", id="requires-grad"),
    pytest.param("q", "torch.ones(3, dtype=torch.int64)", id="int-leaf"),
    pytest.param("p", "None", id="none"),
]

SCRIPT = r'''
import json
import torch
p = torch.nn.Parameter(torch.ones(4, 4))
h = torch.ones(3, dtype=torch.float16)
m = torch.ones(4, 4, device="meta")
q = torch.ones(3, dtype=torch.int64)
target = {target}
try:
    target.grad = {value}
    g = target.grad
    answer = None if g is None else [list(g.shape), str(g.dtype), g.device.type]
except Exception as e:
    answer = [type(e).__name__, str(e)]
print(json.dumps(answer))
'''


@pytest.mark.parametrize("target,value", CASES)
def test_grad_assignment_as_upstream(target, value):
    ours, theirs = ours_and_oracle_json(SCRIPT.format(target=target, value=value))
    assert ours == theirs


def test_sgd_never_steps_with_a_refused_gradient():
    code = r'''
import json
import torch
p = torch.nn.Parameter(torch.ones(4, 4))
opt = torch.optim.SGD([p], lr=1.0)
try:
    p.grad = torch.full((4,), .5)
except RuntimeError:
    pass
opt.step()
print(json.dumps([p.grad is None, p.tolist()]))
'''
    ours, theirs = ours_and_oracle_json(code)
    assert ours == theirs
