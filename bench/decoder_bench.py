"""A small GPT-style decoder built from torch.nn: forward and one training
step, our torch._C against upstream torch, at the default thread count and
at one thread.

The model: token and position embeddings (vocabulary 1000, width 64), two
blocks of LayerNorm -> causal self-attention (4 heads, through
F.scaled_dot_product_attention) -> LayerNorm -> MLP (64 -> 256 -> 64, the tanh
form of GELU written out with torch.pow and torch.tanh), a final LayerNorm and
the vocabulary head; batch 4, sequence 128. A step is zero_grad, forward,
cross-entropy, backward and AdamW's step.

Each side runs in its own process (ours: Python 3.13 with build/host on the
path; upstream: torch 2.13.0 in build/oracle); the figures are medians and
the ratios ours / upstream.

With --profile the script also prints, for one forward at one thread on each
side, the time spent per operator key (measured inside a TorchDispatchMode,
so each figure is the call below the Python layers: the kernel and the
dispatcher's share).

With --threads N the first row runs both sides at N threads instead of their
default counts (upstream's default OpenMP threads stall when the machine is
loaded; compare pinned, e.g. under taskset -c 2-7 with --threads 6).

Usage: build/py313/bin/python bench/decoder_bench.py [--repeat R] [--threads N] [--profile]
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ours_vs_upstream import MEDIAN, OURS, UPSTREAM, run  # noqa: E402

WORKER = r'''
import json, math, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
import torch.nn as nn
import torch.nn.functional as F
repeat = int(sys.argv[1])
if "--single" in sys.argv:
    torch.set_num_threads(1)
for a in sys.argv:
    if a.startswith("--threads="):
        torch.set_num_threads(int(a.split("=")[1]))
''' + MEDIAN + r'''
VOCAB, WIDTH, HEADS, HIDDEN, LAYERS, BATCH, SEQ = 1000, 64, 4, 256, 2, 4, 128


def gelu_tanh(x):
    return 0.5 * x * (1.0 + torch.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * torch.pow(x, 3))))


class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.ln1 = nn.LayerNorm(WIDTH)
        self.qkv = nn.Linear(WIDTH, 3 * WIDTH)
        self.proj = nn.Linear(WIDTH, WIDTH)
        self.ln2 = nn.LayerNorm(WIDTH)
        self.fc1 = nn.Linear(WIDTH, HIDDEN)
        self.fc2 = nn.Linear(HIDDEN, WIDTH)

    def forward(self, x):
        b, t, c = x.shape
        q, k, v = self.qkv(self.ln1(x)).split(WIDTH, dim=2)
        q = q.view(b, t, HEADS, c // HEADS).transpose(1, 2)
        k = k.view(b, t, HEADS, c // HEADS).transpose(1, 2)
        v = v.view(b, t, HEADS, c // HEADS).transpose(1, 2)
        y = F.scaled_dot_product_attention(q, k, v, is_causal=True)
        x = x + self.proj(y.transpose(1, 2).contiguous().view(b, t, c))
        return x + self.fc2(gelu_tanh(self.fc1(self.ln2(x))))


class Decoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.tok = nn.Embedding(VOCAB, WIDTH)
        self.pos = nn.Embedding(SEQ, WIDTH)
        self.blocks = nn.ModuleList(Block() for _ in range(LAYERS))
        self.ln = nn.LayerNorm(WIDTH)
        self.head = nn.Linear(WIDTH, VOCAB)

    def forward(self, idx):
        x = self.tok(idx) + self.pos(torch.arange(idx.shape[1]))
        for block in self.blocks:
            x = block(x)
        return self.head(self.ln(x))


torch.manual_seed(0)
model = Decoder()
opt = torch.optim.AdamW(model.parameters(), lr=1e-3)
idx = torch.randint(0, VOCAB, (BATCH, SEQ))
target = torch.randint(0, VOCAB, (BATCH, SEQ))


def forward():
    with torch.no_grad():
        model(idx)


def step():
    opt.zero_grad()
    loss = F.cross_entropy(model(idx).view(-1, VOCAB), target.view(-1))
    loss.backward()
    opt.step()


out = {"forward (no grad)": median(forward), "training step": median(step)}
if "--profile" in sys.argv:
    from torch.utils._python_dispatch import TorchDispatchMode
    times, counts = {}, {}

    class PerKey(TorchDispatchMode):
        def __torch_dispatch__(self, func, types, args=(), kwargs=None):
            t0 = time.perf_counter()
            r = func(*args, **(kwargs or {}))
            key = str(func)
            times[key] = times.get(key, 0.0) + time.perf_counter() - t0
            counts[key] = counts.get(key, 0) + 1
            return r

    for _ in range(repeat):
        with PerKey():
            forward()
    out["profile"] = {k: [times[k] / repeat, counts[k] // repeat] for k in times}
print("RESULT " + json.dumps(out))
'''


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--repeat", type=int, default=15)
    p.add_argument("--profile", action="store_true")
    p.add_argument("--no-upstream", action="store_true")
    p.add_argument("--threads", type=int, default=0)
    args = p.parse_args()
    rows = {}
    first = ("default threads", ()) if args.threads <= 0 else \
        (f"{args.threads} threads", (f"--threads={args.threads}",))
    for label, flags in (first, ("one thread", ("--single",))):
        ours = run(OURS, WORKER, args.repeat, *flags, prefix="RESULT ")
        theirs = {} if args.no_upstream else run(UPSTREAM, WORKER, args.repeat, *flags, prefix="RESULT ")
        rows[label] = (ours, theirs)
        for name, t in ours.items():
            line = f"{label:16s} {name:20s} ours {t * 1e3:8.2f} ms"
            if name in theirs:
                line += f"   upstream {theirs[name] * 1e3:8.2f} ms   ratio {t / theirs[name]:5.2f}"
            print(line)
    if args.profile:
        ours = run(OURS, WORKER, args.repeat, "--single", "--profile", prefix="RESULT ")["profile"]
        theirs = {} if args.no_upstream else \
            run(UPSTREAM, WORKER, args.repeat, "--single", "--profile", prefix="RESULT ")["profile"]
        print("\none forward at one thread, time per operator key (inside a dispatch mode)")
        print(f"{'key':40s} {'calls':>5s} {'ours ms':>9s} {'upstream ms':>12s} {'ratio':>6s}")
        total_o = total_u = 0.0
        for key in sorted(ours, key=lambda k: -ours[k][0]):
            t, n = ours[key]
            total_o += t
            line = f"{key:40s} {n:5d} {t * 1e3:9.3f}"
            if key in theirs:
                total_u += theirs[key][0]
                line += f" {theirs[key][0] * 1e3:12.3f} {t / theirs[key][0]:6.2f}"
            print(line)
        for key in sorted(set(theirs) - set(ours)):
            total_u += theirs[key][0]
            print(f"{key:40s} {theirs[key][1]:5d} {'-':>9s} {theirs[key][0] * 1e3:12.3f}   (upstream only)")
        print(f"{'total':40s} {'':5s} {total_o * 1e3:9.3f} {total_u * 1e3:12.3f}")


if __name__ == "__main__":
    main()
