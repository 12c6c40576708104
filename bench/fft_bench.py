"""Time of the Fourier transforms on our torch._C against upstream torch.

Runs the same measurements in two separate processes -- our module (Python
3.13, build/host on the path) and upstream torch 2.13.0 (build/oracle) -- and
prints the median time of each call and the ratio ours / upstream:

- torch.fft.rfft of 1M float32 values
- torch.fft.fft2 of a [1024, 1024] complex64 tensor
- torch.stft of 1M float32 values (n_fft 512, hop 128, Hann window)

Usage: python bench/fft_bench.py [--repeat R]
"""
import argparse
import sys

from ours_vs_upstream import MEDIAN, OURS, UPSTREAM, run

WORKER = r'''
import json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
repeat = int(sys.argv[1])
x = torch.arange(1 << 20, dtype=torch.float32).mul(0.001).sin()
g = torch.arange(1 << 20, dtype=torch.float32).mul(0.01).cos().view(1024, 1024)
z = torch.complex(g, g.t().contiguous())
w = torch.hann_window(512)

''' + MEDIAN + r'''
cases = {
    "rfft(1M float32)": lambda: torch.fft.rfft(x),
    "fft2([1024, 1024] complex64)": lambda: torch.fft.fft2(z),
    "stft(1M float32, n_fft=512, hop=128, hann)": lambda: torch.stft(x, 512, 128, window=w, center=False,
                                                                     return_complex=True),
}
out = {}
for name, fn in cases.items():
    try:
        out[name] = median(fn)
    except Exception as e:
        out[name] = None
print(json.dumps(out))
'''


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--repeat", type=int, default=5)
    ARGS = p.parse_args()
    ours = run(OURS, WORKER, ARGS.repeat)
    up = run(UPSTREAM, WORKER, ARGS.repeat)
    print(f"{'case':46s} {'ours (ms)':>10s} {'upstream (ms)':>14s} {'ratio':>8s}")
    for name in ours:
        a, b = ours[name], up.get(name)
        if a is None or b is None:
            print(f"{name:46s} {'n/a' if a is None else f'{a * 1e3:10.2f}'}  {'n/a' if b is None else f'{b * 1e3:14.2f}'}")
            continue
        print(f"{name:46s} {a * 1e3:10.2f} {b * 1e3:14.2f} {a / b:8.1f}")
    sys.exit(0)
