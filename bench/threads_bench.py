"""The kernels of the thread-grain and full-width work against upstream torch,
at one thread and at 4: exact gelu, erf, softplus, a mid-sized tanh (split
only into pieces worth their hand-off), float32 add and multiply (full vector
width), depthwise 3x3 convolutions (no scalar tail) and a 1-D convolution.

Each side runs in its own process, the processes alternate over --rounds
rounds, and a figure is the median over the rounds of each round's median;
ratios are ours / upstream. With --before HOST (the build/host directory of
another tree) the same table is measured for that build too, in the same
alternation, so the columns say before / after / upstream.

Usage: build/py313/bin/python bench/threads_bench.py [--repeat R] [--rounds N] [--before HOST]
"""
import argparse
import json
import os
import statistics
import subprocess

from ours_vs_upstream import MEDIAN, OURS as PY, ROOT, UPSTREAM

WORKER = r'''
import json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
import torch.nn.functional as F
repeat = int(sys.argv[1])
torch.set_num_threads(int(sys.argv[2]))
g = torch.Generator().manual_seed(0)
''' + MEDIAN + r'''
big = torch.randn(4096, 1024, generator=g)
mid = torch.randn(4, 128, 256, generator=g)
a, b = torch.randn(1 << 20, generator=g), torch.randn(1 << 20, generator=g)
dw_x, dw_w = torch.randn(8, 64, 56, 56, generator=g), torch.randn(64, 1, 3, 3, generator=g)
dw_x2, dw_w2 = torch.randn(8, 256, 14, 14, generator=g), torch.randn(256, 1, 3, 3, generator=g)
c1_x, c1_w = torch.randn(8, 64, 1024, generator=g), torch.randn(64, 64, 3, generator=g)
out = {
    "gelu (erf) [4096,1024]": median(lambda: F.gelu(big)),
    "erf [4096,1024]": median(lambda: torch.erf(big)),
    "softplus [4096,1024]": median(lambda: F.softplus(big)),
    "tanh [4,128,256]": median(lambda: torch.tanh(mid)),
    "add 1M": median(lambda: a + b),
    "mul 1M": median(lambda: a * b),
    "depthwise 3x3 [8,64,56,56]": median(lambda: F.conv2d(dw_x, dw_w, padding=1, groups=64)),
    "depthwise 3x3 [8,256,14,14]": median(lambda: F.conv2d(dw_x2, dw_w2, padding=1, groups=256)),
    "conv1d [8,64,1024] k3": median(lambda: F.conv1d(c1_x, c1_w, padding=1)),
}
print("RESULT " + json.dumps(out))
'''


def run(python, host, repeat, threads):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if host:
        env["PYTHONPATH"] = host
        env["TORCH_C_ROOT"] = os.path.dirname(os.path.dirname(host))
    r = subprocess.run([python, "-c", WORKER, str(repeat), str(threads)], capture_output=True, text=True, env=env,
                       timeout=1800)
    if r.returncode != 0:
        raise SystemExit(r.stderr)
    line = [l for l in r.stdout.splitlines() if l.startswith("RESULT ")][-1]
    return json.loads(line[len("RESULT "):])


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--repeat", type=int, default=15)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--before", default="")
    args = p.parse_args()
    sides = [("ours", PY, os.path.join(ROOT, "build", "host")), ("upstream", UPSTREAM, "")]
    if args.before:
        sides.insert(0, ("before", PY, os.path.abspath(args.before)))
    for threads in (1, 4):
        got = {name: [] for name, _, _ in sides}
        for _ in range(args.rounds):
            for name, python, host in sides:
                got[name].append(run(python, host, args.repeat, threads))
        med = {name: {k: statistics.median(r[k] for r in rounds) for k in rounds[0]} for name, rounds in got.items()}
        print(f"{threads} thread{'s' if threads > 1 else ''}")
        for key in med["ours"]:
            up = med["upstream"][key]
            line = f"  {key:30s}"
            if args.before:
                line += f" before {med['before'][key] * 1e3:8.3f} ms ({med['before'][key] / up:5.2f})"
            line += f"   ours {med['ours'][key] * 1e3:8.3f} ms ({med['ours'][key] / up:5.2f})   upstream {up * 1e3:8.3f} ms"
            print(line)


if __name__ == "__main__":
    main()
