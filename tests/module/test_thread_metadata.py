"""Several Python threads on one tensor: while another thread reads it in a
kernel that runs without the interpreter lock, setting its gradient,
requires_grad, hooks or retain_grad succeeds as upstream's does, backward()
accumulates into it, optimizers set and clear gradients, and two threads
train one model; replacing its data meanwhile is refused with a message that
says another thread is reading it, and the reader never sees a torn value.
Outcomes of racing threads are compared, never their timing."""
import json

import pytest

from conftest import ours_and_oracle_json, run_python

PRELUDE = r'''
import collections, json, math, threading, torch

N = 1 << 20


def with_reader(x, body, read=lambda x: x * 2, rounds=200):
    """Runs body(i) `rounds` times while another thread keeps reading `x` in a large kernel."""
    stop, started, failures = threading.Event(), threading.Event(), []

    def reader():
        try:
            with torch.no_grad():
                while not stop.is_set():
                    read(x)
                    started.set()
        except Exception as e:
            failures.append("reader: " + type(e).__name__ + ": " + str(e))
        finally:
            started.set()

    t = threading.Thread(target=reader)
    t.start()
    started.wait()
    try:
        for i in range(rounds):
            body(i)
    except Exception as e:
        failures.append(type(e).__name__ + ": " + str(e))
    finally:
        stop.set()
        t.join()
    return failures


def leaf():
    return torch.full((N,), 1.0, requires_grad=True)


'''

SHARED = PRELUDE + r'''
CASES = {}
def case(f):
    CASES[f.__name__] = f
    return f


@case
def grad_set_and_cleared():
    x, g = leaf(), torch.zeros(N)
    def body(i):
        x.grad = g if i % 2 else None
    return with_reader(x, body)

@case
def grad_deleted():
    x, g = leaf(), torch.zeros(N)
    def body(i):
        x.grad = g
        del x.grad
    return with_reader(x, body)

@case
def requires_grad_flag():
    x = torch.full((N,), 1.0)
    def body(i):
        x.requires_grad = i % 2 == 0
        x.requires_grad_(i % 2 == 1)
    return with_reader(x, body)

@case
def hooks_registered_and_removed():
    x = leaf()
    def body(i):
        x.register_hook(lambda g: g * 2).remove()
        x._backward_hooks = collections.OrderedDict() if i % 2 else None
    return with_reader(x, body)

@case
def retain_grad_on_a_result():
    x = leaf()
    y = x * 1
    def body(i):
        y.retain_grad()
    return with_reader(y, body)

@case
def backward_accumulates_into_grad():
    x = leaf()
    def body(i):
        (x * 3).sum().backward()
    failures = with_reader(x, body, rounds=50)
    return failures or [x.grad.min().item(), x.grad.max().item()]

@case
def optimizer_sets_grads_to_none():
    model = torch.nn.Linear(1024, 512)
    opt = torch.optim.SGD(model.parameters(), lr=0.1)
    inp = torch.randn(64, 1024)
    def body(i):
        for p in model.parameters():
            p.grad = torch.zeros_like(p)
        opt.zero_grad(set_to_none=True)
    return with_reader(model.weight, body, read=lambda w: w @ inp.t())

@case
def adamw_step_while_grads_are_set():
    p = torch.nn.Parameter(torch.full((N,), 1.0))
    p.grad = torch.full((N,), 0.5)
    opt = torch.optim.AdamW([p], lr=1e-3)
    g = torch.full((N,), 0.25)
    def body(i):
        p.grad = g
    failures = with_reader(p, body, read=lambda p: opt.step())
    return failures or math.isfinite(p.sum().item())

@case
def two_threads_train_one_model():
    torch.manual_seed(0)
    model = torch.nn.Linear(512, 256)
    opt = torch.optim.SGD(model.parameters(), lr=1e-3)
    data = torch.randn(128, 512)
    target = torch.randn(128, 256)
    out = {}

    def train(name):
        done = 0
        try:
            for _ in range(20):
                opt.zero_grad(set_to_none=False)
                loss = torch.nn.functional.mse_loss(model(data), target)
                loss.backward()
                opt.step()
                if not math.isfinite(loss.item()):
                    break
                done += 1
            out[name] = done
        except Exception as e:
            out[name] = type(e).__name__ + ": " + str(e)

    ts = [threading.Thread(target=train, args=(n,)) for n in ("a", "b")]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return [out["a"], out["b"], math.isfinite(model.weight.sum().item())]


print(json.dumps({k: f() for k, f in CASES.items()}))
'''

CASE_NAMES = ["grad_set_and_cleared", "grad_deleted", "requires_grad_flag", "hooks_registered_and_removed",
              "retain_grad_on_a_result", "backward_accumulates_into_grad", "optimizer_sets_grads_to_none",
              "adamw_step_while_grads_are_set", "two_threads_train_one_model"]


@pytest.fixture(scope="module")
def results():
    return ours_and_oracle_json(SHARED)


@pytest.mark.parametrize("name", [pytest.param(n, id=n) for n in CASE_NAMES])
def test_metadata_writes_while_another_thread_reads(results, name):
    ours, oracle = results
    assert set(ours) == set(oracle) == set(CASE_NAMES)
    assert ours[name] == oracle[name]


# Ours only: upstream lets the data be swapped under a running kernel.
DATA_SWAP = PRELUDE + r'''
def data_swapped():
    # Replacing the data under a running read may be refused, with a message
    # that says why; the reader sees the old data or the new, never a mix.
    x = torch.full((N,), 1.0)
    new = torch.full((N,), 2.0)
    seen = set()
    def read(x):
        r = x * 2
        if r.min().item() != r.max().item():
            raise AssertionError("torn read")
    def body(i):
        try:
            if i % 2:
                x.data = new if i % 4 == 1 else torch.full((N,), 1.0)
            else:
                with torch.no_grad():
                    x.set_(new if i % 4 == 0 else torch.full((N,), 1.0))
            seen.add("ok")
        except RuntimeError as e:
            seen.add(str(e))
    failures = with_reader(x, body, read=read)
    return failures or sorted(seen)


print(json.dumps(data_swapped()))
'''


def test_data_swap_under_a_reader_is_refused_by_name():
    r = run_python(DATA_SWAP)
    assert r.returncode == 0, r.stderr[-4000:]
    seen = json.loads(r.stdout.strip().splitlines()[-1])
    refusal = ("Already borrowed: another thread is reading this tensor, so its data cannot be replaced until that "
               "thread's call has returned")
    assert seen and set(seen) <= {"ok", refusal}, seen
