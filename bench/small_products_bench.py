"""The float32 matrix products of bench/small_models_bench.py's models, one at
a time at one thread, our torch._C against upstream torch: the forward and
both backward products of their Linear layers and products of the shapes of
the convolutions' unfolded windows (out = lhs @ rhs, an operand marked ^T is
a transposed view of a contiguous matrix, as autograd passes it).

Products at these sizes (inner size and rows up to a few hundred) are where
the BLAS's work buffers matter: each packs into the start of its buffer, and
the kernels prefetch beyond it (platform/src/blas_buffers.cpp).

The two sides run in alternating processes for --rounds rounds; a figure is
the median of the rounds' medians, the ratio ours / upstream.

Usage: build/py313/bin/python bench/small_products_bench.py [--rounds R] [--repeat N] [--no-upstream]
Time it on quiet cores, e.g. under taskset -c 4-7.
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ours_vs_upstream import MEDIAN, alternate, print_medians  # noqa: E402

# name: (m, k, n, lhs transposed, rhs transposed)
PRODUCTS = {
    "mlp fc1 forward 64x784 @ 784x256^T": (64, 784, 256, False, True),
    "mlp fc1 weight grad 256x64^T @ 64x784": (256, 64, 784, True, False),
    "mlp fc2 input grad 64x10 @ 10x256": (64, 10, 256, False, False),
    "lm qkv forward 256x64 @ 64x192^T": (256, 64, 192, False, True),
    "lm fc1 forward 256x64 @ 64x256^T": (256, 64, 256, False, True),
    "lm fc2 forward 256x256 @ 256x64^T": (256, 256, 64, False, True),
    "lm head forward 256x64 @ 64x512^T": (256, 64, 512, False, True),
    "lm fc1 input grad 256x256 @ 256x64": (256, 256, 64, False, False),
    "lm head input grad 256x512 @ 512x64": (256, 512, 64, False, False),
    "lm fc1 weight grad 256x256^T @ 256x64": (256, 256, 64, True, False),
    "lm fc2 weight grad 64x256^T @ 256x256": (64, 256, 256, True, False),
    "conv1 windows 16x27 @ 27x512": (16, 27, 512, False, False),
    "conv2 windows 32x144 @ 144x512": (32, 144, 512, False, False),
    "cnn head weight grad 10x32^T @ 32x2048": (10, 32, 2048, True, False),
}

WORKER = r'''
import json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
repeat = int(sys.argv[1])
products = json.loads(sys.argv[2])
torch.set_num_threads(1)
''' + MEDIAN + r'''
torch.manual_seed(0)
res = {}
for name, (m, k, n, lt, rt) in products.items():
    lhs = torch.randn(k, m).t() if lt else torch.randn(m, k)
    rhs = torch.randn(n, k).t() if rt else torch.randn(k, n)
    res[name] = median(lambda: torch.mm(lhs, rhs))
print("RESULT" + json.dumps(res))
'''


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--repeat", type=int, default=200)
    p.add_argument("--no-upstream", action="store_true")
    args = p.parse_args()
    os.environ["OMP_NUM_THREADS"] = os.environ["ONDREL_NUM_THREADS"] = "1"
    ours, theirs = alternate(WORKER, args.rounds, args.repeat, json.dumps(PRODUCTS), upstream=not args.no_upstream)
    print("float32 products at one thread (median ms per product)")
    print_medians(ours, theirs)


if __name__ == "__main__":
    main()
