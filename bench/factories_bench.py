"""Time of the big factories on our torch._C against upstream torch.

Runs the same measurements in two separate processes -- our module (Python
3.13, build/host on the path) and upstream torch 2.13.0 (build/oracle) -- and
prints the median time of each call, the ratio ours / upstream, and each
side's fill rate against memset (zeros, full) or memcpy (arange) of the same
bytes measured in the same process:

- torch.zeros(16M)                      (64 MiB of float32)
- torch.full((4096, 4096), 1.5)         (64 MiB of float32)
- torch.arange(16M, dtype=torch.float32)
- torch.rand(16M), torch.randn(16M)      (when the side has them)
- torch.randn(4M) at 1 and at 4 threads  (ours/mem and up/mem against the
  16M memset: read only the ratio)

Float32 normals drawn, tempered and transformed a run of 64 blocks at a
time while it is in cache (on several threads, the twists first into the
receiver and the rest over the grid of blocks), the twist eight words a
step with AVX2; same values. Loaded shared machine (load average 18-22 on
8 cores), ms ours / upstream (ratio), before -> after:
    randn(16M):           35.89 / 81.94 (0.44) -> 22.66 / 93.56 (0.24)
    randn(4M), 1 thread:   8.82 / 20.41 (0.43) ->  5.20 / 23.23 (0.22)
    randn(4M), 4 threads:  8.85 / 17.36 (0.51) ->  3.95 / 18.62 (0.21)
One-thread randn(4M) alone on core 3, medians of three alternated runs
each: 8.57 / 9.78 / 8.74 -> 5.85 / 5.93 / 7.69 ms; instructions in
normal_fill_f32 under callgrind 71.4M -> 48.1M.

arange and linspace take the processor's fused multiply-add where it has
one: the same values (a fused step is exact either way), but the baseline
x86-64 build had made every std::fma a library call. Cores 4-7 shared with
other work, ms ours / upstream, before -> after:
    arange(16M, float32): 109.3 / 90.0 (1.21) -> 36.1 / 102.2 (0.35);
    linspace(0, 1, 4M), ours alone: 26.2 -> 14.0.

Usage: python bench/factories_bench.py [--repeat R]
"""
import argparse

from ours_vs_upstream import OURS, UPSTREAM, run

WORKER = r'''
import ctypes, json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
repeat = int(sys.argv[1])
N = 16 * 1024 * 1024
NBYTES = 4 * N

def median(fn):
    runs = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        r = fn()
        runs.append(time.perf_counter() - t0)
        del r
    return statistics.median(runs)

# memset / memcpy into fresh memory, as a factory writes into a fresh tensor.
def fresh_memset():
    buf = (ctypes.c_char * NBYTES)()
    ctypes.memset(buf, 1, NBYTES)
    return buf
src = (ctypes.c_char * NBYTES)()
ctypes.memset(src, 1, NBYTES)
def fresh_memcpy():
    buf = (ctypes.c_char * NBYTES)()
    ctypes.memmove(buf, src, NBYTES)
    return buf

out = {"memset 64MiB (fresh buffer)": median(fresh_memset), "memcpy 64MiB (fresh buffer)": median(fresh_memcpy)}
cases = {
    "torch.zeros(16M)": lambda: torch.zeros(N),
    "torch.full((4096, 4096), 1.5)": lambda: torch.full((4096, 4096), 1.5),
    "torch.arange(16M, dtype=float32)": lambda: torch.arange(N, dtype=torch.float32),
    "torch.rand(16M)": lambda: torch.rand(N),
    "torch.randn(16M)": lambda: torch.randn(N),
}
for name, fn in cases.items():
    try:
        fn()
    except Exception as e:
        out[name] = None
        continue
    out[name] = median(fn)
# randn of 4M values at one thread and at four (both sides draw serially;
# the block transform may split across threads).
default_threads = torch.get_num_threads()
for threads in (1, 4):
    torch.set_num_threads(threads)
    out[f"torch.randn(4M), {threads} thread(s)"] = median(lambda: torch.randn(4 * 1024 * 1024))
torch.set_num_threads(default_threads)
print(json.dumps(out))
'''


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=9)
    args = ap.parse_args()
    ours = run(OURS, WORKER, args.repeat)
    theirs = run(UPSTREAM, WORKER, args.repeat)
    print(f"{'case':36} {'ours ms':>9} {'upstream ms':>12} {'ratio':>7} {'ours/mem':>9} {'up/mem':>8}")
    for name in ours:
        a, b = ours[name], theirs.get(name)
        base = ours["memcpy 64MiB (fresh buffer)"] if "arange" in name else ours["memset 64MiB (fresh buffer)"]
        ubase = theirs["memcpy 64MiB (fresh buffer)"] if "arange" in name else theirs["memset 64MiB (fresh buffer)"]
        fa = f"{a * 1e3:9.2f}" if a is not None else f"{'-':>9}"
        fb = f"{b * 1e3:12.2f}" if b is not None else f"{'-':>12}"
        ratio = f"{a / b:7.2f}" if a is not None and b else f"{'-':>7}"
        rel = f"{a / base:9.2f}" if a is not None else f"{'-':>9}"
        urel = f"{b / ubase:8.2f}" if b is not None else f"{'-':>8}"
        print(f"{name:36} {fa} {fb} {ratio} {rel} {urel}")


if __name__ == "__main__":
    main()
