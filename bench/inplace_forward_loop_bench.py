"""Per-iteration time of forward loops that write in place and never call
backward (grad mode on, a parameter involved), ours against upstream:

- "relu_inplace": Sequential(Linear(64, 64), ReLU(inplace=True), Linear(64, 8))
  on a [16, 64] batch;
- "slice_add_": y = b * 1.7; y[3:4].add_(1.0) with b of 1000 elements.

Each loop runs `--windows` windows of `--steps` iterations after a warm-up;
the figures are the median time per iteration over the windows, and
"last/first" is the last window's time over the first one's (flat is 1: a
graph that is never freed makes every later operation slower). Each side runs
in its own process (ours: build/host on the path; upstream: build/oracle),
both with one thread.

Usage: build/py313/bin/python bench/inplace_forward_loop_bench.py [--repeat R]
"""
import argparse

from ours_vs_upstream import OURS, UPSTREAM, run

WORKER = r'''
import json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
windows = int(sys.argv[1]); steps = int(sys.argv[2])
torch.set_num_threads(1)
torch.manual_seed(0)
m = torch.nn.Sequential(torch.nn.Linear(64, 64), torch.nn.ReLU(inplace=True), torch.nn.Linear(64, 8))
x = torch.randn(16, 64)
b = torch.ones(1000, requires_grad=True)

def relu_inplace():
    m(x)

def slice_add_():
    y = b * 1.7
    y[3:4].add_(1.0)

out = {}
for name, fn in [("relu_inplace", relu_inplace), ("slice_add_", slice_add_)]:
    for _ in range(steps // 10):
        fn()
    times = []
    for _ in range(windows):
        t0 = time.perf_counter()
        for _ in range(steps):
            fn()
        times.append((time.perf_counter() - t0) / steps)
    out[name] = statistics.median(times)
    out[name + " last/first"] = times[-1] / times[0]
print("RESULT" + json.dumps(out))
'''


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--windows", type=int, default=5)
    p.add_argument("--steps", type=int, default=1000)
    args = p.parse_args()
    ours = run(OURS, WORKER, args.windows, str(args.steps), prefix="RESULT")
    theirs = run(UPSTREAM, WORKER, args.windows, str(args.steps), prefix="RESULT")
    for name in ("relu_inplace", "slice_add_"):
        t, u = ours[name], theirs[name]
        print(f"{name:14s} ours {t * 1e6:9.1f} us/it   upstream {u * 1e6:9.1f} us/it   ratio {t / u:6.2f}   "
              f"last/first ours {ours[name + ' last/first']:5.2f} upstream {theirs[name + ' last/first']:5.2f}")


if __name__ == "__main__":
    main()
