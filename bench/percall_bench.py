"""Per-call cost of small operations: our torch._C against upstream torch.

Each side runs in its own process (ours: Python 3.13 with build/host on the
path; upstream: torch 2.13.0 in build/oracle); every row is the median over
the repeats of the mean time of one call, in µs, and the ratio ours/upstream.
The operands hold one float32 element (`m` is a [2, 3] tensor for the view
rows), so the figures are what the call path costs, not the kernels.

With --ours-only the extra rows show the layers of one call on our module:
the operator door alone (`torch._C._aten_dispatch`).

Usage: python bench/percall_bench.py [--repeat R] [--number N] [--no-upstream]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ours_vs_upstream import OURS, UPSTREAM, run  # noqa: E402

WORKER = r'''
import json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
repeat, number = int(sys.argv[1]), int(sys.argv[2])
a = torch.tensor([1.5])
b = torch.tensor([2.25])
m = torch.zeros(2, 3)
s = torch.tensor(3.0)

def per_call(fn):
    for _ in range(number // 10):
        fn()
    runs = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        runs.append((time.perf_counter() - t0) / number)
    return statistics.median(runs)

cases = [
    ("torch.add(a, b)", lambda: torch.add(a, b)),
    ("a + b", lambda: a + b),
    ("a * b", lambda: a * b),
    ("torch.mul(a, 2.0)", lambda: torch.mul(a, 2.0)),
    ("-a", lambda: -a),
    ("a.neg()", lambda: a.neg()),
    ("a.sum()", lambda: a.sum()),
    ("m.view(3, 2)", lambda: m.view(3, 2)),
    ("m.select(0, 1)", lambda: m.select(0, 1)),
    ("m[1]", lambda: m[1]),
    ("s.item()", lambda: s.item()),
    ("a.add_(b) (in place)", lambda: a.add_(b)),
]
door = getattr(torch._C, "_aten_dispatch", None)
if door is not None:
    cases.append(("door: aten.add.Tensor", lambda: door("aten.add.Tensor", a, b)))
out = {name: per_call(fn) for name, fn in cases}
print("RESULT " + json.dumps(out))
'''


def main():
    import argparse
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--repeat", type=int, default=9)
    p.add_argument("--number", type=int, default=50000)
    p.add_argument("--no-upstream", action="store_true")
    args = p.parse_args()
    ours = run(OURS, WORKER, args.repeat, str(args.number), prefix="RESULT ")
    theirs = {} if args.no_upstream else run(UPSTREAM, WORKER, args.repeat, str(args.number), prefix="RESULT ")
    print(f"{'call (1 element)':28s} {'ours µs':>9s} {'upstream µs':>12s} {'ratio':>7s}")
    for name, t in ours.items():
        line = f"{name:28s} {t * 1e6:9.3f}"
        if name in theirs:
            line += f" {theirs[name] * 1e6:12.3f} {t / theirs[name]:7.2f}"
        print(line)


if __name__ == "__main__":
    main()
