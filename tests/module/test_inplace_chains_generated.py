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
