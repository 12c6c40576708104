"""Optimizer steps, argmin, isnan and nan_to_num on our module against upstream:
the same script runs on both sides, and values, dtypes, shapes and errors must
agree (optimizer parameters within 1e-6)."""
import json

import pytest

from conftest import run_oracle, run_python

SCRIPT = r'''
import json, math, warnings
warnings.simplefilter("ignore")
import torch
import torch.nn as nn

def encode(v):
    if isinstance(v, torch.Tensor):
        vals = [x if math.isfinite(x) else repr(x) for x in v.double().flatten().tolist()]
        return {"dtype": str(v.dtype), "shape": list(v.shape), "values": vals}
    if isinstance(v, (tuple, list)):
        return [encode(x) for x in v]
    return v

def run(f):
    try:
        return {"ok": encode(f())}
    except Exception as e:
        return {"error": [type(e).__name__, str(e).split("\n")[0][:300]]}

def train(make_opt):
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(3, 4), nn.Tanh(), nn.Linear(4, 1))
    x, y = torch.randn(6, 3), torch.randn(6, 1)
    opt = make_opt(model.parameters())
    for _ in range(4):
        opt.zero_grad()
        ((model(x) - y) ** 2).mean().backward()
        opt.step()
    return [p.detach().clone() for p in model.parameters()]

OPTIMIZERS = {
    "adam": lambda p: torch.optim.Adam(p, lr=0.05),
    "adamw": lambda p: torch.optim.AdamW(p, lr=0.05, weight_decay=0.1),
    "sgd_momentum": lambda p: torch.optim.SGD(p, lr=0.1, momentum=0.9, nesterov=True),
    "rmsprop": lambda p: torch.optim.RMSprop(p, lr=0.01, momentum=0.5),
    "adagrad": lambda p: torch.optim.Adagrad(p, lr=0.1),
}

V = torch.tensor([[3., 1., float("nan"), 1.], [2., 0., 0., 5.], [float("inf"), -float("inf"), 7., -2.]])
S = torch.tensor([float("nan"), float("inf"), -float("inf"), 1.5, -0.0])
CASES = {
    "is_complex": lambda: [torch.is_complex(V), torch.is_complex(V.to(torch.complex64)),
                           torch.is_complex(torch.tensor([1]))],
    "is_complex_not_tensor": lambda: torch.is_complex(3),
    "argmin_all": lambda: torch.tensor([[3., 1.], [1., 4.]]).argmin(),
    "argmin_nan": lambda: [V.argmin(), V.argmin(1), V.argmin(0, keepdim=True)],
    "argmin_dim": lambda: [V[1:].argmin(dim=-1, keepdim=True), torch.argmin(V[1:], 0)],
    "argmin_ints": lambda: [torch.tensor([5, -3, -3, 2], dtype=d).argmin() for d in
                            (torch.int8, torch.uint8, torch.int32, torch.int64)] +
                           [torch.tensor([5, -128], dtype=torch.int8).argmin()],
    "argmin_scalar": lambda: [torch.tensor(2.5).argmin(), torch.tensor(2.5).argmin(0, keepdim=True)],
    "argmin_empty": lambda: torch.zeros(0).argmin(),
    "argmin_empty_dim": lambda: torch.zeros(2, 0).argmin(1),
    "argmin_bad_dim": lambda: V.argmin(2),
    "argmax_nan": lambda: [V.argmax(), V.argmax(1)],
    "isnan": lambda: [V.isnan(), torch.isnan(S), torch.isnan(torch.tensor([1, 2])), torch.isnan(S.half())],
    "isnan_not_tensor": lambda: torch.isnan(1.0),
    "nan_to_num_default": lambda: [S.to(d).nan_to_num() for d in
                                   (torch.float16, torch.bfloat16, torch.float32, torch.float64)],
    "nan_to_num_args": lambda: [torch.nan_to_num(S.to(d), nan=2.0, posinf=9.0, neginf=-9.0) for d in
                                (torch.float16, torch.bfloat16, torch.float32, torch.float64)],
    "nan_to_num_partial": lambda: [S.nan_to_num(posinf=1e3), S.double().nan_to_num(nan=-1.0, neginf=0.0)],
    "nan_to_num_ints": lambda: [torch.tensor([1, -2, 3], dtype=d).nan_to_num(nan=5.0) for d in
                                (torch.int32, torch.int64, torch.uint8, torch.bool)],
    "nan_to_num_inplace": lambda: (lambda t: [t.nan_to_num_(nan=3.0), t])(S.clone()),
}

out = {name: run(lambda f=f: train(f)) for name, f in OPTIMIZERS.items()}
out.update({name: run(f) for name, f in CASES.items()})
print("@@" + json.dumps(out))
'''

OPTIMIZERS = ["adam", "adamw", "sgd_momentum", "rmsprop", "adagrad"]
CASES = ["is_complex", "is_complex_not_tensor", "argmin_all", "argmin_nan", "argmin_dim", "argmin_ints",
         "argmin_scalar", "argmin_empty", "argmin_empty_dim", "argmin_bad_dim", "argmax_nan", "isnan",
         "isnan_not_tensor", "nan_to_num_default", "nan_to_num_args", "nan_to_num_partial", "nan_to_num_ints",
         "nan_to_num_inplace"]


@pytest.fixture(scope="module")
def answers():
    r = run_python(SCRIPT, timeout=300)
    assert r.returncode == 0, r.stderr[-4000:]
    ours = json.loads(r.stdout.split("@@", 1)[1])
    theirs = json.loads(run_oracle(SCRIPT).split("@@", 1)[1])
    return ours, theirs


@pytest.mark.parametrize("name", OPTIMIZERS)
def test_optimizer_steps_match_upstream(answers, name):
    ours, theirs = answers
    assert "ok" in theirs[name], theirs[name]
    assert "ok" in ours[name], ours[name]
    for a, b in zip(ours[name]["ok"], theirs[name]["ok"], strict=True):
        assert (a["dtype"], a["shape"]) == (b["dtype"], b["shape"])
        assert all(abs(x - y) <= 1e-6 for x, y in zip(a["values"], b["values"], strict=True)), (a, b)


@pytest.mark.parametrize("name", CASES)
def test_value_checks_match_upstream(answers, name):
    ours, theirs = answers
    assert ours[name] == theirs[name]
