"""Per-call time of float32 addition on our torch._C against upstream torch.

Runs the same measurements in two separate processes -- our module (Python
3.13, build/host on the path) and upstream torch 2.13.0 (build/oracle) -- and
prints the median time per call of each and the ratio ours / upstream:

- torch.add(a, b) and a + b on 1-element and 1,000-element tensors
- a + b on 16M-element tensors
- remainder, fmod, floor_divide, bitwise and/xor/shift, softplus and the
  special functions expm1, erfinv, i0 on 4M-element tensors
- relu and addition on a channels-last [32, 64, 56, 56] and a transposed
  [4096, 4096] float32 tensor (results in the operands' layout)
- the layers of one small call on our module: the operator door alone
  (torch._C._aten_dispatch("aten.add.Tensor", a, b)) and the resolver's share

Usage: python bench/arith_bench.py [--repeat R] [--no-upstream]
"""
import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
OURS = os.path.join(ROOT, "build", "py313", "bin", "python")
UPSTREAM = os.path.join(ROOT, "build", "oracle", "bin", "python")

WORKER = r'''
import json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
repeat = int(sys.argv[1])
try:
    torch.set_num_threads(1) if "--single" in sys.argv else None
except Exception:
    pass

def per_call(fn, number):
    runs = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        runs.append((time.perf_counter() - t0) / number)
    return statistics.median(runs)

out = {}
for n in (1, 1000):
    a = torch.tensor([float(k % 7) for k in range(n)])
    b = torch.tensor([float(k % 5) for k in range(n)])
    number = 20000 if n == 1 else 10000
    out["torch.add(a, b) n=%d" % n] = per_call(lambda: torch.add(a, b), number)
    out["a + b n=%d" % n] = per_call(lambda: a + b, number)
    door = getattr(torch._C, "_aten_dispatch", None)
    if door is not None and "--ours" in sys.argv:
        out["door only n=%d" % n] = per_call(lambda: door("aten.add.Tensor", a, b), number)
big = torch.tensor([1.0]).expand(16 * 1024 * 1024).contiguous() if "--ours" not in sys.argv else None
if big is None:
    # our module has no expand/contiguous yet: build the operands from data once
    data = [float(k % 13) for k in range(16 * 1024 * 1024)]
    big = torch.tensor(data)
    del data
other = big + 1.0
out["a + b n=16M"] = per_call(lambda: big + other, 5)
# Division modes, bitwise, softplus and special functions on 4M elements:
# data made with arithmetic only, so both sides build the same operands.
m = 4 * 1024 * 1024
ramp = torch.arange(m, dtype=torch.float32)
x = (ramp * 0.37) % 200.0 - 100.0
y = (ramp * 0.11) % 9.0 - 4.5 + 0.25
u = (ramp * 0.0001) % 1.8 - 0.9
ints = torch.arange(m, dtype=torch.int32) * 7919
mask = torch.arange(m, dtype=torch.int32) * 104729
xb = x.bfloat16()
rows = {
    "remainder(x, y) 4M": lambda: torch.remainder(x, y),
    "remainder(x, 1.7) 4M": lambda: torch.remainder(x, 1.7),
    "fmod(x, y) 4M": lambda: torch.fmod(x, y),
    "floor_divide(x, y) 4M": lambda: torch.floor_divide(x, y),
    "remainder int32 4M": lambda: torch.remainder(ints, 97),
    "bitwise_and int32 4M": lambda: torch.bitwise_and(ints, mask),
    "bitwise_xor int32 4M": lambda: torch.bitwise_xor(ints, mask),
    "softplus beta=2 4M": lambda: torch.nn.functional.softplus(x, beta=2.0),
    "softplus bf16 4M": lambda: torch.nn.functional.softplus(xb),
    "softplus strided 4M/2": lambda: torch.nn.functional.softplus(x[::2]),
    "expm1 4M": lambda: torch.expm1(u),
    "erfinv 4M": lambda: torch.erfinv(u),
    "i0 4M": lambda: torch.i0(u),
}
# Permuted layouts: the results keep the operands' layout.
cl = ((torch.arange(32 * 64 * 56 * 56, dtype=torch.float32) * 0.37) % 5.0 - 2.5).reshape(32, 64, 56, 56)
cl = cl.to(memory_format=torch.channels_last)
cl2 = cl * 0.5
tt = ((torch.arange(4096 * 4096, dtype=torch.float32) * 0.11) % 7.0 - 3.5).reshape(4096, 4096).t()
tt2 = tt * 0.5
rows.update({
    "relu channels_last": lambda: torch.relu(cl),
    "add channels_last": lambda: cl + cl2,
    "relu transposed 4096^2": lambda: torch.relu(tt),
    "add transposed 4096^2": lambda: tt + tt2,
})
for name, fn in rows.items():
    fn()
    out[name] = per_call(fn, 3)
print(json.dumps(out))
'''


def run(python, extra, repeat):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if "--ours" in extra:
        env["PYTHONPATH"] = os.path.join(ROOT, "build", "host")
    r = subprocess.run([python, "-c", WORKER, str(repeat)] + extra, capture_output=True, text=True, env=env)
    if r.returncode != 0:
        sys.exit(r.stderr)
    return json.loads(r.stdout.strip().splitlines()[-1])


def fmt(seconds):
    us = seconds * 1e6
    return "%10.2f µs" % us if us < 10000 else "%10.2f ms" % (us / 1000)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--repeat", type=int, default=7)
    p.add_argument("--no-upstream", action="store_true")
    args = p.parse_args()
    ours = run(OURS, ["--ours"], args.repeat)
    theirs = {} if args.no_upstream else run(UPSTREAM, [], args.repeat)
    print("%-24s %13s %13s %8s" % ("median per call", "ours", "upstream", "ratio"))
    for key, t in ours.items():
        u = theirs.get(key)
        ratio = "%7.2fx" % (t / u) if u else ""
        print("%-24s %13s %13s %8s" % (key, fmt(t), fmt(u) if u else "", ratio))


if __name__ == "__main__":
    main()
