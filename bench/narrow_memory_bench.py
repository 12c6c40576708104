"""Peak memory of kernels on narrow element types, ours against upstream.

Each case runs in a process of its own under our module and under upstream
torch: the process builds its input, reads its resident set size, runs the
case once and reads its peak resident set size (VmHWM). The growth of the
peak over the resident size before the call is what the case cost; the
table prints both sides' growth in MB and the ratio ours / upstream.

    build/py313/bin/python bench/narrow_memory_bench.py [--log2 26] [--case NAME]
    build/py313/bin/python bench/narrow_memory_bench.py --first-seen [--case NAME]

The input has 2**log2 uint8 elements (2**26 = 64 MiB by default).
`--first-seen` runs each case at the size it was first seen at: 2**28
elements, 2**31 for nonzero (a 2 GiB input) and a list of 10**7 ints for
tensor_list; it needs about 8 GB free, so run nothing else heavy meanwhile.

Measured at 2**26 (peak growth in MB, ours / upstream):
    eq 64.6 / 64.6, gt_scalar 64.8 / 65.4, where 64.1 / 64.6,
    flip 64.4 / 64.9 (was 8x), pad 128.6 / 129.5 (was 5.4x),
    nonzero 0.2 / 0.6 (was 129 MB), unique 0.4 / 1153.6 (was 2.2x),
    tensor_list 9.7 / 9.1 (was 36x).
Measured with --first-seen (2**28; nonzero 2**31; tensor_list 10**7):
    eq 256.6 / 256.6, gt_scalar 256.8 / 257.4, where 256.1 / 256.6,
    flip 256.3 / 256.9, pad 512.6 / 513.5, nonzero 0.2 / 0.6,
    unique 0.4 / 4609.8, tensor_list 11.4 / 10.6 (ratio 1.08).
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ours_vs_upstream import OURS, ROOT, UPSTREAM  # noqa: E402

# name -> (set-up text, the call measured); `n` is the element count.
CASES = {
    "eq": ("x = torch.ones(n, dtype=torch.uint8)", "y = x == x"),
    "gt_scalar": ("x = torch.ones(n, dtype=torch.uint8)", "y = x > 0"),
    "where": ("x = torch.ones(n, dtype=torch.uint8); m = x > 0", "y = torch.where(m, x, x)"),
    "flip": ("x = torch.ones(n, dtype=torch.uint8)", "y = x.flip(0)"),
    "pad": ("import torch.nn.functional as F; x = torch.ones(n, dtype=torch.uint8)", "y = F.pad(x, (n, 0))"),
    "nonzero": ("x = torch.zeros(n, dtype=torch.uint8); x[3] = 1; x[-1] = 1", "y = x.nonzero()"),
    "unique": ("x = torch.ones(n, dtype=torch.uint8)", "y = x.unique()"),
    "tensor_list": ("data = [1] * (n // 8)", "y = torch.tensor(data, dtype=torch.uint8)"),
}

WORKER = r'''
import sys, torch
n = int(sys.argv[1])
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
{setup}
before = status("VmRSS")
{call}
print("GROWTH", status("VmHWM") - before)
'''


# Element counts of --first-seen; the cases not listed take 2**28.
FIRST_SEEN = {"nonzero": 1 << 31, "tensor_list": 8 * 10**7}


def growth(python, name, n):
    setup, call = CASES[name]
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if python == OURS:
        env["PYTHONPATH"] = os.path.join(ROOT, "build", "host")
    r = subprocess.run([python, "-c", WORKER.format(setup=setup, call=call), str(n)], capture_output=True,
                       text=True, env=env, timeout=1800)
    lines = [l for l in r.stdout.splitlines() if l.startswith("GROWTH ")]
    if r.returncode != 0 or not lines:
        return None, (r.stderr.strip().splitlines() or ["exit %d" % r.returncode])[-1]
    return int(lines[-1].split()[1]), None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--log2", type=int, default=26)
    p.add_argument("--first-seen", action="store_true", help="each case at the size it was first seen at")
    p.add_argument("--case", action="append", choices=sorted(CASES))
    args = p.parse_args()
    mb = 1 << 20
    if args.first_seen:
        print("each case at its first-seen size (elements in the second column); peak growth in MB")
    else:
        print(f"uint8 input of 2**{args.log2} elements; peak growth in MB")
    for name in args.case or CASES:
        n = FIRST_SEEN.get(name, 1 << 28) if args.first_seen else 1 << args.log2
        ours, ours_err = growth(OURS, name, n)
        theirs, theirs_err = growth(UPSTREAM, name, n)
        cells = [f"{name:12s}", f"{n if name != 'tensor_list' else n // 8:>11d}"]
        cells.append(f"ours {ours / mb:9.1f}" if ours is not None else f"ours failed ({ours_err})")
        cells.append(f"upstream {theirs / mb:9.1f}" if theirs is not None else f"upstream failed ({theirs_err})")
        if ours is not None and theirs is not None:
            cells.append(f"ratio {ours / max(theirs, mb):6.2f}")
        print("  ".join(cells))


if __name__ == "__main__":
    main()
