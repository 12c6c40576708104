"""Gradients one step off the common path, against upstream: the gradient of
an empty write source, a write into a reshape that had to copy an unbind
result, whether a leaf's .grad is a view after a backward through view calls,
the layout of a retained gradient, and distributions built once and then
trained (each step differentiates again through the broadcast their
construction made), or refusing where upstream's freed graph refuses."""
import pytest

from conftest import DESCRIBE_RESULT, assert_described_alike, ours_and_oracle_json, run_python
from program_draws import values_close

HELPERS = r'''
def empty_write_source(base_requires_grad):
    S = torch.zeros(0, 5, dtype=torch.float64, requires_grad=True)
    B = torch.zeros(0, 5, dtype=torch.float64, requires_grad=base_requires_grad) * 1
    B[...] = S * 2
    B.sum().backward()
    return S.grad

def empty_view_written_in_place():
    a = torch.ones(3, 4, dtype=torch.float64, requires_grad=True)
    y = a * 1
    y[0:0] += torch.ones(0, 4, dtype=torch.float64)
    y[1:1] *= 2
    (y * y).sum().backward()
    return a.grad

def written_flatten_of_unbind():
    L = torch.zeros(3, 3, 2, 3, dtype=torch.float64, requires_grad=True)
    X = torch.unbind(torch.cat((L * 1, L * 1), -1), -3)[2].flatten()
    X.fill_(7)
    (X * torch.arange(12.)).sum().backward()
    return L.grad

def leaf_grad_is_view(shape, make):
    L = torch.ones(*shape, dtype=torch.float64, requires_grad=True)
    make(L).sum().backward()
    return (L.grad._is_view(), L.grad._base is None)

def retained_grad(make, use):
    x = torch.arange(12., dtype=torch.float64).reshape(4, 3).requires_grad_()
    h = make(x)
    h.retain_grad()
    use(h).sum().backward()
    return h.grad
'''

W = "torch.arange(8., dtype=torch.float64).reshape(4, 2)"
EDGES = [
    "empty_write_source(False)",
    "empty_write_source(True)",
    "empty_view_written_in_place()",
    "written_flatten_of_unbind()",
    "leaf_grad_is_view((4,), lambda L: L.unsqueeze(0) * 2)",
    "leaf_grad_is_view((2, 2), lambda L: L.view(4) * 3)",
    "leaf_grad_is_view((4,), lambda L: L.view(2, 2).exp())",
    "leaf_grad_is_view((1, 4), lambda L: L.squeeze(0) * 3)",
    "leaf_grad_is_view((2, 3), lambda L: L.view(3, 2) @ torch.ones(2, 2, dtype=torch.float64))",
    "leaf_grad_is_view((4,), lambda L: L.view(1, 4).expand(3, 4))",
    "leaf_grad_is_view((4,), lambda L: L.view(4))",
    f"retained_grad(lambda x: x.t(), lambda h: h @ {W})",
    f"retained_grad(lambda x: x.t(), lambda h: torch.matmul(h, {W}))",
    "retained_grad(lambda x: x.t(), lambda h: h * 2)",
    "retained_grad(lambda x: x.t(), lambda h: h)",
    "retained_grad(lambda x: x.t() * 1, lambda h: h * h)",
    f"retained_grad(lambda x: x.t().unsqueeze(0), lambda h: torch.bmm(h, {W}.unsqueeze(0)))",
    "retained_grad(lambda x: x * 1, lambda h: h.t() @ torch.ones(4, 2, dtype=torch.float64))",
]


@pytest.fixture(scope="module")
def edge_answers():
    code = DESCRIBE_RESULT + HELPERS + f"print(json.dumps([describe(lambda: eval(e)) for e in {EDGES!r}]))\n"
    return ours_and_oracle_json(code)


@pytest.mark.parametrize("index", [pytest.param(i, id=e[:70]) for i, e in enumerate(EDGES)])
def test_gradient_edge_matches_upstream(edge_answers, index):
    assert_described_alike(edge_answers[0][index], edge_answers[1][index])


# Distributions built once and trained for a few steps: the losses and the
# parameters after each step. A scale made by exp at construction keeps a
# value the first backward frees, so the second refuses as upstream's does.
TRAINING = r'''
import json, torch
import torch.distributions as D
from torch import nn

def train(make, loss_of, steps=4):
    torch.manual_seed(0)
    params, dist = make()
    opt = torch.optim.SGD(params, lr=0.05)
    log = []
    for _ in range(steps):
        opt.zero_grad()
        try:
            loss = loss_of(dist)
            loss.backward()
        except Exception as e:
            log.append(type(e).__name__)
            break
        opt.step()
        log.append([loss.item()] + [v for p in params for v in p.detach().reshape(-1).tolist()])
    return log

def normal():
    loc, scale = nn.Parameter(torch.zeros(3, dtype=torch.float64)), nn.Parameter(torch.ones(1, dtype=torch.float64))
    return [loc, scale], D.Normal(loc, scale)

def uniform():
    low = nn.Parameter(torch.tensor([-1.0, -0.5], dtype=torch.float64))
    high = nn.Parameter(torch.tensor([2.0], dtype=torch.float64))
    return [low, high], D.Uniform(low, high)

def log_normal():
    loc, scale = nn.Parameter(torch.zeros(2, dtype=torch.float64)), nn.Parameter(torch.ones(1, dtype=torch.float64))
    return [loc, scale], D.LogNormal(loc, scale)

def independent():
    loc, scale = nn.Parameter(torch.zeros(2, 3, dtype=torch.float64)), nn.Parameter(torch.ones(3, dtype=torch.float64))
    return [loc, scale], D.Independent(D.Normal(loc, scale), 1)

def normal_of_exp():
    loc, log_scale = nn.Parameter(torch.zeros(3, dtype=torch.float64)), nn.Parameter(torch.zeros(1, dtype=torch.float64))
    return [loc, log_scale], D.Normal(loc, log_scale.exp())

x3 = torch.tensor([0.3, 1.8, -1.9], dtype=torch.float64)
x2 = torch.tensor([0.3, 1.2], dtype=torch.float64)
out = {
    "normal_log_prob": train(normal, lambda m: -m.log_prob(x3).sum()),
    "normal_rsample": train(normal, lambda m: (m.rsample() ** 2).sum()),
    "uniform_rsample": train(uniform, lambda m: (m.rsample() - 0.25).pow(2).sum()),
    "uniform_entropy": train(uniform, lambda m: -m.entropy().sum()),
    "log_normal_rsample": train(log_normal, lambda m: m.rsample().sum()),
    "log_normal_log_prob": train(log_normal, lambda m: -m.log_prob(x2).sum()),
    "independent_log_prob": train(independent, lambda m: -m.log_prob(torch.ones(2, 3, dtype=torch.float64)).sum()),
    "normal_of_exp_log_prob": train(normal_of_exp, lambda m: -m.log_prob(x3).sum()),
}
print(json.dumps(out))
'''


@pytest.fixture(scope="module")
def training_answers():
    return ours_and_oracle_json(TRAINING)


@pytest.mark.parametrize("name", ["normal_log_prob", "normal_rsample", "uniform_rsample", "uniform_entropy",
                                  "log_normal_rsample", "log_normal_log_prob", "independent_log_prob",
                                  "normal_of_exp_log_prob"])
def test_distribution_built_once_trains_as_upstream(training_answers, name):
    ours, theirs = training_answers[0][name], training_answers[1][name]
    assert len(theirs) > 1, theirs
    assert len(ours) == len(theirs), (ours, theirs)
    for a, b in zip(ours, theirs):
        assert (a == b if isinstance(b, str) else not isinstance(a, str) and values_close(a, b, 1e-12)), (ours, theirs)


def test_calling_a_node_is_refused_by_name():
    r = run_python(
        "import torch\n"
        "y = torch.ones(3, requires_grad=True) * 2\n"
        "try:\n"
        "    y.grad_fn(torch.ones(3))\n"
        "except NotImplementedError as e:\n"
        "    print('refused', 'grad_fn.__call__' in str(e), type(y.grad_fn).__name__ in str(e))\n")
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.split() == ["refused", "True", "True"]
