"""Small models trained at one thread, our torch._C against upstream torch:
the milliseconds of one training step in steady state and of each of its
phases (forward with the loss, backward, the optimizer's step, zero_grad).

The models (all built from torch.nn, seeded, nothing downloaded):
  mlp-sgd      Linear(784, 256) -> ReLU -> Linear(256, 10), batch 64,
               cross-entropy, SGD with momentum
  cnn-adamw    two blocks of Conv2d 3x3 with stride 2 -> BatchNorm2d -> ReLU
               (3 -> 16 -> 32 channels) and a Linear head on 32 x 3 x 32 x 32
               images, cross-entropy, AdamW
  lm-adamw     a decoder LM (vocabulary 512, width 64, 4 heads, 2 blocks of
               LayerNorm -> causal attention -> LayerNorm -> MLP with GELU),
               batch 4 x 64 tokens, cross-entropy, AdamW
  lm-bf16      the same LM with bfloat16 parameters
  linear-f64   a float64 Linear(16, 1) on a batch of 32, mean squared error,
               Adam

The two sides run in alternating processes (ours, upstream, ours, ...) for
--rounds rounds; a figure is the median over every timed step of every round
and the ratio is ours / upstream.

With --hashes each side trains every model for --hash-steps steps from its
seed and prints a digest of the losses and of the parameters' bytes, so two
builds of ours can be compared bit for bit (upstream's digest is shown
beside ours; its kernels round differently in places, so it need not agree).

With --callgrind each side runs once per model under valgrind's callgrind
and prints the instructions of one loss.backward() (the mean over
--count-steps steps after ten unmeasured ones; each backward runs inside a
math.fsum(), which alone is collected), which the load of the machine does
not move; --phase step counts the optimizer's step instead, and --phase
forward the forward with the loss.

lm-bf16's optimizer step (AdamW over bfloat16 parameters, one thread):
instructions of one opt.step() under --callgrind --phase step (AVX2 copies,
valgrind runs no AVX-512), ours / upstream:
  before  9.00 M / 8.01 M (1.12): add_(eps) computed a fresh tensor and
          copied it back
  after   7.76 M / 8.01 M (0.97): add_/sub_ of a number on a bfloat16
          receiver is one in-place pass (the update loops also have an
          AVX-512 copy, which only the real processor runs)
Wall time on a loaded machine (medians of 3 rounds, taskset -c 4), ours /
upstream ms: before 3.73 / 5.61 (0.67), after 3.75 / 5.37 (0.70); two
alternating --no-upstream runs gave 4.42 / 4.28 and 3.77 / 4.52 ms (before /
after): the load moves it more than the change. Parameter hashes unchanged.

Usage: build/py313/bin/python bench/small_models_bench.py [--rounds R] [--steps S]
           [--only NAME,...] [--no-upstream] [--host DIR] [--hashes] [--callgrind [--phase P]]
Time it on quiet cores, e.g. under taskset -c 4-7.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ours_vs_upstream import OURS, ROOT, UPSTREAM, dump_total  # noqa: E402

MODELS = ("mlp-sgd", "cnn-adamw", "lm-adamw", "lm-bf16", "linear-f64")
PHASES = ("forward", "backward", "optimizer step", "zero_grad", "training step")

WORKER = r'''
import hashlib, json, struct, sys, time, warnings
warnings.simplefilter("ignore")
import torch
import torch.nn as nn
import torch.nn.functional as F
name, steps, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
torch.set_num_threads(1)
VOCAB, WIDTH, HEADS, HIDDEN, LAYERS, BATCH, SEQ = 512, 64, 4, 256, 2, 4, 64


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
        return x + self.fc2(F.gelu(self.fc1(self.ln2(x))))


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
if name == "mlp-sgd":
    model = nn.Sequential(nn.Linear(784, 256), nn.ReLU(), nn.Linear(256, 10))
    opt = torch.optim.SGD(model.parameters(), lr=0.01, momentum=0.9)
    x, y = torch.randn(64, 784), torch.randint(0, 10, (64,))
    loss_of = lambda: F.cross_entropy(model(x), y)
elif name == "cnn-adamw":
    model = nn.Sequential(
        nn.Conv2d(3, 16, 3, stride=2, padding=1), nn.BatchNorm2d(16), nn.ReLU(),
        nn.Conv2d(16, 32, 3, stride=2, padding=1), nn.BatchNorm2d(32), nn.ReLU(),
        nn.Flatten(), nn.Linear(32 * 8 * 8, 10))
    opt = torch.optim.AdamW(model.parameters(), lr=1e-3)
    x, y = torch.randn(32, 3, 32, 32), torch.randint(0, 10, (32,))
    loss_of = lambda: F.cross_entropy(model(x), y)
elif name in ("lm-adamw", "lm-bf16"):
    model = Decoder()
    if name == "lm-bf16":
        model = model.to(torch.bfloat16)
    opt = torch.optim.AdamW(model.parameters(), lr=1e-3)
    x, y = torch.randint(0, VOCAB, (BATCH, SEQ)), torch.randint(0, VOCAB, (BATCH, SEQ))
    loss_of = lambda: F.cross_entropy(model(x).view(-1, VOCAB), y.view(-1))
elif name == "linear-f64":
    model = nn.Linear(16, 1).double()
    opt = torch.optim.Adam(model.parameters(), lr=1e-2)
    x = torch.randn(32, 16, dtype=torch.float64)
    y = x @ torch.linspace(-1, 1, 16, dtype=torch.float64).unsqueeze(1)
    loss_of = lambda: F.mse_loss(model(x), y)
else:
    raise SystemExit("unknown model " + name)

if mode == "hash":
    losses = hashlib.sha256()
    for _ in range(steps):
        opt.zero_grad()
        loss = loss_of()
        loss.backward()
        opt.step()
        losses.update(struct.pack("<d", loss.item()))
    params = hashlib.sha256()
    for p in model.parameters():
        values = p.detach().double().flatten().tolist()
        params.update(struct.pack(f"<{len(values)}d", *values))
    print("RESULT " + json.dumps({"losses": losses.hexdigest()[:16], "parameters": params.hexdigest()[:16],
                                  "last loss": loss.item()}))
    raise SystemExit
if mode.startswith("count"):
    import math
    phase = mode.partition("-")[2] or "backward"
    # Only the calls inside math.fsum are collected.
    def run_phase(name, fn, measure):
        if not (measure and name == phase):
            return fn()
        held = []
        math.fsum((held.append(fn()), 0.0)[1] for _ in (0,))
        return held[0]
    for i in range(10 + steps):
        loss = run_phase("forward", loss_of, i >= 10)
        run_phase("backward", loss.backward, i >= 10)
        run_phase("step", opt.step, i >= 10)
        opt.zero_grad()
    print("RESULT {}")
    raise SystemExit
times = {k: [] for k in ("forward", "backward", "optimizer step", "zero_grad", "training step")}
warm = max(5, steps // 10)
for i in range(warm + steps):
    t0 = time.perf_counter()
    loss = loss_of()
    t1 = time.perf_counter()
    loss.backward()
    t2 = time.perf_counter()
    opt.step()
    t3 = time.perf_counter()
    opt.zero_grad()
    t4 = time.perf_counter()
    if i >= warm:
        for k, t in zip(times, (t1 - t0, t2 - t1, t3 - t2, t4 - t3, t4 - t0)):
            times[k].append(t)
print("RESULT " + json.dumps(times))
'''

# Timed steps per process, by model, scaled so each process runs about a second.
STEPS = {"mlp-sgd": 400, "cnn-adamw": 100, "lm-adamw": 60, "lm-bf16": 30, "linear-f64": 800}


def run(python, host, name, steps, mode, prefix=()):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env["OMP_NUM_THREADS"] = env["ONDREL_NUM_THREADS"] = "1"
    if host:
        env["PYTHONPATH"] = host
    r = subprocess.run([*prefix, python, "-c", WORKER, name, str(steps), mode], capture_output=True, text=True,
                       env=env, timeout=3600)
    if r.returncode != 0:
        raise SystemExit(f"{name} failed:\n{r.stderr[-4000:]}")
    line = [l for l in r.stdout.splitlines() if l.startswith("RESULT ")][-1]
    return json.loads(line[len("RESULT "):])


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--steps", type=float, default=1.0, help="scale of the timed steps per process")
    p.add_argument("--only", default=",".join(MODELS))
    p.add_argument("--no-upstream", action="store_true")
    p.add_argument("--host", default=os.path.join(ROOT, "build", "host"),
                   help="where our torch package is (a copy of build/host to compare builds)")
    p.add_argument("--hashes", action="store_true", help="print digests of losses and parameters instead")
    p.add_argument("--hash-steps", type=int, default=20)
    p.add_argument("--callgrind", action="store_true", help="count the instructions of loss.backward() instead")
    p.add_argument("--count-steps", type=int, default=5)
    p.add_argument("--phase", choices=("forward", "backward", "step"), default="backward",
                   help="the phase --callgrind counts")
    args = p.parse_args()
    names = args.only.split(",")
    sides = [("ours", OURS, args.host)] + ([] if args.no_upstream else [("upstream", UPSTREAM, None)])
    if args.callgrind:
        what = {"forward": "the forward with the loss", "backward": "loss.backward()", "step": "opt.step()"}[args.phase]
        print(f"{'model':11s} {'ours':>12s} {'upstream':>12s} {'ratio':>6s}  (instructions of one {what})")
        for name in names:
            counts = {}
            for side, python, host in sides:
                with tempfile.TemporaryDirectory() as out:
                    run(python, host, name, args.count_steps, "count-" + args.phase,
                        prefix=("valgrind", "--tool=callgrind", "--collect-atstart=no", "--toggle-collect=math_fsum",
                                f"--callgrind-out-file={out}/cg.out"))
                    counts[side] = dump_total(f"{out}/cg.out") / args.count_steps
            line = f"{name:11s} {counts['ours']:12.0f}"
            if "upstream" in counts:
                line += f" {counts['upstream']:12.0f} {counts['ours'] / counts['upstream']:6.2f}"
            print(line)
        return
    if args.hashes:
        for name in names:
            for side, python, host in sides:
                r = run(python, host, name, args.hash_steps, "hash")
                print(f"{name:11s} {side:8s} losses {r['losses']} parameters {r['parameters']} "
                      f"last loss {r['last loss']!r}")
        return
    print(f"{'model':11s} {'phase':15s} {'ours':>9s} {'upstream':>11s} {'ratio':>6s}  (ms per step, 1 thread)")
    total = {s: 0.0 for s, _, _ in sides}
    for name in names:
        times = {s: {k: [] for k in PHASES} for s, _, _ in sides}
        for _ in range(args.rounds):
            for side, python, host in sides:
                for k, v in run(python, host, name, max(1, int(STEPS[name] * args.steps)), "time").items():
                    times[side][k].extend(v)
        for k in PHASES:
            o = statistics.median(times["ours"][k])
            line = f"{name:11s} {k:15s} {o * 1e3:9.3f}"
            if len(sides) > 1:
                u = statistics.median(times["upstream"][k])
                line += f" {u * 1e3:11.3f} {o / u:6.2f}"
            print(line, flush=True)
        for s in total:
            total[s] += statistics.median(times[s]["training step"])
    if len(sides) > 1 and len(names) > 1:
        print(f"{'all':11s} {'training steps':15s} {total['ours'] * 1e3:9.3f} {total['upstream'] * 1e3:11.3f} "
              f"{total['ours'] / total['upstream']:6.2f}")


if __name__ == "__main__":
    main()
