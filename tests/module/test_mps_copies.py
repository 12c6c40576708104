"""Copies onto and off the mps device, and the operators that used to refuse
strided or empty mps operands: each program runs on ours' mps, on ours' CPU
and on upstream's CPU, and the three answers (values, dtype, shape, strides
or exception type) must agree. `MOVE(t)` is `t.to("mps")` on the device and
`t.clone()` on the CPU: both make a new tensor under the preserve-format rule.
"""
import pytest

from conftest import ours_oracle_and_device_json

PROGRAMS = {
    "expanded-copy-write-one": "t = MOVE(torch.tensor([1., 2]).expand(3, 2)); t[0, 0] = 5; r = t",
    "expanded-copy-add": "t = MOVE(torch.tensor([1., 2]).expand(3, 2)); t.add_(1); r = t",
    "expanded-copy-flag": "r = torch.tensor([1., 2]).expand(3, 2).to(DEV, copy=True)",
    "sliced-copy": "r = MOVE(torch.arange(8.).reshape(2, 4)[:, ::2])",
    "sliced-copy-add": "r = MOVE(torch.arange(8.).reshape(2, 4)[:, ::2]); r.add_(1)",
    "offset-slice-copy": "r = MOVE(torch.arange(8.).reshape(2, 4)[:, 1:])",
    "transposed-copy-keeps-order": "r = MOVE(torch.arange(8.).reshape(2, 4).t())",
    "transposed-sliced-copy": "r = MOVE(torch.arange(8.).reshape(2, 4).t()[::2])",
    "expanded-half-copy": "r = torch.tensor([1., 2]).expand(2, 2).to(DEV, torch.float16, copy=True)",
    "expanded-bool-copy": "r = torch.tensor([0., 2]).expand(2, 2).to(DEV, torch.bool, copy=True)",
    "f64-receiver-from-f32": "r = torch.zeros(2, dtype=torch.float64).copy_(torch.ones(2).to(DEV))",
    "f16-receiver-from-f32": "r = torch.zeros(3, dtype=torch.float16).copy_(torch.tensor([1., 2.5, -3]).to(DEV))",
    "reciprocal-strided": "r = 2 / torch.arange(8.).reshape(2, 4).to(DEV)[:, ::2]",
    "reciprocal-transposed-values": "r = torch.arange(1., 7.).reshape(2, 3).to(DEV).t().reciprocal().contiguous()",
    "sign-strided": "r = (torch.arange(8.) - 4).reshape(2, 4).to(DEV)[:, ::2].sign()",
    "amax-empty-keep-dim": "r = torch.empty(0, 3).to(DEV).amax(1)",
    "amax-empty-rows-keepdim": "r = torch.empty(0, 3).to(DEV).amax(1, keepdim=True)",
    "amax-empty-reduced-dim": "r = torch.empty(2, 0).to(DEV).amax(1)",
}

CHILD = r"""
import json, warnings
warnings.simplefilter("ignore")
import torch

def answer(code, dev):
    env = {"torch": torch, "DEV": dev,
           "MOVE": (lambda t: t.to(dev)) if dev != "cpu" else (lambda t: t.clone())}
    try:
        exec(code, env)
        r = env["r"]
        return {"values": r.cpu().tolist(), "dtype": str(r.dtype), "shape": list(r.shape),
                "stride": list(r.stride())}
    except Exception as e:
        return {"error": type(e).__name__}

out = {}
for name, code in PROGRAMS.items():
    out[name] = {dev: answer(code, dev) for dev in DEVICES}
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def answers():
    ours, oracle, device = ours_oracle_and_device_json(
        lambda dev: "PROGRAMS = %r\nDEVICES = [%r]\n%s" % (PROGRAMS, dev, CHILD), "mps")
    return ours, oracle, device


@pytest.mark.parametrize("name", [pytest.param(n, id=n) for n in PROGRAMS])
def test_mps_program_matches_cpu_and_upstream(answers, name):
    ours, oracle, device = answers
    assert ours[name]["cpu"] == oracle[name]["cpu"]
    assert device[name]["mps"] == oracle[name]["cpu"]
