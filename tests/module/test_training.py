"""Short training runs on our module and on upstream: the loss of every step
must agree within float32 tolerance (same seed, same initialisation)."""
import json
import os
import textwrap

import pytest

from autograd_cases import skip_if_not_built
from conftest import ROOT, run_oracle, run_python

RUNS = r'''
import json, sys, warnings
warnings.simplefilter("ignore")
sys.path.insert(0, EXAMPLES)
import torch
import torch.nn as nn
import torch.nn.functional as F

def mlp():
    import train_mlp
    return train_mlp.train(torch, steps=20)

def cnn():
    torch.manual_seed(0)
    x = torch.randn(8, 1, 8, 8)
    y = torch.randint(0, 4, (8,))
    model = nn.Sequential(nn.Conv2d(1, 4, 3, padding=1), nn.BatchNorm2d(4), nn.ReLU(), nn.AvgPool2d(2),
                          nn.Flatten(), nn.Linear(64, 4))
    opt = torch.optim.SGD(model.parameters(), lr=0.1)
    losses = []
    for _ in range(5):
        opt.zero_grad()
        loss = F.cross_entropy(model(x), y)
        loss.backward()
        opt.step()
        losses.append(loss.item())
    return losses

class Block(nn.Module):
    def __init__(self, vocab=11, d=8, heads=2):
        super().__init__()
        self.emb = nn.Embedding(vocab, d)
        self.ln1 = nn.LayerNorm(d)
        self.qkv = nn.Linear(d, 3 * d)
        self.proj = nn.Linear(d, d)
        self.ln2 = nn.LayerNorm(d)
        self.ff1 = nn.Linear(d, 2 * d)
        self.ff2 = nn.Linear(2 * d, d)
        self.head = nn.Linear(d, vocab)
        self.heads = heads

    def forward(self, tokens):
        b, s = tokens.shape
        h = self.emb(tokens)
        q, k, v = self.qkv(self.ln1(h)).split(h.shape[-1], dim=-1)
        shape = (b, s, self.heads, h.shape[-1] // self.heads)
        q, k, v = (t.reshape(shape).transpose(1, 2) for t in (q, k, v))
        a = F.scaled_dot_product_attention(q, k, v, is_causal=True)
        h = h + self.proj(a.transpose(1, 2).reshape(b, s, -1))
        h = h + self.ff2(F.gelu(self.ff1(self.ln2(h))))
        return self.head(h)

def transformer():
    torch.manual_seed(0)
    tokens = torch.randint(0, 11, (2, 6))
    model = Block()
    opt = torch.optim.SGD(model.parameters(), lr=0.1)
    losses = []
    for _ in range(5):
        opt.zero_grad()
        logits = model(tokens[:, :-1])
        loss = F.cross_entropy(logits.reshape(-1, 11), tokens[:, 1:].reshape(-1))
        loss.backward()
        opt.step()
        losses.append(loss.item())
    return losses

out = {}
for fn in (mlp, cnn, transformer):
    try:
        out[fn.__name__] = {"ok": fn()}
    except Exception as e:
        out[fn.__name__] = {"error": [type(e).__name__, str(e)[:2000]]}
print("@@" + json.dumps(out))
'''

@pytest.fixture(scope="module")
def losses():
    code = "EXAMPLES = " + repr(os.path.join(ROOT, "examples")) + "\n" + RUNS
    r = run_python(code, timeout=300)
    assert r.returncode == 0, r.stderr[-4000:]
    ours = json.loads(r.stdout.split("@@", 1)[1])
    theirs = json.loads(run_oracle(code).split("@@", 1)[1])
    return ours, theirs


@pytest.mark.parametrize("run", ["mlp", "cnn", "transformer"])
def test_training_losses_match_upstream(losses, run):
    ours, theirs = losses
    a, b = ours[run], theirs[run]
    assert "ok" in b, b
    skip_if_not_built(a)
    assert "ok" in a, a
    assert len(a["ok"]) == len(b["ok"])
    for x, y in zip(a["ok"], b["ok"]):
        assert abs(x - y) <= 1e-4 * max(1.0, abs(y)), (a["ok"], b["ok"])
    assert a["ok"][-1] < a["ok"][0]
