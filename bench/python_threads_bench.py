"""Two Python threads each training a model against the same two trainings
run one after the other (ours and upstream in separate processes, medians):
the share of the serial time the threaded run takes says how much of the
work runs outside the interpreter lock (0.5 when all of it does). Each side
runs its kernels on one thread (torch.set_num_threads(1)) unless a thread
count is given, so the overlap comes from the Python threads alone.

Usage: python bench/python_threads_bench.py [--repeat R] [--threads N] [--no-upstream]
"""
import argparse

from ours_vs_upstream import MEDIAN, OURS, UPSTREAM, run

WORKER = r'''
import json, statistics, sys, threading, time, warnings
warnings.simplefilter("ignore")
import torch
repeat = int(sys.argv[1])
torch.set_num_threads(int(sys.argv[2]))
torch.manual_seed(0)

''' + MEDIAN + r'''
def mlp():
    net = torch.nn.Sequential(torch.nn.Linear(512, 1024), torch.nn.ReLU(), torch.nn.Linear(1024, 1024),
                              torch.nn.ReLU(), torch.nn.Linear(1024, 10))
    return net, torch.randn(128, 512), torch.randint(0, 10, (128,))

class Block(torch.nn.Module):
    def __init__(self, width=256, heads=4):
        super().__init__()
        self.heads = heads
        self.ln1, self.ln2 = torch.nn.LayerNorm(width), torch.nn.LayerNorm(width)
        self.qkv, self.proj = torch.nn.Linear(width, 3 * width), torch.nn.Linear(width, width)
        self.fc1, self.fc2 = torch.nn.Linear(width, 4 * width), torch.nn.Linear(4 * width, width)

    def forward(self, x):
        b, t, c = x.shape
        q, k, v = (z.view(b, t, self.heads, c // self.heads).transpose(1, 2)
                   for z in self.qkv(self.ln1(x)).split(c, dim=2))
        mask = torch.ones(t, t, dtype=torch.bool).triu(1)
        att = (q @ k.transpose(-2, -1) / (c // self.heads) ** 0.5).masked_fill(mask, float("-inf")).softmax(-1)
        x = x + self.proj((att @ v).transpose(1, 2).reshape(b, t, c))
        return x + self.fc2(torch.nn.functional.gelu(self.fc1(self.ln2(x))))

def decoder():
    net = torch.nn.Sequential(torch.nn.Embedding(1000, 256), Block(), Block(), torch.nn.Linear(256, 1000))
    return net, torch.randint(0, 1000, (8, 64)), torch.randint(0, 1000, (8 * 64,))

def trainer(make, steps=5):
    net, x, y = make()
    opt = torch.optim.AdamW(net.parameters(), lr=1e-3)
    def run():
        for _ in range(steps):
            opt.zero_grad()
            out = net(x)
            loss = torch.nn.functional.cross_entropy(out.reshape(-1, out.shape[-1]), y)
            loss.backward()
            opt.step()
    return run

def serial(a, b):
    a()
    b()

def threaded(a, b):
    ts = [threading.Thread(target=f) for f in (a, b)]
    for t in ts: t.start()
    for t in ts: t.join()

out = {}
for name, make in (("MLP 512-1024-1024-10, batch 128", mlp), ("decoder 2 blocks x 256, 8x64 tokens", decoder)):
    a, b = trainer(make), trainer(make)
    s = median(lambda: serial(a, b))
    t = median(lambda: threaded(a, b))
    out[name] = [s, t]
print(json.dumps(out))
'''


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--repeat", type=int, default=7)
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--no-upstream", action="store_true")
    args = p.parse_args()
    sides = [("ours", OURS)] + ([] if args.no_upstream else [("upstream", UPSTREAM)])
    for side, python in sides:
        for name, (s, t) in run(python, WORKER, args.repeat, str(args.threads)).items():
            print(f"{side:8s} {name:34s} serial {s * 1e3:8.1f} ms   two threads {t * 1e3:8.1f} ms   "
                  f"threads / serial {t / s:5.2f}")
