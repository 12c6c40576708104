"""Time of exp, tanh, gelu (exact and tanh), sigmoid, silu, softplus, erf and
log on 16M float32 elements, and of tanh, exp and sigmoid on a [4, 128, 256]
float32 tensor (131K elements, the decoder's MLP activation: the rows
marked "small"; "small T" is its transposed view): our torch._C against upstream torch, each side once at its
default thread count and once with torch.set_num_threads(1).

Each side runs in its own process (ours: Python 3.13 with build/host on the
path; upstream: torch 2.13.0 in build/oracle); the figures are medians over
--repeat calls, and the ratios are ours / upstream.

Usage: build/py313/bin/python bench/activation_bench.py [--repeat R]
"""
import argparse

from ours_vs_upstream import OURS, UPSTREAM, run

WORKER = r'''
import json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
repeat = int(sys.argv[1])
if "--single" in sys.argv:
    torch.set_num_threads(1)
n = 16 * 1024 * 1024
x = torch.tensor([((k % 2001) - 1000) / 250.0 for k in range(n)], dtype=torch.float32)
door = getattr(torch._C, "_aten_dispatch", None) if "--ours" in sys.argv else None
gelu = (lambda t: door("aten.gelu.default", t)) if door else torch.ops.aten.gelu.default
gelu_tanh = lambda t: torch.nn.functional.gelu(t, approximate="tanh")
ops = {"exp": torch.exp, "tanh": torch.tanh, "gelu": gelu, "gelu_tanh": gelu_tanh, "sigmoid": torch.sigmoid,
       "silu": torch.nn.functional.silu, "softplus": torch.nn.functional.softplus, "erf": torch.erf,
       "log": torch.log}
small = x[:4 * 128 * 256].reshape(4, 128, 256).clone()
cases = [(name, fn, x, repeat) for name, fn in ops.items()]
cases += [(name + " small", ops[name], small, repeat * 50) for name in ("tanh", "exp", "sigmoid")]
cases += [("tanh small T", ops["tanh"], small.transpose(1, 2), repeat * 50)]
out = {}
for name, fn, t, reps in cases:
    fn(t)
    runs = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn(t)
        runs.append(time.perf_counter() - t0)
    out[name] = statistics.median(runs)
print(json.dumps(out))
'''


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--repeat", type=int, default=9)
    a = p.parse_args()
    ours = run(OURS, WORKER, a.repeat, "--ours")
    ours1 = run(OURS, WORKER, a.repeat, "--ours", "--single")
    up = run(UPSTREAM, WORKER, a.repeat)
    up1 = run(UPSTREAM, WORKER, a.repeat, "--single")
    print("%-14s %10s %10s %10s %10s %8s %8s" % ("op", "ours ms", "up ms", "ours 1t", "up 1t", "ratio", "ratio 1t"))
    for k in ours:
        print("%-14s %10.3f %10.3f %10.3f %10.3f %8.2f %8.2f" % (k, ours[k] * 1e3, up[k] * 1e3, ours1[k] * 1e3,
                                                               up1[k] * 1e3, ours[k] / up[k], ours1[k] / up1[k]))


if __name__ == "__main__":
    main()
