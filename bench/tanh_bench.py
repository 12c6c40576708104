"""Time of float32 tanh on large tensors: 16M contiguous elements, a
transposed 4096 x 4096 view (strided) and in place on 4M elements (no
result to allocate: upstream's allocator maps a large result afresh each
call, and its page faults weigh on the other two), at 1 and 4 threads, our torch._C
against upstream torch. Each side runs in its own process (alternating,
--rounds times, so both see the same load); the figures are medians of
--repeat calls per round, then the median over rounds, and the ratio ours /
upstream. The calling thread's processor time (time.thread_time) is taken at one thread,
where preemption by other work (and idle workers spinning) would otherwise
count; wall time at four.

Measured on the shared 8-core AVX-512 machine under heavy load (December
2026, medians of 3 rounds of 7), ours before -> after the float32 tanh moved
to float64 lanes (correctly rounded almost everywhere), against upstream:
  contiguous 16M, 1 thread       26.8 -> 66.8 ms   upstream 112 ms
  transposed 4096x4096, 1 thread 26.6 -> 65.1 ms   upstream 113 ms
  in place 4M, 1 thread          15.2 -> 23.8 ms   upstream 4.7 ms
  contiguous 16M, 4 threads      48.2 -> 128 ms    upstream 354 ms
  transposed 4096x4096, 4 thr.   53.1 -> 156 ms    upstream 273 ms
  in place 4M, 4 threads         43.9 -> 70.1 ms   upstream 25.8 ms
The kernel itself went from about 1 to about 3 ns per element at one thread
(upstream's about 1.1); the in-place rows carry our write-back of a fresh
result besides.
Running four vectors side by side in the lanes (same bits) then took, in
the same conditions (medians of 3 rounds of 5): contiguous 16M at 1 thread
64.6 -> 51.0 ms (upstream 110-118 ms), in place 4M at 1 thread 23.8 ->
20.6 ms (upstream 4.4-4.7 ms); the kernel alone about 1.5x faster with
AVX-512 and AVX2 vectors, about the same with 16-byte ones.

Usage: build/py313/bin/python bench/tanh_bench.py [--repeat R] [--rounds N]
"""
import argparse

from ours_vs_upstream import alternate, print_medians

WORKER = r'''
import json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
repeat = int(sys.argv[1])
g = torch.Generator().manual_seed(0)
x = torch.randn(16 * 1024 * 1024, generator=g) * 3
square = torch.randn(4096, 4096, generator=g) * 3
small = x[:4 * 1024 * 1024].clone()
work = small.clone()
cases = {"contiguous 16M": (lambda: None, lambda: torch.tanh(x)),
         "transposed 4096x4096": (lambda: None, lambda: torch.tanh(square.t())),
         "in place 4M": (lambda: work.copy_(small), lambda: work.tanh_())}
out = {}
for threads, clock in ((1, time.thread_time), (4, time.perf_counter)):
    torch.set_num_threads(threads)
    for name, (reset, fn) in cases.items():
        reset()
        fn()
        runs = []
        for _ in range(repeat):
            reset()
            t0 = clock()
            fn()
            runs.append(clock() - t0)
        out[f"{name}, {threads} thread{'s' if threads > 1 else ''}"] = statistics.median(runs)
print("RESULT" + json.dumps(out))
'''


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--repeat", type=int, default=9)
    p.add_argument("--rounds", type=int, default=3)
    a = p.parse_args()
    ours, theirs = alternate(WORKER, a.rounds, a.repeat)
    print_medians(ours, theirs, width=36)


if __name__ == "__main__":
    main()
