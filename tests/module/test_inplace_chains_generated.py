"""A fixed-seed generated comparison with upstream of in-place chains after a
differentiable call (inplace_chains_programs.py): each operator family's
call, then in-place unaries, binaries, `+=` and `*=` into its result, its
operands and views of them, then a backward. A write is refused exactly
where a value the call's gradient reads was changed (the same exception
type as upstream's), and the gradients are upstream's elsewhere.

And the training loop of a convolution - batch norm - in-place ReLU block
with a residual `+=`, over a few steps against upstream: the losses, the
parameters after each step and which gradients exist."""
import json

import pytest

from conftest import generated_comparison, ours_and_oracle_json
from inplace_chains_programs import programs, script
from program_draws import family_count
from test_autograd_bookkeeping_generated import classify_log

SEED, COUNT = 20261217, family_count(400)
PROGRAMS = programs(SEED, COUNT)


def classify(program, ours, theirs):
    return classify_log(ours, theirs)


def family(program):
    return next(line for line in program.splitlines() if line.startswith("y = "))[4:44]


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_inplace_chain_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ("equal", "both-refuse", "size1-strides"), COUNT // 3, COUNT // 10, family)


RESIDUAL_TRAINING = r'''
import json, torch
import torch.nn as nn
torch.manual_seed(0)

class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 3, 3, padding=1, bias=False)
        self.bn1 = nn.BatchNorm2d(3)
        self.relu = nn.ReLU(inplace=True)
        self.conv2 = nn.Conv2d(3, 3, 3, padding=1, bias=False)
        self.bn2 = nn.BatchNorm2d(3)

    def forward(self, x):
        out = self.relu(self.bn1(self.conv1(x)))
        out = self.bn2(self.conv2(out))
        out += x
        return self.relu(out)

net = nn.Sequential(nn.Conv2d(2, 3, 3, padding=1), nn.BatchNorm2d(3), nn.ReLU(inplace=True), Block(), Block(),
                    nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(3, 4))
net[3].bn1.weight.requires_grad_(False)
opt = torch.optim.SGD(net.parameters(), lr=0.05, momentum=0.9)
g = torch.Generator().manual_seed(1)
xs = torch.randn(4, 2, 2, 6, 6, generator=g, dtype=torch.float64).float()
ts = torch.randint(0, 4, (4, 2), generator=g)
log = []
for step in range(4):
    opt.zero_grad()
    loss = nn.functional.cross_entropy(net(xs[step]), ts[step])
    loss.backward()
    log.append([loss.item(), [p.grad is None for p in net.parameters()]])
    opt.step()
log.append([p.detach().double().flatten().tolist() for p in net.parameters()])
log.append([b.detach().double().flatten().tolist() for b in net.buffers() if b.is_floating_point()])
print(json.dumps(log))
'''


def test_residual_block_with_in_place_relu_trains_as_upstream():
    ours, theirs = ours_and_oracle_json(RESIDUAL_TRAINING)
    assert len(ours) == len(theirs) == 6
    for (loss, nones), (want, want_nones) in zip(ours[:4], theirs[:4]):
        assert nones == want_nones
        assert abs(loss - want) <= 2e-6 * max(1.0, abs(want)), (loss, want)
    for got, want in zip(ours[4] + ours[5], theirs[4] + theirs[5]):
        assert len(got) == len(want)
        assert all(abs(a - b) <= 2e-5 * max(1.0, abs(b)) for a, b in zip(got, want)), json.dumps([got, want])


# Writes after a call into what its gradient may read, each on its own: the
# index operands upstream keeps (a condition, a mask, indices), the values it
# does not (a layer norm's or a pool's result, an embedding's table, a
# product's factor whose partner wants no gradient) and those it does.
WRITES = {
    "where_condition": "m = a > 0; y = torch.where(m, a * 1, a * 2); m.fill_(True); y.sum().backward()",
    "masked_fill_mask": "m = a > 0; y = (a * 1).masked_fill(m, 0.); m.fill_(False); y.sum().backward()",
    "index_indices": "i = torch.tensor([0, 2]); y = (a * 1)[i]; i.add_(1); y.sum().backward()",
    "embedding_indices": "i = torch.tensor([0, 1]); y = F.embedding(i, a * 1); i.add_(1); y.sum().backward()",
    "embedding_table": "W = a * 1; y = F.embedding(torch.tensor([0, 1]), W); W.add_(1); y.sum().backward()",
    "layer_norm_result": "y = F.layer_norm(a * 1, (4,)); y.add_(1); y.sum().backward()",
    "layer_norm_input": "h = a * 1; y = F.layer_norm(h, (4,)); h.add_(1); y.sum().backward()",
    "nll_loss_input": "h = a * 1; y = F.nll_loss(h, torch.tensor([0, 1, 2])); h.add_(1); y.backward()",
    "avg_pool_result": "y = F.avg_pool2d((a * 1).view(1, 1, 3, 4), 2); y.add_(1); y.sum().backward()",
    "avg_pool_input": "h = (a * 1).view(1, 1, 3, 4); y = F.avg_pool2d(h, 2); h.add_(1); y.sum().backward()",
    "mm_factor_of_constant": "h = a * 1; y = h @ torch.ones(4, 2); h.add_(1); y.sum().backward()",
    "mm_constant_factor": "W = torch.ones(4, 2); y = (a * 1) @ W; W.add_(1); y.sum().backward()",
    "pad_result_and_input": "h = a * 1; y = F.pad(h, (1, 1)); y.add_(1); h.add_(1); y.sum().backward()",
    "rsub_result": "y = 1 - a * 1; y.mul_(3); y.sum().backward()",
    "batch_norm_eval_running_mean": ("bn = torch.nn.BatchNorm1d(4).eval(); y = bn(a * 1); "
                                     "bn.running_mean.add_(1); y.sum().backward()"),
    "relu_in_place_then_write": "y = torch.relu_(a * 1); y.add_(1); y.sum().backward()",
    "clamp_in_place_then_write": "y = (a * 1).clamp_(-0.5, 0.5); y.add_(1); y.sum().backward()",
}

WRITES_CODE = r'''
import json, torch
import torch.nn.functional as F
CASES = %r
res = {}
for name, src in CASES.items():
    a = torch.tensor([[0.5, -1., 2., 0.], [1.5, -0.5, 0.25, 3.], [-2., 1., 0.75, -0.25]], requires_grad=True)
    try:
        exec(src, {"torch": torch, "F": F, "a": a})
        res[name] = ["ok", a.grad.flatten().tolist()]
    except Exception as e:
        res[name] = [type(e).__name__]
print(json.dumps(res))
''' % (WRITES,)


@pytest.fixture(scope="module")
def write_answers():
    return ours_and_oracle_json(WRITES_CODE)


@pytest.mark.parametrize("case", [pytest.param(c, id=c) for c in WRITES])
def test_write_after_a_call_refuses_where_upstream_does(write_answers, case):
    ours, theirs = write_answers[0][case], write_answers[1][case]
    assert ours[0] == theirs[0], (ours, theirs)
    if theirs[0] == "ok":
        assert all(abs(x - y) <= 1e-6 * max(1.0, abs(y)) for x, y in zip(ours[1], theirs[1])), (ours, theirs)
