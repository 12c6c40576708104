"""Large-tensor throughput of our module against upstream torch at its
default thread count (separate processes, medians, ratio ours / upstream):
element-wise maps, a cast, a transposed copy and a sum over 16M float32
elements, square and batched matrix products, and a 3x3 convolution.

Usage: python bench/parallel_bench.py [--repeat R] [--no-upstream]
"""
from ours_vs_upstream import compare

WORKER = r'''
import json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
repeat = int(sys.argv[1])
torch.manual_seed(0)

def median(fn):
    fn()
    runs = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        runs.append(time.perf_counter() - t0)
    return statistics.median(runs)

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
    "mm 1024^3": median(lambda: m1 @ m2),
    "bmm [16,256,512]x[16,512,256]": median(lambda: torch.bmm(b1, b2)),
    "conv2d [8,64,56,56] 3x3x64": median(lambda: torch.ops.aten.convolution.default(x, w, None, [1, 1], [1, 1], [1, 1], False, [0, 0], 1)),
}
print(json.dumps(out))
'''

if __name__ == "__main__":
    compare(WORKER, width=34)
