"""Powers, attention, random fills and top-k on our torch._C against
upstream torch, each side at its default thread count and at one thread
(torch.set_num_threads(1)), in separate processes; medians over --repeat
calls, ratios ours / upstream.

- x ** 3, x ** 0.5, x ** 1.7 of 16M float32 (x ** 3 of a decoder's
  [1, 64, 3072] activation too); x ** 1.7 of 16M float64; x ** y of two 16M
  float32 tensors and 1.5 ** x of one
- scaled_dot_product_attention of float32 (8, 16, 512, 64), plain and causal
- torch.empty, zeros, ones and full of 16M float32
- torch.rand and torch.randn of 16M float32
- fill_(0), fill_(1.5) and zero_() of a 16M float32 tensor, fill_(1.5) of
  a 16M float16 one (the receivers made once, outside the timing)
- topk(50) of float32 [64, 32000]
- sort of 1M float32, argsort of 1M int64, masked_select of 1M float32 by a
  half-true mask, unique of 1M int64 (1000 values) with inverse and counts
- layer_norm and rms_norm of [4096, 1024], group_norm(8) of [32, 64, 32, 32],
  layer_norm of a small decoder's [4, 128, 64] (many short rows)
- floor_divide of two 4M float32 tensors and by 3.0, expm1 and erfinv of 4M
  float32 in (-0.9, 0.9), erf, exact gelu and softplus of 16M float32 in
  [-4, 4], conv1d of float32 [8, 256, 4096] by 256 x 256 x 3 (padding 1)

--rows WORD keeps the rows whose name holds WORD (all by default).

Usage: build/py313/bin/python bench/kernels_bench.py [--repeat R] [--rows WORD]
"""
import argparse

from ours_vs_upstream import MEDIAN, OURS, UPSTREAM, run

WORKER = r'''
import json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import numpy as np
import torch
import torch.nn.functional as F
repeat = int(sys.argv[1])
pick = sys.argv[sys.argv.index("--rows") + 1] if "--rows" in sys.argv else ""
if "--single" in sys.argv:
    torch.set_num_threads(1)
elif "--threads" in sys.argv:
    torch.set_num_threads(int(sys.argv[sys.argv.index("--threads") + 1]))
rng = np.random.default_rng(0)

def T(*shape):
    return torch.tensor(rng.standard_normal(shape, dtype=np.float32))

''' + MEDIAN + r'''
big = T(16 * 1024 * 1024)
big64, big_e = big.double(), T(16 * 1024 * 1024)
act = T(1, 64, 3072)
q, k, v = T(8, 16, 512, 64), T(8, 16, 512, 64), T(8, 16, 512, 64)
logits = T(64, 32000)
rows, ln_w, ln_b = T(4096, 1024), T(1024), T(1024)
short_rows, sr_w, sr_b = T(4, 128, 64), T(64), T(64)
maps, gn_w, gn_b = T(32, 64, 32, 32), T(64), T(64)
ramp = torch.arange(4 * 1024 * 1024, dtype=torch.float32)
num, den = (ramp * 0.37) % 200.0 - 100.0, (ramp * 0.11) % 9.0 - 4.5 + 0.25
unit = (ramp * 0.0001) % 1.8 - 0.9
act16 = ((torch.arange(16 * 1024 * 1024, dtype=torch.float32) % 2001) - 1000) / 250.0
c1_x, c1_w = T(8, 256, 4096), T(256, 256, 3)
buf32 = torch.empty(16 * 1024 * 1024)
buf16 = torch.empty(16 * 1024 * 1024, dtype=torch.float16)
m1 = T(1024 * 1024)
i1 = torch.tensor(rng.integers(0, 1000, 1024 * 1024))
half = m1 > 0
cases = {
    "pow x**3 16M": lambda: big ** 3,
    "pow x**3 [1,64,3072]": lambda: act ** 3,
    "pow x**0.5 16M": lambda: big ** 0.5,
    "pow x**1.7 16M": lambda: big ** 1.7,
    "pow x**1.7 16M float64": lambda: big64 ** 1.7,
    "pow x**y 16M": lambda: big ** big_e,
    "pow 1.5**x 16M": lambda: torch.pow(1.5, big),
    "sdpa (8,16,512,64)": lambda: F.scaled_dot_product_attention(q, k, v),
    "sdpa causal (8,16,512,64)": lambda: F.scaled_dot_product_attention(q, k, v, is_causal=True),
    "empty 16M": lambda: torch.empty(16 * 1024 * 1024),
    "zeros 16M": lambda: torch.zeros(16 * 1024 * 1024),
    "ones 16M": lambda: torch.ones(16 * 1024 * 1024),
    "full 16M": lambda: torch.full((16 * 1024 * 1024,), 2.5),
    "rand 16M": lambda: torch.rand(16 * 1024 * 1024),
    "randn 16M": lambda: torch.randn(16 * 1024 * 1024),
    "fill_(0) 16M": lambda: buf32.fill_(0),
    "fill_(1.5) 16M": lambda: buf32.fill_(1.5),
    "zero_() 16M": lambda: buf32.zero_(),
    "fill_(1.5) 16M float16": lambda: buf16.fill_(1.5),
    "topk(50) [64,32000]": lambda: torch.topk(logits, 50),
    "sort 1M float32": lambda: torch.sort(m1),
    "argsort 1M int64": lambda: torch.argsort(i1),
    "masked_select 1M float32": lambda: torch.masked_select(m1, half),
    "unique 1M int64 inv+counts": lambda: torch.unique(i1, return_inverse=True, return_counts=True),
    "layer_norm [4096,1024]": lambda: F.layer_norm(rows, (1024,), ln_w, ln_b),
    "layer_norm [4,128,64]": lambda: F.layer_norm(short_rows, (64,), sr_w, sr_b),
    "rms_norm [4096,1024]": lambda: F.rms_norm(rows, (1024,), ln_w),
    "group_norm(8) [32,64,32,32]": lambda: F.group_norm(maps, 8, gn_w, gn_b),
    "floor_divide 4M": lambda: torch.floor_divide(num, den),
    "floor_divide(x, 3.0) 4M": lambda: torch.floor_divide(num, 3.0),
    "expm1 4M": lambda: torch.expm1(unit),
    "erfinv 4M": lambda: torch.erfinv(unit),
    "erf 16M": lambda: torch.erf(act16),
    "gelu(erf) 16M": lambda: F.gelu(act16),
    "softplus 16M": lambda: F.softplus(act16),
    "conv1d k=3 [8,256,4096]": lambda: F.conv1d(c1_x, c1_w, padding=1),
}
res = {name: median(f) for name, f in cases.items() if pick in name}
print(json.dumps(res))
'''


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--repeat", type=int, default=7)
    p.add_argument("--threads", type=int, help="this thread count in the first columns instead of the default")
    p.add_argument("--rows", default="")
    a = p.parse_args()
    many = ("--threads", str(a.threads)) if a.threads else ()
    rows = ("--rows", a.rows) if a.rows else ()
    ours, ours1 = run(OURS, WORKER, a.repeat, *many, *rows), run(OURS, WORKER, a.repeat, "--single", *rows)
    up, up1 = run(UPSTREAM, WORKER, a.repeat, *many, *rows), run(UPSTREAM, WORKER, a.repeat, "--single", *rows)
    print("%-28s %10s %10s %10s %10s %8s %8s" % ("row", "ours ms", "up ms", "ours 1t", "up 1t", "ratio", "ratio 1t"))
    for name in ours:
        print("%-28s %10.2f %10.2f %10.2f %10.2f %8.2f %8.2f" % (
            name, ours[name] * 1e3, up[name] * 1e3, ours1[name] * 1e3, up1[name] * 1e3,
            ours[name] / up[name], ours1[name] / up1[name]))


if __name__ == "__main__":
    main()
