"""Reductions and normalisation layers: our torch._C against upstream torch.

Runs the same measurements in separate processes -- our module (Python 3.13,
build/host on the path) and upstream torch 2.13.0 (build/oracle) -- both at
their default thread counts and both at one thread (torch.set_num_threads(1)),
and prints the median time of each and the ratios ours / upstream:

- a.sum(), a.mean(), a.norm(), a.var() of 16M float32 elements; sum and mean
  of 16M float64; the sum of 64K float32 (in cache) and of rows of 64
- x.sum(), x.sum(0), x.sum(1), x.max(1) on [4096, 4096] float32, x.var() on 16M
- softmax of [64, 32000] along the last dimension, layer_norm of [4096, 1024],
  batch_norm (training) of [32, 64, 56, 56]
- the time to copy the same bytes (numpy copyto: one read and one write of
  each byte) as the memory-rate reference of the reductions

Usage: python bench/reduce_bench.py [--repeat R] [--no-upstream]
"""
import argparse

from ours_vs_upstream import OURS, UPSTREAM, run

WORKER = r'''
import json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import numpy as np
import torch
repeat = int(sys.argv[1])
if "--single" in sys.argv:
    torch.set_num_threads(1)
torch.manual_seed(0)
A = torch.ops.aten

def median_time(fn):
    fn()
    runs = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        runs.append(time.perf_counter() - t0)
    return statistics.median(runs)

rng = np.random.default_rng(0)
def tensor(*shape):
    return torch.tensor(rng.standard_normal(shape, dtype=np.float32))

out = {}
a = torch.rand(16_000_000)
out["a.sum() 16M"] = median_time(lambda: a.sum())
out["a.mean() 16M"] = median_time(lambda: a.mean())
out["a.norm() 16M"] = median_time(lambda: a.norm())
out["a.var() 16M"] = median_time(lambda: a.var())
del a
a64 = torch.rand(16_000_000, dtype=torch.float64)
out["a64.sum() 16M float64"] = median_time(lambda: a64.sum())
out["a64.mean() 16M float64"] = median_time(lambda: a64.mean())
del a64
c = torch.rand(65_536)
out["c.sum() 64K (in cache)"] = median_time(lambda: c.sum())
r = tensor(8192, 64)
out["r.sum(-1) [8192, 64]"] = median_time(lambda: r.sum(-1))
x = tensor(4096, 4096)
out["x.sum()"] = median_time(lambda: x.sum())
out["x.sum(0)"] = median_time(lambda: x.sum(0))
out["x.sum(1)"] = median_time(lambda: x.sum(1))
out["x.max(1)"] = median_time(lambda: x.max(1))
out["x.var() 16M"] = median_time(lambda: x.var())
a = rng.standard_normal(4096 * 4096, dtype=np.float32)
b = np.empty_like(a)
out["copy of 64 MiB (numpy)"] = median_time(lambda: np.copyto(b, a))
del x
s = tensor(64, 32000)
out["softmax [64, 32000] dim -1"] = median_time(lambda: A._softmax(s, -1, False))
l = tensor(4096, 1024)
out["layer_norm [4096, 1024]"] = median_time(lambda: A.native_layer_norm(l, [1024], None, None, 1e-5))
bn = tensor(32, 64, 56, 56)
out["batch_norm [32, 64, 56, 56] train"] = median_time(
    lambda: A.native_batch_norm(bn, None, None, None, None, True, 0.1, 1e-5))
print(json.dumps(out))
'''


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--repeat", type=int, default=11)
    p.add_argument("--no-upstream", action="store_true")
    args = p.parse_args()
    for title, flags in (("default threads", ()), ("one thread", ("--single",))):
        ours = run(OURS, WORKER, args.repeat, *flags)
        theirs = {} if args.no_upstream else run(UPSTREAM, WORKER, args.repeat, *flags)
        print(title)
        print("  %-36s %10s %10s %8s" % ("case (median)", "ours ms", "up ms", "ratio"))
        for k, v in ours.items():
            u = theirs.get(k)
            print("  %-36s %10.3f %10s %8s" % (k, v * 1e3, "%.3f" % (u * 1e3) if u else "-",
                                               "%.2f" % (v / u) if u else "-"))
        copy = ours.get("copy of 64 MiB (numpy)")
        if copy:
            for k in ("x.sum()", "x.sum(0)", "x.sum(1)", "x.max(1)", "x.var() 16M"):
                print("  %-36s %.2f x the copy time of the same bytes" % ("ours " + k, ours[k] / copy))


if __name__ == "__main__":
    main()
