"""Quantised linear, ours against upstream's dequantise-then-linear on the
same values.

Ours runs torch._C._quantized_linear on a block-quantised weight with a
finite activation, with one NaN in it and with one element past what the
activation's block format holds (the last two take the dequantised product
after the one-pass scan of the activation). Upstream has no block formats: it
runs F.linear on the weight ours dequantised, handed over in a file, with the
same activations. Medians per call; the ratio is ours / upstream.

    build/py313/bin/python bench/quant_linear_bench.py [--repeat 7] [--rows 32] [--size 4096]
"""
import argparse
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ours_vs_upstream import MEDIAN, OURS, UPSTREAM, print_rows, run  # noqa: E402

SETUP = r'''import json, statistics, sys, time
import torch
import torch.nn.functional as F
repeat, rows, size, folder = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
''' + MEDIAN + r'''
def activations():
    x = torch.sin(torch.arange(rows * size, dtype=torch.float32) * 0.01).reshape(rows, size)
    nan = x.clone(); nan[rows // 2, size // 3] = float("nan")
    large = x.clone(); large[rows // 2, size // 3] = 1.0e7
    return {"finite": x, "nan": nan, "large": large}
'''

OURS_WORKER = SETUP + r'''
C = torch._C
w = torch.cos(torch.arange(size * size, dtype=torch.float32) * 0.003).reshape(size, size)
out = {}
for fmt in ("q8_0", "q4_0"):
    q = C._quantize(w, fmt)
    torch.save(C._dequantize(q), f"{folder}/{fmt}.pt")
    for name, x in activations().items():
        out[f"{fmt} {name}"] = median(lambda: C._quantized_linear(x, q))
print("RESULT " + json.dumps(out))
'''

UPSTREAM_WORKER = SETUP + r'''
out = {}
for fmt in ("q8_0", "q4_0"):
    dense = torch.load(f"{folder}/{fmt}.pt")
    for name, x in activations().items():
        out[f"{fmt} {name}"] = median(lambda: F.linear(x, dense))
print("RESULT " + json.dumps(out))
'''


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--repeat", type=int, default=7)
    p.add_argument("--rows", type=int, default=32)
    p.add_argument("--size", type=int, default=4096)
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        flags = (str(args.rows), str(args.size), folder)
        ours = run(OURS, OURS_WORKER, args.repeat, *flags, prefix="RESULT ")
        theirs = run(UPSTREAM, UPSTREAM_WORKER, args.repeat, *flags, prefix="RESULT ")
    print(f"activation {args.rows} x {args.size}, weight {args.size} x {args.size}; "
          "upstream: F.linear on the dequantised weight")
    print_rows(ours, theirs, ours, 16)


if __name__ == "__main__":
    main()
