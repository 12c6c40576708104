"""Copies and joins on our torch._C against upstream torch, and against a
plain copy of the same bytes.

Runs the same measurements in two separate processes -- our module (Python
3.13, build/host on the path) and upstream torch 2.13.0 (build/oracle) -- and
prints the median time of each, the ratio ours / upstream, and for the
copies the ratio to numpy copying the same bytes into new memory:

- x.t().contiguous() of a [4096, 4096] float32 tensor
- torch.cat of 8 tensors of [1024, 1024] float32
- x.clone() of 16M float32 elements
- torch.sort of 1M float32, topk(k=50) of [64, 32000], index_select of 4096
  rows from [32000, 512], x[mask] on 16M elements

Usage: python bench/views_bench.py [--repeat R]
"""
import argparse

from ours_vs_upstream import OURS, UPSTREAM, run

WORKER = r'''
import json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
repeat = int(sys.argv[1])
try:
    torch.set_num_threads(1)
except Exception:
    pass

def median(fn):
    runs = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        r = fn()
        runs.append(time.perf_counter() - t0)
        del r
    return statistics.median(runs)

out = {}
sq = torch.ones(4096, 4096)
out["x.t().contiguous() [4096,4096]"] = median(lambda: sq.t().contiguous())
parts = [torch.ones(1024, 1024) for _ in range(8)]
out["torch.cat 8 x [1024,1024]"] = median(lambda: torch.cat(parts))
big = torch.ones(16 * 1024 * 1024)
out["x.clone() 16M"] = median(lambda: big.clone())
vals = torch.tensor([float((k * 2654435761) % 1000003) for k in range(1 << 20)])
out["torch.sort 1M float32"] = median(lambda: torch.sort(vals))
logits = torch.tensor([float((k * 40503) % 32003) for k in range(64 * 32000)]).view(64, 32000)
out["topk(k=50) [64,32000]"] = median(lambda: torch.topk(logits, 50))
table = torch.ones(32000, 512)
rows = torch.tensor([(k * 7919) % 32000 for k in range(4096)])
out["index_select 4096 of [32000,512]"] = median(lambda: torch.index_select(table, 0, rows))
mask = big > 0.5
out["x[mask] 16M"] = median(lambda: big[mask])
try:
    import numpy as np
    a = np.ones(16 * 1024 * 1024, dtype=np.float32)
    out["memcpy 16M float32"] = median(lambda: a.copy())
    b = np.ones(4096 * 4096, dtype=np.float32)
    out["memcpy [4096,4096] float32"] = median(lambda: b.copy())
except ImportError:
    pass
print("RESULT" + json.dumps(out))
'''


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--repeat", type=int, default=15)
    args = p.parse_args()
    ours = run(OURS, WORKER, args.repeat, prefix="RESULT")
    theirs = run(UPSTREAM, WORKER, args.repeat, prefix="RESULT")
    for name in ours:
        if name.startswith("memcpy"):
            continue
        line = f"{name:34s} ours {ours[name] * 1e3:8.2f} ms  upstream {theirs[name] * 1e3:8.2f} ms  ratio {ours[name] / theirs[name]:5.2f}"
        base = "memcpy 16M float32" if "16M" in name else "memcpy [4096,4096] float32"
        if ("clone" in name or "contiguous" in name) and base in ours:
            line += f"  memcpy/ours {ours[base] / ours[name]:5.2f}"
        print(line)


if __name__ == "__main__":
    main()
