"""The operator door's shortcuts give the same answers as the long way.

The door remembers operator keys by string identity and re-classes fresh
results by moving their payload; these cases reach the same operators with
keys that are new string objects on every call, string subclasses, keys that
cannot be read as UTF-8, and results that stay shared.
"""
from conftest import run_python

CASES = r'''
import warnings
warnings.simplefilter("ignore")
import torch
door = torch._C._aten_dispatch
a = torch.tensor([1.5, -2.0]); b = torch.tensor([0.25, 4.0])
want = door("aten.add.Tensor", a, b).tolist()

class Key(str):
    pass

out = []
# Fresh key objects each call (more than the identity cache holds), then a
# string subclass whose text names the same operator.
for i in range(3000):
    key = "aten.add." + "Tensor" * (1 + i % 2)
    if i % 2 == 0:
        assert door(key, a, b).tolist() == want
    else:
        try:
            door(key, a, b)
        except NotImplementedError as e:
            assert "aten.add.TensorTensor" in str(e), e
        else:
            raise AssertionError("unknown key served")
r = door(Key("aten.add.Tensor"), a, b)
out.append(type(r) is torch.Tensor and r.tolist() == want)
out.append(door(Key("aten.mul.Tensor"), a, b).tolist() == (a * b).tolist())
# A key that is not valid UTF-8 text.
try:
    door("aten.add.\udcff", a, b)
except UnicodeEncodeError:
    out.append(True)
# Keys of other operators land on their own handlers, also after the cache
# holds the add key.
out.append(door("aten.sub.Tensor", a, b).tolist() == [1.25, -6.0])
out.append(door("aten.neg.default", a).tolist() == [-1.5, 2.0])
# Results are torch.Tensor, marked for autograd, and inputs returned by
# in-place forms keep their identity.
x = torch.tensor([2.0], requires_grad=True)
y = x * x + x
out.append(type(y) is torch.Tensor and y.requires_grad)
y.backward()
out.append(x.grad.tolist() == [5.0])
c = torch.tensor([1.0])
out.append(c.add_(c) is c and c.tolist() == [2.0])
print(out)
'''


def test_door_shortcuts_match_the_long_way():
    r = run_python(CASES)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str([True] * 8)
