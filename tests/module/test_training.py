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

A = torch.ops.aten

def cross_entropy_ops(logits, target):
    return A.nll_loss_forward.default(A._log_softmax.default(logits, 1, False), target, None, 1, -100)[0]

def cnn_ops():
    # the CNN above written with the operators its layers reach
    torch.manual_seed(0)
    x = torch.randn(8, 1, 8, 8)
    y = torch.randint(0, 4, (8,))
    conv, bn, fc = nn.Conv2d(1, 4, 3, padding=1), nn.BatchNorm2d(4), nn.Linear(64, 4)
    params = list(conv.parameters()) + list(bn.parameters()) + list(fc.parameters())
    opt = torch.optim.SGD(params, lr=0.1)
    losses = []
    for _ in range(5):
        opt.zero_grad()
        h = A.convolution.default(x, conv.weight, conv.bias, [1, 1], [1, 1], [1, 1], False, [0, 0], 1)
        h = A.native_batch_norm.default(h, bn.weight, bn.bias, bn.running_mean, bn.running_var, True, 0.1, 1e-5)[0]
        h = A.avg_pool2d.default(torch.relu(h), [2, 2]).reshape(8, 64)
        loss = cross_entropy_ops(h @ fc.weight.t() + fc.bias, y)
        loss.backward()
        opt.step()
        losses.append(loss.item())
    return losses + bn.running_mean.tolist()

def transformer_ops():
    torch.manual_seed(0)
    tokens = torch.randint(0, 11, (2, 6))
    m = Block()
    opt = torch.optim.SGD(m.parameters(), lr=0.1)
    lin = lambda layer, h: h @ layer.weight.t() + layer.bias
    ln = lambda layer, h: A.native_layer_norm.default(h, [8], layer.weight, layer.bias, 1e-5)[0]
    losses = []
    for _ in range(5):
        opt.zero_grad()
        inp = tokens[:, :-1]
        h = A.embedding.default(m.emb.weight, inp)
        q, k, v = lin(m.qkv, ln(m.ln1, h)).split(8, dim=-1)
        q, k, v = (t.reshape(2, 5, 2, 4).transpose(1, 2) for t in (q, k, v))
        a = A._scaled_dot_product_flash_attention_for_cpu.default(q, k, v, 0.0, True)[0]
        h = h + lin(m.proj, a.transpose(1, 2).reshape(2, 5, 8))
        h = h + lin(m.ff2, A.gelu.default(lin(m.ff1, ln(m.ln2, h))))
        loss = cross_entropy_ops(lin(m.head, h).reshape(-1, 11), tokens[:, 1:].reshape(-1))
        loss.backward()
        opt.step()
        losses.append(loss.item())
    return losses

out = {}
for fn in (mlp, cnn, transformer, cnn_ops, transformer_ops):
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


@pytest.mark.parametrize("run", ["mlp", "cnn", "transformer", "cnn_ops", "transformer_ops"])
def test_training_losses_match_upstream(losses, run):
    ours, theirs = losses
    a, b = ours[run], theirs[run]
    assert "ok" in b, b
    skip_if_not_built(a)
    assert "ok" in a, a
    assert len(a["ok"]) == len(b["ok"])
    for x, y in zip(a["ok"], b["ok"]):
        assert abs(x - y) <= 1e-4 * max(1.0, abs(y)), (a["ok"], b["ok"])
    assert a["ok"][4] < a["ok"][0]
