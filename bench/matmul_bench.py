"""Matrix products and attention on our torch._C against upstream torch.

Runs the same measurements in two separate processes -- our module (Python
3.13, build/host on the path) and upstream torch 2.13.0 (build/oracle), each
at its default thread count -- and prints the median time of each and the
ratio ours / upstream:

- a @ b for two float32 (1024, 1024) matrices
- a @ b for float32 (64, 512, 512) by (64, 512, 64)
- CPU flash attention of float32 query/key/value (8, 16, 512, 64)

and, in our process, the 1024^3 product against OpenBLAS's sgemm_ called
directly on the same buffers (the BLAS our engine links, single-threaded).

Usage: python bench/matmul_bench.py [--repeat R] [--no-upstream]
"""
from ours_vs_upstream import compare

WORKER = r'''
import ctypes, ctypes.util, json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import numpy as np
import torch
repeat = int(sys.argv[1])
ours = hasattr(torch._C, "_aten_dispatch")
rng = np.random.default_rng(0)

def T(*shape):
    return torch.tensor(rng.standard_normal(shape, dtype=np.float32))

def median(fn, number=1):
    fn()
    runs = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        runs.append((time.perf_counter() - t0) / number)
    return statistics.median(runs)

if ours:
    def attn(q, k, v):
        return torch._C._aten_dispatch("aten._scaled_dot_product_flash_attention_for_cpu.default", q, k, v)
else:
    def attn(q, k, v):
        return torch.ops.aten._scaled_dot_product_flash_attention_for_cpu.default(q, k, v)

res = {}
a, b = T(1024, 1024), T(1024, 1024)
res["matmul 1024^3"] = median(lambda: a @ b, 3)
x, y = T(64, 512, 512), T(64, 512, 64)
res["matmul [64,512,512]x[64,512,64]"] = median(lambda: x @ y, 3)
q, k, v = T(8, 16, 512, 64), T(8, 16, 512, 64), T(8, 16, 512, 64)
res["sdpa (8,16,512,64)"] = median(lambda: attn(q, k, v))
if ours:
    lib = ctypes.CDLL(ctypes.util.find_library("openblas") or "libopenblas.so.0")
    an = np.ascontiguousarray(rng.standard_normal((1024, 1024), dtype=np.float32))
    bn = np.ascontiguousarray(rng.standard_normal((1024, 1024), dtype=np.float32))
    cn = np.empty((1024, 1024), dtype=np.float32)
    n = ctypes.c_int(1024)
    one, zero = ctypes.c_float(1.0), ctypes.c_float(0.0)
    N = ctypes.c_char(b"N")
    ptr = lambda arr: arr.ctypes.data_as(ctypes.c_void_p)
    def direct():
        lib.sgemm_(ctypes.byref(N), ctypes.byref(N), ctypes.byref(n), ctypes.byref(n), ctypes.byref(n),
                   ctypes.byref(one), ptr(bn), ctypes.byref(n), ptr(an), ctypes.byref(n), ctypes.byref(zero),
                   ptr(cn), ctypes.byref(n))
    ta, tb = torch.tensor(an), torch.tensor(bn)
    res["direct sgemm_ 1024^3"] = median(direct, 3)
    res["engine 1024^3 (same buffers)"] = median(lambda: ta @ tb, 3)
print(json.dumps(res))
'''


def main():
    ours = compare(WORKER)
    if "direct sgemm_ 1024^3" in ours:
        ratio = ours["engine 1024^3 (same buffers)"] / ours["direct sgemm_ 1024^3"]
        print(f"{'engine / direct sgemm_ (1024^3)':40s} {ratio:.3f}")


if __name__ == "__main__":
    main()
