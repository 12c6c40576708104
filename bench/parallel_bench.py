"""Large-tensor throughput of our module against upstream torch (separate
processes, medians, ratio ours / upstream): element-wise maps, a cast, a
transposed copy, a fill, a where and a sum over 16M float32 elements, square
and batched matrix products, and a 3x3 convolution. Two tables: both sides at
their default thread counts, then both at one thread
(torch.set_num_threads(1)), which says how the kernels compare when the
machine is shared.

Usage: python bench/parallel_bench.py [--repeat R] [--no-upstream] [--default-only]
"""
import argparse

from ours_vs_upstream import MEDIAN, OURS, UPSTREAM, run

WORKER = r'''
import json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
repeat = int(sys.argv[1])
if len(sys.argv) > 2:
    torch.set_num_threads(int(sys.argv[2]))
torch.manual_seed(0)

''' + MEDIAN + r'''
a = torch.rand(4096, 4096)
b = torch.rand(4096, 4096)
m1, m2 = torch.rand(1024, 1024), torch.rand(1024, 1024)
b1, b2 = torch.rand(16, 256, 512), torch.rand(16, 512, 256)
x, w = torch.rand(8, 64, 56, 56), torch.rand(64, 64, 3, 3)
out = {
    "a + b (16M f32)": median(lambda: a + b),
    "a * 2 (16M f32)": median(lambda: a * 2),
    "a.exp() (16M f32)": median(lambda: a.exp()),
    "a.to(float16) (16M f32)": median(lambda: a.to(torch.float16)),
    "a.t().contiguous() [4096,4096]": median(lambda: a.t().contiguous()),
    "a.sum() (16M f32)": median(lambda: a.sum()),
    "torch.full (16M f32)": median(lambda: torch.full((4096, 4096), 2.5)),
    "torch.where (16M f32)": median(lambda: torch.where(a > b, a, b)),
    "mm 1024^3": median(lambda: m1 @ m2),
    "bmm [16,256,512]x[16,512,256]": median(lambda: torch.bmm(b1, b2)),
    "conv2d [8,64,56,56] 3x3x64": median(lambda: torch.ops.aten.convolution.default(x, w, None, [1, 1], [1, 1], [1, 1], False, [0, 0], 1)),
}
print(json.dumps(out))
'''


def table(title, ours, theirs):
    print(title)
    for name, t in ours.items():
        line = f"  {name:34s} ours {t * 1e3:9.2f} ms"
        if name in theirs:
            line += f"   upstream {theirs[name] * 1e3:9.2f} ms   ratio {t / theirs[name]:6.2f}"
        print(line)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--repeat", type=int, default=7)
    p.add_argument("--no-upstream", action="store_true")
    p.add_argument("--default-only", action="store_true")
    args = p.parse_args()
    for title, flags in [("default threads", ()), ("one thread", ("1",))]:
        if flags and args.default_only:
            break
        ours = run(OURS, WORKER, args.repeat, *flags)
        theirs = {} if args.no_upstream else run(UPSTREAM, WORKER, args.repeat, *flags)
        table(title, ours, theirs)
