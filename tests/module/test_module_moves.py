"""A module converted after its optimizer was built (moved between the CPU
and the GPU, converted to another dtype, moved to meta) against upstream:
whether each Parameter stays the same object (its data and its .grad moved
with it), where and in what dtype the parameters and gradients end up, and
whether the optimizer built before the conversion then trains the converted
model (its state and the loss trace over a few steps, both directions of a
move). Ours runs the moves with the GPU ("mps"), upstream with the CPU in
its place (the two answer the compatibility of their dense tensors alike);
devices are compared by kind (on the moved-to device or not)."""
import pytest

from conftest import hex_floats_close, ours_and_oracle_json, run_oracle, run_python

PROGRAM = r'''
import json, torch, torch.nn as nn
DEV = {dev!r}

def model(dtype=torch.float32):
    m = nn.Sequential(nn.Linear(3, 4), nn.Tanh(), nn.Linear(4, 2))
    with torch.no_grad():
        for k, p in enumerate(m.parameters()):
            p.copy_(torch.linspace(-0.5, 0.5, p.numel()).reshape(p.shape) * (k + 1) / 3)
    return m

def loss_of(m):
    p = next(m.parameters())
    x = torch.linspace(-1, 1, 12).reshape(4, 3).to(device=p.device, dtype=p.dtype)
    y = torch.linspace(0, 1, 8).reshape(4, 2).to(device=p.device, dtype=p.dtype)
    return ((m(x) - y) ** 2).mean()

def kind(t, target):
    return None if t is None else ("target" if t.device.type == target else t.device.type)

def trial(optimizer, convert, steps, back=None, target="cpu"):
    m = model()
    params = list(m.parameters())
    opt = optimizer(m.parameters())
    loss_of(m).backward()
    grads = [p.grad for p in params]
    convert(m)
    now = list(m.parameters())
    out = {{"same": [a is b for a, b in zip(now, params)],
           "grad_same": [p.grad is g for p, g in zip(now, grads)],
           "where": [[kind(p, target), kind(p.grad, target)] for p in now],
           "dtypes": [[str(p.dtype), str(p.grad.dtype) if p.grad is not None else None] for p in now]}}
    losses = []
    for phase in ([steps, back] if back else [steps]):
        if phase is back:
            back(m)
            out["back_same"] = [a is b for a, b in zip(m.parameters(), params)]
            out["back_where"] = [kind(p, "cpu") for p in m.parameters()]
        for _ in range(phase if isinstance(phase, int) else 3):
            opt.zero_grad()
            loss = loss_of(m)
            loss.backward()
            opt.step()
            losses.append(float(loss).hex())
    out["losses"] = losses
    out["state"] = sorted(len(s) for s in opt.state.values())
    return out

sgd = lambda ps: torch.optim.SGD(ps, lr=0.2)
adam = lambda ps: torch.optim.Adam(ps, lr=0.05)
answers = {{}}
answers["to_device_sgd"] = trial(sgd, lambda m: m.to(DEV), 4, target=DEV)
answers["to_device_adam"] = trial(adam, lambda m: m.to(DEV), 4, target=DEV)
answers["to_device_and_half"] = trial(sgd, lambda m: m.to(DEV, torch.float16), 3, target=DEV)
answers["to_device_then_cpu"] = trial(sgd, lambda m: m.to(DEV), 3, back=lambda m: m.cpu(), target=DEV)
answers["double"] = trial(sgd, lambda m: m.double(), 3)
answers["to_float64"] = trial(adam, lambda m: m.to(torch.float64), 3)
answers["bfloat16"] = trial(sgd, lambda m: m.bfloat16(), 2)
answers["half_then_float"] = trial(sgd, lambda m: m.half(), 0, back=lambda m: m.float())
answers["meta"] = trial(sgd, lambda m: m.to("meta"), 0, target="meta")
print(json.dumps(answers))
'''


@pytest.fixture(scope="module")
def answers():
    import torch
    if not torch.backends.mps.is_available():
        pytest.skip("no mps device")
    r = run_python(PROGRAM.format(dev="mps"))
    assert r.returncode == 0, r.stderr[-4000:]
    import json
    ours = json.loads(r.stdout.strip().splitlines()[-1])
    theirs = json.loads(run_oracle(PROGRAM.format(dev="cpu")).strip().splitlines()[-1])
    return ours, theirs


CASES = ["to_device_sgd", "to_device_adam", "to_device_and_half", "to_device_then_cpu", "double", "to_float64",
         "bfloat16", "half_then_float", "meta"]


@pytest.mark.parametrize("case", [pytest.param(c, id=c) for c in CASES])
def test_conversion_keeps_parameters_as_upstream(answers, case):
    ours, theirs = answers[0][case], answers[1][case]
    for key in ("same", "grad_same", "where", "dtypes", "back_same", "back_where", "state"):
        assert ours.get(key) == theirs.get(key), (key, ours, theirs)


@pytest.mark.parametrize("case", [pytest.param(c, id=c) for c in CASES if c != "meta"])
def test_optimizer_built_before_the_conversion_trains_as_upstream(answers, case):
    ours, theirs = answers[0][case], answers[1][case]
    # The GPU's float32 sums round otherwise than the CPU's; float16 keeps 11 bits, bfloat16 8.
    rel = 2e-2 if case in ("bfloat16", "to_device_and_half") else 1e-5
    assert len(ours["losses"]) == len(theirs["losses"])
    assert hex_floats_close(ours["losses"], theirs["losses"], rel), (ours["losses"], theirs["losses"])
    # The loss moves: the optimizer updates the parameters the model computes with.
    if len(ours["losses"]) > 1:
        assert ours["losses"][0] != ours["losses"][-1]


def test_shallow_copy_compatibility_follows_upstream():
    ours, theirs = ours_and_oracle_json(r'''
import json, torch
pairs = {"cpu-cpu": (torch.ones(2), torch.ones(3)), "cpu-meta": (torch.ones(2), torch.ones(2, device="meta")),
         "meta-cpu": (torch.ones(2, device="meta"), torch.ones(2)),
         "meta-meta": (torch.ones(2, device="meta"), torch.ones(2, device="meta")),
         "f32-f64": (torch.ones(2), torch.ones(2, dtype=torch.float64)),
         "f32-int": (torch.ones(2), torch.ones(2, dtype=torch.int32))}
out = {k: torch._has_compatible_shallow_copy_type(a, b) for k, (a, b) in pairs.items()}
a = torch.ones(2, requires_grad=True)
for name, value in (("to_double", torch.zeros(3, dtype=torch.float64)), ("to_meta", torch.zeros(2, device="meta")),
                    ("to_int", torch.zeros(2, dtype=torch.int64))):
    try:
        a.data = value
        out[name] = [str(a.dtype), list(a.shape), a.device.type, a.requires_grad]
    except Exception as e:
        out[name] = type(e).__name__
print(json.dumps(out))
''')
    assert ours == theirs


def test_dense_cpu_and_gpu_tensors_share_payloads():
    import torch
    if not torch.backends.mps.is_available():
        pytest.skip("no mps device")
    cpu, gpu = torch.ones(2), torch.ones(2, device="mps")
    assert torch._has_compatible_shallow_copy_type(cpu, gpu) and torch._has_compatible_shallow_copy_type(gpu, cpu)
    a = torch.tensor([1.0, 2.0], requires_grad=True)
    a.data = torch.tensor([3.0, 4.0, 5.0], device="mps")
    assert (a.device.type, a.requires_grad, a.tolist()) == ("mps", True, [3.0, 4.0, 5.0])
    (a * a).sum().backward()
    assert (a.grad.device.type, a.grad.tolist()) == ("mps", [6.0, 8.0, 10.0])
    a.data = torch.zeros(1)
    assert (a.device.type, a.tolist()) == ("cpu", [0.0])


SWAP = r'''
import json, torch, torch.nn as nn
out = {}
torch.__future__.set_swap_module_params_on_conversion(True)
try:
    for name, f in (("double", lambda m: m.double()), ("to", lambda m: m.to(torch.float64)), ("cpu", lambda m: m.cpu()),
                    ("load_state_dict", lambda m: m.load_state_dict(nn.Linear(2, 2).state_dict())),
                    ("swap_tensors", lambda m: torch.utils.swap_tensors(torch.ones(2), torch.zeros(2)))):
        m = nn.Linear(2, 2)
        try:
            f(m)
            out[name] = ["ok", str(m.weight.dtype)]
        except Exception as e:
            out[name] = [type(e).__name__, str(e)]
finally:
    torch.__future__.set_swap_module_params_on_conversion(False)
m = nn.Linear(2, 2)
w = m.weight
m.double()
out["flag off"] = [m.weight is w, str(m.weight.dtype)]
print(json.dumps(out))
'''


def test_swapping_module_parameters_is_refused_by_name():
    r = run_python(SWAP)
    assert r.returncode == 0, r.stderr[-4000:]
    import json
    out = json.loads(r.stdout.strip().splitlines()[-1])
    named = "TensorBase._use_count and torch._C._swap_tensor_impl"
    for conversion in ("double", "to", "cpu"):
        assert out[conversion][0] == "NotImplementedError" and named in out[conversion][1], out[conversion]
    assert out["swap_tensors"][0] == "NotImplementedError" and "TensorBase._use_count" in out["swap_tensors"][1]
    # load_state_dict gathers each parameter's failure into its own error.
    assert out["load_state_dict"][0] == "RuntimeError" and named in out["load_state_dict"][1]
    assert out["flag off"] == [True, "torch.float64"]
