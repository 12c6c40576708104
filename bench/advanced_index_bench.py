"""Advanced indexing, ours against upstream torch: reading (x[idx]) and
writing (x[idx] = v, index_put_ with accumulate) with int64 and int32 index
tensors, two index tensors, bool masks and a non-contiguous index, on a
[50257, 768] table and a [1000, 1000] matrix. Medians per call.

Usage: python bench/advanced_index_bench.py [--repeat R] [--no-upstream]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ours_vs_upstream import MEDIAN, compare  # noqa: E402

WORKER = r'''
import json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
repeat = int(sys.argv[1])
''' + MEDIAN + r'''
g = torch.Generator().manual_seed(0)
out = {}
big = torch.randn(50257, 768, generator=g)
sq = torch.randn(1000, 1000, generator=g)
for name, x in (("[50257,768]", big), ("[1000,1000]", sq)):
    R, C = x.shape
    i512 = torch.randint(0, R, (512,), generator=g)
    out[f"x[i512] {name}"] = median(lambda: x[i512])
    out[f"x[i512 int32] {name}"] = median(lambda: x[i512.int()])
    r100k = torch.randint(-R, R, (100000,), generator=g)
    c100k = torch.randint(0, C, (100000,), generator=g)
    out[f"x[r100k, c100k] {name}"] = median(lambda: x[r100k, c100k])
    flat = x.view(-1)
    f100k = torch.randint(0, flat.numel(), (100000,), generator=g)
    out[f"flat[i100k] {name}"] = median(lambda: flat[f100k])
    v512 = torch.randn(512, C, generator=g)
    out[f"x[i512] = v {name}"] = median(lambda: x.__setitem__(i512, v512))
    v100k = torch.randn(100000, generator=g)
    out[f"flat[i100k] = v {name}"] = median(lambda: flat.__setitem__(f100k, v100k))
    out[f"index_put_ acc i512 {name}"] = median(lambda: x.index_put_((i512,), v512, accumulate=True))
ncols = torch.randint(0, 1000, (2, 50000), generator=g)[:, ::2].t().reshape(-1)[:512]
out["x[non-contiguous i512] [1000,1000]"] = median(lambda: sq[ncols])
mask = torch.rand(1000, 1000, generator=g) > 0.5
out["x[mask] [1000,1000]"] = median(lambda: sq[mask])
out["x[mask] = 0 [1000,1000]"] = median(lambda: sq.__setitem__(mask, 0.0))
cmask = torch.rand(1000, generator=g) > 0.5
out["x[:, colmask] [1000,1000]"] = median(lambda: sq[:, cmask])
print(json.dumps(out))
'''

if __name__ == "__main__":
    compare(WORKER, width=40)
