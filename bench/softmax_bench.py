"""Softmax and log-softmax, forward and backward: our torch._C against
upstream torch.

Runs the same measurements under our module and under upstream torch 2.13.0
in separate processes, at four threads and at one thread (torch.set_num_threads), and prints the
medians and the ratios ours / upstream:

- _softmax / _log_softmax of [64, 32000] (a language model's logits),
  [4096, 1024] and [8, 12, 128, 128] (attention scores) along the last
  dimension, and of [1024, 512] along dimension 0
- the gradients of softmax and log_softmax through autograd for [64, 32000]
  and [8, 12, 128, 128]

With --mps, softmax and safe softmax of mps tensors ([64, 32000] and
[8, 16, 512, 512] along the last dimension, float32 and float16) on our module
only (upstream has no mps device here); each call is timed to its result's
first element read back, so the device work is inside the time.

Usage: python bench/softmax_bench.py [--repeat R] [--no-upstream] [--threads 4,1] [--mps]
"""
import argparse

from ours_vs_upstream import MEDIAN, OURS, UPSTREAM, run

WORKER = MEDIAN + r'''
import json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import numpy as np
import torch
repeat = int(sys.argv[1])
torch.set_num_threads(int(sys.argv[2]))
A = torch.ops.aten

median_time = median

rng = np.random.default_rng(0)
def tensor(*shape):
    return torch.tensor(rng.standard_normal(shape, dtype=np.float32))

out = {}
for shape, dim in (((64, 32000), -1), ((4096, 1024), -1), ((8, 12, 128, 128), -1), ((1024, 512), 0)):
    x = tensor(*shape)
    name = "%s dim %d" % (list(shape), dim)
    out["softmax " + name] = median_time(lambda: A._softmax(x, dim, False))
    out["log_softmax " + name] = median_time(lambda: A._log_softmax(x, dim, False))
for shape in ((64, 32000), (8, 12, 128, 128)):
    x = tensor(*shape).requires_grad_()
    g = tensor(*shape)
    for fn in ("softmax", "log_softmax"):
        f = getattr(torch, fn)
        y = f(x, -1)
        out["%s backward %s" % (fn, list(shape))] = median_time(
            lambda: torch.autograd.grad(y, x, g, retain_graph=True))
print(json.dumps(out))
'''

MPS_WORKER = MEDIAN + r'''
import json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
repeat = int(sys.argv[1])
A = torch.ops.aten
out = {}
for shape in ((64, 32000), (8, 16, 512, 512)):
    base = torch.randn(*shape, generator=torch.Generator().manual_seed(0))
    for dtype in (torch.float32, torch.float16):
        x = base.to(dtype).to("mps")
        name = "%s %s" % (list(shape), str(dtype).replace("torch.", ""))
        out["mps softmax " + name] = median(lambda: A._softmax(x, -1, False).view(-1)[0].item())
        out["mps safe_softmax " + name] = median(lambda: A._safe_softmax(x, -1).view(-1)[0].item())
print(json.dumps(out))
'''


def mps_table(repeat):
    ours = run(OURS, MPS_WORKER, repeat)
    print("mps (ours only)")
    print("  %-44s %10s" % ("case (median)", "ours ms"))
    for k, v in ours.items():
        print("  %-44s %10.3f" % (k, v * 1e3))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--repeat", type=int, default=21)
    p.add_argument("--no-upstream", action="store_true")
    p.add_argument("--threads", default="4,1", help="comma-separated thread counts, one table each")
    p.add_argument("--mps", action="store_true", help="time softmax of mps tensors instead (ours only)")
    args = p.parse_args()
    if args.mps:
        mps_table(args.repeat)
        return
    for n in args.threads.split(","):
        title, flags = "%s thread(s)" % n, (n,)
        ours = run(OURS, WORKER, args.repeat, *flags)
        theirs = {} if args.no_upstream else run(UPSTREAM, WORKER, args.repeat, *flags)
        print(title)
        print("  %-44s %10s %10s %8s" % ("case (median)", "ours ms", "up ms", "ratio"))
        for k, v in ours.items():
            u = theirs.get(k)
            print("  %-44s %10.3f %10s %8s" % (k, v * 1e3, "%.3f" % (u * 1e3) if u else "-",
                                               "%.2f" % (v / u) if u else "-"))


if __name__ == "__main__":
    main()
