"""Per-call cost of small operations: our torch._C against upstream torch.

Each side runs in its own process (ours: Python 3.13 with build/host on the
path; upstream: torch 2.13.0 in build/oracle); every row is the median over
the repeats of the mean time of one call, in µs, and the ratio ours/upstream.
The operands hold one float32 element (`m` is a [2, 3] tensor for the view
rows), so the figures are what the call path costs, not the kernels. The
`aten.*` rows call an operator overload (torch.ops.aten.<op>.<overload>),
which binds its arguments against the schema before the door.

With --ours-only the extra rows show the layers of one call on our module:
the operator door alone (`torch._C._aten_dispatch`).

With --callgrind each side runs once under valgrind's callgrind and every row
reads instructions per call instead of µs: N calls inside one math.fsum(),
which alone is collected, less the same loop over an empty function.

Usage: python bench/percall_bench.py [--repeat R] [--number N] [--no-upstream] [--callgrind]

Measured on cores 6-7 of the 8-core 2.0 GHz Xeon VM (Skylake), old and new
builds alternating, medians of 3 runs (--repeat 5), ours / upstream (ratio);
instructions per call by --callgrind (ours; upstream's counts are those of
the earlier table, its build unchanged). The machine carried other work, so
a wall ratio moves by up to a third from run to run on unchanged code (the
aten.* rows here); the instruction counts repeat exactly.
Before: the call path's per-thread state (grad mode, dispatch-handler depth,
torch-function state and mode depth, borrow tag) lay in five thread-local
objects, each a look-up in the dynamic loader per function that read it (14
for `a + b`); the direct view built its sizes, target and strides on the
heap and select its strides; backward records built their parameter vector
before asking whether an input is tracked (sum's kept sizes, comparisons'
and casts' operators).
After: one thread-local state object read once by a call's entry and once by
its first direct operand (11 look-ups for `a + b`, the pending host block now
beside the small blocks); view and select take their vectors from the
engine's reused ones; a record's parameters are copied only when one is made.

    wall µs                         before              after        instr  before   after  upstream
    torch.add(a, b)            1.56/4.73 (0.33)   1.56/4.71 (0.33)           3693    3684     9559
    a + b                      1.44/5.00 (0.29)   1.45/4.78 (0.30)           3460    3442     9789
    a * b                      1.63/4.45 (0.37)   1.41/4.73 (0.30)           3445    3427
    -a                         1.28/3.97 (0.32)   1.23/4.16 (0.30)           2946    2968     7935
    a.neg()                    1.27/4.10 (0.31)   1.22/3.96 (0.31)           2973    2995     8148
    a.sum()                    2.69/5.97 (0.45)   2.61/5.88 (0.44)           4915    4901    12226
    m.view(3, 2)               1.53/4.11 (0.37)   1.23/4.05 (0.30)           3604    3055     8441
    m.view(-1)                 1.50/4.01 (0.38)   1.20/3.99 (0.30)           3410    2885
    m.select(0, 1)             1.25/5.27 (0.24)   1.12/5.15 (0.22)           2828    2725    10699
    m[1]                       1.26/3.70 (0.34)   1.05/3.54 (0.30)           2599    2496     7207
    m[-1]                      1.17/3.74 (0.31)   1.06/3.59 (0.29)           2624    2521     7252
    s.item()                   0.41/0.85 (0.48)   0.40/0.83 (0.48)            721      720     1844
    a.add_(b) (in place)       1.35/3.71 (0.37)   1.31/3.84 (0.34)           3073    3051     8060
    m.sum(dim=0, keepdim=True) 3.16/7.10 (0.45)   2.45/7.31 (0.34)           6126    5918

(-a and a.neg() rose by 22 instructions in this build: the unary maps asked
the record's constructor out of line; the guard in line is back after it.)
"""
import glob
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ours_vs_upstream import OURS, ROOT, UPSTREAM, dump_total, run  # noqa: E402

WORKER = r'''
import json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
repeat, number, counting = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:] == ["count"]
a = torch.tensor([1.5])
b = torch.tensor([2.25])
c = torch.tensor([0.75])
m = torch.zeros(2, 3)
s = torch.tensor(3.0)

def iadd():
    global c
    c += 1.0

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
    ("a + 1.0", lambda: a + 1.0),
    ("2.0 * a", lambda: 2.0 * a),
    ("a / 3.0", lambda: a / 3.0),
    ("a.sub(1)", lambda: a.sub(1)),
    ("-a", lambda: -a),
    ("a.neg()", lambda: a.neg()),
    ("a.sum()", lambda: a.sum()),
    ("m.view(3, 2)", lambda: m.view(3, 2)),
    ("m.view(-1)", lambda: m.view(-1)),
    ("m.select(0, 1)", lambda: m.select(0, 1)),
    ("m[1]", lambda: m[1]),
    ("m[-1]", lambda: m[-1]),
    ("s.item()", lambda: s.item()),
    ("a.add_(b) (in place)", lambda: a.add_(b)),
    ("c.mul_(0.9) (in place)", lambda: c.mul_(0.9)),
    ("c += 1.0 (in place)", iadd),
    ("ones_like(memory_format=)", lambda: torch.ones_like(a, memory_format=torch.preserve_format)),
    ("zeros_like(a, dtype=)", lambda: torch.zeros_like(a, dtype=torch.float64)),
    ("m.sum(dim=0, keepdim=True)", lambda: m.sum(dim=0, keepdim=True)),
    ("torch.softmax(m, dim=1)", lambda: torch.softmax(m, dim=1)),
    ("aten.add.Tensor(a, b)", lambda: torch.ops.aten.add.Tensor(a, b)),
    ("aten.add.Tensor(a, b, alpha=2)", lambda: torch.ops.aten.add.Tensor(a, b, alpha=2)),
    ("aten.sum.dim_IntList(m, [0])", lambda: torch.ops.aten.sum.dim_IntList(m, [0])),
]
door = getattr(torch._C, "_aten_dispatch", None)
if door is not None:
    cases.append(("door: aten.add.Tensor", lambda: door("aten.add.Tensor", a, b)))
import math

def counted(fn):
    for _ in range(100):
        fn()
    # The calls run inside math.fsum, which alone is collected.
    math.fsum((fn(), 0.0)[1] for _ in range(number))

if counting:
    # One collected fsum() per row, the empty loop first.
    for fn in [lambda: None] + [fn for _, fn in cases]:
        counted(fn)
    out = [name for name, _ in cases]
else:
    out = {name: per_call(fn) for name, fn in cases}
print("RESULT " + json.dumps(out))
'''


def instructions(python, number):
    """Instructions per call of every row under `python`, by callgrind."""
    with tempfile.TemporaryDirectory() as out:
        env = dict(os.environ)
        env.pop("PYTHONPATH", None)
        # A fixed hash seed keeps the counts repeatable from run to run.
        env["PYTHONHASHSEED"] = "0"
        if python == OURS:
            env["PYTHONPATH"] = os.path.join(ROOT, "build", "host")
        cmd = ["valgrind", "--tool=callgrind", "--collect-atstart=no", "--toggle-collect=math_fsum",
               "--dump-after=math_fsum", f"--callgrind-out-file={out}/cg.%p", python, "-c", WORKER, "1",
               str(number), "count"]
        r = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=3600)
        lines = [l for l in r.stdout.splitlines() if l.startswith("RESULT ")]
        if r.returncode != 0 or not lines:
            raise SystemExit(r.stderr[-4000:])
        names = json.loads(lines[-1][len("RESULT "):])
        # Dumps are numbered in order, one per row after the empty loop's.
        dumps = sorted(glob.glob(f"{out}/cg.*.*"), key=lambda p: int(p.rsplit(".", 1)[1]))
        totals = [dump_total(p) for p in dumps[-(len(names) + 1):]]
        empty = totals[0]
        return {name: (t - empty) / number for name, t in zip(names, totals[1:])}


def main():
    import argparse
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--repeat", type=int, default=9)
    p.add_argument("--number", type=int, default=50000)
    p.add_argument("--no-upstream", action="store_true")
    p.add_argument("--callgrind", action="store_true")
    args = p.parse_args()
    if args.callgrind:
        number = min(args.number, 2000)
        ours = instructions(OURS, number)
        theirs = {} if args.no_upstream else instructions(UPSTREAM, number)
        unit, scale = "instr", 1.0
    else:
        ours = run(OURS, WORKER, args.repeat, str(args.number), prefix="RESULT ")
        theirs = {} if args.no_upstream else run(UPSTREAM, WORKER, args.repeat, str(args.number), prefix="RESULT ")
        unit, scale = "µs", 1e6
    print(f"{'call (1 element)':28s} {'ours ' + unit:>11s} {'upstream ' + unit:>14s} {'ratio':>7s}")
    for name, t in ours.items():
        line = f"{name:28s} {t * scale:11.3f}"
        if name in theirs:
            line += f" {theirs[name] * scale:14.3f} {t / theirs[name]:7.2f}"
        print(line)


if __name__ == "__main__":
    main()
